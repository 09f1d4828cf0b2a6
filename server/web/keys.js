// Keyboard shortcuts: Space plays or pauses, Left and Right seek, Shift with
// them seeks further, Ctrl+F (or "/") goes to the search box. Keys typed into
// a text field stay the field's, and a slider keeps its own arrow keys.

const SEEK_SECONDS = 5;
const LONG_SEEK_SECONDS = 30;

function isTextEntry(element) {
  if (!element) return false;
  if (element.isContentEditable) return true;
  if (element.tagName === "TEXTAREA" || element.tagName === "SELECT") return true;
  if (element.tagName !== "INPUT") return false;
  return !["button", "checkbox", "radio", "range", "reset", "submit", "color", "file"].includes(
    element.type,
  );
}

export function connectKeys({ player, search }) {
  document.addEventListener("keydown", (event) => {
    if (event.defaultPrevented || event.altKey || event.metaKey) return;
    const target = event.target;

    if (event.ctrlKey && !event.shiftKey && event.key.toLowerCase() === "f") {
      event.preventDefault();
      search.focus();
      search.select();
      return;
    }
    if (event.ctrlKey) return;

    if (isTextEntry(target)) {
      if (event.key === "Escape" && target === search) {
        if (search.value) {
          search.value = "";
          search.dispatchEvent(new Event("input"));
        } else {
          search.blur();
        }
      }
      return;
    }

    switch (event.key) {
      case " ":
      case "Spacebar":
        // Also on a focused button: Space is play/pause everywhere but in text,
        // and Enter still presses the button.
        event.preventDefault();
        player.toggle();
        break;
      case "ArrowLeft":
      case "ArrowRight": {
        if (target && target.type === "range") return;
        event.preventDefault();
        const step = event.shiftKey ? LONG_SEEK_SECONDS : SEEK_SECONDS;
        player.seekBy(event.key === "ArrowLeft" ? -step : step);
        break;
      }
      case "/":
        event.preventDefault();
        search.focus();
        search.select();
        break;
      default:
        break;
    }
  });

  // A button pressed with the mouse keeps the focus; a Space that follows must
  // not press it again once it is released.
  document.addEventListener("keyup", (event) => {
    if (event.key === " " && !isTextEntry(event.target)) event.preventDefault();
  });
}
