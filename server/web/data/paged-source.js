// A long list from the API, fetched lazily a page at a time by offset and
// limit, so a list of 100,000 tracks is never held whole: pages are fetched
// as they are looked at and the least recently used are dropped again. The
// queue does not play from the pages (their positions shift when the
// library changes): it takes the list's ids through fetchIds (see
// id-source.js).

const MAX_PAGES = 300;

export class PagedSource {
  // fetchPage(offset, limit) resolves to {total, items}; fetchIds(), where
  // given, to {total, ids}: every item's id, in the list's order.
  constructor(fetchPage, { pageSize = 100, fetchIds } = {}) {
    this.fetchPage = fetchPage;
    if (fetchIds) this.fetchIds = fetchIds;
    this.pageSize = pageSize;
    this.total = null; // unknown until the first page arrives
    this.pages = new Map(); // page number -> items, in least-recently-used order
    this.stale = new Map(); // pages from before the last invalidate(), shown until replaced
    this.pending = new Map(); // page number -> promise
    this.listeners = new Set();
    this.generation = 0;
  }

  // Calls `listener` whenever a page arrives or the total changes.
  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // The item at `index` if its page is here (or was, before the library
  // changed), else undefined.
  get(index) {
    const number = Math.floor(index / this.pageSize);
    const page = this.pages.get(number);
    if (!page) {
      const old = this.stale.get(number);
      return old ? old[index - number * this.pageSize] : undefined;
    }
    this.pages.delete(number);
    this.pages.set(number, page);
    return page[index - number * this.pageSize];
  }

  // Resolves to the item at `index` (undefined past the end).
  async load(index) {
    if (this.total === null) await this.loadPage(0);
    if (index < 0 || index >= this.total) return undefined;
    const number = Math.floor(index / this.pageSize);
    if (!this.pages.has(number)) await this.loadPage(number);
    return this.get(index);
  }

  // Fetches the pages covering first..last that are not here yet.
  request(first, last) {
    const from = Math.max(0, Math.floor(first / this.pageSize));
    const to = Math.floor(Math.max(first, last) / this.pageSize);
    for (let number = from; number <= to; number++) {
      if (this.total !== null && number * this.pageSize >= this.total) break;
      if (!this.pages.has(number)) this.loadPage(number).catch(() => {});
    }
  }

  loadPage(number) {
    if (this.pages.has(number)) return Promise.resolve();
    const inFlight = this.pending.get(number);
    if (inFlight) return inFlight;
    const generation = this.generation;
    const promise = this.fetchPage(number * this.pageSize, this.pageSize)
      .then(({ total, items }) => {
        if (generation !== this.generation) return;
        this.pages.set(number, items);
        this.stale.delete(number);
        while (this.pages.size > MAX_PAGES) this.pages.delete(this.pages.keys().next().value);
        this.total = total;
        this.emit();
      })
      .finally(() => {
        if (this.pending.get(number) === promise) this.pending.delete(number);
      });
    this.pending.set(number, promise);
    return promise;
  }

  // The library changed: every page is fetched anew as it is looked at, and
  // until then the old one is shown, so a list does not blank out while a
  // scan commits batch after batch.
  invalidate() {
    this.generation++;
    this.stale = this.pages;
    this.pages = new Map();
    this.pending.clear();
    // A list with no rows known (it was empty, or its first page was still on
    // its way) has no rows in view to ask for their pages again: it asks for
    // its first page itself, or it would stay empty.
    if (!this.total) this.loadPage(0).catch(() => {});
    this.emit();
  }

  emit() {
    for (const listener of this.listeners) listener();
  }
}

// A list that is already whole (an album's tracks), with the same interface.
export class ArraySource {
  constructor(items) {
    this.items = items;
    this.total = items.length;
  }
  get(index) {
    return this.items[index];
  }
  async load(index) {
    return this.items[index];
  }
  request() {}
  subscribe() {
    return () => {};
  }
}
