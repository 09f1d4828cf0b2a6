// One artist's page: Play and Shuffle for all of the artist's songs, and the
// artist's albums as a grid or songs as a list (views/filtered-page.js).

import { h, icon } from "../dom.js";
import { hue, initial } from "./artists.js";
import { filteredPage } from "./filtered-page.js";

export function artistView(ctx, name) {
  const shown = name || "Unknown artist";
  const badge = h("span", { class: "artist-badge large", "aria-hidden": "true" }, initial(shown));
  badge.style.setProperty("--hue", String(hue(shown)));
  return filteredPage(ctx, {
    filter: { artist: name },
    shown,
    badge,
    eyebrow: "Artist",
    className: "",
    backLink: h("a", { class: "back-link", href: "#/artists" }, icon("back"), "Artists"),
  });
}
