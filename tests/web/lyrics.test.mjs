// The lyrics panel's line being sung: the last line whose time has come,
// none before the first, lines sharing a time taken as the last of them.
import assert from "node:assert/strict";
import { test } from "node:test";

import { currentLineIndex } from "../../server/web/widgets/lyrics-panel.js";

test("the line being sung is the last whose time has come", () => {
  const lines = [{ time: 1 }, { time: 2.5 }, { time: 2.5 }, { time: 10 }];
  const cases = [[0, -1], [0.99, -1], [1, 0], [2.4, 0], [2.5, 2], [9.99, 2], [10, 3], [500, 3]];
  for (const [time, expected] of cases) assert.equal(currentLineIndex(lines, time), expected, String(time));
  assert.equal(currentLineIndex([], 3), -1);
});
