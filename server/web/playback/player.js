// Playback: one <audio> element whose source is the track's audio route
// (the server answers Range requests, so seeking fetches only what it needs),
// driven by the queue, which holds the ids of the list it plays (taken in
// one request when the list starts playing, see data/id-source.js) and fetches
// the tracks by id. A track that fails to play is skipped with a notice.
// The queue, the place in the song, volume, shuffle and repeat are kept in
// the page's store (storage.js) and come back, paused, at the next start.
//
// Events: "track" (another track is current), "state" (playing or paused),
// "time" (position or duration moved), "volume".

import { audioUrl, tracksByIds } from "../data/api.js";
import { IdSource, idListOf } from "../data/id-source.js";
import { Queue, REPEAT_MODES } from "./queue.js";
import { POSITION_NAME, QUEUE_NAME, parseSavedPosition, parseSavedQueue, queueSnapshot } from "./queue-store.js";
import { trackTitle } from "../dom.js";
import { Store } from "../storage.js";

// A run of failures this long stops playback instead of skipping on for ever
// through a library of files the web view cannot play.
const MAX_SKIPS_IN_A_ROW = 10;
// Songs gone from the library met in a row before giving up on the queue.
const MAX_GONE_IN_A_ROW = 50;
// "Previous" past this point restarts the track instead.
const RESTART_AFTER_SECONDS = 3;
// The queue is written this long after its last change, the place in the
// song at most this often while it plays.
const SAVE_QUEUE_DELAY_MS = 250;
const SAVE_POSITION_EVERY_MS = 2000;

export class Player extends EventTarget {
  // fetchTracks(ids) resolves to the tracks of those ids the library has;
  // `store` (a Store) keeps what comes back at the next start.
  constructor(audio, notify, { store = new Store(), fetchTracks = tracksByIds } = {}) {
    super();
    this.audio = audio;
    this.notify = notify;
    this.store = store;
    this.fetchTracks = fetchTracks;
    this.startToken = 0;
    this.queue = new Queue();
    this.track = null;
    this.loadToken = 0;
    this.skipsInARow = 0;
    this.fallbackStart = null; // what "play" with nothing queued plays
    this.queueSaveTimer = 0;
    this.positionSavedAt = 0;

    const saved = (name) => store.get(name);
    const volume = saved("volume");
    audio.volume = typeof volume === "number" && Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 1;
    audio.muted = saved("muted") === true;
    this.queue.shuffle = saved("shuffle") === true;
    const repeat = saved("repeat");
    this.queue.repeat = REPEAT_MODES.includes(repeat) ? repeat : "off";

    audio.addEventListener("playing", () => {
      this.skipsInARow = 0;
      this.emit("state");
    });
    audio.addEventListener("play", () => this.emit("state"));
    audio.addEventListener("pause", () => {
      this.emit("state");
      this.savePosition();
    });
    audio.addEventListener("ended", () => this.advance(true));
    audio.addEventListener("error", () => this.failed());
    for (const type of ["timeupdate", "durationchange", "loadedmetadata", "seeked", "ratechange"]) {
      audio.addEventListener(type, () => this.emit("time"));
    }
    audio.addEventListener("timeupdate", () => {
      if (Date.now() - this.positionSavedAt >= SAVE_POSITION_EVERY_MS) this.savePosition();
    });
    audio.addEventListener("seeked", () => this.savePosition());
    audio.addEventListener("volumechange", () => {
      this.store.set("volume", audio.volume);
      this.store.set("muted", audio.muted);
      this.emit("volume");
    });
    this.queue.addEventListener("change", () => {
      this.store.set("shuffle", this.queue.shuffle);
      this.store.set("repeat", this.queue.repeat);
      this.scheduleQueueSave();
    });
    this.addEventListener("track", () => this.scheduleQueueSave());
  }

  get playing() {
    return this.track !== null && !this.audio.paused;
  }
  get currentTime() {
    return this.audio.currentTime || 0;
  }
  get duration() {
    const d = this.audio.duration;
    if (Number.isFinite(d) && d > 0) return d;
    return this.track && Number(this.track.duration) > 0 ? Number(this.track.duration) : 0;
  }

