// One genre's page: Play and Shuffle for all of the genre's songs, and its
// albums (those with a song of the genre) as a grid or its songs as a list
// (pages/filtered-page.js).

import { h, icon } from "../dom.js";
import { badge } from "../widgets/badge.js";
import { filteredPage } from "./filtered-page.js";
import { genreName } from "./genres.js";

export function genreView(ctx, name) {
  const shown = genreName(name);
  return filteredPage(ctx, {
    filter: { genre: name },
    shown,
    badge: badge(shown, "artist-badge genre-badge large"),
    eyebrow: "Genre",
    className: "view-genre",
    backLink: h("a", { class: "back-link", href: "#/genres" }, icon("back"), "Genres"),
  });
}
