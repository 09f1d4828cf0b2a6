// Playback decisions, with a stand-in for the <audio> element: a song that
// fails is skipped with a notice, a run of failures stops, "play" with
// nothing queued starts the fallback list, the autoplay refusal is told.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ArraySource } from "../../server/web/paged-source.js";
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

function player() {
  const audio = new FakeAudio();
  const notices = [];
  return { audio, notices, player: new Player(audio, (text) => notices.push(text)) };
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
