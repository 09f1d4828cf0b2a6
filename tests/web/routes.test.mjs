// The page a location hash names: typed or pasted hashes included, every
// hash gives a page, and the name in it is decoded once.
import assert from "node:assert/strict";
import { test } from "node:test";

import { parseRoute } from "../../server/web/app.js";

test("every hash names a page, its argument decoded", () => {
  const cases = [
    ["", { name: "songs", argument: null }],
    ["#/", { name: "songs", argument: null }],
    ["#/songs", { name: "songs", argument: null }],
    ["#/nowhere/at/all", { name: "songs", argument: null }],
    ["#/albums", { name: "albums", argument: null }],
    ["#albums/12", { name: "album", argument: "12" }],
    ["#/albums/", { name: "album", argument: "" }],
    ["#/artists", { name: "artists", argument: null }],
    ["#/artists/AC%2FDC", { name: "artist", argument: "AC/DC" }],
    ["#/artists/a/b", { name: "artist", argument: "a/b" }],
    ["#/artists/%2525", { name: "artist", argument: "%25" }],
    ["#/genres/Drum%20%26%20Bass", { name: "genre", argument: "Drum & Bass" }],
    ["#/genres/100%", { name: "genre", argument: "100%" }],
    ["#/years", { name: "years", argument: null }],
    ["#/years/0", { name: "year", argument: "0" }],
    ["#/preferences", { name: "preferences", argument: null }],
    ["#/playlists", { name: "playlists", argument: null }],
    ["#/playlists/7", { name: "playlist", argument: "7" }],
    ["#/history", { name: "history", argument: "added" }],
    ["#/history/most-played", { name: "history", argument: "most-played" }],
  ];
  for (const [hash, expected] of cases) assert.deepEqual(parseRoute(hash), expected, hash);
});
