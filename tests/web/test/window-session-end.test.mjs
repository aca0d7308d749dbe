// The end of a desktop session and of the program in the real corvel window under Xvfb, with the
// real approval dialog, a real rg search and a real MCP server:
// - a revoking live event signs Ada out while her run's approval dialog is open: the sign-out's
//   stop closes the dialog as a refusal, and Bea, signing in next, finds no session;
// - closing the window while an approved rg search runs (and an MCP server with a child of its
//   own is connected) leaves none of those processes behind.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { WAIT_LIMIT_MS } from "../lib/wait.mjs";
import { START_RUN, run, runRoute } from "../lib/agent-routes.mjs";
import { answerStream, chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { USER, sessionAnswer } from "../lib/fixtures.mjs";
import { EVENTS, liveFrame } from "../lib/live-routes.mjs";
import {
  chooseFolder, closeWindow, findWindow, realWindowFixture, startWindow, typeKeys, waitWindowGone, whileRunning, windowSkip,
} from "../lib/real-window.mjs";

const skip = windowSkip();
const PICKER = "Choose the one project Corvel may work in";
const APPROVAL = "Allow this command once?";
const LOGIN = "POST /auth/email/login";
const BEA = { ...USER, id: "u_2", email: "bea@example.com", displayName: "Bea" };
const SCRIPTED_SERVER = join(TOP, "apps/desktop/src/mcp/testing/scripted_server.mjs");

const fixture = realWindowFixture("corvel-window-session-end-", skip);

// One chat whose first answer starts the desktop run `runId`, proposing `argv`.
function chatWithRun(api, runId, argv, patch = {}) {
  const stored = [];
  let created = false;
  // Ada's chat is hers alone (token a1); anyone else has none.
  const ada = (request) => request.headers.authorization === "Bearer a1";
  api.on("GET /auth/me", (request) => ({ status: 200, body: { user: ada(request) ? USER : BEA } }));
  api.on("POST /chats", () => {
    created = true;
    return { status: 201, body: { chat: chatRecord("chat_0001") } };
  });
  api.on("GET /chats", (request) => ({ status: 200, body: { chats: created && ada(request) ? [chatRecord("chat_0001")] : [] } }));
  api.on("GET /chats/chat_0001/messages", () => messagePage(stored));
  api.once("POST /chats/chat_0001/messages", (request) => {
    const user = { id: "user_0001", role: "user", content: request.body.content, status: "complete" };
    stored.push(user, { id: "answer_0001", role: "assistant", content: "Let me look.", status: "complete" });
    return answerStream([
      { type: "user_message", message: user },
      { type: "assistant_start", messageId: "answer_0001" },
      { type: "delta", text: "Let me look." },
      { type: "done" },
    ]);
  });
  api.once(START_RUN, run.terminal(runId, "action_0001", argv, patch));
}

// The processes (pid, with their command name) whose working folder is `folder`.
function processesIn(folder) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/cwd`) === folder) found.push({ pid: Number(name), comm: readFileSync(`/proc/${name}/comm`, "utf8").trim() });
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

// False once `pid` no longer runs (gone, or a zombie left to whoever adopted it).
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/^\S+ \(.*\) [ZX]/s.test(stat);
  } catch {
    return false;
  }
}

async function waitFor(condition, what) {
  const until = Date.now() + WAIT_LIMIT_MS;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out after ${WAIT_LIMIT_MS} ms waiting for ${typeof what === "function" ? what() : what}`);
    await delay(50);
  }
}

