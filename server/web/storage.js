// What the interface keeps across restarts, in the web view's localStorage,
// as JSON under names that start with "tamsel.". The store may be turned off,
// full or hand-edited: reading what is missing or not JSON gives undefined,
// and a write that fails leaves the value for this session only, so neither
// ever stops the page.

const PREFIX = "tamsel.";

function pageStorage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null; // storage turned off: even looking at it throws
  }
}

export class Store {
  // backing: an object with getItem, setItem and removeItem (localStorage,
  // or a stand-in), or null for a store that keeps nothing.
  constructor(backing = pageStorage(), prefix = PREFIX) {
    this.backing = backing;
    this.prefix = prefix;
  }

  // The value saved under `name`, or undefined when there is none or it is
  // not JSON.
  get(name) {
    let text = null;
    try {
      text = this.backing ? this.backing.getItem(this.prefix + name) : null;
    } catch {
      return undefined;
    }
    if (typeof text !== "string") return undefined;
    try {
      return JSON.parse(text);
    } catch {
      return undefined;
    }
  }

  // Saves `value` as JSON under `name`; false when it could not be written.
  set(name, value) {
    try {
      if (!this.backing) return false;
      this.backing.setItem(this.prefix + name, JSON.stringify(value));
      return true;
    } catch {
      return false;
    }
  }

  remove(name) {
    try {
      if (this.backing) this.backing.removeItem(this.prefix + name);
    } catch {
      // Nothing kept to take out.
    }
  }
}

// A few settings kept together under one name as one object ({songSort,
// albumSort}): get(key) is undefined for a key never set or a saved value
// that is not an object; set(key, value) writes the whole object again.
export class SettingsGroup {
  constructor(store, name) {
    this.store = store;
    this.name = name;
    const saved = store.get(name);
    this.values = saved && typeof saved === "object" && !Array.isArray(saved) ? saved : {};
  }

  get(key) {
    return Object.hasOwn(this.values, key) ? this.values[key] : undefined;
  }

  set(key, value) {
    this.values = { ...this.values, [key]: value };
    this.store.set(this.name, this.values);
  }
}
