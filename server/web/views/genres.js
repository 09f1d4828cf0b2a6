// The genres view: every genre of the library's songs in a virtual list (as
// the artists view lists artists); one opens the genre's page
// (views/genre.js). The search box searches songs from here.

import * as api from "../api.js";
import { h, plural } from "../dom.js";
import { PagedSource } from "../paged-source.js";
import { VirtualList } from "../virtual-list.js";
import { hue, initial } from "./artists.js";

const ROW_HEIGHT = 60;

export function genreHref(name) {
  return `#/genres/${encodeURIComponent(name)}`;
}

// The genre "" is the songs without a genre tag.
export const genreName = (name) => name || "Unknown genre";

export function genresView(ctx) {
  let source = null;
  let unsubscribe = () => {};
  const count = h("p", { class: "view-subtitle" });
  const message = h("div", { class: "view-message", hidden: true });
  const scroller = h("div", { class: "artist-list", role: "list", "aria-label": "Genres" });
  const element = h("section", { class: "view-artists view-genres" },
    h("header", { class: "view-header" },
      h("div", { class: "view-heading" }, h("h1", { class: "view-title" }, "Genres"), count)),
    scroller, message);

  const list = new VirtualList(scroller, {
    rowHeight: ROW_HEIGHT,
    createRow: () => h("a", { class: "artist-row", role: "listitem" },
      h("span", { class: "artist-badge genre-badge", "aria-hidden": "true" }),
      h("span", { class: "artist-name" }),
      h("span", { class: "artist-counts" })),
    renderRow: (index, row) => {
      const genre = source.get(index);
      const [badge, name, counts] = row.children;
      row.classList.toggle("loading", !genre);
      if (!genre) {
        row.removeAttribute("href");
        badge.textContent = name.textContent = counts.textContent = "";
        return;
      }
      const shown = genreName(genre.name);
      row.href = genreHref(genre.name);
      badge.textContent = initial(shown);
      badge.style.setProperty("--hue", String(hue(shown)));
      name.textContent = shown;
      counts.textContent = `${plural(genre.album_count || 0, "album")} · ${plural(genre.track_count || 0, "song")}`;
    },
    onRange: (first, last) => source.request(first, last + 20),
  });

  function load() {
    unsubscribe();
    source = new PagedSource(async (offset, limit) => {
      const page = await api.genres({ offset, limit });
      return { total: page.total, items: page.genres };
    });
    unsubscribe = source.subscribe(() => {
      const total = source.total || 0;
      list.setCount(total);
      list.refresh();
      const [first, last] = list.visibleRange();
      if (last >= first) source.request(first, last + 20);
      count.textContent = plural(total, "genre");
    });
    scroller.scrollTop = 0;
    list.setCount(0);
    source.loadPage(0).catch((error) => {
      message.textContent = `Could not load the genres: ${error.message}`;
      message.hidden = false;
    });
  }
  load();

  return {
    element,
    libraryChanged: () => source.invalidate(),
    destroy() {
      unsubscribe();
      list.destroy();
    },
  };
}