  // Plays `source` (a PagedSource with fetchIds, an ArraySource or an
  // IdSource) from item `index` on: the queue takes the list's ids first.
  // Of two starts in quick succession the later one wins.
  async start(source, index, label = "", { shuffle } = {}) {
    const token = ++this.startToken;
    let list;
    try {
      list = await idListOf(source, index, this.fetchTracks);
    } catch (error) {
      if (token === this.startToken) this.notify(`Could not load the songs: ${error.message}`);
      return;
    }
    if (token !== this.startToken) return;
    if (shuffle !== undefined) this.queue.shuffle = shuffle;
    this.queue.set(list.source, list.index, label);
    return this.playCurrent();
  }

  // The library changed: the queue's ids stay, what is known of their
  // tracks is fetched again as it is needed.
  libraryChanged() {
    const source = this.queue.source;
    if (source && typeof source.forget === "function") source.forget();
  }

  // Makes the queue's current song the player's, and plays it unless
  // `autoplay` is false (then it waits, paused, in the now-playing bar).
  // Songs gone from the library are taken out of the queue on the way.
  async playCurrent({ autoplay = true } = {}) {
    const token = ++this.loadToken;
    let track;
    for (let gone = 0; !track; gone++) {
      if (this.queue.isEmpty || gone >= MAX_GONE_IN_A_ROW) {
        if (this.track) this.stop();
        return;
      }
      try {
        track = await this.queue.loadAt(this.queue.position);
      } catch (error) {
        if (token === this.loadToken) this.notify(`Could not load the queue: ${error.message}`);
        return;
      }
      if (token !== this.loadToken) return;
      if (!track) {
        const wasLast = this.queue.position === this.queue.length - 1;
        this.queue.removeAt(this.queue.position);
        if (wasLast) {
          this.stop();
          return;
        }
      }
    }
    this.track = track;
    this.audio.src = audioUrl(track.id);
    this.emit("track");
    if (autoplay) await this.resume();
    else this.emit("state");
  }

  async resume() {
    if (!this.track) return;
    try {
      await this.audio.play();
    } catch (error) {
      // NotAllowedError: the web view's autoplay policy wants a user's
      // gesture first. AbortError: another track was chosen meanwhile.
      // A broken file shows up as the element's "error" event instead.
      if (error.name === "NotAllowedError") this.notify("Press Play to start playback.");
    }
  }

  // Play or pause; with nothing queued, plays the fallback list from its start.
  async toggle() {
    if (this.track && !this.audio.paused) {
      this.audio.pause();
      return;
    }
    await this.play();
  }

  async play() {
    if (this.track) {
      if (this.audio.ended && this.queue.repeat === "off") {
        // The queue had ended: what was added since plays, else it starts over.
        if (!this.queue.next()) this.queue.jumpTo(0);
        return this.playCurrent();
      }
      return this.resume();
    }
    if (!this.queue.isEmpty) return this.playCurrent();
    if (this.fallbackStart) return this.fallbackStart();
  }

  pause() {
    this.audio.pause();
  }

  stop() {
    this.loadToken++;
    this.audio.pause();
    this.audio.removeAttribute("src");
    this.audio.load();
    this.track = null;
    this.emit("track");
    this.emit("state");
    this.emit("time");
  }

  next() {
    return this.advance(false);
  }

  advance(auto) {
    if (!this.queue.next(auto)) {
      // The end of the queue: stay on the last track, stopped at its end.
      if (auto) this.emit("state");
      return;
    }
    if (auto && this.queue.repeat === "one") {
      this.audio.currentTime = 0;
      return this.resume();
    }
    return this.playCurrent();
  }

  previous() {
    if (this.track && this.currentTime > RESTART_AFTER_SECONDS) {
      this.seek(0);
      return;
    }
    if (this.queue.previous()) return this.playCurrent();
    if (this.track) this.seek(0);
  }

  playAt(position) {
    this.queue.jumpTo(position);
    return this.playCurrent();
  }

  seek(seconds) {
    if (!this.track) return;
    const end = this.duration;
    const target = Math.max(0, end > 0 ? Math.min(seconds, end - 0.05) : seconds);
    this.audio.currentTime = target;
  }

  seekBy(delta) {
    this.seek(this.currentTime + delta);
  }

  setVolume(volume) {
    this.audio.volume = Math.min(1, Math.max(0, volume));
    if (this.audio.volume > 0) this.audio.muted = false;
  }

