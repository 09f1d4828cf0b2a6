// One album's page: its cover, title, artist, year, genres and length (the
// year and the genres link to their pages), Play, Shuffle, Play next and Add
// to queue, and its tracks in disc and track order, each with its menu.

import * as api from "../data/api.js";
import { albumTitle, cover, formatLength, h, icon, plural } from "../dom.js";
import { ArraySource } from "../data/paged-source.js";
import { onContextMenu } from "../widgets/menu.js";
import { genreHref } from "./genres.js";
import { openTrackMenu, queueAlbum } from "../widgets/track-actions.js";
import { createTrackRow, fillTrackRow } from "../widgets/track-row.js";
import { yearHref } from "./years.js";

export function albumView(ctx, albumId) {
  const element = h("section", { class: "view-album" }, h("div", { class: "view-message" }, "Loading…"));
  let rows = [];
  let album = null;
  let source = null;

  // Play and Shuffle set the shuffle mode; a row plays in the mode as it is.
  function play(index, shuffle) {
    ctx.player.start(source, shuffle ? -1 : index, albumTitle(album), { shuffle });
  }

  function render() {
    const tracks = album.tracks || [];
    source = new ArraySource(tracks);
    const title = albumTitle(album);
    const artist = album.artist || album.album_artist || "Unknown artist";
    const length = tracks.reduce((sum, t) => sum + (Number(t.duration) || 0), 0);
    // The year is a link to the year's page.
    const year = Number.isSafeInteger(album.year) && album.year > 0
      ? h("a", { class: "genre-link", href: yearHref(album.year) }, String(album.year))
      : null;
    const facts = [year, plural(tracks.length, "song"), length > 0 ? formatLength(length) : null]
      .filter(Boolean).flatMap((part, i) => (i ? [" · ", part] : [part]));

    // The album's genres (its tracks' tags, in track order), each a link to
    // the genre's page.
    const genres = [...new Set(tracks.map((t) => t.genre).filter(Boolean))];
    const genreLinks = genres.flatMap((genre) =>
      [" · ", h("a", { class: "genre-link", href: genreHref(genre) }, genre)]);

    const discs = new Set(tracks.map((t) => t.disc || 1));
    const list = h("div", { class: "album-tracks", role: "grid", "aria-label": `Tracks of ${title}` });
    rows = [];
    let lastDisc = null;
    tracks.forEach((track, index) => {
      const disc = track.disc || 1;
      if (discs.size > 1 && disc !== lastDisc) {
        list.append(h("div", { class: "disc-heading", role: "row" },
          h("span", { role: "gridcell" }, `Disc ${disc}`)));
        lastDisc = disc;
      }
      const row = createTrackRow({ showAlbum: false });
      row.dataset.index = String(index);
      row.tabIndex = -1;
      rows.push(row);
      list.append(row);
    });
    fill();
    list.addEventListener("click", (event) => {
      const row = event.target.closest(".track-row");
      if (!row) return;
      if (event.target.closest(".row-play")) play(Number(row.dataset.index));
      else row.focus();
    });
    list.addEventListener("dblclick", (event) => {
      const row = event.target.closest(".track-row");
      if (row) play(Number(row.dataset.index));
    });
    list.addEventListener("keydown", (event) => {
      const row = event.target.closest(".track-row");
      if (!row) return;
      const index = Number(row.dataset.index);
      if (event.key === "Enter") {
        event.preventDefault();
        play(index);
      } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const next = rows[index + (event.key === "ArrowDown" ? 1 : -1)];
        if (next) next.focus();
      }
    });
    onContextMenu(list, ".track-row", (row, at) => {
      const index = Number(row.dataset.index);
      row.focus();
      openTrackMenu(ctx, album.tracks[index], at, { play: () => play(index), onAlbumPage: true });
    });
    if (rows[0]) rows[0].tabIndex = 0;

    // The album's heart: a favourite album, kept in the user's data.
    const heart = h("button", { type: "button", class: "button album-heart", "aria-pressed": "false",
      "aria-label": `Add ${title} to favourite albums` }, icon("heart"));
    const showHeart = (on) => {
      heart.classList.toggle("on", on);
      heart.setAttribute("aria-pressed", String(on));
      heart.setAttribute("aria-label", on ? `Remove ${title} from favourite albums` : `Add ${title} to favourite albums`);
    };
    heart.addEventListener("click", async () => {
      const on = heart.getAttribute("aria-pressed") !== "true";
      showHeart(on);
      try {
        await api.setAlbumFavourite(album.id, on);
      } catch (error) {
        showHeart(!on);
        ctx.notify(`Could not change the album: ${error.message}`);
      }
    });
    api.albumFavourite(album.id).then((reply) => showHeart(Boolean(reply.favourite)), () => {});

    element.replaceChildren(
      h("a", { class: "back-link", href: "#/albums" }, icon("back"), "Albums"),
      h("header", { class: "album-header" },
        cover(album.id, album.has_cover, "cover album-cover"),
        h("div", { class: "album-info" },
          h("p", { class: "eyebrow" }, "Album"),
          h("h1", { class: "album-title" }, title),
          h("p", { class: "album-artist" }, artist),
          h("p", { class: "album-facts" }, facts, genreLinks),
          h("div", { class: "view-actions" },
            h("button", { type: "button", class: "button primary", onclick: () => play(0, false) }, icon("play"), "Play"),
            h("button", { type: "button", class: "button", onclick: () => play(-1, true) }, icon("shuffle"),
              "Shuffle"),
            h("button", { type: "button", class: "button", onclick: () => queueAlbum(ctx, album, "next") },
              icon("play-next"), "Play next"),
            h("button", { type: "button", class: "button", onclick: () => queueAlbum(ctx, album, "end") },
              icon("add-queue"), "Add to queue"),
            heart))),
      list);
  }

  function fill() {
    const playing = ctx.player.track;
    rows.forEach((row, index) => {
      const track = album.tracks[index];
      fillTrackRow(row, track, track.track || index + 1, { current: Boolean(playing && playing.id === track.id) });
    });
  }

  async function load() {
    try {
      album = await api.album(albumId);
      render();
    } catch (error) {
      element.replaceChildren(h("a", { class: "back-link", href: "#/albums" }, icon("back"), "Albums"),
        h("div", { class: "view-message" },
          error.status === 404 ? "This album is no longer in the library." : `Could not load the album: ${error.message}`));
    }
  }
  const onTrack = () => album && fill();
  ctx.player.addEventListener("track", onTrack);
  load();

  return {
    element,
    libraryChanged: () => {},
    destroy() {
      ctx.player.removeEventListener("track", onTrack);
    },
  };
}
