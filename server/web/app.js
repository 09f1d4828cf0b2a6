// The player's shell: the views behind the sidebar's links (songs, albums,
// artists, genres, years, one album, one artist, one genre, one year, the
// preferences), the
// search box, the library's status and live scan progress, the empty state,
// the now-playing bar, the queue and lyrics panels (the remote of the backend's
// player, see playback/player.js), keyboard shortcuts, and a notice while the
// server cannot be reached. Nothing happens on import: main.js calls start()
// once the page is there.

import * as api from "./data/api.js";
import { h, icon, plural } from "./dom.js";
import { connectKeys } from "./keys.js";
import { Player } from "./playback/player.js";
import { SettingsGroup, Store } from "./storage.js";
import { albumView } from "./pages/album.js";
import { albumsView } from "./pages/albums.js";
import { foldersView } from "./pages/folders.js";
import { artistView } from "./pages/artist.js";
import { artistsView } from "./pages/artists.js";
import { genreView } from "./pages/genre.js";
import { genresView } from "./pages/genres.js";
import { preferencesView } from "./pages/preferences.js";
import { yearView } from "./pages/year.js";
import { yearsView } from "./pages/years.js";
import { historyView } from "./pages/history.js";
import { playlistView, playlistsView } from "./pages/playlists.js";
import { connectHearts } from "./widgets/favourites.js";
import { connectNowPlaying } from "./widgets/now-playing.js";
import { connectLyricsPanel } from "./widgets/lyrics-panel.js";
import { connectQueuePanel } from "./widgets/queue-panel.js";
import { savedSongSort, songsView } from "./pages/songs.js";
import { songsSource } from "./data/lists.js";

const POLL_SCANNING_MS = 1000;
const POLL_IDLE_MS = 5000;
const POLL_OFFLINE_MS = 2000;
const SEARCH_DELAY_MS = 180;
const NOTICE_MS = 4500;

