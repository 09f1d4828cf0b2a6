// Playback decisions, with a stand-in for the <audio> element: a song that
// fails is skipped with a notice, a run of failures stops, "play" with
// nothing queued starts the fallback list, the autoplay refusal is told,
// editing the queue around the playing song, and what comes back after a
// restart from what localStorage holds, however broken.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ArraySource, PagedSource } from "../../server/web/data/paged-source.js";
import { Player } from "../../server/web/playback/player.js";
import { Store } from "../../server/web/storage.js";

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
  return { audio, notices, storage, player: new Player(audio, (text) => notices.push(text), { store: new Store(storage) }) };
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

// A library of the tracks 1..n, some of them gone since, as the bulk lookup
// (GET /api/tracks?ids=) answers: the tracks found, those gone left out;
// `down` makes it throw as fetch() does when the server cannot be reached.
// `requests` holds the ids of each lookup.
function library(n, { gone = [], down = false } = {}) {
  const requests = [];
  const fetchTracks = async (ids) => {
    requests.push(ids);
    if (down) throw new TypeError("Load failed");
    return ids.filter((id) => id >= 1 && id <= n && !gone.includes(id))
      .map((id) => ({ id, title: `Song ${id}`, duration: 200 }));
  };
  return { requests, fetchTracks };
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
  assert.equal(await p.restore(lib.fetchTracks), true);
  assert.equal(p.track.id, 2);
  assert.equal(audio.paused, true, "restored paused: the web view refuses play() without a gesture");
  assert.deepEqual(lib.requests, [[2, 9, 4, 3, 5]], "one lookup at start: the current song and those after it");
  const order = [];
  for (let i = 0; i < p.queue.length; i++) order.push((await p.queue.loadAt(i)).id);
  assert.deepEqual(order, [1, 2, 9, 4, 3, 5]);
  assert.deepEqual(lib.requests.slice(1), [[1]], "only the song before it was missing");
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
    const restored = await p.restore(lib.fetchTracks);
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
  await p.restore(library(9).fetchTracks);
  assert.equal(audio.currentTime, 0);
});

test("a place in the song saved for another song is not applied", async () => {
  const storage = new FakeStorage({
    "tamsel.queue": JSON.stringify({ ids: [7, 8], position: 0 }),
    "tamsel.position": JSON.stringify({ id: 8, time: 30 }),
  });
  const { audio, player: p } = player(storage);
  audio.readyState = 1;
  await p.restore(library(9).fetchTracks);
  assert.equal(p.track.id, 7);
  assert.equal(audio.currentTime, 0);
});

test("a server that cannot be reached at start keeps the saved queue for later", async () => {
  const saved = JSON.stringify({ ids: [3, 4], position: 1, label: "Songs" });
  const storage = new FakeStorage({ "tamsel.queue": saved });
  const { notices, player: p } = player(storage);
  assert.equal(await p.restore(library(9, { down: true }).fetchTracks), false);
  assert.match(notices[0], /Could not load the queue/);
  p.saveNow();
  assert.deepEqual(JSON.parse(storage.getItem("tamsel.queue")).ids, [3, 4]);
});

// ---- A list played while the library changes --------------------------

// The server's list of songs (sorted as the view shows it), which the test
// changes between calls: the pages, the ids and the bulk lookup answer
// from it as it is at the time of each request.
function server(count) {
  const state = {
    songs: Array.from({ length: count }, (_, i) => ({ id: i + 1, title: `Song ${i + 1}`, duration: 200 })),
    idRequests: 0,
    lookups: [],
  };
  state.source = () => new PagedSource(async (offset, limit) => ({
    total: state.songs.length,
    items: state.songs.slice(offset, offset + limit),
  }), {
    fetchIds: async () => {
      state.idRequests++;
      return { total: state.songs.length, ids: state.songs.map((t) => t.id) };
    },
  });
  state.fetchTracks = async (ids) => {
    state.lookups.push(ids);
    return ids.map((id) => state.songs.find((t) => t.id === id)).filter(Boolean);
  };
  // Songs added at `at` (a rescan, a copy the watcher picked up).
  state.add = (at, ...ids) => state.songs.splice(at, 0, ...ids.map((id) => ({ id, title: `New ${id}` })));
  state.remove = (id) => state.songs.splice(state.songs.findIndex((t) => t.id === id), 1);
  return state;
}

