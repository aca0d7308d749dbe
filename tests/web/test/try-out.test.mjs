// The try-out of the README (scripts/try.sh): its stand-in service and the real window under
// Xvfb, driven from sign-in to the end of a streamed answer; what it says without a display and
// with its port taken; the screenshot it saves. It runs the test build (built with the loopback
// API port, as scripts/test.sh configures it) instead of building its own, so it holds that
// port's lock like every real-window test file.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { waitUntil } from "../lib/wait.mjs";
import { driverScript, holdApiPort, loopbackPort, startReporting, windowSkip } from "../lib/real-window.mjs";

const skip = windowSkip();
let releasePort = null;
before(async () => { if (!skip) releasePort = await holdApiPort(loopbackPort()); });
after(() => { if (releasePort) releasePort(); });

const NO_DISPLAY = "no display: the window runs on a virtual display and cannot be seen; set DISPLAY to see it";

// The environment of a person's shell without a display, with the test build as the try-out's.
function tryEnv(extra = {}) {
  return {
    PATH: "/usr/bin:/bin:/usr/sbin:/sbin", HOME: process.env.HOME || "/root", GSETTINGS_BACKEND: "memory", NO_AT_BRIDGE: "1",
    CORVEL_TRY_BUILD: join(TOP, "build/test"), CORVEL_TRY_PORT: String(loopbackPort()), ...extra,
  };
}

// Its own process group, so a time-out ends the script, the service, the display and the window.
function startTry(env, timeoutMs = 120000) {
  return startReporting(join(TOP, "scripts/try.sh"), { cwd: process.cwd(), env, timeoutMs, typed: true });
}
const runTry = (env, timeoutMs) => startTry(env, timeoutMs).done;

test("scripts/try.sh: sign in with any address, and a streamed markdown answer shows", { skip, timeout: 180000 }, async () => {
  const run = await runTry(tryEnv({ CORVEL_TEST_DRIVER: driverScript(join(TOP, "tests/web/drivers/try_out.js")) }));
  assert.equal(run.status, 0, `${run.out}\n${run.err}`);
  assert.match(run.out, /stand-in service http:\/\/127\.0\.0\.1:\d+; sign in with any e-mail and password/);
  assert.ok(run.err.includes(NO_DISPLAY), run.err);
  assert.deepEqual(run.report, {
    focused: "input",
    who: "newcomer",
    heading: "Trying Corvel",
    lists: 1,
    items: ["Sign in with any e-mail and password.", "Ask anything: each message gets this same answer.", "Open the settings with the gear icon to look around."],
    code: "scripts/try.sh",
  });
});

// A machine without a browser: its data folder is the system's without the installed
// applications, so that nothing takes https links. The try-out prints the approval link in its
// terminal instead of refusing it, and Enter there approves the sign-in.
test("scripts/try.sh without a browser: the approval link is printed, and Enter signs the window in", { skip, timeout: 180000 }, async () => {
  const noApplications = mkdtempSync(join(tmpdir(), "corvel-no-browser-"));
  for (const name of readdirSync("/usr/share")) if (name !== "applications") symlinkSync(join("/usr/share", name), join(noApplications, name));
  try {
    const started = startTry(tryEnv({ XDG_DATA_DIRS: noApplications, CORVEL_TEST_DRIVER: driverScript(join(TOP, "tests/web/drivers/try_out_browser.js")) }));
    let ended = false;
    started.done.then(() => { ended = true; });
    const link = () => /try\.sh: no browser here; the window opens: (\S+)/.exec(started.output().err);
    // Enter once the link was printed and the service waits for the approval.
    await waitUntil(() => ended || (link() && /waits for approval/.test(started.output().err)), "the printed link");
    started.input.write("\n");
    const run = await started.done;
    assert.equal(run.status, 0, `${run.out}\n${run.err}`);
    assert.match(run.out, /no browser on this machine: the links the window opens are printed here/);
    assert.match(link()[1], /^https:\/\/127\.0\.0\.1:\d+\/try\/device\?request=try-request-\d+&from=desktop&preferredSignIn=apple$/);
    assert.match(run.err, /device sign-in try-request-\d+ approved/);
    assert.deepEqual(run.report, {
      waiting: "Approve Corvel Desktop in your browser. This window will continue automatically.", who: "Browser sign-in", views: ["view-chat"],
    });
  } finally {
    rmSync(noApplications, { recursive: true, force: true });
  }
});

// Without a driver the window stays open on the sign-in view: the script names the screenshot
// it took a few seconds after the window opened, and the test then ends the whole run.
test("scripts/try.sh without a display: says so and saves a screenshot of the window", { skip, timeout: 180000 }, async () => {
  const shot = join(TOP, "build/test/try-window.png");
  rmSync(shot, { force: true });
  const started = startTry(tryEnv());
  const deadline = Date.now() + 120000;
  let line = null;
  let ended = null;
  started.done.then((result) => { ended = result; });
  const out = () => started.output();
  while (!line && !ended && Date.now() < deadline) {
    line = /screenshot of the window: (\S+)/.exec(out().err);
    if (!line) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  try { process.kill(-started.pid, "SIGTERM"); } catch { /* ended */ }
  const run = await started.done;
  assert.ok(line, `no screenshot named:\n${run.out}\n${run.err}`);
  assert.ok(run.err.includes(NO_DISPLAY), run.err);
  assert.equal(line[1], shot);
  assert.ok(existsSync(shot));
  // The window itself (its opening size, not the 1280x1024 screen) showing the sign-in view: its
  // light box covers about a third of the dark frame (the loading view is dark all over).
  const [width, height] = execFileSync("identify", ["-format", "%w %h", shot], { encoding: "utf8" }).split(" ").map(Number);
  assert.deepEqual([width, height], [1100, 760]);
  const light = Number(execFileSync("convert", [shot, "-colorspace", "gray", "-threshold", "50%", "-format", "%[fx:mean]", "info:"], { encoding: "utf8" }));
  assert.ok(light > 0.2 && light < 0.6, `${light} of the picture is light: not the sign-in box on its frame`);
});

test("scripts/try.sh with its port taken: names the port and the process that holds it", { skip, timeout: 60000 }, async () => {
  const port = loopbackPort();
  const holder = createServer();
  await new Promise((resolve, reject) => { holder.once("error", reject); holder.listen(port, "127.0.0.1", resolve); });
  try {
    const run = await runTry(tryEnv(), 30000);
    assert.equal(run.status, 1, `${run.out}\n${run.err}`);
    assert.match(run.err, new RegExp(`cannot listen on port ${port}: it is held by node \\(pid ${process.pid}\\)`));
  } finally {
    await new Promise((resolve) => holder.close(resolve));
  }
});
