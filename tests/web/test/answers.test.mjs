// Chats and projects, sending and the streamed answer, the mode bar, the + menu and the composer.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, screenshotPath, startHarness } from "../lib/harness.mjs";
import { USER, storedSession } from "../lib/fixtures.mjs";
import { LONG_ANSWERS_CHAT, answerStream, chatRecord, frame, longAnswer, messagePage, projectRecord, splitBytes } from "../lib/chat-routes.mjs";
import { EVENTS, liveFrame } from "../lib/live-routes.mjs";
import { WAIT_LIMIT_MS, waitUntil } from "../lib/wait.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(async () => {
  await h.closePages();
  h.api.reset();
});

// A signed-in page with one open, empty chat "c1".
async function chatPage({ entitlement = { freeMessagesRemaining: 3 }, chats = [chatRecord("c1")], options = {} } = {}) {
  h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement } });
  h.api.on("GET /chats", { status: 200, body: { chats } });
  h.api.on("GET /chats/c1/messages", messagePage([]));
  const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat", ...options });
  await p.page.waitForFunction((open) => !$("input").disabled && (!open || (state.history.chatId === "c1" && $("thread").textContent.includes("New chat"))), chats.length > 0);
  return p;
}

async function sendText(page, text) {
  await page.fill("#input", text);
  await page.press("#input", "Enter");
}

const idle = (page) => page.waitForFunction(() => !state.sending);
const answerOf = (page) => page.evaluate(() => state.messages.map((m) => ({ id: m.id, role: m.role, content: m.content, status: m.status })));

const FULL = [
  { type: "user_message", message: { id: "m1", role: "user", content: "Hi <b>", status: "complete" } },
  { type: "assistant_start", messageId: "m2" },
  { type: "council_status", phase: "DRAFTING", total: 8, completed: 3 },
  { type: "delta", text: "Héllo " },
  { type: "delta", text: "**wörld** 😀 <img src=x>" },
  { type: "done", council: { requested: true, participants: 8, reviewParticipants: 7, draftAverageRating: 8.25 }, entitlement: { freeMessagesRemaining: 2 } },
];

