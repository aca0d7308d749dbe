// Quick hands in the real corvel window under Xvfb: an opening replaced by another writes
// nothing (no abort text in the error line), and a stop after the service answered a question
// settles as a stop, the question shown once as the service's copy says.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { USER, sessionAnswer } from "../lib/fixtures.mjs";
import { realWindowFixture, startWindow, windowSkip } from "../lib/real-window.mjs";

const skip = windowSkip();
const fixture = realWindowFixture("corvel-window-quick-hands-", skip);

const PLANS = [{ id: "p1", role: "user", content: "Plan A" }, { id: "p2", role: "assistant", content: "Sure", status: "complete" }];
const NOTES = [{ id: "n1", role: "user", content: "Note" }, { id: "n2", role: "assistant", content: "Noted", status: "complete" }];
const PLANS_SHOWN = ["p1:Plan A:", "p2:Sure:complete"];

test("replaced openings write nothing; a stop after the service's answer shows the question once", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  api.reset();
  api.on("POST /auth/email/login", sessionAnswer("a1", "r1"));
  api.on("GET /auth/me", { status: 200, body: { user: USER } });
  api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1", { title: "Plans" }), chatRecord("c2", { title: "Notes" })] } });
  // The start's opening of Plans is slow; so is every opening of Notes.
  api.once("GET /chats/c1/messages", { ...messagePage(PLANS), delay: 1000 });
  api.on("GET /chats/c1/messages", messagePage(PLANS));
  api.on("GET /chats/c2/messages", { ...messagePage(NOTES), delay: 500 });
  api.once("POST /chats/c1/messages", { status: 200, open: true, stream: [] });
  api.on("POST /chats/c1/messages", { status: 500, body: {} });

  const window = startWindow(join(TOP, "tests/web/drivers/quick_hands.js"), { display: screen.display, home: scratch, cwd: scratch });
  // Once the question is stopped, the service's copy of the chat holds it.
  await api.waitFor((e) => e.route === "POST /chats/c1/messages", "the question");
  api.on("GET /chats/c1/messages", messagePage([...PLANS, { id: "m1", role: "user", content: "Q", status: "complete" }]));

  const { status, report, err } = await window.done;
  assert.equal(status, 0, err);
  assert.equal(report.failure, undefined, report.failure);
  assert.deepEqual(report.startClick, { chatId: "c1", error: "", messages: PLANS_SHOWN, unsent: 0, composer: "" });
  assert.deepEqual(report.doubleClick, { chatId: "c2", error: "", messages: ["n1:Note:", "n2:Noted:complete"], unsent: 0, composer: "" });
  assert.deepEqual(report.stop, { chatId: "c1", error: "", messages: [...PLANS_SHOWN, "m1:Q:complete"], unsent: 0, composer: "" });
  assert.equal(api.requests("POST /chats/c1/messages").length, 1);
});
