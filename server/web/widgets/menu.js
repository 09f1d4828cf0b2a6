// A small popup menu, opened by a right click, the keyboard's context-menu
// key or Shift+F10 on a song or an album. One is open at a time; Up and
// Down (Home, End) move between its items, Enter or a click runs one, and
// Escape, Tab, a click elsewhere or a scroll closes it and gives the focus
// back to where it was.

import { h } from "../dom.js";

let open = null; // {element, returnFocus, cleanup}

// items: [{label, action, disabled, checked}] (null entries are skipped);
// an item with `checked` (true or false) is a check box of the menu.
// at: {x, y} (a mouse click) or {anchor: element} (the keyboard).
export function openMenu(items, at, { label = "Actions" } = {}) {
  closeMenu();
  const returnFocus = document.activeElement;
  const buttons = [];
  const element = h("div", { class: "menu", role: "menu", "aria-label": label, tabindex: "-1" });
  for (const item of items) {
    if (!item) continue;
    const checkable = typeof item.checked === "boolean";
    const button = h("button", {
      type: "button",
      class: checkable ? "menu-item menu-check" : "menu-item",
      role: checkable ? "menuitemcheckbox" : "menuitem",
      "aria-checked": checkable ? String(item.checked) : null,
      tabindex: "-1",
      disabled: item.disabled ? true : null,
    }, item.label);
    button.addEventListener("click", () => {
      closeMenu();
      item.action();
    });
    buttons.push(button);
    element.append(button);
  }
  document.body.append(element);
  place(element, at);

  const enabled = () => buttons.filter((b) => !b.disabled);
  const focusAt = (index) => {
    const list = enabled();
    if (list.length) list[(index + list.length) % list.length].focus();
  };
  element.addEventListener("keydown", (event) => {
    const list = enabled();
    const index = list.indexOf(document.activeElement);
    const moves = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: list.length - 1 };
    if (event.key in moves) focusAt(moves[event.key]);
    else if (event.key === "Escape" || event.key === "Tab") closeMenu();
    else if (event.key === " " || event.key === "Enter") {
      if (list[index]) list[index].click();
    } else if (event.key.length === 1) {
      // A letter goes to the next item that begins with it.
      const letter = event.key.toLowerCase();
      const after = [...list.slice(index + 1), ...list.slice(0, index + 1)];
      const found = after.find((b) => b.textContent.trim().toLowerCase().startsWith(letter));
      if (found) found.focus();
    } else {
      return;
    }
    // The menu's keys are the menu's: not the player's shortcuts as well.
    event.preventDefault();
    event.stopPropagation();
  });

  const onPointer = (event) => {
    if (!element.contains(event.target)) closeMenu({ restoreFocus: false });
  };
  const onAway = () => closeMenu({ restoreFocus: false });
  const onScroll = (event) => {
    if (!element.contains(event.target)) onAway();
  };
  setTimeout(() => {
    if (open && open.element !== element) return;
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", onAway);
    window.addEventListener("blur", onAway);
  }, 0);
  open = {
    element,
    returnFocus,
    cleanup() {
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", onAway);
      window.removeEventListener("blur", onAway);
    },
  };
  focusAt(0);
}

export function closeMenu({ restoreFocus = true } = {}) {
  if (!open) return;
  const { element, returnFocus, cleanup } = open;
  open = null;
  cleanup();
  element.remove();
  if (restoreFocus && returnFocus && returnFocus.isConnected) returnFocus.focus();
}

// Keeps the menu inside the window: below and right of the point, or
// flipped where there is no room.
function place(element, at) {
  let x = 0;
  let y = 0;
  if (at && at.anchor) {
    const rect = at.anchor.getBoundingClientRect();
    x = rect.left + Math.min(48, rect.width / 2);
    y = rect.bottom;
  } else if (at) {
    x = at.x;
    y = at.y;
  }
  const { width, height } = element.getBoundingClientRect();
  const margin = 8;
  if (x + width > innerWidth - margin) x = Math.max(margin, x - width);
  if (y + height > innerHeight - margin) y = Math.max(margin, y - height);
  if (at && at.anchor && y < at.anchor.getBoundingClientRect().bottom && y + height > innerHeight - margin) {
    y = Math.max(margin, innerHeight - margin - height);
  }
  element.style.left = `${Math.round(x)}px`;
  element.style.top = `${Math.round(y)}px`;
}

// Calls open(event, target) for a right click on an element matching
// `selector` inside `container`, and for the context-menu key or Shift+F10
// while one (or the container, with `focused()` naming the element then) has
// the focus.
export function onContextMenu(container, selector, openFor, focused = () => null) {
  const targetOf = (event) => event.target.closest(selector) || (event.target === container ? focused() : null);
  let fromKey = false;
  container.addEventListener("keydown", (event) => {
    if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      const target = targetOf(event);
      if (!target) return;
      event.preventDefault();
      // The web view may still send a contextmenu event for the same key.
      fromKey = true;
      setTimeout(() => (fromKey = false), 0);
      openFor(target, { anchor: target });
    }
  });
  container.addEventListener("contextmenu", (event) => {
    const target = targetOf(event);
    if (!target) return;
    event.preventDefault();
    if (fromKey) return;
    const byMouse = event.button === 2 || event.clientX !== 0 || event.clientY !== 0;
    openFor(target, byMouse ? { x: event.clientX, y: event.clientY } : { anchor: target });
  });
}
