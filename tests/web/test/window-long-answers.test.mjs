// Long answers in the real corvel window under Xvfb: an answer far out of view is emptied and
// stands in at the height it was laid out at, and is drawn again, as a fresh draw of it would be,
// once the reader scrolls back to it (the web view's own intersection reports and layout).
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { USER, sessionAnswer } from "../lib/fixtures.mjs";
import { LONG_ANSWERS_CHAT, chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { findWindow, realWindowFixture, startWindow, windowSkip } from "../lib/real-window.mjs";

const skip = windowSkip();
const fixture = realWindowFixture("corvel-window-long-answers-", skip);

test("answers far above the view give their content back and are drawn again when scrolled to", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  api.on("POST /auth/email/login", sessionAnswer("a1", "r1"));
  api.on("GET /auth/me", { status: 200, body: { user: USER } });
  api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
  api.on("GET /chats/c1/messages", messagePage(LONG_ANSWERS_CHAT));
  const window = startWindow(join(TOP, "tests/web/drivers/long_answers.js"), { display: screen.display, home: join(scratch, "home"), cwd: scratch });
  try {
    await findWindow(screen.display, "Corvel", { program: window });
    const { status, report, err } = await window.done;
    assert.equal(status, 0, `${JSON.stringify(report)}\n${err}`);
    assert.ok(report.atEnd.length > 0 && report.atEnd[0] === 1 && report.atEnd.every((index) => index % 2 === 1), JSON.stringify(report));
    assert.ok(!report.atStart.includes(1) && report.atStart.includes(11), JSON.stringify(report));
    assert.deepEqual([report.heightKept, report.drawnAsFresh], [true, true]);
  } finally {
    try { process.kill(-window.pid, "SIGKILL"); } catch { /* ended */ }
  }
});
