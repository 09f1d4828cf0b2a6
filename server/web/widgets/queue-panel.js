// The queue panel: what plays now and the next songs, each one a click away,
// with buttons to move a song up or down (or drag it) and to take it out,
// Clear for all but the song playing, and each song's menu. Keys on a song: Alt+Up and
// Alt+Down move it, Delete takes it out. For a long queue only the next
// songs are listed, fetched as needed.

import { formatTime, h, icon, trackArtist, trackTitle } from "../dom.js";
import { onContextMenu, openMenu } from "./menu.js";

const SHOWN = 50;

export function connectQueuePanel(ctx, panel, toggle) {
  const { player } = ctx;
  const queue = player.queue;
  let open = false;
  let token = 0;
  // After an edit the list is drawn anew; the focus goes back to the same
  // control of the song at this position (or the nearest one left).
  let refocus = null; // {position, control}

  const label = h("p", { class: "queue-label" });
  // Songs added by hand come first, under their own heading.
  const addedHeading = h("h3", { class: "queue-heading" }, "Next in queue");
  const added = h("ol", { class: "queue-list", "aria-label": "Next in queue" });
  const nextHeading = h("h3", { class: "queue-heading" }, "Next up");
  const list = h("ol", { class: "queue-list", "aria-label": "Next up" });
  const nowBox = h("div", { class: "queue-now" });
  const clear = h("button", { type: "button", class: "text-button queue-clear", title: "Remove every song but the one playing" },
    "Clear");
  clear.addEventListener("click", () => {
    player.clearQueue();
    toggle.focus();
    ctx.notify("The queue is cleared.");
  });
  panel.append(
    h("header", { class: "queue-header" },
      h("h2", {}, "Queue"),
      h("div", { class: "queue-header-actions" }, clear,
        h("button", { type: "button", class: "icon-button", "aria-label": "Close queue", onclick: () => setOpen(false) },
          icon("close")))),
    label, h("h3", { class: "queue-heading" }, "Now playing"), nowBox,
    addedHeading, added, nextHeading, list);

  function setOpen(value) {
    open = value;
    panel.hidden = !open;
    toggle.setAttribute("aria-pressed", String(open));
    document.body.classList.toggle("queue-open", open);
    if (open) render();
  }
  toggle.addEventListener("click", () => setOpen(!open));
  panel.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      setOpen(false);
      toggle.focus();
      return;
    }
    const item = event.target.closest(".queue-item");
    if (!item || event.ctrlKey || event.metaKey) return;
    const position = Number(item.dataset.position);
    if (event.altKey && (event.key === "ArrowUp" || event.key === "ArrowDown")) {
      event.preventDefault();
      move(position, event.key === "ArrowUp" ? -1 : 1, "queue-button");
    } else if (!event.altKey && (event.key === "Delete" || event.key === "Backspace")) {
      event.preventDefault();
      remove(position, "queue-button");
    } else if (!event.altKey && (event.key === "ArrowUp" || event.key === "ArrowDown")) {
      // Up and Down go from song to song.
      const items = [...panel.querySelectorAll(".queue-item")];
      const next = items[items.indexOf(item) + (event.key === "ArrowUp" ? -1 : 1)];
      if (next) {
        event.preventDefault();
        next.querySelector(".queue-button").focus();
      }
    }
  });

  // Moves the song at `position` one place up (-1) or down (+1) among the
  // songs still to come; the song playing stays where it is.
  function move(position, step, control) {
    const to = position + step;
    if (position <= queue.position || to <= queue.position || to >= queue.length) return;
    refocus = { position: to, control };
    player.move(position, to);
  }

  function remove(position, control) {
    refocus = { position, control };
    player.removeAt(position);
  }

  function menuFor(item, at) {
    const position = Number(item.dataset.position);
    const isCurrent = position === queue.position;
    const first = position === queue.position + 1;
    const last = position === queue.length - 1;
    openMenu([
      isCurrent ? null : { label: "Play now", action: () => player.playAt(position) },
      isCurrent || first ? null : { label: "Play next", action: () => player.move(position, queue.position + 1) },
      isCurrent ? null : { label: "Move up", disabled: first, action: () => move(position, -1, "queue-button") },
      isCurrent ? null : { label: "Move down", disabled: last, action: () => move(position, 1, "queue-button") },
      { label: "Remove from queue", action: () => remove(position, "queue-button") },
    ], at, { label: "Queue actions" });
  }
  onContextMenu(panel, ".queue-item", menuFor);

  // Drag and drop among the songs to come: a song dropped on another takes
  // its place (the buttons and Alt+Up/Down do the same from the keyboard).
  let dragged = -1;
  const upcomingItem = (event) => {
    const item = event.target.closest && event.target.closest("li.queue-item");
    return item && panel.contains(item) ? item : null;
  };
  const clearMarks = () => {
    for (const item of panel.querySelectorAll(".drop-before, .drop-after")) {
      item.classList.remove("drop-before", "drop-after");
    }
  };
  panel.addEventListener("dragstart", (event) => {
    const item = upcomingItem(event);
    if (!item) return;
    dragged = Number(item.dataset.position);
    event.dataTransfer.effectAllowed = "move";
    // Some engines start a drag only with data set; the position is all it holds.
    event.dataTransfer.setData("text/plain", String(dragged));
    item.classList.add("dragging");
  });
  panel.addEventListener("dragover", (event) => {
    const item = upcomingItem(event);
    if (dragged < 0 || !item) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "move";
    clearMarks();
    const target = Number(item.dataset.position);
    if (target !== dragged) item.classList.add(target < dragged ? "drop-before" : "drop-after");
  });
  panel.addEventListener("drop", (event) => {
    const item = upcomingItem(event);
    if (dragged < 0 || !item) return;
    event.preventDefault();
    const from = dragged;
    const to = Number(item.dataset.position);
    dragged = -1;
    clearMarks();
    if (from > queue.position && to > queue.position) player.move(from, to);
  });
  panel.addEventListener("dragend", () => {
    dragged = -1;
    clearMarks();
    for (const item of panel.querySelectorAll(".dragging")) item.classList.remove("dragging");
  });

  function smallButton(className, text, iconName, onclick, disabled = false) {
    return h("button", {
      type: "button", class: `queue-tool ${className}`, "aria-label": text, title: text, disabled, onclick,
    }, icon(iconName));
  }

  function entry(track, position, isCurrent) {
    const name = track ? trackTitle(track) : "…";
    const play = h("button", { type: "button", class: "queue-button", "aria-current": isCurrent ? "true" : null,
      "aria-label": track ? `${name}, ${trackArtist(track)}` : null },
    h("span", { class: "queue-text" },
      h("span", { class: "queue-title" }, name),
      h("span", { class: "queue-artist" }, track ? trackArtist(track) : "")),
    h("span", { class: "queue-time" }, track ? formatTime(Number(track.duration)) : ""));
    if (!isCurrent) play.addEventListener("click", () => player.playAt(position));
    const tools = h("span", { class: "queue-tools" },
      isCurrent ? null : smallButton("queue-up", `Move ${name} up`, "up", () => move(position, -1, "queue-up"),
        position === queue.position + 1),
      isCurrent ? null : smallButton("queue-down", `Move ${name} down`, "down", () => move(position, 1, "queue-down"),
        position === queue.length - 1),
      smallButton("queue-remove", `Remove ${name} from the queue`, "close", () => remove(position, "queue-remove")));
    return h(isCurrent ? "div" : "li", { class: `queue-item${isCurrent ? " current" : ""}`,
      draggable: isCurrent ? null : "true", dataset: { position: String(position) } }, play, tools);
  }

  async function render() {
    if (!open) return;
    const mine = ++token;
    label.textContent = queue.isEmpty ? "" : [queue.label, `${queue.length.toLocaleString("en")} songs`,
      queue.shuffle ? "shuffled" : null].filter(Boolean).join(" · ");
    clear.disabled = queue.isEmpty || (queue.length === 1 && player.track !== null);
    nowBox.replaceChildren(player.track && !queue.isEmpty ? entry(player.track, queue.position, true)
      : h("p", { class: "queue-empty" }, "Nothing is playing. Double-click a song, or play an album."));
    const upcoming = queue.upcoming(SHOWN);
    // A fetch that failed shows as "…"; the backend keeps the queue's songs
    // (one the library lacks comes with its file's name).
    const found = await Promise.all(upcoming.map(({ position }) => queue.entryAt(position).catch(() => undefined)));
    if (mine !== token) return;
    const entries = upcoming.map(({ position }, i) => entry(found[i] ? found[i].track : undefined, position, false));
    let run = 0;
    while (run < upcoming.length && found[run] && found[run].added) run++;
    added.replaceChildren(...entries.slice(0, run));
    addedHeading.hidden = added.hidden = run === 0;
    list.replaceChildren(...entries.slice(run));
    nextHeading.textContent = run > 0 && queue.label ? `Next from ${queue.label}` : "Next up";
    nextHeading.hidden = run > 0 && upcoming.length === run;
    if (upcoming.length === 0) {
      list.append(h("li", { class: "queue-empty" }, queue.isEmpty ? "" : queue.repeat === "off"
        ? "This is the last song." : "The queue starts over."));
    }
    restoreFocus();
  }

  function restoreFocus() {
    if (!refocus) return;
    const { position, control } = refocus;
    refocus = null;
    const items = [...panel.querySelectorAll(".queue-item")];
    if (items.length === 0) {
      toggle.focus();
      return;
    }
    const item = items.find((i) => Number(i.dataset.position) === position) ||
      items.findLast((i) => Number(i.dataset.position) < position) || items[0];
    const target = item.querySelector(`.${control}:not(:disabled)`) || item.querySelector(".queue-button");
    target.focus();
  }

  queue.addEventListener("change", render);
  player.addEventListener("track", render);
}