test("a revoke while the approval dialog is open closes it as a refusal; the next user finds no session", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  api.reset();
  const home = join(scratch, "revoke-home");
  const project = join(scratch, "revoke-project");
  mkdirSync(home);
  mkdirSync(project);
  writeFileSync(join(project, "notes.txt"), "the needle is here\n");
  api.once(LOGIN, sessionAnswer("a1", "r1"));
  api.once(LOGIN, { hang: true });
  chatWithRun(api, "run_ada_01", ["rg", "-n", "needle"]);

  const window = startWindow(join(TOP, "tests/web/drivers/desktop_revoke.js"), { display: screen.display, home, cwd: scratch });
  await chooseFolder(screen.display, await findWindow(screen.display, PICKER, { shot: "window-revoke-picker", program: window }), project, PICKER);
  const dialog = await findWindow(screen.display, APPROVAL, { shot: "window-revoke-approval", program: window });

  // Ada's live stream is open: the service revokes her session. No key reaches the dialog.
  await waitFor(() => api.streams(EVENTS).length, "Ada's live stream");
  assert.equal(api.push(EVENTS, liveFrame({ event: "session.revoked", data: {} })), 1);
  await waitWindowGone(screen.display, APPROVAL, dialog);

  // Bea signs in; her sign-in waits until the desktop has been looked at.
  const bea = await whileRunning(window, api.waitFor((entry) => entry.route === LOGIN && entry.body?.email === "bea@example.com", "Bea's sign-in"), "Bea's sign-in");
  assert.ok(bea);
  assert.equal(processesIn(project).length, 0, "nothing runs in Ada's project");
  await api.release(LOGIN, sessionAnswer("b1", "r2", BEA));

  const { status, report, err } = await window.done;
  assert.equal(status, 0, err);
  assert.equal(report.failure, undefined, report.failure);
  assert.equal(report.afterRevoke.phase, "stopped");
  assert.equal(report.afterRevoke.active, false);
  assert.equal(report.forBea.active, false);
  assert.equal(report.forBea.sessionId, null);
  assert.equal(report.desktopTool, false);
  // The refusal ran nothing: no result of Ada's run reached the service.
  assert.equal(api.requests(runRoute("run_ada_01", "/results")).length, 0);
});

test("closing the window while an approved rg search runs ends the search and the MCP server's processes", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  api.reset();
  const home = join(scratch, "close-home");
  const project = join(scratch, "close-project");
  mkdirSync(home);
  mkdirSync(project);
  writeFileSync(join(project, "notes.txt"), "the needle is here\n");
  // rg reads every .ignore it meets; opening this one waits for a writer that never comes, so the
  // search runs until something ends it.
  execFileSync("mkfifo", [join(project, ".ignore")]);
  // The MCP server starts a child in its own process group and writes both process ids.
  const pids = join(scratch, "server-pids");
  const script = join(scratch, "server-script.json");
  writeFileSync(script, JSON.stringify({ pids, tools: [], start: [{ spawn: "group" }] }));
  const config = join(home, ".config/app.halvoreen.desktop");
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, "mcp.json"), JSON.stringify({ mcpServers: { probe: { command: process.execPath, args: [SCRIPTED_SERVER, script] } } }));
  api.once(LOGIN, sessionAnswer("a1", "r1"));
  chatWithRun(api, "run_ada_01", ["rg", "-n", "needle"], { timeoutMs: 30000 });

  const window = startWindow(join(TOP, "tests/web/drivers/desktop_close.js"), { display: screen.display, home, cwd: scratch });
  let left = [];
  try {
    await chooseFolder(screen.display, await findWindow(screen.display, PICKER, { shot: "window-close-picker", program: window }), project, PICKER);
    const dialog = await findWindow(screen.display, APPROVAL, { shot: "window-close-approval", program: window });
    // OK is the second button: Tab moves there from Cancel, Return presses it. The window ignores
    // a close request while its modal dialog is still up: the test waits for the dialog to go.
    await typeKeys(screen.display, dialog, [{ keys: ["Tab", "Return"] }]);
    await waitWindowGone(screen.display, APPROVAL, dialog);
    const search = await waitFor(() => processesIn(project).find((p) => p.comm === "rg"), "the rg search");
    const serverPids = () => (existsSync(pids) ? readFileSync(pids, "utf8").split("\n").filter(Boolean).map(Number) : []);
    const server = await waitFor(() => serverPids().length === 2 && serverPids(), "the server's processes");
    left = [search.pid, ...server];
    assert.ok(left.every(running), "all run before the window closes");

    await closeWindow(screen.display, await findWindow(screen.display, "Corvel", { program: window }));
    // The window's own end (its process closing), however long the busy machine makes it.
    const { status, err } = await window.done;
    assert.equal(status, 0, err);
    await waitFor(() => !left.some(running), () => `the end of ${left.filter(running).join(", ")}`);
  } finally {
    for (const pid of left.filter(running)) try { process.kill(pid, "SIGKILL"); } catch { /* ended meanwhile */ }
  }
});
