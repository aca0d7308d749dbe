// An answer belongs to its send and to its chat: outages before and after the question was
// named, fast hands between chats while an answer runs, a chat opened and sent to before it has
// loaded, live messages, and dialogs whose answer lands after they were closed.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, startHarness } from "../lib/harness.mjs";
import { waitUntil } from "../lib/wait.mjs";
import { USER, storedSession } from "../lib/fixtures.mjs";
import { MFA_OFF, scriptAccount } from "../lib/account-routes.mjs";
import { chatRecord, frame, messagePage, projectRecord } from "../lib/chat-routes.mjs";
import { EVENTS, liveFrame } from "../lib/live-routes.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(async () => {
  await h.closePages();
  h.api.reset();
});

const PLANS = [{ id: "p1", role: "user", content: "Plan A" }, { id: "p2", role: "assistant", content: "Sure", status: "complete" }];
const NOTES = [{ id: "n1", role: "user", content: "Note" }, { id: "n2", role: "assistant", content: "Noted", status: "complete" }];
const ANSWERS = (chatId) => `POST /chats/${chatId}/messages`;

// A signed-in page with the chats "Plans" (c1, open) and "Notes" (c2), and the live stream
// connected. Records every message-page fetch and whether its request was aborted.
async function twoChats({ plans = PLANS, notes = NOTES, chats, projects = [] } = {}) {
  h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { freeMessagesRemaining: 5 } } });
  h.api.on("GET /chats", { status: 200, body: { chats: chats ?? [chatRecord("c1", { title: "Plans" }), chatRecord("c2", { title: "Notes" })] } });
  h.api.on("GET /projects", { status: 200, body: { projects } });
  h.api.on("GET /chats/c1/messages", messagePage(plans));
  h.api.on("GET /chats/c2/messages", messagePage(notes));
  const init = () => {
    const originalFetch = window.fetch;
    window.__pages = [];
    window.fetch = function (url, options) {
      if (String(url).includes("/messages?")) {
        const record = { chatId: decodeURIComponent(String(url).split("/chats/")[1].split("/")[0]), aborted: false };
        window.__pages.push(record);
        if (options && options.signal) options.signal.addEventListener("abort", () => { record.aborted = true; });
      }
      return originalFetch.call(this, url, options);
    };
  };
  const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat", init });
  await p.page.waitForFunction(() => !$("input").disabled && state.history.chatId === "c1" && $("thread").textContent.includes("Plan A"));
  await until(() => h.api.streams(EVENTS).length === 1, "the live stream");
  return p;
}

async function until(condition, what) {
  await waitUntil(condition, what, { pollMs: 10 });
}

async function sendText(page, text) {
  await page.fill("#input", text);
  await page.press("#input", "Enter");
}

const idle = (page) => page.waitForFunction(() => !state.sending);
const pushLive = (event) => assert.equal(h.api.push(EVENTS, liveFrame(event)), 1);

// The open chat as the reader sees it: the chat id, each message's id and text (and its status
// when it is not complete), the blocks' texts, and the composer.
function transcript(page) {
  return page.evaluate(() => ({
    chatId: state.chatId,
    messages: state.messages.map((m) => [m.id, m.content, ...(m.status && m.status !== "complete" ? [m.status] : [])].join(":")),
    blocks: [...document.querySelectorAll("#thread .msg")].map((b) => (b.querySelector(".msg-bubble") ? "" : "answer:") + (b.querySelector(".msg-body, .msg-bubble").textContent) + (b.querySelector(".msg-unsent") ? " (Not sent.)" : "")),
    composer: $("input").value,
    elsewhere: $("answer-elsewhere").classList.contains("hidden") ? null : $("answer-elsewhere").textContent,
  }));
}

// The chat id of every request about a chat, in order ("POST c1 messages", "GET c2 messages").
function chatRequests() {
  return h.api.log.filter((e) => e.path.startsWith("/chats/")).map((e) => [e.method, ...e.path.split("/").slice(2).map(decodeURIComponent)].join(" "));
}

// Every finished answer on screen is drawn exactly as the whole transcript would draw it.
async function assertRedrawEqual(page) {
  const equal = await page.evaluate(() => {
    const drawn = $("thread").innerHTML;
    renderThread();
    return drawn === $("thread").innerHTML;
  });
  assert.ok(equal, "the streamed answer's block equals the redrawn one");
}

const SECOND = [
  { type: "user_message", message: { id: "m3", role: "user", content: "Second try", status: "complete" } },
  { type: "assistant_start", messageId: "m4" },
  { type: "delta", text: "Second answer" },
  { type: "done" },
];
const FIRST_NAMED = { type: "user_message", message: { id: "m1", role: "user", content: "First try", status: "complete" } };

