// The albums view: every album (or those the search finds) as a grid of
// covers. A card opens the album; its play button plays it.

import * as api from "../api.js";
import { albumTitle, h, plural } from "../dom.js";
import { ArraySource, PagedSource } from "../paged-source.js";
import { AlbumGrid } from "./album-grid.js";
import { openAlbumMenu } from "./track-actions.js";

export function albumsSource(parameters) {
  return new PagedSource(async (offset, limit) => {
    const page = await api.albums({ offset, limit, ...parameters });
    return { total: page.total, items: page.albums };
  }, { pageSize: 60 });
}

// Plays an album from its first track (or shuffled).
export async function playAlbum(ctx, album, { shuffle = false, index = 0 } = {}) {
  try {
    const full = album.tracks ? album : await api.album(album.id);
    if (!full.tracks || full.tracks.length === 0) return;
    ctx.player.start(new ArraySource(full.tracks), shuffle ? -1 : index, albumTitle(full), { shuffle });
  } catch (error) {
    ctx.notify(`Could not play the album: ${error.message}`);
  }
}

// The orders the albums view offers, as the API names them.
const SORTS = [
  ["", "Artist"],
  ["title", "Title"],
  ["-year", "Newest"],
  ["-added", "Recently added"],
];

export function albumsView(ctx) {
  let source = null;
  let grid = null;
  let unsubscribe = () => {};
  const count = h("p", { class: "view-subtitle" });
  const title = h("h1", { class: "view-title" }, "Albums");
  const message = h("div", { class: "view-message", hidden: true });
  const body = h("div", { class: "grid-holder" });
  const sort = h("select", { class: "select", "aria-label": "Sort albums by" },
    SORTS.map(([value, label]) => h("option", { value }, label)));
  sort.value = SORTS.some(([value]) => value === ctx.settings.albumSort) ? ctx.settings.albumSort : "";
  sort.addEventListener("change", () => {
    ctx.settings.albumSort = sort.value;
    load();
  });
  const element = h("section", { class: "view-albums" },
    h("header", { class: "view-header" }, h("div", { class: "view-heading" }, title, count),
      h("label", { class: "sort-label" }, "Sort by", sort)),
    body, message);

  function load() {
    unsubscribe();
    if (grid) grid.destroy();
    source = albumsSource({ q: ctx.query(), sort: sort.value || undefined });
    grid = new AlbumGrid(source, {
      onOpen: (album) => ctx.navigate(`#/albums/${encodeURIComponent(album.id)}`),
      onPlay: (album) => playAlbum(ctx, album),
      onMenu: (album, at) => openAlbumMenu(ctx, album, at, {
        play: () => playAlbum(ctx, album),
        open: () => ctx.navigate(`#/albums/${encodeURIComponent(album.id)}`),
      }),
    });
    body.replaceChildren(grid.element);
    unsubscribe = source.subscribe(() => {
      const total = source.total || 0;
      count.textContent = plural(total, "album");
      title.textContent = ctx.query() ? "Albums found" : "Albums";
      message.hidden = !(total === 0 && ctx.query());
      message.textContent = `No albums match “${ctx.query()}”.`;
    });
    source.loadPage(0).catch((error) => {
      message.textContent = `Could not load the albums: ${error.message}`;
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
      grid.destroy();
    },
  };
}

