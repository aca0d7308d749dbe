// The twelve assets of the desktop program exactly as the shell serves them, with the security
// policy that goes with them, taken from the build's own asset tool (`corvel-assets manifest`),
// so the page tests serve what the window serves.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const TOP = join(dirname(fileURLToPath(import.meta.url)), "../../..");

// Build settings of the test assets; the harness points apiUrl at its fake API.
export const DEFAULT_SETTINGS = {
  apiUrl: "",
  googleClientId: "",
  appleServicesId: "",
  googleScriptOrigin: "https://accounts.corvel.test",
  appleScriptOrigin: "https://appleid.corvel.test",
  supportEmail: "support@corvel.test",
  manualDownloadUrl: "https://downloads.corvel.test/latest",
};
const SETTING_NAMES = {
  apiUrl: "API_URL", googleClientId: "GOOGLE_CLIENT_ID", appleServicesId: "APPLE_SERVICES_ID",
  googleScriptOrigin: "GOOGLE_SCRIPT_ORIGIN", appleScriptOrigin: "APPLE_SCRIPT_ORIGIN",
  supportEmail: "SUPPORT_EMAIL", manualDownloadUrl: "MANUAL_DOWNLOAD_URL",
};

const TOOL_SOURCE = join(TOP, "apps/desktop/tools/assets/main.cpp");
const TOOL_BUILD = join(TOP, "build/web-assets");
const TOOL_PATH = "apps/desktop/tools/assets/corvel-assets";

// The asset tool and a settings file: from an existing build (the CI's native stage builds it),
// else built once into build/web-assets under a lock shared by the test files. CORVEL_ASSETS
// (with CORVEL_ASSETS_SETTINGS) names another build of it.
function assetTool() {
  if (process.env.CORVEL_ASSETS) return { binary: process.env.CORVEL_ASSETS, settings: process.env.CORVEL_ASSETS_SETTINGS };
  for (const build of ["build/test", "build/dev"]) {
    const binary = join(TOP, build, TOOL_PATH);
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
      // Another test file is building it: wait for its lock to go (a lock left by a killed run
      // is taken over after 15 minutes).
      try {
        if (Date.now() - statSync(lock).mtimeMs > 15 * 60 * 1000) rmSync(lock, { recursive: true, force: true });
      } catch { /* gone meanwhile */ }
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 250);
    }
  }
  try {
    execFileSync("cmake", ["-S", TOP, "-B", TOOL_BUILD, "-G", "Ninja", "-DCORVEL_GUI=OFF", "-DCORVEL_TESTS=OFF"], { stdio: "ignore" });
    execFileSync("cmake", ["--build", TOOL_BUILD, "--target", "corvel-assets"], { stdio: "ignore" });
  } finally {
    rmSync(lock, { recursive: true, force: true });
  }
  return { binary: join(TOOL_BUILD, TOOL_PATH), settings: join(TOOL_BUILD, "generated/settings.json") };
}

let tool = null;

// The served asset set for these settings: {assets: Map(key -> {mediaType, body}), policy,
// scriptHashes, pageHashes, scriptNoncePlaceholder, styleNoncePlaceholder}.
export function buildAssets(overrides = {}) {
  tool ??= assetTool();
  const settings = { ...DEFAULT_SETTINGS, ...overrides };
  const out = mkdtempSync(join(tmpdir(), "corvel-assets-"));
  try {
    const sets = Object.entries(SETTING_NAMES).flatMap(([key, name]) => ["--set", `${name}=${settings[key]}`]);
    execFileSync(tool.binary, ["manifest", "--desktop", join(TOP, "apps/desktop"), "--settings", tool.settings, "--out-dir", out, ...sets],
      { stdio: ["ignore", "ignore", "inherit"] });
    const manifest = JSON.parse(readFileSync(join(out, "manifest.json"), "utf8"));
    return {
      assets: new Map(manifest.assets.map(({ key, mediaType, file }) => [key, { mediaType, body: readFileSync(file) }])),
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
