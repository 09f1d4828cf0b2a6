// The songs view: every track in the library (or those the search finds) in
// a virtual list that fetches its pages as they scroll into view. Click a row
// to select it, double-click or Enter to play from it on; its menu (a right
// click, the context-menu key, Shift+F10) plays it next or adds it to the queue.

import { songsSource } from "../data/lists.js";
import { h, icon, plural } from "../dom.js";
import { VirtualList } from "../widgets/virtual-list.js";
import { onContextMenu } from "../widgets/menu.js";
import { openTrackMenu } from "../widgets/track-actions.js";
import { createTrackRow, fillTrackRow } from "../widgets/track-row.js";

const ROW_HEIGHT = 44;

// Sort keys the API takes, as the column headers offer them.
const COLUMNS = [
  { key: null, label: "#", className: "cell-number" },
  { key: "title", label: "Title", className: "cell-title" },
  { key: "artist", label: "Artist", className: "cell-artist" },
  { key: "album", label: "Album", className: "cell-album" },
  { key: "duration", label: "Time", className: "cell-time" },
];

// The order kept from last time, if it is one the column headers offer
// (a hand-edited store may hold anything), else the API's default.
export function savedSongSort(settings) {
  const saved = settings.get("songSort");
  const offered = COLUMNS.some(({ key }) => key && (saved === key || saved === `-${key}`));
  return offered ? saved : null;
}

