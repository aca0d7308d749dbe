// The desktop agent loop with the fake bridge: after an answer sent with the desktop tool on, the
// service proposes one action at a time; the page prepares it natively, waits for the one-time
// approval, runs it and posts the result. Also the pure helpers the loop uses.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, screenshotPath, startHarness } from "../lib/harness.mjs";
import { DESKTOP_STORE, HEALTHY, USER, storedSession } from "../lib/fixtures.mjs";
import { answerStream, chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { START_RUN, run, runRoute } from "../lib/agent-routes.mjs";
import { WAIT_LIMIT_MS } from "../lib/wait.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

const ANSWER_ID = "msg_answer_0001";
const RUN_ID = "run_desktop_0001";
const SERVICE_ACTION = "svc_action_0001";
const NATIVE_ID = "9f".repeat(32);
const TOKEN = "c0".repeat(32);
const ACTIVE = { phase: "ready", active: true, sessionId: "5e".repeat(32), projectRoot: "/home/ada/project", startedAtMs: 1, expiresAtMs: 2, remainingSeconds: 600,
  keepAwakeActive: true, keepAwakeBackend: "Windows execution-state assertion", activeActionId: null, pendingActionCount: 0, message: "Desktop control is ready for this project." };
const PERMISSIONS = { platform: "windows", screen: { implemented: false, status: "not_implemented", requiredPermission: "x", detail: "y" } };
const VISUAL_REFUSAL = "Visual desktop control is currently implemented only in Corvel for macOS.";
const RG_RESULT = { actionId: NATIVE_ID, exitCode: 0, stdout: "src/a.js:1: TODO tidy\n", stderr: "", truncated: false, timedOut: false, cancelled: false, durationMs: 12 };

const ok = (value) => ({ ok: true, value });
const fail = (error) => ({ ok: false, error });

// Waits for a condition on the node side (the bridge's calls), checking every 20 ms.
async function until(check, what) {
  const end = Date.now() + WAIT_LIMIT_MS;
  while (!check()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// The fake desktop program: `native[cmd]` answers a command for the current test (a value of
// {ok, value|error}, or a function of the arguments giving one, possibly later).
const native = {};
const NATIVE_DEFAULTS = {
  desktop_control_status: () => ok(ACTIVE),
  desktop_control_permissions: () => ok(PERMISSIONS),
  desktop_control_stop: () => ok({ ...ACTIVE, active: false, phase: "stopped" }),
  desktop_control_prepare_terminal: () => ok({ actionId: NATIVE_ID, program: "rg", confirmationExpiresAtMs: 3 }),
  desktop_control_confirm_terminal: (args) => ok({ actionId: args.actionId, confirmationToken: TOKEN, expiresAtMs: 4 }),
  desktop_control_run_terminal: () => ok(RG_RESULT),
  desktop_control_prepare_visual: () => fail(VISUAL_REFUSAL),
};
function answerNative(cmd, args) {
  const script = native[cmd] ?? NATIVE_DEFAULTS[cmd];
  if (!script) return ok(null);
  return typeof script === "function" ? script(args) : script;
}

// The signed-in page's own routes: the account, the chat list and the empty chat.
function sessionRoutes() {
  h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { freeMessagesRemaining: 3 } } });
  h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
  h.api.on("GET /chats/c1/messages", messagePage([]));
}

// A case that starts over on the same page forgets the last case's routes and requests but keeps
// the session's routes: the page re-reads the account and the chat by itself (after a "not now"),
// and such a read must not find the session refused.
function restartRoutes() {
  h.api.reset();
  sessionRoutes();
}

// A signed-in desktop page with the chat "c1" open, an active desktop-control session and the
// desktop tool on for the next message.
async function desktopPage({ clock = false } = {}) {
  for (const key of Object.keys(native)) delete native[key];
  sessionRoutes();
  const p = await openPage(h, { desktop: true, bridge: answerNative, clock, storage: storedSession("a1", "r1", DESKTOP_STORE), waitFor: "view-chat" });
  // The chat's opening read has landed (a later one would come from the routes of the test), and
  // the desktop panel's first status has been drawn (a late one would undo a case's own status).
  await p.page.waitForFunction(() => !$("input").disabled && state.history.chatId === "c1" && $("transcript").getAttribute("aria-busy") === "false"
    && typeof desktopControl.unlisten === "function");
  await armDesktop(p.page);
  p.calls.length = 0;
  return p;
}

const armDesktop = (page) => page.evaluate((status) => {
  desktopControl.status = status;
  tools.desktopControl = true;
  state.messages = [];
  $("chat-error").textContent = "";
  renderThread();
}, ACTIVE);

function answerWith(id = ANSWER_ID, text = "Looking at the project.") {
  h.api.on("POST /chats/c1/messages", answerStream([{ type: "assistant_start", messageId: id }, { type: "delta", text }, { type: "done" }]));
}

async function send(page, text = "Find the open tasks") {
  await page.fill("#input", text);
  await page.press("#input", "Enter");
}

