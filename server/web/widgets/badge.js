// The round badge of an artist or a genre: the name's first letter on a
// colour of its own.

import { h } from "../dom.js";

// The first letter of a name, for its badge.
export function initial(name) {
  const letter = Array.from(name.trim())[0] || "?";
  return letter.toLocaleUpperCase();
}

// A stable colour for a name's badge.
export function hue(name) {
  let value = 0;
  for (const ch of name) value = (value * 31 + ch.codePointAt(0)) % 360;
  return value;
}

// Fills `badge` for `name`, as a list's rows do when they are reused.
export function fillBadge(element, name) {
  element.textContent = initial(name);
  element.style.setProperty("--hue", String(hue(name)));
}

// A badge element for `name`; className: its classes ("artist-badge large").
export function badge(name, className) {
  const element = h("span", { class: className, "aria-hidden": "true" });
  fillBadge(element, name);
  return element;
}
