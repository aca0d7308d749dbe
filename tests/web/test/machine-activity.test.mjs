// Virtual-machine activity in answers: the card model, the cards and the permission box drawn in
// streamed and loaded answers, the user's allow or refuse, and what a stop does to the cards.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, screenshotPath, startHarness } from "../lib/harness.mjs";
import { USER, storedSession } from "../lib/fixtures.mjs";
import { chatRecord, frame, messagePage } from "../lib/chat-routes.mjs";
import { decisionRoute, machine } from "../lib/agent-routes.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

const A = "act_alpha_1";
const B = "act_bravo_2";
const C = "act_charlie_3";

// A signed-in page with the chat "c1" open, showing the given messages.
async function chatPage(messages = []) {
  h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { freeMessagesRemaining: 3 } } });
  h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
  h.api.on("GET /chats/c1/messages", messagePage(messages));
  const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
  await p.page.waitForFunction((count) => !$("input").disabled && state.history.chatId === "c1" && state.messages.length === count
    && $("thread").querySelector(".msg, .thread-empty") !== null, messages.length);
  return p;
}

async function sendText(page, text) {
  await page.fill("#input", text);
  await page.press("#input", "Enter");
}

const idle = (page) => page.waitForFunction(() => !state.sending);

// What the transcript shows of the answers' machine activity.
const drawnCards = (page) => page.evaluate(() => [...document.querySelectorAll(".machine-card")].map((card) => ({
  cls: card.className,
  label: card.getAttribute("aria-label"),
  title: card.querySelector(".machine-card-title b").textContent,
  step: card.querySelector(".machine-card-step")?.textContent ?? null,
  icon: card.querySelector(".machine-card-icon use").getAttribute("href").split("#icon-")[1],
  state: card.querySelector(".machine-state").textContent,
  dot: card.querySelector(".machine-state-dot") !== null,
  parts: [...card.querySelectorAll(".machine-card-label, .machine-output, .machine-card-summary")].map((el) => el.className + ":" + el.textContent),
})));

const drawnBox = (page) => page.evaluate(() => {
  const box = document.querySelector(".machine-confirm");
  if (!box) return null;
  return {
    role: box.getAttribute("role"),
    text: [...box.querySelectorAll(".machine-confirm-kicker, b, p, pre")].map((el) => el.textContent),
    buttons: [...box.querySelectorAll("button")].map((b) => [b.textContent, b.disabled, b.dataset.machineDecision, b.dataset.machineAction, b.dataset.machineIndex]),
  };
});