describe("sending and the streamed answer", () => {
  test("a full stream drawn as it arrives, then the finished answer", async () => {
    const p = await chatPage();
    const { page } = p;
    await page.screenshot({ path: screenshotPath("empty-chat.png") });
    // The stream waits after its council progress until the test has looked at it.
    h.api.on("POST /chats/c1/messages", { status: 200, stream: FULL.slice(0, 3).map((event) => ({ data: frame(event), delay: 30 })), open: true });
    await sendText(page, "  Hi <b>  ");
    await page.waitForFunction(() => document.querySelector(".msg.assistant .msg-thinking")?.textContent === "Corvel is combining all eight proposals · 3/8 finished…");
    assert.equal(await page.getAttribute("#send", "aria-label"), "Stop generating");
    for (const event of FULL.slice(3)) h.api.push("POST /chats/c1/messages", frame(event));
    h.api.end("POST /chats/c1/messages");
    await page.waitForFunction(() => document.querySelector(".msg.assistant .msg-body")?.textContent.includes("Héllo"));
    await page.screenshot({ path: screenshotPath("streaming-answer.png") });
    await idle(page);
    await page.screenshot({ path: screenshotPath("finished-answer.png") });
    const body = h.api.requests("POST /chats/c1/messages")[0];
    assert.equal(body.headers.authorization, "Bearer a1");
    assert.deepEqual(body.body, { content: "Hi <b>", modeId: null, webSearch: false, machineControl: false, council: true });
    assert.deepEqual(await answerOf(page), [
      { id: "m1", role: "user", content: "Hi <b>", status: "complete" },
      { id: "m2", role: "assistant", content: "Héllo **wörld** 😀 <img src=x>", status: "complete" },
    ]);
    const drawn = await page.evaluate(() => ({
      user: document.querySelector(".msg.user .msg-bubble").innerHTML,
      strong: document.querySelector(".msg.assistant strong").textContent,
      img: document.querySelectorAll("#thread img:not(.mark)").length,
      council: document.querySelector(".council-line").textContent,
      copy: document.querySelector("[data-copy]").textContent,
      activity: document.querySelector(".msg.assistant > .machine-activity").classList.contains("hidden"),
      announce: $("chat-announcer").textContent,
      quota: $("quota").textContent,
      send: $("send").getAttribute("aria-label"),
    }));
    assert.deepEqual(drawn, {
      user: "Hi &lt;b&gt;", strong: "wörld", img: 0, council: "Corvel review · 8/8 proposals · 7/8 reviews · shared draft 8.3/10 avg",
      copy: "Copy", activity: true, announce: "Corvel's answer is ready.",
      quota: "2 included answer credits leftOne completed Corvel answer uses one credit. Subscriptions are not available yet.",
      send: "Send message",
    });
    assert.ok(h.api.requests("GET /chats").length >= 2, "the chat list is reloaded after the answer");
    await p.close();
  });

  test("the same stream cut at any byte gives the same answer", async () => {
    const p = await chatPage();
    const { page } = p;
    const text = FULL.map(frame).join("");
    const total = Buffer.byteLength(text);
    const emoji = Buffer.from(text).indexOf(Buffer.from("😀"));
    const cuts = [[1], [emoji + 1, emoji + 2, emoji + 3], [...Array(total).keys()].filter((n) => n % 7 === 0), [text.indexOf("\n\n") + 1]];
    for (const offsets of cuts) {
      await page.evaluate(() => { state.messages = []; renderThread(); });
      h.api.once("POST /chats/c1/messages", { status: 200, stream: splitBytes(text, offsets).map((data) => ({ data, delay: 1 })) });
      await sendText(page, "Hi <b>");
      await idle(page);
      assert.deepEqual((await answerOf(page))[1], { id: "m2", role: "assistant", content: "Héllo **wörld** 😀 <img src=x>", status: "complete" }, `cut at ${offsets.slice(0, 4)}`);
    }
    await p.close();
  });

  const endings = [
    { name: "a stream that ends without done keeps the text as an error", events: ["delta:Part"], status: "error", error: "The answer stopped before it finished." },
    { name: "a stream cut before anything arrived removes the answer", events: [], status: null, error: "The answer stopped before it finished." },
    { name: "CR LF separated frames are never split", raw: "data: {\"type\":\"delta\",\"text\":\"x\"}\r\n\r\ndata: {\"type\":\"done\"}\r\n\r\n", status: null, error: "The answer stopped before it finished." },
    { name: "[DONE], event-name frames, non-objects and invalid JSON are skipped",
      raw: frame("[DONE]") + "event: delta\ndata: {\"type\":\"delta\",\"text\":\"no\"}\n\n" + frame("[1,2]") + frame("\"text\"") + frame("{bad") + frame("null")
        + "data:\n\n" + frame({ type: "delta", text: "ok" }) + frame({ type: "delta", text: 5 }) + frame({ type: "done" }) + "data: {\"type\":\"delta\",\"text\":\"late\"}",
      content: "ok", status: "complete", error: "" },
    { name: "an error event shows its message and checks the service", events: ["delta:Some", { type: "error", message: "The council timed out." }], status: "error", error: "The council timed out.", health: true },
    { name: "an error event without a fit message", events: [{ type: "error", message: "openai key missing" }], status: null, error: "Something went wrong.", health: true },
    { name: "a frame past 1 MiB without its end cuts the stream as a lost connection", raw: "data: " + "x".repeat(1024 * 1024), status: null, error: "Lost connection." },
  ];
  test("how a stream ends: text kept or removed, frames that do not count, error events", async () => {
    const p = await chatPage();
    const { page } = p;
    for (const c of endings) {
      await page.evaluate(() => { state.messages = []; $("chat-error").textContent = ""; renderThread(); });
      const events = (c.events || []).map((e) => (typeof e === "string" ? { type: "delta", text: e.slice(6) } : e));
      h.api.on("POST /chats/c1/messages", c.raw !== undefined ? { status: 200, stream: [{ data: c.raw }] } : answerStream(events));
      const checks = h.api.requests("GET /health").length;
      await sendText(page, "Q");
      await idle(page);
      const answer = (await answerOf(page)).find((m) => m.role === "assistant");
      if (c.content) assert.equal(answer.content, c.content, c.name);
      assert.equal(await page.textContent("#chat-error"), c.error, c.name);
      assert.equal(answer ? answer.status : null, c.status, c.name);
      if (c.health) await h.api.waitFor(() => h.api.requests("GET /health").length > checks, "a health check");
    }
    await p.close();
  });

  test("stop before text removes the answer; stop after text keeps it", async () => {
    const p = await chatPage();
    const { page } = p;
    h.api.once("POST /chats/c1/messages", { hang: true });
    await sendText(page, "Q1");
    // The service holds the question: a stop before it arrived would leave the hold to Q2.
    await h.api.waitFor((entry) => entry.route === "POST /chats/c1/messages", "the first question");
    await page.waitForFunction(() => $("send").classList.contains("stopping"));
    await page.click("#send");
    await idle(page);
    assert.deepEqual((await answerOf(page)).map((m) => m.id), ["tmp-u"]);
    assert.equal(await page.textContent("#chat-error"), "");

    h.api.once("POST /chats/c1/messages", { status: 200, stream: [{ data: frame({ type: "delta", text: "Partial" }) }], open: true });
    await sendText(page, "Q2");
    await page.waitForFunction(() => state.messages.at(-1).content === "Partial");
    await page.click("#send");
    await idle(page);
    assert.deepEqual((await answerOf(page)).at(-1), { id: "tmp-a", role: "assistant", content: "Partial", status: "cancelled" });
    assert.equal(await page.textContent("#chat-error"), "");
    await p.close();
  });

  test("a 401 is retried once with the same body after a refresh", async () => {
    const p = await chatPage();
    const { page } = p;
    await page.evaluate(() => { state.modeId = "m-careful"; });
    h.api.once("POST /chats/c1/messages", { status: 401, body: { error: { code: "unauthorized" } } });
    h.api.on("POST /chats/c1/messages", answerStream([{ type: "delta", text: "ok" }, { type: "done" }]));
    h.api.on("POST /auth/refresh", { status: 200, body: { accessToken: "a2", refreshToken: "r2", user: USER } });
    await sendText(page, "Q");
    await idle(page);
    const sent = h.api.requests("POST /chats/c1/messages");
    assert.equal(sent.length, 2);
    assert.deepEqual(sent[1].body, sent[0].body);
    assert.equal(sent[0].body.modeId, "m-careful");
    assert.deepEqual(sent.map((e) => e.headers.authorization), ["Bearer a1", "Bearer a2"]);
    await p.close();
  });

  const refusals = [
    { name: "upgrade_required with a saved message", body: { error: { code: "upgrade_required", details: { savedMessage: { id: "m7", role: "user", content: "Q", status: "complete" }, entitlement: { frozen: true } } } },
      messages: ["m7"], error: "Your question is saved. You have used all 15 included answer credits, and subscriptions are not available yet.", quota: "Your chats are pausedEverything you wrote is saved. Subscriptions are not available yet." },
    { name: "upgrade_required without one keeps the placeholder", body: { error: { code: "upgrade_required", details: {} } },
      messages: ["tmp-u"], error: "Your question is saved. You have used all 15 included answer credits, and subscriptions are not available yet." },
    { name: "another error shows the service's fit message", body: { error: { code: "busy", message: "Too many questions at once." } }, messages: ["tmp-u"], error: "Too many questions at once." },
    { name: "another error without a fit message", body: { error: { code: "busy", message: "quota exceeded" } }, messages: ["tmp-u"], error: "Couldn't send that." },
  ];
  test("refused messages: upgrade_required with and without a saved message, other errors", async () => {
    const p = await chatPage();
    const { page } = p;
    for (const c of refusals) {
      await page.evaluate(() => { state.messages = []; state.entitlement = null; $("chat-error").textContent = ""; renderThread(); });
      h.api.on("POST /chats/c1/messages", { status: 402, body: c.body });
      await sendText(page, "Q");
      await idle(page);
      assert.deepEqual((await answerOf(page)).map((m) => m.id), c.messages, c.name);
      assert.equal(await page.textContent("#chat-error"), c.error, c.name);
      if (c.quota) assert.equal(await page.textContent("#quota"), c.quota, c.name);
    }
    await p.close();
  });

  test("email_unverified shows the verification view", async () => {
    const p = await chatPage();
    h.api.on("POST /chats/c1/messages", { status: 403, body: { error: { code: "email_unverified" } } });
    await sendText(p.page, "Q");
    await p.page.waitForFunction(() => !$("view-verify").classList.contains("hidden"));
    await p.close();
  });

  test("a frozen entitlement keeps the text and sends nothing; a failed chat creation keeps it too", async () => {
    const p = await chatPage({ entitlement: { frozen: true }, chats: [] });
    const { page } = p;
    await page.evaluate(() => { tools.webSearch = true; });
    await sendText(page, "Kept");
    assert.equal(await page.textContent("#chat-error"), "You have used all 15 included answer credits. Subscriptions are not available yet.");
    assert.equal(await page.inputValue("#input"), "Kept");
    assert.equal(await page.evaluate(() => tools.webSearch), true, "a refused send leaves the switches");
    await page.evaluate(() => { state.entitlement = null; $("chat-error").textContent = ""; });
    h.api.on("POST /chats", { status: 500, body: { error: { code: "x", message: "No." } } });
    await page.press("#input", "Enter");
    await h.api.waitFor((e) => e.route === "POST /chats");
    await idle(page);
    assert.equal(await page.inputValue("#input"), "Kept");
    assert.equal(h.api.requests("POST /chats/c1/messages").length, 0);
    await p.close();
  });

  test("a message added to the open chat while an answer streams keeps both intact", async () => {
    const p = await chatPage();
    const { page } = p;
    // The stream stays open after its first words until the message has been added.
    h.api.on("POST /chats/c1/messages", { status: 200, stream: [{ data: frame({ type: "delta", text: "one " }) }], open: true });
    await sendText(page, "Q");
    await page.waitForFunction(() => state.messages.at(-1).content === "one ");
    await page.evaluate(() => {
      state.messages.push({ id: "x1", role: "user", content: "From elsewhere", status: "complete" });
      renderThread();
    });
    h.api.push("POST /chats/c1/messages", frame({ type: "delta", text: "two" }));
    h.api.push("POST /chats/c1/messages", frame({ type: "done" }));
    h.api.end("POST /chats/c1/messages");
    await page.waitForFunction(() => state.messages.find((m) => m.id === "tmp-a").content === "one two");
    // The streamed answer is drawn on the next animation frame.
    await page.waitForFunction(() => document.querySelectorAll("#thread .msg")[1]?.textContent.includes("one two"));
    const seen = await page.evaluate(() => [...document.querySelectorAll("#thread .msg")].map((m) => m.textContent));
    assert.ok(seen[1].includes("one two"));
    assert.equal(seen[2], "From elsewhere");
    await idle(page);
    await p.close();
  });

  // The background probe starts only while nothing is sent; one that fails after a send began (a
  // slow check, or a page stalled past the check's time limit) ends nothing and says nothing.
  test("a probe that fails once a send has begun leaves the answer streaming", async () => {
    const p = await chatPage();
    const { page } = p;
    await page.waitForFunction(() => state.engine.status === "online");
    h.api.once("GET /health", { hang: true });
    const probe = page.evaluate(() => monitorCorvelService());
    h.api.on("POST /chats/c1/messages", { status: 200, stream: [{ data: frame({ type: "delta", text: "one " }) }], open: true });
    await waitUntil(() => h.api.held.get("GET /health")?.length, "the probe's health check");
    await sendText(page, "Q");
    await page.waitForFunction(() => state.messages.at(-1).content === "one ");
    await h.api.release("GET /health", { status: 503, body: { error: { code: "unavailable", message: "Back soon." } } });
    await probe;
    assert.deepEqual(await page.evaluate(() => ({
      sending: state.sending, reachable: state.serviceReachable, error: $("chat-error").textContent, engine: state.engine.status,
    })), { sending: true, reachable: true, error: "", engine: "online" });
    h.api.push("POST /chats/c1/messages", frame({ type: "delta", text: "two" }));
    h.api.push("POST /chats/c1/messages", frame({ type: "done" }));
    h.api.end("POST /chats/c1/messages");
    await idle(page);
    assert.deepEqual((await answerOf(page)).at(-1), { id: "tmp-a", role: "assistant", content: "one two", status: "complete" });
    await p.close();
  });

  // A finished answer's block, brought to its final form in place, is kept as drawn: by the next
  // send's redraws and when the service's copy of the answer arrives on the live stream.
  test("a finished answer stays drawn through the next send and the service's copy of it", async () => {
    const p = await chatPage();
    const { page } = p;
    const text = "## Plan\n\n- one `a`\n- two\n\nDone **now**.";
    h.api.once("POST /chats/c1/messages", answerStream([
      { type: "user_message", message: { id: "m1", role: "user", content: "Q1", status: "complete" } },
      { type: "assistant_start", messageId: "m2" }, { type: "delta", text: text.slice(0, 12) }, { type: "delta", text: text.slice(12) }, { type: "done" },
    ]));
    await sendText(page, "Q1");
    await idle(page);
    await page.evaluate(() => { window.finished = document.querySelector("#thread .msg.assistant"); });
    h.api.once("POST /chats/c1/messages", { status: 200, open: true, stream: [{ data: frame({ type: "user_message", message: { id: "m3", role: "user", content: "Q2", status: "complete" } }) + frame({ type: "assistant_start", messageId: "m4" }) }] });
    await sendText(page, "Q2");
    await page.waitForFunction(() => state.messages.at(-1).id === "m4");
    h.api.push(EVENTS, liveFrame({ id: 1, event: "message.updated", data: { chatId: "c1", message: { id: "m2", role: "assistant", content: text, status: "complete" } } }));
    await page.waitForFunction(() => !state.messages.some((m) => m.id === "m2" && m.progress === null));
    h.api.push("POST /chats/c1/messages", frame({ type: "delta", text: "Second." }) + frame({ type: "done" }));
    h.api.end("POST /chats/c1/messages");
    await idle(page);
    const seen = await page.evaluate(() => {
      const fresh = document.createElement("div");
      fresh.innerHTML = state.messages.map(renderMessage).join("");
      const blocks = [...document.querySelectorAll("#thread > .thread-run > .msg")];
      return { kept: blocks[1] === window.finished, same: blocks.length === fresh.children.length && blocks.every((b, i) => b.isEqualNode(fresh.children[i])) };
    });
    assert.deepEqual(seen, { kept: true, same: true });
    await p.close();
  });

  test("a desktop run failure shows its own sentence", async () => {
    const p = await chatPage({ options: { desktop: true, bridge: () => ({ ok: true, value: null }), storage: storedSession("a1", "r1", "corvel.desktop.session") } });
    const { page } = p;
    await page.evaluate(() => {
      tools.desktopControl = true;
      // Stands in for the desktop agent loop, which raises its own sentences this way.
      runNativeDesktopAgent = async () => { throw new DesktopRunError("Corvel couldn't finish the desktop step."); };
    });
    h.api.on("POST /chats/c1/messages", answerStream([{ type: "delta", text: "ok" }, { type: "done" }]));
    await sendText(page, "Q");
    await idle(page);
    assert.equal(await page.textContent("#chat-error"), "Corvel couldn't finish the desktop step.");
    assert.equal(await page.evaluate(() => tools.desktopControl), false);
    await p.close();
  });
});

