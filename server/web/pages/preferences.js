// The Preferences page: the music folders (listed, added from the folder
// browser or typed, removed), ReplayGain's mode and pre-amp, and the audio
// output. Every change is saved at once through PUT /api/settings, which
// checks it; a refusal shows the server's own line beside the setting. The
// backend keeps the choices in the user's settings file, over the package's
// defaults.

import * as api from "../data/api.js";
import { h, icon } from "../dom.js";

const REPLAYGAIN_LABELS = {
  off: "Off",
  track: "Track gain",
  album: "Album gain",
  auto: "Automatic (album gain while an album plays in order)",
};

// The folders after adding `folder` (kept once, at the end).
export function withFolder(folders, folder) {
  const text = String(folder || "").trim();
  if (!text || folders.includes(text)) return folders.slice();
  return [...folders, text];
}

// The folders after taking out the one at `index`.
export function withoutFolder(folders, index) {
  return folders.filter((_, i) => i !== index);
}

// The folder browser: the places first, then any folder under them, one
// level at a time; `choose(path)` is called with the folder chosen.
function folderBrowser(choose, close) {
  const title = h("p", { class: "browser-path" });
  const list = h("ul", { class: "browser-list", "aria-label": "Folders" });
  const message = h("p", { class: "prefs-error", role: "alert", hidden: true });
  const hidden = h("input", { type: "checkbox" });
  const up = h("button", { type: "button", class: "text-button", disabled: true }, icon("up"), "Up");
  const pick = h("button", { type: "button", class: "button primary", disabled: true }, "Choose this folder");
  const cancel = h("button", { type: "button", class: "button" }, "Cancel");
  let current = { path: null, parent: null };
  let token = 0;

  async function open(path) {
    const mine = ++token;
    message.hidden = true;
    try {
      const listing = await api.browse({ path: path || undefined, hidden: hidden.checked });
      if (mine !== token) return;
      current = listing;
      title.textContent = listing.path || "Places";
      up.disabled = listing.path === null;
      pick.disabled = listing.path === null;
      const items = listing.folders.map((folder) =>
        h("li", {}, h("button", { type: "button", class: "browser-folder", onclick: () => open(folder.path) },
          icon("folder"), h("span", {}, folder.name))));
      if (items.length === 0) items.push(h("li", { class: "browser-empty" }, "No folders here."));
      if (listing.truncated) items.push(h("li", { class: "browser-empty" }, "Not every folder is shown."));
      list.replaceChildren(...items);
      const first = list.querySelector("button");
      if (first) first.focus();
    } catch (error) {
      if (mine !== token) return;
      message.textContent = error.message;
      message.hidden = false;
    }
  }

  up.addEventListener("click", () => open(current.parent));
  pick.addEventListener("click", () => current.path && choose(current.path));
  cancel.addEventListener("click", close);
  hidden.addEventListener("change", () => open(current.path));
  const element = h("div", { class: "folder-browser", role: "dialog", "aria-label": "Choose a music folder" },
    h("div", { class: "browser-top" }, up, title),
    list, message,
    h("div", { class: "browser-actions" },
      h("label", { class: "prefs-check" }, hidden, "Show hidden folders"),
      h("span", { class: "browser-spacer" }), cancel, pick));
  element.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      close();
    }
  });
  open(null);
  return element;
}

