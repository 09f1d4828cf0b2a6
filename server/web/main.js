// The page's entry point: starts the player once its modules are loaded
// (module scripts run after the document is parsed, so its elements are there).
import { start } from "./app.js";

start();
