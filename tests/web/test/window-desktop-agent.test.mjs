// The desktop agent loop in the real corvel window under Xvfb with the real native commands: the
// fake API proposes an rg search over a real temporary project, the real approval dialog is
// answered with keystrokes, and the real result reaches the service; a refused approval posts no
// result, only the run's cancel.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { START_RUN, run, runRoute } from "../lib/agent-routes.mjs";
import { answerStream, chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { USER } from "../lib/fake-api.mjs";
import {
  chooseFolder, findWindow, startWindow, typeKeys, realWindowFixture, windowSkip,
} from "../lib/real-window.mjs";

const skip = windowSkip();
const PICKER = "Choose the one project Corvel may work in";
const APPROVAL = "Allow this command once?";
const CLOSING = "The needle is on line 2 of notes.txt.";

const fixture = realWindowFixture("corvel-window-agent-", skip);

test("an approved rg search posts its real output; a refused approval posts no result, only the cancel", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  const home = join(scratch, "home");
  const project = join(scratch, "project");
  mkdirSync(home);
  mkdirSync(project);
  writeFileSync(join(project, "notes.txt"), "first line\nthe needle is here\n");

  // The service's copy of the chat, as a re-read of the open chat (the approval dialog takes the
  // focus from the page at every step) finds it.
  const stored = [];
  const answers = [
    { user: "user_0001", answer: "answer_0001", text: "Let me look in the project." },
    { user: "user_0002", answer: "answer_0002", text: "Looking again." },
  ];
  api.on("POST /auth/email/login", { status: 200, body: { accessToken: "a1", refreshToken: "r1", user: USER } });
  api.on("GET /auth/me", { status: 200, body: { user: USER } });
  let created = false;
  api.on("POST /chats", () => {
    created = true;
    return { status: 201, body: { chat: chatRecord("chat_0001") } };
  });
  api.on("GET /chats", () => ({ status: 200, body: { chats: created ? [chatRecord("chat_0001")] : [] } }));
  api.on("GET /chats/chat_0001/messages", () => messagePage(stored));
  api.on("POST /chats/chat_0001/messages", (request) => {
    const next = answers.shift();
    const user = { id: next.user, role: "user", content: request.body.content, status: "complete" };
    stored.push(user, { id: next.answer, role: "assistant", content: next.text, status: "complete" });
    return answerStream([
      { type: "user_message", message: user },
      { type: "assistant_start", messageId: next.answer },
      { type: "delta", text: next.text },
      { type: "done" },
    ]);
  });
  api.once(START_RUN, run.terminal("run_approved", "action_approved", ["rg", "-n", "needle"]));
  api.once(START_RUN, run.terminal("run_refused", "action_refused", ["rg", "-n", "needle"]));
  api.on(runRoute("run_approved", "/results"), () => {
    stored[1].content += "\n\n" + CLOSING;
    return run.complete("run_approved", CLOSING);
  });
  api.on(runRoute("run_refused", "/cancel"), run.cancelled("run_refused"));

  const window = startWindow(join(TOP, "tests/web/drivers/desktop_agent.js"), { display: screen.display, home, cwd: scratch });
  await chooseFolder(screen.display, await findWindow(screen.display, PICKER, { shot: "window-agent-picker", program: window }), project, PICKER);
  const first = await findWindow(screen.display, APPROVAL, { shot: "window-agent-approval", program: window });
  // OK is the second button: Tab moves there from Cancel, Return presses it.
  await typeKeys(screen.display, first, [{ keys: ["Tab", "Return"] }]);
  // Cancel is the default: Return alone refuses.
  const second = await findWindow(screen.display, APPROVAL, { except: [first], shot: "window-agent-approval-again", program: window });
  await typeKeys(screen.display, second, [{ keys: ["Return"] }]);

  const { status, report, err } = await window.done;
  assert.equal(status, 0, err);
  assert.equal(report.failure, undefined, report.failure);

  const runs = api.requests(START_RUN).map((entry) => entry.body);
  assert.deepEqual(runs, [
    { chatId: "chat_0001", assistantMessageId: "answer_0001" },
    { chatId: "chat_0001", assistantMessageId: "answer_0002" },
  ]);

  // Approved: the real rg output of the project's file, keys in the order the service reads them.
  const results = api.requests(runRoute("run_approved", "/results"));
  assert.equal(results.length, 1);
  assert.deepEqual(Object.entries(results[0].body), Object.entries({
    actionId: "action_approved", exitCode: 0, stdout: "./notes.txt:2:the needle is here\n", stderr: "", truncated: false, timedOut: false, cancelled: false,
  }));
  assert.equal(api.requests(runRoute("run_approved", "/cancel")).length, 0);
  assert.equal(report.approved.error, "");
  assert.equal(report.approved.answer.content, "Let me look in the project.\n\n" + CLOSING);
  const card = ({ id, state, command, exitCode, stdout, stderr }) => ({ id, state, command, exitCode, stdout, stderr });
  assert.deepEqual(report.approved.answer.machineActions.map(card), [
    { id: "action_approved", state: "complete", command: "rg -n needle", exitCode: 0, stdout: "./notes.txt:2:the needle is here\n", stderr: "" },
  ]);

  // Refused: no result, one cancel without a body, the refusal in the chat error line.
  assert.equal(api.requests(runRoute("run_refused", "/results")).length, 0);
  const cancels = api.requests(runRoute("run_refused", "/cancel"));
  assert.equal(cancels.length, 1);
  assert.equal(cancels[0].body, undefined);
  assert.equal(report.refused.error, "Desktop action wasn't approved.");
  assert.equal(report.refused.answer.content, "Looking again.");
  assert.deepEqual(report.refused.answer.machineActions.map(card), [
    { id: "action_refused", state: "cancelled", command: "rg -n needle", exitCode: null, stdout: "", stderr: "The command was not approved." },
  ]);
  // A refusal ends the run, not the session.
  assert.equal(report.sessionActive, true);
});
