// The focus in the real corvel window under Xvfb, with the keyboard through XTEST: made narrow,
// the window's open drawer keeps Tab and Shift+Tab inside it, and Escape closes it and gives the
// focus back to the button that opened it; Shift+Tab stays inside a dialog too (the web view
// names Shift+Tab differently from a browser).
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { USER, sessionAnswer } from "../lib/fixtures.mjs";
import { findWindow, realWindowFixture, startWindow, typeKeys, windowSkip, xdotool } from "../lib/real-window.mjs";
import { waitUntil } from "../lib/wait.mjs";

const skip = windowSkip();
const fixture = realWindowFixture("corvel-window-drawer-", skip);

test("Tab and Shift+Tab stay inside the open drawer of a narrow window and inside a dialog; Escape gives the focus back", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  api.on("POST /auth/email/login", sessionAnswer("a1", "r1"));
  api.on("GET /auth/me", { status: 200, body: { user: USER } });
  const window = startWindow(join(TOP, "tests/web/drivers/drawer_focus.js"), { display: screen.display, home: join(scratch, "home"), cwd: scratch });
  try {
    const id = await findWindow(screen.display, "Corvel", { program: window });
    await xdotool(screen.display, "windowsize", "--sync", id, "700", "760");
    const said = () => /^drawer (\d+)$/m.exec(window.output().out);
    await waitUntil(() => said(), "the open drawer");
    const count = Number(said()[1]);
    // One key at a time, each once the focus has moved for the one before: once round each way,
    // and one more.
    const moves = () => window.output().out.split("\n").filter((line) => line.startsWith("focus ")).length;
    for (const key of [...Array(count + 1).fill("Tab"), ...Array(count + 1).fill("shift+Tab"), "Escape"]) {
      const before = moves();
      await typeKeys(screen.display, id, [{ keys: [key] }]);
      await waitUntil(() => moves() > before, `the focus to move on ${key}`);
    }
    // The confirmation dialog, its first field focused: Shift+Tab comes round to its last button.
    await waitUntil(() => /^dialog /m.test(window.output().out), "the dialog");
    await typeKeys(screen.display, id, [{ keys: ["shift+Tab"] }]);
    const { status, report, err } = await window.done;
    assert.equal(status, 0, `${JSON.stringify(report)}\n${err}`);
    const keys = report.trail.slice(0, 2 * (count + 1));
    assert.deepEqual(keys.filter((step) => !step.inside), [], JSON.stringify(report.trail));
    assert.equal(keys[count - 1].id, "new-chat", "Tab past the last comes round to the first");
    assert.deepEqual(report.trail.slice(2 * (count + 1)), [
      { id: "open-drawer", inside: false }, { id: "confirm-input", inside: true }, { id: report.last, inside: true },
    ]);
    assert.equal(report.focused, "open-drawer");
  } finally {
    try { process.kill(-window.pid, "SIGKILL"); } catch { /* ended */ }
  }
});
