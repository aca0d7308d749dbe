// The sign-in form in the real corvel window under Xvfb: a password typed on the keyboard is gone
// from the form after a sign-out in settings and after the service revoked the session, and the
// revoke brings back the sign-in form saying that the session ended.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { USER, sessionAnswer } from "../lib/fixtures.mjs";
import { EVENTS, liveFrame } from "../lib/live-routes.mjs";
import { findWindow, realWindowFixture, startWindow, typeKeys, windowSkip } from "../lib/real-window.mjs";
import { waitUntil } from "../lib/wait.mjs";

const skip = windowSkip();
const fixture = realWindowFixture("corvel-window-sign-in-fields-", skip);
const LOGIN = "POST /auth/email/login";

const said = (window, word) => window.output().out.split("\n").filter((line) => line === word);

test("a password typed into the sign-in form is gone after a sign-out and after a revoke", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  api.reset();
  api.on("GET /auth/me", { status: 200, body: { user: USER } });
  api.once(LOGIN, sessionAnswer("a1", "r1"));
  api.once(LOGIN, sessionAnswer("a2", "r2"));
  const home = join(scratch, "home");
  mkdirSync(home);
  const window = startWindow(join(TOP, "tests/web/drivers/sign_out_fields.js"), { display: screen.display, home, cwd: scratch });
  try {
    const id = await findWindow(screen.display, "Corvel", { program: window });
    for (const round of [1, 2]) {
      await waitUntil(() => said(window, "password").length === round, `the password field, round ${round}`);
      await typeKeys(screen.display, id, [{ text: "secret 1" }, { keys: ["Return"] }]);
    }
    await waitUntil(() => said(window, "signed-in").length === 1, "the second sign-in");
    await waitUntil(() => api.streams(EVENTS).length === 1, "the second session's live stream");
    assert.equal(api.push(EVENTS, liveFrame({ event: "session.revoked", data: {} })), 1);

    const { status, report, err } = await window.done;
    assert.equal(status, 0, err);
    assert.deepEqual(report, {
      afterSignOut: { email: "", password: "", submit: "Create account", error: "" },
      afterRevoke: { email: "", password: "", submit: "Sign in", error: "Your session has ended. Sign in again to continue." },
    });
    assert.deepEqual(api.requests(LOGIN).map((entry) => entry.body), [
      { email: "ada@example.com", password: "secret 1" }, { email: "ada@example.com", password: "secret 1" }]);
  } finally {
    try { process.kill(-window.pid, "SIGKILL"); } catch { /* ended */ }
  }
});
