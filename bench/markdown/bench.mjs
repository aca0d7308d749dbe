#!/usr/bin/env node
// Prints the time of the page's markdown renderer on a fixed 1 MiB mixed answer beside marked
// (npm, installed in tests/web) on the same input, its growth from 64 KiB to 1 MiB, and the
// inputs that would be quadratic for a backtracking renderer.
// Usage: node bench/markdown/bench.mjs      (after `npm ci` in tests/web)
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const top = join(dirname(fileURLToPath(import.meta.url)), "../..");
const appJs = readFileSync(join(top, "site/app.js"), "utf8");
// The safe-rendering section of the page script is self-contained: evaluate it alone.
const section = appJs.slice(appJs.indexOf("/* 4. Safe rendering"), appJs.indexOf("/* 5. Hosted API client"));
const { markdown } = new Function(`const ICON_NAMES = []; const ICON_SPRITE = ""; /*${section}\nreturn { markdown };`)();
const require = createRequire(join(top, "tests/web/package.json"));
const { marked } = await import(pathToFileURL(require.resolve("marked")).href);

const BLOCK = [
  "## Findings", "",
  "The review found **three issues** and one *minor* note; see [the guide](https://docs.example.test/guide?a=1&b=2).",
  "", "- first point with `inline code`", "- second point", "- third point", "",
  "1. step one", "2. step two", "",
  "```js", "function add(a, b) {", "  return a + b; // <sum>", "}", "```", "",
  "A closing paragraph with some plain words to read, and a link to [docs](http://example.test/x).", "",
].join("\n");

function input(bytes) {
  return BLOCK.repeat(Math.ceil(bytes / BLOCK.length)).slice(0, bytes);
}

function time(fn, text, rounds = 5) {
  fn(text); // warm-up
  let best = Infinity;
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    fn(text);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return best;
}

const MiB = 1 << 20;
const big = input(MiB);
const ours = time(markdown, big);
const theirs = time((t) => marked.parse(t), big);
console.log(`1 MiB mixed answer: markdown ${ours.toFixed(1)} ms, marked ${theirs.toFixed(1)} ms, ratio ${(ours / theirs).toFixed(2)} (target <= 1.0)`);

console.log("growth (markdown):");
let previous = null;
for (const kib of [64, 128, 256, 512, 1024]) {
  const ms = time(markdown, input(kib * 1024));
  const step = previous ? `  x${(ms / previous).toFixed(2)} for x2 input` : "";
  console.log(`  ${String(kib).padStart(4)} KiB  ${ms.toFixed(2).padStart(8)} ms  ${(ms / kib * 1024).toFixed(1)} ms/MiB${step}`);
  previous = ms;
}

console.log("inputs that are quadratic for a backtracking renderer (64 KiB):");
for (const [name, text] of [
  ['"[" repeated', "[".repeat(65536)],
  ['"[a](http://x" repeated', "[a](http://x".repeat(Math.ceil(65536 / 12))],
  ['"*" repeated', "*".repeat(65536)],
  ['"`" repeated', "`".repeat(65536)],
  ['"- " + spaces', "- " + " ".repeat(65534)],
]) {
  console.log(`  ${name.padEnd(26)} ${time(markdown, text).toFixed(2)} ms`);
}
