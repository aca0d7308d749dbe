// The e-mail session in the real corvel window: sign in, quit, start again and land in the chat
// view, because web storage of the embedded origin persists. Needs the test build with a loopback
// API URL (as window.test.mjs); otherwise skipped.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { FakeApi, USER } from "../lib/fake-api.mjs";

const BUILD = join(TOP, "build/test");
const PROGRAM = join(BUILD, "apps/desktop/src/corvel");
const SETTINGS = join(BUILD, "generated/settings.json");

function loopbackApi() {
  if (!existsSync(PROGRAM) || !existsSync(SETTINGS)) return null;
  const match = /^http:\/\/127\.0\.0\.1:(\d+)$/.exec(JSON.parse(readFileSync(SETTINGS, "utf8")).API_URL || "");
  return match ? Number(match[1]) : null;
}
const port = loopbackApi();
const skip = port ? false : "needs build/test/apps/desktop/src/corvel built with a loopback CORVEL_API_URL";

function runWindow(driver, home) {
  const env = { PATH: "/usr/bin:/bin", HOME: home, GSETTINGS_BACKEND: "memory", NO_AT_BRIDGE: "1", CORVEL_TEST_DRIVER: join(TOP, "tests/web/drivers", driver) };
  const [command, args] = process.env.DISPLAY ? [PROGRAM, []] : ["xvfb-run", ["-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp", PROGRAM]];
  if (process.env.DISPLAY) env.DISPLAY = process.env.DISPLAY;
  if (process.env.XAUTHORITY) env.XAUTHORITY = process.env.XAUTHORITY;
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
    let out = "";
    child.stdout.on("data", (chunk) => { out += chunk; });
    const timer = setTimeout(() => process.kill(-child.pid, "SIGKILL"), 60000);
    child.on("error", reject);
    child.on("close", (status) => {
      clearTimeout(timer);
      try {
        resolve({ status, report: JSON.parse(out.trim().split("\n").pop()) });
      } catch {
        reject(new Error(`no report (status ${status}): ${out}`));
      }
    });
  });
}

let api;
let home;
before(async () => {
  if (skip) return;
  home = mkdtempSync(join(tmpdir(), "corvel-home-"));
  api = new FakeApi();
  await api.start(port);
});
after(async () => {
  if (api) await api.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("signed in once, the window starts in the chat view next time", { skip }, async () => {
  api.on("POST /auth/email/login", { status: 200, body: { accessToken: "a1", refreshToken: "r1", user: USER } });
  api.on("GET /auth/me", (entry) => (entry.headers.authorization === "Bearer a1" ? { status: 200, body: { user: USER } } : { status: 401 }));
  const first = await runWindow("sign_in.js", home);
  assert.equal(first.status, 0);
  assert.deepEqual(first.report.views, ["view-chat"]);
  const second = await runWindow("boot_report.js", home);
  assert.equal(second.status, 0);
  assert.deepEqual(second.report.views, ["view-chat"]);
  assert.equal(api.requests("POST /auth/email/login").length, 1);
});