describe("the end of a long answer", () => {
  // A reader who followed the answer to the bottom sees its end when it finishes: the review line
  // and "Copy" are drawn inside the transcript, above the composer, and can be clicked.
  test("is in view for a reader at the bottom, at the window's opening size", async () => {
    const p = await chatPage({ options: { viewport: { width: 1100, height: 760 } } });
    const { page } = p;
    const lines = Array.from({ length: 60 }, (_, i) => `Line ${i} of a long answer with **some** words.\n`);
    const events = [
      { type: "assistant_start", messageId: "m2" },
      ...lines.map((text) => ({ type: "delta", text })),
      { type: "done", council: { requested: true, participants: 8, reviewParticipants: 8, draftAverageRating: 9 } },
    ];
    h.api.on("POST /chats/c1/messages", { status: 200, stream: events.map((event) => ({ data: frame(event), delay: 15 })) });
    await sendText(page, "Tell me at length");
    await idle(page);
    // The transcript scrolls smoothly: wait until it rests.
    await page.waitForFunction(() => new Promise((resolve) => {
      const top = $("transcript").scrollTop;
      requestAnimationFrame(() => requestAnimationFrame(() => resolve($("transcript").scrollTop === top)));
    }));
    await page.screenshot({ path: screenshotPath("long-answer-end-1100x760.png") });
    const seen = await page.evaluate(() => {
      const view = $("transcript").getBoundingClientRect();
      const composer = document.querySelector(".composer") || $("input");
      const limit = Math.min(view.bottom, composer.getBoundingClientRect().top);
      const check = (element) => {
        const box = element.getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return { inside: box.top >= view.top && box.bottom <= limit, clickable: hit === element || element.contains(hit) };
      };
      return { scrolled: $("transcript").scrollTop > 0, council: check(document.querySelector(".council-line")), copy: check(document.querySelector("[data-copy]")) };
    });
    assert.deepEqual(seen, { scrolled: true, council: { inside: true, clickable: true }, copy: { inside: true, clickable: true } });
    await p.close();
  });
});

