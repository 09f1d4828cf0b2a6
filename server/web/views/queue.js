// The queue panel: what plays now and the next songs, each one a click away.
// For a long queue only the next songs are listed, fetched as needed.

import { formatTime, h, icon, trackArtist, trackTitle } from "../dom.js";

const SHOWN = 50;

export function connectQueuePanel(ctx, panel, toggle) {
  const { player } = ctx;
  const queue = player.queue;
  let open = false;
  let token = 0;

  const label = h("p", { class: "queue-label" });
  const list = h("ol", { class: "queue-list" });
  const nowBox = h("div", { class: "queue-now" });
  panel.append(
    h("header", { class: "queue-header" },
      h("h2", {}, "Queue"),
      h("button", { type: "button", class: "icon-button", "aria-label": "Close queue", onclick: () => setOpen(false) },
        icon("close"))),
    label, h("h3", { class: "queue-heading" }, "Now playing"), nowBox,
    h("h3", { class: "queue-heading" }, "Next up"), list);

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
    }
  });

  function entry(track, position, isCurrent) {
    const item = h("li", { class: `queue-item${isCurrent ? " current" : ""}` },
      h("button", { type: "button", class: "queue-button", "aria-current": isCurrent ? "true" : null },
        h("span", { class: "queue-text" },
          h("span", { class: "queue-title" }, track ? trackTitle(track) : "…"),
          h("span", { class: "queue-artist" }, track ? trackArtist(track) : "")),
        h("span", { class: "queue-time" }, track ? formatTime(Number(track.duration)) : "")));
    if (!isCurrent) item.firstChild.addEventListener("click", () => player.playAt(position));
    return item;
  }

  async function render() {
    if (!open) return;
    const mine = ++token;
    label.textContent = queue.isEmpty ? "" : [queue.label, `${queue.length.toLocaleString("en")} songs`,
      queue.shuffle ? "shuffled" : null].filter(Boolean).join(" · ");
    nowBox.replaceChildren(player.track ? entry(player.track, queue.position, true).firstChild
      : h("p", { class: "queue-empty" }, "Nothing is playing. Double-click a song, or play an album."));
    const upcoming = queue.upcoming(SHOWN);
    const tracks = await Promise.all(upcoming.map(({ index }) => queue.source.load(index).catch(() => undefined)));
    if (mine !== token) return;
    list.replaceChildren(...upcoming.map(({ position }, i) => entry(tracks[i], position, false)));
    if (upcoming.length === 0) {
      list.append(h("li", { class: "queue-empty" }, queue.isEmpty ? "" : queue.repeat === "off"
        ? "This is the last song." : "The queue starts over."));
    }
  }

  queue.addEventListener("change", render);
  player.addEventListener("track", render);
}
