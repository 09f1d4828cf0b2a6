// One genre's page: Play and Shuffle for all of the genre's songs, and its
// albums (those with a song of the genre) as a grid or its songs as a list
// (views/filtered-page.js).

import { h, icon } from "../dom.js";
import { hue, initial } from "./artists.js";
import { filteredPage } from "./filtered-page.js";
import { genreName } from "./genres.js";

export function genreView(ctx, name) {
  const shown = genreName(name);
  const badge = h("span", { class: "artist-badge genre-badge large", "aria-hidden": "true" }, initial(shown));
  badge.style.setProperty("--hue", String(hue(shown)));
  return filteredPage(ctx, {
    filter: { genre: name },
    shown,
    badge,
    eyebrow: "Genre",
    className: "view-genre",
    backLink: h("a", { class: "back-link", href: "#/genres" }, icon("back"), "Genres"),
  });
}
