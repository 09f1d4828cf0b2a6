// Playback decisions, with a stand-in for the <audio> element: a song that
// fails is skipped with a notice, a run of failures stops, "play" with
// nothing queued starts the fallback list, the autoplay refusal is told,
// editing the queue around the playing song, and what comes back after a
// restart from what localStorage holds, however broken.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ArraySource, PagedSource } from "../../server/web/paged-source.js";
import { Player } from "../../server/web/player.js";

class FakeAudio extends EventTarget {
  constructor() {
    super();
    this.paused = true;
    this.ended = false;
    this.currentTime = 0;
    this.duration = NaN;
    this.volume = 1;
    this.muted = false;
    this.playbackRate = 1;
    this.error = null;
    this.readyState = 0;
    this.src = "";
    this.refusal = null; // an error play() rejects with
  }
  play() {
    if (this.refusal) return Promise.reject(this.refusal);
    this.paused = false;
    this.dispatchEvent(new Event("play"));
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }
  removeAttribute(name) {
    if (name === "src") this.src = "";
  }
  load() {}
  // The element gives up on its source, as for a corrupt file.
  fail() {
    this.error = { code: 4 };
    this.paused = true;
    this.dispatchEvent(new Event("error"));
    this.error = null;
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const songs = (n) =>
  new ArraySource(Array.from({ length: n }, (_, i) => ({ id: i + 1, title: `Song ${i + 1}` })));

// localStorage as the page has it: strings in, strings out.
class FakeStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.map.set(key, String(value));
  }
  removeItem(key) {
    this.map.delete(key);
  }
}

function player(storage = new FakeStorage()) {
  const audio = new FakeAudio();
  const notices = [];
  return { audio, notices, storage, player: new Player(audio, (text) => notices.push(text), { storage }) };
}

test("a song that fails is skipped with a notice naming it, and the next one plays", async () => {
  const { audio, notices, player: p } = player();
  await p.start(songs(3), 0);
  assert.equal(audio.src, "/api/tracks/1/audio");
  audio.fail();
  await settle();
  assert.equal(audio.src, "/api/tracks/2/audio");
  assert.equal(p.track.id, 2);
  assert.equal(notices.length, 1);
  assert.match(notices[0], /Song 1/);
});

test("when every song fails, playback stops instead of skipping for ever", async () => {
  const { audio, notices, player: p } = player();
  p.queue.setRepeat("all");
  await p.start(songs(3), 0);
  for (let i = 0; i < 3; i++) {
    audio.fail();
    await settle();
  }
  assert.equal(p.track, null);
  assert.equal(audio.src, "");
  assert.match(notices.at(-1), /stopped/);
});

test("the last song failing ends the queue", async () => {
  const { audio, player: p } = player();
  await p.start(songs(2), 1);
  audio.fail();
  await settle();
  assert.equal(p.track, null);
});

test("play with nothing queued starts the fallback list from its first song", async () => {
  const { audio, player: p } = player();
  p.fallbackStart = () => p.start(songs(4), 0);
  await p.toggle();
  assert.equal(audio.src, "/api/tracks/1/audio");
  assert.equal(audio.paused, false);
  await p.toggle();
  assert.equal(audio.paused, true, "the second press pauses");
});

test("the web view's autoplay refusal asks for a press of Play", async () => {
  const { audio, notices, player: p } = player();
  audio.refusal = Object.assign(new Error("no gesture"), { name: "NotAllowedError" });
  await p.start(songs(1), 0);
  assert.equal(audio.paused, true);
  assert.match(notices[0], /Press Play/);
});

test("previous restarts a song past its first seconds, else goes back one", async () => {
  const { audio, player: p } = player();
  audio.duration = 200;
  await p.start(songs(3), 1);
  audio.currentTime = 42;
  await p.previous();
  assert.equal(audio.currentTime, 0);
  assert.equal(p.track.id, 2);
  await p.previous();
  assert.equal(p.track.id, 1);
});

test("a song that ends moves on; after the last one a press of Play starts over", async () => {
  const { audio, player: p } = player();
  await p.start(songs(2), 0);
  audio.dispatchEvent(new Event("ended"));
  await settle();
  assert.equal(p.track.id, 2);
  audio.paused = true;
  audio.ended = true;
  audio.dispatchEvent(new Event("ended"));
  await settle();
  assert.equal(p.track.id, 2, "stays on the last song");
  await p.toggle();
  assert.equal(p.track.id, 1);
});

