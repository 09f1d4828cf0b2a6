// The page's store: values round-trip as JSON under the "tamsel." names, and
// a store that is off, full, throwing or hand-edited gives undefined or a
// failed write, never an exception.
import assert from "node:assert/strict";
import { test } from "node:test";

import { SettingsGroup, Store } from "../../server/web/storage.js";

class MapStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.map.set(key, String(value));
  }
  removeItem(key) {
    this.map.delete(key);
  }
}

// localStorage with every call throwing, as a web view with storage turned
// off or a store over its quota has it.
const throwing = (name) => ({
  getItem() {
    throw new DOMException("denied", name);
  },
  setItem() {
    throw new DOMException("full", name);
  },
  removeItem() {
    throw new DOMException("denied", name);
  },
});

test("values round-trip as JSON under the prefixed name", () => {
  const backing = new MapStorage();
  const store = new Store(backing);
  for (const value of [0.4, true, "all", { ids: [1, 2], position: 1 }, null]) {
    assert.equal(store.set("value", value), true);
    assert.deepEqual(store.get("value"), value);
  }
  assert.equal(backing.getItem("tamsel.value"), "null");
  store.remove("value");
  assert.equal(backing.getItem("tamsel.value"), null);
  assert.equal(store.get("value"), undefined);
});

test("a store that is missing, off, full or holds garbage never throws", () => {
  const cases = [
    { name: "no storage at all", backing: null },
    { name: "storage turned off", backing: throwing("SecurityError") },
    { name: "storage full", backing: throwing("QuotaExceededError") },
    { name: "not JSON", backing: new MapStorage({ "tamsel.queue": "{ids: [1" }), writes: true },
    { name: "a non-string from a stand-in", backing: { getItem: () => 42, setItem() {}, removeItem() {} }, writes: true },
  ];
  for (const c of cases) {
    const store = new Store(c.backing);
    assert.equal(store.get("queue"), undefined, c.name);
    assert.equal(store.set("queue", { ids: [1] }), Boolean(c.writes), c.name);
    assert.doesNotThrow(() => store.remove("queue"), c.name);
  }
  // A value JSON cannot write (a cycle) fails like a full store.
  const cyclic = {};
  cyclic.self = cyclic;
  assert.equal(new Store(new MapStorage()).set("view", cyclic), false);
});

test("the page's localStorage is the default, and a page whose storage throws on sight gets a store that keeps nothing", () => {
  const backing = new MapStorage();
  Object.defineProperty(globalThis, "localStorage", { value: backing, configurable: true });
  try {
    new Store().set("volume", 0.5);
    assert.equal(backing.getItem("tamsel.volume"), "0.5");
    Object.defineProperty(globalThis, "localStorage", {
      get() {
        throw new DOMException("denied", "SecurityError");
      },
      configurable: true,
    });
    const store = new Store();
    assert.equal(store.set("volume", 0.5), false);
    assert.equal(store.get("volume"), undefined);
  } finally {
    delete globalThis.localStorage;
  }
});

test("a settings group reads back what was set and ignores a saved value of the wrong shape", () => {
  const backing = new MapStorage({ "tamsel.view": JSON.stringify({ songSort: "-title" }) });
  const view = new SettingsGroup(new Store(backing), "view");
  assert.equal(view.get("songSort"), "-title");
  assert.equal(view.get("constructor"), undefined, "only the group's own keys");
  view.set("albumSort", "-year");
  assert.deepEqual(JSON.parse(backing.getItem("tamsel.view")), { songSort: "-title", albumSort: "-year" });

  for (const saved of ["[1, 2]", '"text"', "null", "{"]) {
    const group = new SettingsGroup(new Store(new MapStorage({ "tamsel.view": saved })), "view");
    assert.equal(group.get("songSort"), undefined, saved);
    group.set("songSort", "title");
    assert.equal(group.get("songSort"), "title", saved);
  }
});
