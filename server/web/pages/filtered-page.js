// The page of one artist, genre or year: a heading with a badge, Play and
// Shuffle for all of its songs, and its albums as a grid or its songs as a
// list, one at a time below the heading. `filter` is what the API's lists
// are narrowed by ({artist}, {genre} or {year}); the callers give the rest.

import { albumsSource, songsSource } from "../data/lists.js";
import { h, icon, plural } from "../dom.js";
import { albumGrid } from "./albums.js";
import { songsView } from "./songs.js";

// page: {filter, shown (the name shown and the queue's label), badge (an
// element), eyebrow ("Artist"...), className (the section's extra class or
// ""), backLink (an element)}.
export function filteredPage(ctx, page) {
  const { filter, shown } = page;
  const albums = albumsSource(filter);
  const songs = songsSource("", null, filter);
  const facts = h("p", { class: "album-facts" });
  const play = (shuffle) => ctx.player.start(songs, shuffle ? -1 : 0, shown, { shuffle });
  const grid = albumGrid(ctx, albums, `Albums of ${shown}`);

  const panel = h("div", { class: "grid-holder", role: "tabpanel" }, grid.element);
  let songList = null;
  const tabs = [
    h("button", { type: "button", class: "tab", role: "tab", "aria-selected": "true" }, "Albums"),
    h("button", { type: "button", class: "tab", role: "tab", "aria-selected": "false" }, "Songs"),
  ];
  tabs.forEach((tab, which) => tab.addEventListener("click", () => {
    tabs.forEach((t, i) => t.setAttribute("aria-selected", String(i === which)));
    if (which === 1 && !songList) songList = songsView(ctx, filter, shown);
    panel.replaceChildren(which === 0 ? grid.element : songList.element);
  }));

  const element = h("section", { class: `view-artist ${page.className}`.trim() },
    page.backLink,
    h("header", { class: "artist-header" }, page.badge,
      h("div", { class: "album-info" },
        h("p", { class: "eyebrow" }, page.eyebrow),
        h("h1", { class: "album-title" }, shown),
        facts,
        h("div", { class: "view-actions" },
          h("button", { type: "button", class: "button primary", onclick: () => play(false) }, icon("play"), "Play"),
          h("button", { type: "button", class: "button", onclick: () => play(true) }, icon("shuffle"), "Shuffle")))),
    h("div", { class: "tabs", role: "tablist", "aria-label": "Show" }, tabs),
    panel);

  const update = () => {
    const parts = [];
    if (albums.total !== null) parts.push(plural(albums.total, "album"));
    if (songs.total !== null) parts.push(plural(songs.total, "song"));
    facts.textContent = parts.join(" · ");
  };
  const unsubscribeAlbums = albums.subscribe(update);
  const unsubscribeSongs = songs.subscribe(update);
  albums.loadPage(0).catch((error) => ctx.notify(`Could not load the albums: ${error.message}`));
  songs.loadPage(0).catch(() => {});

  return {
    element,
    libraryChanged: () => {
      albums.invalidate();
      songs.invalidate();
      songs.loadPage(0).catch(() => {});
      if (songList) songList.libraryChanged();
    },
    destroy() {
      unsubscribeAlbums();
      unsubscribeSongs();
      grid.destroy();
      if (songList) songList.destroy();
    },
  };
}