// Each outage ends the first send ("First try"); the page then sends "Second try", which goes
// through. `after` is the transcript's messages once the outage is over, `composer` the text the
// composer holds then.
const OUTAGES = [
  {
    name: "a refused send (503)",
    async outage(page) {
      h.api.once(ANSWERS("c1"), { status: 503, body: { error: { code: "unavailable", message: "Corvel is busy." } } });
      await sendText(page, "First try");
      await idle(page);
    },
    after: ["p1:Plan A", "p2:Sure", "tmp-u:First try:unsent"], composer: "First try",
  },
  {
    name: "a send stopped before anything arrived",
    async outage(page) {
      h.api.once(ANSWERS("c1"), { hang: true });
      await sendText(page, "First try");
      await h.api.waitFor((e) => e.route === ANSWERS("c1"), "the first question");
      await page.click("#send");
      await idle(page);
    },
    after: ["p1:Plan A", "p2:Sure", "tmp-u:First try:unsent"], composer: "First try",
  },
  {
    name: "a send while offline, then back online",
    async outage(page) {
      h.api.once(ANSWERS("c1"), { fail: true });
      await sendText(page, "First try");
      await idle(page);
      await page.evaluate(() => window.dispatchEvent(new Event("online")));
      await page.waitForFunction(() => !$("input").disabled);
    },
    after: ["p1:Plan A", "p2:Sure", "tmp-u:First try:unsent"], composer: "First try",
  },
  {
    // The service has both messages; the page re-reads them once the answer's stream is lost.
    name: "the connection lost before the question was named",
    async outage(page) {
      h.api.once(ANSWERS("c1"), { status: 200, open: true, stream: [{ data: frame({ type: "assistant_start", messageId: "m2" }) + frame({ type: "delta", text: "Part" }) }] });
      await sendText(page, "First try");
      await page.waitForFunction(() => state.messages.at(-1).content === "Part");
      h.api.on("GET /chats/c1/messages", messagePage([...PLANS, { id: "m1", role: "user", content: "First try" }, { id: "m2", role: "assistant", content: "Part and the rest", status: "complete" }]));
      const reads = h.api.requests("GET /chats/c1/messages").length;
      h.api.drop(ANSWERS("c1"));
      await idle(page);
      await until(() => h.api.requests("GET /chats/c1/messages").length > reads, "the re-read");
      await page.waitForFunction(() => state.messages.some((m) => m.content === "Part and the rest"));
    },
    after: ["p1:Plan A", "p2:Sure", "m1:First try", "m2:Part and the rest"], composer: "",
  },
  {
    // The re-read finds the answer still being written; the service then reports it finished on
    // the live stream, naming this page as the origin of the change.
    name: "the connection lost after the question was named, the answer finished by the service",
    async outage(page) {
      h.api.once(ANSWERS("c1"), { status: 200, open: true, stream: [{ data: frame(FIRST_NAMED) + frame({ type: "assistant_start", messageId: "m2" }) + frame({ type: "delta", text: "Part" }) }] });
      await sendText(page, "First try");
      await page.waitForFunction(() => state.messages.at(-1).content === "Part");
      h.api.on("GET /chats/c1/messages", messagePage([...PLANS, FIRST_NAMED.message, { id: "m2", role: "assistant", content: "Part", status: "streaming" }]));
      const reads = h.api.requests("GET /chats/c1/messages").length;
      h.api.drop(ANSWERS("c1"));
      await idle(page);
      await until(() => h.api.requests("GET /chats/c1/messages").length > reads, "the re-read");
      await page.waitForFunction(() => state.messages.at(-1).status === "streaming");
      const origin = await page.evaluate(() => live.connectionId);
      // An echo of a message the page holds finished is still dropped.
      pushLive({ event: "message.updated", data: { chatId: "c1", origin, message: { ...PLANS[1], content: "Echo" } } });
      pushLive({ event: "message.updated", data: { chatId: "c1", origin, message: { id: "m2", role: "assistant", content: "Part and the rest", status: "complete" } } });
      await page.waitForFunction(() => state.messages.at(-1).status === "complete");
    },
    after: ["p1:Plan A", "p2:Sure", "m1:First try", "m2:Part and the rest"], composer: "",
  },
];

describe("outages: a send owns its question and its answer", () => {
  for (const c of OUTAGES) {
    test(c.name, async () => {
      const p = await twoChats();
      const { page } = p;
      await c.outage(page);
      const shown = await transcript(page);
      assert.deepEqual(shown.messages, c.after, "after the outage");
      assert.equal(shown.composer, c.composer);
      assert.equal(shown.blocks.filter((b) => b.endsWith("(Not sent.)")).length, c.after.filter((m) => m.endsWith(":unsent")).length);

      h.api.once(ANSWERS("c1"), { status: 200, stream: SECOND.map((event) => ({ data: frame(event) })) });
      await sendText(page, "Second try");
      await idle(page);
      const final = await transcript(page);
      assert.deepEqual(final.messages, [...c.after, "m3:Second try", "m4:Second answer"]);
      assert.deepEqual(final.blocks.slice(-2), ["Second try", "answer:Second answer"]);
      assert.equal(final.blocks.filter((b) => b.startsWith("Second try")).length, 1, "the second question is shown once");
      assert.ok(final.blocks.some((b) => b.startsWith("First try")), "the first question is still shown");
      assert.ok(chatRequests().every((r) => r.split(" ")[1] === "c1"), chatRequests().join(", "));
      await assertRedrawEqual(page);
      await p.close();
    });
  }
});

const chatButton = (page, title) => page.locator("#chat-list .chat-item", { hasText: title }).click();
const opened = (page, chatId, text) => page.waitForFunction(([id, t]) => state.chatId === id && state.history.chatId === id
  && $("transcript").getAttribute("aria-busy") === "false" && $("thread").textContent.includes(t), [chatId, text]);
const ELSEWHERE = "Corvel is answering in another chat. Go to that chat";
const NAMED = frame({ type: "user_message", message: { id: "m1", role: "user", content: "Q", status: "complete" } }) + frame({ type: "assistant_start", messageId: "m2" });

