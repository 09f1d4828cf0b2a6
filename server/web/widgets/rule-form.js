// The form of a smart playlist's rule, in the page's own dialog
// (widgets/dialog.js): the name (for a new playlist), then one field per
// key of the rule. A field left empty is left out of the rule; numbers are
// sent as typed, so the backend, which checks every key, says what is
// wrong, and its message shows in the form, which stays open.

import * as api from "../data/api.js";
import { h } from "../dom.js";
import { dialogId, openDialog } from "./dialog.js";

// The rule's text keys, then its whole-number keys, each with its label.
const TEXT_KEYS = [
  ["genre", "Genre"],
  ["artist", "Artist"],
];
const NUMBER_KEYS = [
  ["year_from", "Year from"],
  ["year_to", "Year to"],
  ["added_within_days", "Added within (days)"],
  ["played_within_days", "Played within (days)"],
  ["not_played_within_days", "Not played within (days)"],
  ["min_plays", "Played at least (times)"],
  ["limit", "At most (songs)"],
];
const FAVOURITE_CHOICES = [
  ["", "Any song"],
  ["true", "Only favourites"],
  ["false", "No favourites"],
];
// "" is the backend's default order, by artist.
const ORDER_CHOICES = [
  ["", "Artist"],
  ["title", "Title"],
  ["year", "Year"],
  ["added", "Recently added"],
  ["played", "Recently played"],
  ["plays", "Most played"],
];

// The genres for the genre field's suggestions: one request, its names
// (nothing when it fails; the field takes any text).
const GENRE_SUGGESTIONS = 1000;
async function fillGenres(list) {
  try {
    const { genres } = await api.genres({ limit: GENRE_SUGGESTIONS });
    list.replaceChildren(...genres.filter((g) => g.name).map((g) => h("option", { value: g.name })));
  } catch {
    list.replaceChildren();
  }
}

// A whole number as typed (of at most 18 digits, which JSON carries as a
// whole number) is sent as a number, so the backend checks its range;
// anything else as the text typed, for the backend to refuse with its own
// message.
function numberOrText(text) {
  return /^-?\d{1,18}$/.test(text) ? Number(text) : text;
}

// The rule the form's fields say: only the keys given a value.
export function ruleFromFields(values) {
  const rule = {};
  for (const [key] of TEXT_KEYS) {
    const text = (values[key] || "").trim();
    if (text) rule[key] = text;
  }
  for (const [key] of NUMBER_KEYS) {
    const text = (values[key] || "").trim();
    if (text) rule[key] = numberOrText(text);
  }
  if (values.favourite === "true") rule.favourite = true;
  else if (values.favourite === "false") rule.favourite = false;
  if (values.order) rule.order = values.order;
  return rule;
}

function select(id, choices, value) {
  const element = h("select", { class: "select rule-select", id },
    ...choices.map(([choice, label]) => h("option", { value: choice }, label)));
  element.value = choices.some(([choice]) => choice === value) ? value : "";
  return element;
}

// Opens the form. `title` heads it; `name` (a string) adds the name field,
// filled with it; `rule` fills the rule's fields; `okLabel` names the
// button. `save({name, rule})` is called on each submit: what it resolves
// with is the answer (the dialog closes); when it throws, its message shows
// in the form. Resolves with the answer, or null when cancelled.
export function editRule({ title, name = null, rule = {}, okLabel = "Save", save }) {
  const titleId = dialogId("title");
  const fields = {};
  const rows = [];
  const row = (key, label, control) => {
    control.id = dialogId(key);
    fields[key] = control;
    rows.push(h("label", { class: "rule-label", for: control.id }, label), control);
  };
  const input = (value, extra = {}) => {
    const element = h("input", {
      type: "text", class: "prefs-input rule-input", spellcheck: "false", autocomplete: "off", ...extra,
    });
    element.value = value === undefined || value === null ? "" : String(value);
    return element;
  };

  if (name !== null) row("name", "Name", input(name));
  const genres = h("datalist", { id: dialogId("genres") });
  for (const [key, label] of TEXT_KEYS) {
    row(key, label, input(rule[key], key === "genre" ? { list: genres.id } : {}));
  }
  for (const [key, label] of NUMBER_KEYS) row(key, label, input(rule[key], { inputmode: "numeric" }));
  row("favourite", "Favourites", select("", FAVOURITE_CHOICES,
    rule.favourite === true ? "true" : rule.favourite === false ? "false" : ""));
  row("order", "Order", select("", ORDER_CHOICES, rule.order === "artist" ? "" : rule.order || ""));

  const error = h("p", { class: "dialog-error", role: "alert", hidden: true });
  const ok = h("button", { type: "submit", class: "button primary" }, okLabel);
  const cancel = h("button", { type: "button", class: "button" }, "Cancel");
  const form = h("form", { class: "dialog-form rule-form", method: "dialog" },
    h("h2", { class: "dialog-label", id: titleId }, title),
    h("div", { class: "rule-fields" }, ...rows), genres,
    error,
    h("div", { class: "dialog-actions" }, cancel, ok));
  fillGenres(genres);

  const values = () => Object.fromEntries(Object.entries(fields).map(([key, control]) => [key, control.value]));
  return openDialog({
    form, cancel, labelledBy: titleId, className: "rule-dialog",
    focus: name !== null ? fields.name : fields.genre,
    submit: async () => {
      const given = values();
      ok.disabled = true;
      try {
        const answer = await save({ name: name !== null ? given.name : null, rule: ruleFromFields(given) });
        return { answer };
      } catch (failure) {
        // One line, whatever the message holds.
        error.textContent = String(failure && failure.message ? failure.message : failure).replace(/\s+/g, " ");
        error.hidden = false;
        return null;
      } finally {
        ok.disabled = false;
      }
    },
  });
}