  toggleMute() {
    this.audio.muted = !this.audio.muted;
  }

  // ---- Editing the queue -------------------------------------------------

  // Songs (track objects) to play right after the current one. With nothing
  // queued they become the queue, waiting in the now-playing bar.
  playNext(tracks) {
    this.queue.playNext(tracks);
    this.cueIfIdle();
  }

  // Songs to play after the current one and those added before them.
  addToQueue(tracks) {
    this.queue.addToQueue(tracks);
    this.cueIfIdle();
  }

  cueIfIdle() {
    if (!this.track && !this.queue.isEmpty) this.playCurrent({ autoplay: false });
  }

  // Takes the song at queue position `position` out; for the current song,
  // the next one takes its place, playing if it played.
  removeAt(position) {
    const wasPlaying = this.playing;
    if (!this.queue.removeAt(position)) return;
    if (this.queue.isEmpty || position >= this.queue.length) {
      this.stop(); // nothing came after it
      return;
    }
    return this.playCurrent({ autoplay: wasPlaying });
  }

  move(from, to) {
    return this.queue.move(from, to);
  }

  // Empties the queue but for the song playing, which plays on; with no
  // song current, empties it all.
  clearQueue() {
    const keepCurrent = this.track !== null && !this.queue.isEmpty;
    this.queue.clear({ keepCurrent });
    if (!keepCurrent) this.stop();
  }

  // ---- Kept across restarts ---------------------------------------------

  // Brings back the queue saved last time, paused at the place it was; its
  // tracks are looked up by id in bulk (those the library lost are taken out
  // as they are met). Resolves to true if a song is back in the now-playing bar.
  async restore(fetchTracks = this.fetchTracks) {
    const saved = parseSavedQueue(this.store.get(QUEUE_NAME));
    if (!saved) {
      this.store.remove(QUEUE_NAME); // garbage, if anything: not read again
      return false;
    }
    const at = parseSavedPosition(this.store.get(POSITION_NAME));
    this.queue.restore(new IdSource(saved.ids, fetchTracks), saved.position, saved.label);
    await this.playCurrent({ autoplay: false });
    if (this.track && at && at.id === this.track.id && at.time > 0) this.seekWhenReady(at.time);
    return this.track !== null;
  }

  // Seeks to `seconds` once the element knows the song's length; a place
  // in its last second (the song had ended) starts it from the beginning.
  seekWhenReady(seconds) {
    const track = this.track;
    const apply = () => {
      if (this.track !== track) return;
      const end = this.duration;
      if (!(end > 0) || seconds < end - 1) this.seek(seconds);
    };
    if (this.audio.readyState >= 1) apply();
    else this.audio.addEventListener("loadedmetadata", apply, { once: true });
  }

  scheduleQueueSave() {
    clearTimeout(this.queueSaveTimer);
    this.queueSaveTimer = setTimeout(() => this.saveNow(), SAVE_QUEUE_DELAY_MS);
  }

  // Writes the queue and the place in the song now (the page is going away).
  saveNow() {
    clearTimeout(this.queueSaveTimer);
    this.queueSaveTimer = 0;
    const snapshot = queueSnapshot(this.queue, this.track);
    if (snapshot) this.store.set(QUEUE_NAME, snapshot);
    else this.store.remove(QUEUE_NAME);
    this.savePosition();
  }

  savePosition() {
    this.positionSavedAt = Date.now();
    if (this.track) {
      const time = Math.round(this.currentTime * 10) / 10;
      this.store.set(POSITION_NAME, { id: this.track.id, time });
    } else {
      this.store.remove(POSITION_NAME);
    }
  }

  failed() {
    if (!this.track || !this.audio.error) return;
    const title = trackTitle(this.track);
    this.skipsInARow++;
    if (this.skipsInARow >= Math.min(MAX_SKIPS_IN_A_ROW, Math.max(1, this.queue.length))) {
      this.notify(`Could not play “${title}”. Playback stopped.`);
      this.skipsInARow = 0;
      this.stop();
      return;
    }
    if (!this.queue.next(false)) {
      this.notify(`Could not play “${title}”.`);
      this.stop();
      return;
    }
    this.notify(`Could not play “${title}”, skipped.`);
    this.playCurrent();
  }

  emit(type) {
    this.dispatchEvent(new Event(type));
  }
}
