// The desktop agent loop in the real corvel window under Xvfb with the real native commands: the
// fake API proposes an rg search over a real temporary project, the real approval dialog is
// answered with keystrokes, and the real result reaches the service; a refused approval posts no
// result, only the run's cancel.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { answerStream, chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { FakeApi, USER } from "../lib/fake-api.mjs";
import {
  chooseFolder, findWindow, holdApiPort, loopbackPort, screenshot, startApi, startDisplay, startWindow, typeKeys, windowSkip,
} from "../lib/real-window.mjs";

const loopBuilt = !readFileSync(join(TOP, "site/app.js"), "utf8").includes("async function runNativeDesktopAgent() {}");
const skip = windowSkip() || (loopBuilt ? false : "the page's desktop agent loop is not built yet");
const PICKER = "Choose the one project Corvel may work in";
const APPROVAL = "Allow this command once?";

let screen;
let api;
let releasePort;
let scratch;
before(async () => {
  if (skip) return;
  releasePort = await holdApiPort(loopbackPort());
  api = await startApi(new FakeApi(), loopbackPort());
  screen = await startDisplay();
  scratch = mkdtempSync(join(tmpdir(), "corvel-window-agent-"));
});
after(async () => {
  if (screen) await screen.stop();
  if (api) await api.stop();
  if (releasePort) releasePort();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

function proposal(runId, actionId) {
  return {
    status: 200,
    body: { runId, status: "action_required", action: { type: "terminal", actionId, title: "Search the notes", argv: ["rg", "-n", "needle"] } },
  };
}

test("an approved rg search posts its real output; a refused approval posts no result, only the cancel", { skip }, async () => {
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
  api.on("POST /chats", { status: 201, body: { chat: chatRecord("chat_0001") } });
  api.on("GET /chats", () => ({ status: 200, body: { chats: stored.length ? [chatRecord("chat_0001")] : [] } }));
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
  api.once("POST /desktop-agent/runs", proposal("run_approved", "action_approved"));
  api.once("POST /desktop-agent/runs", proposal("run_refused", "action_refused"));
  api.on("POST /desktop-agent/runs/run_approved/results", () => {
    stored[1].content += "\n\nThe needle is on line 2 of notes.txt.";
    return { status: 200, body: { runId: "run_approved", status: "complete", text: "The needle is on line 2 of notes.txt." } };
  });
  api.on("POST /desktop-agent/runs/run_refused/cancel", { status: 200, body: { runId: "run_refused", status: "cancelled" } });

  const window = startWindow(join(TOP, "tests/web/drivers/desktop_agent.js"), { display: screen.display, home });
  await chooseFolder(screen.display, await findWindow(screen.display, PICKER, { shot: "window-agent-picker" }), project);
  const first = await findWindow(screen.display, APPROVAL, { shot: "window-agent-approval" });
  await screenshot(screen.display, "window-agent-approval");
  // OK is the second button: Tab moves there from Cancel, Return presses it.
  await typeKeys(screen.display, first, [{ keys: ["Tab", "Return"] }]);
  // Cancel is the default: Return alone refuses.
  const second = await findWindow(screen.display, APPROVAL, { except: [first], shot: "window-agent-approval-again" });
  await typeKeys(screen.display, second, [{ keys: ["Return"] }]);

  const { status, report, err } = await window.done;
  assert.equal(status, 0, err);
  assert.equal(report.failure, undefined, report.failure);

  const runs = api.requests("POST /desktop-agent/runs").map((entry) => entry.body);
  assert.deepEqual(runs, [
    { chatId: "chat_0001", assistantMessageId: "answer_0001" },
    { chatId: "chat_0001", assistantMessageId: "answer_0002" },
  ]);

  // Approved: the real rg output of the project's file, keys in the order the service reads them.
  const results = api.requests("POST /desktop-agent/runs/run_approved/results");
  assert.equal(results.length, 1);
  assert.deepEqual(Object.entries(results[0].body), Object.entries({
    actionId: "action_approved", exitCode: 0, stdout: "./notes.txt:2:the needle is here\n", stderr: "", truncated: false, timedOut: false, cancelled: false,
  }));
  assert.equal(api.requests("POST /desktop-agent/runs/run_approved/cancel").length, 0);
  assert.equal(report.approved.error, "");
  assert.equal(report.approved.answer.content, "Let me look in the project.\n\nThe needle is on line 2 of notes.txt.");

  // Refused: no result, one cancel without a body, the refusal in the chat error line.
  assert.equal(api.requests("POST /desktop-agent/runs/run_refused/results").length, 0);
  const cancels = api.requests("POST /desktop-agent/runs/run_refused/cancel");
  assert.equal(cancels.length, 1);
  assert.equal(cancels[0].body, undefined);
  assert.equal(report.refused.error, "Desktop action wasn't approved.");
  assert.equal(report.refused.answer.content, "Looking again.");
  // A refusal ends the run, not the session.
  assert.equal(report.sessionActive, true);
});
