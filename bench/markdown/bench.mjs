#!/usr/bin/env node
// Prints the time of the page's markdown renderer beside marked (npm, installed in tests/web) on
// the same input, as the process's CPU time (best of interleaved rounds): a fixed 1 MiB mixed
// answer, a 1 MiB answer of many short fenced blocks (40 lines of code each, a sentence between),
// the growth of both from 64 KiB to 1 MiB, and the inputs that would be quadratic for a
// backtracking renderer. The machine's load is printed beside the figures: run it quiet, pinned
// (`taskset -c N`).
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

const CODE = [
  "import { readFile } from \"node:fs/promises\";",
  "",
  "// Reads a file of key = value lines; # starts a comment.",
  "export async function loadConfig(path, defaults = {}) {",
  "  const text = await readFile(path, \"utf8\");",
  "  const result = { ...defaults };",
  "  for (const [index, raw] of text.split(\"\\n\").entries()) {",
  "    const line = raw.trim();",
  "    if (line === \"\" || line.startsWith(\"#\")) continue;",
  "    const at = line.indexOf(\"=\");",
  "    if (at < 0) throw new Error(`line ${index + 1}: no value`);",
  "    const key = line.slice(0, at).trim();",
  "    result[key] = parseValue(line.slice(at + 1).trim());",
  "  }",
  "  return result;",
  "}",
  "",
  "function parseValue(value) {",
  "  if (value === \"true\" || value === \"false\") return value === \"true\";",
  "  const number = Number(value);",
  "  if (!Number.isNaN(number) && value !== \"\") return number;",
  "  return value.replace(/^\"|\"$/g, \"\");",
  "}",
  "",
  "export function merge(a, b) {",
  "  const out = { ...a };",
  "  for (const key of Object.keys(b)) {",
  "    if (typeof b[key] === \"object\" && b[key] !== null && !Array.isArray(b[key])) {",
  "      out[key] = merge(a[key] ?? {}, b[key]);",
  "    } else {",
  "      out[key] = b[key];",
  "    }",
  "  }",
  "  return out;",
  "}",
  "",
  "const limits = { min: 1, max: 64 };",
  "export const clamp = (n) => Math.min(limits.max, Math.max(limits.min, n));",
  "export const isLimit = (n) => n <= limits.min || n >= limits.max;",
  "export default loadConfig;",
].join("\n");
const FENCES = "```js\n" + CODE + "\n```\n\nThen the loader reads the next file and checks each value before it is used.\n\n";

const repeated = (unit, bytes) => unit.repeat(Math.ceil(bytes / unit.length)).slice(0, bytes);
const ours = (text) => markdown(text);
const theirs = (text) => marked.parse(text);

function cpuMs() {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
}

// The best CPU time of each function over interleaved rounds, after a warm-up call of each.
function best(fns, text, rounds = 9) {
  const times = fns.map((fn) => { fn(text); return Infinity; });
  for (let i = 0; i < rounds; i++) {
    fns.forEach((fn, k) => {
      const t0 = cpuMs();
      fn(text);
      times[k] = Math.min(times[k], cpuMs() - t0);
    });
  }
  return times;
}

const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const MiB = 1 << 20;
for (const [name, unit] of [["mixed answer", BLOCK], ["answer of many short fenced blocks", FENCES]]) {
  const [a, b] = best([ours, theirs], repeated(unit, MiB));
  console.log(`1 MiB ${name}: markdown ${a.toFixed(1)} ms, marked ${b.toFixed(1)} ms, ratio ${(a / b).toFixed(2)} (target <= 0.5)  load ${load()}`);
}

for (const [name, unit] of [["mixed", BLOCK], ["fenced blocks", FENCES]]) {
  console.log(`growth (${name}, markdown):`);
  let previous = null;
  for (const kib of [64, 128, 256, 512, 1024]) {
    const [ms] = best([ours], repeated(unit, kib * 1024));
    const step = previous ? `  x${(ms / previous).toFixed(2)} for x2 input` : "";
    console.log(`  ${String(kib).padStart(4)} KiB  ${ms.toFixed(2).padStart(8)} ms  ${(ms / kib * 1024).toFixed(1)} ms/MiB${step}`);
    previous = ms;
  }
}

console.log("inputs that are quadratic for a backtracking renderer (64 KiB):");
for (const [name, text] of [
  ['"[" repeated', "[".repeat(65536)],
  ['"[a](http://x" repeated', "[a](http://x".repeat(Math.ceil(65536 / 12))],
  ['"*" repeated', "*".repeat(65536)],
  ['"`" repeated', "`".repeat(65536)],
  ['"- " + spaces', "- " + " ".repeat(65534)],
]) {
  console.log(`  ${name.padEnd(26)} ${best([ours], text)[0].toFixed(2)} ms`);
}
