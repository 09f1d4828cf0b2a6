// A list held as track ids: what the queue plays. The ids are taken once,
// when the list starts playing (GET /api/tracks/ids gives a whole list's in
// one request) or from what was saved before a restart, and their order
// never changes by itself after that: a rescan or a copy picked up by the
// server's watcher can add or drop songs around them, but a later entry
// still names the song the user queued. The tracks themselves are fetched
// by id as they are looked at, in bulk: every id asked for in the same turn
// of the event loop goes out in one request, with some of the ids after the
// first of them, so that the songs to come are there when they are reached.

// What the library's ids are: whole numbers from 0 on.
export const isTrackId = (value) => Number.isSafeInteger(value) && value >= 0;

// Ids fetched along with those asked for, from the first of them on.
const READ_AHEAD = 100;
// Tracks kept at most; the oldest fetched are dropped (and fetched again if
// they are looked at again).
const MAX_KEPT = 20000;

export class IdSource {
  // fetchTracks(ids) resolves to the tracks of those ids the library still
  // has (others are left out); `known` are tracks at hand already.
  constructor(ids, fetchTracks, known = []) {
    this.ids = ids;
    this.total = ids.length;
    this.fetchTracks = fetchTracks;
    this.tracks = new Map(); // id -> track, or null for one gone
    this.pending = new Map(); // id -> the promise of the request that fetches it
    this.wanted = []; // indices asked for since the last request went out
    this.nextBatch = null;
    for (const track of known) if (track && isTrackId(track.id)) this.tracks.set(track.id, track);
  }

  // The track at `index` if it is here, else undefined.
  get(index) {
    return this.tracks.get(this.ids[index]) || undefined;
  }

  // The id at `index`, unless its track is known to be gone.
  idAt(index) {
    const id = this.ids[index];
    return this.tracks.get(id) === null ? undefined : id;
  }

  // Resolves to the track at `index`: undefined past the end or when the
  // library no longer has it; rejects when the server cannot be asked.
  async load(index) {
    if (!(Number.isInteger(index) && index >= 0 && index < this.total)) return undefined;
    const id = this.ids[index];
    if (!this.tracks.has(id)) await this.fetch(index);
    return this.tracks.get(id) || undefined;
  }

  fetch(index) {
    const id = this.ids[index];
    const inFlight = this.pending.get(id);
    if (inFlight) return inFlight;
    this.wanted.push(index);
    if (!this.nextBatch) this.nextBatch = Promise.resolve().then(() => this.send());
    this.pending.set(id, this.nextBatch);
    return this.nextBatch;
  }

  async send() {
    const batch = this.nextBatch;
    const wanted = this.wanted;
    this.nextBatch = null;
    this.wanted = [];
    const asked = new Set(wanted.map((index) => this.ids[index]));
    const enough = asked.size + READ_AHEAD;
    const first = wanted[0];
    for (let i = first + 1; i < this.total && i <= first + 2 * READ_AHEAD && asked.size < enough; i++) {
      const id = this.ids[i];
      if (this.tracks.has(id) || this.pending.has(id)) continue;
      asked.add(id);
      this.pending.set(id, batch);
    }
    try {
      const tracks = await this.fetchTracks([...asked]);
      const found = new Map();
      // Only the tracks asked for count; anything else is as good as gone.
      for (const track of Array.isArray(tracks) ? tracks : []) {
        if (track && asked.has(track.id)) found.set(track.id, track);
      }
      for (const id of asked) {
        this.tracks.delete(id);
        this.tracks.set(id, found.get(id) || null);
      }
      while (this.tracks.size > MAX_KEPT) this.tracks.delete(this.tracks.keys().next().value);
    } finally {
      for (const id of asked) if (this.pending.get(id) === batch) this.pending.delete(id);
    }
  }

  // The library changed: what is known of the tracks may be out of date (a
  // tag edited, a file gone), so each is fetched again when next looked at.
  // The ids, and so the queue's order, stay as they are.
  forget() {
    this.tracks = new Map();
  }

  request() {}
  subscribe() {
    return () => {};
  }
}

// What the queue holds of a list it starts playing from item `index` on
// (-1: no item chosen): {source, index}, the source an IdSource.
// A list from the server (one with fetchIds, as the songs lists have) gives
// its ids in one request; as the list may have changed since its rows were
// drawn, the song chosen is looked for among them, so the one the user
// chose is the one that plays. A list at hand whole (an album's tracks)
// gives the ids of its tracks.
export async function idListOf(source, index, fetchTracks) {
  if (source instanceof IdSource) return { source, index };
  if (typeof source.fetchIds === "function") {
    const chosen = index >= 0 ? source.get(index) : undefined;
    const reply = await source.fetchIds();
    const ids = reply && Array.isArray(reply.ids) ? reply.ids.filter(isTrackId) : [];
    let start = index;
    const known = [];
    if (chosen && isTrackId(chosen.id)) {
      const at = ids[index] === chosen.id ? index : ids.indexOf(chosen.id);
      if (at >= 0) {
        start = at;
        known.push(chosen);
      }
    }
    if (start >= ids.length) start = ids.length - 1;
    return { source: new IdSource(ids, fetchTracks, known), index: start };
  }
  const tracks = [];
  let start = -1;
  for (let i = 0; i < (source.total || 0); i++) {
    const track = source.get(i);
    if (!track || !isTrackId(track.id)) continue;
    if (i <= index) start = tracks.length;
    tracks.push(track);
  }
  return { source: new IdSource(tracks.map((t) => t.id), fetchTracks, tracks), index: index < 0 ? -1 : Math.max(0, start) };
}
