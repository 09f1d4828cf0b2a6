// index.html names every module the page loads in a modulepreload link, so
// the web view asks for them all at once instead of one level of imports
// after another: the list must hold each module main.js reaches through its
// imports, and nothing else (a name left behind by a module that is
// gone would be a request for a file that is not there).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { posix } from "node:path";
import { test } from "node:test";

const web = new URL("../../server/web/", import.meta.url);
const read = (name) => readFileSync(new URL(name, web), "utf8");

// The modules `entry` imports, directly or not, by their paths in
// server/web/, `entry` itself left out.
function importedModules(entry) {
  const found = new Set();
  const visit = (name) => {
    const source = read(name);
    const specifiers = [
      ...source.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s*["']([^"']+)["']/gm),
      ...source.matchAll(/^\s*import\s*["']([^"']+)["']/gm),
      ...source.matchAll(/\bimport\(\s*["']([^"']+)["']\s*\)/g),
    ].map((match) => match[1]);
    for (const specifier of specifiers) {
      assert.match(specifier, /^\.\.?\//, `${name} imports ${specifier}, not a file of the interface`);
      const path = posix.normalize(posix.join(posix.dirname(name), specifier));
      if (!found.has(path)) {
        found.add(path);
        visit(path);
      }
    }
  };
  visit(entry);
  found.delete(entry);
  return found;
}

test("index.html preloads exactly the modules main.js imports", () => {
  const page = read("index.html");
  const preloaded = [...page.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.match(page, /<script type="module" src="main.js"><\/script>/);
  const imported = importedModules("main.js");
  assert.ok(imported.has("app.js") && imported.has("pages/songs.js"), "the import graph was not followed");
  assert.equal(new Set(preloaded).size, preloaded.length, "a module is named twice");
  assert.deepEqual([...preloaded].sort(), [...imported].sort());
});
