// A long list of names (artists, genres) as a virtual list of links, each
// with its badge, the name and its counts of albums and songs; only the rows
// in view are in the page, their pages fetched as they scroll into view.

import { h, plural } from "../dom.js";
import { fillBadge } from "./badge.js";
import { VirtualList } from "./virtual-list.js";

const ROW_HEIGHT = 60;
// Rows fetched beyond the last one in view.
const READ_AHEAD = 20;

// source: a PagedSource of {name, album_count, track_count}; label: the
// list's accessible name; badgeClass: its badges' classes; shown(item): the
// name shown; href(item): where a row leads.
export function nameList(source, { label, badgeClass, shown, href }) {
  const element = h("div", { class: "artist-list", role: "list", "aria-label": label });
  const list = new VirtualList(element, {
    rowHeight: ROW_HEIGHT,
    createRow: () => h("a", { class: "artist-row", role: "listitem" },
      h("span", { class: badgeClass, "aria-hidden": "true" }),
      h("span", { class: "artist-name" }),
      h("span", { class: "artist-counts" })),
    renderRow: (index, row) => {
      const item = source.get(index);
      const [badge, name, counts] = row.children;
      row.classList.toggle("loading", !item);
      if (!item) {
        row.removeAttribute("href");
        badge.textContent = name.textContent = counts.textContent = "";
        return;
      }
      const text = shown(item);
      row.href = href(item);
      fillBadge(badge, text);
      name.textContent = text;
      counts.textContent = `${plural(item.album_count || 0, "album")} · ${plural(item.track_count || 0, "song")}`;
    },
    onRange: (first, last) => source.request(first, last + READ_AHEAD),
  });
  const unsubscribe = source.subscribe(() => {
    list.setCount(source.total || 0);
    list.refresh();
    // After an invalidation the rows in view ask for their pages again.
    const [first, last] = list.visibleRange();
    if (last >= first) source.request(first, last + READ_AHEAD);
  });
  return {
    element,
    destroy() {
      unsubscribe();
      list.destroy();
    },
  };
}