// A hash typed or pasted by hand may hold a lone "%", which
// decodeURIComponent refuses: such a part is taken as it stands, so the
// route still shows a view (its "no such" page) instead of none.
function decodedPart(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// The page a location hash names: {name, argument}, the songs for any
// hash that names none.
export function parseRoute(hash) {
  const parts = hash.replace(/^#\/?/, "").split("/");
  const [name, ...rest] = parts;
  const argument = rest.length ? decodedPart(rest.join("/")) : null;
  if (name === "albums" && argument !== null) return { name: "album", argument };
  if (name === "artists" && argument !== null) return { name: "artist", argument };
  if (name === "genres" && argument !== null) return { name: "genre", argument };
  if (name === "years" && argument !== null) return { name: "year", argument };
  if (name === "folders") return { name, argument };
  if (name === "playlists" && argument !== null) return { name: "playlist", argument };
  if (name === "history") return { name: "history", argument: argument || "added" };
  if (["albums", "artists", "genres", "years", "preferences", "playlists"].includes(name)) {
    return { name, argument: null };
  }
  return { name: "songs", argument: null };
}

export function start() {
  const $ = (id) => document.getElementById(id);
  const viewHolder = $("view");
  const search = $("search");

  // Notices: short lines at the bottom, read out by screen readers.
  function notify(text) {
    const toasts = $("toasts");
    const toast = h("div", { class: "toast" }, text);
    toasts.append(toast);
    while (toasts.children.length > 3) toasts.firstChild.remove();
    setTimeout(() => {
      toast.classList.add("leaving");
      setTimeout(() => toast.remove(), 300);
    }, NOTICE_MS);
  }

  const store = new Store();
  // The pages' own settings (their sort orders), kept together.
  const settings = new SettingsGroup(store, "view");
  const player = new Player(notify);
  const ctx = {
    player,
    notify,
    settings,
    query: () => search.value.trim(),
    navigate: (hash) => {
      if (location.hash === hash) route();
      else location.hash = hash;
    },
  };

  // ---- Views ---------------------------------------------------------------

  let view = null; // {element, search?, libraryChanged, destroy, source?}
  let viewName = "";
  let library = null;

  function route() {
    const { name, argument } = parseRoute(location.hash);
    if (view) view.destroy();
    const make = {
      songs: () => songsView(ctx),
      albums: () => albumsView(ctx),
      artists: () => artistsView(ctx),
      album: () => albumView(ctx, argument),
      artist: () => artistView(ctx, argument),
      genres: () => genresView(ctx),
      genre: () => genreView(ctx, argument),
      years: () => yearsView(ctx),
      year: () => yearView(ctx, argument),
      preferences: () => preferencesView(ctx),
      playlists: () => playlistsView(ctx),
      playlist: () => playlistView(ctx, argument),
      history: () => historyView(ctx, argument),
      folders: () => foldersView(ctx, argument),
    }[name];
    view = make();
    viewName = name;
    viewHolder.replaceChildren(view.element);
    const section = name === "history" ? `history/${argument}`
      : { album: "albums", artist: "artists", genre: "genres", year: "years", playlist: "playlists" }[name] || name;
    for (const link of document.querySelectorAll(".nav a")) {
      if (link.dataset.view === section) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    }
    showEmptyState();
  }

  window.addEventListener("hashchange", route);

  // The web view's own menu (Back, Reload) has no place in a player: songs,
  // albums and the queue have menus of their own, and text fields keep theirs
  // (cut, copy, paste).
  document.addEventListener("contextmenu", (event) => {
    const field = event.target.closest && event.target.closest("input, textarea, [contenteditable]");
    if (!field) event.preventDefault();
  });

  let searchTimer = 0;
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      // A search from an album's or an artist's page looks through the songs.
      if (view && view.search) view.search();
      else ctx.navigate("#/songs");
    }, SEARCH_DELAY_MS);
  });
  search.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      clearTimeout(searchTimer);
      if (view && view.search) view.search();
      else ctx.navigate("#/songs");
    }
  });

  // "Play" with nothing queued plays the songs view from its first song.
  player.fallbackStart = () => {
    const source = viewName === "songs" && view.source ? view.source() : songsSource("", savedSongSort(settings));
    return player.start(source, 0, "Songs");
  };

  // ---- Library status, scan progress and the empty state --------------------

  const emptyState = h("section", { class: "empty-state", hidden: true });
  viewHolder.after(emptyState);

  function showEmptyState() {
    const empty = library && library.tracks === 0 && viewName !== "preferences";
    emptyState.hidden = !empty;
    viewHolder.hidden = Boolean(empty);
    if (!empty) return;
    const dir = h("code", {}, library.music_dir || "");
    let heading;
    let text;
    if (library.scanning) {
      heading = "Looking for music…";
      text = ["Reading the files in ", dir, "."];
    } else if (library.music_dir_exists === false) {
      heading = "Your music folder is missing";
      text = ["The folder ", dir, " does not exist."];
    } else {
      heading = "Your library is empty";
      text = ["No music was found in ", dir, "."];
    }
    emptyState.replaceChildren(
      h("div", { class: "empty-art", "aria-hidden": "true" }, icon("note")),
      h("h1", {}, heading),
      h("p", {}, ...text),
      library.scanning ? null : h("p", { class: "empty-help" },
        "To play music from another folder, choose it in ", h("a", { href: "#/preferences" }, "Preferences"), ". ",
        "Music added to this folder shows up by itself."),
      library.scanning ? null : h("button", { type: "button", class: "button primary", onclick: rescan },
        icon("refresh"), "Rescan"));
  }

  function showLibrary() {
    const counts = $("library-counts");
    counts.replaceChildren(h("strong", {}, plural(library.tracks || 0, "song")),
      h("span", {}, `${plural(library.albums || 0, "album")} · ${plural(library.artists || 0, "artist")}`));
    const scan = $("scan");
    scan.hidden = !library.scanning;
    if (library.scanning) {
      const seen = library.files_seen || 0;
      const done = Math.min(library.files_done || 0, seen);
      $("scan-text").textContent = seen > 0
        ? `Scanning… ${done.toLocaleString("en")} of ${seen.toLocaleString("en")} files`
        : "Scanning…";
      scan.style.setProperty("--progress", seen > 0 ? `${((done / seen) * 100).toFixed(1)}%` : "0%");
      scan.classList.toggle("indeterminate", seen === 0);
    }
    const skipped = $("library-skipped");
    skipped.hidden = !(library.skipped > 0);
    skipped.textContent = library.skipped > 0 ? `${plural(library.skipped, "file")} could not be read` : "";
    $("rescan").disabled = Boolean(library.scanning);
  }

  let pollTimer = 0;
  let pollFailed = false;
  // While the server does not answer, a notice says so (and stays until it does).
  const offline = h("div", { class: "offline", role: "alert", hidden: true });
  document.body.append(offline);
  async function poll() {
    clearTimeout(pollTimer);
    try {
      const next = await api.library();
      const changed = library && next.revision !== library.revision;
      const wasEmpty = !library || library.tracks === 0;
      library = next;
      showLibrary();
      if (changed) player.libraryChanged();
      if (changed && view) view.libraryChanged();
      if (wasEmpty !== (library.tracks === 0) || library.tracks === 0) showEmptyState();
      if (pollFailed) notify("The player's server answers again.");
      pollFailed = false;
      offline.hidden = true;
    } catch (error) {
      // fetch() rejects with a TypeError when nothing answers at all.
      offline.textContent = error instanceof api.ApiError
        ? `The player's server is in trouble: ${error.message}`
        : "The player's server cannot be reached. Is the player still running? Trying again…";
      offline.hidden = false;
      pollFailed = true;
    }
    const delay = pollFailed ? POLL_OFFLINE_MS : library && library.scanning ? POLL_SCANNING_MS : POLL_IDLE_MS;
    pollTimer = setTimeout(poll, delay);
  }

  async function rescan() {
    try {
      await api.rescan();
    } catch (error) {
      notify(`Could not rescan: ${error.message}`);
    }
    poll();
  }
  $("rescan").addEventListener("click", rescan);

  connectHearts(ctx);
  connectNowPlaying(ctx);
  connectQueuePanel(ctx, $("queue-panel"), $("queue-toggle"));
  connectLyricsPanel(ctx, $("lyrics-panel"), $("lyrics-toggle"));
  connectKeys({ player, search });
  // Nothing moves on the page while nobody looks at it: the playing song's
  // marker rests while the window is hidden or another window has the focus.
  const rest = () => document.body.classList.toggle("at-rest", document.hidden || !document.hasFocus());
  window.addEventListener("focus", rest);
  window.addEventListener("blur", rest);
  document.addEventListener("visibilitychange", rest);
  rest();
  route();
  poll();
  player.connect();
}