describe("the card model", () => {
  test("ids, texts, starts, confirmations, outputs, ends and labels as tables", async () => {
    const p = await openPage(h, { waitFor: "view-auth" });
    const seen = await p.page.evaluate(() => {
      const ids = ["abcdefgh", "abcdefg", "abc.defgh", "  abcd_EF-9  ", "x".repeat(160), "x".repeat(161), "abcd efgh", 12345678, null, "ab\u00e9cdefgh"]
        .map(safeMachineActionId);
      const texts = [
        [undefined], [5, "fallback"], ["  hi  "], ["  hi  ", "", 240, true], ["\u0000\u0007\u001b\u007f", "fallback"],
        ["a\tb\nc\rd\u0001\u000b"], ["abcdef", "", 4], ["abcd", "", 4], ["   ", "fallback"], ["x".repeat(300)],
      ].map((args) => safeMachineText(...args));

      const starts = [
        { actionId: " act_one_1 ", kind: "command", title: "  List  ", command: "ls\u0007 -la", step: 2, total: 3 },
        { actionId: "act_one_1", kind: "command", step: 5, total: 3 },
        { actionId: "act_one_1", kind: "command", step: 5 },
        { actionId: "act_one_1", kind: "computer", command: "ls", step: 1, total: 101 },
        { actionId: "act_one_1", kind: "computer", step: 1.5, total: "3" },
        { actionId: "act_one_1", kind: "shell" },
        { actionId: "act.one.1", kind: "command" },
      ].map(machineActionStarted);

      const confirmations = [
        { actionId: "act_one_1", kind: "computer", command: "ignored" },
        { actionId: "act_one_1", kind: "command", title: "T", explanation: "E", command: "rm x" },
        { actionId: "short", kind: "command" },
        { actionId: "act_one_1", kind: "visual" },
      ].map(machineConfirmationFromEvent);

      // The 25th card pushes out the first; the given list is left as it was.
      let list = [];
      for (let i = 1; i <= 25; i++) list = upsertMachineAction(list, machineActionStarted({ actionId: "act_card_" + i, kind: "command" }));
      const first = upsertMachineAction([], machineActionStarted({ actionId: "act_card_1", kind: "command" }));
      const replaced = upsertMachineAction(first, { ...first[0], title: "Again" });
      const limited = upsertMachineAction(list, machineActionStarted({ actionId: "act_extra_1", kind: "command" }), 0);

      // Output: kept white space, control characters dropped, 8000 per stream, then nothing more.
      const base = [machineActionStarted({ actionId: "act_out_1", kind: "command" })];
      let out = appendMachineActionOutput(base, { actionId: "act_out_1", stream: "stdout", text: "  a\u0000b\n" });
      const controlOnly = appendMachineActionOutput(out, { actionId: "act_out_1", stream: "stdout", text: "\u0001\u0002" });
      const badStream = appendMachineActionOutput(out, { actionId: "act_out_1", stream: "stdin", text: "x" });
      let full = appendMachineActionOutput(base, { actionId: "act_out_1", stream: "stderr", text: "e".repeat(7990) });
      full = appendMachineActionOutput(full, { actionId: "act_out_1", stream: "stderr", text: "f".repeat(20) });
      const later = appendMachineActionOutput(full, { actionId: "act_out_1", stream: "stderr", text: "late" });
      const big = appendMachineActionOutput(base, { actionId: "act_out_1", stream: "stdout", text: "g".repeat(9000) });
      // Exactly the limit is kept whole; the next chunk past it closes the stream with "…".
      const exact = appendMachineActionOutput(base, { actionId: "act_out_1", stream: "stdout", text: "h".repeat(8000) });
      const pastExact = appendMachineActionOutput(exact, { actionId: "act_out_1", stream: "stdout", text: "i" });
      const afterClosed = appendMachineActionOutput(pastExact, { actionId: "act_out_1", stream: "stdout", text: "j" });

      // Ends: exit codes kept unless null or -1..255; a summary only replaces one when given.
      const ended = (cards, event) => finishMachineAction(cards, { actionId: "act_out_1", ...event })[0];
      const one = finishMachineAction(base, { actionId: "act_out_1", status: "failed", exitCode: 1, summary: " Broke. " });
      const ends = [
        ended(one, { status: "complete", exitCode: 300 }),
        ended(one, { status: "complete", exitCode: null }),
        ended(one, { status: "complete", exitCode: -1 }),
        ended(one, { status: "complete", exitCode: 2.5, summary: "Again." }),
        ended(one, { status: "complete", exitCode: "2" }),
        ended(one, { status: "waiting_confirmation", exitCode: 0 }),
        ended(one, { status: "cancelled", exitCode: -2, summary: "\u0001" }),
      ].map((c) => [c.state, c.exitCode, c.summary]);

      const labels = [
        { state: "running", kind: "command" }, { state: "waiting_confirmation", kind: "command" }, { state: "cancelled", kind: "command" },
        { state: "failed", kind: "command", exitCode: 0 }, { state: "complete", kind: "command", exitCode: 0 },
        { state: "complete", kind: "command", exitCode: 2 }, { state: "complete", kind: "command", exitCode: null },
        { state: "complete", kind: "computer", exitCode: 2 }, { state: "complete", kind: "visual", exitCode: 1 },
      ].map(machineActionStateLabel);

      return {
        ids, texts, starts, confirmations,
        cards: [list.length, list[0].id, list[23].id, first.length, replaced.length, replaced[0].title, limited.map((c) => c.id)],
        out: [out[0].stdout, controlOnly[0].stdout, badStream[0].stdout, full[0].stderr.length, full[0].stderr.slice(-2), later[0].stderr === full[0].stderr,
          big[0].stdout.length, big[0].stdout.at(-1), base[0].stdout,
          exact[0].stdout.at(-1), pastExact[0].stdout.length, pastExact[0].stdout.slice(-2), afterClosed[0].stdout === pastExact[0].stdout],
        ends, labels,
      };
    });
    assert.deepEqual(seen.ids, ["abcdefgh", null, null, "abcd_EF-9", "x".repeat(160), null, null, null, null, null]);
    assert.deepEqual(seen.texts, ["", "fallback", "hi", "  hi  ", "fallback", "a\tb\nc\rd", "abc…", "abcd", "fallback", "x".repeat(239) + "…"]);
    const card = (patch) => ({ id: "act_one_1", kind: "command", state: "running", title: "Running a command", command: "", stdout: "", stderr: "", step: null, total: null, exitCode: null, summary: "", ...patch });
    assert.deepEqual(seen.starts, [
      card({ title: "List", command: "ls -la", step: 2, total: 3 }),
      card({ total: 3 }),
      card({ step: 5 }),
      card({ kind: "computer", title: "Using the desktop", step: 1 }),
      card({ kind: "computer", title: "Using the desktop" }),
      null, null,
    ]);
    assert.deepEqual(seen.confirmations, [
      { actionId: "act_one_1", kind: "computer", title: "Corvel needs your permission", explanation: "Review this step before Corvel continues.", command: "" },
      { actionId: "act_one_1", kind: "command", title: "T", explanation: "E", command: "rm x" },
      null, null,
    ]);
    assert.deepEqual(seen.cards, [24, "act_card_2", "act_card_25", 1, 1, "Again", ["act_extra_1"]]);
    assert.deepEqual(seen.out, ["  ab\n", "  ab\n", "  ab\n", 8000, "f…", true, 8000, "…", "", "h", 8000, "h…", true]);
    assert.deepEqual(seen.ends, [
      ["complete", 1, "Broke."], ["complete", null, "Broke."], ["complete", -1, "Broke."], ["complete", 1, "Again."],
      ["complete", 1, "Broke."], ["failed", 1, "Broke."], ["cancelled", 1, "Broke."],
    ]);
    assert.deepEqual(seen.labels, ["Working", "Waiting for you", "Stopped", "Didn't finish", "Finished", "Finished with code 2", "Finished", "Finished", "Finished"]);
    await p.close();
  });
});