const idle = (page) => page.waitForFunction(() => !state.sending);
const nativeCmds = (p) => p.calls.map((c) => c.cmd).filter((cmd) => !["desktop_control_status", "desktop_control_permissions", "is_desktop"].includes(cmd));
// Lets the bridge deliver what it has queued for the page, then one more task.
const settleBridge = (page) => page.evaluate(() => nativeInvoke("is_desktop").then(() => new Promise((resolve) => setTimeout(resolve, 0))));
const cancels = () => h.api.requests(runRoute(RUN_ID, "/cancel")).map((e) => (e.body === undefined ? "no body" : JSON.stringify(e.body)));
const cardsOf = (page) => page.evaluate(() => (state.messages.at(-1)?.machineActions ?? []).map((c) => ({ ...c })));
const chatError = (page) => page.textContent("#chat-error");

describe("the loop's pure helpers", () => {
  let p;
  before(async () => { p = await openPage(h, { waitFor: "view-auth" }); });
  after(async () => { await p.close(); });

  test("normalizeDesktopVisualRequest: every accepted and refused request", async () => {
    const cases = [
      // accepted, with what is handed on
      [{ kind: "capture_screen" }, { kind: "capture_screen" }],
      [{ kind: "capture_screen", max_width: 1440, max_height: 1000 }, { kind: "capture_screen", max_width: 1440, max_height: 1000 }],
      [{ kind: "capture_screen", max_width: 160 }, { kind: "capture_screen", max_width: 160 }],
      [{ kind: "capture_screen", max_height: 160 }, { kind: "capture_screen", max_height: 160 }],
      [{ kind: "mouse_move", x: -100000, y: 12.5 }, { kind: "mouse_move", x: -100000, y: 12.5 }],
      [{ kind: "mouse_click", x: 1, y: 2, button: "center" }, { kind: "mouse_click", x: 1, y: 2, button: "center" }],
      [{ kind: "mouse_click", x: 1, y: 2, button: "left", click_count: 2 }, { kind: "mouse_click", x: 1, y: 2, button: "left", click_count: 2 }],
      [{ kind: "scroll", delta_x: 0, delta_y: -2000 }, { kind: "scroll", delta_x: 0, delta_y: -2000 }],
      [{ kind: "type_text", text: "héllo 😀" }, { kind: "type_text", text: "héllo 😀" }],
      [{ kind: "type_text", text: "😀".repeat(256) }, { kind: "type_text", text: "😀".repeat(256) }],
      [{ kind: "key_press", key: " Enter ", modifiers: [] }, { kind: "key_press", key: "enter", modifiers: [] }],
      [{ kind: "key_press", key: "A", modifiers: ["command", "shift", "option", "control"] }, { kind: "key_press", key: "a", modifiers: ["command", "shift", "option", "control"] }],
      [{ kind: "key_press", key: "page_down", modifiers: ["shift"] }, { kind: "key_press", key: "page_down", modifiers: ["shift"] }],
      [{ kind: "key_press", key: "7", modifiers: [] }, { kind: "key_press", key: "7", modifiers: [] }],
      // refused
      [null, null], [[{ kind: "capture_screen" }], null], ["capture_screen", null], [{}, null], [{ kind: "drag" }, null],
      [{ kind: "capture_screen", extra: 1 }, null],
      [{ kind: "capture_screen", max_width: 100 }, null],
      [{ kind: "capture_screen", max_width: 1441 }, null],
      [{ kind: "capture_screen", max_height: 1001 }, null],
      [{ kind: "capture_screen", max_width: null }, null],
      [{ kind: "capture_screen", max_width: "800" }, null],
      [{ kind: "capture_screen", max_width: 800.5 }, null],
      [{ kind: "mouse_move", x: 1 }, null],
      [{ kind: "mouse_move", x: 1, y: "2" }, null],
      [{ kind: "mouse_move", x: 100001, y: 0 }, null],
      [{ kind: "mouse_move", x: 1, y: 2, button: "left" }, null],
      [{ kind: "mouse_click", x: 1, y: 2 }, null],
      [{ kind: "mouse_click", x: 1, y: 2, button: "middle" }, null],
      [{ kind: "mouse_click", x: 1, y: 2, button: "left", click_count: 3 }, null],
      [{ kind: "mouse_click", x: 1, y: 2, button: "left", click_count: null }, null],
      [{ kind: "scroll", delta_x: 0, delta_y: 0 }, null],
      [{ kind: "scroll", delta_x: 2001, delta_y: 0 }, null],
      [{ kind: "scroll", delta_x: 1.5, delta_y: 0 }, null],
      [{ kind: "scroll", delta_y: 3 }, null],
      [{ kind: "type_text", text: "" }, null],
      [{ kind: "type_text", text: "two\nlines" }, null],
      [{ kind: "type_text", text: "tab\there" }, null],
      [{ kind: "type_text", text: "right\u202Eleft" }, null],
      [{ kind: "type_text", text: "zero\u200Bwidth" }, null],
      [{ kind: "type_text", text: "bom\uFEFF" }, null],
      [{ kind: "type_text", text: "x".repeat(513) }, null],
      [{ kind: "type_text", text: "é".repeat(513) }, null],
      [{ kind: "type_text", text: "€".repeat(342) }, null],
      [{ kind: "type_text", text: 5 }, null],
      [{ kind: "key_press", key: " Enter " }, null],
      [{ kind: "key_press", key: "F5", modifiers: [] }, null],
      [{ kind: "key_press", key: "ab", modifiers: [] }, null],
      [{ kind: "key_press", key: "a", modifiers: ["Shift"] }, null],
      [{ kind: "key_press", key: "a", modifiers: ["shift", "shift"] }, null],
      [{ kind: "key_press", key: "a", modifiers: ["command", "control", "option", "shift", "command"] }, null],
      [{ kind: "key_press", key: 5, modifiers: [] }, null],
    ];
    const seen = await p.page.evaluate((list) => list.map(([raw]) => normalizeDesktopVisualRequest(raw)), cases);
    cases.forEach(([raw, want], i) => assert.deepEqual(seen[i], want, JSON.stringify(raw).slice(0, 120)));
    // The handed-on modifiers are a copy.
    assert.equal(await p.page.evaluate(() => { const m = ["shift"]; return normalizeDesktopVisualRequest({ kind: "key_press", key: "a", modifiers: m }).modifiers !== m; }), true);
  });

  test("command parts, the shown command, the card texts and the poll wait", async () => {
    const seen = await p.page.evaluate(async () => {
      const forty = Array.from({ length: 40 }, (_, i) => "p" + i);
      const aborted = new AbortController();
      aborted.abort();
      const stop = await waitForDesktopPoll(aborted.signal).catch((err) => [err.name, err.message]);
      const later = new AbortController();
      const pending = waitForDesktopPoll(later.signal, 60000).catch((err) => [err.name, err.message]);
      later.abort();
      return {
        parts: [desktopCommandParts(forty).length, desktopCommandParts(forty).at(-1), desktopCommandParts([1, 2, null]), desktopCommandParts("rg x"), desktopCommandParts(["rg", 3, "x"])],
        shown: [desktopShownCommand(["rg", "--line-number", "open task", "src"]), desktopShownCommand(["rg", "tab\there", "quote\"d", "new\nline"])],
        titles: ["capture_screen", "mouse_move", "mouse_click", "scroll", "type_text", "key_press", "drag"].map((k) => [desktopVisualActionTitle(k), desktopVisualActionSummary(k)]),
        stop, pending: await pending,
        resolved: await waitForDesktopPoll(new AbortController().signal, 1).then(() => "resolved"),
      };
    });
    const other = "This one visible action needs a separate native approval.";
    assert.deepEqual(seen, {
      parts: [32, "p31", [], [], ["rg", "x"]],
      shown: ["rg --line-number \"open task\" src", "rg \"tab\\there\" quote\"d \"new\\nline\""],
      titles: [
        ["View the visible screen", "Only this visible-screen image will be shared for the next step; Corvel will not save it."],
        ["Move the pointer", other], ["Click the visible screen", other], ["Scroll the visible screen", other],
        ["Type visible text", other], ["Press a key", other], ["Use the desktop", other],
      ],
      stop: ["AbortError", "Stopped"], pending: ["AbortError", "Stopped"], resolved: "resolved",
    });
  });
});

