// The library's lists as the pages show them, each a PagedSource over its
// API route: songs and albums (searched, sorted, or narrowed to one artist,
// genre or year), artists, genres and years.

import * as api from "./api.js";
import { PagedSource } from "./paged-source.js";

// The songs for a search and a sort order, of one artist, genre or year when
// `filter` names it ({artist}, {genre} or {year}); the queue takes their ids
// when it plays them.
export function songsSource(q, sort, filter = {}) {
  const { artist, genre, year } = filter;
  return new PagedSource(async (offset, limit) => {
    const page = await api.tracks({ offset, limit, q, sort, artist, genre, year });
    return { total: page.total, items: page.tracks };
  }, { fetchIds: () => api.trackIds({ q, sort, artist, genre, year }) });
}

// {q, sort, artist, genre, year}, each optional.
export function albumsSource(parameters) {
  return new PagedSource(async (offset, limit) => {
    const page = await api.albums({ offset, limit, ...parameters });
    return { total: page.total, items: page.albums };
  }, { pageSize: 60 });
}

export function artistsSource({ q }) {
  return new PagedSource(async (offset, limit) => {
    const page = await api.artists({ offset, limit, q });
    return { total: page.total, items: page.artists };
  });
}

export function genresSource({ q } = {}) {
  return new PagedSource(async (offset, limit) => {
    const page = await api.genres({ offset, limit, q });
    return { total: page.total, items: page.genres };
  });
}

// The years come whole in one reply (a library has at most a few hundred),
// as one page, in the server's order (pages/years.js groups them).
const ALL = Number.MAX_SAFE_INTEGER;
export function yearsSource({ q } = {}) {
  return new PagedSource(async () => {
    const reply = await api.years({ q });
    const years = reply && Array.isArray(reply.years) ? reply.years : [];
    return { total: years.length, items: years };
  }, { pageSize: ALL });
}
