// One row of a track list, shared by the songs view and an album's page.
// Filled from tag data with text nodes only.

import { formatTime, h, icon, trackArtist, trackTitle } from "../dom.js";
import { favourites } from "./favourites.js";

// Columns: number (or the playing mark), title, artist, album, any further
// `columns` ({className, text(track)}: genre, year, plays, as the songs
// list offers them), time (with the heart of a favourite, or one to make it
// so on hover).
export function createTrackRow({ showAlbum = true, columns = [] } = {}) {
  const extra = columns.map((column) => ({
    column,
    cell: h("span", { class: `cell cell-extra ${column.className}`, role: "gridcell" }),
  }));
  const row = h(
    "div",
    { class: `track-row${showAlbum ? "" : " no-album"}`, role: "row" },
    h(
      "span",
      { class: "cell cell-number", role: "gridcell" },
      h("span", { class: "number" }),
      h("span", { class: "playing-mark", "aria-hidden": "true" }, h("i"), h("i"), h("i")),
      h("button", { type: "button", class: "row-play", tabindex: "-1", "aria-label": "Play" }, icon("play")),
    ),
    h("span", { class: "cell cell-title", role: "gridcell" }),
    h("span", { class: "cell cell-artist", role: "gridcell" }),
    showAlbum ? h("span", { class: "cell cell-album", role: "gridcell" }) : null,
    extra.map(({ cell }) => cell),
    h("span", { class: "cell cell-time", role: "gridcell" },
      h("button", { type: "button", class: "row-heart", tabindex: "-1", "aria-pressed": "false",
        "aria-label": "Favourite" }, icon("heart")),
      h("span", { class: "time" })),
  );
  row.extraColumns = extra;
  row.showsAlbum = showAlbum;
  return row;
}

// Fills `row` with `track` (undefined: still loading), numbered `number`.
export function fillTrackRow(row, track, number, { current = false, active = false } = {}) {
  const cells = row.children;
  row.classList.toggle("loading", !track);
  row.classList.toggle("current", current);
  row.classList.toggle("active", active);
  // A song of a music folder that is missing (an unplugged disk): greyed.
  row.classList.toggle("unavailable", Boolean(track && track.available === false));
  row.setAttribute("aria-selected", active ? "true" : "false");
  cells[0].firstChild.textContent = String(number);
  const last = cells.length - 1;
  const heart = cells[last].firstChild;
  const extra = row.extraColumns || [];
  if (!track) {
    for (let i = 1; i < last; i++) cells[i].textContent = "";
    cells[last].lastChild.textContent = "";
    heart.hidden = true;
    row.removeAttribute("aria-label");
    return;
  }
  const title = trackTitle(track);
  const artist = trackArtist(track);
  cells[1].textContent = title;
  cells[1].title = title;
  cells[2].textContent = artist;
  cells[2].title = artist;
  if (row.showsAlbum !== false) {
    cells[3].textContent = track.album || "";
    cells[3].title = track.album || "";
  }
  for (const { column, cell } of extra) cell.textContent = column.text(track);
  cells[last].lastChild.textContent = formatTime(Number(track.duration));
  const loved = favourites.has(track);
  heart.hidden = false;
  heart.dataset.track = String(track.id);
  heart.dataset.title = title;
  heart.classList.toggle("on", loved);
  heart.setAttribute("aria-pressed", String(loved));
  heart.setAttribute("aria-label", loved ? `Remove ${title} from favourites` : `Add ${title} to favourites`);
  row.querySelector(".row-play").setAttribute("aria-label", `Play ${title}`);
}
