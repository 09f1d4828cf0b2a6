// The music folders as a tree: without a path, the music folders; in a
// folder, its folders, then its songs, each in the names' order. A folder
// plays as one list (everything under it, folders first), with the menu an
// album has; a song of a folder that is missing (an unplugged disk) is shown
// greyed and is not played.

import * as api from "../data/api.js";
import { IdSource } from "../data/id-source.js";
import { h, icon, plural } from "../dom.js";
import { onContextMenu, openMenu } from "../widgets/menu.js";
import { openTrackMenu, queueTracks } from "../widgets/track-actions.js";
import { createTrackRow, fillTrackRow } from "../widgets/track-row.js";

export const folderHref = (path) => (path ? `#/folders/${encodeURIComponent(path)}` : "#/folders");

const nameOf = (path) => path.slice(path.lastIndexOf("/") + 1) || path;

async function folderIds(path) {
  const { ids } = await api.folderTrackIds(path);
  return ids;
}

// Plays everything under `path` (shuffled, or from its first song).
async function playFolder(ctx, path, { shuffle = false } = {}) {
  try {
    const ids = await folderIds(path);
    if (ids.length === 0) {
      ctx.notify("No song of this folder can be played.");
      return;
    }
    ctx.player.start(new IdSource(ids, api.tracksByIds), shuffle ? -1 : 0, nameOf(path), { shuffle });
  } catch (error) {
    ctx.notify(`Could not play the folder: ${error.message}`);
  }
}

async function queueFolder(ctx, path, where) {
  try {
    const ids = await folderIds(path);
    queueTracks(ctx, ids.map((id) => ({ id })), where, nameOf(path));
  } catch (error) {
    ctx.notify(`Could not load the folder: ${error.message}`);
  }
}

function openFolderMenu(ctx, folder, at) {
  openMenu([
    { label: "Play", action: () => playFolder(ctx, folder.path) },
    { label: "Play next", action: () => queueFolder(ctx, folder.path, "next") },
    { label: "Add to queue", action: () => queueFolder(ctx, folder.path, "end") },
    { label: "Open folder", action: () => ctx.navigate(folderHref(folder.path)) },
  ], at, { label: `Actions for ${folder.name}` });
}

export function foldersView(ctx, path) {
  const element = h("section", { class: "view-folders" }, h("div", { class: "view-message" }, "Loading…"));
  let listing = null;
  let rows = [];
  let playable = [];

  // A song plays the folder's own playable songs from it on.
  function playSong(index) {
    const track = listing.tracks[index];
    if (!track || track.available === false) return;
    const ids = playable.map((t) => t.id);
    ctx.player.start(new IdSource(ids, api.tracksByIds, playable), ids.indexOf(track.id), nameOf(listing.path));
  }

  function render() {
    playable = listing.tracks.filter((t) => t.available !== false);
    const folders = h("ul", { class: "folder-list", "aria-label": "Folders" },
      listing.folders.map((folder) =>
        h("li", { class: folder.available === false ? "folder-row unavailable" : "folder-row" },
          h("a", { href: folderHref(folder.path), dataset: { path: folder.path } },
            icon("folder"), h("span", { class: "folder-name" }, folder.name),
            h("span", { class: "folder-count" }, plural(folder.track_count, "song"))))));
    onContextMenu(folders, ".folder-row a", (link, at) => {
      const folder = listing.folders.find((f) => f.path === link.dataset.path);
      if (folder) openFolderMenu(ctx, folder, at);
    });

    const list = h("div", { class: "album-tracks", role: "grid", "aria-label": "Songs" });
    rows = listing.tracks.map((track, index) => {
      const row = createTrackRow({ showAlbum: true });
      row.dataset.index = String(index);
      row.tabIndex = index === 0 ? 0 : -1;
      if (track.available === false) {
        row.setAttribute("aria-disabled", "true");
        row.title = "Its folder is missing (a disk unplugged?)";
      }
      list.append(row);
      return row;
    });
    fill();
    list.addEventListener("click", (event) => {
      const row = event.target.closest(".track-row");
      if (!row) return;
      if (event.target.closest(".row-play")) playSong(Number(row.dataset.index));
      else row.focus();
    });
    list.addEventListener("dblclick", (event) => {
      const row = event.target.closest(".track-row");
      if (row) playSong(Number(row.dataset.index));
    });
    list.addEventListener("keydown", (event) => {
      const row = event.target.closest(".track-row");
      if (!row) return;
      const index = Number(row.dataset.index);
      if (event.key === "Enter") {
        event.preventDefault();
        playSong(index);
      } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const next = rows[index + (event.key === "ArrowDown" ? 1 : -1)];
        if (next) next.focus();
      }
    });
    onContextMenu(list, ".track-row", (row, at) => {
      const index = Number(row.dataset.index);
      const track = listing.tracks[index];
      row.focus();
      if (track.available === false) return;
      openTrackMenu(ctx, track, at, { play: () => playSong(index) });
    });

    const here = listing.path;
    const back = here === null ? null
      : h("a", { class: "back-link", href: folderHref(listing.parent) }, icon("back"),
        listing.parent ? nameOf(listing.parent) : "Folders");
    const actions = here === null ? null : h("div", { class: "view-actions" },
      h("button", { type: "button", class: "button primary", onclick: () => playFolder(ctx, here) }, icon("play"), "Play"),
      h("button", { type: "button", class: "button", onclick: () => playFolder(ctx, here, { shuffle: true }) },
        icon("shuffle"), "Shuffle"),
      h("button", { type: "button", class: "button", onclick: () => queueFolder(ctx, here, "next") },
        icon("play-next"), "Play next"),
      h("button", { type: "button", class: "button", onclick: () => queueFolder(ctx, here, "end") },
        icon("add-queue"), "Add to queue"));
    const empty = listing.folders.length === 0 && listing.tracks.length === 0
      ? h("div", { class: "view-message" }, here === null ? "No music folders." : "No songs in this folder.")
      : null;
    element.replaceChildren(...[
      back,
      h("header", { class: "view-header" },
        h("h1", {}, here === null ? "Folders" : nameOf(here)), actions),
      listing.folders.length ? folders : null,
      listing.tracks.length ? list : null,
      empty,
    ].filter(Boolean));
  }

  function fill() {
    const playing = ctx.player.track;
    rows.forEach((row, index) => {
      const track = listing.tracks[index];
      fillTrackRow(row, track, index + 1, { current: Boolean(playing && playing.id === track.id) });
    });
  }

  async function load() {
    try {
      listing = await api.folders(path);
      render();
    } catch (error) {
      element.replaceChildren(h("a", { class: "back-link", href: "#/folders" }, icon("back"), "Folders"),
        h("div", { class: "view-message" }, `Could not list the folder: ${error.message}`));
    }
  }
  const onTrack = () => listing && fill();
  ctx.player.addEventListener("track", onTrack);
  load();

  return {
    element,
    libraryChanged: () => load(),
    destroy() {
      ctx.player.removeEventListener("track", onTrack);
    },
  };
}
