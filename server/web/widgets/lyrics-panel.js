// The lyrics panel, beside the queue: the playing song's lyrics, fetched when
// the song changes while the panel is open. Synced lyrics follow playback:
// the line being sung is marked and kept in view, from the player's own
// extrapolated position (no request per line), and a click on a line seeks
// there. Plain lyrics are shown as they are. The text is only ever text.

import * as api from "../data/api.js";
import { formatTime, h, icon } from "../dom.js";

// How often the marked line is checked while a song plays.
const FOLLOW_MS = 200;

// The index of the line being sung at `time` (the last line whose time has
// come), -1 before the first; `lines` are in time order.
export function currentLineIndex(lines, time) {
  let low = 0;
  let high = lines.length - 1;
  let found = -1;
  while (low <= high) {
    const mid = (low + high) >> 1;
    if (lines[mid].time <= time) {
      found = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return found;
}

export function connectLyricsPanel(ctx, panel, toggle) {
  const { player } = ctx;
  let open = false;
  let token = 0;
  let lyrics = null; // {synced, lines} of the song shown
  let shownFor = null; // the track id they are of
  let items = []; // the line elements, for synced lyrics
  let marked = -1;
  let timer = 0;

  const title = h("p", { class: "lyrics-song" });
  const body = h("div", { class: "lyrics-body" });
  panel.append(
    h("header", { class: "queue-header" },
      h("h2", {}, "Lyrics"),
      h("button", { type: "button", class: "icon-button", "aria-label": "Close lyrics", onclick: () => setOpen(false) },
        icon("close"))),
    title, body);

  function setOpen(value) {
    open = value;
    panel.hidden = !open;
    toggle.setAttribute("aria-pressed", String(open));
    document.body.classList.toggle("lyrics-open", open);
    if (open) load();
    else stopFollowing();
  }
  toggle.addEventListener("click", () => setOpen(!open));
  panel.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      setOpen(false);
      toggle.focus();
    }
  });

  function say(text) {
    items = [];
    marked = -1;
    body.replaceChildren(h("p", { class: "queue-empty" }, text));
  }

  async function load() {
    const track = player.track;
    const mine = ++token;
    title.textContent = track
      ? [track.title || "Unknown title", track.artist || track.album_artist].filter(Boolean).join(" · ")
      : "";
    if (!track) {
      shownFor = null;
      lyrics = null;
      say("Nothing is playing.");
      stopFollowing();
      return;
    }
    if (shownFor === track.id && lyrics) {
      follow();
      return;
    }
    say("Looking for lyrics…");
    try {
      const found = await api.lyrics(track.id);
      if (mine !== token) return;
      shownFor = track.id;
      lyrics = found;
      render();
    } catch (error) {
      if (mine !== token) return;
      say(`Could not load the lyrics: ${error.message}`);
    }
  }

  function render() {
    marked = -1;
    if (!lyrics || !Array.isArray(lyrics.lines) || lyrics.lines.length === 0) {
      say("This song has no lyrics. An .lrc file beside it, or lyrics in its tags, show here.");
      stopFollowing();
      return;
    }
    if (lyrics.synced) {
      items = lyrics.lines.map((line) =>
        h("button", { type: "button", class: "lyrics-line", title: `Play from ${formatTime(line.time)}`,
          onclick: () => player.seek(line.time) }, line.text || "♪"));
      body.replaceChildren(h("div", { class: "lyrics-lines synced" }, items));
      follow();
    } else {
      items = [];
      body.replaceChildren(h("div", { class: "lyrics-lines" },
        lyrics.lines.map((line) => h("p", { class: "lyrics-line plain" }, line.text || "\u00a0"))));
      stopFollowing();
    }
  }

  // Marks the line being sung, and keeps it in view.
  function mark() {
    if (!lyrics || !lyrics.synced) return;
    const at = currentLineIndex(lyrics.lines, player.currentTime);
    if (at === marked) return;
    if (marked >= 0 && items[marked]) {
      items[marked].classList.remove("current");
      items[marked].removeAttribute("aria-current");
    }
    marked = at;
    if (at >= 0 && items[at]) {
      items[at].classList.add("current");
      items[at].setAttribute("aria-current", "true");
      items[at].scrollIntoView({ block: "center", behavior: "smooth" });
    }
  }

  function follow() {
    mark();
    stopFollowing();
    // While playing only: paused, the line stays where it is.
    if (open && !document.hidden && lyrics && lyrics.synced && player.playing) {
      timer = setInterval(mark, FOLLOW_MS);
    }
  }
  function stopFollowing() {
    clearInterval(timer);
    timer = 0;
  }

  player.addEventListener("track", () => open && load());
  player.addEventListener("state", () => open && follow());
  player.addEventListener("time", () => open && follow());
  document.addEventListener("visibilitychange", () => open && follow());
}
