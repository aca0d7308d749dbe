// The twelve assets of the desktop program as the shell serves them, with the security policy
// that goes with them. This is the one place that knows how the assets are made: buildAssets()
// takes them from the build's asset tool (corvel-assets manifest) when the tool is in the tree,
// and otherwise processes the sources itself with the same steps.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const TOP = join(dirname(fileURLToPath(import.meta.url)), "../../..");

// Build inputs in the order of the front-end file list, relative to the repository.
export const FRONT_END_FILES = [
  "site/app.html", "site/app.js", "site/app.css", "site/app-studio.css", "site/style.css",
  "apps/desktop/ui/config.js", "apps/desktop/ui/desktop-support.html", "apps/desktop/ui/desktop-support.js",
  "site/mark.png", "site/favicon.png", "site/apple-touch-icon.png", "site/icons.svg",
];

const MEDIA_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export const SCRIPT_NONCE_PLACEHOLDER = "__CORVEL_SCRIPT_NONCE__";
export const STYLE_NONCE_PLACEHOLDER = "__CORVEL_STYLE_NONCE__";
// The shell's own IPC origins in connect-src: none, its bridge is a script-message handler.
const IPC_SOURCES = [];

// Placeholders of ui/config.template.js (and of the support page's mailbox), each standing
// inside a double-quoted string (or attribute) of its file.
export const SETTING_PLACEHOLDERS = {
  apiUrl: "@API_URL@",
  googleClientId: "@GOOGLE_CLIENT_ID@",
  appleServicesId: "@APPLE_SERVICES_ID@",
  supportEmail: "@SUPPORT_EMAIL@",
  manualDownloadUrl: "@MANUAL_DOWNLOAD_URL@",
};

export const DEFAULT_SETTINGS = {
  apiUrl: "",
  googleClientId: "",
  appleServicesId: "",
  supportEmail: "support@corvel.test",
  manualDownloadUrl: "https://downloads.corvel.test/latest",
};

function fillTemplate(text, settings, quote) {
  let out = text;
  for (const [key, placeholder] of Object.entries(SETTING_PLACEHOLDERS)) {
    out = out.split(placeholder).join(quote(String(settings[key] ?? "")));
  }
  return out;
}

const jsStringBody = (value) => JSON.stringify(value).slice(1, -1).replace(/</g, "\\u003c");
const htmlAttribute = (value) => value.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

export function renderConfig(settings) {
  const template = readFileSync(join(TOP, "apps/desktop/ui/config.template.js"), "utf8");
  return fillTemplate(template, settings, jsStringBody);
}

// SHA-256 source expression over the script's LF form.
export function scriptHash(text) {
  const digest = createHash("sha256").update(text.replace(/\r\n/g, "\n"), "utf8").digest("base64");
  return `'sha256-${digest}'`;
}

// HTML as the build writes it back: LF line endings, nonce placeholders on inline elements.
function processHtml(text) {
  let html = text.replace(/\r\n/g, "\n");
  const inlineScriptHashes = [];
  html = html.replace(/<style(\s[^>]*)?>/g, (tag, attrs = "") => `<style${attrs} nonce="${STYLE_NONCE_PLACEHOLDER}">`);
  html = html.replace(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/g, (whole, attrs = "", body) => {
    if (/\ssrc=/.test(attrs)) return whole;
    inlineScriptHashes.push(scriptHash(body));
    return `<script${attrs} nonce="${SCRIPT_NONCE_PLACEHOLDER}">${body}</script>`;
  });
  return { html, inlineScriptHashes };
}

export function apiOrigin(apiUrl) {
  try {
    return new URL(apiUrl).origin;
  } catch {
    return null;
  }
}

export function basePolicy(apiUrl) {
  const connect = ["'self'", ...IPC_SOURCES];
  const origin = apiOrigin(apiUrl);
  if (origin) connect.push(origin);
  return [
    "default-src 'self'", "base-uri 'none'", "object-src 'none'", "frame-ancestors 'none'",
    "script-src 'self'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data:",
    `connect-src ${connect.join(" ")}`,
  ].join("; ");
}

// The processed asset set: {assets: Map(key -> {mediaType, body}), policy, scriptHashes,
// pageHashes, scriptNoncePlaceholder, styleNoncePlaceholder}.
export function buildAssets(overrides = {}) {
  const tool = assetTool();
  return tool ? assetsFromManifest(tool, overrides) : assetsFromSources(overrides);
}

