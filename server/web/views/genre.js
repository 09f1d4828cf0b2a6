// One genre's page, as an artist's page is (views/artist.js): Play and
// Shuffle for all of the genre's songs, and its albums (those with a song of
// the genre) as a grid or its songs as a list.

import { h, icon, plural } from "../dom.js";
import { AlbumGrid } from "./album-grid.js";
import { openAlbumMenu } from "./track-actions.js";
import { albumsSource, playAlbum } from "./albums.js";
import { hue, initial } from "./artists.js";
import { genreName } from "./genres.js";
import { songsSource, songsView } from "./songs.js";

export function genreView(ctx, name) {
  const shown = genreName(name);
  const albums = albumsSource({ genre: name });
  const songs = songsSource("", null, { genre: name });
  const facts = h("p", { class: "album-facts" });
  const play = (shuffle) => ctx.player.start(songs, shuffle ? -1 : 0, shown, { shuffle });
  const grid = new AlbumGrid(albums, {
    label: `Albums of ${shown}`,
    onOpen: (album) => ctx.navigate(`#/albums/${encodeURIComponent(album.id)}`),
    onPlay: (album) => playAlbum(ctx, album),
    onMenu: (album, at) => openAlbumMenu(ctx, album, at, {
      play: () => playAlbum(ctx, album),
      open: () => ctx.navigate(`#/albums/${encodeURIComponent(album.id)}`),
    }),
  });
  const badge = h("span", { class: "artist-badge genre-badge large", "aria-hidden": "true" }, initial(shown));
  badge.style.setProperty("--hue", String(hue(shown)));

  const panel = h("div", { class: "grid-holder", role: "tabpanel" }, grid.element);
  let songList = null;
  const tabs = [
    h("button", { type: "button", class: "tab", role: "tab", "aria-selected": "true" }, "Albums"),
    h("button", { type: "button", class: "tab", role: "tab", "aria-selected": "false" }, "Songs"),
  ];
  tabs.forEach((tab, which) => tab.addEventListener("click", () => {
    tabs.forEach((t, i) => t.setAttribute("aria-selected", String(i === which)));
    if (which === 1 && !songList) songList = songsView(ctx, { genre: name });
    panel.replaceChildren(which === 0 ? grid.element : songList.element);
  }));

  const element = h("section", { class: "view-artist view-genre" },
    h("a", { class: "back-link", href: "#/genres" }, icon("back"), "Genres"),
    h("header", { class: "artist-header" }, badge,
      h("div", { class: "album-info" },
        h("p", { class: "eyebrow" }, "Genre"),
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
