// The artists page: every album artist (or those the search finds) in a
// virtual list; one opens the artist's page (pages/artist.js).

import { artistsSource } from "../data/lists.js";
import { nameList } from "../widgets/name-list.js";
import { listPage } from "./list-page.js";

export function artistHref(name) {
  return `#/artists/${encodeURIComponent(name)}`;
}

// The artist "" is the songs without one.
export const artistName = (name) => name || "Unknown artist";

export function artistsView(ctx) {
  return listPage(ctx, {
    className: "view-artists",
    title: "Artists",
    one: "artist",
    many: "artists",
    searchable: true,
    source: artistsSource,
    show: (source) => nameList(source, {
      label: "Artists",
      badgeClass: "artist-badge",
      shown: (artist) => artistName(artist.name),
      href: (artist) => artistHref(artist.name),
    }),
  });
}
