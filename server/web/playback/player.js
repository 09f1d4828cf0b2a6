// The player's remote: playback happens in the backend (its GStreamer engine,
// its queue, kept in the user's data across restarts); this page shows what
// it does and sends it commands. One long-poll (GET /api/events) keeps the
// state live, so every window shows the same playback; the position is
// extrapolated from (position, time received, playing), never asked for per
// frame. The page plays no media itself, so the web view registers no media
// player of its own on the desktop: the backend's is the one there.
//
// Events: "track" (another song is current), "state" (playing, paused or
// stopped), "time" (the position or the duration jumped: a seek, a new
// song), "volume"; the queue's "change" (its songs, its place, shuffle,
// repeat).

import * as api from "../data/api.js";
import { idListOf } from "../data/id-source.js";

export const REPEAT_MODES = ["off", "all", "one"];

// Waits before asking again after the server did not answer.
const RETRY_MS = 2000;
// The queue's songs are fetched this many at a time.
const QUEUE_PAGE = 100;

async function request(path, { method = "GET", body, signal } = {}) {
  const options = { method, headers: { Accept: "application/json" }, signal };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let reply = null;
  try {
    reply = await response.json();
  } catch {
    reply = null;
  }
  if (!response.ok) {
    const message = reply && typeof reply.error === "string" ? reply.error : response.statusText;
    throw new api.ApiError(response.status, message || `HTTP ${response.status}`);
  }
  return reply;
}

const EMPTY = {
  revision: 0,
  status: "stopped",
  entry: null,
  track: null,
  position: 0,
  duration: 0,
  volume: 1,
  muted: false,
  shuffle: false,
  repeat: "off",
  error: null,
  notice: null,
  queue: { length: 0, position: -1, revision: 0, label: "" },
};

// The backend's queue as the page sees it: its length, place and modes from
// the player's state, its songs fetched a page at a time and kept until the
// queue changes.
export class RemoteQueue extends EventTarget {
  constructor(player) {
    super();
    this.player = player;
    this.pages = new Map(); // page number -> promise of [{entry, added, track}]
    this.pagesRevision = -1;
  }
  get state() {
    return this.player.state;
  }
  get position() {
    return this.state.queue.position;
  }
  get length() {
    return this.state.queue.length;
  }
  get label() {
    return this.state.queue.label;
  }
  get shuffle() {
    return this.state.shuffle;
  }
  get repeat() {
    return this.state.repeat;
  }
  get isEmpty() {
    return this.position < 0 || this.position >= this.length;
  }

  setShuffle(on) {
    return this.player.command("/api/player/shuffle", { shuffle: Boolean(on) });
  }
  setRepeat(mode) {
    return this.player.command("/api/player/repeat", { repeat: REPEAT_MODES.includes(mode) ? mode : "off" });
  }

  // The next `count` places after the current one.
  upcoming(count) {
    const items = [];
    if (this.isEmpty) return items;
    for (let p = this.position + 1; p < this.length && items.length < count; p++) items.push({ position: p });
    return items;
  }

  // The entry at `position` ({entry, added, track}), fetched with its page.
  async entryAt(position) {
    if (!(Number.isInteger(position) && position >= 0 && position < this.length)) return undefined;
    const revision = this.state.queue.revision;
    if (revision !== this.pagesRevision) {
      this.pages = new Map();
      this.pagesRevision = revision;
    }
    const number = Math.floor(position / QUEUE_PAGE);
    if (!this.pages.has(number)) {
      const page = request(`/api/queue?offset=${number * QUEUE_PAGE}&limit=${QUEUE_PAGE}`).then(
        (reply) => (reply && Array.isArray(reply.entries) ? reply.entries : []));
      page.catch(() => this.pages.delete(number));
      this.pages.set(number, page);
    }
    const entries = await this.pages.get(number);
    return entries[position - number * QUEUE_PAGE];
  }

  // The track at `position`, as the library has it.
  async loadAt(position) {
    const entry = await this.entryAt(position);
    return entry ? entry.track : undefined;
  }

  removeAt(position) {
    return this.player.removeAt(position);
  }

  // The library changed: the songs are fetched again when next looked at.
  forget() {
    this.pages = new Map();
  }

  changed() {
    this.dispatchEvent(new Event("change"));
  }
}

export class Player extends EventTarget {
  // notify(text) shows a line to the user; `now` is the clock positions are
  // extrapolated with (milliseconds).
  constructor(notify, { now = () => performance.now(), retryMs = RETRY_MS } = {}) {
    super();
    this.notify = notify;
    this.now = now;
    this.retryMs = retryMs;
    this.state = EMPTY;
    this.receivedAt = now();
    this.queue = new RemoteQueue(this);
    this.fallbackStart = null; // what Play with nothing queued plays
    this.startToken = 0;
    this.running = false;
    this.controller = null;
  }

  get track() {
    return this.state.track || null;
  }
  get playing() {
    return this.state.status === "playing";
  }
  get volume() {
    return this.state.volume;
  }
  get muted() {
    return this.state.muted;
  }
  get duration() {
    const d = Number(this.state.duration);
    if (Number.isFinite(d) && d > 0) return d;
    return this.track && Number(this.track.duration) > 0 ? Number(this.track.duration) : 0;
  }
  // Where the song is now: the last position heard of, moved on by the
  // time since, while playing.
  get currentTime() {
    const at = Number(this.state.position) || 0;
    if (!this.playing) return at;
    const moved = Math.max(0, (this.now() - this.receivedAt) / 1000);
    const end = this.duration;
    return end > 0 ? Math.min(end, at + moved) : at + moved;
  }

