#!/usr/bin/env node
// Writes site/icons.svg: the interface's icon symbols, taken from npm's lucide-static@1.40.0
// (installed by `npm ci` in tests/web), with the icon set's licence texts in its metadata.
// Usage: node scripts/build-icon-sprite.mjs [output]   (default: site/icons.svg)
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const top = join(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(top, "tests/web/package.json"));
const packageDir = dirname(require.resolve("lucide-static/package.json"));
const { version } = JSON.parse(readFileSync(join(packageDir, "package.json"), "utf8"));
const EXPECTED_VERSION = "1.40.0";
if (version !== EXPECTED_VERSION) throw new Error(`lucide-static ${version} found, ${EXPECTED_VERSION} expected`);

export const ICONS = [
  "activity", "arrow-left", "arrow-right", "arrow-up", "bot", "check", "circle-check", "circle-help",
  "circle-stop", "cloud", "cpu", "download", "ellipsis", "file-text", "folder", "globe", "hard-drive",
  "laptop", "lock-keyhole", "menu", "message-circle", "monitor", "mouse-pointer-click", "package",
  "paperclip", "pencil", "plus", "refresh-cw", "search", "send", "server", "settings", "shield-check",
  "sparkles", "terminal", "triangle-alert", "upload", "user", "users", "workflow", "x",
];
// Only outline geometry: the page's icon style supplies stroke and fill.
const SHAPES = new Set(["path", "circle", "rect", "line", "polyline", "polygon", "ellipse"]);
const DROPPED_ATTRIBUTES = new Set(["key", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin"]);

const xml = (text) => String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

// The drawing of one icon: the shape elements of icons/<name>.svg with their attributes.
function iconShapes(name) {
  const source = readFileSync(join(packageDir, "icons", `${name}.svg`), "utf8");
  const body = source.slice(source.indexOf(">", source.indexOf("<svg")) + 1, source.lastIndexOf("</svg>"));
  const shapes = [];
  for (const match of body.matchAll(/<([a-z]+)((?:\s+[a-z0-9-]+="[^"]*")*)\s*\/>/g)) {
    const attributes = {};
    for (const [, key, value] of match[2].matchAll(/([a-z0-9-]+)="([^"]*)"/g)) attributes[key] = value;
    shapes.push([match[1], attributes]);
  }
  const leftover = body.replace(/<!--[\s\S]*?-->/g, "").replace(/<([a-z]+)((?:\s+[a-z0-9-]+="[^"]*")*)\s*\/>/g, "").trim();
  if (leftover) throw new Error(`icon ${name}: unexpected markup ${leftover.slice(0, 60)}`);
  return shapes;
}
const licence = readFileSync(join(packageDir, "LICENSE"), "utf8").replace(/\r\n/g, "\n").trim();

const lines = [
  '<svg xmlns="http://www.w3.org/2000/svg">',
  "<metadata>",
  `Icon drawings from Lucide ${version} (lucide-static), https://lucide.dev`,
  xml(licence),
  "</metadata>",
  "<defs>",
];
for (const name of ICONS) {
  const shapes = iconShapes(name);
  lines.push(`<symbol id="icon-${name}" viewBox="0 0 24 24">`);
  for (const [tag, attributes] of shapes) {
    if (!SHAPES.has(tag)) throw new Error(`icon ${name}: unexpected element ${tag}`);
    const attrs = Object.entries(attributes)
      .filter(([key]) => !DROPPED_ATTRIBUTES.has(key))
      .map(([key, value]) => ` ${key}="${xml(value)}"`)
      .join("");
    lines.push(`<${tag}${attrs}/>`);
  }
  lines.push("</symbol>");
}
lines.push("</defs>", "</svg>", "");

const output = process.argv[2] || join(top, "site/icons.svg");
writeFileSync(output, lines.join("\n").replace(/\n/g, "\r\n"));
console.log(`wrote ${output}: ${ICONS.length} symbols`);
