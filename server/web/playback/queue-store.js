// The queue kept across restarts, in the page's store (storage.js): track ids only (the
// library has the rest), the position among them, and where in the current
// song playback was. What is read back comes from a file anyone with the
// user's rights can edit, so it is checked piece by piece: ids that are
// not ids are dropped, a position out of range is brought in, and anything
// that is not the shape written is as good as nothing saved.

import { isTrackId } from "../data/id-source.js";

// The names they are kept under.
export const QUEUE_NAME = "queue";
export const POSITION_NAME = "position";

// A queue of a long list (a library of 100,000 songs) is kept as the songs
// around the current one: a few played ones and what comes next.
export const MAX_SAVED = 1000;
const SAVED_BEFORE = 100;
const MAX_LABEL = 200;

// What JSON.parse gives for "{...}" (and nothing else it gives).
const isObject = (value) => Boolean(value) && typeof value === "object" && !Array.isArray(value);

// What of `queue` is kept, or null for nothing: the ids around the current
// position (the queue holds them all; an id known to be gone is left out).
// `current` is the track playing.
export function queueSnapshot(queue, current) {
  if (queue.isEmpty) return null;
  const [from, to] = savedRange(queue);
  const ids = [];
  let position = -1;
  for (let p = from; p < to; p++) {
    let id = queue.idAt(p);
    if (p === queue.position) {
      if (current && isTrackId(current.id)) id = current.id;
      if (!isTrackId(id)) continue;
      position = ids.length;
    }
    if (isTrackId(id)) ids.push(id);
  }
  return position < 0 ? null : { ids, position, label: queue.label || "" };
}

// The queue positions [from, to) that are saved.
function savedRange(queue) {
  const from = Math.max(0, queue.position - SAVED_BEFORE);
  return [from, Math.min(queue.length, from + MAX_SAVED)];
}

// The saved queue (as read back from JSON) as {ids, position, label}, or
// null when there is none worth restoring.
export function parseSavedQueue(value) {
  if (!isObject(value) || !Array.isArray(value.ids)) return null;
  const wanted = Number.isSafeInteger(value.position) ? value.position : 0;
  const ids = [];
  let position = -1; // past the end of what is read: the last song
  for (let i = 0; i < value.ids.length && ids.length < MAX_SAVED; i++) {
    // A saved current id that is not valid gives its place to the next one.
    if (i === Math.max(0, wanted)) position = ids.length;
    if (isTrackId(value.ids[i])) ids.push(value.ids[i]);
  }
  if (ids.length === 0) return null;
  if (position < 0) position = ids.length - 1;
  const label = typeof value.label === "string" ? value.label.slice(0, MAX_LABEL) : "";
  return { ids, position: Math.min(position, ids.length - 1), label };
}

// Where playback was in the song of id `id`: {id, time} or null.
export function parseSavedPosition(value) {
  if (!isObject(value) || !isTrackId(value.id)) return null;
  if (typeof value.time !== "number" || !Number.isFinite(value.time) || value.time < 0) return null;
  return { id: value.id, time: value.time };
}