describe("machine activity in a streamed answer", () => {
  test("events draw the cards and the box; allow while streaming; done settles the named card", async () => {
    const p = await chatPage();
    const { page } = p;
    const events = [
      { type: "assistant_start", messageId: "m2" },
      machine.start(A, { title: "List <files>", step: 1, total: 3 }),
      machine.output(A, "total 0\n"),
      machine.output(A, "ls: warning", "stderr"),
      machine.output("bad.id", "dropped"),
      machine.result(A, "complete", { exitCode: 0, summary: "Listed the folder." }),
      machine.start(B, { kind: "computer", title: "", step: 2, total: 3 }),
      machine.start("act_bad_kind", { kind: "shell" }),
      machine.confirm(C, { step: 3 }),
    ];
    h.api.on("POST /chats/c1/messages", {
      status: 200,
      // The stream stays open, its end held until the permission has been given.
      stream: events.map((event) => ({ data: frame(event), delay: 5 })),
      open: true,
    });
    h.api.on(decisionRoute("c1", C, "approve"), { status: 200, body: {} });
    await sendText(page, "Tidy my machine");
    await page.waitForFunction(() => document.querySelector(".machine-confirm") && document.querySelector(".msg.assistant .msg-thinking")?.textContent === "Waiting for your permission…");
    assert.deepEqual(await drawnBox(page), {
      role: "alert",
      text: ["Your permission is needed", "Delete the cache", "It frees space.", "Corvel would run", "rm -rf cache", "This permission is for this step only and expires shortly."],
      buttons: [["Don’t allow", false, "reject", C, "1"], ["Allow this step", false, "approve", C, "1"]],
    });
    await page.click("text=Allow this step");
    await page.waitForFunction(() => document.querySelector(".msg.assistant .msg-thinking")?.textContent === "Continuing in your virtual machine…");
    assert.equal(await page.evaluate(() => document.querySelector(".machine-confirm")), null);
    assert.deepEqual(h.api.requests(decisionRoute("c1", C, "approve")).map((e) => e.body), [{}]);
    h.api.push("POST /chats/c1/messages", frame({ type: "done", machineAction: { actionId: B, status: "failed" } }));
    h.api.end("POST /chats/c1/messages");
    await idle(page);
    const cards = await drawnCards(page);
    assert.deepEqual(cards.map((c) => [c.cls, c.label, c.title, c.step, c.icon, c.state, c.dot]), [
      ["machine-card complete", "List <files>. Finished", "List <files>", "Step 1 of 3", "terminal", "Finished", false],
      ["machine-card failed", "Using the desktop. Didn't finish", "Using the desktop", "Step 2 of 3", "monitor", "Didn't finish", false],
      ["machine-card running", "Delete the cache. Working", "Delete the cache", null, "terminal", "Working", true],
    ]);
    assert.deepEqual(cards[0].parts, [
      "machine-card-label:Command", "machine-output:ls -la", "machine-card-label:Output", "machine-output:total 0\n",
      "machine-card-label:Warnings and errors", "machine-output stderr:ls: warning", "machine-card-summary:Listed the folder.",
    ]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#thread img:not(.mark)").length), 0);
    await p.close();
  });

  test("done: the box stays only while done says the step waits; an end without a summary keeps it", async () => {
    const p = await chatPage();
    const { page } = p;
    const cases = [
      { done: { actionId: A, status: "waiting_confirmation" }, box: true, a: "waiting_confirmation" },
      { done: { actionId: B, status: "complete" }, box: false, a: "waiting_confirmation" },
      { done: { actionId: A, status: "cancelled" }, box: false, a: "cancelled" },
      { done: undefined, box: false, a: "waiting_confirmation" },
    ];
    for (const c of cases) {
      await page.evaluate(() => { state.messages = []; renderThread(); });
      h.api.once("POST /chats/c1/messages", { status: 200, stream: [machine.start(B), machine.result(B, "complete", { exitCode: 2, summary: "Done." }), machine.confirm(A),
        { type: "done", machineAction: c.done }].map((e) => ({ data: frame(e) })) });
      await sendText(page, "Q");
      await idle(page);
      const answer = await page.evaluate(() => state.messages.at(-1));
      assert.equal(answer.machineConfirmation !== null, c.box, JSON.stringify(c.done));
      assert.deepEqual(answer.machineActions.map((a) => [a.id, a.state, a.exitCode, a.summary]), [[B, "complete", 2, "Done."], [A, c.a, null, ""]], JSON.stringify(c.done));
    }
    assert.equal((await drawnCards(page))[0].state, "Finished with code 2");
    await p.close();
  });

  test("stop settles running and waiting cards to cancelled and stops the virtual machine", async () => {
    const p = await chatPage();
    const { page } = p;
    await page.evaluate(() => { tools.machineControl = true; });
    h.api.on("POST /chats/c1/messages", {
      status: 200,
      // The stream stays open: the stop ends it.
      stream: [machine.start(A), machine.result(A, "complete", { exitCode: 0 }), machine.start(B, { kind: "computer" }), machine.confirm(C)].map((e) => ({ data: frame(e) })),
      open: true,
    });
    await sendText(page, "Q");
    await page.waitForFunction(() => document.querySelector(".machine-confirm") !== null);
    assert.equal(await page.getAttribute("#send", "aria-label"), "Stop Corvel and virtual machine");
    const sent = h.api.requests("POST /chats/c1/messages")[0].body;
    assert.equal(sent.machineControl, true);
    await page.click("#send");
    await idle(page);
    const cancel = await h.api.waitFor((e) => e.route === "POST /machines/agent/cancel", "the machine cancel");
    assert.deepEqual(cancel.body, { chatId: "c1" });
    assert.deepEqual((await drawnCards(page)).map((c) => c.cls), ["machine-card complete", "machine-card cancelled", "machine-card cancelled"]);
    const settled = await page.evaluate(() => ({
      box: document.querySelector(".machine-confirm"), status: state.messages.at(-1).status,
      body: document.querySelector(".msg.assistant .msg-body").textContent, error: $("chat-error").textContent,
    }));
    assert.deepEqual(settled, { box: null, status: "cancelled", body: "Stopped by you.", error: "" });
    await p.close();
  });
});

// A loaded answer waiting for a decision on `id`, whose card is in `cardState`.
function waitingAnswer(id, cardState = "waiting_confirmation") {
  return {
    id: "m2", role: "assistant", content: "Here is the plan.", status: "complete",
    machineActions: [{ id, kind: "command", state: cardState, title: "Delete the cache", command: "rm -rf cache", stdout: "", stderr: "", step: null, total: null, exitCode: null, summary: "" }],
    machineConfirmation: { actionId: id, kind: "command", title: "Delete the cache", explanation: "It frees space.", command: "rm -rf cache" },
  };
}

describe("deciding a step", () => {
  const decisions = [
    { name: "allow", decision: "approve", answer: { status: 200, body: {} }, box: false, state: "running", error: "" },
    { name: "refuse", decision: "reject", answer: { status: 200, body: {} }, box: false, state: "cancelled", error: "" },
    { name: "a 409 cancels", decision: "approve", answer: { status: 409, body: { error: { code: "conflict", message: "" } } }, box: false, state: "cancelled",
      error: "That permission request expired. Ask Corvel to try the step again." },
    { name: "a 409 cancels a card that was not waiting", card: "running", decision: "reject", answer: { status: 409, body: { error: { code: "conflict", message: "This step already finished." } } },
      box: false, state: "cancelled", error: "This step already finished." },
    { name: "a refused step whose card was not waiting keeps its state", card: "running", decision: "reject", answer: { status: 200, body: {} }, box: false, state: "running", error: "" },
    { name: "another failure keeps the box", decision: "approve", answer: { status: 500, body: { error: { code: "x", message: "Try again in a moment." } } }, box: true, state: "waiting_confirmation",
      error: "Try again in a moment." },
  ];
  for (const c of decisions) {
    test(c.name, async () => {
      const p = await chatPage([{ id: "m1", role: "user", content: "Q" }, waitingAnswer("act_delta_4", c.card)]);
      const { page } = p;
      const route = decisionRoute("c1", "act_delta_4", c.decision);
      h.api.on(route, c.answer);
      await page.click(c.decision === "approve" ? "text=Allow this step" : "text=Don’t allow");
      await page.waitForFunction(() => state.machineDecision === null);
      const seen = await page.evaluate(() => ({ box: document.querySelector(".machine-confirm") !== null, state: state.messages[1].machineActions[0].state, error: $("chat-error").textContent }));
      assert.deepEqual(seen, { box: c.box, state: c.state, error: c.error });
      assert.deepEqual(h.api.requests(route).map((e) => e.body), [{}]);
      await p.close();
    });
  }

  test("a double click sends once; no second decision while one is sent", async () => {
    const p = await chatPage([{ id: "m1", role: "user", content: "Q" }, waitingAnswer("act_echo_55")]);
    const { page } = p;
    const route = decisionRoute("c1", "act_echo_55", "approve");
    h.api.once(route, { hang: true });
    await page.dblclick("text=Allow this step");
    await page.waitForFunction(() => document.querySelector('[data-machine-decision="approve"]')?.textContent === "Sending…");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".machine-confirm button")].map((b) => b.disabled)), [true, true]);
    await page.evaluate(() => decideMachineAction(1, "act_echo_55", false));
    await page.screenshot({ path: screenshotPath("machine-decision-sending.png") });
    await h.api.release(route, { status: 200, body: {} });
    await page.waitForFunction(() => state.machineDecision === null && !document.querySelector(".machine-confirm"));
    assert.equal(h.api.requests(route).length, 1);
    assert.equal(h.api.requests(decisionRoute("c1", "act_echo_55", "reject")).length, 0);
    await p.close();
  });
});

