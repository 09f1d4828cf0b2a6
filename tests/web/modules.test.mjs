// Every module of the interface parses and links (each name it imports is
// exported where it looks), as the web view will need them to, and none
// touches the page on import: app.js starts only when main.js calls it.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { test } from "node:test";

const web = new URL("../../server/web/", import.meta.url);
const modules = readdirSync(web, { recursive: true })
  .filter((name) => name.endsWith(".js") && name !== "main.js")
  .sort();

test("every module parses and links without a page", async () => {
  assert.ok(modules.includes("app.js") && modules.includes("pages/songs.js"));
  for (const name of modules) {
    await assert.doesNotReject(import(new URL(name, web)), name);
  }
});