// A question sent in Plans; the hand then moves to Notes while the answer runs. `steps` goes on
// from there; `final` is what the page shows at the end, `requests` every chat request.
const FAST_HANDS = [
  {
    name: "a chat switch before the first frame; back in the answer's chat while it streams",
    async steps(page) {
      h.api.push(ANSWERS("c1"), NAMED + frame({ type: "delta", text: "Hel" }));
      await page.waitForFunction(() => activeAnswer.send.answer.content === "Hel");
      const notes = await transcript(page);
      assert.deepEqual(notes.messages, ["n1:Note", "n2:Noted"], "nothing of the answer is drawn in Notes");
      assert.deepEqual(notes.blocks, ["Note", "answer:Noted"]);
      assert.equal(notes.elsewhere, ELSEWHERE);
      h.api.on("GET /chats/c1/messages", messagePage([...PLANS, { id: "m1", role: "user", content: "Q" }, { id: "m2", role: "assistant", content: "Hel", status: "streaming" }]));
      await chatButton(page, "Plans");
      await opened(page, "c1", "Hel");
      h.api.push(ANSWERS("c1"), frame({ type: "delta", text: "lo **world**" }));
      await page.waitForFunction(() => $("thread").textContent.includes("Hello world"));
      h.api.push(ANSWERS("c1"), frame({ type: "done" }));
      h.api.end(ANSWERS("c1"));
    },
    final: { chatId: "c1", messages: ["p1:Plan A", "p2:Sure", "m1:Q", "m2:Hello **world**"], blocks: ["Plan A", "answer:Sure", "Q", "answer:Hello world"], composer: "", elsewhere: null },
    requests: ["GET c1 messages", "POST c1 messages", "GET c2 messages", "GET c1 messages"],
  },
  {
    name: "Enter in the chat on screen while the answer runs in another, then the offer to go there",
    async steps(page) {
      await sendText(page, "Another");
      assert.equal((await transcript(page)).elsewhere, ELSEWHERE);
      h.api.on("GET /chats/c1/messages", messagePage([...PLANS, { id: "m1", role: "user", content: "Q" }]));
      await page.click("#answer-elsewhere-go");
      await opened(page, "c1", "Plan A");
      h.api.push(ANSWERS("c1"), NAMED + frame({ type: "delta", text: "Answer" }) + frame({ type: "done" }));
      h.api.end(ANSWERS("c1"));
    },
    final: { chatId: "c1", messages: ["p1:Plan A", "p2:Sure", "m1:Q", "m2:Answer"], blocks: ["Plan A", "answer:Sure", "Q", "answer:Answer"], composer: "Another", elsewhere: null },
    requests: ["GET c1 messages", "POST c1 messages", "GET c2 messages", "GET c1 messages"],
  },
  {
    name: "the answer's chat deleted on another device",
    async steps(page) {
      h.api.push(ANSWERS("c1"), NAMED + frame({ type: "delta", text: "Half" }));
      await page.waitForFunction(() => activeAnswer.send.answer.content === "Half");
      pushLive({ event: "chat.deleted", data: { chatId: "c1", origin: "web_phone000" } });
      await until(() => h.api.streams(ANSWERS("c1")).length === 0, "the answer's request ended");
    },
    final: { chatId: "c2", messages: ["n1:Note", "n2:Noted"], blocks: ["Note", "answer:Noted"], composer: "", elsewhere: null },
    requests: ["GET c1 messages", "POST c1 messages", "GET c2 messages"],
  },
];

describe("fast hands: an answer belongs to its chat", () => {
  for (const c of FAST_HANDS) {
    test(c.name, async () => {
      const p = await twoChats();
      const { page } = p;
      h.api.once(ANSWERS("c1"), { status: 200, open: true, stream: [] });
      await sendText(page, "Q");
      await until(() => h.api.streams(ANSWERS("c1")).length === 1, "the answer stream");
      await chatButton(page, "Notes");
      await opened(page, "c2", "Noted");
      await c.steps(page);
      await idle(page);
      assert.deepEqual(await transcript(page), c.final);
      assert.deepEqual(chatRequests().filter((r) => r.endsWith("messages")), c.requests);
      await assertRedrawEqual(page);
      await p.close();
    });
  }
});

describe("opening a chat", () => {
  const YES = [{ id: "h1", role: "user", content: "yes" }, { id: "h2", role: "assistant", content: "Sure", status: "complete" }];
  const NAME_YES = frame({ type: "user_message", message: { id: "m5", role: "user", content: "yes", status: "complete" } }) + frame({ type: "assistant_start", messageId: "m6" });
  // The chat's last question reads "yes"; the same text is sent before its page has arrived.
  const cases = [
    { name: "the page lands after the stream named the question", page: YES, landsAfterNaming: true },
    { name: "the page lands first", page: YES, landsAfterNaming: false },
    { name: "the page lands first and already holds the new question", page: [...YES, { id: "m5", role: "user", content: "yes" }], landsAfterNaming: false },
  ];
  for (const c of cases) {
    test(`a question with the same text as the chat's last one, sent before it has loaded: ${c.name}`, async () => {
      const p = await twoChats();
      const { page } = p;
      h.api.once("GET /chats/c2/messages", { hang: true });
      h.api.once(ANSWERS("c2"), { status: 200, open: true, stream: [] });
      await chatButton(page, "Notes");
      await h.api.waitFor((e) => e.route === "GET /chats/c2/messages", "the page request");
      await sendText(page, "yes");
      await until(() => h.api.streams(ANSWERS("c2")).length === 1, "the answer stream");
      const land = async () => {
        await h.api.release("GET /chats/c2/messages", messagePage(c.page));
        await page.waitForFunction(() => $("transcript").getAttribute("aria-busy") === "false");
      };
      if (!c.landsAfterNaming) await land();
      h.api.push(ANSWERS("c2"), NAME_YES + frame({ type: "delta", text: "Again" }));
      await page.waitForFunction(() => activeAnswer.send.answer.content === "Again");
      if (c.landsAfterNaming) await land();
      h.api.push(ANSWERS("c2"), frame({ type: "done" }));
      h.api.end(ANSWERS("c2"));
      await idle(page);
      const shown = await transcript(page);
      assert.deepEqual(shown.messages, ["h1:yes", "h2:Sure", "m5:yes", "m6:Again"]);
      assert.deepEqual(shown.blocks, ["yes", "answer:Sure", "yes", "answer:Again"]);
      assert.ok(chatRequests().slice(1).every((r) => r.split(" ")[1] === "c2"), chatRequests().join(", "));
      await assertRedrawEqual(page);
      await p.close();
    });
  }

  test("quick clicks through chats leave one page request, the last chat's", async () => {
    const chats = Array.from({ length: 9 }, (_, i) => chatRecord("c" + (i + 1), { title: "Chat " + (i + 1) }));
    const p = await twoChats({ chats });
    const { page } = p;
    for (let i = 2; i <= 9; i++) h.api.on(`GET /chats/c${i}/messages`, { ...messagePage([{ id: "x" + i, role: "user", content: "In chat " + i }]), delay: 5000 });
    for (const i of [2, 3, 4, 5, 6, 7, 8, 9, 5]) await page.locator("#chat-list .chat-item", { hasText: "Chat " + i }).first().click();
    await opened(page, "c5", "In chat 5");
    const pages = await page.evaluate(() => window.__pages.slice(1));
    assert.deepEqual(pages.map((r) => r.chatId), ["c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c5"]);
    assert.deepEqual(pages.map((r) => r.aborted), [true, true, true, true, true, true, true, true, false]);
    assert.deepEqual((await transcript(page)).messages, ["x5:In chat 5"]);
    await p.close();
  });
});

