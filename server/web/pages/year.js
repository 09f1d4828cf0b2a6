// One year's page: Play and Shuffle for all of the year's songs, and its
// albums (those whose year it is) as a grid or its songs as a list
// (pages/filtered-page.js). The year 0 is the songs without a year tag.

import { h, icon } from "../dom.js";
import { filteredPage } from "./filtered-page.js";
import { yearName } from "./years.js";

// The largest year the API takes.
const MAX_YEAR = 4294967295;

// The year a route names, or null when it names none ("#/years/abc").
export function parseYear(text) {
  if (typeof text !== "string" || !/^[0-9]{1,10}$/.test(text)) return null;
  const year = Number(text);
  return year <= MAX_YEAR ? year : null;
}

const backLink = () => h("a", { class: "back-link", href: "#/years" }, icon("back"), "Years");

export function yearView(ctx, argument) {
  const year = parseYear(argument);
  if (year === null) {
    return {
      element: h("section", { class: "view-artist view-year" }, backLink(),
        h("div", { class: "view-message" }, "There is no such year.")),
      libraryChanged: () => {},
      destroy: () => {},
    };
  }
  return filteredPage(ctx, {
    filter: { year },
    shown: yearName(year),
    badge: h("span", { class: "year-badge", "aria-hidden": "true" }, year ? String(year) : "?"),
    eyebrow: "Year",
    className: "view-year",
    backLink: backLink(),
  });
}