// Build-setting names of the asset tool for the harness's settings.
const SETTING_NAMES = {
  apiUrl: "API_URL", googleClientId: "GOOGLE_CLIENT_ID", appleServicesId: "APPLE_SERVICES_ID",
  supportEmail: "SUPPORT_EMAIL", manualDownloadUrl: "MANUAL_DOWNLOAD_URL",
};
const TOOL_SOURCE = join(TOP, "apps/desktop/tools/assets/main.cpp");
const TOOL_BUILD = join(TOP, "build/web-assets");

// The asset tool and its settings file, built once (under a lock shared by the test files) when
// no build holds it yet; null while the tool is not part of the tree.
function assetTool() {
  if (process.env.CORVEL_ASSETS) {
    return { binary: process.env.CORVEL_ASSETS, settings: process.env.CORVEL_ASSETS_SETTINGS };
  }
  if (!existsSync(TOOL_SOURCE)) return null;
  for (const build of ["build/test", "build/dev", "build/web-assets"]) {
    const binary = join(TOP, build, "apps/desktop/tools/assets/corvel-assets");
    const settings = join(TOP, build, "generated/settings.json");
    if (existsSync(binary) && existsSync(settings) && statSync(binary).mtimeMs >= statSync(TOOL_SOURCE).mtimeMs) return { binary, settings };
  }
  const lock = TOOL_BUILD + ".lock";
  mkdirSync(dirname(lock), { recursive: true });
  for (;;) {
    try {
      mkdirSync(lock);
      break;
    } catch {
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 500);
      if (!existsSync(lock)) return assetTool();
    }
  }
  try {
    execFileSync("cmake", ["-S", TOP, "-B", TOOL_BUILD, "-G", "Ninja", "-DCORVEL_GUI=OFF", "-DCORVEL_TESTS=OFF"], { stdio: "ignore" });
    execFileSync("cmake", ["--build", TOOL_BUILD, "--target", "corvel-assets"], { stdio: "ignore" });
  } finally {
    rmSync(lock, { recursive: true, force: true });
  }
  return { binary: join(TOOL_BUILD, "apps/desktop/tools/assets/corvel-assets"), settings: join(TOOL_BUILD, "generated/settings.json") };
}

function assetsFromManifest(tool, overrides) {
  const settings = { ...DEFAULT_SETTINGS, ...overrides };
  const out = mkdtempSync(join(tmpdir(), "corvel-assets-"));
  try {
    const sets = Object.entries(SETTING_NAMES).flatMap(([key, name]) => ["--set", `${name}=${settings[key]}`]);
    execFileSync(tool.binary, ["manifest", "--desktop", join(TOP, "apps/desktop"), "--settings", tool.settings, "--out-dir", out, ...sets], { stdio: ["ignore", "ignore", "pipe"] });
    const manifest = JSON.parse(readFileSync(join(out, "manifest.json"), "utf8"));
    const assets = new Map(manifest.assets.map(({ key, mediaType, file }) => [key, { mediaType, body: readFileSync(file) }]));
    return {
      assets,
      policy: manifest.policy,
      scriptHashes: manifest.scriptHashes,
      pageHashes: manifest.pageHashes,
      scriptNoncePlaceholder: manifest.scriptNoncePlaceholder,
      styleNoncePlaceholder: manifest.styleNoncePlaceholder,
    };
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

function assetsFromSources(overrides) {
  const settings = { ...DEFAULT_SETTINGS, ...overrides };
  const assets = new Map();
  const scriptHashes = [];
  const pageHashes = {};
  for (const file of FRONT_END_FILES) {
    const name = file.slice(file.lastIndexOf("/") + 1);
    const key = "/" + name;
    const ext = name.slice(name.lastIndexOf("."));
    let body;
    if (file === "apps/desktop/ui/config.js") {
      body = Buffer.from(renderConfig(settings), "utf8");
    } else if (ext === ".html") {
      const source = fillTemplate(readFileSync(join(TOP, file), "utf8"), settings, htmlAttribute);
      const { html, inlineScriptHashes } = processHtml(source);
      pageHashes[key] = inlineScriptHashes;
      body = Buffer.from(html, "utf8");
    } else {
      body = readFileSync(join(TOP, file));
    }
    if (ext === ".js") scriptHashes.push(scriptHash(body.toString("utf8")));
    assets.set(key, { mediaType: MEDIA_TYPES[ext], body });
  }
  return {
    assets,
    policy: basePolicy(settings.apiUrl),
    scriptHashes,
    pageHashes,
    scriptNoncePlaceholder: SCRIPT_NONCE_PLACEHOLDER,
    styleNoncePlaceholder: STYLE_NONCE_PLACEHOLDER,
  };
}