describe("live messages and chats", () => {
  test("a system message is never kept; a message without an id applied twice gives one block", async () => {
    const p = await twoChats();
    const { page } = p;
    const other = "web_phone000";
    pushLive({ event: "message.created", data: { chatId: "c1", origin: other, message: { id: "s1", role: "system", content: "You are Corvel." } } });
    const reply = { role: "user", content: "From my phone", createdAt: "2026-01-03T00:00:00Z" };
    pushLive({ event: "message.created", data: { chatId: "c1", origin: other, message: reply } });
    pushLive({ event: "message.created", data: { chatId: "c1", origin: other, message: reply } });
    pushLive({ event: "chat.updated", data: { chat: chatRecord("c2", { title: "Marked" }) } });
    await page.waitForFunction(() => $("chat-list").textContent.includes("Marked"));
    const shown = await transcript(page);
    assert.deepEqual(shown.messages, ["p1:Plan A", "p2:Sure", ":From my phone"]);
    assert.deepEqual(shown.blocks, ["Plan A", "answer:Sure", "From my phone"]);
    await p.close();
  });

  test("the open chat moved out of the chosen project closes, as choosing the project does", async () => {
    const inProject = [chatRecord("c1", { title: "Plans", projectId: "pr1" }), chatRecord("c2", { title: "Notes", projectId: "pr1" })];
    const p = await twoChats({ chats: inProject, projects: [projectRecord("pr1")] });
    const { page } = p;
    await page.evaluate(() => selectProject("pr1"));
    assert.equal(await page.evaluate(() => state.chatId), "c1");
    pushLive({ event: "chat.updated", data: { chat: chatRecord("c1", { title: "Plans", projectId: null }) } });
    await page.waitForFunction(() => state.chatId === null);
    assert.deepEqual(await page.evaluate(() => [$("topbar-title").textContent, state.messages.length, [...document.querySelectorAll("#chat-list .chat-title")].map((e) => e.textContent)]),
      ["Corvel", 0, ["Notes"]]);
    await p.close();
  });
});

