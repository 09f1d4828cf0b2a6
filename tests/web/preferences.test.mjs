// The preferences page's folder list edits: a folder is kept once, typed
// text is trimmed, and removing takes out exactly the one asked for.
import assert from "node:assert/strict";
import { test } from "node:test";

import { withFolder, withoutFolder } from "../../server/web/pages/preferences.js";

test("adding a folder keeps each once, at the end", () => {
  const folders = ["/home/ana/Music"];
  assert.deepEqual(withFolder(folders, " /media/disk "), ["/home/ana/Music", "/media/disk"]);
  assert.deepEqual(withFolder(folders, "/home/ana/Music"), folders);
  assert.deepEqual(withFolder(folders, "   "), folders);
  assert.deepEqual(withFolder(folders, undefined), folders);
  assert.notEqual(withFolder(folders, "/x"), folders); // a new list, the old one untouched
  assert.deepEqual(folders, ["/home/ana/Music"]);
});

test("removing a folder takes out the one at that place", () => {
  const folders = ["/a", "/b", "/a2"];
  assert.deepEqual(withoutFolder(folders, 1), ["/a", "/a2"]);
  assert.deepEqual(withoutFolder(folders, 5), folders);
});
