// The favourite songs, known to every list at once: the hearts on the rows
// of the songs view, an album's page, the history views and playlists. The
// ids come once from the server and are kept in step with each change made
// here; a change is announced as a "change" event.

import * as api from "../data/api.js";
import { trackTitle } from "../dom.js";

class Favourites extends EventTarget {
  constructor() {
    super();
    this.ids = new Set();
    this.loading = null;
  }

  // Fetches the ids (once; again after reload()).
  load() {
    if (!this.loading) {
      this.loading = api.favouriteTrackIds().then((reply) => {
        this.ids = new Set(reply && Array.isArray(reply.ids) ? reply.ids : []);
        this.dispatchEvent(new Event("change"));
      }).catch(() => {
        this.loading = null; // tried again at the next load()
      });
    }
    return this.loading;
  }

  has(track) {
    return Boolean(track) && this.ids.has(track.id);
  }

  async toggle(ctx, track) {
    const on = !this.ids.has(track.id);
    if (on) this.ids.add(track.id);
    else this.ids.delete(track.id);
    this.dispatchEvent(new Event("change"));
    try {
      await api.setTrackFavourite(track.id, on);
    } catch (error) {
      if (on) this.ids.delete(track.id);
      else this.ids.add(track.id);
      this.dispatchEvent(new Event("change"));
      ctx.notify(`Could not change “${trackTitle(track)}”: ${error.message}`);
    }
  }
}

export const favourites = new Favourites();

// Every heart on the page shows the set as it is now.
function showHearts() {
  for (const heart of document.querySelectorAll(".row-heart[data-track], .album-heart[data-track]")) {
    const on = favourites.ids.has(Number(heart.dataset.track));
    heart.classList.toggle("on", on);
    heart.setAttribute("aria-pressed", String(on));
  }
}

// A click on a song row's heart marks or unmarks that song.
export function connectHearts(ctx) {
  favourites.addEventListener("change", showHearts);
  document.addEventListener("click", (event) => {
    const heart = event.target.closest && event.target.closest(".row-heart[data-track]");
    if (!heart) return;
    event.stopPropagation();
    favourites.toggle(ctx, { id: Number(heart.dataset.track), title: heart.dataset.title || "" });
  }, true);
  favourites.load();
}
