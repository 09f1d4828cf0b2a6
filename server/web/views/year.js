// One year's page, as a genre's page is (views/genre.js): Play and Shuffle
// for all of the year's songs, and its albums (those whose year it is) as a
// grid or its songs as a list. The year 0 is the songs without a year tag.

import { h, icon, plural } from "../dom.js";
import { AlbumGrid } from "./album-grid.js";
import { openAlbumMenu } from "./track-actions.js";
import { albumsSource, playAlbum } from "./albums.js";
import { songsSource, songsView } from "./songs.js";
import { yearName } from "./years.js";

// The largest year the API takes.
const MAX_YEAR = 4294967295;

// The year a route names, or null when it names none ("#/years/abc").
export function parseYear(text) {
  if (typeof text !== "string" || !/^[0-9]{1,10}$/.test(text)) return null;
  const year = Number(text);
  return year <= MAX_YEAR ? year : null;
}

const backLink = () => h("a", { class: "back-link", href: "#/years" }, icon("back"), "Years");

export function yearView(ctx, argument) {
  const year = parseYear(argument);
  if (year === null) {
    return {
      element: h("section", { class: "view-artist view-year" }, backLink(),
        h("div", { class: "view-message" }, "There is no such year.")),
      libraryChanged: () => {},
      destroy: () => {},
    };
  }
  const shown = yearName(year);
  const albums = albumsSource({ year });
  const songs = songsSource("", null, { year });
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
  const badge = h("span", { class: "year-badge", "aria-hidden": "true" }, year ? String(year) : "?");

  const panel = h("div", { class: "grid-holder", role: "tabpanel" }, grid.element);
  let songList = null;
  const tabs = [
    h("button", { type: "button", class: "tab", role: "tab", "aria-selected": "true" }, "Albums"),
    h("button", { type: "button", class: "tab", role: "tab", "aria-selected": "false" }, "Songs"),
  ];
  tabs.forEach((tab, which) => tab.addEventListener("click", () => {
    tabs.forEach((t, i) => t.setAttribute("aria-selected", String(i === which)));
    if (which === 1 && !songList) songList = songsView(ctx, { year });
    panel.replaceChildren(which === 0 ? grid.element : songList.element);
  }));

  const element = h("section", { class: "view-artist view-year" },
    backLink(),
    h("header", { class: "artist-header" }, badge,
      h("div", { class: "album-info" },
        h("p", { class: "eyebrow" }, "Year"),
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