describe("dialogs whose answer lands after they were closed", () => {
  async function account() {
    scriptAccount(h.api, { user: { ...USER, hasPassword: false }, mfa: MFA_OFF });
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    await p.page.waitForFunction(() => !$("input").disabled);
    return p;
  }

  // A save that is slow; Escape; the dialog opened again and typed into; then the late answer.
  const saves = [
    {
      name: "Save name",
      route: "PATCH /auth/me", answer: { status: 200, body: { user: { ...USER, displayName: "Ada L." } } },
      open: (page) => page.evaluate(() => openSettings("account")), dialog: "settings", field: "#s-name", save: "#s-save",
    },
    {
      name: "Save project",
      route: "PATCH /projects/pr1", answer: { status: 200, body: { project: projectRecord("pr1", { name: "Renamed" }) } },
      open: (page) => page.evaluate(() => openProjectEditor(state.projects[0])), dialog: "project-editor", field: "#project-name", save: "#project-save",
    },
  ];
  for (const c of saves) {
    test(`${c.name}: the late answer leaves the reopened dialog and its typing alone`, async () => {
      h.api.on("GET /projects", { status: 200, body: { projects: [projectRecord("pr1")] } });
      const p = await account();
      const { page } = p;
      await page.waitForFunction(() => state.projects.length === 1);
      h.api.once(c.route, { hang: true });
      await c.open(page);
      await page.fill(c.field, "First");
      await page.click(c.save);
      await h.api.waitFor((e) => e.route === c.route, "the save");
      await page.keyboard.press("Escape");
      await page.waitForFunction((id) => $(id).classList.contains("hidden"), c.dialog);
      await c.open(page);
      await page.fill(c.field, "Typed meanwhile");
      await h.api.release(c.route, c.answer);
      await until(() => h.api.requests(c.route)[0].answered, "the late answer");
      await page.waitForFunction(() => $("who").textContent.includes("Ada L.") || state.projects[0].name === "Renamed");
      assert.deepEqual(await page.evaluate(([id, field]) => [$(id).classList.contains("hidden"), document.querySelector(field).value], [c.dialog, c.field]),
        [false, "Typed meanwhile"]);
      await p.close();
    });
  }

  test("Turn on: codes that land after the dialog was closed are shown once, back on the security page", async () => {
    const p = await account();
    const { page } = p;
    h.api.on("POST /auth/mfa/setup", { status: 200, body: { secret: "KEY1" } });
    h.api.once("POST /auth/mfa/enable", { hang: true });
    await page.evaluate(() => openSettings("security"));
    await page.click("#s-mfa-setup");
    await page.waitForFunction(() => $("s-mfa-secret").textContent === "KEY1");
    await page.fill("#s-mfa-code", "123456");
    await page.click("#s-mfa-enable");
    await h.api.waitFor((e) => e.route === "POST /auth/mfa/enable", "the turn-on");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => $("settings").classList.contains("hidden"));
    h.api.on("GET /auth/mfa/status", { status: 200, body: { ...MFA_OFF, enabled: true, recoveryCodesRemaining: 2 } });
    await h.api.release("POST /auth/mfa/enable", { status: 200, body: { recoveryCodes: ["code-1", "code-2"] } });
    await until(() => h.api.requests("POST /auth/mfa/enable")[0].answered, "the late answer");
    await page.waitForFunction(() => $("chat-announcer").textContent === "Authenticator security turned on.");
    const codes = () => page.evaluate(() => [...document.querySelectorAll("#s-mfa-recovery-codes code")].map((c) => c.textContent));
    await page.evaluate(() => openSettings("account"));
    assert.deepEqual(await codes(), []);
    await page.click("#s-tab-security");
    await page.waitForFunction(() => !$("s-mfa-recovery").classList.contains("hidden"));
    assert.deepEqual(await codes(), ["code-1", "code-2"]);
    await page.click("#s-tab-account");
    await page.click("#s-tab-security");
    await page.waitForFunction(() => $("s-mfa-status").textContent.includes("2 recovery codes remaining."));
    assert.deepEqual(await codes(), [], "shown once");
    await p.close();
  });
});

const chatError = (page) => page.textContent("#chat-error");
// Waits until the transcript holds these messages (as `transcript` gives them).
const showsMessages = (page, expected) => page.waitForFunction((want) => JSON.stringify(state.messages.map((m) => [m.id, m.content, ...(m.status && m.status !== "complete" ? [m.status] : [])].join(":"))) === JSON.stringify(want), expected);

// Quick hands on the chat list: every opening but the last is replaced, and only the last one
// writes (its page, or its own failure). `steps` opens chats; `shown` is the chat then on
// screen, `error` the error line, `aborted` whether each page request of the steps was aborted.
const OPENINGS = [
  {
    name: "a double click on a chat row",
    async steps(page) {
      h.api.once("GET /chats/c2/messages", { ...messagePage(NOTES), delay: 300 });
      await page.locator("#chat-list .chat-item", { hasText: "Notes" }).dblclick();
    },
    shown: "c2", error: "", aborted: [true, false],
  },
  {
    name: "a second click while the chat loads",
    async steps(page) {
      h.api.once("GET /chats/c2/messages", { hang: true });
      await chatButton(page, "Notes");
      await h.api.waitFor((e) => e.route === "GET /chats/c2/messages", "the first opening");
      await chatButton(page, "Notes");
    },
    shown: "c2", error: "", aborted: [true, false],
  },
  {
    name: "another chat chosen while the first one's page fails",
    async steps(page) {
      h.api.once("GET /chats/c2/messages", { hang: true });
      await chatButton(page, "Notes");
      await h.api.waitFor((e) => e.route === "GET /chats/c2/messages", "the first opening");
      await chatButton(page, "Plans");
      await opened(page, "c1", "Plan A");
      await h.api.release("GET /chats/c2/messages", { status: 500, body: { error: { code: "x", message: "Notes are broken." } } });
    },
    shown: "c1", error: "", aborted: [true, false],
  },
  {
    name: "the last opening's own failure",
    async steps(page) {
      h.api.once("GET /chats/c2/messages", { hang: true });
      h.api.once("GET /chats/c2/messages", { status: 500, body: { error: { code: "x", message: "Notes are broken." } } });
      await chatButton(page, "Notes");
      await h.api.waitFor((e) => e.route === "GET /chats/c2/messages", "the first opening");
      await chatButton(page, "Notes");
    },
    shown: "c2", error: "Notes are broken.", aborted: [true, false],
  },
];

describe("quick hands: only the last opening of a chat writes", () => {
  for (const c of OPENINGS) {
    test(c.name, async () => {
      const p = await twoChats();
      const { page } = p;
      const start = await page.evaluate(() => window.__pages.length);
      await c.steps(page);
      await page.waitForFunction((id) => state.chatId === id && $("transcript").getAttribute("aria-busy") === "false"
        && window.__pages.length >= 2 && !document.querySelector("#thread .loading-row"), c.shown);
      await until(() => h.api.log.filter((e) => e.path.includes("/messages")).every((e) => e.answered || e.failed), "every page request ended");
      assert.equal(await chatError(page), c.error);
      const pages = await page.evaluate((from) => window.__pages.slice(from).map((r) => r.aborted), start);
      assert.deepEqual(pages.slice(-2), c.aborted);
      const shown = await transcript(page);
      assert.deepEqual(shown.messages, c.shown === "c1" ? ["p1:Plan A", "p2:Sure"] : c.error ? [] : ["n1:Note", "n2:Noted"]);
      await p.close();
    });
  }

  test("a click on the newest chat while the start's own opening of it loads", async () => {
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1", { title: "Plans" })] } });
    h.api.once("GET /chats/c1/messages", { hang: true });
    h.api.on("GET /chats/c1/messages", messagePage(PLANS));
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const { page } = p;
    await h.api.waitFor((e) => e.route === "GET /chats/c1/messages", "the start's opening");
    await page.waitForFunction(() => document.querySelector("#chat-list .chat-item"));
    await chatButton(page, "Plans");
    await opened(page, "c1", "Plan A");
    await h.api.release("GET /chats/c1/messages", messagePage(PLANS));
    await until(() => h.api.requests("GET /chats/c1/messages").length === 2, "both openings");
    assert.equal(await chatError(page), "");
    assert.deepEqual((await transcript(page)).messages, ["p1:Plan A", "p2:Sure"]);
    await p.close();
  });
});

