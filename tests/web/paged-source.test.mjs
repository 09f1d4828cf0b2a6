// Lazily paged lists: only the pages looked at are fetched, each once, and
// after the library changes the old rows stay on show until new ones come.
import assert from "node:assert/strict";
import { test } from "node:test";

import { PagedSource } from "../../server/web/data/paged-source.js";

// A library of `total` numbered items behind a fetch that records its calls
// and answers when the test lets it.
function library(total) {
  const calls = [];
  let version = 0;
  const pending = [];
  const fetchPage = (offset, limit) =>
    new Promise((resolve) => {
      calls.push(offset);
      const v = version;
      pending.push(() => {
        const items = [];
        for (let i = offset; i < Math.min(total, offset + limit); i++) items.push(`${v}:${i}`);
        resolve({ total, items });
      });
    });
  return {
    calls,
    fetchPage,
    change: () => version++,
    answerAll: async () => {
      while (pending.length) pending.shift()();
      await new Promise((r) => setTimeout(r, 0));
    },
  };
}

test("fetches only the pages looked at, each once however often asked", async () => {
  const lib = library(100000);
  const source = new PagedSource(lib.fetchPage, { pageSize: 100 });
  assert.equal(source.get(150), undefined);
  source.request(150, 260);
  source.request(180, 290); // the same pages again, still in flight
  await lib.answerAll();
  assert.deepEqual(lib.calls, [100, 200]);
  assert.equal(source.total, 100000);
  assert.equal(source.get(150), "0:150");
  assert.equal(source.get(299), "0:299");
  assert.equal(source.get(300), undefined);

  const loading = source.load(99999);
  await lib.answerAll();
  assert.equal(await loading, "0:99999");
  assert.deepEqual(lib.calls, [100, 200, 99900]);
});

test("load past the end gives nothing, and the first page tells the total", async () => {
  const lib = library(3);
  const source = new PagedSource(lib.fetchPage, { pageSize: 100 });
  const past = source.load(3);
  await lib.answerAll();
  assert.equal(await past, undefined);
  assert.equal(await source.load(2), "0:2");
  assert.deepEqual(lib.calls, [0]);
});

test("after a change the old rows stay until their page is fetched anew", async () => {
  const lib = library(500);
  const source = new PagedSource(lib.fetchPage, { pageSize: 100 });
  let changes = 0;
  source.subscribe(() => changes++);
  source.request(0, 150);
  await lib.answerAll();

  lib.change();
  source.invalidate();
  assert.equal(source.get(120), "0:120", "the old row, not a blank");
  source.request(100, 150);
  await lib.answerAll();
  assert.equal(source.get(120), "1:120");
  assert.equal(source.get(5), "0:5", "a page not asked for again keeps its old rows");
  assert.ok(changes >= 3);
});

test("a list with no rows known asks for its first page anew after a change, and an answer from before is not kept", async () => {
  const lib = library(500);
  const source = new PagedSource(lib.fetchPage, { pageSize: 100 });
  source.request(0, 10);
  lib.change();
  source.invalidate(); // the answer still on its way is from before the change
  assert.deepEqual(lib.calls, [0, 0], "no rows known: page 0 is fetched again at once");
  await lib.answerAll();
  assert.equal(source.get(0), "1:0");

  // An empty list (an empty library being scanned) learns of its first songs.
  let total = 0;
  const growing = new PagedSource(async () => ({ total, items: Array.from({ length: total }, (_, i) => i) }));
  await growing.loadPage(0);
  assert.equal(growing.total, 0);
  total = 3;
  growing.invalidate();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(growing.total, 3);

  // A list with rows leaves the fetching to the rows in view.
  const calls = lib.calls.length;
  source.invalidate();
  assert.equal(lib.calls.length, calls);
});
