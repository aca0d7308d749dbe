// A change of user in the real corvel window under Xvfb, with the real native dialogs answered by
// keystrokes: user A starts desktop work, a revoking live event signs A out, user B signs in. A's
// late approval or late folder choice then reaches nothing of B's: no native step, no request with
// B's token on A's behalf, no session left running.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { START_RUN, run } from "../lib/agent-routes.mjs";
import { answerStream, chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { USER } from "../lib/fake-api.mjs";
import { EVENTS, liveFrame } from "../lib/live-routes.mjs";
import {
  chooseFolder, findWindow, startWindow, typeKeys, realWindowFixture, waitWindowGone, windowSkip,
} from "../lib/real-window.mjs";

const skip = windowSkip();
const PICKER = "Choose the one project Corvel may work in";
const APPROVAL = "Allow this command once?";
const B = { id: "u_b", email: "bea@example.com", emailVerified: true, displayName: "Bea", isAdmin: false, hasPassword: true };
const OFF_TEXT = "Desktop access is offDesktop access is off. Corvel cannot inspect or control this computer.";

const fixture = realWindowFixture("corvel-window-users-", skip);

const tokenOf = (entry) => (entry.headers.authorization || "").replace(/^Bearer /, "") || null;

// The two users' sign-ins, their chats and answers; the journey the driver runs.
function scriptUsers(api, flow) {
  api.on("GET /journey", { status: 200, body: { flow } });
  api.on("GET /journey/next", { status: 404, body: {} });
  api.on("POST /auth/email/login", (req) => (req.body.email === B.email
    ? { status: 200, body: { accessToken: "tB", refreshToken: "rB", user: B } }
    : { status: 200, body: { accessToken: "tA", refreshToken: "rA", user: USER } }));
  // A focus re-read (the native dialogs take the focus) reads the account again.
  api.on("GET /auth/me", (req) => (tokenOf(req) === "tB" ? { status: 200, body: { user: B } }
    : tokenOf(req) === "tA" ? { status: 200, body: { user: USER } } : { status: 401, body: {} }));
  api.on("GET /chats", (req) => ({ status: 200, body: { chats: tokenOf(req) === "tA" ? [chatRecord("chat_a")] : [] } }));
  api.on("GET /chats/chat_a/messages", messagePage([]));
  api.on("POST /chats/chat_a/messages", answerStream([
    { type: "assistant_start", messageId: "answer_a_0001" }, { type: "delta", text: "Let me look." }, { type: "done" },
  ]));
  api.on("POST /chats", { status: 201, body: { chat: chatRecord("chat_b") } });
  api.on("POST /chats/chat_b/messages", answerStream([
    { type: "assistant_start", messageId: "answer_b_0001" }, { type: "delta", text: "Hello Bea." }, { type: "done" },
  ]));
}

// Signs A out through the live stream once A's stream is open.
async function revokeA(api) {
  await api.waitFor((e) => e.route === EVENTS && tokenOf(e) === "tA", "A's live stream");
  api.push(EVENTS, liveFrame({ event: "session.revoked", data: {} }));
}

const signedInB = (api) => api.waitFor((e) => e.route === EVENTS && tokenOf(e) === "tB", "B's live stream");

// What B's session saw: only B's own start-up and B's message went with B's token.
function assertNothingOfA(api, report) {
  const withB = api.log.filter((e) => tokenOf(e) === "tB").map((e) => e.route);
  assert.ok(withB.every((route) => !route.includes("desktop-agent") && !route.includes("chat_a")), withB.join("\n"));
  assert.ok(withB.includes("POST /chats/chat_b/messages"), withB.join("\n"));
  assert.equal(report.b.error, "");
  assert.deepEqual(report.b.messages, ["Hello", "Hello Bea."]);
  assert.deepEqual([report.b.tool, report.b.chip, report.b.sessionActive], [false, false, false]);
  assert.equal(report.b.panel, OFF_TEXT);
  assert.equal(report.status.active, false);
  assert.ok(!report.b.page.includes("Let me look."), "A's answer is not on B's screen");
  assert.ok(report.commandsAfterSignOut.every((cmd) => !/prepare|confirm|run_/.test(cmd)), report.commandsAfterSignOut.join(", "));
  assert.equal(api.requests(START_RUN).filter((e) => tokenOf(e) === "tB").length, 0);
}

function folders(scratch, name) {
  const home = join(scratch, name, "home");
  const project = join(scratch, name, "project");
  mkdirSync(home, { recursive: true });
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "notes.txt"), "the secret is here\n");
  return { home, project };
}

