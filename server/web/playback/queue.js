// What plays next: a source of tracks (the songs list as sorted and searched,
// an album, an artist's songs), a position in it, songs added by hand ("Play
// next", "Add to queue"), shuffle and repeat.
//
// The player gives it the list as an IdSource (data/id-source.js): the list's
// track ids, fixed when it started playing, so an index into it names the
// same song however the library changes. Until the queue is edited or
// shuffled it is the source in order and holds nothing itself. Then it
// becomes a list of entries: a number is an index into the source, an object
// is a track added by hand. Songs added by hand wait in a block right after
// the current song, "Play next" at its front and "Add to queue" at its end,
// so they play before the source goes on however long it is.

export const REPEAT_MODES = ["off", "all", "one"];

const isAdded = (entry) => typeof entry === "object" && entry !== null;

function shuffled(items) {
  for (let i = items.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
  return items;
}

export class Queue extends EventTarget {
  constructor() {
    super();
    this.source = null;
    this.label = "";
    this.entries = null; // null: the source in order
    this.position = -1;
    this.shuffle = false;
    this.repeat = "off";
  }

  get length() {
    if (this.entries) return this.entries.length;
    return this.source ? this.source.total || 0 : 0;
  }

  get isEmpty() {
    return this.position < 0 || this.position >= this.length;
  }

  // The entry at `position`: a source index or a track added by hand.
  entryAt(position) {
    return this.entries ? this.entries[position] : position;
  }

  // The source index at `position`, or -1 for a song added by hand.
  indexAt(position) {
    const entry = this.entryAt(position);
    return typeof entry === "number" ? entry : -1;
  }

  get currentIndex() {
    return this.isEmpty ? -1 : this.indexAt(this.position);
  }

  // The track at `position` if it is at hand (its page fetched), else undefined.
  trackAt(position) {
    if (position < 0 || position >= this.length) return undefined;
    const entry = this.entryAt(position);
    return isAdded(entry) ? entry : this.source.get(entry);
  }

  // The id of the track at `position` if known without a fetch.
  idAt(position) {
    if (position < 0 || position >= this.length) return undefined;
    const entry = this.entryAt(position);
    if (isAdded(entry)) return entry.id;
    if (typeof this.source.idAt === "function") return this.source.idAt(entry);
    const track = this.source.get(entry);
    return track ? track.id : undefined;
  }

  // Resolves to the track at `position` (undefined if there is none: past
  // the end, or gone from the library).
  async loadAt(position) {
    if (position < 0 || position >= this.length) return undefined;
    const entry = this.entryAt(position);
    return isAdded(entry) ? entry : this.source.load(entry);
  }

  // Plays `source` from its item `startIndex` on; with shuffle on, that item
  // first and the rest in random order (-1: all in random order).
  // Songs added by hand and still to come stay, right after the new
  // current song.
  set(source, startIndex, label = "") {
    const kept = this.isEmpty || !this.entries ? [] : this.entries.slice(this.position + 1).filter(isAdded);
    this.source = source;
    this.label = label;
    this.entries = null;
    this.position = Math.max(0, startIndex);
    if (this.shuffle) this.reshuffle(startIndex);
    if (kept.length && !this.isEmpty) this.materialize().splice(this.position + 1, 0, ...kept);
    this.changed();
  }

  // The queue as it was: `source` in the order given (even with shuffle
  // on: the order saved was already shuffled), at `position`.
  restore(source, position, label = "") {
    this.source = source;
    this.label = label;
    this.entries = null;
    this.position = Math.min(Math.max(0, position), Math.max(0, this.length - 1));
    if (this.length === 0) this.position = -1;
    this.changed();
  }

  // Forgets every song, or (keepCurrent) every song but the current one.
  clear({ keepCurrent = false } = {}) {
    if (keepCurrent && !this.isEmpty) {
      this.entries = [this.entryAt(this.position)];
      this.position = 0;
    } else {
      this.source = null;
      this.label = "";
      this.entries = null;
      this.position = -1;
    }
    this.changed();
  }

  materialize() {
    if (this.entries) return this.entries;
    this.entries = Array.from({ length: this.length }, (_, i) => i);
    return this.entries;
  }

  // Tracks to play right after the current one, in the order given.
  playNext(tracks) {
    this.insertAdded(tracks, this.position + 1);
  }

  // Tracks to play after the current one and the songs already added by hand.
  addToQueue(tracks) {
    let at = this.position + 1;
    if (this.entries) while (at < this.entries.length && isAdded(this.entries[at])) at++;
    this.insertAdded(tracks, at);
  }

  insertAdded(tracks, at) {
    const added = tracks.filter(isAdded);
    if (added.length === 0) return;
    if (this.isEmpty) {
      // Nothing queued: these songs are the queue.
      this.source = null;
      this.label = "";
      this.entries = [...added];
      this.position = 0;
    } else {
      this.materialize().splice(at, 0, ...added);
    }
    this.changed();
  }

  // Takes the song at `position` out. Returns true if that was the current
  // song: the one after it is current now (if any; else the one before).
  removeAt(position) {
    if (position < 0 || position >= this.length) return false;
    const entries = this.materialize();
    entries.splice(position, 1);
    const wasCurrent = position === this.position;
    if (position < this.position) this.position--;
    if (entries.length === 0) this.position = -1;
    else if (this.position >= entries.length) this.position = entries.length - 1;
    this.changed();
    return wasCurrent;
  }

  // Moves the song at `from` to `to`; the current song stays current
  // wherever it goes.
  move(from, to) {
    const n = this.length;
    if (from < 0 || from >= n || to < 0 || to >= n || from === to) return false;
    const entries = this.materialize();
    const [entry] = entries.splice(from, 1);
    entries.splice(to, 0, entry);
    if (from === this.position) this.position = to;
    else if (from < this.position && to >= this.position) this.position--;
    else if (from > this.position && to <= this.position) this.position++;
    this.changed();
    return true;
  }

  setShuffle(on) {
    if (on === this.shuffle) return;
    this.shuffle = on;
    if (!this.isEmpty) {
      if (on) this.reshuffle(this.position, { byPosition: true });
      else this.unshuffle();
    }
    this.changed();
  }

  setRepeat(mode) {
    this.repeat = REPEAT_MODES.includes(mode) ? mode : "off";
    this.changed();
  }

  // A random order that begins with the song at source index `first` (or,
  // byPosition, queue position `first`), then the songs added by hand still
  // to come, in their order, then the rest at random; -1 shuffles all.
  reshuffle(first, { byPosition = false } = {}) {
    const entries = this.materialize();
    let start = -1;
    if (byPosition) start = first;
    else if (first >= 0) start = entries.indexOf(first);
    if (start < 0 || start >= entries.length) {
      this.entries = shuffled(entries);
      this.position = 0;
      return;
    }
    const current = entries[start];
    const comingAdded = entries.slice(start + 1).filter(isAdded);
    const pastAdded = entries.slice(0, start).filter(isAdded);
    const rest = entries.filter((e) => !isAdded(e) && e !== current);
    this.entries = [...pastAdded, current, ...comingAdded, ...shuffled(rest)];
    this.position = pastAdded.length;
  }

  // Back to the source's order from the current song on: the source's songs
  // before it, the current song, the songs added by hand still to come, and
  // the source's songs after it.
  unshuffle() {
    const entries = this.materialize();
    const current = entries[this.position];
    // Where the current song sits in the source: its own index, or for a
    // song added by hand that of the last source song before it.
    let split = -1;
    for (let p = this.position; p >= 0; p--) {
      if (!isAdded(entries[p])) {
        split = entries[p];
        break;
      }
    }
    const numbers = entries.filter((e) => !isAdded(e) && e !== current).sort((a, b) => a - b);
    const before = numbers.filter((n) => n < split);
    const after = numbers.filter((n) => n > split);
    const pastAdded = entries.slice(0, this.position).filter(isAdded);
    const comingAdded = entries.slice(this.position + 1).filter(isAdded);
    this.entries = [...pastAdded, ...before, current, ...comingAdded, ...after];
    this.position = pastAdded.length + before.length;
  }

  // Moves to the next position; `auto` when the current track ended by
  // itself (repeat-one replays it then). Returns false at the end of the queue.
  next(auto = false) {
    if (this.isEmpty) return false;
    if (auto && this.repeat === "one") return true;
    if (this.position + 1 < this.length) {
      this.position++;
    } else if (this.repeat !== "off") {
      if (this.shuffle) this.reshuffle(-1);
      this.position = 0;
    } else {
      return false;
    }
    this.changed();
    return true;
  }

  previous() {
    if (this.isEmpty) return false;
    if (this.position > 0) this.position--;
    else if (this.repeat !== "off") this.position = this.length - 1;
    else return false;
    this.changed();
    return true;
  }

  jumpTo(position) {
    if (position < 0 || position >= this.length) return;
    this.position = position;
    this.changed();
  }

  // The next `count` positions after the current one, each with its entry.
  upcoming(count) {
    const items = [];
    if (this.isEmpty) return items;
    for (let p = this.position + 1; p < this.length && items.length < count; p++) {
      items.push({ position: p, index: this.indexAt(p) });
    }
    return items;
  }

  changed() {
    this.dispatchEvent(new Event("change"));
  }
}
