// One of the sidebar's lists (albums, artists, genres, years): a heading with
// the list's title and count, a sort order where the list has several, the
// list itself, and a line for a search that finds nothing or a list that
// does not load. The list is fetched anew, from its top, for each search and
// each sort order. The pages give only what differs:
//
// page: {
//   className: the section's classes ("view-artists"),
//   title: "Artists", and the words for its items: one "artist", many "artists",
//   searchable: the search box narrows the list (elsewhere it searches songs),
//   sort: {label, options: [[value, label]], setting} where the list has
//     orders to choose from, the one chosen kept in ctx.settings[setting],
//   source({q, sort}): the list, a PagedSource,
//   show(source): {element, destroy()}, the widget that shows it,
//   count(source): the number in the heading, if not the list's length,
// }

import { h, plural } from "../dom.js";

export function listPage(ctx, page) {
  const { one, many } = page;
  const count = h("p", { class: "view-subtitle" });
  const title = h("h1", { class: "view-title" }, page.title);
  const message = h("div", { class: "view-message", hidden: true });
  const sort = page.sort ? sortControl(ctx, page.sort, () => load()) : null;
  let source = null;
  let shown = null; // what page.show() gave for the current source
  let unsubscribe = () => {};
  const placeholder = h("div");
  const element = h("section", { class: page.className },
    h("header", { class: "view-header" }, h("div", { class: "view-heading" }, title, count),
      sort ? h("label", { class: "sort-label" }, "Sort by", sort) : null),
    placeholder, message);

  function load() {
    unsubscribe();
    const q = page.searchable ? ctx.query() : "";
    source = page.source({ q, sort: sort && sort.value ? sort.value : undefined });
    const next = page.show(source);
    (shown ? shown.element : placeholder).replaceWith(next.element);
    if (shown) shown.destroy();
    shown = next;
    const current = source;
    unsubscribe = source.subscribe(() => {
      const total = current.total || 0;
      count.textContent = plural(page.count ? page.count(current) : total, one, many);
      title.textContent = q ? `${page.title} found` : page.title;
      message.hidden = !(total === 0 && q);
      message.textContent = `No ${many} match “${q}”.`;
    });
    source.loadPage(0).catch((error) => {
      if (current !== source) return;
      message.textContent = `Could not load the ${many}: ${error.message}`;
      message.hidden = false;
    });
  }
  load();

  return {
    element,
    search: page.searchable ? load : undefined,
    libraryChanged: () => source.invalidate(),
    destroy() {
      unsubscribe();
      shown.destroy();
    },
  };
}

// The <select> of a list's orders, showing the one kept last time (if it
// is still one of them).
function sortControl(ctx, { label, options, setting }, changed) {
  const select = h("select", { class: "select", "aria-label": label },
    options.map(([value, text]) => h("option", { value }, text)));
  const saved = ctx.settings.get(setting);
  select.value = options.some(([value]) => value === saved) ? saved : options[0][0];
  select.addEventListener("change", () => {
    ctx.settings.set(setting, select.value);
    changed();
  });
  return select;
}