test("A's desktop run waits on its approval at sign-out: the approval given later runs nothing, and B works alone", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  api.reset();
  const { home, project } = folders(scratch, "run");
  scriptUsers(api, "run");
  api.on(START_RUN, run.terminal("run_a_0001", "action_a_0001", ["rg", "-n", "secret"]));

  const window = startWindow(join(TOP, "tests/web/drivers/across_users.js"), { display: screen.display, home, cwd: scratch });
  await chooseFolder(screen.display, await findWindow(screen.display, PICKER, { shot: "window-users-picker", program: window }), project, PICKER);
  let approval;
  try {
    approval = await findWindow(screen.display, APPROVAL, { shot: "window-users-approval", program: window });
  } catch (e) {
    console.log(api.log.map((x) => `${tokenOf(x)} ${x.route} ${x.status}`).join("\n"));
    console.log(JSON.stringify((await window.done).report).slice(0, 3000));
    throw e;
  }
  const before = api.log.length;
  await revokeA(api);
  await signedInB(api);
  // The dialog is still open when stopping the session leaves it: approve it now (OK is the
  // second button). A dialog that the stop closed has nothing left to answer.
  try {
    await typeKeys(screen.display, approval, [{ keys: ["Tab", "Return"] }]);
    await waitWindowGone(screen.display, APPROVAL, approval);
  } catch {
    // Closed by the stop already.
  }
  api.on("GET /journey/next", { status: 200, body: {} });

  const { status, report, err } = await window.done;
  assert.equal(status, 0, err);
  assert.equal(report.failure, undefined, report.failure);
  assert.deepEqual(report.afterSignIn, { sending: false, sendLabel: "Send message", tool: false });
  assert.ok(report.commandsBeforeSignOut.includes("desktop_control_confirm_terminal"), report.commandsBeforeSignOut.join(", "));
  assert.ok(report.commandsBeforeSignOut.includes("desktop_control_stop"), "the sign-out stops the session");
  // Nothing of A's run went out after the sign-out, with any token.
  const after = api.log.slice(before).map((e) => `${tokenOf(e)} ${e.route}`);
  assert.ok(after.every((line) => !line.includes("/desktop-agent/")), after.join("\n"));
  assertNothingOfA(api, report);
});

test("A's folder picker is open at sign-out: the folder chosen later starts a session that is stopped at once, never B's", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  api.reset();
  const { home, project } = folders(scratch, "start");
  scriptUsers(api, "start");

  const window = startWindow(join(TOP, "tests/web/drivers/across_users.js"), { display: screen.display, home, cwd: scratch });
  const picker = await findWindow(screen.display, PICKER, { shot: "window-users-late-picker", program: window });
  await revokeA(api);
  await signedInB(api);
  await chooseFolder(screen.display, picker, project, PICKER);
  api.on("GET /journey/next", { status: 200, body: {} });

  const { status, report, err } = await window.done;
  assert.equal(status, 0, err);
  assert.equal(report.failure, undefined, report.failure);
  assert.deepEqual(report.afterSignIn, { sending: false, sendLabel: "Send message", tool: false });
  // The late session did start natively, and the page stopped it at once.
  const started = report.events.findIndex((e) => e.active === true);
  assert.ok(started >= 0, JSON.stringify(report.events));
  const later = report.events.slice(started + 1);
  assert.equal(later[0].phase, "stopped", JSON.stringify(report.events));
  assert.ok(later.every((e) => e.active === false), JSON.stringify(report.events));
  assert.ok(report.commandsAfterSignOut.includes("desktop_control_stop"), report.commandsAfterSignOut.join(", "));
  assert.ok(!report.b.page.includes(project), "A's folder is not on B's screen");
  assertNothingOfA(api, report);
});
