// The page in the real corvel window (a test build under a display): desktop detection, and boot
// with the hosted API up and down. The build's API URL must be a loopback address
// (scripts/test.sh configures build/test with one); otherwise these tests are skipped.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { FakeApi } from "../lib/fake-api.mjs";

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

function runWindow() {
  const env = { PATH: "/usr/bin:/bin", HOME: process.env.HOME || "/root", GSETTINGS_BACKEND: "memory", NO_AT_BRIDGE: "1", CORVEL_TEST_DRIVER: DRIVER };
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
before(async () => {
  if (skip) return;
  api = new FakeApi();
  await api.start(port);
});
after(async () => { if (api) await api.stop(); });

test("with the hosted API up: desktop detection, health passes, the sign-up view", { skip }, async () => {
  const { status, report } = await runWindow();
  assert.equal(status, 0);
  assert.equal(report.href, "corvel://localhost/app.html");
  assert.equal(report.desktopApp, true);
  assert.deepEqual(report.views, ["view-auth"]);
  assert.equal(report.support, "/desktop-support.html");
  assert.ok(api.requests("GET /health").length >= 1);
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
