// A scrolling list that keeps only the rows in view (plus a margin) in the
// DOM, so a list of 100,000 rows scrolls as smoothly as one of 100. Rows
// have one fixed height; each is an absolutely placed element, reused as it
// scrolls out of view, filled by the caller's renderRow(index, element).

export class VirtualList {
  constructor(scroller, { rowHeight, renderRow, createRow, onRange, overscan = 6 }) {
    this.scroller = scroller;
    this.rowHeight = rowHeight;
    this.renderRow = renderRow;
    this.createRow = createRow || (() => document.createElement("div"));
    this.onRange = onRange || (() => {});
    this.overscan = overscan;
    this.count = 0;
    this.rows = new Map(); // index -> element
    this.spare = [];
    this.frame = 0;

    scroller.classList.add("vlist");
    this.spacer = document.createElement("div");
    this.spacer.className = "vlist-spacer";
    scroller.append(this.spacer);

    this.onScroll = () => this.schedule();
    scroller.addEventListener("scroll", this.onScroll, { passive: true });
    this.resizeObserver = new ResizeObserver(() => this.schedule());
    this.resizeObserver.observe(scroller);
  }

  setCount(count) {
    if (count === this.count) return;
    this.count = count;
    this.spacer.style.height = `${count * this.rowHeight}px`;
    for (const [index, row] of this.rows) {
      if (index >= count) this.recycle(index, row);
    }
    this.schedule();
  }

  setRowHeight(rowHeight) {
    if (rowHeight === this.rowHeight) return;
    const first = Math.floor(this.scroller.scrollTop / this.rowHeight);
    this.rowHeight = rowHeight;
    this.spacer.style.height = `${this.count * rowHeight}px`;
    this.scroller.scrollTop = first * rowHeight;
    for (const [index, row] of this.rows) this.place(index, row);
    this.schedule();
  }

  // Renders every row in the DOM again (their data arrived or changed).
  refresh() {
    for (const [index, row] of this.rows) this.renderRow(index, row);
  }

  // Makes every row anew with createRow (their columns changed), then
  // fills those in view.
  rebuild() {
    for (const row of this.rows.values()) row.remove();
    this.rows.clear();
    this.spare = [];
    this.update();
  }

  // The rows currently in view, as [first, last].
  visibleRange() {
    const top = this.scroller.scrollTop;
    const height = this.scroller.clientHeight;
    const first = Math.floor(top / this.rowHeight);
    const last = Math.min(this.count - 1, Math.ceil((top + height) / this.rowHeight) - 1);
    return [first, last];
  }

  // Scrolls so that row `index` is in view, moving as little as needed.
  scrollToIndex(index) {
    const top = index * this.rowHeight;
    const bottom = top + this.rowHeight;
    const view = this.scroller;
    if (top < view.scrollTop) view.scrollTop = top;
    else if (bottom > view.scrollTop + view.clientHeight) view.scrollTop = bottom - view.clientHeight;
    this.update();
  }

  rowAt(index) {
    return this.rows.get(index);
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.update();
    });
  }

  update() {
    if (this.frame) {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
    }
    const [visibleFirst, visibleLast] = this.visibleRange();
    const first = Math.max(0, visibleFirst - this.overscan);
    const last = Math.min(this.count - 1, visibleLast + this.overscan);
    for (const [index, row] of this.rows) {
      if (index < first || index > last) this.recycle(index, row);
    }
    for (let index = first; index <= last; index++) {
      if (this.rows.has(index)) continue;
      const row = this.spare.pop() || this.createRow();
      row.classList.add("vlist-row");
      row.style.height = `${this.rowHeight}px`;
      this.place(index, row);
      this.rows.set(index, row);
      this.renderRow(index, row);
      if (!row.isConnected) this.scroller.append(row);
    }
    if (last >= first) this.onRange(first, last);
  }

  place(index, row) {
    row.style.height = `${this.rowHeight}px`;
    row.style.transform = `translateY(${index * this.rowHeight}px)`;
  }

  recycle(index, row) {
    this.rows.delete(index);
    row.remove();
    this.spare.push(row);
  }

  destroy() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.scroller.removeEventListener("scroll", this.onScroll);
    this.resizeObserver.disconnect();
    this.rows.clear();
    this.spare = [];
  }
}
