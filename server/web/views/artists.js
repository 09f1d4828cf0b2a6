// The artists view: every album artist in a virtual list; one opens the
// artist's page (views/artist.js).

import * as api from "../api.js";
import { h, plural } from "../dom.js";
import { PagedSource } from "../paged-source.js";
import { VirtualList } from "../virtual-list.js";

const ROW_HEIGHT = 60;

export function artistHref(name) {
  return `#/artists/${encodeURIComponent(name)}`;
}

// The first letter of a name, for its round badge.
export function initial(name) {
  const letter = Array.from(name.trim())[0] || "?";
  return letter.toLocaleUpperCase();
}

export function artistsView(ctx) {
  let source = null;
  let unsubscribe = () => {};
  const count = h("p", { class: "view-subtitle" });
  const title = h("h1", { class: "view-title" }, "Artists");
  const message = h("div", { class: "view-message", hidden: true });
  const scroller = h("div", { class: "artist-list", role: "list", "aria-label": "Artists" });
  const element = h("section", { class: "view-artists" },
    h("header", { class: "view-header" }, h("div", { class: "view-heading" }, title, count)),
    scroller, message);

  const list = new VirtualList(scroller, {
    rowHeight: ROW_HEIGHT,
    createRow: () => h("a", { class: "artist-row", role: "listitem" },
      h("span", { class: "artist-badge", "aria-hidden": "true" }),
      h("span", { class: "artist-name" }),
      h("span", { class: "artist-counts" })),
    renderRow: (index, row) => {
      const artist = source.get(index);
      const [badge, name, counts] = row.children;
      row.classList.toggle("loading", !artist);
      if (!artist) {
        row.removeAttribute("href");
        badge.textContent = name.textContent = counts.textContent = "";
        return;
      }
      const shown = artist.name || "Unknown artist";
      row.href = artistHref(artist.name);
      badge.textContent = initial(shown);
      badge.style.setProperty("--hue", String(hue(shown)));
      name.textContent = shown;
      counts.textContent = `${plural(artist.album_count || 0, "album")} · ${plural(artist.track_count || 0, "song")}`;
    },
    onRange: (first, last) => source.request(first, last + 20),
  });

  function load() {
    unsubscribe();
    source = new PagedSource(async (offset, limit) => {
      const page = await api.artists({ offset, limit, q: ctx.query() });
      return { total: page.total, items: page.artists };
    });
    unsubscribe = source.subscribe(() => {
      const total = source.total || 0;
      list.setCount(total);
      list.refresh();
      const [first, last] = list.visibleRange();
      if (last >= first) source.request(first, last + 20);
      count.textContent = plural(total, "artist");
      title.textContent = ctx.query() ? "Artists found" : "Artists";
      message.hidden = !(total === 0 && ctx.query());
      message.textContent = `No artists match “${ctx.query()}”.`;
    });
    scroller.scrollTop = 0;
    list.setCount(0);
    source.loadPage(0).catch((error) => {
      message.textContent = `Could not load the artists: ${error.message}`;
      message.hidden = false;
    });
  }
  load();

  return {
    element,
    search: load,
    libraryChanged: () => source.invalidate(),
    destroy() {
      unsubscribe();
      list.destroy();
    },
  };
}

// A stable colour for a name's badge.
export function hue(name) {
  let value = 0;
  for (const ch of name) value = (value * 31 + ch.codePointAt(0)) % 360;
  return value;
}
