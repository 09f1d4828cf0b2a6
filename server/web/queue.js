// What plays next: a source of tracks (the songs list as sorted and searched,
// or an album), a position in it, and shuffle and repeat. The queue holds
// indices into the source, not tracks, so queueing a list of 100,000 songs
// costs one number per song at most (and nothing without shuffle).

export const REPEAT_MODES = ["off", "all", "one"];

export class Queue extends EventTarget {
  constructor() {
    super();
    this.source = null;
    this.label = "";
    this.order = null; // shuffled positions -> source indices, or null for in order
    this.position = -1;
    this.shuffle = false;
    this.repeat = "off";
  }

  get length() {
    return this.source ? this.source.total || 0 : 0;
  }

  get isEmpty() {
    return this.length === 0 || this.position < 0;
  }

  // The source index at queue position `position`.
  indexAt(position) {
    return this.order ? this.order[position] : position;
  }

  get currentIndex() {
    return this.isEmpty ? -1 : this.indexAt(this.position);
  }

  // Plays `source` from its item `startIndex` on; with shuffle on, that item
  // first and the rest in random order (-1: all in random order).
  set(source, startIndex, label = "") {
    this.source = source;
    this.label = label;
    this.order = null;
    this.position = Math.max(0, startIndex);
    if (this.shuffle) this.reshuffle(startIndex);
    this.changed();
  }

  clear() {
    this.source = null;
    this.order = null;
    this.position = -1;
    this.changed();
  }

  setShuffle(on) {
    this.shuffle = on;
    const current = this.currentIndex;
    if (on && !this.isEmpty) {
      this.reshuffle(current);
    } else {
      this.order = null;
      if (current >= 0) this.position = current;
    }
    this.changed();
  }

  setRepeat(mode) {
    this.repeat = mode;
    this.changed();
  }

  // A new random order that begins with source index `first` (if any), and
  // the position at its start.
  reshuffle(first) {
    const n = this.length;
    const order = new Uint32Array(n);
    for (let i = 0; i < n; i++) order[i] = i;
    for (let i = n - 1; i > 0; i--) {
      const j = Math.floor(Math.random() * (i + 1));
      [order[i], order[j]] = [order[j], order[i]];
    }
    if (first >= 0 && first < n) {
      const at = order.indexOf(first);
      [order[0], order[at]] = [order[at], order[0]];
    }
    this.order = order;
    this.position = 0;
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

  // The source indices of the next `count` positions after the current one.
  upcoming(count) {
    const indices = [];
    for (let p = this.position + 1; p < this.length && indices.length < count; p++) {
      indices.push({ position: p, index: this.indexAt(p) });
    }
    return indices;
  }

  changed() {
    this.dispatchEvent(new Event("change"));
  }
}
