// How long ago a song was added or played, as the history views say it.
import assert from "node:assert/strict";
import { test } from "node:test";

import { agoText } from "../../server/web/pages/history.js";

test("times are told in the largest whole unit", () => {
  const now = 1_000_000_000;
  const cases = [
    [now, "just now"],
    [now - 59, "just now"],
    [now - 60, "1 minute ago"],
    [now - 3 * 3600 - 5, "3 hours ago"],
    [now - 86400, "1 day ago"],
    [now - 40 * 86400, "1 month ago"],
    [now - 800 * 86400, "2 years ago"],
    [now + 100, "just now"], // a clock set back
    [0, ""],
    [Number.NaN, ""],
  ];
  for (const [seconds, text] of cases) assert.equal(agoText(seconds, now), text, String(seconds));
});