describe("council lines", () => {
  test("councilProgress and councilResultLabel", async () => {
    const p = await chatPage();
    const progress = [
      [{ phase: "assembling" }, "Corvel is preparing eight specialist roles…"],
      [{ phase: "Deliberating", total: 8, completed: 0 }, "Corvel’s eight roles are thinking in parallel · 0/8 finished…"],
      [{ phase: "RATINGS", total: 9, completed: 1 }, "Corvel’s eight roles are reviewing and rating one shared draft…"],
      [{ phase: "finalizing", total: 4, completed: 5 }, "Corvel is applying the reviews and writing the final answer…"],
      [{ phase: "draft", total: 2, completed: 1.5 }, "Corvel is combining all eight proposals…"],
      [{ phase: "<b>", detail: "secret" }, "Corvel is completing its eight-role review…"],
      [{}, "Corvel is completing its eight-role review…"],
    ];
    const results = [
      [{ requested: false, participants: 8 }, null],
      [null, null],
      [{ requested: true }, "Corvel review"],
      [{ requested: true, participants: 9, reviewParticipants: 0, draftAverageRating: 10 }, "Corvel review · 0/8 reviews · shared draft 10.0/10 avg"],
      [{ requested: true, participants: 3, draftAverageRating: 11 }, "Corvel review · 3/8 proposals"],
      [{ requested: true, draftAverageRating: "7" }, "Corvel review"],
    ];
    const seen = await p.page.evaluate(([a, b]) => [a.map(([e]) => councilProgress(e)), b.map(([c]) => councilResultLabel(c))], [progress, results]);
    assert.deepEqual(seen, [progress.map(([, want]) => want), results.map(([, want]) => want)]);
    await p.close();
  });
});

