// Desktop control in the real corvel window under Xvfb: the real GTK folder picker answered with
// keystrokes, the real session and keep-awake request, the status events in the real page.
import assert from "node:assert/strict";
import { mkdirSync, realpathSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import {
  chooseFolder, findWindow, startWindow, typeKeys, waitWindowGone, realWindowFixture, windowSkip,
} from "../lib/real-window.mjs";

const skip = windowSkip();
const PICKER = "Choose the one project Corvel may work in";

const fixture = realWindowFixture("corvel-window-control-", skip);

test("a cancelled picker starts nothing; a folder chosen by keystrokes starts a session on its canonical path, stop ends it", { skip }, async () => {
  const { screen, scratch } = fixture;
  const home = join(scratch, "home");
  const project = join(scratch, "projects/site");
  mkdirSync(home);
  mkdirSync(project, { recursive: true });
  // Chosen through a link: the session holds the folder the link resolves to.
  symlinkSync(join(scratch, "projects"), join(scratch, "linked"));
  const window = startWindow(join(TOP, "tests/web/drivers/desktop_session.js"), { display: screen.display, home, cwd: scratch });

  const first = await findWindow(screen.display, PICKER, { shot: "window-control-picker", program: window });
  await typeKeys(screen.display, first, [{ keys: ["Escape"] }]);
  await waitWindowGone(screen.display, PICKER, first);
  const second = await findWindow(screen.display, PICKER, { except: [first], shot: "window-control-picker-again", program: window });
  await chooseFolder(screen.display, second, join(scratch, "linked/site"), PICKER);

  const { status, report, err } = await window.done;
  assert.equal(status, 0, err);
  assert.deepEqual(report.cancelled, { error: "No project folder was selected." });

  const started = report.started.ok;
  assert.ok(started, JSON.stringify(report.started));
  assert.equal(started.phase, "ready");
  assert.equal(started.active, true);
  assert.equal(started.projectRoot, realpathSync(project));
  assert.match(started.sessionId, /^[0-9a-f]{64}$/);
  assert.equal(started.expiresAtMs - started.startedAtMs, 600000);
  assert.ok(started.remainingSeconds >= 590 && started.remainingSeconds <= 600, String(started.remainingSeconds));
  assert.equal(started.keepAwakeActive, true);
  assert.equal(started.keepAwakeBackend, "Windows execution-state assertion");
  assert.equal(started.message, "Desktop control is ready for this project.");

  assert.deepEqual(report.stopped.ok, {
    phase: "stopped", active: false, sessionId: null, projectRoot: null, startedAtMs: null, expiresAtMs: null, remainingSeconds: 0,
    keepAwakeActive: false, keepAwakeBackend: null, activeActionId: null, pendingActionCount: 0, message: "Desktop control was stopped by you.",
  });

  // The page received the start's and the stop's snapshots as they were answered, in that order,
  // and nothing active before the start (the cancelled picker sent no event).
  const at = report.events.findIndex((event) => event.sessionId === started.sessionId);
  assert.ok(at >= 0, JSON.stringify(report.events));
  assert.deepEqual(report.events[at], started);
  assert.ok(report.events.slice(0, at).every((event) => event.active === false), JSON.stringify(report.events));
  assert.deepEqual(report.events.slice(at + 1).at(-1), report.stopped.ok);
});