test("a list that changes while it plays: later entries still play the songs queued", async () => {
  // Each case changes the library after the list started playing, then
  // plays the queue to its end; the ids played are those of the list when
  // it started, less the songs gone (dropped quietly, as they are met).
  const cases = [
    { name: "no change", change: () => {}, expect: [3, 4, 5, 6, 7, 8] },
    { name: "songs added before", change: (s) => s.add(0, 101, 102), expect: [3, 4, 5, 6, 7, 8] },
    { name: "songs added after", change: (s) => s.add(5, 101), expect: [3, 4, 5, 6, 7, 8] },
    { name: "a song before removed", change: (s) => s.remove(1), expect: [3, 4, 5, 6, 7, 8] },
    { name: "a song to come removed", change: (s) => s.remove(6), expect: [3, 4, 5, 7, 8] },
    { name: "shuffled around", change: (s) => s.songs.reverse(), expect: [3, 4, 5, 6, 7, 8] },
    { name: "the list emptied", change: (s) => s.songs.splice(0), expect: [3] },
  ];
  for (const c of cases) {
    const lib = server(8);
    const { audio, notices, player: p } = player(new FakeStorage());
    p.fetchTracks = lib.fetchTracks;
    const source = lib.source();
    await source.load(0); // the view has drawn its rows
    await p.start(source, 2, "Songs");
    assert.equal(lib.idRequests, 1, c.name);
    c.change(lib);
    p.libraryChanged(); // what the app does when the revision moves
    const played = [p.track.id];
    for (let i = 0; i < 10 && p.track; i++) {
      audio.dispatchEvent(new Event("ended"));
      await settle();
      if (p.track && p.track.id !== played.at(-1)) played.push(p.track.id);
    }
    assert.deepEqual(played, c.expect, c.name);
    assert.deepEqual(notices, [], c.name);
    assert.equal(lib.idRequests, 1, `${c.name}: the ids were taken once`);
    assert.ok(lib.lookups.length <= 3, `${c.name}: tracks looked up in bulk (${lib.lookups.length})`);
  }
});

test("the song chosen plays even when the list changed since its row was drawn", async () => {
  const lib = server(6);
  const { player: p } = player(new FakeStorage());
  p.fetchTracks = lib.fetchTracks;
  const source = lib.source();
  await source.load(0);
  lib.add(0, 100); // the rows shown are from before this
  await p.start(source, 3); // the fourth row drawn: song 4
  assert.equal(p.track.id, 4);
  assert.equal(p.queue.position, 4, "its place among the ids taken now");
  assert.deepEqual(p.queue.upcoming(5).map(({ position }) => p.queue.idAt(position)), [5, 6]);
  assert.equal(lib.lookups.length, 0, "the chosen song was at hand");
  await p.next();
  assert.equal(p.track.id, 5);
});

test("the list's ids fetched in vain leave the queue as it was", async () => {
  const lib = server(3);
  const { notices, player: p } = player(new FakeStorage());
  p.fetchTracks = lib.fetchTracks;
  await p.start(songs(2), 1);
  const broken = new PagedSource(async () => ({ total: 0, items: [] }), {
    fetchIds: async () => {
      throw new TypeError("Load failed");
    },
  });
  await p.start(broken, 0);
  assert.equal(p.track.id, 2);
  assert.match(notices.at(-1), /Could not load the songs/);
});

test("a long list is kept as the ids around the current one", async () => {
  const lib = server(100000);
  const storage = new FakeStorage();
  const { player: p } = player(storage);
  p.fetchTracks = lib.fetchTracks;
  await p.start(lib.source(), 5100);
  p.saveNow();
  const saved = JSON.parse(storage.getItem("tamsel.queue"));
  assert.equal(saved.ids[saved.position], 5101);
  assert.equal(saved.ids.length, 1000, "100 before it and what follows, up to 1,000");
  assert.equal(saved.ids[0], 5001);
  assert.deepEqual(lib.lookups.map((ids) => ids.length), [101], "the current song and 100 after it");
});

test("a restored queue's songs are looked up in bulk, those gone dropped", async () => {
  const ids = Array.from({ length: 300 }, (_, i) => i + 1);
  const storage = new FakeStorage({ "tamsel.queue": JSON.stringify({ ids, position: 10 }) });
  const { player: p } = player(storage);
  const lib = library(300, { gone: [12, 40, 41] });
  assert.equal(await p.restore(lib.fetchTracks), true);
  assert.equal(p.track.id, 11);
  assert.equal(lib.requests.length, 1);
  // The queue panel asks for the next 50 songs at once: one more lookup at
  // most, and the songs gone are known as gone without asking again.
  const upcoming = p.queue.upcoming(50);
  const tracks = await Promise.all(upcoming.map(({ position }) => p.queue.loadAt(position)));
  assert.ok(lib.requests.length <= 2, `${lib.requests.length} lookups`);
  assert.ok(lib.requests.every((asked) => asked.length <= 500));
  assert.deepEqual(upcoming.filter((_, i) => tracks[i] === undefined).map(({ position }) => p.queue.idAt(position)),
    [undefined, undefined, undefined], "three songs gone");
  await p.next();
  assert.equal(p.track.id, 13, "the song gone is skipped quietly");
  p.saveNow();
  assert.equal(JSON.parse(storage.getItem("tamsel.queue")).ids.includes(12), false);
});
