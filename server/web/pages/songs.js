// The songs view: every track in the library (or those the search finds) in
// a virtual list that fetches its pages as they scroll into view. Click a row
// to select it, double-click or Enter to play from it on; its menu (a right
// click, the context-menu key, Shift+F10) plays it next or adds it to the queue.

import { songsSource } from "../data/lists.js";
import { h, icon, plural } from "../dom.js";
import { VirtualList } from "../widgets/virtual-list.js";
import { onContextMenu, openMenu } from "../widgets/menu.js";
import { agoText } from "./history.js";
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

// The columns the list may show besides, between the album and the time,
// each chosen in the header's menu and none by default (so the list stays
// readable in a narrow window). `key` is the API's sort of that column (the
// genre has none); `mostFirst`: its order without "-" is the largest first.
export const OPTIONAL_COLUMNS = [
  { id: "genre", key: null, label: "Genre", className: "cell-genre", width: "minmax(0, 0.7fr)",
    text: (t) => t.genre || "" },
  { id: "year", key: "year", label: "Year", className: "cell-year", width: "56px",
    text: (t) => (Number(t.year) > 0 ? String(t.year) : "") },
  { id: "plays", key: "plays", label: "Plays", className: "cell-plays", width: "60px", mostFirst: true,
    text: (t) => (Number.isFinite(t.plays) ? String(t.plays) : "") },
  { id: "played", key: "played", label: "Last played", className: "cell-played", width: "104px", mostFirst: true,
    text: (t) => agoText(t.last_played) },
];

const SORT_KEYS = [...COLUMNS, ...OPTIONAL_COLUMNS].map(({ key }) => key).filter(Boolean);

// The order kept from last time, if it is one the column headers offer
// (a hand-edited store may hold anything), else the API's default.
export function savedSongSort(settings) {
  const saved = settings.get("songSort");
  const offered = SORT_KEYS.some((key) => saved === key || saved === `-${key}`);
  return offered ? saved : null;
}

// The optional columns shown, in their own order: those kept from last
// time that are still offered.
export function savedSongColumns(settings) {
  const saved = settings.get("songColumns");
  const ids = Array.isArray(saved) ? saved : [];
  return OPTIONAL_COLUMNS.filter((column) => ids.includes(column.id));
}

// The rows' grid: the fixed columns with the optional ones before the time.
export function songColumnsTemplate(columns) {
  return ["48px minmax(0, 1.5fr) minmax(0, 1fr) minmax(0, 1fr)", ...columns.map((c) => c.width), "64px"].join(" ");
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

  let columns = savedSongColumns(ctx.settings);
  const table = h("div", { class: "track-table", role: "presentation" });
  const headerRow = h("div", { class: "track-row track-header", role: "row" });
  let sortButtons = [];
  const columnsButton = h("button", { type: "button", class: "sort-button columns-button", "aria-haspopup": "menu",
    "aria-label": "Choose the columns", title: "Columns" }, "#", icon("down"));
  columnsButton.addEventListener("click", () => openColumnsMenu({ anchor: columnsButton }));
  headerRow.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    openColumnsMenu({ x: event.clientX, y: event.clientY });
  });

  function buildHeader() {
    sortButtons = [];
    const cells = [];
    const sortCell = (column) => {
      const button = h("button", { type: "button", class: "sort-button", onclick: () => setSort(column.key) },
        column.label, h("span", { class: "sort-mark", "aria-hidden": "true" }));
      sortButtons.push({ column, button });
      return h("span", { class: `cell ${column.className}`, role: "columnheader" }, button);
    };
    for (const column of COLUMNS) {
      if (column.key === "duration") {
        for (const extra of columns) {
          cells.push(extra.key ? sortCell(extra)
            : h("span", { class: `cell cell-extra ${extra.className}`, role: "columnheader" }, extra.label));
        }
      }
      if (!column.key) {
        cells.push(h("span", { class: `cell ${column.className}`, role: "columnheader" }, columnsButton));
      } else {
        cells.push(sortCell(column));
      }
    }
    headerRow.replaceChildren(...cells);
    table.classList.toggle("with-columns", columns.length > 0);
    table.style.setProperty("--track-columns", songColumnsTemplate(columns));
  }

  const scroller = h("div", {
    class: "track-list",
    role: "grid",
    tabindex: "0",
    "aria-label": "Songs",
    "aria-multiselectable": "false",
  });
  const empty = h("div", { class: "view-message", hidden: true });
  table.append(headerRow, scroller);
  const element = h("section", { class: "view-songs" }, ofFilter ? null : header, table, empty);
  buildHeader();

  const list = new VirtualList(scroller, {
    rowHeight: ROW_HEIGHT,
    createRow: () => createTrackRow({ columns }),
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

  function openColumnsMenu(at) {
    openMenu(OPTIONAL_COLUMNS.map((column) => ({
      label: column.label,
      checked: columns.includes(column),
      action: () => toggleColumn(column),
    })), at, { label: "Columns" });
  }

  function toggleColumn(column) {
    const wasShown = columns.includes(column);
    columns = OPTIONAL_COLUMNS.filter((c) => (c === column ? !wasShown : columns.includes(c)));
    ctx.settings.set("songColumns", columns.map((c) => c.id));
    buildHeader();
    list.rebuild();
    alignHeader();
    // A list sorted by a column no longer shown goes back to its default order.
    if (wasShown && column.key && (sort === column.key || sort === `-${column.key}`)) {
      sort = null;
      ctx.settings.set("songSort", sort);
      load();
    } else {
      updateSortButtons();
      // The counts in the pages kept may be from before the latest plays.
      if (!wasShown && (column.key === "plays" || column.key === "played")) source.invalidate();
    }
  }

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
      const [plain, reversed] = column.mostFirst ? ["descending", "ascending"] : ["ascending", "descending"];
      const state = sort === column.key ? plain : sort === `-${column.key}` ? reversed : "none";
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

  // Plays and last plays change as songs play: a list that shows or is
  // sorted by them asks for the pages in view again when the song changes.
  const showsHistory = () => /^-?(plays|played)$/.test(sort || "")
    || columns.some((column) => column.key === "plays" || column.key === "played");
  const onTrack = () => {
    if (showsHistory()) source.invalidate();
    list.refresh();
  };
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
