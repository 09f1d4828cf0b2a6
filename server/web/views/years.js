// The years view: every year of the library's songs, newest first, under
// decade headings, the songs without a year tag last as "Unknown year"; one
// opens the year's page (views/year.js). A library has at most a few hundred
// years, so the list is built whole rather than virtually. The search box
// searches songs from here.

import * as api from "../api.js";
import { h, plural } from "../dom.js";

export function yearHref(year) {
  return `#/years/${year}`;
}

// The year 0 is the songs without a year tag.
export const yearName = (year) => (year ? String(year) : "Unknown year");

// The years of a /api/years reply that are years (whole numbers from 0 on),
// grouped by decade, newest first, the year 0 a group of its own at the end:
// [{heading, years: [{year, album_count, track_count}]}].
export function groupYears(years) {
  const known = (Array.isArray(years) ? years : [])
    .filter((entry) => entry && Number.isSafeInteger(entry.year) && entry.year >= 0)
    .sort((a, b) => b.year - a.year);
  const groups = [];
  for (const entry of known) {
    const heading = entry.year ? `${Math.floor(entry.year / 10) * 10}s` : "Unknown year";
    const last = groups[groups.length - 1];
    if (last && last.heading === heading) last.years.push(entry);
    else groups.push({ heading, years: [entry] });
  }
  return groups;
}

export function yearsView() {
  const count = h("p", { class: "view-subtitle" });
  const message = h("div", { class: "view-message", hidden: true });
  const list = h("div", { class: "year-list" });
  const element = h("section", { class: "view-years" },
    h("header", { class: "view-header" },
      h("div", { class: "view-heading" }, h("h1", { class: "view-title" }, "Years"), count)),
    list, message);
  let controller = null;

  function render(groups) {
    list.replaceChildren(...groups.map((group) =>
      h("section", { class: "year-group", "aria-label": group.heading },
        h("h2", { class: "year-heading" }, group.heading),
        h("ul", { class: "year-cards" }, group.years.map((entry) =>
          h("li", {},
            h("a", { class: "year-card", href: yearHref(entry.year) },
              h("span", { class: "year-number" }, yearName(entry.year)),
              h("span", { class: "year-counts" },
                `${plural(entry.album_count || 0, "album")} · ${plural(entry.track_count || 0, "song")}`))))))));
    const total = groups.reduce((sum, group) => sum + group.years.filter((entry) => entry.year).length, 0);
    count.textContent = plural(total, "year");
  }

  async function load() {
    if (controller) controller.abort();
    controller = new AbortController();
    try {
      const reply = await api.years({ signal: controller.signal });
      message.hidden = true;
      render(groupYears(reply && reply.years));
    } catch (error) {
      if (error.name === "AbortError") return;
      message.textContent = `Could not load the years: ${error.message}`;
      message.hidden = false;
    }
  }
  load();

  return {
    element,
    libraryChanged: load,
    destroy() {
      if (controller) controller.abort();
    },
  };
}
