// A list of songs from the user's own data: a history view (Recently added,
// Recently played, Most played, Favourites) or a playlist. Rows as in the
// songs view (a virtual list of pages fetched as they scroll into view), Play
// and Shuffle, each song's menu; a playlist's rows are also reordered (drag a
// row onto another, or Alt+Up / Alt+Down) and taken out (Delete), as the
// queue panel's are.

import { PagedSource } from "../data/paged-source.js";
import { h, icon, plural } from "../dom.js";
import { VirtualList } from "../widgets/virtual-list.js";
import { onContextMenu } from "../widgets/menu.js";
import { openTrackMenu } from "../widgets/track-actions.js";
import { createTrackRow, fillTrackRow } from "../widgets/track-row.js";

const ROW_HEIGHT = 44;

// fetchPage(offset, limit) resolves to the API's {total, tracks}; fetchIds()
// to {total, ids}.
export function userListSource(fetchPage, fetchIds) {
  return new PagedSource(async (offset, limit) => {
    const page = await fetchPage(offset, limit);
    return { total: page.total, items: page.tracks, missing: page.missing };
  }, { fetchIds });
}

// options: {title, eyebrow, emptyText, source: () => PagedSource, actions:
// [buttons], detail(track): text after the artist, edit: {remove(track),
// move(track, beforeTrack|null)} for a playlist}.
export function userListView(ctx, options) {
  let source = null;
  let active = -1;
  let unsubscribe = () => {};

  const count = h("p", { class: "view-subtitle" });
  const playAll = h("button", { type: "button", class: "button primary", onclick: () => playFrom(0, false) },
    icon("play"), "Play");
  const shuffleAll = h("button", { type: "button", class: "button", onclick: () => playFrom(-1, true) },
    icon("shuffle"), "Shuffle");
  const title = h("h1", { class: "view-title" }, options.title);
  const header = h("header", { class: "view-header" },
    h("div", { class: "view-heading" },
      options.eyebrow ? h("p", { class: "eyebrow" }, options.eyebrow) : null, title, count),
    h("div", { class: "view-actions" }, playAll, shuffleAll, ...(options.actions || [])));
  const scroller = h("div", {
    class: "track-list",
    role: "grid",
    tabindex: "0",
    "aria-label": options.title,
  });
  const empty = h("div", { class: "view-message", hidden: true });
  const element = h("section", { class: "view-songs view-user-list" }, options.back || null, header,
    h("div", { class: "track-table", role: "presentation" }, scroller), empty);

  const list = new VirtualList(scroller, {
    rowHeight: ROW_HEIGHT,
    createRow: () => {
      const row = createTrackRow();
      if (options.edit) row.draggable = true;
      return row;
    },
    renderRow: (index, row) => {
      const track = source.get(index);
      row.id = `user-song-${index}`;
      row.dataset.index = String(index);
      const playing = ctx.player.track;
      fillTrackRow(row, track, index + 1, {
        current: Boolean(track && playing && playing.id === track.id),
        active: index === active,
      });
      if (track && options.detail) {
        const extra = options.detail(track);
        if (extra) row.children[2].textContent = `${row.children[2].textContent} · ${extra}`;
      }
    },
    onRange: (first, last) => source.request(first, last + 20),
  });

  function load() {
    unsubscribe();
    source = options.source();
    unsubscribe = source.subscribe(changed);
    list.setCount(0);
    source.loadPage(0).catch((error) => showMessage(`Could not load the songs: ${error.message}`));
  }

  function changed() {
    const total = source.total || 0;
    list.setCount(total);
    list.refresh();
    const [first, last] = list.visibleRange();
    if (last >= first) source.request(first, last + 20);
    count.textContent = plural(total, "song");
    playAll.disabled = shuffleAll.disabled = total === 0;
    if (total === 0) showMessage(options.emptyText);
    else {
      empty.hidden = true;
      scroller.hidden = false;
    }
  }

  function showMessage(text) {
    empty.textContent = text;
    empty.hidden = false;
    scroller.hidden = (source && source.total) > 0 ? false : true;
  }

  function playFrom(index, shuffle) {
    ctx.player.start(source, index, options.title, { shuffle });
  }

  function setActive(index, { scroll = true } = {}) {
    const total = source.total || 0;
    if (total === 0) return;
    active = Math.max(0, Math.min(total - 1, index));
    scroller.setAttribute("aria-activedescendant", `user-song-${active}`);
    if (scroll) list.scrollToIndex(active);
    list.refresh();
  }

  // A playlist's edits; the list is fetched again after each.
  async function edit(action, keepActive) {
    try {
      await action();
    } catch (error) {
      ctx.notify(`Could not change the playlist: ${error.message}`);
    }
    source.invalidate();
    if (keepActive !== undefined) setActive(keepActive);
  }
  function move(index, step) {
    const track = source.get(index);
    const to = index + step;
    if (!track || !options.edit || to < 0 || to >= (source.total || 0)) return;
    // Down one: before the song two below (or to the end).
    const before = step < 0 ? source.get(to) : source.get(index + 2);
    if (step < 0 && !before) return;
    edit(() => options.edit.move(track, before || null), to);
  }

  const rowAt = (event) => {
    const row = event.target.closest && event.target.closest(".track-row");
    return row && !row.classList.contains("loading") ? row : null;
  };
  scroller.addEventListener("click", (event) => {
    const row = rowAt(event);
    if (!row) return;
    const index = Number(row.dataset.index);
    if (event.target.closest(".row-play")) playFrom(index);
    else setActive(index, { scroll: false });
  });
  scroller.addEventListener("dblclick", (event) => {
    const row = rowAt(event);
    if (row) playFrom(Number(row.dataset.index));
  });
  scroller.addEventListener("keydown", (event) => {
    if (options.edit && active >= 0 && event.altKey && (event.key === "ArrowUp" || event.key === "ArrowDown")) {
      event.preventDefault();
      move(active, event.key === "ArrowUp" ? -1 : 1);
      return;
    }
    if (options.edit && active >= 0 && !event.altKey && (event.key === "Delete" || event.key === "Backspace")) {
      event.preventDefault();
      const track = source.get(active);
      if (track) edit(() => options.edit.remove(track), active);
      return;
    }
    if (event.altKey) return;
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
  onContextMenu(scroller, ".track-row:not(.loading)", (row, at) => {
    const index = Number(row.dataset.index);
    const track = source.get(index);
    if (!track) return;
    setActive(index, { scroll: false });
    const extra = options.edit
      ? [
          { label: "Move up", disabled: index === 0, action: () => move(index, -1) },
          { label: "Move down", disabled: index >= (source.total || 0) - 1, action: () => move(index, 1) },
          { label: "Remove from playlist", action: () => edit(() => options.edit.remove(track), index) },
        ]
      : [];
    openTrackMenu(ctx, track, at, { play: () => playFrom(index), extra });
  }, () => (active >= 0 ? list.rowAt(active) || null : null));

  // Drag and drop: a song dropped on another takes its place.
  let dragged = -1;
  if (options.edit) {
    scroller.addEventListener("dragstart", (event) => {
      const row = rowAt(event);
      if (!row) return;
      dragged = Number(row.dataset.index);
      event.dataTransfer.effectAllowed = "move";
      event.dataTransfer.setData("text/plain", String(dragged));
      row.classList.add("dragging");
    });
    scroller.addEventListener("dragover", (event) => {
      if (dragged >= 0 && rowAt(event)) {
        event.preventDefault();
        event.dataTransfer.dropEffect = "move";
      }
    });
    scroller.addEventListener("drop", (event) => {
      const row = rowAt(event);
      if (dragged < 0 || !row) return;
      event.preventDefault();
      const target = Number(row.dataset.index);
      const from = dragged;
      dragged = -1;
      const track = source.get(from);
      if (!track || target === from) return;
      // Dropped on a song below: after it, so it takes that song's place.
      const before = target < from ? source.get(target) : source.get(target + 1);
      edit(() => options.edit.move(track, before || null), target);
    });
    scroller.addEventListener("dragend", () => {
      dragged = -1;
      for (const row of scroller.querySelectorAll(".dragging")) row.classList.remove("dragging");
    });
  }

  const onTrack = () => list.refresh();
  ctx.player.addEventListener("track", onTrack);
  load();

  return {
    element,
    source: () => source,
    reload: load,
    libraryChanged: () => source.invalidate(),
    destroy() {
      unsubscribe();
      list.destroy();
      ctx.player.removeEventListener("track", onTrack);
    },
  };
}
