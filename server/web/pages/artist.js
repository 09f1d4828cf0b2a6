// One artist's page: Play and Shuffle for all of the artist's songs, and the
// artist's albums as a grid or songs as a list (pages/filtered-page.js).

import { h, icon } from "../dom.js";
import { badge } from "../widgets/badge.js";
import { artistName } from "./artists.js";
import { filteredPage } from "./filtered-page.js";

export function artistView(ctx, name) {
  const shown = artistName(name);
  return filteredPage(ctx, {
    filter: { artist: name },
    shown,
    badge: badge(shown, "artist-badge large"),
    eyebrow: "Artist",
    className: "",
    backLink: h("a", { class: "back-link", href: "#/artists" }, icon("back"), "Artists"),
  });
}
