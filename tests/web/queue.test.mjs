// The play queue: order, the ends of the queue, repeat and shuffle.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ArraySource } from "../../server/web/data/paged-source.js";
import { Queue } from "../../server/web/playback/queue.js";

const five = () => new ArraySource(["a", "b", "c", "d", "e"].map((id) => ({ id })));

// Source indices the queue goes through from where it is, calling next().
function walk(queue, steps, auto = false) {
  const seen = [queue.currentIndex];
  for (let i = 0; i < steps; i++) seen.push(queue.next(auto) ? queue.currentIndex : "end");
  return seen;
}

test("in order from the chosen song to the end, then stops unless repeating", () => {
  const cases = [
    { repeat: "off", start: 2, expect: [2, 3, 4, "end", "end"] },
    { repeat: "all", start: 3, expect: [3, 4, 0, 1, 2] },
    { repeat: "one", start: 1, expect: [1, 2, 3, 4, 0] }, // a skip still moves on
  ];
  for (const c of cases) {
    const queue = new Queue();
    queue.setRepeat(c.repeat);
    queue.set(five(), c.start);
    assert.deepEqual(walk(queue, 4), c.expect, c.repeat);
  }
});

test("repeat one replays the song when it ends by itself", () => {
  const queue = new Queue();
  queue.setRepeat("one");
  queue.set(five(), 4);
  assert.deepEqual(walk(queue, 2, /*auto=*/ true), [4, 4, 4]);
});

test("previous stops at the first song, or wraps to the last when repeating", () => {
  const queue = new Queue();
  queue.set(five(), 0);
  assert.equal(queue.previous(), false);
  assert.equal(queue.currentIndex, 0);
  queue.setRepeat("all");
  assert.equal(queue.previous(), true);
  assert.equal(queue.currentIndex, 4);
});

test("shuffle plays the chosen song first, then every other song once", () => {
  for (let round = 0; round < 20; round++) {
    const queue = new Queue();
    queue.setShuffle(true);
    queue.set(five(), 3);
    const order = walk(queue, 4);
    assert.equal(order[0], 3);
    assert.deepEqual([...order].sort(), [0, 1, 2, 3, 4]);
    assert.equal(queue.next(), false, "the end of a shuffled queue");
  }
});

test("shuffle from no chosen song covers all songs; turning it off goes on in order", () => {
  const queue = new Queue();
  queue.setShuffle(true);
  queue.set(five(), -1);
  assert.deepEqual([...walk(queue, 4)].sort(), [0, 1, 2, 3, 4]);

  queue.set(five(), 1);
  queue.next();
  const current = queue.currentIndex;
  queue.setShuffle(false);
  assert.equal(queue.currentIndex, current, "the song playing stays");
  assert.deepEqual(
    walk(queue, 5 - current - 1),
    Array.from({ length: 5 - current }, (_, i) => current + i),
  );
});

test("upcoming lists what follows in queue order, and nothing after the end", () => {
  const queue = new Queue();
  queue.set(five(), 2);
  assert.deepEqual(queue.upcoming(10).map((u) => u.index), [3, 4]);
  assert.deepEqual(queue.upcoming(1).map((u) => u.position), [3]);
  queue.jumpTo(4);
  assert.deepEqual(queue.upcoming(10), []);
});

test("an empty queue has no current song and does not move", () => {
  const queue = new Queue();
  assert.equal(queue.isEmpty, true);
  assert.equal(queue.currentIndex, -1);
  assert.equal(queue.next(), false);
  assert.equal(queue.previous(), false);
  queue.setShuffle(true);
  assert.equal(queue.isEmpty, true, "shuffling nothing queues nothing");
});

// ---- Editing -------------------------------------------------------------

// The ids the queue plays from its current song to its end.
function ahead(queue) {
  const ids = [];
  for (let p = queue.position; p < queue.length; p++) ids.push(queue.trackAt(p).id);
  return ids.join(" ");
}
const song = (id) => ({ id });

test("songs added by hand play after the current one, before the list goes on", () => {
  const cases = [
    { ops: (q) => q.playNext([song("x")]), expect: "b x c d e" },
    { ops: (q) => (q.playNext([song("x")]), q.playNext([song("y")])), expect: "b y x c d e" },
    { ops: (q) => (q.addToQueue([song("x")]), q.addToQueue([song("y")])), expect: "b x y c d e" },
    { ops: (q) => (q.playNext([song("x")]), q.addToQueue([song("y"), song("z")])), expect: "b x y z c d e" },
    { ops: (q) => (q.addToQueue([song("x")]), q.next(), q.addToQueue([song("y")])), expect: "x y c d e" },
    { ops: (q) => q.playNext([null, "junk", song("x")]), expect: "b x c d e" },
    { ops: (q) => q.playNext([]), expect: "b c d e" },
  ];
  for (const c of cases) {
    const queue = new Queue();
    queue.set(five(), 1);
    c.ops(queue);
    assert.equal(ahead(queue), c.expect, c.ops.toString());
  }
});

test("with nothing queued, songs added by hand become the queue", () => {
  for (const add of ["playNext", "addToQueue"]) {
    const queue = new Queue();
    queue[add]([song("x"), song("y")]);
    assert.equal(queue.isEmpty, false, add);
    assert.equal(ahead(queue), "x y", add);
  }
});