// The stop button at each phase of a send. The service's copy of Plans read after the stop is
// `reread` (null: the phase needs none); `after` is what the transcript holds at the end,
// `composer` what the composer holds, `requests` the chat requests after the first opening.
const Q_NAMED = { id: "m1", role: "user", content: "Q", status: "complete" };
const STOPS = [
  {
    name: "before the service answered",
    script: { hang: true }, until: () => h.api.waitFor((e) => e.route === ANSWERS("c1"), "the question"),
    reread: null, after: ["p1:Plan A", "p2:Sure", "tmp-u:Q:unsent"], composer: "Q",
    requests: ["POST c1 messages"],
  },
  {
    name: "after the 200, the stream open, the question not yet named; the service holds it",
    script: { status: 200, open: true, stream: [] }, until: () => until(() => h.api.streams(ANSWERS("c1")).length === 1, "the stream"),
    reread: [...PLANS, Q_NAMED], after: ["p1:Plan A", "p2:Sure", "m1:Q"], composer: "",
    requests: ["POST c1 messages", "GET c1 messages"],
  },
  {
    name: "after the 200, the stream open, the question not yet named; the service does not hold it",
    script: { status: 200, open: true, stream: [] }, until: () => until(() => h.api.streams(ANSWERS("c1")).length === 1, "the stream"),
    reread: PLANS, after: ["p1:Plan A", "p2:Sure", "tmp-u:Q:unsent"], composer: "Q",
    requests: ["POST c1 messages", "GET c1 messages"],
  },
  {
    name: "after the question was named",
    script: { status: 200, open: true, stream: [{ data: frame({ type: "user_message", message: Q_NAMED }) }] },
    until: (page) => page.waitForFunction(() => state.messages.some((m) => m.id === "m1")),
    reread: null, after: ["p1:Plan A", "p2:Sure", "m1:Q"], composer: "",
    requests: ["POST c1 messages"],
  },
  {
    name: "after the first words",
    script: { status: 200, open: true, stream: [{ data: NAMED + frame({ type: "delta", text: "Half" }) }] },
    until: (page) => page.waitForFunction(() => state.messages.at(-1).content === "Half"),
    reread: null, after: ["p1:Plan A", "p2:Sure", "m1:Q", "m2:Half:cancelled"], composer: "",
    requests: ["POST c1 messages"],
  },
];

describe("quick hands: a stop at each phase of a send", () => {
  for (const c of STOPS) {
    test(c.name, async () => {
      const p = await twoChats();
      const { page } = p;
      h.api.once(ANSWERS("c1"), c.script);
      if (c.reread) h.api.on("GET /chats/c1/messages", messagePage(c.reread));
      const firstReads = chatRequests().length;
      await sendText(page, "Q");
      await c.until(page);
      await page.click("#send");
      await idle(page);
      if (c.reread) await until(() => h.api.requests("GET /chats/c1/messages").length === 2, "the re-read");
      await showsMessages(page, c.after);
      const shown = await transcript(page);
      assert.deepEqual(shown.messages, c.after);
      assert.equal(shown.blocks.filter((b) => b.startsWith("Q")).length, 1, "the question is shown once");
      assert.equal(shown.blocks.filter((b) => b.endsWith("(Not sent.)")).length, c.after.filter((m) => m.endsWith(":unsent")).length);
      assert.equal(shown.composer, c.composer);
      assert.equal(await chatError(page), "");
      assert.deepEqual(chatRequests().slice(firstReads), c.requests);
      await assertRedrawEqual(page);
      await p.close();
    });
  }
});

// Resends of a question the service did not take: each replaces its own unsent copy, and once
// the service has the question it is shown once, also after a re-read. (The browser may send a
// question again by itself when its connection is cut, so the failure is a standing answer.)
const RESENDS = [
  { name: "three refusals (503)", failure: { status: 503, body: { error: { code: "unavailable", message: "Corvel is busy." } } }, error: "Corvel is busy." },
  { name: "three cut connections", failure: { fail: true }, error: "", offline: true },
];