export function preferencesView(ctx) {
  let state = null; // the last reply of /api/settings
  let browser = null;

  const folderList = h("ul", { class: "prefs-folders", "aria-label": "Music folders" });
  const folderError = h("p", { class: "prefs-error", role: "alert", hidden: true });
  const restartNote = h("p", { class: "prefs-note", hidden: true },
    "The library reads changed folders when the player starts next.");
  const typed = h("input", { type: "text", class: "prefs-input", placeholder: "/path/to/music or ~/Music",
    "aria-label": "A folder's path", spellcheck: "false", autocomplete: "off" });
  const addTyped = h("button", { type: "submit", class: "button" }, "Add");
  const browse = h("button", { type: "button", class: "button" }, icon("folder"), "Choose a folder…");
  const browserHolder = h("div");
  const folderDefault = h("button", { type: "button", class: "text-button" }, "Use the default folder");

  const mode = h("select", { class: "select", id: "prefs-replaygain" });
  const preamp = h("input", { type: "number", class: "prefs-input prefs-number", id: "prefs-preamp",
    step: "0.5", min: "-20", max: "20" });
  const gainError = h("p", { class: "prefs-error", role: "alert", hidden: true });

  const output = h("input", { type: "text", class: "prefs-input", id: "prefs-output", spellcheck: "false",
    autocomplete: "off" });
  const saveOutput = h("button", { type: "submit", class: "button" }, "Apply");
  const outputDefault = h("button", { type: "button", class: "text-button" }, "Use the default");
  const outputError = h("p", { class: "prefs-error", role: "alert", hidden: true });
  const fileLine = h("p", { class: "prefs-note" });
  const loadError = h("div", { class: "view-message", hidden: true });

  const section = (heading, ...children) =>
    h("section", { class: "prefs-section", "aria-label": heading }, h("h2", { class: "prefs-heading" }, heading), ...children);

  const element = h("section", { class: "view-preferences" },
    h("header", { class: "view-header" }, h("div", { class: "view-heading" },
      h("h1", { class: "view-title" }, "Preferences"),
      h("p", { class: "view-subtitle" }, "Saved as you change them"))),
    h("div", { class: "prefs" },
      loadError,
      section("Music folders", folderList, restartNote,
        h("form", { class: "prefs-row", onsubmit: (event) => {
          event.preventDefault();
          addFolder(typed.value);
        } }, typed, addTyped, browse),
        browserHolder, folderDefault, folderError),
      section("Volume levelling (ReplayGain)",
        h("div", { class: "prefs-row" },
          h("label", { class: "prefs-label", for: "prefs-replaygain" }, "Mode"), mode),
        h("div", { class: "prefs-row" },
          h("label", { class: "prefs-label", for: "prefs-preamp" }, "Pre-amp (dB)"), preamp),
        gainError),
      section("Audio output",
        h("form", { class: "prefs-row", onsubmit: (event) => {
          event.preventDefault();
          save({ AUDIO_OUTPUT: output.value.trim() }, outputError);
        } }, h("label", { class: "prefs-label", for: "prefs-output" }, "GStreamer sink"), output, saveOutput),
        h("p", { class: "prefs-note" }, "For example autoaudiosink, pulsesink, or alsasink device=hw:1."),
        outputDefault, outputError),
      fileLine));

  function showError(line, text) {
    line.textContent = text || "";
    line.hidden = !text;
  }

  function render() {
    if (!state) return;
    const s = state.settings;
    const folders = s.MUSIC_DIRS.value;
    const indexed = Array.isArray(state.indexed_music_dirs) ? state.indexed_music_dirs : folders;
    folderList.replaceChildren(...folders.map((folder, index) =>
      h("li", { class: "prefs-folder" },
        icon("folder"), h("span", { class: "prefs-folder-path" }, folder),
        indexed.includes(folder) ? null : h("span", { class: "prefs-tag" }, "not indexed yet"),
        h("button", { type: "button", class: "icon-button", "aria-label": `Remove ${folder}`, title: "Remove",
          disabled: folders.length === 1, onclick: () => save({ MUSIC_DIRS: withoutFolder(folders, index) }, folderError) },
        icon("close")))));
    restartNote.hidden = !state.restart_needed;
    folderDefault.hidden = !s.MUSIC_DIRS.user;

    mode.replaceChildren(...s.REPLAYGAIN.choices.map((choice) =>
      h("option", { value: choice }, REPLAYGAIN_LABELS[choice] || choice)));
    mode.value = s.REPLAYGAIN.value;
    if (document.activeElement !== preamp) preamp.value = String(s.REPLAYGAIN_PREAMP.value);
    if (document.activeElement !== output) output.value = s.AUDIO_OUTPUT.value;
    outputDefault.hidden = !s.AUDIO_OUTPUT.user;
    fileLine.replaceChildren("Your choices are kept in ", h("code", {}, state.file), ".");
  }

  // Saves `changes`; a refusal shows on `line` (and in a notice).
  async function save(changes, line) {
    showError(line, "");
    try {
      state = await api.saveSettings(changes);
      render();
      return true;
    } catch (error) {
      showError(line, error.message);
      ctx.notify(`Not saved: ${error.message}`);
      render(); // the values shown go back to those saved
      return false;
    }
  }

  async function addFolder(folder) {
    if (!state) return;
    const folders = state.settings.MUSIC_DIRS.value;
    const next = withFolder(folders, folder);
    if (next.length === folders.length) {
      showError(folderError, String(folder || "").trim() ? "That folder is in the list already." : "Type a folder's path.");
      return;
    }
    if (await save({ MUSIC_DIRS: next }, folderError)) {
      typed.value = "";
      closeBrowser();
    }
  }

  function closeBrowser() {
    browserHolder.replaceChildren();
    browser = null;
    browse.disabled = false;
  }
  browse.addEventListener("click", () => {
    if (browser) return;
    browser = folderBrowser(addFolder, () => {
      closeBrowser();
      browse.focus();
    });
    browserHolder.replaceChildren(browser);
    browse.disabled = true;
  });
  folderDefault.addEventListener("click", () => save({ MUSIC_DIRS: null }, folderError));
  mode.addEventListener("change", () => save({ REPLAYGAIN: mode.value }, gainError));
  preamp.addEventListener("change", () => {
    const value = Number(preamp.value);
    if (preamp.value.trim() === "" || !Number.isFinite(value)) {
      showError(gainError, "The pre-amp is a number of dB from -20 to 20.");
      return;
    }
    save({ REPLAYGAIN_PREAMP: value }, gainError);
  });
  outputDefault.addEventListener("click", () => save({ AUDIO_OUTPUT: null }, outputError));

  api.settings().then((reply) => {
    state = reply;
    render();
  }).catch((error) => {
    loadError.textContent = `Could not load the settings: ${error.message}`;
    loadError.hidden = false;
  });

  return {
    element,
    libraryChanged() {},
    destroy() {},
  };
}
