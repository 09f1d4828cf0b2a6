// The genres page: every genre of the library's songs (or those the search
// finds) in a virtual list, as the artists page lists artists; one opens the
// genre's page (pages/genre.js).

import { genresSource } from "../data/lists.js";
import { nameList } from "../widgets/name-list.js";
import { listPage } from "./list-page.js";

export function genreHref(name) {
  return `#/genres/${encodeURIComponent(name)}`;
}

// The genre "" is the songs without a genre tag.
export const genreName = (name) => name || "Unknown genre";

export function genresView(ctx) {
  return listPage(ctx, {
    className: "view-artists view-genres",
    title: "Genres",
    one: "genre",
    many: "genres",
    searchable: true,
    source: genresSource,
    show: (source) => nameList(source, {
      label: "Genres",
      badgeClass: "artist-badge genre-badge",
      shown: (genre) => genreName(genre.name),
      href: (genre) => genreHref(genre.name),
    }),
  });
}
