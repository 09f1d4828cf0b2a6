// The history views: Recently added, Recently played, Most played and
// Favourites, each a list of songs from the user's own data.

import * as api from "../data/api.js";
import { userListSource, userListView } from "./user-list.js";

export const HISTORY_VIEWS = {
  added: { title: "Recently added", emptyText: "No songs yet." },
  played: { title: "Recently played", emptyText: "Songs you play show up here." },
  "most-played": { title: "Most played", emptyText: "Songs you play show up here, the most played first." },
  favourites: { title: "Favourites", emptyText: "Songs you mark with a heart show up here." },
};

// "3 days ago", "just now", from Unix seconds.
export function agoText(seconds, now = Date.now() / 1000) {
  if (!Number.isFinite(seconds) || seconds <= 0) return "";
  const ago = Math.max(0, now - seconds);
  const units = [[86400 * 365, "year"], [86400 * 30, "month"], [86400, "day"], [3600, "hour"], [60, "minute"]];
  for (const [size, name] of units) {
    const n = Math.floor(ago / size);
    if (n >= 1) return `${n} ${name}${n === 1 ? "" : "s"} ago`;
  }
  return "just now";
}

export function historyView(ctx, name) {
  const view = HISTORY_VIEWS[name] || HISTORY_VIEWS.added;
  const key = HISTORY_VIEWS[name] ? name : "added";
  const detail = {
    added: (t) => agoText(t.first_added),
    played: (t) => agoText(t.last_played),
    "most-played": (t) => `${t.plays} ${t.plays === 1 ? "play" : "plays"}`,
    favourites: () => "",
  }[key];
  return userListView(ctx, {
    title: view.title,
    eyebrow: "History",
    emptyText: view.emptyText,
    detail,
    source: () => userListSource(
      (offset, limit) => api.history(key, { offset, limit }),
      // The queue takes the list's ids: every page's, in order.
      async () => {
        const ids = [];
        for (let offset = 0; ; offset += 1000) {
          const page = await api.history(key, { offset, limit: 1000 });
          ids.push(...page.tracks.map((t) => t.id));
          if (page.tracks.length < 1000 || ids.length >= page.total) return { total: ids.length, ids };
        }
      }),
  });
}