describe("the desktop agent loop", () => {
  test("a full inspection run: ids kept apart, the result posted, the closing text added", async () => {
    const p = await desktopPage();
    const { page } = p;
    const approval = deferred();
    const running = deferred();
    native.desktop_control_confirm_terminal = (args) => approval.promise.then(() => ok({ actionId: args.actionId, confirmationToken: TOKEN, expiresAtMs: 4 }));
    native.desktop_control_run_terminal = () => running.promise.then(() => ok(RG_RESULT));
    answerWith();
    h.api.on(START_RUN, run.thinking(RUN_ID));
    h.api.once(runRoute(RUN_ID), run.terminal(RUN_ID, SERVICE_ACTION, ["rg", "--line-number", "open task"], { title: "Find the <open> tasks", workingDirectory: "src" }));
    h.api.on(runRoute(RUN_ID, "/results"), run.thinking(RUN_ID));
    h.api.on(runRoute(RUN_ID), run.complete(RUN_ID, "  I found one open task.  "));
    await send(page);
    await page.waitForFunction(() => state.messages.at(-1).machineActions?.[0]?.state === "waiting_confirmation" && document.querySelector(".machine-card.waiting_confirmation"));
    assert.equal(await page.getAttribute("#send", "aria-label"), "Stop Corvel and desktop work");
    assert.equal(await page.evaluate(() => state.activeDesktopRunId), RUN_ID);
    await page.screenshot({ path: screenshotPath("desktop-card-waiting.png") });
    approval.resolve();
    await page.waitForFunction(() => document.querySelector(".machine-card.running"));
    await page.screenshot({ path: screenshotPath("desktop-card-running.png") });
    running.resolve();
    await idle(page);
    await page.screenshot({ path: screenshotPath("desktop-card-done.png") });

    assert.deepEqual(h.api.requests(START_RUN).map((e) => e.body), [{ chatId: "c1", assistantMessageId: ANSWER_ID }]);
    const calls = p.calls.filter((c) => c.cmd.startsWith("desktop_control_"));
    assert.deepEqual(calls, [
      { cmd: "desktop_control_prepare_terminal", args: { request: { argv: ["rg", "--line-number", "open task"], workingDirectory: "src", timeoutMs: 15000 } } },
      { cmd: "desktop_control_confirm_terminal", args: { actionId: NATIVE_ID } },
      { cmd: "desktop_control_run_terminal", args: { actionId: NATIVE_ID, confirmationToken: TOKEN } },
    ]);
    assert.ok(!JSON.stringify(calls).includes(SERVICE_ACTION) && !JSON.stringify(calls).includes(RUN_ID), "no service id reaches a native command");
    const posted = h.api.requests(runRoute(RUN_ID, "/results"));
    assert.equal(posted.length, 1);
    assert.deepEqual(Object.keys(posted[0].body), ["actionId", "exitCode", "stdout", "stderr", "truncated", "timedOut", "cancelled"]);
    assert.deepEqual(posted[0].body, { actionId: SERVICE_ACTION, exitCode: 0, stdout: "src/a.js:1: TODO tidy\n", stderr: "", truncated: false, timedOut: false, cancelled: false });
    assert.deepEqual(cancels(), []);
    const seen = await page.evaluate(() => ({
      content: state.messages.at(-1).content, runId: state.activeDesktopRunId, announce: $("chat-announcer").textContent, error: $("chat-error").textContent,
      card: document.querySelector(".machine-card").getAttribute("aria-label"), step: document.querySelector(".machine-card-step").textContent,
      command: document.querySelector(".machine-output").textContent,
    }));
    assert.deepEqual(seen, {
      content: "Looking at the project.\n\n  I found one open task.  ", runId: null, announce: "Corvel finished the approved desktop work.", error: "",
      card: "Find the <open> tasks. Finished", step: "Step 1 of 8", command: "rg --line-number \"open task\"",
    });
    await p.close();
  });

  test("a thinking run is polled every 700 ms; a stop during the wait ends it at once", async () => {
    const p = await desktopPage({ clock: true });
    const { page } = p;
    answerWith();
    h.api.on(START_RUN, run.thinking(RUN_ID));
    h.api.on(runRoute(RUN_ID), run.thinking(RUN_ID));
    const polls = () => h.api.requests(runRoute(RUN_ID)).length;
    // Counts the loop's waits (the real wait still runs), so the clock moves only once one is set.
    await page.evaluate(() => {
      const wait = waitForDesktopPoll;
      window.pollWaits = 0;
      waitForDesktopPoll = (...args) => { window.pollWaits += 1; return wait(...args); };
    });
    await send(page);
    for (let n = 1; n <= 2; n++) {
      await page.waitForFunction((count) => window.pollWaits === count, n);
      await page.clock.runFor(699);
      assert.equal(polls(), n - 1, `no poll before 700 ms (poll ${n})`);
      await page.clock.runFor(1);
      await h.api.waitFor(() => polls() === n, `poll ${n}`);
    }
    await page.waitForFunction(() => window.pollWaits === 3);
    await page.clock.runFor(20);
    assert.equal(await page.evaluate(() => document.querySelector(".msg.assistant .msg-body").textContent), "Looking at the project.");
    assert.equal(await page.evaluate(() => state.messages.at(-1).progress), "Corvel is preparing the first desktop action…");
    await page.click("#send");
    await idle(page);
    await page.clock.runFor(5000);
    assert.equal(polls(), 2, "no GET after the stop");
    await until(() => cancels().length === 2, "both cancels");
    assert.deepEqual(cancels().sort(), ["no body", "{}"]);
    assert.ok(p.calls.some((c) => c.cmd === "desktop_control_stop"), "the stop button stops the session");
    assert.equal(await chatError(page), "");
    await p.close();
  });

  test("refusals and failed native steps post no result, only a cancel", async () => {
    const p = await desktopPage();
    const { page } = p;
    const cases = [
      { name: "the approval refused", native: { desktop_control_confirm_terminal: fail("The command was not approved.") }, stderr: "The command was not approved.", ran: false },
      { name: "preparation refused", native: { desktop_control_prepare_terminal: fail("Working directory must stay inside the selected project.") }, stderr: "Working directory must stay inside the selected project.", ran: false },
      { name: "a prepare answer without a usable native id", native: { desktop_control_prepare_terminal: ok({ actionId: SERVICE_ACTION + ".x" }) }, stderr: "The local approval could not be prepared.", ran: false },
      { name: "a rejection unfit to show", native: { desktop_control_confirm_terminal: fail("connect 127.0.0.1 refused") }, stderr: "The command was not approved.", ran: false },
      { name: "a refusal whose cancel fails", native: { desktop_control_confirm_terminal: fail("The command was not approved.") }, stderr: "The command was not approved.", ran: false, cancelFails: true },
      { name: "the run stopped by the desktop program", native: { desktop_control_run_terminal: ok({ ...RG_RESULT, exitCode: 137, stdout: "part", cancelled: true }) }, stderr: "", stdout: "part", ran: true },
    ];
    for (const c of cases) {
      await armDesktop(page);
      restartRoutes();
      p.calls.length = 0;
      for (const key of Object.keys(native)) delete native[key];
      Object.assign(native, c.native);
      answerWith();
      h.api.on(START_RUN, run.terminal(RUN_ID, SERVICE_ACTION, ["rg", "TODO"]));
      h.api.on(runRoute(RUN_ID, "/cancel"), c.cancelFails ? { status: 503, body: {} } : { status: 200, body: {} });
      await send(page);
      await idle(page);
      assert.equal(await chatError(page), "Desktop action wasn't approved.", c.name);
      assert.equal(h.api.requests(runRoute(RUN_ID, "/results")).length, 0, c.name);
      // The cancel after a refusal ends the run; when it fails, the loop's clean-up sends it again.
      assert.deepEqual(cancels(), c.cancelFails ? ["no body", "no body"] : ["no body"], c.name);
      assert.equal(p.calls.some((call) => call.cmd === "desktop_control_run_terminal"), c.ran, c.name);
      const [card] = await cardsOf(page);
      assert.deepEqual([card.state, card.stderr, card.stdout, card.exitCode], ["cancelled", c.stderr, c.stdout ?? "", c.ran ? 137 : null], c.name);
    }
    await p.close();
  });

  test("a stop while the approval dialog is open ends the loop as a plain stop", async () => {
    const p = await desktopPage();
    const { page } = p;
    const approval = deferred();
    native.desktop_control_confirm_terminal = () => approval.promise;
    answerWith();
    h.api.on(START_RUN, run.terminal(RUN_ID, SERVICE_ACTION, ["pwd"]));
    await send(page);
    await page.waitForFunction(() => document.querySelector(".machine-card.waiting_confirmation"));
    await until(() => p.calls.some((c) => c.cmd === "desktop_control_confirm_terminal"), "the approval dialog");
    await page.click("#send");
    await idle(page);
    await until(() => cancels().length === 2, "both cancels");
    approval.resolve(ok({ actionId: NATIVE_ID, confirmationToken: TOKEN, expiresAtMs: 4 }));
    await settleBridge(page);
    assert.deepEqual(nativeCmds(p), ["desktop_control_prepare_terminal", "desktop_control_confirm_terminal", "desktop_control_stop"]);
    assert.equal(await chatError(page), "");
    assert.deepEqual((await cardsOf(page)).map((c) => c.state), ["cancelled"]);
    assert.equal(h.api.requests(runRoute(RUN_ID, "/results")).length, 0);
    await p.close();
  });

  test("the ninth action ends the run with the step limit and one cancel", async () => {
    const p = await desktopPage();
    const { page } = p;
    answerWith();
    let n = 0;
    const next = () => run.terminal(RUN_ID, "svc_action_" + String(++n).padStart(4, "0"), ["ls"]);
    h.api.on(START_RUN, next);
    h.api.on(runRoute(RUN_ID, "/results"), next);
    await send(page);
    await idle(page);
    assert.equal(await chatError(page), "Corvel reached the desktop step limit and stopped safely.");
    assert.equal(h.api.requests(runRoute(RUN_ID, "/results")).length, 8);
    assert.equal(p.calls.filter((c) => c.cmd === "desktop_control_run_terminal").length, 8);
    assert.deepEqual(cancels(), ["no body"]);
    const cards = await cardsOf(page);
    assert.deepEqual([cards.length, cards.at(-1).step, cards.at(-1).total, cards.every((c) => c.state === "complete")], [8, 8, 8, true]);
    await p.close();
  });

  test("invalid proposals, ended runs and refusals before any request", async () => {
    const p = await desktopPage();
    const { page } = p;
    const proposal = (action) => run.body({ runId: RUN_ID, status: "action_required", action });
    const cases = [
      { name: "an empty record", start: run.body(null), error: "Corvel's desktop task stopped before it finished.", cancel: [] },
      { name: "a list", start: run.body([RUN_ID]), error: "Corvel's desktop task stopped before it finished.", cancel: [] },
      { name: "an unknown status", start: run.body({ runId: RUN_ID, status: "paused" }), error: "Corvel's desktop task stopped before it finished.", cancel: ["no body"] },
      { name: "thinking without a valid run id", start: run.body({ runId: "run.1", status: "thinking" }), error: "Corvel's desktop task stopped before it finished.", cancel: [] },
      { name: "a proposal of another type", start: proposal({ type: "shell", actionId: SERVICE_ACTION, argv: ["ls"] }), error: "Corvel proposed an invalid desktop action.", cancel: ["no body"] },
      { name: "a proposal with a bad id", start: proposal({ type: "terminal", actionId: "svc.1", argv: ["ls"] }), error: "Corvel proposed an invalid desktop action.", cancel: ["no body"] },
      { name: "no proposal", start: run.body({ runId: RUN_ID, status: "action_required" }), error: "Corvel proposed an invalid desktop action.", cancel: ["no body"] },
      { name: "argv of numbers", start: proposal({ type: "terminal", actionId: SERVICE_ACTION, argv: [1, 2] }), error: "Corvel proposed an invalid desktop command.", cancel: ["no body"] },
      { name: "argv not a list", start: proposal({ type: "terminal", actionId: SERVICE_ACTION, argv: "rg TODO" }), error: "Corvel proposed an invalid desktop command.", cancel: ["no body"] },
      { name: "a visual request with an extra key", start: proposal({ type: "visual", actionId: SERVICE_ACTION, request: { kind: "capture_screen", scope: "all" } }), error: "Corvel proposed an invalid visual action.", cancel: ["no body"] },
      { name: "failed at the service", start: run.failed(RUN_ID, "The desktop planner gave up."), error: "The desktop planner gave up.", cancel: [] },
      { name: "failed with an unfit text", start: run.failed(RUN_ID, "openai timeout"), error: "Desktop control couldn't finish that request.", cancel: [] },
      { name: "cancelled by the service", start: run.cancelled(RUN_ID), error: "Desktop control was stopped.", cancel: [] },
      // A "not now" has the page read the account and the chat again once the service answers.
      { name: "the start refused", start: { status: 429, body: { error: { code: "busy", message: "One desktop task at a time." } } }, error: "One desktop task at a time.", cancel: [], reread: true },
      { name: "an answer without a valid id", answerId: "msg.1", error: "Corvel couldn't identify the answer for this desktop task.", started: false },
      { name: "no active session", inactive: true, error: "Desktop access ended before Corvel could use it.", started: false },
    ];
    for (const c of cases) {
      await armDesktop(page);
      if (c.inactive) await page.evaluate(() => { desktopControl.status = { ...desktopControl.status, active: false }; });
      restartRoutes();
      p.calls.length = 0;
      answerWith(c.answerId);
      if (c.start) h.api.on(START_RUN, c.start);
      await send(page);
      await idle(page);
      // The re-read ends within its case, before the next one starts over.
      if (c.reread) await page.waitForFunction(() => !rereadAfterLoss);
      assert.equal(h.api.requests("GET /auth/me").length, c.reread ? 1 : 0, c.name);
      assert.equal(await chatError(page), c.error, c.name);
      assert.equal(h.api.requests(START_RUN).length, c.started === false ? 0 : 1, c.name);
      assert.deepEqual(cancels(), c.cancel ?? [], c.name);
      assert.deepEqual(nativeCmds(p), [], c.name);
      assert.equal(await page.evaluate(() => state.activeDesktopRunId), null, c.name);
    }
    await p.close();
  });

  test("a timed-out inspection is posted with timedOut and its card did not finish", async () => {
    const p = await desktopPage();
    const { page } = p;
    native.desktop_control_run_terminal = ok({ ...RG_RESULT, exitCode: null, stdout: "partial", stderr: "", truncated: true, timedOut: true });
    answerWith(ANSWER_ID, "");
    h.api.on(START_RUN, run.terminal(RUN_ID, SERVICE_ACTION, ["rg", "slow"], { timeoutMs: 500, title: "" }));
    h.api.on(runRoute(RUN_ID, "/results"), run.complete(RUN_ID, "The search was too slow."));
    await send(page);
    await idle(page);
    assert.equal(p.calls.find((c) => c.cmd === "desktop_control_prepare_terminal").args.request.timeoutMs, 500);
    assert.deepEqual(h.api.requests(runRoute(RUN_ID, "/results"))[0].body, { actionId: SERVICE_ACTION, exitCode: null, stdout: "partial", stderr: "", truncated: true, timedOut: true, cancelled: false });
    const seen = await page.evaluate(() => ({
      label: document.querySelector(".machine-card").getAttribute("aria-label"),
      summary: document.querySelector(".machine-card-summary").textContent,
      content: state.messages.at(-1).content,
    }));
    assert.deepEqual(seen, { label: "Inspect the selected project. Didn't finish", summary: "The approved command reached its time limit.", content: "The search was too slow." });
    await page.screenshot({ path: screenshotPath("desktop-card-timed-out.png") });
    assert.equal(await chatError(page), "");
    await p.close();
  });

  test("visual actions: refused on this platform, a permission hint, and a capture whose image goes only to the service", async () => {
    const p = await desktopPage();
    const { page } = p;
    const cases = [
      { name: "refused when prepared", native: {}, error: VISUAL_REFUSAL },
      { name: "a permission failure", native: { desktop_control_prepare_visual: ok({ actionId: NATIVE_ID }), desktop_control_confirm_visual: fail("Screen Recording access is missing.") },
        error: "Screen Recording access is missing. Open Settings → Desktop access to review permissions." },
      { name: "a result of another kind", native: { desktop_control_prepare_visual: ok({ actionId: NATIVE_ID }), desktop_control_confirm_visual: ok({ actionId: NATIVE_ID, confirmationToken: TOKEN }),
        desktop_control_run_visual: ok({ actionId: NATIVE_ID, kind: "mouse_move", summary: "Moved." }) }, error: "The desktop action was not approved.", ran: true },
    ];
    for (const c of cases) {
      await armDesktop(page);
      restartRoutes();
      p.calls.length = 0;
      for (const key of Object.keys(native)) delete native[key];
      Object.assign(native, c.native);
      answerWith();
      h.api.on(START_RUN, run.visual(RUN_ID, SERVICE_ACTION, { kind: "capture_screen", max_width: 800 }));
      h.api.on(runRoute(RUN_ID, "/cancel"), { status: 200, body: {} });
      await send(page);
      await idle(page);
      assert.equal(await chatError(page), c.error, c.name);
      const [card] = await cardsOf(page);
      assert.deepEqual([card.kind, card.state, card.title, card.summary, card.step], ["visual", "cancelled", "View the visible screen", c.error, 1], c.name);
      assert.equal(p.calls[0].cmd, "desktop_control_prepare_visual", c.name);
      assert.deepEqual(p.calls[0].args, { request: { kind: "capture_screen", max_width: 800 } }, c.name);
      assert.equal(p.calls.some((call) => call.cmd === "desktop_control_permissions"), !c.ran, `${c.name}: the permissions are read again after a failure`);
      assert.deepEqual(cancels(), ["no body"], c.name);
      assert.equal(h.api.requests(runRoute(RUN_ID, "/results")).length, 0, c.name);
    }
    await page.screenshot({ path: screenshotPath("desktop-card-visual-refused.png") });

    // A capture that succeeds (as an adapter that performs it would answer).
    const image = "iVBORw0KGgoSCREENSHOT" + "A".repeat(64);
    const screenshot = { scope: "display", mimeType: "image/png", width: 800, height: 500, logicalX: 0, logicalY: 0, logicalWidth: 800, logicalHeight: 500, byteLength: 48, dataBase64: image };
    await armDesktop(page);
    restartRoutes();
    Object.assign(native, {
      desktop_control_prepare_visual: ok({ actionId: NATIVE_ID }),
      desktop_control_confirm_visual: ok({ actionId: NATIVE_ID, confirmationToken: TOKEN }),
      desktop_control_run_visual: ok({ actionId: NATIVE_ID, kind: "capture_screen", summary: "Captured the visible screen.", screenshot }),
    });
    answerWith();
    h.api.on(START_RUN, run.visual(RUN_ID, SERVICE_ACTION, { kind: "capture_screen" }, { title: "Look at the window" }));
    h.api.on(runRoute(RUN_ID, "/results"), run.complete(RUN_ID, "The window shows the editor."));
    await send(page);
    await idle(page);
    assert.deepEqual(h.api.requests(runRoute(RUN_ID, "/results"))[0].body, { actionId: SERVICE_ACTION, kind: "capture_screen", summary: "Captured the visible screen.", screenshot });
    const kept = await page.evaluate(() => document.documentElement.outerHTML + JSON.stringify(state.messages) + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!kept.includes("SCREENSHOT"), "the image is not in the page, a message or storage");
    const [captured] = await cardsOf(page);
    assert.deepEqual([captured.state, captured.title, captured.summary], ["complete", "Look at the window", "Captured the visible screen."]);
    await p.close();
  });

  test("a focus in the middle of a step leaves the run's answer and cards in place", async () => {
    const p = await desktopPage();
    const { page } = p;
    const approval = deferred();
    native.desktop_control_confirm_terminal = () => approval.promise;
    answerWith();
    h.api.on(START_RUN, run.terminal(RUN_ID, SERVICE_ACTION, ["ls"]));
    h.api.on(runRoute(RUN_ID, "/results"), run.complete(RUN_ID, "Listed."));
    // The service's copy of the chat: the two messages without the page's cards.
    h.api.on("GET /chats/c1/messages", messagePage([
      { id: "msg_user_0001", role: "user", content: "Find the open tasks", status: "complete" },
      { id: ANSWER_ID, role: "assistant", content: "Looking at the project.", status: "complete" },
    ]));
    await send(page);
    await until(() => p.calls.some((c) => c.cmd === "desktop_control_confirm_terminal"), "the approval dialog");
    const reads = h.api.requests("GET /chats/c1/messages").length;
    await page.evaluate(() => { window.dispatchEvent(new Event("focus")); document.dispatchEvent(new Event("visibilitychange")); });
    // Where the page re-reads the open chat on focus, let that re-read land inside the step.
    if (await page.evaluate(() => typeof resync === "function")) {
      await until(() => h.api.requests("GET /chats/c1/messages").length > reads && h.api.requests("GET /chats/c1/messages").at(-1).answered, "the re-read of the chat");
      await page.waitForFunction(() => !$("transcript").getAttribute("aria-busy") || $("transcript").getAttribute("aria-busy") === "false");
    }
    approval.resolve(ok({ actionId: NATIVE_ID, confirmationToken: TOKEN, expiresAtMs: 4 }));
    await idle(page);
    const answers = await page.evaluate(() => state.messages.filter((m) => m.role === "assistant").map((m) => [m.id, m.content, (m.machineActions ?? []).map((c) => c.state)]));
    assert.deepEqual(answers, [[ANSWER_ID, "Looking at the project.\n\nListed.", ["complete"]]]);
    assert.equal(await chatError(page), "");
    await p.close();
  });
});

