// The page in the real corvel window (a test build under a display): desktop detection, and boot
// with the hosted API up and down. The build's API URL must be a loopback address
// (scripts/test.sh configures build/test with one); otherwise these tests are skipped.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { FakeApi, USER } from "../lib/fake-api.mjs";
import { driverScript, holdApiPort, startApi } from "../lib/real-window.mjs";

const BUILD = join(TOP, "build/test");
const PROGRAM = join(BUILD, "apps/desktop/src/corvel");
const SETTINGS = join(BUILD, "generated/settings.json");
const DRIVER = join(TOP, "tests/web/drivers/boot_report.js");

function loopbackApi() {
  if (!existsSync(PROGRAM) || !existsSync(SETTINGS)) return null;
  const url = JSON.parse(readFileSync(SETTINGS, "utf8")).API_URL;
  const match = /^http:\/\/127\.0\.0\.1:(\d+)$/.exec(url || "");
  return match ? Number(match[1]) : null;
}
const port = loopbackApi();
const skip = port ? false : "needs build/test/apps/desktop/src/corvel built with a loopback CORVEL_API_URL";

function runWindow(driver = DRIVER, home = process.env.HOME || "/root") {
  const env = { PATH: "/usr/bin:/bin", HOME: home, GSETTINGS_BACKEND: "memory", NO_AT_BRIDGE: "1", CORVEL_TEST_DRIVER: driverScript(driver) };
  const [command, args] = process.env.DISPLAY
    ? [PROGRAM, []]
    : ["xvfb-run", ["-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp", PROGRAM]];
  if (process.env.DISPLAY) env.DISPLAY = process.env.DISPLAY;
  if (process.env.XAUTHORITY) env.XAUTHORITY = process.env.XAUTHORITY;
  return new Promise((resolve, reject) => {
    // Its own process group, so a time-out ends the display, the program and its web processes.
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
    let out = "";
    let err = "";
    child.stdout.on("data", (chunk) => { out += chunk; });
    child.stderr.on("data", (chunk) => { err += chunk; });
    const timer = setTimeout(() => process.kill(-child.pid, "SIGKILL"), 60000);
    child.on("error", reject);
    child.on("close", (status) => {
      clearTimeout(timer);
      const line = out.trim().split("\n").pop();
      try {
        resolve({ status, report: JSON.parse(line), err });
      } catch {
        reject(new Error(`no report (status ${status}): ${out}\n${err}`));
      }
    });
  });
}

let api;
let releasePort;
before(async () => {
  if (skip) return;
  // The other real-window test files use the same port: one file at a time holds it.
  releasePort = await holdApiPort(port);
  api = await startApi(new FakeApi(), port);
});
after(async () => {
  if (api) await api.stop();
  if (releasePort) releasePort();
});

test("with the hosted API up: desktop detection, health passes, the sign-up view", { skip }, async () => {
  const { status, report } = await runWindow();
  assert.equal(status, 0);
  assert.equal(report.href, "corvel://localhost/app.html");
  assert.equal(report.desktopApp, true);
  assert.deepEqual(report.views, ["view-auth"]);
  assert.equal(report.support, "/desktop-support.html");
  assert.ok(api.requests("GET /health").length >= 1);
});

test("signed in with e-mail once, the window starts in the chat view next time", { skip }, async () => {
  // Web storage of the embedded origin lives under HOME: a fresh one, kept across both runs.
  const home = mkdtempSync(join(tmpdir(), "corvel-home-"));
  try {
    api.on("POST /auth/email/login", { status: 200, body: { accessToken: "a1", refreshToken: "r1", user: USER } });
    api.on("GET /auth/me", (entry) => (entry.headers.authorization === "Bearer a1" ? { status: 200, body: { user: USER } } : { status: 401 }));
    const first = await runWindow(join(TOP, "tests/web/drivers/sign_in.js"), home);
    assert.equal(first.status, 0);
    assert.deepEqual(first.report.views, ["view-chat"]);
    const second = await runWindow(DRIVER, home);
    assert.equal(second.status, 0);
    assert.deepEqual(second.report.views, ["view-chat"]);
    assert.equal(api.requests("POST /auth/email/login").length, 1);
  } finally {
    api.reset();
    rmSync(home, { recursive: true, force: true });
  }
});

test("the desktop panels with the real native commands and a real progress event", { skip }, async () => {
  const { status, report } = await runWindow(join(TOP, "tests/web/drivers/desktop_panels.js"));
  assert.equal(status, 0);
  assert.deepEqual(report, {
    section: true, version: "Current version 0.5.0 · Windows", automatic: true,
    progress: ["Downloading 1.0 MB of 4.0 MB · 25%", "25", true],
    tab: true, card: ["Desktop access is off", "Desktop control is off."],
    rows: [["Read-only project inspection", true], ["Keep awake", true], ["Screen viewing", false], ["Mouse & keyboard", false]],
    error: "",
  });
});

test("a message nested a million levels deep or followed by a NUL or more text is refused, a call cut inside an emoji runs, and the program lives", { skip }, async () => {
  const { status, report } = await runWindow(join(TOP, "tests/web/drivers/bridge_limits.js"));
  assert.equal(status, 0);
  assert.deepEqual(report, {
    deep: { ok: false, error: "The command call is not a valid bridge message." },
    tails: Array(3).fill({ ok: false, error: "The command call is not a valid bridge message." }),
    cut: { error: "\uFFFD is not connected." },
    after: { value: true },
  });
});

test("the embedded pages do not load inside a frame of the window's page, and no frame gets a bridge", { skip }, async () => {
  const { status, report } = await runWindow(join(TOP, "tests/web/drivers/framed_pages.js"));
  assert.equal(status, 0);
  assert.deepEqual(report, {
    refused: ["corvel://localhost/app.html", "corvel://localhost/desktop-support.html"],
    frames: [
      { href: "about:blank", internals: "undefined", answer: "no bridge" },
      { href: "about:blank", internals: "undefined", answer: "no bridge" },
    ],
    page: true,
  });
});

test("with the hosted API down: the unavailable view", { skip }, async () => {
  await api.stop();
  api = null;
  const { status, report } = await runWindow();
  assert.equal(status, 0);
  assert.equal(report.desktopApp, true);
  assert.deepEqual(report.views, ["view-local-engine"]);
  assert.equal(report.detail, "Corvel is unavailable right now. Try again shortly.");
});