describe("quick hands: failed resends", () => {
  for (const c of RESENDS) {
    test(c.name, async () => {
      const p = await twoChats();
      const { page } = p;
      h.api.on(ANSWERS("c1"), c.failure);
      for (let n = 1; n <= 3; n++) {
        if (n === 1) await sendText(page, "Q");
        else await page.press("#input", "Enter");
        await idle(page);
        if (c.offline) {
          await page.evaluate(() => window.dispatchEvent(new Event("online")));
          await page.waitForFunction(() => !$("input").disabled);
        } else {
          assert.equal(await chatError(page), c.error);
        }
        const failed = await transcript(page);
        assert.deepEqual(failed.messages.slice(2), ["tmp-u:Q:unsent"], `after failure ${n}`);
        assert.equal(failed.composer, "Q", `after failure ${n}`);
      }
      h.api.on(ANSWERS("c1"), { status: 200, stream: [{ data: NAMED + frame({ type: "delta", text: "A" }) + frame({ type: "done" }) }] });
      await page.press("#input", "Enter");
      await idle(page);
      const expected = ["p1:Plan A", "p2:Sure", "m1:Q", "m2:A"];
      assert.deepEqual((await transcript(page)).messages, expected);
      h.api.on("GET /chats/c1/messages", messagePage([...PLANS, Q_NAMED, { id: "m2", role: "assistant", content: "A", status: "complete" }]));
      await page.evaluate(() => resync());
      const shown = await transcript(page);
      assert.deepEqual(shown.messages, expected);
      assert.deepEqual(shown.blocks, ["Plan A", "answer:Sure", "Q", "answer:A"]);
      if (!c.offline) assert.equal(h.api.requests(ANSWERS("c1")).length, 4);
      assert.ok(h.api.requests(ANSWERS("c1")).every((e) => e.body.content === "Q"));
      assert.equal(h.api.requests(ANSWERS("c1")).filter((e) => e.answered && e.status === 200).length, 1);
      await p.close();
    });
  }
});

describe("a given-back question belongs to its send and its chat", () => {
  // The connection drops once the question has left and before any answer came: the question is
  // given back; the re-read once the service answers again finds that the service had it.
  const cases = [
    { name: "the composer untouched: the given-back text leaves it", typed: null, composer: "" },
    { name: "the person changed the text: it stays", typed: "Q, and more", composer: "Q, and more" },
  ];
  for (const c of cases) {
    test(`offline before the answer's headers, the service had the question; ${c.name}`, async () => {
      const p = await twoChats();
      const { page } = p;
      h.api.once(ANSWERS("c1"), { hang: true });
      await sendText(page, "Q");
      await h.api.waitFor((e) => e.route === ANSWERS("c1"), "the question");
      // The re-read right after the loss meets the outage too, and so does the browser's own
      // second try of the question on a cut connection.
      h.api.on("GET /auth/me", { fail: true });
      h.api.on(ANSWERS("c1"), { fail: true });
      await h.api.release(ANSWERS("c1"), null);
      await idle(page);
      let shown = await transcript(page);
      assert.deepEqual(shown.messages.slice(2), ["tmp-u:Q:unsent"]);
      assert.equal(shown.composer, "Q");
      const held = messagePage([...PLANS, Q_NAMED, { id: "m2", role: "assistant", content: "An answer", status: "complete" }]);
      h.api.on("GET /chats/c1/messages", held);
      h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
      // The person edits the text once the composer is usable again, while the re-read is slow.
      if (c.typed) h.api.once("GET /chats/c1/messages", { hang: true });
      await page.evaluate(() => window.dispatchEvent(new Event("online")));
      if (c.typed) {
        await page.waitForFunction(() => !$("input").disabled);
        await page.fill("#input", c.typed);
        await h.api.release("GET /chats/c1/messages", held);
      }
      await showsMessages(page, ["p1:Plan A", "p2:Sure", "m1:Q", "m2:An answer"]);
      shown = await transcript(page);
      assert.equal(shown.composer, c.composer);
      assert.equal(shown.blocks.filter((b) => b.endsWith("(Not sent.)")).length, 0);
      assert.ok(h.api.requests(ANSWERS("c1")).every((e) => !e.answered));
      await p.close();
    });
  }

  test("a given-back text stays with its chat: out of the composer in another chat, back when its chat opens again", async () => {
    const p = await twoChats();
    const { page } = p;
    h.api.once(ANSWERS("c1"), { status: 503, body: { error: { code: "unavailable", message: "Corvel is busy." } } });
    await sendText(page, "Q");
    await idle(page);
    assert.equal((await transcript(page)).composer, "Q");
    await chatButton(page, "Notes");
    await opened(page, "c2", "Noted");
    assert.equal((await transcript(page)).composer, "");
    await chatButton(page, "Plans");
    await opened(page, "c1", "Plan A");
    let shown = await transcript(page);
    assert.deepEqual(shown.messages, ["p1:Plan A", "p2:Sure", "tmp-u:Q:unsent"]);
    assert.deepEqual(shown.blocks, ["Plan A", "answer:Sure", "Q (Not sent.)"]);
    assert.equal(shown.composer, "Q");
    // Typed over in another chat, the text is the person's own and stays.
    await chatButton(page, "Notes");
    await opened(page, "c2", "Noted");
    await page.fill("#input", "For Notes");
    await chatButton(page, "Plans");
    await opened(page, "c1", "Plan A");
    assert.equal((await transcript(page)).composer, "For Notes");
    // A send that fails while another chat is on screen gives nothing to that chat's composer.
    await page.fill("#input", "");
    h.api.once(ANSWERS("c1"), { hang: true });
    await sendText(page, "Later");
    await h.api.waitFor((e) => e.route === ANSWERS("c1") && e.body.content === "Later", "the second question");
    await chatButton(page, "Notes");
    await opened(page, "c2", "Noted");
    await h.api.release(ANSWERS("c1"), { status: 503, body: { error: { code: "unavailable", message: "Corvel is busy." } } });
    await idle(page);
    assert.equal((await transcript(page)).composer, "");
    await chatButton(page, "Plans");
    await opened(page, "c1", "Plan A");
    shown = await transcript(page);
    assert.deepEqual(shown.messages, ["p1:Plan A", "p2:Sure", "tmp-u:Later:unsent"]);
    assert.equal(shown.composer, "Later");
    await p.close();
  });
});