// The network lost at each phase of a run. `cut` scripts the loss (the run's cancels fail while
// the network is down); the service then answers again. `cards` are the card states at the end.
const STOPPED_EARLY = "Corvel's desktop task stopped before it finished.";
const LOSSES = [
  {
    name: "while the run is thinking (the poll fails)",
    cut() {
      h.api.on(START_RUN, run.thinking(RUN_ID));
      h.api.on(runRoute(RUN_ID), { fail: true });
    },
    cards: [],
  },
  {
    name: "while the command runs (the health check meets the outage)",
    cut(p, page) {
      const running = deferred();
      native.desktop_control_run_terminal = () => running.promise.then(() => ok(RG_RESULT));
      h.api.on(START_RUN, run.terminal(RUN_ID, SERVICE_ACTION, ["rg", "TODO"]));
      return async () => {
        await until(() => p.calls.some((c) => c.cmd === "desktop_control_run_terminal"), "the command running");
        await failedHealthCheck(page);
        running.resolve();
      };
    },
    cards: ["cancelled"],
  },
  {
    name: "when the result is posted (the post fails)",
    cut() {
      h.api.on(START_RUN, run.terminal(RUN_ID, SERVICE_ACTION, ["rg", "TODO"]));
      h.api.on(runRoute(RUN_ID, "/results"), { fail: true });
    },
    cards: ["complete"],
  },
  {
    name: "while the result is on its way (the connection drops before the answer)",
    cut() {
      h.api.on(START_RUN, run.terminal(RUN_ID, SERVICE_ACTION, ["rg", "TODO"]));
      h.api.once(runRoute(RUN_ID, "/results"), { hang: true });
      h.api.on(runRoute(RUN_ID, "/results"), { fail: true });
      return () => h.api.release(runRoute(RUN_ID, "/results"), null);
    },
    cards: ["complete"],
  },
];