// The library's songs (searched and sorted), or with `filter` ({artist},
// {genre} or {year}) those of one artist, genre or year for its page
// (pages/filtered-page.js), queued under the name `shown`: then the list has
// no heading of its own and no search.
export function songsView(ctx, filter = null, shown = "Songs") {
  const ofFilter = filter !== null;
  const query = () => (ofFilter ? "" : ctx.query());
  let sort = savedSongSort(ctx.settings);
  let source = null;
  let active = -1;
  let unsubscribe = () => {};

  const count = h("p", { class: "view-subtitle" });
  const playAll = h("button", { type: "button", class: "button primary", onclick: () => playFrom(0, false) },
    icon("play"), "Play");
  const shuffleAll = h("button", { type: "button", class: "button", onclick: () => playFrom(-1, true) },
    icon("shuffle"), "Shuffle");
  const title = h("h1", { class: "view-title" }, "Songs");
  const header = h("header", { class: "view-header" },
    h("div", { class: "view-heading" }, title, count),
    h("div", { class: "view-actions" }, playAll, shuffleAll));

  const headerRow = h("div", { class: "track-row track-header", role: "row" });
  const sortButtons = [];
  for (const column of COLUMNS) {
    if (!column.key) {
      headerRow.append(h("span", { class: `cell ${column.className}`, role: "columnheader" }, column.label));
      continue;
    }
    const button = h("button", { type: "button", class: "sort-button", onclick: () => setSort(column.key) },
      column.label, h("span", { class: "sort-mark", "aria-hidden": "true" }));
    sortButtons.push({ column, button });
    headerRow.append(h("span", { class: `cell ${column.className}`, role: "columnheader" }, button));
  }

  const scroller = h("div", {
    class: "track-list",
    role: "grid",
    tabindex: "0",
    "aria-label": "Songs",
    "aria-multiselectable": "false",
  });
  const empty = h("div", { class: "view-message", hidden: true });
  const element = h("section", { class: "view-songs" }, ofFilter ? null : header,
    h("div", { class: "track-table", role: "presentation" }, headerRow, scroller), empty);

  const list = new VirtualList(scroller, {
    rowHeight: ROW_HEIGHT,
    createRow: () => createTrackRow(),
    renderRow: (index, row) => {
      const track = source.get(index);
      row.id = `song-${index}`;
      row.dataset.index = String(index);
      row.setAttribute("aria-rowindex", String(index + 2));
      fillTrackRow(row, track, index + 1, {
        current: isCurrent(track),
        active: index === active,
      });
    },
    onRange: (first, last) => source.request(first, last + 20),
  });

  // The header's columns line up with the rows' whether or not the list
  // shows a scroll bar.
  const alignHeader = () => {
    headerRow.style.marginRight = `${scroller.offsetWidth - scroller.clientWidth}px`;
  };
  const headerObserver = new ResizeObserver(alignHeader);
  headerObserver.observe(scroller);

  function isCurrent(track) {
    const playing = ctx.player.track;
    return Boolean(track && playing && playing.id === track.id);
  }

  function load() {
    unsubscribe();
    source = songsSource(query(), sort, filter || {});
    unsubscribe = source.subscribe(changed);
    active = -1;
    scroller.scrollTop = 0;
    list.setCount(0);
    source.loadPage(0).catch((error) => showMessage(`Could not load the songs: ${error.message}`));
    updateSortButtons();
  }

  function changed() {
    const total = source.total || 0;
    list.setCount(total);
    list.refresh();
    alignHeader();
    // After an invalidation the rows in view ask for their pages again.
    const [first, last] = list.visibleRange();
    if (last >= first) source.request(first, last + 20);
    scroller.setAttribute("aria-rowcount", String(total + 1));
    count.textContent = plural(total, "song");
    title.textContent = query() ? "Search results" : "Songs";
    playAll.disabled = shuffleAll.disabled = total === 0;
    if (total === 0) {
      showMessage(query() ? `No songs match “${query()}”.` : null);
    } else {
      empty.hidden = true;
      scroller.hidden = false;
    }
  }

  function showMessage(text) {
    if (text === null) {
      // No music at all: the app shows its empty state instead.
      empty.hidden = true;
      return;
    }
    empty.textContent = text;
    empty.hidden = false;
  }

  function setSort(key) {
    sort = sort === key ? `-${key}` : sort === `-${key}` ? null : key;
    ctx.settings.set("songSort", sort);
    load();
  }

  function updateSortButtons() {
    for (const { column, button } of sortButtons) {
      const state = sort === column.key ? "ascending" : sort === `-${column.key}` ? "descending" : "none";
      button.parentElement.setAttribute("aria-sort", state);
      button.classList.toggle("sorted", state !== "none");
      button.lastChild.textContent = state === "ascending" ? "▲" : state === "descending" ? "▼" : "";
    }
  }

  // Play and Shuffle set the shuffle mode; a row plays in the mode as it is.
  function playFrom(index, shuffle) {
    ctx.player.start(source, index, shown, { shuffle });
  }

  function setActive(index, { scroll = true } = {}) {
    const total = source.total || 0;
    if (total === 0) return;
    active = Math.max(0, Math.min(total - 1, index));
    scroller.setAttribute("aria-activedescendant", `song-${active}`);
    if (scroll) list.scrollToIndex(active);
    list.refresh();
  }

  scroller.addEventListener("click", (event) => {
    const row = event.target.closest(".track-row");
    if (!row || row.classList.contains("loading")) return;
    const index = Number(row.dataset.index);
    if (event.target.closest(".row-play")) playFrom(index);
    else setActive(index, { scroll: false });
  });
  scroller.addEventListener("dblclick", (event) => {
    const row = event.target.closest(".track-row");
    if (row && !row.classList.contains("loading")) playFrom(Number(row.dataset.index));
  });
  scroller.addEventListener("keydown", (event) => {
    const page = Math.max(1, Math.floor(scroller.clientHeight / ROW_HEIGHT) - 1);
    const moves = {
      ArrowDown: active + 1,
      ArrowUp: active - 1,
      PageDown: active + page,
      PageUp: active - page,
      Home: 0,
      End: (source.total || 1) - 1,
    };
    if (event.key in moves) {
      event.preventDefault();
      setActive(active < 0 && event.key.startsWith("Arrow") ? 0 : moves[event.key]);
    } else if (event.key === "Enter" && active >= 0) {
      event.preventDefault();
      playFrom(active);
    }
  });
  onContextMenu(scroller, ".track-row:not(.loading):not(.track-header)", (row, at) => {
    const index = Number(row.dataset.index);
    const track = source.get(index);
    if (!track) return;
    setActive(index, { scroll: false });
    openTrackMenu(ctx, track, at, { play: () => playFrom(index) });
  }, () => (active >= 0 ? list.rowAt(active) || null : null));
  scroller.addEventListener("focus", () => {
    if (active < 0 && (source.total || 0) > 0) setActive(list.visibleRange()[0], { scroll: false });
  });

  const onTrack = () => list.refresh();
  ctx.player.addEventListener("track", onTrack);

  load();

  return {
    element,
    // What "play" with nothing queued plays: this list from its first song.
    source: () => source,
    search: ofFilter ? undefined : load,
    libraryChanged: () => source.invalidate(),
    destroy() {
      unsubscribe();
      list.destroy();
      headerObserver.disconnect();
      ctx.player.removeEventListener("track", onTrack);
    },
  };
}
