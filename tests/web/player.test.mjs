// The page as the backend player's remote, against a fake server (fetch):
// the state it follows through the long-poll and the events it tells the
// widgets, the position extrapolated between replies, the commands and what
// they send, and a start sending the list's ids.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ArraySource } from "../../server/web/data/paged-source.js";
import { Player } from "../../server/web/playback/player.js";

const settle = () => new Promise((r) => setTimeout(r, 0));

// A server that answers each request with what `answer` returns for it
// ({status, body}; a promise holds the reply back), and records them all.
function fakeServer(answer) {
  const requests = [];
  globalThis.fetch = async (path, options = {}) => {
    const request = { path, method: options.method || "GET", body: options.body ? JSON.parse(options.body) : undefined };
    requests.push(request);
    const reply = await answer(request);
    if (options.signal && options.signal.aborted) throw new DOMException("aborted", "AbortError");
    return {
      ok: reply.status >= 200 && reply.status < 300,
      status: reply.status,
      statusText: String(reply.status),
      json: async () => reply.body,
    };
  };
  return requests;
}

const state = (changes = {}) => ({
  revision: 1, status: "paused", entry: 5, track: { id: 7, title: "Intro", duration: 100 },
  position: 10, duration: 100, volume: 1, muted: false, shuffle: false, repeat: "off",
  error: null, notice: null, queue: { length: 3, position: 0, revision: 1, label: "Luz" },
  ...changes,
});

function remote(clock = { t: 0 }) {
  const notices = [];
  const player = new Player((text) => notices.push(text), { now: () => clock.t, retryMs: 5 });
  const events = [];
  for (const type of ["track", "state", "time", "volume"]) player.addEventListener(type, () => events.push(type));
  player.queue.addEventListener("change", () => events.push("queue"));
  return { player, notices, events, clock };
}

test("each change of the state is told once, to the widgets that show it", () => {
  const { player, events, notices } = remote();
  player.apply(state({ notice: { id: 3, text: "an old notice" } }));
  assert.deepEqual(events, ["track", "state", "time", "queue"]);
  assert.deepEqual(notices, [], "a notice from before the page opened is not shown");
  events.length = 0;
  player.apply(state({ revision: 2, notice: { id: 3, text: "an old notice" } }));
  assert.deepEqual(events, [], "the same state tells nothing");
  player.apply(state({ revision: 3, volume: 0.5, notice: { id: 4, text: "Could not play “X”, skipped." } }));
  assert.deepEqual(events, ["volume"]);
  assert.deepEqual(notices, ["Could not play “X”, skipped."]);
  events.length = 0;
  player.apply(state({ revision: 4, volume: 0.5, entry: 6, track: { id: 8, title: "Mar", duration: 90 }, position: 0,
    queue: { length: 3, position: 1, revision: 1, label: "Luz" }, notice: { id: 4, text: "x" } }));
  assert.deepEqual(events, ["track", "time", "queue"]);
  player.apply(state({ revision: 2 }));
  assert.equal(player.track.id, 8, "an older state never replaces a newer one");
  player.apply(state({ revision: 5, error: "The audio output failed: no device", status: "paused" }));
  assert.equal(notices.at(-1), "The audio output failed: no device");
});

test("the position moves on by itself while playing, and only then", () => {
  const { player, clock } = remote();
  player.apply(state({ status: "playing", position: 10 }));
  clock.t = 2500;
  assert.equal(player.currentTime, 12.5);
  clock.t = 1e9;
  assert.equal(player.currentTime, 100, "never past the end");
  player.apply(state({ revision: 2, status: "paused", position: 40 }));
  clock.t += 5000;
  assert.equal(player.currentTime, 40);
  assert.equal(player.playing, false);
});

test("the long-poll follows the state, naming the revision it has, and retries", async () => {
  let calls = 0;
  let release;
  const requests = fakeServer(async () => {
    calls++;
    if (calls === 1) return { status: 200, body: state() };
    if (calls === 2) return { status: 503, body: { error: "busy" } };
    if (calls === 3) return { status: 200, body: state({ revision: 2, status: "playing" }) };
    await new Promise((resolve) => { release = resolve; });
    return { status: 200, body: state({ revision: 3 }) };
  });
  const { player, notices } = remote();
  const following = player.connect();
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(requests[0].path, "/api/events");
  assert.equal(requests[1].path, "/api/events?since=1");
  assert.equal(requests[2].path, "/api/events?since=1", "asked again after a failure");
  assert.equal(requests[3].path, "/api/events?since=2");
  assert.equal(player.playing, true);
  assert.deepEqual(notices, [], "the page's library poll tells of a server that does not answer");
  player.stop();
  release();
  await following;
  assert.equal(requests.length, 4);
});

test("commands post their body and take the state they answer with", async () => {
  const requests = fakeServer(async (r) => {
    if (r.path === "/api/player/next") return { status: 409, body: { error: "there is no next song" } };
    if (r.path === "/api/player/pause") return { status: 500, body: { error: "the index cannot be read" } };
    if (r.path.startsWith("/api/queue?")) {
      return { status: 200, body: { total: 3, entries: [{ entry: 5, track: {} }, { entry: 9, track: {} }, { entry: 11, track: {} }] } };
    }
    return { status: 200, body: state({ revision: 2, volume: 0.25 }) };
  });
  const { player, notices } = remote();
  player.apply(state());
  await player.setVolume(0.25);
  assert.deepEqual(requests.at(-1), { path: "/api/player/volume", method: "POST", body: { volume: 0.25 } });
  assert.equal(player.volume, 0.25);
  await player.seek(500);
  assert.deepEqual(requests.at(-1).body, { position: 99.95 }, "within the song");
  await player.next();
  assert.deepEqual(notices, [], "nothing to do is no error");
  await player.pause();
  assert.deepEqual(notices, ["The player did not answer: the index cannot be read"]);
  // Edits name the entry they mean, so another window's edit meanwhile is
  // refused instead of taking out the wrong song.
  await player.removeAt(2);
  assert.deepEqual(requests.at(-1), { path: "/api/queue/remove", method: "POST", body: { position: 2, entry: 11 } });
  await player.move(1, 2);
  assert.deepEqual(requests.at(-1).body, { from: 1, to: 2, entry: 9 });
  await player.playNext([{ id: 4 }, { id: 2 }]);
  assert.deepEqual(requests.at(-1), { path: "/api/queue/next", method: "POST", body: { ids: [4, 2] } });
});

test("a list starts as its ids, from the song chosen, with its label and shuffle", async () => {
  const requests = fakeServer(async () => ({ status: 200, body: state({ revision: 2 }) }));
  const { player } = remote();
  const album = new ArraySource([{ id: 3 }, { id: 1 }, { id: 2 }]);
  await player.start(album, 1, "Luz", { shuffle: false });
  assert.deepEqual(requests.at(-1), {
    path: "/api/queue", method: "POST", body: { ids: [3, 1, 2], start: 1, label: "Luz", shuffle: false },
  });
});

test("Play with nothing queued starts the fallback list", async () => {
  const requests = fakeServer(async () => ({ status: 200, body: state() }));
  const { player } = remote();
  let started = 0;
  player.fallbackStart = () => {
    started++;
  };
  await player.play();
  assert.equal(started, 1);
  assert.equal(requests.length, 0);
  player.apply(state());
  await player.play();
  assert.equal(requests.at(-1).path, "/api/player/play");
  await settle();
});
