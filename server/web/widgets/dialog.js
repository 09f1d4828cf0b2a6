// A small modal dialog that asks for one line of text: a label, a text field,
// OK and Cancel. Enter (or OK) answers with the text typed, Escape (or
// Cancel, or a click beside the box) with null; the focus goes back to where
// it was. It is the page's own <dialog>, so it looks like the player, is
// read out as a dialog, and keeps the keyboard inside while it is open.
// Every text given (the question, the value, the button labels) is set as
// text, never as markup.

import { h } from "../dom.js";

let counter = 0;

// Resolves with the text (trimmed; null when empty) or null when cancelled.
// `value` fills the field at first, selected; `okLabel` names the button
// that answers.
export function askText(question, { value = "", okLabel = "OK", placeholder = "" } = {}) {
  const returnFocus = document.activeElement;
  const fieldId = `dialog-field-${++counter}`;
  const field = h("input", {
    type: "text", class: "prefs-input dialog-field", id: fieldId, spellcheck: "false", autocomplete: "off",
    placeholder: placeholder || null,
  });
  field.value = String(value);
  const ok = h("button", { type: "submit", class: "button primary" }, okLabel);
  const cancel = h("button", { type: "button", class: "button" }, "Cancel");
  const label = h("label", { class: "dialog-label", for: fieldId }, question);
  const form = h("form", { class: "dialog-form", method: "dialog" },
    label, field, h("div", { class: "dialog-actions" }, cancel, ok));
  const dialog = h("dialog", { class: "dialog", "aria-labelledby": `${fieldId}-label` }, form);
  label.id = `${fieldId}-label`;

  return new Promise((resolve) => {
    let answered = false;
    const finish = (answer) => {
      if (answered) return;
      answered = true;
      if (dialog.open) dialog.close();
      dialog.remove();
      if (returnFocus && returnFocus.isConnected && typeof returnFocus.focus === "function") returnFocus.focus();
      resolve(answer);
    };
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      finish(field.value.trim() || null);
    });
    cancel.addEventListener("click", () => finish(null));
    // Escape closes a modal dialog by itself ("cancel", then "close").
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      finish(null);
    });
    dialog.addEventListener("close", () => finish(null));
    // A click on the backdrop lands on the dialog element itself, as one on
    // its padding does: only one outside its box cancels.
    dialog.addEventListener("click", (event) => {
      if (event.target !== dialog) return;
      const box = dialog.getBoundingClientRect();
      const inside = event.clientX >= box.left && event.clientX <= box.right
        && event.clientY >= box.top && event.clientY <= box.bottom;
      if (!inside) finish(null);
    });
    // The dialog's keys are the dialog's: Space in the field is a space, not
    // the player's play/pause.
    dialog.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        finish(null);
      }
      event.stopPropagation();
    });
    document.body.append(dialog);
    dialog.showModal();
    field.focus();
    field.select();
  });
}