describe("going to the answering chat", () => {
  test("\"Go to that chat\" shows the chat under its own project, and the top bar names it", async () => {
    const chats = [chatRecord("c1", { title: "Plans", projectId: "pr1" }), chatRecord("c2", { title: "Notes", projectId: "pr2" })];
    const p = await twoChats({ chats, projects: [projectRecord("pr1", { name: "Work" }), projectRecord("pr2", { name: "Home" })] });
    const { page } = p;
    h.api.once(ANSWERS("c1"), { status: 200, open: true, stream: [] });
    await sendText(page, "Q");
    await until(() => h.api.streams(ANSWERS("c1")).length === 1, "the answer stream");
    await page.locator("#project-list .project-row", { hasText: "Home" }).click();
    await chatButton(page, "Notes");
    await opened(page, "c2", "Noted");
    h.api.on("GET /chats/c1/messages", messagePage(PLANS));
    await page.click("#answer-elsewhere-go");
    await opened(page, "c1", "Plan A");
    const seen = await page.evaluate(() => ({
      projectId: state.projectId, topbar: $("topbar-project").textContent,
      listed: [...document.querySelectorAll("#chat-list .chat-item")].map((b) => [b.querySelector(".chat-title").textContent, b.classList.contains("active")]),
    }));
    assert.deepEqual(seen, { projectId: "pr1", topbar: "Work", listed: [["Plans", true]] });
    h.api.push(ANSWERS("c1"), NAMED + frame({ type: "delta", text: "Answer" }) + frame({ type: "done" }));
    h.api.end(ANSWERS("c1"));
    await idle(page);
    assert.deepEqual((await transcript(page)).messages, ["p1:Plan A", "p2:Sure", "m1:Q", "m2:Answer"]);
    await p.close();
  });
});

describe("the first question with no chat open", () => {
  // A failed POST /chats says what a failed send of the same answer says, and keeps the text.
  const answers = [
    { status: 429, body: { error: { code: "rate_limited", message: "Slow down a little." } }, headers: { "retry-after": "30" } },
    { status: 500, body: { error: { code: "x" } } },
    { status: 502, body: "" },
    { status: 503, body: { error: { code: "unavailable", message: "Corvel is busy." } } },
  ];
  for (const answer of answers) {
    test(`POST /chats answered ${answer.status}`, async () => {
      h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
      const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
      const { page } = p;
      await page.waitForFunction(() => !$("input").disabled);
      h.api.once("POST /chats", answer);
      await sendText(page, "First");
      await h.api.waitFor((e) => e.route === "POST /chats", "the new chat");
      await page.waitForFunction(() => $("chat-error").textContent !== "");
      await idle(page);
      const created = { error: await chatError(page), composer: await page.inputValue("#input"), chatId: await page.evaluate(() => state.chatId) };
      h.api.once("POST /chats", { status: 201, body: { chat: chatRecord("c9") } });
      h.api.once("POST /chats/c9/messages", answer);
      await page.evaluate(() => { $("chat-error").textContent = ""; });
      await page.press("#input", "Enter");
      await h.api.waitFor((e) => e.route === "POST /chats/c9/messages", "the question");
      await idle(page);
      await page.waitForFunction(() => $("chat-error").textContent !== "");
      assert.deepEqual(created, { error: await chatError(page), composer: "First", chatId: null });
      assert.equal(h.api.requests("POST /chats").length, 2);
      await p.close();
    });
  }
});

describe("a question sent as the session ends", () => {
  const OTHER = { ...USER, id: "u_2", email: "bea@example.com", displayName: "Bea" };
  // The question meets a 401 and a refused refresh; then someone signs in again in that tab.
  const cases = [
    { name: "the same person signs in again: the question is given back in its chat", user: USER, token: "a2", composer: "Q", messages: ["p1:Plan A", "p2:Sure", "tmp-u:Q:unsent"] },
    { name: "another person signs in: nothing of it is shown", user: OTHER, token: "b1", composer: "", messages: ["o1:Theirs"] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await twoChats();
      const { page } = p;
      h.api.on(ANSWERS("c1"), { status: 401, body: { error: { code: "unauthorized", message: "Sign in again." } } });
      await sendText(page, "Q");
      await page.waitForFunction(() => !$("view-auth").classList.contains("hidden"));
      assert.equal(await page.inputValue("#input"), "");

      const byToken = (entry) => entry.headers.authorization === "Bearer " + c.token;
      h.api.on("GET /auth/me", (entry) => (byToken(entry) ? { status: 200, body: { user: c.user } } : { status: 401 }));
      h.api.on("GET /chats", (entry) => ({ status: 200, body: { chats: byToken(entry) && c.user === OTHER ? [chatRecord("o", { title: "Theirs" })] : [chatRecord("c1", { title: "Plans" })] } }));
      h.api.on("GET /chats/o/messages", messagePage([{ id: "o1", role: "user", content: "Theirs" }]));
      h.api.once("POST /auth/email/login", { status: 200, body: { accessToken: c.token, refreshToken: "r-" + c.token, user: c.user } });
      if (await page.textContent("#auth-submit") !== "Sign in") await page.click("#auth-switch");
      await page.fill("#email", c.user.email);
      await page.fill("#password", "pw 1");
      await page.click("#auth-submit");
      await page.waitForFunction(() => !$("view-chat").classList.contains("hidden") && state.history.chatId !== null && $("transcript").getAttribute("aria-busy") === "false");
      await showsMessages(page, c.messages);
      const shown = await transcript(page);
      assert.equal(shown.composer, c.composer);
      assert.equal(shown.blocks.some((b) => b.startsWith("Q")), c.user === USER);
      assert.equal(h.api.requests(ANSWERS("c1")).length, 1, "the question is not sent again by itself");
      await p.close();
    });
  }
});
