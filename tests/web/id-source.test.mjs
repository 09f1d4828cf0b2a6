// The queue's list of ids: tracks looked up by id in bulk, a failed lookup
// never taken for songs gone, and the lookups split as the server wants.
import assert from "node:assert/strict";
import { test } from "node:test";

import { tracksByIds } from "../../server/web/data/api.js";
import { IdSource, idListOf } from "../../server/web/data/id-source.js";
import { ArraySource } from "../../server/web/data/paged-source.js";

// A lookup that records what it is asked and answers as the server would,
// or as told: `answer(ids)` gives the tracks.
function lookup(answer = (ids) => ids.map((id) => ({ id }))) {
  const requests = [];
  return {
    requests,
    fetchTracks: async (ids) => {
      requests.push(ids);
      return answer(ids);
    },
  };
}
const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);

test("what is asked for in one turn goes out in one lookup, with the ids after the first", async () => {
  const cases = [
    { name: "one song", ask: [0], expect: [range(1, 102)] },
    { name: "scattered, as a shuffled queue", ask: [400, 7, 250], expect: [[401, 8, 251, ...range(402, 502)]] },
    { name: "near the end", ask: [997], expect: [[998, 999, 1000]] },
    { name: "the same song twice", ask: [5, 5], expect: [range(6, 107)] },
  ];
  for (const c of cases) {
    const lib = lookup();
    const source = new IdSource(range(1, 1001), lib.fetchTracks);
    const tracks = await Promise.all(c.ask.map((index) => source.load(index)));
    assert.deepEqual(tracks.map((t) => t.id), c.ask.map((i) => i + 1), c.name);
    assert.deepEqual(lib.requests, c.expect, c.name);
  }
  // What came with a lookup is at hand; only what is missing is asked for.
  const lib = lookup();
  const source = new IdSource(range(1, 1001), lib.fetchTracks);
  await source.load(0);
  assert.equal(source.get(100).id, 101);
  await Promise.all([source.load(50), source.load(101)]);
  assert.deepEqual(lib.requests.slice(1), [range(102, 203)]);
});

test("songs gone are known as gone; a failed lookup is not, and is tried again", async () => {
  let down = true;
  const lib = lookup((ids) => {
    if (down) throw new TypeError("Load failed");
    // Song 3 is gone; the answer also carries one not asked for, which counts for nothing.
    return [...ids.filter((id) => id !== 3).map((id) => ({ id })), { id: 99 }];
  });
  const source = new IdSource([1, 2, 3, 99], lib.fetchTracks);
  await assert.rejects(source.load(2), /Load failed/);
  assert.equal(source.idAt(2), 3, "not taken for gone");
  down = false;
  assert.equal(await source.load(2), undefined);
  assert.equal(source.idAt(2), undefined, "now known as gone");
  assert.equal((await source.load(3)).id, 99);
  assert.equal(await source.load(4), undefined, "past the end");
  assert.equal(await source.load(-1), undefined);
  assert.equal(await source.load(1.5), undefined);
  assert.equal(lib.requests.length, 2);

  // After the library changes, every track is looked up again; the ids stay.
  source.forget();
  assert.equal(source.get(0), undefined);
  assert.equal((await source.load(0)).id, 1);
  assert.deepEqual(source.ids, [1, 2, 3, 99]);
});

test("a list at hand gives its tracks' ids, the chosen one first", async () => {
  const album = new ArraySource([{ id: 7 }, null, { id: 9 }, { id: "x" }, { id: 11 }]);
  const cases = [
    { index: 0, expect: 0 },
    { index: 2, expect: 1 },
    { index: 4, expect: 2 },
    { index: -1, expect: -1 },
  ];
  for (const c of cases) {
    const lib = lookup();
    const { source, index } = await idListOf(album, c.index, lib.fetchTracks);
    assert.deepEqual(source.ids, [7, 9, 11]);
    assert.equal(index, c.expect, `from ${c.index}`);
    assert.equal((await source.load(1)).id, 9);
    assert.deepEqual(lib.requests, [], "the tracks were at hand");
  }
});

test("a lookup of many ids is split into requests of at most 500, in order", async () => {
  const saved = globalThis.fetch;
  const asked = [];
  globalThis.fetch = async (url) => {
    const list = new URL(url, "http://127.0.0.1").searchParams.get("ids").split(",").map(Number);
    asked.push(list.length);
    // A server leaves out the ids it does not have: the even ones here.
    const tracks = list.filter((id) => id % 2 === 1).map((id) => ({ id }));
    return { ok: true, json: async () => ({ total: tracks.length, tracks }) };
  };
  try {
    const cases = [
      { ids: [], requests: [], found: 0 },
      { ids: range(1, 4), requests: [3], found: 2 },
      { ids: range(1, 501), requests: [500], found: 250 },
      { ids: range(1, 1202), requests: [500, 500, 201], found: 601 },
    ];
    for (const c of cases) {
      asked.length = 0;
      const tracks = await tracksByIds(c.ids);
      assert.deepEqual(asked, c.requests, `${c.ids.length} ids`);
      assert.equal(tracks.length, c.found);
      assert.deepEqual(tracks.map((t) => t.id), c.ids.filter((id) => id % 2 === 1), "in the order asked");
    }
  } finally {
    globalThis.fetch = saved;
  }
});
