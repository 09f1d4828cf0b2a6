// Small DOM helpers. Library data (tags, file names) is untrusted: it only
// ever reaches the page as text nodes or attribute values, never as markup.

const SVG = "http://www.w3.org/2000/svg";

// h("div", {class: "row", onclick: fn}, "text", child) builds an element.
// Strings among the children become text nodes; null and false are skipped.
export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") {
      element.addEventListener(name.slice(2), value);
    } else if (name === "dataset") {
      Object.assign(element.dataset, value);
    } else {
      element.setAttribute(name, value === true ? "" : String(value));
    }
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(element, child);
    else element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// An icon from the sprite in index.html.
export function icon(name, className = "") {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("aria-hidden", "true");
  if (className) svg.setAttribute("class", className);
  const use = document.createElementNS(SVG, "use");
  use.setAttribute("href", `#icon-${name}`);
  svg.append(use);
  return svg;
}

export function clear(element) {
  element.replaceChildren();
}

// 185 -> "3:05", 3725 -> "1:02:05"; unknown -> "–:––".
export function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "-:--";
  const s = Math.floor(seconds);
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, "0");
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${rest}` : `${minutes}:${rest}`;
}

// A longer form for album totals: "42 min", "1 h 12 min".
export function formatLength(seconds) {
  const minutes = Math.max(1, Math.round(seconds / 60));
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

export function plural(count, one, many = `${one}s`) {
  return `${count.toLocaleString("en")} ${count === 1 ? one : many}`;
}

// What a track shows where a tag is missing.
export function trackTitle(track) {
  return track.title || "Unknown title";
}
export function trackArtist(track) {
  return track.artist || track.album_artist || "Unknown artist";
}
// An album without a title tag (loose files) goes by its folder's name.
export function albumTitle(album) {
  return album.title || album.folder || "Unknown album";
}

// A cover image that falls back to a placeholder when the album has none
// (has_cover false, or the server answers 404) or the image is broken.
// With `sizes` (the width it is shown at, "180px"), the image is one of the
// server's thumbnails, the one that fits that width at the screen's pixel
// ratio, never the full picture.
export function cover(albumId, hasCover, className = "cover", { sizes } = {}) {
  const box = h("div", { class: `${className} cover-empty` }, icon("note", "cover-placeholder-icon"));
  if (albumId === null || albumId === undefined || hasCover === false) return box;
  const thumbnails = sizes
    ? { src: coverUrl(albumId, 256), srcset: coverSrcset(albumId), sizes }
    : { src: coverUrl(albumId) };
  const image = h("img", {
    alt: "",
    loading: "lazy",
    decoding: "async",
    draggable: "false",
    ...thumbnails,
  });
  image.addEventListener("load", () => box.classList.remove("cover-empty"));
  image.addEventListener("error", () => image.remove());
  box.prepend(image);
  return box;
}

// The cover, or its thumbnail of `size` pixels (256 or 512).
export function coverUrl(albumId, size) {
  const url = `/api/albums/${encodeURIComponent(albumId)}/cover`;
  return size ? `${url}?size=${size}` : url;
}

export function coverSrcset(albumId) {
  return `${coverUrl(albumId, 256)} 256w, ${coverUrl(albumId, 512)} 512w`;
}