test("seeks stay within the song", async () => {
  const { audio, player: p } = player();
  audio.duration = 100;
  await p.start(songs(1), 0);
  p.seek(250);
  assert.ok(audio.currentTime < 100 && audio.currentTime > 99);
  p.seekBy(-500);
  assert.equal(audio.currentTime, 0);
});

test("playing from a song keeps the shuffle mode; Play and Shuffle set it", async () => {
  const { player: p } = player();
  p.queue.setShuffle(true);
  await p.start(songs(5), 2);
  assert.equal(p.queue.shuffle, true);
  assert.equal(p.track.id, 3, "the chosen song first");
  await p.start(songs(5), 0, "", { shuffle: false });
  assert.equal(p.queue.shuffle, false);
  assert.equal(p.track.id, 1);
});

// ---- Editing around the song playing ------------------------------------

test("removing the playing song plays the next, or stops after the last", async () => {
  const { audio, player: p } = player();
  await p.start(songs(3), 1);
  await p.removeAt(1);
  assert.equal(p.track.id, 3, "the next song takes its place");
  assert.equal(audio.paused, false, "and plays, as the removed one did");
  p.pause();
  await p.removeAt(0);
  assert.equal(p.track.id, 3, "removing another song leaves the current one");
  await p.removeAt(p.queue.position);
  assert.equal(p.track, null, "nothing came after it");
  assert.equal(audio.src, "");
});

test("removing the paused song waits on the next one, paused", async () => {
  const { audio, player: p } = player();
  await p.start(songs(3), 0);
  p.pause();
  await p.removeAt(0);
  assert.equal(p.track.id, 2);
  assert.equal(audio.paused, true);
});

test("songs added with nothing queued wait in the bar; Play plays them, not the fallback", async () => {
  const { audio, player: p } = player();
  let fallback = 0;
  p.fallbackStart = () => fallback++;
  p.addToQueue([{ id: 7, title: "Seven" }]);
  await settle();
  assert.equal(p.track.id, 7);
  assert.equal(audio.paused, true);
  await p.toggle();
  assert.equal(audio.paused, false);
  assert.equal(fallback, 0);
});

test("after the queue ended, Play plays a song added since, not the queue from its start", async () => {
  const { audio, player: p } = player();
  await p.start(songs(2), 1);
  audio.paused = true;
  audio.ended = true;
  audio.dispatchEvent(new Event("ended"));
  p.playNext([{ id: 9, title: "Added" }]);
  await p.toggle();
  assert.equal(p.track.id, 9);
});

test("clearing keeps the song playing; with none, empties it all", async () => {
  const { audio, player: p } = player();
  await p.start(songs(4), 1);
  p.clearQueue();
  assert.equal(p.track.id, 2);
  assert.equal(audio.paused, false);
  assert.equal(p.queue.length, 1);
  await p.removeAt(0);
  assert.equal(p.track, null);
  p.clearQueue();
  assert.equal(p.queue.isEmpty, true);
});

// ---- Kept across restarts --------------------------------------------------

// A library of the tracks 1..n, some of them gone since, as GET
// /api/tracks/{id} answers; `down` makes it throw as fetch() does when the
// server cannot be reached.
function library(n, { gone = [], down = false } = {}) {
  const asked = [];
  const fetchTrack = async (id) => {
    asked.push(id);
    if (down) throw new TypeError("Load failed");
    return id >= 1 && id <= n && !gone.includes(id) ? { id, title: `Song ${id}`, duration: 200 } : null;
  };
  return { asked, fetchTrack };
}

