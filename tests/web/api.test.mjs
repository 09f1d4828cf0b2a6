// The API module's requests: which parameters reach the query string. A
// filter's empty value is a filter of its own (the songs without a genre or
// an artist), while an empty search is none; library text is percent-encoded.
import assert from "node:assert/strict";
import { test } from "node:test";

import * as api from "../../server/web/data/api.js";

// The paths api.js asks for, with a reply that satisfies it.
function recordRequests(reply) {
  const paths = [];
  globalThis.fetch = async (path) => {
    paths.push(path);
    return { ok: true, status: 200, json: async () => reply };
  };
  return paths;
}

test("genre and artist filters are sent even when empty, other empty values are not", async () => {
  const paths = recordRequests({ total: 0, tracks: [], albums: [], ids: [], genres: [] });
  const cases = [
    [() => api.tracks({ genre: "" }), "/api/tracks?offset=0&limit=100&genre="],
    [() => api.tracks({ q: "", genre: "R&B" }), "/api/tracks?offset=0&limit=100&genre=R%26B"],
    [() => api.tracks({ q: "", artist: "", genre: undefined }), "/api/tracks?offset=0&limit=100&artist="],
    [() => api.tracks({ genre: null, year: 1999 }), "/api/tracks?offset=0&limit=100&year=1999"],
    [() => api.trackIds({ genre: "Électro/Pop", sort: "title" }),
      "/api/tracks/ids?sort=title&genre=%C3%89lectro%2FPop"],
    [() => api.trackIds({}), "/api/tracks/ids"],
    [() => api.albums({ offset: 60, limit: 60, genre: "Jazz" }), "/api/albums?offset=60&limit=60&genre=Jazz"],
    [() => api.albums({ q: "", sort: "", genre: "" }), "/api/albums?offset=0&limit=100&genre="],
    [() => api.genres({ offset: 100, limit: 100 }), "/api/genres?offset=100&limit=100"],
    [() => api.genres({ q: "hip hop" }), "/api/genres?offset=0&limit=100&q=hip+hop"],
    [() => api.genres({ q: "" }), "/api/genres?offset=0&limit=100"],
  ];
  for (const [call, expected] of cases) {
    paths.length = 0;
    await call();
    assert.deepEqual(paths, [expected]);
  }
});

// The year 0 is the songs without a year tag: a filter like any other year,
// so it must reach the server rather than be dropped as empty.
test("year filters reach every list that takes them, the year 0 included", async () => {
  const paths = recordRequests({ total: 0, tracks: [], albums: [], ids: [], years: [] });
  const cases = [
    [() => api.tracks({ year: 0 }), "/api/tracks?offset=0&limit=100&year=0"],
    [() => api.tracks({ q: "", year: 2019, genre: "Fado" }), "/api/tracks?offset=0&limit=100&genre=Fado&year=2019"],
    [() => api.tracks({ year: undefined }), "/api/tracks?offset=0&limit=100"],
    [() => api.trackIds({ year: 0 }), "/api/tracks/ids?year=0"],
    [() => api.trackIds({ sort: "-year", year: 1969 }), "/api/tracks/ids?sort=-year&year=1969"],
    [() => api.albums({ offset: 60, limit: 60, year: 0 }), "/api/albums?offset=60&limit=60&year=0"],
    [() => api.albums({ year: null }), "/api/albums?offset=0&limit=100"],
    [() => api.years(), "/api/years"],
    [() => api.years({ q: "199" }), "/api/years?q=199"],
    [() => api.years({ q: "" }), "/api/years"],
  ];
  for (const [call, expected] of cases) {
    paths.length = 0;
    await call();
    assert.deepEqual(paths, [expected]);
  }
});
