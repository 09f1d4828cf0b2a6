// The albums page: every album (or those the search finds) as a grid of
// covers, in the order chosen. A card opens the album; its play button
// plays it.

import { albumsSource } from "../data/lists.js";
import { AlbumGrid } from "../widgets/album-grid.js";
import { openAlbumMenu, playAlbum } from "../widgets/track-actions.js";
import { h } from "../dom.js";
import { listPage } from "./list-page.js";

// The orders offered, as the API names them.
const SORTS = [
  ["", "Artist"],
  ["title", "Title"],
  ["-year", "Newest"],
  ["-added", "Recently added"],
];

export const albumHref = (album) => `#/albums/${encodeURIComponent(album.id)}`;

// A grid of `source`'s albums whose cards open, play and offer their menus.
export function albumGrid(ctx, source, label) {
  const open = (album) => ctx.navigate(albumHref(album));
  return new AlbumGrid(source, {
    label,
    onOpen: open,
    onPlay: (album) => playAlbum(ctx, album),
    onMenu: (album, at) => openAlbumMenu(ctx, album, at, {
      play: () => playAlbum(ctx, album),
      open: () => open(album),
    }),
  });
}

export function albumsView(ctx) {
  return listPage(ctx, {
    className: "view-albums",
    title: "Albums",
    one: "album",
    many: "albums",
    searchable: true,
    sort: { label: "Sort albums by", options: SORTS, setting: "albumSort" },
    source: ({ q, sort }) => albumsSource({ q, sort }),
    show: (source) => {
      const grid = albumGrid(ctx, source, "Albums");
      return { element: h("div", { class: "grid-holder" }, grid.element), destroy: () => grid.destroy() };
    },
  });
}
