// A grid of album covers as a virtual list of rows: as many cards per row as
// the width allows, only the rows in view in the DOM, so covers load only as
// they scroll into view. Shared by the albums view and an artist's page.

import { albumTitle, cover, h, icon } from "../dom.js";
import { VirtualList } from "./virtual-list.js";
import { onContextMenu } from "./menu.js";

const MIN_CARD = 164;
const GAP = 22;
const PADDING = 28; // on each side, as the views' headings
const TEXT_HEIGHT = 52;

export class AlbumGrid {
  // source: a PagedSource of albums; onOpen(album), onPlay(album), and
  // onMenu(album, at) for a card's menu (a right click, the context-menu key).
  constructor(source, { onOpen, onPlay, onMenu, label = "Albums" }) {
    this.source = source;
    this.columns = 1;
    this.cardSize = MIN_CARD;
    this.element = h("div", { class: "album-grid", role: "list", "aria-label": label });
    this.list = new VirtualList(this.element, {
      rowHeight: MIN_CARD + TEXT_HEIGHT + GAP,
      createRow: () => h("div", { class: "album-row" }),
      renderRow: (index, row) => this.renderRow(index, row),
      onRange: (first, last) => this.source.request(first * this.columns, (last + 3) * this.columns),
      overscan: 2,
    });
    this.onOpen = onOpen;
    this.onPlay = onPlay;
    this.resizeObserver = new ResizeObserver(() => this.layout());
    this.resizeObserver.observe(this.element);
    this.unsubscribe = source.subscribe(() => this.changed());
    this.element.addEventListener("click", (event) => {
      const card = event.target.closest(".album-card");
      if (!card) return;
      const album = this.source.get(Number(card.dataset.index));
      if (!album) return;
      if (event.target.closest(".card-play")) this.onPlay(album);
      else this.onOpen(album);
    });
    if (onMenu) {
      onContextMenu(this.element, ".album-card:not(.loading)", (card, at) => {
        const album = this.source.get(Number(card.dataset.index));
        if (album) onMenu(album, at);
      });
    }
  }

  layout() {
    const width = this.element.clientWidth - 2 * PADDING;
    if (width <= 0) return;
    const columns = Math.max(1, Math.floor((width + GAP) / (MIN_CARD + GAP)));
    const card = Math.floor((width - GAP * (columns - 1)) / columns);
    this.element.style.setProperty("--card-size", `${card}px`);
    this.element.style.setProperty("--columns", String(columns));
    const changed = columns !== this.columns;
    this.columns = columns;
    this.cardSize = card;
    this.list.setRowHeight(card + TEXT_HEIGHT + GAP);
    this.changed();
    if (changed) this.list.refresh();
  }

  changed() {
    const total = this.source.total || 0;
    this.list.setCount(Math.ceil(total / this.columns));
    this.list.refresh();
    const [first, last] = this.list.visibleRange();
    if (last >= first) this.source.request(first * this.columns, (last + 3) * this.columns);
  }

  renderRow(rowIndex, row) {
    const first = rowIndex * this.columns;
    const total = this.source.total || 0;
    const wanted = Math.max(0, Math.min(this.columns, total - first));
    // Cards keep their album: rebuilt only when another album lands there.
    while (row.children.length > wanted) row.lastChild.remove();
    for (let i = 0; i < wanted; i++) {
      const index = first + i;
      const album = this.source.get(index);
      const key = album ? `album-${album.id}` : `loading-${index}`;
      const card = row.children[i];
      if (card && card.dataset.key === key) continue;
      const fresh = album ? this.card(album, index) : h("div", { class: "album-card loading", "aria-hidden": "true" },
        h("div", { class: "cover" }), h("span", { class: "card-title" }), h("span", { class: "card-artist" }));
      fresh.dataset.key = key;
      fresh.dataset.index = String(index);
      if (card) card.replaceWith(fresh);
      else row.append(fresh);
    }
  }

  card(album, index) {
    const title = albumTitle(album);
    // An album's artist is the album artist, else the track artist.
    const artist = album.artist || album.album_artist || "Unknown artist";
    return h("div", { class: "album-card", role: "listitem", dataset: { index: String(index) } },
      h("div", { class: "card-cover" },
        // The thumbnail for the card's width (256, or 512 on a screen of
        // two pixels a point or for a wide card), never the full picture.
        cover(album.id, album.has_cover, "cover", { sizes: `${this.cardSize}px` }),
        h("button", { type: "button", class: "card-play", "aria-label": `Play ${title}` }, icon("play"))),
      h("a", { class: "card-title", href: `#/albums/${encodeURIComponent(album.id)}`, title },
        title),
      h("span", { class: "card-artist", title: artist }, album.year ? `${artist} · ${album.year}` : artist));
  }

  destroy() {
    this.unsubscribe();
    this.resizeObserver.disconnect();
    this.list.destroy();
  }
}
