// Every module of the interface parses and links (each name it imports is
// exported where it looks), as the web view will need them to. The modules
// touch the page only when called, except app.js, which starts the player
// at once and so fails here only for want of a page.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { test } from "node:test";

const web = new URL("../../server/web/", import.meta.url);
const modules = [
  ...readdirSync(web).filter((f) => f.endsWith(".js")),
  ...readdirSync(new URL("views/", web)).filter((f) => f.endsWith(".js")).map((f) => `views/${f}`),
];

test("every module parses and links", async () => {
  assert.ok(modules.includes("app.js") && modules.includes("views/songs.js"));
  for (const name of modules) {
    try {
      await import(new URL(name, web));
    } catch (error) {
      assert.ok(name === "app.js" && error instanceof ReferenceError, `${name}: ${error}`);
    }
  }
});
