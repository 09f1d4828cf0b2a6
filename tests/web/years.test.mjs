// The years view's grouping of a /api/years reply and the year a route
// names: newest first by decade, the songs without a year last, and nothing
// that is not a year reaching the page or the API.
import assert from "node:assert/strict";
import { test } from "node:test";

import { parseYear } from "../../server/web/pages/year.js";
import { groupYears } from "../../server/web/pages/years.js";

const entry = (year) => ({ year, album_count: 1, track_count: 2 });

test("years are grouped by decade, newest first, the unknown year last", () => {
  const reply = [0, 1969, 1999, 2000, 2009, 2010, 2024].map(entry);
  const groups = groupYears(reply).map((g) => [g.heading, g.years.map((e) => e.year)]);
  assert.deepEqual(groups, [
    ["2020s", [2024]],
    ["2010s", [2010]],
    ["2000s", [2009, 2000]],
    ["1990s", [1999]],
    ["1960s", [1969]],
    ["Unknown year", [0]],
  ]);
});

test("entries that are not years are left out", () => {
  const reply = [entry(2001), entry(-1), entry(1.5), entry("1990"), null, {}, entry(NaN)];
  assert.deepEqual(groupYears(reply).map((g) => g.years.map((e) => e.year)), [[2001]]);
  for (const broken of [undefined, null, {}, "years", []]) assert.deepEqual(groupYears(broken), []);
});

test("a route names a year only as a whole number the API takes", () => {
  const cases = [
    ["0", 0], ["2019", 2019], ["4294967295", 4294967295],
    ["4294967296", null], ["12345678901", null], ["-1", null], ["1e3", null], ["20.5", null],
    [" 2019", null], ["", null], ["abc", null], [null, null], ["0x10", null],
  ];
  for (const [text, expected] of cases) assert.equal(parseYear(text), expected, JSON.stringify(text));
});