test("a restart brings back the queue, its order, the place in the song and the settings, paused", async () => {
  const storage = new FakeStorage();
  const first = player(storage);
  first.audio.volume = 0.4;
  first.audio.dispatchEvent(new Event("volumechange"));
  first.player.queue.setRepeat("all");
  await first.player.start(songs(5), 1);
  first.player.playNext([{ id: 9, title: "Added" }]);
  first.player.move(4, 3);
  first.audio.currentTime = 42.3;
  first.player.saveNow();

  const { audio, player: p } = player(storage);
  assert.equal(audio.volume, 0.4);
  assert.equal(p.queue.repeat, "all");
  const lib = library(9);
  assert.equal(await p.restore(lib.fetchTrack), true);
  assert.equal(p.track.id, 2);
  assert.equal(audio.paused, true, "restored paused: the web view refuses play() without a gesture");
  assert.deepEqual(lib.asked, [2], "only the current song is fetched at start");
  const order = [];
  for (let i = 0; i < p.queue.length; i++) order.push((await p.queue.loadAt(i)).id);
  assert.deepEqual(order, [1, 2, 9, 4, 3, 5]);
  assert.equal(audio.currentTime, 0, "the seek waits for the song's length");
  audio.readyState = 1;
  audio.dispatchEvent(new Event("loadedmetadata"));
  assert.equal(audio.currentTime, 42.3);
});

test("what storage holds, however broken, never breaks start-up; only what is valid comes back", async () => {
  const queue = (value) => ({ "tamsel.queue": typeof value === "string" ? value : JSON.stringify(value) });
  const cases = [
    { name: "nothing saved", storage: {}, expect: null },
    { name: "not JSON", storage: queue("{ids: [1, 2"), expect: null },
    { name: "JSON null", storage: queue("null"), expect: null },
    { name: "an array", storage: queue([1, 2, 3]), expect: null },
    { name: "ids not a list", storage: queue({ ids: "1,2,3", position: 0 }), expect: null },
    { name: "no valid id", storage: queue({ ids: ["1", -1, 1.5, null, {}, [2]], position: 0 }), expect: null },
    { name: "invalid ids dropped", storage: queue({ ids: ["x", 1, -4, 2, 2 ** 60, 3], position: 3 }), expect: { current: 2, ids: [1, 2, 3] } },
    { name: "an invalid current id gives its place to the next", storage: queue({ ids: [1, "x", 3], position: 1 }), expect: { current: 3, ids: [1, 3] } },
    { name: "position past the end", storage: queue({ ids: [1, 2], position: 99 }), expect: { current: 2, ids: [1, 2] } },
    { name: "position not a number", storage: queue({ ids: [1, 2], position: "1" }), expect: { current: 1, ids: [1, 2] } },
    { name: "huge numbers", storage: queue('{"ids": [1e999, 4], "position": 1e999}'), expect: { current: 4, ids: [4] } },
    { name: "stale ids dropped", storage: queue({ ids: [1, 50, 2, 60], position: 1 }), expect: { current: 2, ids: [1, 2, 60] } },
    { name: "every id stale", storage: queue({ ids: [41, 50, 60], position: 0 }), expect: null },
    {
      name: "hostile label and keys",
      storage: queue({ ids: [3], position: 0, label: "x".repeat(100000), __proto__: { polluted: true }, constructor: 1 }),
      expect: { current: 3, ids: [3] },
    },
    { name: "a list far too long", storage: queue({ ids: Array.from({ length: 5000 }, (_, i) => (i % 9) + 1), position: 4000 }), expect: { current: 1, length: 1000 } },
    {
      name: "broken settings beside a good queue",
      storage: { ...queue({ ids: [5], position: 0 }), "tamsel.volume": '"loud"', "tamsel.repeat": '"sideways"',
        "tamsel.shuffle": "{", "tamsel.muted": '"yes"', "tamsel.position": '{"id": 5, "time": -3}' },
      expect: { current: 5, ids: [5] },
    },
  ];
  for (const c of cases) {
    const { audio, player: p, storage } = player(new FakeStorage(c.storage));
    const lib = library(40);
    const restored = await p.restore(lib.fetchTrack);
    assert.equal(audio.volume, 1, c.name);
    assert.equal(audio.muted, false, c.name);
    assert.equal(p.queue.repeat, "off", c.name);
    assert.equal(p.queue.shuffle, false, c.name);
    assert.equal(({}).polluted, undefined, c.name);
    if (c.expect === null) {
      assert.equal(restored, false, c.name);
      assert.equal(p.track, null, c.name);
      continue;
    }
    assert.equal(restored, true, c.name);
    assert.equal(p.track.id, c.expect.current, c.name);
    assert.equal(p.queue.label.length <= 200, true, c.name);
    if (c.expect.ids) {
      const ids = [];
      for (let i = 0; i < p.queue.length; i++) {
        const track = await p.queue.loadAt(i);
        if (track) ids.push(track.id);
      }
      // Ids gone from the library are dropped as they are met.
      assert.deepEqual(ids, c.expect.ids.filter((id) => id <= 40), c.name);
    }
    if (c.expect.length) assert.equal(p.queue.length, c.expect.length, c.name);
    // Playing on from a restored queue skips the stale ids too.
    p.saveNow();
    assert.doesNotThrow(() => JSON.parse(storage.getItem("tamsel.queue")), c.name);
  }
});

