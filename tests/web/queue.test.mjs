// The play queue: order, the ends of the queue, repeat and shuffle.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ArraySource } from "../../server/web/paged-source.js";
import { Queue } from "../../server/web/queue.js";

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
