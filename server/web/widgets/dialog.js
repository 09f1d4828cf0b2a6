// The page's own modal dialogs: `askText` asks for one line of text (a
// label, a text field, OK and Cancel); `openDialog` shows any form the same
// way (the smart playlists' rule form, widgets/rule-form.js). Enter (or OK)
// submits, Escape (or Cancel, or a click beside the box) cancels; the focus
// goes back to where it was. It is the page's own <dialog>, so it looks like
// the player, is read out as a dialog, and keeps the keyboard inside while
// it is open. Every text given (the question, the value, the button labels)
// is set as text, never as markup.

import { h } from "../dom.js";

let counter = 0;

// A fresh id for a dialog's field or label.
export const dialogId = (what) => `dialog-${what}-${++counter}`;

// Shows `form` (a <form> with a submit button and `cancel`, its Cancel
// button) as a modal dialog named by the element of id `labelledBy`, and
// focuses `focus`. On each submit, `submit()` is called: a result (or a
// promise of one) of {answer} closes the dialog and resolves with the
// answer; anything else (null, undefined) keeps it open, for the form to
// say what is wrong. While a submit is being answered, another submit and
// cancelling wait for it. Cancelling resolves with null.
export function openDialog({ form, cancel, labelledBy, focus, submit, className = "" }) {
  const returnFocus = document.activeElement;
  const dialog = h("dialog", { class: `dialog ${className}`.trim(), "aria-labelledby": labelledBy }, form);

  return new Promise((resolve) => {
    let answered = false;
    let busy = false;
    const finish = (answer) => {
      if (answered) return;
      answered = true;
      if (dialog.open) dialog.close();
      dialog.remove();
      if (returnFocus && returnFocus.isConnected && typeof returnFocus.focus === "function") returnFocus.focus();
      resolve(answer);
    };
    const dismiss = () => {
      if (!busy) finish(null);
    };
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (busy || answered) return;
      busy = true;
      let result = null;
      try {
        result = await submit();
      } finally {
        busy = false;
      }
      if (result && typeof result === "object" && "answer" in result) finish(result.answer);
    });
    cancel.addEventListener("click", dismiss);
    // Escape closes a modal dialog by itself ("cancel", then "close").
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      dismiss();
    });
    dialog.addEventListener("close", () => finish(null));
    // A click on the backdrop lands on the dialog element itself, as one on
    // its padding does: only one outside its box cancels.
    dialog.addEventListener("click", (event) => {
      if (event.target !== dialog) return;
      const box = dialog.getBoundingClientRect();
      const inside = event.clientX >= box.left && event.clientX <= box.right
        && event.clientY >= box.top && event.clientY <= box.bottom;
      if (!inside) dismiss();
    });
    // The dialog's keys are the dialog's: Space in a field is a space, not
    // the player's play/pause.
    dialog.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        dismiss();
      }
      event.stopPropagation();
    });
    document.body.append(dialog);
    dialog.showModal();
    focus.focus();
    if (typeof focus.select === "function") focus.select();
  });
}

// Resolves with the text (trimmed; null when empty) or null when cancelled.
// `value` fills the field at first, selected; `okLabel` names the button
// that answers.
export function askText(question, { value = "", okLabel = "OK", placeholder = "" } = {}) {
  const fieldId = dialogId("field");
  const field = h("input", {
    type: "text", class: "prefs-input dialog-field", id: fieldId, spellcheck: "false", autocomplete: "off",
    placeholder: placeholder || null,
  });
  field.value = String(value);
  const ok = h("button", { type: "submit", class: "button primary" }, okLabel);
  const cancel = h("button", { type: "button", class: "button" }, "Cancel");
  const label = h("label", { class: "dialog-label", for: fieldId, id: `${fieldId}-label` }, question);
  const form = h("form", { class: "dialog-form", method: "dialog" },
    label, field, h("div", { class: "dialog-actions" }, cancel, ok));
  return openDialog({
    form, cancel, labelledBy: label.id, focus: field,
    submit: () => ({ answer: field.value.trim() || null }),
  });
}