describe("chats and projects", () => {
  test("open A then B before A's page arrives shows only B", async () => {
    const p = await chatPage({ chats: [chatRecord("c1"), chatRecord("a"), chatRecord("b", { title: "Bee" })] });
    const { page } = p;
    h.api.once("GET /chats/a/messages", { hang: true });
    h.api.on("GET /chats/b/messages", messagePage([{ id: "mb", role: "user", content: "from B" }, { id: "s", role: "system", content: "hidden" }]));
    // B is opened while A's request is on its way.
    await page.evaluate(() => { openChat("a"); });
    await waitUntil(() => h.api.held.get("GET /chats/a/messages")?.length, "A's request");
    await page.evaluate(() => { openChat("b"); });
    await page.waitForFunction(() => $("thread").textContent.includes("from B"));
    await h.api.release("GET /chats/a/messages", messagePage([{ id: "ma", role: "user", content: "from A" }]));
    await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.includes("/chats/a/messages") && e.responseEnd > 0));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await page.evaluate(() => $("thread").textContent.includes("from A") || $("thread").textContent.includes("hidden")), false);
    assert.equal(await page.textContent("#topbar-title"), "Bee");
    await p.close();
  });

  test("a question sent while the chat is still being read stays, after the chat's history", async () => {
    const history = [{ id: "h1", role: "user", content: "Earlier" }, { id: "h2", role: "assistant", content: "Before", status: "complete" }];
    const cases = [
      // The stream names both messages; the read lands after the answer, with the service's copies.
      { name: "read after the answer", named: true, landsWhileStreaming: false,
        page: [...history, { id: "m1", role: "user", content: "Hi" }, { id: "m2", role: "assistant", content: "Hello", status: "complete" }],
        ids: ["h1", "h2", "m1", "m2"] },
      // The question has no id of its own yet; the read already holds the service's copy of it.
      { name: "read while streaming", named: false, landsWhileStreaming: true,
        page: [...history, { id: "m1", role: "user", content: "Hi" }],
        ids: ["h1", "h2", "tmp-u", "m2"] },
    ];
    const p = await chatPage({ chats: [chatRecord("c1"), chatRecord("c2")] });
    const { page } = p;
    for (const c of cases) {
      h.api.once("GET /chats/c2/messages", { hang: true });
      const start = [...(c.named ? [{ type: "user_message", message: { id: "m1", role: "user", content: "Hi", status: "complete" } }] : []),
        { type: "assistant_start", messageId: "m2" }, { type: "delta", text: "Hello" }];
      h.api.once("POST /chats/c2/messages", { status: 200, stream: start.map((event) => ({ data: frame(event) })), open: true });
      await page.evaluate(() => { openChat("c2"); });
      await sendText(page, "Hi");
      await page.waitForFunction(() => state.messages.at(-1).content === "Hello");
      const land = async () => {
        await h.api.release("GET /chats/c2/messages", messagePage(c.page));
        await page.waitForFunction(() => $("transcript").getAttribute("aria-busy") === "false");
      };
      if (c.landsWhileStreaming) await land();
      h.api.push("POST /chats/c2/messages", frame({ type: "done" }));
      h.api.end("POST /chats/c2/messages");
      await idle(page);
      if (!c.landsWhileStreaming) await land();
      assert.deepEqual(await page.evaluate(() => state.messages.map((m) => m.id)), c.ids, c.name);
      assert.deepEqual(await page.$$eval("#thread .msg", (blocks) => blocks.map((b) => b.textContent.includes("Corvel") ? "answer" : b.textContent)),
        ["Earlier", "answer", "Hi", "answer"], c.name);
      assert.match(await page.textContent("#thread"), /Before[\s\S]*Hello/, c.name);
    }
    await p.close();
  });

  test("history paging with an encoded cursor; 404 rules", async () => {
    const p = await chatPage({ chats: [chatRecord("c1"), chatRecord("c/2"), chatRecord("c3")] });
    const { page } = p;
    h.api.on("GET /chats/c%2F2/messages", (entry) => (entry.url.includes("before=")
      ? messagePage([{ id: "old", role: "user", content: "older" }, { id: "new", role: "user", content: "newest" }])
      : messagePage([{ id: "new", role: "user", content: "newest" }], { before: "cur/sor&x=1", hasMore: true })));
    await page.evaluate(() => openChat("c/2"));
    await page.waitForFunction(() => !$("history-loader").classList.contains("hidden"));
    await page.click("#load-history");
    await page.waitForFunction(() => $("chat-announcer").textContent === "2 earlier messages loaded.");
    const urls = h.api.requests("GET /chats/c%2F2/messages").map((e) => e.url);
    assert.deepEqual(urls, ["/chats/c%2F2/messages?limit=50", "/chats/c%2F2/messages?limit=50&before=cur%2Fsor%26x%3D1"]);
    assert.deepEqual(await page.evaluate(() => state.messages.map((m) => m.id)), ["old", "new"]);

    // A service without the page route: the chat record stands in; an older page's 404 is an error.
    h.api.on("GET /chats/c3", { status: 200, body: { chat: { id: "c3", title: "Third" }, messages: [{ id: "t", role: "assistant", content: "From detail" }] } });
    await page.evaluate(() => openChat("c3"));
    await page.waitForFunction(() => $("thread").textContent.includes("From detail"));
    assert.equal(await page.evaluate(() => state.history.hasMore), false);
    await page.evaluate(() => { state.history.hasMore = true; state.history.before = "z"; });
    await page.evaluate(() => loadEarlierMessages(false));
    assert.equal(await page.textContent("#chat-error"), "Not found.");
    await p.close();
  });

  test("create, edit with a colour, and delete a project; create a chat in it", async () => {
    const p = await chatPage({ chats: [chatRecord("c1"), chatRecord("c9", { project_id: "p1" })] });
    const { page } = p;
    h.api.on("POST /projects", { status: 200, body: { project: projectRecord("p1", { name: "Launch", color: "mauve", chatCount: 1 }) } });
    await page.click("#new-project");
    await page.waitForFunction(() => !$("project-editor").classList.contains("hidden"));
    await page.fill("#project-name", "  Launch ");
    await page.click("#project-save");
    await page.waitForFunction(() => $("chat-announcer").textContent === "Project created.");
    assert.deepEqual(h.api.requests("POST /projects")[0].body, { name: "Launch", description: null, instructions: null, color: "blue" });
    const rows = await page.evaluate(() => [...document.querySelectorAll(".project-row")].map((r) => r.textContent));
    assert.deepEqual(rows, ["All chats2 conversations", "Launch1 conversation"]);
    assert.equal(await page.evaluate(() => document.querySelectorAll(".project-dot")[1].style.getPropertyValue("--project-color")), "#4f46e5");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".chat-item")].map((c) => c.textContent)), ["Chat c9"]);

    h.api.on("PATCH /projects/p1", (entry) => ({ status: 200, body: { project: projectRecord("p1", { ...entry.body }) } }));
    await page.click(".project-edit");
    await page.waitForFunction(() => $("project-title").textContent === "Edit project");
    assert.equal(await page.isChecked('input[name="project-color"][value="blue"]'), true);
    await page.fill("#project-description", " Ship it ");
    await page.check('input[name="project-color"][value="teal"]');
    await page.click("#project-save");
    await page.waitForFunction(() => $("chat-announcer").textContent === "Project updated.");
    assert.deepEqual(h.api.requests("PATCH /projects/p1")[0].body, { name: "Launch", description: "Ship it", instructions: null, color: "teal" });

    h.api.on("POST /chats", { status: 200, body: { chat: chatRecord("c10", { projectId: "p1", title: "" }) } });
    await page.click("#new-chat");
    await page.waitForFunction(() => state.chatId === "c10");
    assert.deepEqual(h.api.requests("POST /chats")[0].body, { projectId: "p1" });

    h.api.on("DELETE /projects/p1", { status: 204 });
    await page.click(".project-edit");
    await page.click("#project-delete");
    await page.waitForFunction(() => $("confirm-title").textContent === "Delete Launch?");
    h.api.on("GET /projects", { status: 200, body: { projects: [] } });
    await page.click("#confirm-submit");
    await page.waitForFunction(() => $("chat-announcer").textContent === "Project deleted. Its conversations are still in All chats.");
    assert.equal(await page.evaluate(() => state.projectId), null);
    await p.close();
  });

  // Each step changes the messages as paging, a re-read or a live event does; after each redraw
  // the thread holds exactly the fresh markup of all messages, in runs of at most 50 blocks, and
  // only changed blocks are new. A live event's step draws its one message (renderMessageChange).
  test("a redraw draws only the blocks that changed, and exactly what a fresh draw gives", async () => {
    const p = await chatPage();
    const result = await p.page.evaluate(() => {
      const msg = (id, role, content, extra = {}) => ({ id, role, content, status: "complete", ...extra });
      const many = (from, n) => Array.from({ length: n }, (_, i) => msg("n" + (from + i), i % 2 ? "assistant" : "user", `${from + i} *x*`));
      const live = (at, added) => () => renderMessageChange(at, added);
      const steps = [
        ["first page", () => { state.messages = [msg("m3", "user", "Q <3>"), msg("m4", "assistant", "**A** 4\n- x")]; }, 2],
        ["an older page in front", () => { state.messages.unshift(msg("m1", "user", "Q 1"), msg("m2", "assistant", "A `2`")); }, 2],
        ["a new message at the end", () => { state.messages.push(msg("m5", "user", "Q 5")); }, 1],
        ["one message changed in the middle", () => { state.messages[1] = msg("m2", "assistant", "A 2, edited"); }, 1],
        ["a re-read: equal copies", () => { state.messages = state.messages.map((m) => ({ ...m })); }, 0],
        ["one message removed", () => { state.messages.splice(2, 1); }, 0],
        ["a streaming answer, then its council line", () => { state.messages.push(msg("m6", "assistant", "", { status: "streaming" })); }, 1],
        ["the answer completes", () => { Object.assign(state.messages.at(-1), { content: "Done", status: "complete", council: { requested: true, participants: 8 } }); }, 1],
        ["a live message at the end", () => { state.messages.push(msg("m6b", "user", "Q 6")); }, 1, () => live(state.messages.length - 1, true)()],
        ["a live edit at the start", () => { state.messages[0] = msg("m1", "user", "Q 1, edited"); }, 1, live(0, false)],
        ["a live edit that changes nothing", () => { state.messages[0] = { ...state.messages[0] }; }, 0, live(0, false)],
        ["a machine confirmation is always drawn again", () => {
          state.messages.push(msg("m7", "assistant", "", { machineActions: [], machineConfirmation: { actionId: "act_12345678", kind: "command", command: "ls", reason: "look" } }));
        }, 1],
        ["nothing changed: only the confirmation is drawn again", () => {}, 1],
        ["a live message after the confirmation", () => { state.messages.push(msg("m8", "user", "Q 8")); }, 1, () => live(state.messages.length - 1, true)()],
        ["no messages", () => { state.messages = []; }, 0],
        ["messages again", () => { state.messages = [msg("m1", "user", "Q 1")]; }, 1],
        ["a page whose newest blocks are drawn at once below runs that stand in", () => { state.messages = many(300, 47); }, 47],
        ["a long chat: three runs", () => { state.messages = many(0, 120); }, 120],
        ["a page in front of the long chat", () => { state.messages = [...many(200, 50), ...state.messages]; }, 50],
        ["live messages fill the last run and begin another", () => { state.messages.push(...many(120, 31)); }, 31],
        ["one more live message", () => { state.messages.push(msg("z", "user", "last")); }, 1, () => live(state.messages.length - 1, true)()],
        ["a live edit in a run before the last", () => { state.messages[60] = msg("n10", "user", "edited"); }, 1, live(60, false)],
        ["a re-read that drops the middle", () => { state.messages.splice(40, 100); }, 0],
        ["a finished answer", () => { state.messages.push(msg("m9", "assistant", "**Done**", { progress: null, council: null, machineActions: [] })); }, 1],
        ["the service's copy of it, without what the page added", () => { state.messages[state.messages.length - 1] = msg("m9", "assistant", "**Done**"); }, 0,
          () => live(state.messages.length - 1, false)()],
      ];
      const blocksOf = (thread) => [...thread.querySelectorAll(":scope > .thread-run > *")];
      const report = [];
      for (const [name, change, expectedNew, draw = renderThread] of steps) {
        const drawnBefore = new Set(blocksOf($("thread")));
        change();
        draw();
        const fresh = document.createElement("div");
        fresh.innerHTML = state.messages.map(renderMessage).join("");
        const runs = [...$("thread").children];
        const blocks = blocksOf($("thread"));
        const same = state.messages.length === 0
          ? runs.length === 1 && runs[0].classList.contains("thread-empty")
          : (runs.every((run) => run.classList.contains("thread-run") && run.childElementCount > 0 && run.childElementCount <= 50)
            && blocks.length === fresh.children.length && blocks.every((block, i) => block.isEqualNode(fresh.children[i])));
        report.push({ name, same, drawnNew: blocks.filter((block) => !drawnBefore.has(block)).length, expectedNew });
      }
      return report;
    });
    for (const step of result) {
      assert.ok(step.same, `${step.name}: the thread differs from a fresh draw`);
      assert.equal(step.drawnNew, step.expectedNew, `${step.name}: blocks drawn`);
    }
    await p.close();
  });

  // A run other than the last is skipped out of view; the last run, where live messages land, is
  // always drawn, so the scroll to the end is exact.
  test("a long chat's runs out of view are skipped; a live message is scrolled to exactly", async () => {
    const messages = Array.from({ length: 150 }, (_, i) => ({ id: "m" + i, role: i % 2 ? "assistant" : "user", content: `Message ${i}\n\n- a point\n- another`, status: "complete" }));
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
    h.api.on("GET /chats/c1/messages", messagePage(messages));
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const { page } = p;
    await page.waitForFunction(() => state.messages.length === 150 && atBottom());
    const runs = await page.evaluate(() => [...$("thread").children].map((run) => [run.childElementCount, getComputedStyle(run).contentVisibility]));
    assert.deepEqual(runs, [...Array(13).fill([10, "auto"]), [20, "visible"]]);
    assert.deepEqual(await page.evaluate(() => [$("thread").firstElementChild, $("thread").lastElementChild]
      .map((run) => run.firstElementChild.checkVisibility({ contentVisibilityAuto: true }))), [false, true], "the first run skipped, the last drawn");
    // Scrolled to the top, the reader gets a live message: the view ends at its end.
    await page.evaluate(() => $("transcript").scrollTo({ top: 0, behavior: "instant" }));
    for (const started = Date.now(); h.api.streams(EVENTS).length !== 1;) {
      assert.ok(Date.now() - started < WAIT_LIMIT_MS, "the live stream opens");
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    h.api.push(EVENTS, liveFrame({ event: "message.created", data: { chatId: "c1", message: { id: "new", role: "user", content: "A late question", status: "complete" } } }));
    await page.waitForFunction(() => state.messages.length === 151);
    await page.waitForFunction(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      const t = $("transcript");
      resolve(Math.abs(t.scrollHeight - t.clientHeight - t.scrollTop) <= 1);
    }))));
    const last = await page.evaluate(() => {
      const t = $("transcript").getBoundingClientRect();
      const block = $("thread").lastElementChild.lastElementChild.getBoundingClientRect();
      return { text: $("thread").lastElementChild.lastElementChild.textContent, inView: block.bottom <= t.bottom && block.top >= t.top };
    });
    assert.deepEqual(last, { text: "A late question", inView: true });
    await p.close();
  });

  // Opening a chat draws its newest blocks at once and lets the runs above them stand in at an
  // estimated height until they come near the view, where the browser keeps the view in place as
  // they are drawn (scroll anchoring); the view ends at the chat's end either way.
  test("opening a chat lays out its newest blocks and ends at the chat's end", async () => {
    const long = Array.from({ length: 12 }, (_, i) => `Paragraph ${i}, with words enough to fill a line or two of the transcript.`).join("\n\n");
    const page50 = (tail) => Array.from({ length: 50 }, (_, i) => ({ id: "m" + i, role: i % 2 ? "assistant" : "user", content: i < 30 || !tail ? long : tail + i, status: "complete" }));
    const noAnchoring = () => {
      const supports = CSS.supports.bind(CSS);
      CSS.supports = (...query) => (String(query[0]).includes("overflow-anchor") ? false : supports(...query));
    };
    const cases = [
      ["long blocks at the opening size", page50(null), {}, [10, 10, 10, 20]],
      ["short newest blocks in a tall window", page50("ok "), { viewport: { width: 1100, height: 1400 } }, [10, 10, 10, 20]],
      ["a browser without scroll anchoring", page50(null), { init: noAnchoring }, [50]],
    ];
    for (const [name, messages, options, runs] of cases) {
      h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
      h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
      h.api.on("GET /chats/c1/messages", messagePage(messages, { before: "p1", hasMore: true }));
      const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat", ...options });
      await p.page.waitForFunction(() => state.messages.length === 50);
      // Ten frames on, every run that came near the view has been drawn.
      const seen = await p.page.evaluate(() => new Promise((resolve) => {
        let frames = 0;
        const next = () => {
          if (++frames < 10) return requestAnimationFrame(next);
          const t = $("transcript");
          resolve({ runs: [...$("thread").children].map((run) => run.childElementCount), gap: t.scrollHeight - t.clientHeight - t.scrollTop });
        };
        requestAnimationFrame(next);
      }));
      assert.deepEqual(seen.runs, runs, `${name}: runs`);
      assert.ok(Math.abs(seen.gap) <= 1, `${name}: the view ends ${seen.gap}px short of the chat's end`);
      await p.close();
    }
  });

  // A long answer far out of view is emptied and stands in at the height it was laid out at; it is
  // drawn again, exactly as before, when it comes near the view, and a change to it meanwhile shows.
  test("long answers far out of view give their content back and are drawn again near the view", async () => {
    const messages = LONG_ANSWERS_CHAT;
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
    h.api.on("GET /chats/c1/messages", messagePage(messages));
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const { page } = p;
    const block = (index) => `#thread .msg[data-index="${index}"]`;
    await page.waitForFunction((first) => state.messages.length === 12 && atBottom() && document.querySelector(first).classList.contains("parked"), block(1));
    // What each block shows, and whether it is the block a fresh draw of its message gives.
    const look = () => page.evaluate(() => [...document.querySelectorAll("#thread .msg")].map((shown) => {
      const index = Number(shown.dataset.index);
      const fresh = document.createElement("template");
      fresh.innerHTML = renderMessage(state.messages[index], index);
      return { index, parked: shown.classList.contains("parked"), empty: shown.childElementCount === 0, fresh: shown.isEqualNode(fresh.content.firstElementChild) };
    }));
    const height = () => page.evaluate(() => $("thread").getBoundingClientRect().height);
    // A live edit of a parked answer is drawn, and emptied again out of view; its new content is
    // what shows once it is near the view.
    h.api.push(EVENTS, liveFrame({ event: "message.updated", data: { chatId: "c1", message: { ...messages[1], content: longAnswer(1) + "\n\nEdited later." } } }));
    await page.waitForFunction((first) => state.messages[1].content.endsWith("Edited later.") && document.querySelector(first).classList.contains("parked"), block(1));
    const atEnd = await look();
    const heightAtEnd = await height();
    const parked = atEnd.filter((b) => b.parked);
    assert.ok(parked.length > 0 && parked[0].index === 1 && parked.every((b) => b.empty && b.index % 2 === 1), "only long answers are emptied: " + JSON.stringify(parked));
    assert.ok(atEnd.slice(-1).every((b) => !b.parked && b.fresh), "the answer in view is drawn");
    await page.evaluate(() => $("transcript").scrollTo({ top: 0, behavior: "instant" }));
    await page.waitForFunction(([first, last]) => !document.querySelector(first).classList.contains("parked") && document.querySelector(last).classList.contains("parked"), [block(1), block(11)]);
    const atStart = await look();
    assert.ok(atStart.slice(0, 3).every((b) => !b.parked && b.fresh), "the blocks near the top are drawn again as a fresh draw would");
    assert.match(await page.textContent(block(1) + " > .msg-body"), /Edited later\.\s*$/);
    assert.ok(Math.abs(await height() - heightAtEnd) <= 1, "every block stands in at the height it was laid out at");
    // A block that holds the reader's selection keeps its content when it leaves the view.
    await page.evaluate((first) => getSelection().selectAllChildren(document.querySelector(first + " .msg-body p")), block(1));
    await page.evaluate(() => $("transcript").scrollTo({ top: $("transcript").scrollHeight, behavior: "instant" }));
    await page.waitForFunction((third) => atBottom() && document.querySelector(third).classList.contains("parked"), block(3));
    assert.deepEqual((await look()).find((b) => b.index === 1), { index: 1, parked: false, empty: false, fresh: true });
    await p.close();
  });

  test("Copy writes the answer and says so; a press that fails keeps saying so", async () => {
    h.api.on("GET /chats/c1/messages", messagePage([{ id: "a", role: "assistant", content: "Answer *text*", status: "complete" }]));
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
    // The clock moves only when the test says: "Copied" goes back to "Copy" after 1.4 s.
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat", clock: true, init: () => {
      Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t) => { window.__copied = t; } } });
    } });
    const { page } = p;
    const says = (text) => page.waitForFunction((t) => document.querySelector("[data-copy]").textContent === t, text);
    await page.click("[data-copy]");
    await says("Copied");
    assert.equal(await page.evaluate(() => window.__copied), "Answer *text*");
    await page.clock.runFor(1400);
    await says("Copy");
    // A press that fails while the one before still says "Copied": that one's return to "Copy"
    // does not take back what this one says.
    await page.click("[data-copy]");
    await says("Copied");
    await page.evaluate(() => { navigator.clipboard.writeText = async () => { throw new Error("no"); }; });
    await page.evaluate(() => renderThread());
    await page.click("[data-copy]");
    await says("Use copy");
    await page.clock.runFor(1400);
    assert.equal(await page.textContent("[data-copy]"), "Use copy");
    await p.close();
  });
});

