// Journeys across a change of user in the dialogs, the panels and the desktop: user A sets
// something up, a revoking live event signs A out, user B signs in on the same page. Nothing of A
// stays on screen, and nothing goes out with B's token on A's behalf (the fake API logs each
// request with its token).
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { accountChat, accountChats, ADMIN, adminAccounts, models, sentinel } from "../lib/account-routes.mjs";
import { START_RUN, run } from "../lib/agent-routes.mjs";
import { answerStream, chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { emitNative } from "../lib/fake-bridge.mjs";
import { HOLD, desktopProgram } from "../lib/fake-desktop.mjs";
import { BROWSER_STORE, DESKTOP_STORE, USER, readStore, storedSession } from "../lib/fixtures.mjs";
import { openPage, startHarness, waitForView } from "../lib/harness.mjs";
import { EVENTS, liveFrame } from "../lib/live-routes.mjs";
import { machineRecord } from "../lib/machine-routes.mjs";
import { WAIT_LIMIT_MS } from "../lib/wait.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

const B = { id: "u_b", email: "bea@example.com", emailVerified: true, displayName: "Bea", isAdmin: false, hasPassword: true };
const STATUS_EVENT = "corvel://desktop-control-status";
const ON = {
  phase: "ready", active: true, sessionId: "5e".repeat(32), projectRoot: "/home/ada/atlas", startedAtMs: 1, expiresAtMs: 900001, remainingSeconds: 900,
  keepAwakeActive: true, keepAwakeBackend: "Windows execution-state assertion", activeActionId: null, pendingActionCount: 0, message: "Desktop control is ready for this project.",
};
const STOPPED = { ...ON, phase: "stopped", active: false, sessionId: null, projectRoot: null, remainingSeconds: 0, keepAwakeActive: false, message: "Desktop control was stopped by you." };
const ok = (value) => ({ ok: true, value });

const tokenOf = (entry) => (entry.headers.authorization || "").replace(/^Bearer /, "") || null;
// Every request sent with a token, as "token METHOD /path".
const sentWith = (token) => h.api.log.filter((e) => tokenOf(e) === token).map((e) => e.route);

// A signed in with the token tA: the account answers belong to A, every other route as scripted.
function scriptA(user = ADMIN) {
  h.api.on("GET /auth/me", (req) => (tokenOf(req) === "tA"
    ? { status: 200, body: { user, entitlement: { freeMessagesRemaining: 9 } } }
    : { status: 401, body: { error: { code: "unauthorized", message: "Sign in again." } } }));
  h.api.on("POST /auth/email/login", { status: 200, body: { accessToken: "tB", refreshToken: "rB", user: B, entitlement: { freeMessagesRemaining: 15 } } });
}

// The live event that revokes A's session; the page is on the sign-in view afterwards.
async function revoke(page) {
  await h.api.waitFor((e) => e.route === EVENTS && tokenOf(e) === "tA", "A's live stream");
  h.api.push(EVENTS, liveFrame({ event: "session.revoked", data: {} }));
  await waitForView(page, "view-auth");
}

async function signInB(page) {
  if (await page.textContent("#auth-submit") !== "Sign in") await page.click("#auth-switch");
  await page.fill("#email", B.email);
  await page.fill("#password", "pw b");
  await page.click("#auth-submit");
  await waitForView(page, "view-chat");
  await page.waitForFunction(() => !$("input").disabled);
}

// What any dialog shows or holds, and where the focus is.
const dialogs = (page) => page.evaluate(() => ({
  open: MODAL_IDS.filter((id) => !$(id).classList.contains("hidden")),
  focusInDialog: MODAL_IDS.some((id) => $(id).contains(document.activeElement)),
  acctId,
  text: MODAL_IDS.map((id) => $(id).textContent).join(" "),
}));

describe("dialogs", () => {
  test("A's account list, open account, transcript and a pending Terminate close at sign-out; B sees none of it", async () => {
    scriptA();
    h.api.on("GET /auth/admin/accounts", { status: 200, body: adminAccounts() });
    h.api.on("GET /auth/admin/accounts/u_1/chats", { status: 200, body: accountChats() });
    h.api.on("GET /auth/admin/accounts/u_1/chats/c_1", { status: 200, body: accountChat() });
    const p = await openPage(h, { storage: storedSession("tA", "rA"), waitFor: "view-chat" });
    const { page } = p;
    await page.evaluate(() => openSettings());
    await page.click("#s-admin");
    await page.waitForFunction(() => document.querySelector("#a-list button.acct[data-user=u_1]"));
    await page.click("button.acct[data-user=u_1]");
    await page.waitForFunction(() => document.querySelector("#ac-body .chatline"));
    await page.click(".chatline[data-chat=c_1]");
    await page.waitForFunction(() => document.querySelector("#ac-body .admin-message"));
    await page.click("#ac-kill");
    await page.waitForFunction(() => !$("confirm-dialog").classList.contains("hidden"));
    await page.fill("#confirm-input", "TERMINATE");

    await revoke(page);
    let seen = await dialogs(page);
    assert.deepEqual([seen.open, seen.focusInDialog, seen.acctId], [[], false, null]);
    for (const word of ["ada@example.com", "Travel plans", "Roll your clothes", "3 accounts"]) assert.ok(!seen.text.includes(word), word);
    // The dismissed confirmation sent nothing.
    assert.equal(h.api.requests("DELETE /auth/admin/accounts/u_1").length, 0);

    await signInB(page);
    await page.evaluate(() => openSettings());
    seen = await dialogs(page);
    assert.deepEqual(seen.open, ["settings"]);
    assert.equal(await page.isVisible("#s-admin"), false);
    for (const word of ["ada@example.com", "root@example.com", "Travel plans"]) assert.ok(!seen.text.includes(word), word);
    assert.ok(sentWith("tB").every((route) => !route.includes("/admin/")), sentWith("tB").join(", "));
    await p.close();
  });

  test("A's models, site health and machine panel: a request still on its way lands nowhere", async () => {
    scriptA();
    h.api.on("GET /auth/admin/models", { status: 200, body: models() });
    h.api.on("GET /auth/admin/sentinel", { status: 200, body: sentinel() });
    const p = await openPage(h, { storage: storedSession("tA", "rA"), waitFor: "view-chat" });
    const { page } = p;
    await page.evaluate(() => openModes());
    await page.waitForFunction(() => document.querySelector("#md-body .model-row"));
    await page.evaluate(() => openHealth());
    await page.waitForFunction(() => document.querySelector("#h-body .metric-grid"));
    h.api.on("GET /machines", { status: 200, body: machineRecord({ entitled: true, machine: { state: "failed" }, actions: { provision: true } }) });
    await page.evaluate(() => openMachine());
    h.api.once("POST /machines", { hang: true });
    await page.waitForFunction(() => $("vm-provision"));
    await page.evaluate(() => { provisionMachine(); });
    await h.api.waitFor((e) => e.route === "POST /machines");

    await revoke(page);
    assert.deepEqual((await dialogs(page)).open, []);
    await signInB(page);
    await h.api.release("POST /machines", { status: 200, body: { ok: true, machine: { state: "creating" } } });
    await page.evaluate(() => openMachine());
    await page.waitForFunction(() => document.querySelector("#vm-body .vm-hero"));
    const seen = await dialogs(page);
    assert.deepEqual(seen.open, ["machine"]);
    assert.equal(await page.textContent("#vm-error"), "");
    for (const word of ["corvel-base", "Disk filling", "Latency"]) assert.ok(!seen.text.includes(word), word);
    // B's token went only to B's own machine record, never to A's provisioning or its reload.
    assert.deepEqual(sentWith("tB").filter((route) => route.includes("/machines")), ["GET /machines"]);
    await p.close();
  });
});

describe("the checkout return", () => {
  test("A's return in progress at sign-out is never confirmed with B's token", async () => {
    scriptA(USER);
    h.api.once("GET /machines", { hang: true });
    const p = await openPage(h, { path: "/app.html?machine_checkout=success&session_id=cs_A", storage: storedSession("tA", "rA"), waitFor: "view-chat" });
    const { page } = p;
    await h.api.waitFor((e) => e.route === "GET /machines" && tokenOf(e) === "tA");
    await revoke(page);
    await h.api.release("GET /machines", { status: 200, body: machineRecord() });
    await signInB(page);
    // B's start-up has handled its own return by the time its live stream opens.
    await h.api.waitFor((e) => e.route === EVENTS && tokenOf(e) === "tB", "B's live stream");
    await page.evaluate(() => handleMachineCheckoutReturn());
    assert.equal(h.api.requests("POST /machines/checkout/sync").length, 0);
    assert.equal(await page.evaluate(() => machinePanelOpen()), false);
    // A's remembered checkout stays A's, for A's next return.
    const saved = JSON.parse(await readStore(page, "corvel.machine.checkout.recovery.v1"));
    assert.deepEqual([saved.userId, saved.sessionId], ["u_1", "cs_A"]);
    assert.equal(await readStore(page, BROWSER_STORE), JSON.stringify({ access: "tB", refresh: "rB" }));
    await p.close();
  });
});

// The desktop program with desktop control stopped; `table` adds or replaces answers.
function fakeDesktop(table = {}) {
  return desktopProgram({
    desktop_control_status: ok(STOPPED),
    desktop_control_permissions: ok({}),
    desktop_control_stop: ok(STOPPED),
    ...table,
  });
}

async function until(check, what) {
  const end = Date.now() + WAIT_LIMIT_MS;
  while (!check()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
// Lets the bridge deliver what it has queued for the page, then one more task.
const settleBridge = (page) => page.evaluate(() => nativeInvoke("is_desktop").then(() => new Promise((resolve) => setTimeout(resolve, 0))));

async function desktopA(native) {
  scriptA(USER);
  h.api.on("GET /chats", (req) => ({ status: 200, body: { chats: tokenOf(req) === "tA" ? [chatRecord("c_a")] : [] } }));
  h.api.on("GET /chats/c_a/messages", messagePage([]));
  const p = await openPage(h, { desktop: true, bridge: (cmd, args) => native.answer(cmd, args), storage: storedSession("tA", "rA", DESKTOP_STORE), waitFor: "view-chat" });
  await p.page.waitForFunction(() => !$("input").disabled && state.history.chatId === "c_a" && desktopControl.initialized);
  return p;
}

const composer = (page) => page.evaluate(() => ({
  sending: state.sending, label: $("send").getAttribute("aria-label"), tool: tools.desktopControl,
  chip: !$("desktop-control-chip").classList.contains("hidden"), error: $("chat-error").textContent, title: $("topbar-title").textContent,
}));

describe("the desktop", () => {
  test("A's desktop run waiting on its approval ends at sign-out: nothing of it leaves, lands or holds B's composer", async () => {
    const native = fakeDesktop({
      desktop_control_status: ok(ON),
      desktop_control_prepare_terminal: ok({ actionId: "9f".repeat(32) }),
      desktop_control_confirm_terminal: HOLD,
      desktop_control_run_terminal: ok({ exitCode: 0, stdout: "B's folder\n", stderr: "" }),
    });
    const p = await desktopA(native);
    const { page } = p;
    h.api.on("POST /chats/c_a/messages", answerStream([{ type: "assistant_start", messageId: "answer_a_0001" }, { type: "delta", text: "Looking." }, { type: "done" }]));
    h.api.on(START_RUN, run.terminal("run_a_0001", "action_a_0001", ["rg", "-n", "secret"]));
    await page.evaluate((status) => { desktopControl.status = status; tools.desktopControl = true; }, ON);
    await page.fill("#input", "Find the secret");
    await page.press("#input", "Enter");
    await until(() => native.held("desktop_control_confirm_terminal") === 1, "A's approval dialog");

    const stopsBefore = p.calls.filter((c) => c.cmd === "desktop_control_stop").length;
    await revoke(page);
    assert.equal(p.calls.filter((c) => c.cmd === "desktop_control_stop").length, stopsBefore + 1, "the sign-out stops the desktop session");
    const afterSignOut = h.api.log.length;
    await signInB(page);
    assert.deepEqual(await composer(page), { sending: false, label: "Send message", tool: false, chip: false, error: "", title: "Corvel" });

    // The approval answered after the sign-out goes nowhere: nothing runs, nothing is posted.
    await native.release("desktop_control_confirm_terminal", ok({ confirmationToken: "c0".repeat(32) }));
    await settleBridge(page);
    h.api.on("POST /chats", { status: 201, body: { chat: chatRecord("c_b") } });
    h.api.on("POST /chats/c_b/messages", answerStream([{ type: "assistant_start", messageId: "answer_b_0001" }, { type: "delta", text: "Hello Bea." }, { type: "done" }]));
    await page.fill("#input", "Hi");
    await page.press("#input", "Enter");
    await page.waitForFunction(() => !state.sending && state.messages.some((m) => m.content === "Hello Bea."));
    assert.deepEqual(p.calls.filter((c) => ["desktop_control_run_terminal", "desktop_control_prepare_terminal"].includes(c.cmd)).length, 1);
    const later = h.api.log.slice(afterSignOut).map((e) => `${tokenOf(e)} ${e.route}`);
    assert.ok(later.every((line) => !line.includes("/desktop-agent/")), later.join("\n"));
    assert.equal(await page.textContent("#chat-error"), "");
    assert.ok(!(await page.textContent("#thread")).includes("Looking."));
    await p.close();
  });

  test("a desktop-access start whose folder picker is open at sign-out is stopped when it answers, never drawn or used", async () => {
    const native = fakeDesktop({ desktop_control_start: HOLD });
    const p = await desktopA(native);
    const { page } = p;
    await page.click("#plus");
    await page.click('.plus-row[data-key="desktopControl"]');
    await until(() => native.held("desktop_control_start") === 1, "A's folder picker");

    await revoke(page);
    await signInB(page);
    const stops = p.calls.filter((c) => c.cmd === "desktop_control_stop").length;
    // The started session's own event comes first, then its answer.
    await emitNative(page, STATUS_EVENT, ON);
    await native.release("desktop_control_start", ok(ON));
    await until(() => p.calls.filter((c) => c.cmd === "desktop_control_stop").length === stops + 1, "the stop of A's late session");
    await emitNative(page, STATUS_EVENT, STOPPED);
    await settleBridge(page);
    assert.deepEqual(await composer(page), { sending: false, label: "Send message", tool: false, chip: false, error: "", title: "Corvel" });
    await page.evaluate(() => openSettings("desktop"));
    await page.waitForFunction(() => !$("s-panel-desktop").classList.contains("hidden"));
    assert.equal(await page.evaluate(() => $("s-desktop-status").textContent),
      "Desktop access is offDesktop access is off. Corvel cannot inspect or control this computer.");
    assert.ok(!(await page.evaluate(() => document.body.textContent)).includes("/home/ada/atlas"));

    // B's first message asks for no desktop run.
    h.api.on("POST /chats", { status: 201, body: { chat: chatRecord("c_b") } });
    h.api.on("POST /chats/c_b/messages", answerStream([{ type: "assistant_start", messageId: "answer_b_0001" }, { type: "delta", text: "Hello Bea." }, { type: "done" }]));
    await page.evaluate(() => closeSettings());
    await page.fill("#input", "What is in my project?");
    await page.press("#input", "Enter");
    await page.waitForFunction(() => !state.sending && state.messages.some((m) => m.content === "Hello Bea."));
    assert.equal(h.api.requests(START_RUN).length, 0);
    assert.equal(p.calls.filter((c) => c.cmd.startsWith("desktop_control_prepare")).length, 0);
    await p.close();
  });
});