test("playing another list keeps the songs added by hand still to come", () => {
  const queue = new Queue();
  queue.set(five(), 0);
  queue.addToQueue([song("x")]);
  queue.set(new ArraySource([song("p"), song("q"), song("r")]), 1);
  assert.equal(ahead(queue), "q x r");
});

test("play next with shuffle on: the song comes next, and every song plays once", () => {
  for (let round = 0; round < 20; round++) {
    const queue = new Queue();
    queue.setShuffle(true);
    queue.set(five(), 2);
    queue.next();
    queue.playNext([song("x")]);
    queue.addToQueue([song("y")]);
    const order = ahead(queue).split(" ");
    assert.deepEqual(order.slice(1, 3), ["x", "y"]);
    assert.equal(order.length, 6, "x, y and the four songs not played yet");

    // Shuffling again keeps them next; shuffle off puts the list back in
    // order around the current song, the added songs still next.
    queue.setShuffle(false);
    const current = queue.trackAt(queue.position).id;
    const rest = ["a", "b", "c", "d", "e"].filter((id) => id > current);
    assert.equal(ahead(queue), [current, "x", "y", ...rest].join(" "));
    queue.setShuffle(true);
    assert.deepEqual(ahead(queue).split(" ").slice(0, 3), [current, "x", "y"]);
    assert.equal(queue.length, 7, "nothing lost or doubled");
  }
});

test("removing a song: before, after or at the current one, and the last one left", () => {
  const cases = [
    { start: 2, remove: 0, expect: { wasCurrent: false, playing: "c", ahead: "c d e", length: 4 } },
    { start: 2, remove: 4, expect: { wasCurrent: false, playing: "c", ahead: "c d", length: 4 } },
    { start: 2, remove: 2, expect: { wasCurrent: true, playing: "d", ahead: "d e", length: 4 } },
    { start: 4, remove: 4, expect: { wasCurrent: true, playing: "d", ahead: "d", length: 4 } },
    { start: 1, remove: 9, expect: { wasCurrent: false, playing: "b", ahead: "b c d e", length: 5 } },
    { start: 1, remove: -1, expect: { wasCurrent: false, playing: "b", ahead: "b c d e", length: 5 } },
  ];
  for (const c of cases) {
    const queue = new Queue();
    queue.set(five(), c.start);
    const wasCurrent = queue.removeAt(c.remove);
    const got = { wasCurrent, playing: queue.trackAt(queue.position).id, ahead: ahead(queue), length: queue.length };
    assert.deepEqual(got, c.expect, `start ${c.start}, remove ${c.remove}`);
  }
  const queue = new Queue();
  queue.addToQueue([song("x")]);
  assert.equal(queue.removeAt(0), true);
  assert.equal(queue.isEmpty, true);
  assert.equal(queue.next(), false);
});

test("moving a song: within the queue, across the current one, and at its ends", () => {
  const order = (q) => Array.from({ length: q.length }, (_, p) => q.trackAt(p).id).join("");
  const cases = [
    { from: 3, to: 4, expect: { moved: true, order: "abced", playing: "c" } },
    { from: 4, to: 3, expect: { moved: true, order: "abced", playing: "c" } },
    { from: 4, to: 5, expect: { moved: false, order: "abcde", playing: "c" } }, // past the end
    { from: 0, to: -1, expect: { moved: false, order: "abcde", playing: "c" } }, // before the start
    { from: 3, to: 3, expect: { moved: false, order: "abcde", playing: "c" } },
    { from: 0, to: 4, expect: { moved: true, order: "bcdea", playing: "c" } }, // across, from before
    { from: 4, to: 0, expect: { moved: true, order: "eabcd", playing: "c" } }, // across, from after
    { from: 2, to: 0, expect: { moved: true, order: "cabde", playing: "c" } }, // the current one itself
  ];
  for (const c of cases) {
    const queue = new Queue();
    queue.set(five(), 2);
    const moved = queue.move(c.from, c.to);
    const got = { moved, order: order(queue), playing: queue.trackAt(queue.position).id };
    assert.deepEqual(got, c.expect, `${c.from} -> ${c.to}`);
  }
});

test("clearing keeps the current song, or empties the queue", () => {
  const queue = new Queue();
  queue.set(five(), 3);
  queue.addToQueue([song("x")]);
  queue.clear({ keepCurrent: true });
  assert.equal(ahead(queue), "d");
  assert.equal(queue.next(), false);
  queue.clear();
  assert.equal(queue.isEmpty, true);
  assert.equal(queue.trackAt(0), undefined);
});

test("a long list stays unmaterialized until it is edited", () => {
  const big = { total: 100000, get: (i) => ({ id: i }), load: async (i) => ({ id: i }) };
  const queue = new Queue();
  queue.set(big, 5);
  assert.equal(queue.entries, null);
  queue.next();
  assert.equal(queue.entries, null);
  queue.playNext([song("x")]);
  assert.equal(queue.length, 100001);
  assert.equal(queue.trackAt(7).id, "x");
  assert.equal(queue.trackAt(8).id, 7);
});