describe("the composer, the + menu and the mode bar", () => {
  test("menu by keyboard and outside click; web search for one message", async () => {
    const p = await chatPage();
    const { page } = p;
    await page.focus("#plus");
    await page.keyboard.press("ArrowUp");
    await page.waitForFunction(() => document.activeElement?.dataset.key === "machine");
    await page.screenshot({ path: screenshotPath("plus-menu.png") });
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".plus-row")].map((r) => r.dataset.key)), ["webSearch", "file", "machineControl", "machine"]);
    assert.equal(await page.textContent(".plus-title"), "Tools");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "webSearch");
    await page.keyboard.press("End");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "machine");
    await page.keyboard.press("Home");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => [tools.webSearch, document.activeElement.dataset.key, document.activeElement.getAttribute("aria-checked")].join()), "true,webSearch,true");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => [$("plus-menu").classList.contains("hidden"), document.activeElement.id, $("plus").getAttribute("aria-label")].join()), "true,plus,Open tools");
    await page.click("#plus");
    assert.equal(await page.getAttribute("#plus", "aria-expanded"), "true");
    await page.click("#thread");
    assert.equal(await page.isVisible("#plus-menu"), false);

    h.api.on("POST /chats/c1/messages", answerStream([{ type: "done" }]));
    await sendText(page, "one");
    await idle(page);
    await sendText(page, "two");
    await idle(page);
    assert.deepEqual(h.api.requests("POST /chats/c1/messages").map((e) => e.body.webSearch), [true, false]);
    await p.close();
  });

  test("the machine switch: no access, agent not usable, on (turning the desktop switch off), a failed request", async () => {
    const p = await chatPage();
    const { page } = p;
    const cases = [
      { machines: { status: 200, body: { enabled: true, entitled: false } }, on: false, error: "", menuOpen: false },
      { machines: { status: 200, body: { enabled: true, entitled: true, agent: { enabled: true, confirmations: "yes" } } }, on: false,
        error: "Corvel can't use your virtual machine from chat right now.", menuOpen: true },
      { machines: { status: 500, body: { error: { code: "x", message: "" } } }, on: false, error: "Couldn't connect your virtual machine.", menuOpen: true },
      { machines: { status: 200, body: { enabled: true, entitled: true, agent: { enabled: true, confirmations: true } } }, on: true, error: "", menuOpen: true,
        placeholder: "Tell Corvel what to do in your virtual machine…" },
    ];
    for (const c of cases) {
      h.api.on("GET /machines", c.machines);
      await page.evaluate(() => { tools.desktopControl = true; closePlus(); openPlus({ focus: "first" }); });
      await page.click('.plus-row[data-key="machineControl"]');
      await page.waitForFunction((want) => tools.machineControl === want.on && $("chat-error").textContent === want.error
        && !$("plus-menu").classList.contains("hidden") === want.menuOpen, c);
      const seen = await page.evaluate(() => ({ chip: !$("machine-control-chip").classList.contains("hidden"), desktop: tools.desktopControl, placeholder: $("input").placeholder }));
      assert.equal(seen.chip, c.on);
      if (c.on) {
        assert.equal(seen.desktop, false, "the two control switches are never on together");
        assert.equal(seen.placeholder, c.placeholder);
      }
      await page.evaluate(() => { closeModal("machine"); state.machine = null; $("chat-error").textContent = ""; });
    }
    // The open menu covers the chip in the laid-out composer: close it as the user would.
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => $("plus-menu").classList.contains("hidden"));
    await page.click("#machine-control-chip");
    assert.equal(await page.evaluate(() => [tools.machineControl, $("input").placeholder].join()), "false,Ask Corvel anything…");
    await page.evaluate(() => { tools.desktopControl = false; });

    // Answers paused while the service is reachable: only the machine row, under "Workspace".
    await page.evaluate(() => { setCapabilitiesReady(false); closePlus(); openPlus({ focus: "first" }); });
    assert.deepEqual(await page.evaluate(() => [$("plus-menu").querySelector(".plus-title").textContent, ...[...document.querySelectorAll(".plus-row")].map((r) => r.dataset.key)]), ["Workspace", "machine"]);
    await page.evaluate(() => setServiceReachable(false));
    assert.deepEqual(await page.evaluate(() => [$("plus").disabled, $("plus-menu").classList.contains("hidden")]), [true, true]);
    await p.close();
  });

  test("attach at the limit and one byte over", async () => {
    const p = await chatPage();
    const { page } = p;
    await page.setInputFiles("#plus-file", { name: "big.txt", mimeType: "text/plain", buffer: Buffer.alloc(200001, "a") });
    await page.waitForFunction(() => $("chat-error").textContent === "That file is too big — 200 KB is the limit.");
    assert.equal(await page.inputValue("#input"), "");
    await page.setInputFiles("#plus-file", { name: "notes.md", mimeType: "text/plain", buffer: Buffer.alloc(200000, "b") });
    await page.waitForFunction(() => $("input").value.length > 0);
    const value = await page.inputValue("#input");
    assert.equal(value, "notes.md:\n```\n" + "b".repeat(200000) + "\n```");
    assert.equal(await page.evaluate(() => parseInt($("input").style.height, 10)), 180, "growth stops at its cap");
    await p.close();
  });

  test("Enter sends, Shift+Enter and a coarse pointer add a line", async () => {
    const p = await chatPage();
    const { page } = p;
    await page.fill("#input", "line");
    await page.press("#input", "Shift+Enter");
    assert.equal(await page.inputValue("#input"), "line\n");
    h.api.on("POST /chats/c1/messages", answerStream([{ type: "done" }]));
    await page.press("#input", "Enter");
    await idle(page);
    assert.equal(h.api.requests("POST /chats/c1/messages").length, 1);
    assert.equal(await page.inputValue("#input"), "");
    await p.close();

    const touch = await openPage(h, { storage: storedSession(), waitFor: "view-chat", init: () => {
      const real = window.matchMedia.bind(window);
      window.matchMedia = (q) => (q === "(pointer: coarse)" ? { matches: true, addEventListener() {} } : real(q));
    } });
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    await touch.page.waitForFunction(() => !$("input").disabled);
    await touch.page.fill("#input", "a");
    await touch.page.press("#input", "Enter");
    assert.equal(await touch.page.inputValue("#input"), "a\n");
    await touch.close();
  });

  test("the mode bar: hidden without modes, Default marked, the choice sent", async () => {
    // Modes without a usable id get no pill; a numeric id is sent as a number.
    h.api.on("GET /modes", { status: 200, body: { modes: [{ id: "m1", name: "Careful <i>", description: "Slow & sure" },
      { name: "No id" }, { id: "", name: "Empty id" }, { id: null, name: "Null id" }, { id: 7, name: "Seven" }] } });
    const p = await chatPage();
    const { page } = p;
    const pills = () => page.evaluate(() => [...document.querySelectorAll("#mode-bar .modepill")].map((b) => [b.textContent, b.getAttribute("aria-pressed"), b.dataset.mode, b.title]));
    assert.deepEqual(await pills(), [["Default", "true", "", ""], ["Careful <i>", "false", "m1", "Slow & sure"], ["Seven", "false", "7", ""]]);
    await page.click('.modepill[data-mode="7"]');
    assert.deepEqual((await pills()).map((x) => x[1]), ["false", "false", "true"]);
    h.api.on("POST /chats/c1/messages", answerStream([{ type: "done" }]));
    await sendText(page, "Q");
    await idle(page);
    assert.equal(h.api.requests("POST /chats/c1/messages")[0].body.modeId, 7);
    await page.click('.modepill[data-mode="m1"]');
    assert.deepEqual((await pills()).map((x) => x[1]), ["false", "true", "false"]);
    h.api.on("POST /chats/c1/messages", answerStream([{ type: "done" }]));
    await sendText(page, "Q");
    await idle(page);
    assert.equal(h.api.requests("POST /chats/c1/messages")[1].body.modeId, "m1");
    h.api.on("GET /modes", { status: 500 });
    await page.evaluate(() => loadModes());
    assert.equal(await page.isVisible("#mode-bar"), false);
    await p.close();
  });
});
