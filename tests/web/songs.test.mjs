// The songs list's saved choices: its order and the columns it shows
// besides, as kept in the page's storage (which a user may have edited by
// hand), and the grid the rows are laid out on.
import assert from "node:assert/strict";
import { test } from "node:test";

import { OPTIONAL_COLUMNS, savedSongColumns, savedSongSort, songColumnsTemplate } from "../../server/web/pages/songs.js";

const settingsOf = (values) => ({ get: (key) => values[key] });

test("a saved order is kept only when a column header offers it", () => {
  const cases = [
    ["title", "title"],
    ["-duration", "-duration"],
    ["year", "year"],
    ["plays", "plays"],
    ["-plays", "-plays"],
    ["played", "played"],
    ["-played", "-played"],
    ["genre", null], // the genre column has no order of the API's
    ["--plays", null],
    ["skips", null],
    ["", null],
    [42, null],
    [undefined, null],
    [{ sort: "title" }, null],
  ];
  for (const [saved, expected] of cases) {
    assert.equal(savedSongSort(settingsOf({ songSort: saved })), expected, JSON.stringify(saved));
  }
});

test("the columns shown are those kept that exist, in the list's own order", () => {
  const ids = (settings) => savedSongColumns(settingsOf(settings)).map((column) => column.id);
  assert.deepEqual(ids({}), [], "none besides by default");
  assert.deepEqual(ids({ songColumns: ["plays", "genre"] }), ["genre", "plays"]);
  assert.deepEqual(ids({ songColumns: ["year", "year", "bogus", 7, null] }), ["year"]);
  for (const broken of ["plays", 3, { plays: true }, null]) {
    assert.deepEqual(ids({ songColumns: broken }), [], JSON.stringify(broken));
  }
});

test("each column shown gets one track of the grid, before the time", () => {
  const plain = songColumnsTemplate([]);
  assert.equal(plain, "48px minmax(0, 1.5fr) minmax(0, 1fr) minmax(0, 1fr) 64px");
  const all = songColumnsTemplate(OPTIONAL_COLUMNS);
  assert.equal(all.split(/ (?![^(]*\))/).length, 5 + OPTIONAL_COLUMNS.length);
  assert.ok(all.endsWith(" 64px"));
});

test("the columns' texts come from the track, blank where it says nothing", () => {
  const text = Object.fromEntries(OPTIONAL_COLUMNS.map((column) => [column.id, column.text]));
  const track = { genre: "Fado, Jazz", year: 1998, plays: 3, last_played: Date.now() / 1000 - 2 * 86400 };
  assert.equal(text.genre(track), "Fado, Jazz");
  assert.equal(text.year(track), "1998");
  assert.equal(text.plays(track), "3");
  assert.equal(text.played(track), "2 days ago");
  const unknown = { genre: "", year: 0, plays: 0, last_played: null };
  assert.deepEqual(OPTIONAL_COLUMNS.map((column) => column.text(unknown)), ["", "", "0", ""]);
  // A track from a reply without the history (a list by ids) shows no count.
  assert.equal(text.plays({}), "");
});