  // Takes a state from the server and tells what changed.
  apply(next) {
    if (!next || typeof next !== "object" || !(next.revision >= this.state.revision)) return;
    const before = this.state;
    this.state = { ...EMPTY, ...next, queue: { ...EMPTY.queue, ...(next.queue || {}) } };
    this.receivedAt = this.now();
    const after = this.state;
    const trackId = (s) => (s.track ? s.track.id : null);
    if (before.entry !== after.entry || trackId(before) !== trackId(after)) this.emit("track");
    if (before.status !== after.status) this.emit("state");
    if (before.status !== after.status || before.position !== after.position || before.duration !== after.duration ||
        before.entry !== after.entry) {
      this.emit("time");
    }
    if (before.volume !== after.volume || before.muted !== after.muted) this.emit("volume");
    const q0 = before.queue;
    const q1 = after.queue;
    if (q0.revision !== q1.revision || q0.position !== q1.position || q0.length !== q1.length ||
        q0.label !== q1.label || before.shuffle !== after.shuffle || before.repeat !== after.repeat) {
      this.queue.changed();
    }
    if (after.notice && (!before.notice || after.notice.id !== before.notice.id) && before.revision > 0) {
      this.notify(after.notice.text);
    }
    if (after.error && after.error !== before.error) this.notify(after.error);
  }

  // Follows the server's state until stop(): the state now, then each
  // change as it happens (the long-poll answers at once when something
  // changed since the revision it names).
  async connect() {
    if (this.running) return;
    this.running = true;
    let first = true;
    while (this.running) {
      this.controller = new AbortController();
      try {
        const since = first ? "" : `?since=${this.state.revision}`;
        this.apply(await request(`/api/events${since}`, { signal: this.controller.signal }));
        first = false;
      } catch {
        if (!this.running) break;
        // The page's library poll says when the server cannot be reached.
        await new Promise((resolve) => setTimeout(resolve, this.retryMs));
      }
    }
  }

  stop() {
    this.running = false;
    if (this.controller) this.controller.abort();
  }

  // A command: the reply is the state after it. A refusal (409: nothing to
  // do it to) is no error worth a notice; anything else is told.
  async command(path, body = {}) {
    try {
      const state = await request(path, { method: "POST", body });
      this.apply(state);
      return true;
    } catch (error) {
      if (!(error instanceof api.ApiError && error.status === 409)) {
        this.notify(`The player did not answer: ${error.message}`);
      }
      return false;
    }
  }

  // Plays `source` (a PagedSource with fetchIds, an ArraySource or an
  // IdSource) from item `index` on: the list's ids go to the backend's
  // queue. Of two starts in quick succession the later one wins.
  async start(source, index, label = "", { shuffle } = {}) {
    const token = ++this.startToken;
    let list;
    try {
      list = await idListOf(source, index, api.tracksByIds);
    } catch (error) {
      if (token === this.startToken) this.notify(`Could not load the songs: ${error.message}`);
      return;
    }
    if (token !== this.startToken) return;
    const body = { ids: list.source.ids, start: list.index, label };
    if (shuffle !== undefined) body.shuffle = Boolean(shuffle);
    await this.command("/api/queue", body);
  }

  async play() {
    if (!this.track && this.queue.length === 0) {
      if (this.fallbackStart) return this.fallbackStart();
      return;
    }
    await this.command("/api/player/play");
  }
  pause() {
    return this.command("/api/player/pause");
  }
  toggle() {
    return this.playing ? this.pause() : this.play();
  }
  next() {
    return this.command("/api/player/next");
  }
  previous() {
    return this.command("/api/player/previous");
  }
  seek(seconds) {
    if (!this.track || !Number.isFinite(seconds)) return;
    const end = this.duration;
    return this.command("/api/player/seek", { position: Math.max(0, end > 0 ? Math.min(seconds, end - 0.05) : seconds) });
  }
  seekBy(delta) {
    return this.seek(this.currentTime + delta);
  }
  setVolume(volume) {
    return this.command("/api/player/volume", { volume: Math.min(1, Math.max(0, Number(volume) || 0)) });
  }
  toggleMute() {
    return this.command("/api/player/volume", { muted: !this.state.muted });
  }

  // ---- Editing the queue -------------------------------------------------

  playNext(tracks) {
    return this.command("/api/queue/next", { ids: tracks.map((t) => t.id) });
  }
  addToQueue(tracks) {
    return this.command("/api/queue/append", { ids: tracks.map((t) => t.id) });
  }
  // An edit names the entry it means when the page knows it, so a queue
  // changed meanwhile (another window) refuses it rather than take out
  // another song.
  async withEntry(position, body) {
    const entry = await this.queue.entryAt(position).catch(() => undefined);
    if (entry && Number.isSafeInteger(entry.entry)) body.entry = entry.entry;
    return body;
  }
  async removeAt(position) {
    return this.command("/api/queue/remove", await this.withEntry(position, { position }));
  }
  async move(from, to) {
    return this.command("/api/queue/move", await this.withEntry(from, { from, to }));
  }
  async playAt(position) {
    return this.command("/api/queue/jump", await this.withEntry(position, { position }));
  }
  clearQueue() {
    return this.command("/api/queue/clear");
  }

  // The library changed: what is known of the queue's songs is fetched again.
  libraryChanged() {
    this.queue.forget();
  }

  emit(type) {
    this.dispatchEvent(new Event(type));
  }
}
