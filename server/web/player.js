// Playback: one <audio> element whose source is the track's audio route
// (the server answers Range requests, so seeking fetches only what it needs),
// driven by the queue. A track that fails to play is skipped with a notice.
//
// Events: "track" (another track is current), "state" (playing or paused),
// "time" (position or duration moved), "volume".

import { audioUrl } from "./api.js";
import { Queue } from "./queue.js";
import { trackTitle } from "./dom.js";

// A run of failures this long stops playback instead of skipping on for ever
// through a library of files the web view cannot play.
const MAX_SKIPS_IN_A_ROW = 10;
// "Previous" past this point restarts the track instead.
const RESTART_AFTER_SECONDS = 3;

export class Player extends EventTarget {
  constructor(audio, notify) {
    super();
    this.audio = audio;
    this.notify = notify;
    this.queue = new Queue();
    this.track = null;
    this.loadToken = 0;
    this.skipsInARow = 0;
    this.fallbackStart = null; // what "play" with nothing queued plays

    const saved = (key, fallback) => {
      try {
        return JSON.parse(localStorage.getItem(`tamsel.${key}`)) ?? fallback;
      } catch {
        return fallback;
      }
    };
    audio.volume = Math.min(1, Math.max(0, Number(saved("volume", 1)) || 0));
    audio.muted = saved("muted", false) === true;
    this.queue.shuffle = saved("shuffle", false) === true;
    const repeat = saved("repeat", "off");
    this.queue.repeat = ["off", "all", "one"].includes(repeat) ? repeat : "off";

    audio.addEventListener("playing", () => {
      this.skipsInARow = 0;
      this.emit("state");
    });
    audio.addEventListener("play", () => this.emit("state"));
    audio.addEventListener("pause", () => this.emit("state"));
    audio.addEventListener("ended", () => this.advance(true));
    audio.addEventListener("error", () => this.failed());
    for (const type of ["timeupdate", "durationchange", "loadedmetadata", "seeked", "ratechange"]) {
      audio.addEventListener(type, () => this.emit("time"));
    }
    audio.addEventListener("volumechange", () => {
      this.save("volume", audio.volume);
      this.save("muted", audio.muted);
      this.emit("volume");
    });
    this.queue.addEventListener("change", () => {
      this.save("shuffle", this.queue.shuffle);
      this.save("repeat", this.queue.repeat);
    });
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

  // Plays `source` (a PagedSource or ArraySource) from item `index` on.
  start(source, index, label = "", { shuffle } = {}) {
    if (shuffle !== undefined) this.queue.shuffle = shuffle;
    this.queue.set(source, index, label);
    return this.playCurrent();
  }

  async playCurrent() {
    const token = ++this.loadToken;
    const index = this.queue.currentIndex;
    if (index < 0) return;
    let track;
    try {
      track = await this.queue.source.load(index);
    } catch (error) {
      if (token === this.loadToken) this.notify(`Could not load the queue: ${error.message}`);
      return;
    }
    if (token !== this.loadToken) return;
    if (!track) {
      this.stop();
      return;
    }
    this.track = track;
    this.audio.src = audioUrl(track.id);
    this.emit("track");
    await this.resume();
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
        this.queue.jumpTo(0);
        return this.playCurrent();
      }
      return this.resume();
    }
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

  save(key, value) {
    try {
      localStorage.setItem(`tamsel.${key}`, JSON.stringify(value));
    } catch {
      // Storage may be off; the setting then lasts for this session only.
    }
  }

  emit(type) {
    this.dispatchEvent(new Event(type));
  }
}