describe("machine activity in loaded answers", () => {
  test("loaded cards pass the same checks; every state drawn", async () => {
    const card = (id, patch) => ({ id, kind: "command", title: "Step " + id, command: "", stdout: "", stderr: "", step: null, total: null, exitCode: null, summary: "", ...patch });
    const shown = [
      card("act_run_01", { state: "running", title: "Inspect the selected project", command: "rg --line-number TODO", step: 1, total: 8 }),
      card("act_wait_02", { state: "waiting_confirmation", title: "Search the project", command: "rg \"open task\"", step: 2, total: 8 }),
      card("act_done_03", { state: "complete", title: "List the folder", command: "ls", stdout: "a.txt\nb.txt", exitCode: 0, summary: "Listed two files.", step: 3, total: 8 }),
      card("act_fail_04", { state: "failed", title: "Search a missing folder", command: "rg x missing", stderr: "rg: missing: No such file", exitCode: 2, step: 4, total: 8 }),
      card("act_stop_05", { state: "cancelled", title: "Delete the cache", command: "rm -rf cache" }),
      card("act_vis_06", { kind: "visual", state: "cancelled", title: "View the visible screen", summary: "Visual desktop control is currently implemented only in Corvel for macOS." }),
      card("act_vm_07", { kind: "computer", state: "complete", title: "Open the browser", summary: "The browser is open." }),
      card("act_vm_08", { kind: "computer", state: "running", title: "Type the address <script>", stdout: "<b>typed</b>" }),
    ];
    const refused = [
      card("act.dotted", { state: "running" }),
      card("act_state_09", { state: "running\" onclick=\"x" }),
      card("act_kind_10", { kind: "shell", state: "running" }),
      "not a card",
    ];
    const answer = {
      id: "m2", role: "assistant", content: "Done.", status: "complete",
      machineActions: [...shown.slice(0, 4), ...refused, ...shown.slice(4)],
      machineConfirmation: { actionId: "act_wait_02", kind: "command", title: "Search the project", explanation: "Corvel wants to find open tasks.", command: "rg \"open task\"" },
    };
    const bad = { id: "m4", role: "assistant", content: "x", status: "complete", machineConfirmation: { actionId: "bad id", kind: "command" }, machineActions: "none" };
    const many = { id: "m6", role: "assistant", content: "y", status: "complete", machineActions: Array.from({ length: 30 }, (_, i) => card("act_many_" + String(i).padStart(2, "0"), { state: "complete" })) };
    const p = await chatPage([{ id: "m1", role: "user", content: "Q" }, answer, { id: "m3", role: "user", content: "Again" }, bad, { id: "m5", role: "user", content: "More" }, many]);
    const { page } = p;
    const cards = await drawnCards(page);
    assert.deepEqual(cards.slice(0, 8).map((c) => [c.cls, c.state, c.icon]), [
      ["machine-card running", "Working", "terminal"],
      ["machine-card waiting_confirmation", "Waiting for you", "terminal"],
      ["machine-card complete", "Finished", "terminal"],
      ["machine-card failed", "Didn't finish", "terminal"],
      ["machine-card cancelled", "Stopped", "terminal"],
      ["machine-card cancelled", "Stopped", "monitor"],
      ["machine-card complete", "Finished", "monitor"],
      ["machine-card running", "Working", "monitor"],
    ]);
    assert.equal(cards[7].title, "Type the address <script>");
    assert.deepEqual(cards[7].parts, ["machine-card-label:Output", "machine-output:<b>typed</b>"]);
    assert.equal(cards.length, 8 + 24, "the last 24 cards of the third answer");
    assert.equal(cards[8].title, "Step act_many_06");
    const boxes = await page.evaluate(() => [...document.querySelectorAll(".machine-confirm")].map((box) => box.closest(".msg").dataset.index));
    assert.deepEqual(boxes, ["1"]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("[onclick], #thread script, #thread b:not(.machine-card-title b):not(.machine-confirm b)").length), 0);
    await page.evaluate(() => document.querySelector('.msg[data-index="1"]').scrollIntoView());
    await page.setViewportSize({ width: 1100, height: 1900 });
    await page.locator('.msg[data-index="1"]').screenshot({ path: screenshotPath("machine-cards-every-state.png") });
    await p.close();
  });

  // The service's copy of an answer may not carry the page's own fields: a re-read of the open
  // chat (a window focus, a reconnection) must not take its cards away.
  test("a re-read keeps the cards of an answer whose service copy carries none", async () => {
    const card = { id: "act_done_01", kind: "command", state: "complete", title: "List the folder", command: "ls", stdout: "a.txt", stderr: "", step: null, total: null, exitCode: 0, summary: "" };
    const question = { id: "m1", role: "user", content: "What is here?", status: "complete" };
    const { page, close } = await chatPage([question, { id: "m2", role: "assistant", content: "Listed.", status: "complete", machineActions: [card] }]);
    assert.equal((await drawnCards(page)).length, 1);
    h.api.on("GET /chats/c1/messages", messagePage([question, { id: "m2", role: "assistant", content: "Listed: one file.", status: "complete" }]));
    await page.evaluate(() => resync());
    await page.waitForFunction(() => state.messages[1].content === "Listed: one file.");
    assert.deepEqual((await drawnCards(page)).map((drawn) => drawn.title), ["List the folder"]);
    await close();
  });
});
