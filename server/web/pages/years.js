// The years page: every year of the library's songs, newest first, under
// decade headings, the songs without a year tag last as "Unknown year"; one
// opens the year's page (pages/year.js). A library has at most a few hundred
// years, so the list is built whole rather than virtually. The search box
// narrows it to the years it names ("1994", or "199" for the 1990s).

import { yearsSource } from "../data/lists.js";
import { h, plural } from "../dom.js";
import { listPage } from "./list-page.js";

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

// The whole list the source holds (one page).
function entries(source) {
  return Array.from({ length: source.total || 0 }, (_, i) => source.get(i));
}

// The decades and their years' cards, drawn anew whenever the list arrives.
function yearGroups(source) {
  const element = h("div", { class: "year-list" });
  const render = () => {
    element.replaceChildren(...groupYears(entries(source)).map((group) =>
      h("section", { class: "year-group", "aria-label": group.heading },
        h("h2", { class: "year-heading" }, group.heading),
        h("ul", { class: "year-cards" }, group.years.map((entry) =>
          h("li", {},
            h("a", { class: "year-card", href: yearHref(entry.year) },
              h("span", { class: "year-number" }, yearName(entry.year)),
              h("span", { class: "year-counts" },
                `${plural(entry.album_count || 0, "album")} · ${plural(entry.track_count || 0, "song")}`))))))));
    // After the library changed, what is shown is the old list until the
    // new one is here.
    source.request(0, 0);
  };
  return { element, destroy: source.subscribe(render) };
}

export function yearsView(ctx) {
  return listPage(ctx, {
    className: "view-years",
    title: "Years",
    one: "year",
    many: "years",
    searchable: true,
    source: yearsSource,
    show: yearGroups,
    // "Unknown year" is not a year.
    count: (source) => groupYears(entries(source)).reduce(
      (sum, group) => sum + group.years.filter((entry) => entry.year).length, 0),
  });
}