// A health check while the network is down (the browser's own second try included).
async function failedHealthCheck(page) {
  h.api.on("GET /health", { fail: true });
  await page.evaluate(() => checkCorvelService());
}

describe("the desktop agent loop meets a network loss", () => {
  for (const c of LOSSES) {
    test(c.name, async () => {
      const p = await desktopPage();
      const { page } = p;
      answerWith();
      h.api.on(runRoute(RUN_ID, "/cancel"), { fail: true });
      const during = c.cut(p, page);
      await send(page);
      if (during) await during();
      await idle(page);
      // While the service cannot be reached, the run's cancel cannot reach it either; a health
      // check that fails meanwhile covers the line with the unavailable text.
      await failedHealthCheck(page);
      assert.equal(await chatError(page), "Corvel is unavailable right now. Try again shortly.");
      const offline = h.api.requests(runRoute(RUN_ID, "/cancel")).length;
      assert.ok(offline >= 1 && h.api.requests(runRoute(RUN_ID, "/cancel")).every((e) => !e.answered), "no cancel reached the service");

      h.api.on(runRoute(RUN_ID, "/cancel"), { status: 200, body: { runId: RUN_ID, status: "cancelled" } });
      h.api.on("GET /health", { status: 200, body: HEALTHY });
      await page.evaluate(() => window.dispatchEvent(new Event("online")));
      await until(() => h.api.requests(runRoute(RUN_ID, "/cancel")).some((e) => e.answered), "the cancel, once the service answers");
      await page.waitForFunction(() => !$("input").disabled);
      const delivered = h.api.requests(runRoute(RUN_ID, "/cancel")).slice(offline);
      assert.deepEqual(delivered.map((e) => [e.body === undefined ? "no body" : e.body, e.answered]), [["no body", true]]);
      assert.equal(await chatError(page), STOPPED_EARLY, "the end is still said");
      assert.deepEqual((await cardsOf(page)).map((card) => card.state), c.cards);
      assert.equal(h.api.requests(runRoute(RUN_ID, "/results")).filter((e) => e.answered).length, 0);
      assert.equal(await page.evaluate(() => state.messages.at(-1).content), "Looking at the project.");
      // Another check once the service is back sends nothing more.
      await page.evaluate(() => checkCorvelService());
      assert.equal(h.api.requests(runRoute(RUN_ID, "/cancel")).length, offline + 1);
      await p.close();
    });
  }
});