test("a song saved at its very end comes back from its start", async () => {
  const storage = new FakeStorage({
    "tamsel.queue": JSON.stringify({ ids: [7], position: 0 }),
    "tamsel.position": JSON.stringify({ id: 7, time: 199.6 }),
  });
  const { audio, player: p } = player(storage);
  audio.readyState = 1;
  audio.duration = 200;
  await p.restore(library(9).fetchTrack);
  assert.equal(audio.currentTime, 0);
});

test("a place in the song saved for another song is not applied", async () => {
  const storage = new FakeStorage({
    "tamsel.queue": JSON.stringify({ ids: [7, 8], position: 0 }),
    "tamsel.position": JSON.stringify({ id: 8, time: 30 }),
  });
  const { audio, player: p } = player(storage);
  audio.readyState = 1;
  await p.restore(library(9).fetchTrack);
  assert.equal(p.track.id, 7);
  assert.equal(audio.currentTime, 0);
});

test("a server that cannot be reached at start keeps the saved queue for later", async () => {
  const saved = JSON.stringify({ ids: [3, 4], position: 1, label: "Songs" });
  const storage = new FakeStorage({ "tamsel.queue": saved });
  const { notices, player: p } = player(storage);
  assert.equal(await p.restore(library(9, { down: true }).fetchTrack), false);
  assert.match(notices[0], /Could not load the queue/);
  p.saveNow();
  assert.deepEqual(JSON.parse(storage.getItem("tamsel.queue")).ids, [3, 4]);
});

test("a long list is kept as the songs known around the current one", async () => {
  // A list of 100,000 songs of which only the pages looked at are known.
  const known = new Set([...Array(300).keys()].map((i) => i + 5000));
  const big = {
    total: 100000,
    get: (i) => (known.has(i) ? { id: i + 1 } : undefined),
    load: async (i) => ({ id: i + 1 }),
  };
  const storage = new FakeStorage();
  const { player: p } = player(storage);
  await p.start(big, 5100);
  p.saveNow();
  const saved = JSON.parse(storage.getItem("tamsel.queue"));
  assert.equal(saved.ids[saved.position], 5101);
  assert.equal(saved.ids.length, 300, "the known songs from 100 before it on");
  assert.equal(saved.ids[0], 5001);
});

test("a long list in order is fetched ahead a few pages at a time, so what comes next is saved", async () => {
  const fetched = [];
  const source = new PagedSource(async (offset, limit) => {
    fetched.push(offset);
    const items = [];
    for (let i = offset; i < Math.min(100000, offset + limit); i++) items.push({ id: i + 1 });
    return { total: 100000, items };
  });
  const storage = new FakeStorage();
  const { player: p } = player(storage);
  await p.start(source, 250);
  assert.deepEqual(fetched, [0, 200]);
  const saved = () => JSON.parse(storage.getItem("tamsel.queue"));
  await p.prefetchForSave();
  assert.deepEqual(fetched, [0, 200, 300, 400, 500, 600, 700], "five pages more, those of the songs to come");
  assert.equal(saved().ids.length, 600, "the songs of the pages fetched, from 100 before the current one");
  await p.prefetchForSave();
  assert.deepEqual(fetched.slice(7), [800, 900, 1000, 1100, 100], "the rest to come, then the songs before");
  await p.prefetchForSave();
  assert.equal(fetched.length, 12, "no more than the pages of the songs that can be saved");
  assert.equal(saved().ids.length, 1000);
  assert.equal(saved().ids[saved().position], 251);
});
