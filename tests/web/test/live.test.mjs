// The live event stream: events applied to what the page shows, the page's own echoes dropped,
// reconnection with back-off and "last-event-id", the shared refresh, the bounded buffer, the
// return triggers, and a re-read that leaves an answer being streamed alone.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, screenshotPath, startHarness, waitForView } from "../lib/harness.mjs";
import { USER, readStore, sessionAnswer, storedSession } from "../lib/fixtures.mjs";
import { chatRecord, frame, messagePage, projectRecord } from "../lib/chat-routes.mjs";
import { EVENTS, liveFrame, openStream } from "../lib/live-routes.mjs";
import { WAIT_LIMIT_MS } from "../lib/wait.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
// A page left open by a failed test would keep reconnecting to the shared fake API.
afterEach(async () => {
  await h.closePages();
  h.api.reset();
});

// A fixed random source: jitter of exactly 1 ms and a full eight-character connection id.
const RANDOM = 0.002;
const CONNECTION_ID = "web_" + RANDOM.toString(36).slice(2, 10);
const UNVERIFIED = { ...USER, emailVerified: false };

// Records the page's event-stream calls as the page makes them (the time on the fake clock and
// two headers) and counts the calls that have settled.
// The page schedules its next attempt in the same task in which a call settles, so once the
// settled count moves the clock may move on.
const PROBE = `(() => {
  Math.random = () => ${RANDOM};
  const originalFetch = window.fetch;
  window.__events = { sent: [], settled: 0 };
  window.fetch = function (url, options) {
    const answer = originalFetch.call(this, url, options);
    if (!String(url).endsWith("/events")) return answer;
    const headers = (options && options.headers) || {};
    window.__events.sent.push({ at: Date.now(), lastEventId: headers["last-event-id"] ?? null, authorization: headers.authorization ?? null });
    const settle = () => { window.__events.settled += 1; };
    answer.then(settle, settle);
    return answer;
  };
})();`;

const M1 = { id: "m1", role: "user", content: "First question", status: "complete" };
const M2 = { id: "m2", role: "assistant", content: "First answer", status: "complete" };

// A signed-in page with two chats and a project; chat c1 is open with two messages, and the live
// stream is connected.
async function livePage({ clock = false, connect = true, user = USER, entitlement = { freeMessagesRemaining: 5 }, chats = [chatRecord("c1", { updatedAt: "2026-01-02" }), chatRecord("c2", { updatedAt: "2026-01-01" })] } = {}) {
  h.api.on("GET /auth/me", { status: 200, body: { user, entitlement } });
  h.api.on("GET /chats", { status: 200, body: { chats } });
  h.api.on("GET /projects", { status: 200, body: { projects: [projectRecord("p1")] } });
  h.api.on("GET /chats/c1/messages", messagePage([M1, M2]));
  const p = await openPage(h, { storage: storedSession(), init: PROBE, clock, waitFor: user.emailVerified ? "view-chat" : "view-verify" });
  if (connect && user.emailVerified) await connected(p.page, 1);
  return p;
}

// Waits for a condition on the fake API's side, checking it every 10 ms.
async function until(condition, what) {
  for (const started = Date.now(); !condition();) {
    if (Date.now() - started > WAIT_LIMIT_MS) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Waits until the page has made `n` stream calls and the fake API holds one open stream.
async function connected(page, n) {
  await page.waitForFunction((count) => window.__events.sent.length === count, n);
  await until(() => h.api.streams(EVENTS).length === 1 && h.api.requests(EVENTS).length >= n, "the open stream");
}

const push = (event) => assert.equal(h.api.push(EVENTS, typeof event === "string" ? event : liveFrame(event)), 1);
const shown = (page) => page.evaluate(() => ({
  who: $("who").textContent,
  chats: [...document.querySelectorAll("#chat-list .chat-title")].map((el) => el.textContent),
  projects: [...document.querySelectorAll("#project-list .project-name")].map((el) => el.textContent),
  title: $("topbar-title").textContent,
  messages: state.messages.map((m) => m.id + ":" + m.content),
  announcer: $("chat-announcer").textContent,
}));

// A frame that marks a point in the stream: once its title shows, every earlier frame was read.
let marks = 0;
async function mark(page) {
  marks += 1;
  const title = "mark " + marks;
  push({ event: "chat.updated", data: { chat: chatRecord("c2", { title, updatedAt: "2026-01-01" }) } });
  await page.waitForFunction((text) => [...document.querySelectorAll("#chat-list .chat-title")].some((el) => el.textContent === text), title);
}

describe("live events", () => {
  test("each event type is applied; own echoes, replays and unfit payloads change nothing", async () => {
    const p = await livePage();
    const { page } = p;
    const cases = [
      { name: "user updated", event: { event: "user.updated", data: { user: { ...USER, displayName: "Ada L." } } }, expect: { who: "Ada L." } },
      { name: "own echo", event: { event: "user.updated", data: { user: { ...USER, displayName: "Echo" }, origin: CONNECTION_ID } }, expect: { who: "Ada L." } },
      { name: "another page's change", event: { event: "user.updated", data: { user: { ...USER, displayName: "Other tab" }, origin: "web_zzzzzzzz" } }, expect: { who: "Other tab" } },
      { name: "chat created, newest first, title as text", event: { event: "chat.created", data: { chat: chatRecord("c3", { title: "<img src=x onerror=alert(1)>", updatedAt: "2026-01-03" }) } }, expect: { chats: ["<img src=x onerror=alert(1)>", "Chat c1"] } },
      { name: "open chat renamed", event: { event: "chat.updated", data: { chat: chatRecord("c1", { title: "Renamed", updatedAt: "2026-01-04" }) } }, expect: { chats: ["Renamed", "<img src=x onerror=alert(1)>"], title: "Renamed" } },
      { name: "message created", event: { event: "message.created", data: { chatId: "c1", message: { id: "m3", role: "assistant", content: "From the phone" } } }, expect: { messages: ["m1:First question", "m2:First answer", "m3:From the phone"], announcer: "A new Corvel answer arrived." } },
      { name: "message created, replayed", event: { event: "message.created", data: { chatId: "c1", message: { id: "m3", role: "assistant", content: "From the phone" } } }, expect: { messages: ["m1:First question", "m2:First answer", "m3:From the phone"] } },
      { name: "message updated", event: { event: "message.updated", data: { chatId: "c1", message: { id: "m2", role: "assistant", content: "Better answer" } } }, expect: { messages: ["m1:First question", "m2:Better answer", "m3:From the phone"], announcer: "Corvel updated this answer." } },
      { name: "user message", event: { event: "message.created", data: { chatId: "c1", message: { id: "m4", role: "user", content: "Typed elsewhere" } } }, expect: { announcer: "A new message arrived." } },
      { name: "message of a chat not open", event: { event: "message.created", data: { chatId: "c2", message: { id: "x1", role: "user", content: "Elsewhere" } } }, expect: { messages: ["m1:First question", "m2:Better answer", "m3:From the phone", "m4:Typed elsewhere"] } },
      { name: "project created", event: { event: "project.created", data: { project: projectRecord("p2", { name: "Garden", updatedAt: "2026-02-01" }) } }, expect: { projects: ["All chats", "Garden", "Project p1"] } },
      { name: "project archived", event: { event: "project.updated", data: { project: projectRecord("p1", { archived: true }) } }, expect: { projects: ["All chats", "Garden"] } },
      { name: "project deleted", event: { event: "project.deleted", data: { projectId: "p2" } }, expect: { projects: ["All chats"] } },
      { name: "data that is a list", event: { event: "chat.deleted", data: "[\"c1\"]" }, expect: { title: "Renamed" } },
      { name: "data that is a string", event: { event: "chat.deleted", data: "\"c1\"" }, expect: { title: "Renamed" } },
      { name: "data that is not JSON", event: { event: "chat.deleted", data: "{chatId: c1" }, expect: { title: "Renamed" } },
      { name: "no event line", event: { data: { chatId: "c1" } }, expect: { title: "Renamed" } },
      { name: "an unknown type", event: { event: "chat.exploded", data: { chatId: "c1" } }, expect: { title: "Renamed" } },
      { name: "a heartbeat", event: ": keep-alive\n\n", expect: { title: "Renamed" } },
      { name: "frames of CR LF pairs are not split", event: "event: chat.deleted\r\ndata: {\"chatId\":\"c1\"}\r\n\r\n\n\n", expect: { title: "Renamed" } },
      { name: "open chat deleted", event: { event: "chat.deleted", data: { chatId: "c1" } }, expect: { chats: ["<img src=x onerror=alert(1)>"], title: "Corvel", messages: [] } },
    ];
    for (const c of cases) {
      push(c.event);
      await mark(page);
      const now = await shown(page);
      for (const [key, value] of Object.entries(c.expect)) {
        // The marks rename chat c2; the other titles are compared.
        if (key === "chats") assert.deepEqual(now.chats.filter((t) => !t.startsWith("mark ")), value, c.name);
        else assert.deepEqual(now[key], value, `${c.name}: ${key}`);
      }
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll("#chat-list img").length), 0);
    await page.screenshot({ path: screenshotPath("live-events.png") });
    await p.close();
  });

  test("entitlement: replaced, the usage report forgotten, a lifted freeze clears the error line", async () => {
    const p = await livePage({ entitlement: { frozen: true, freeMessagesRemaining: 0 } });
    const { page } = p;
    await page.evaluate(() => { $("chat-error").textContent = "Paused."; state.usage = { used: 1 }; });
    push({ event: "entitlement.updated", data: { entitlement: { freeMessagesRemaining: 7 } } });
    await page.waitForFunction(() => $("quota").textContent.startsWith("7 included answer credits left"));
    assert.deepEqual(await page.evaluate(() => [$("chat-error").textContent, state.usage]), ["", null]);
    await p.close();
  });

  test("a flood of frames in one piece is applied in order and the page stays responsive", async () => {
    const p = await livePage();
    const { page } = p;
    let flood = "";
    for (let i = 0; i < 2000; i++) flood += liveFrame({ id: i + 1, event: "chat.updated", data: { chat: chatRecord("c2", { title: "flood " + i, updatedAt: "2026-01-01" }) } });
    push(flood);
    await page.waitForFunction(() => state.chats.some((chat) => chat.title === "flood 1999"));
    assert.equal(await page.evaluate(() => live.lastEventId), 2000);
    await page.fill("#input", "still typing");
    assert.equal(await page.inputValue("#input"), "still typing");
    await p.close();
  });

  test("session revoked: the stream stops and the page signs out", async () => {
    const p = await livePage();
    const { page } = p;
    push({ event: "session.revoked", data: {} });
    // Frames after the revocation belong to the old session.
    push({ event: "chat.created", data: { chat: chatRecord("late") } });
    await waitForView(page, "view-auth");
    assert.equal(await readStore(page), null);
    await until(() => h.api.streams(EVENTS).length === 0, "the stream closed");
    assert.deepEqual(await page.evaluate(() => [live.stopped, state.chats.length]), [true, 0]);
    await p.close();
  });

  test("a verification made elsewhere releases the verification view (the stream starts on focus)", async () => {
    const p = await livePage({ user: UNVERIFIED });
    const { page } = p;
    assert.equal(h.api.requests(EVENTS).length, 0);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await connected(page, 1);
    push({ event: "user.updated", data: { user: USER } });
    await waitForView(page, "view-chat");
    await page.waitForFunction(() => state.history.chatId === "c1");
    await p.close();
  });
});

// Moves the fake clock through the expected waits between stream calls; each call comes exactly
// then (the jitter is fixed at 1 ms) and not a millisecond earlier.
async function expectCallsAfter(page, waits) {
  for (const wait of waits) {
    const n = await page.evaluate(() => window.__events.sent.length);
    // The loop marks the stream degraded in the task that sets its back-off timer.
    await page.waitForFunction((count) => window.__events.settled === count && live.degraded, n);
    await page.clock.runFor(wait - 1);
    assert.equal(await page.evaluate(() => window.__events.sent.length), n, `no call before ${wait} ms`);
    await page.clock.runFor(1);
    // At least: an attempt that meets a 401 may make its second call before this looks.
    await page.waitForFunction((count) => window.__events.sent.length >= count, n + 1);
    // The call has reached the fake API too, so a script set after this answers the next call.
    await until(() => h.api.requests(EVENTS).length >= n + 1, "the call at the fake API");
  }
}

describe("live stream connection", () => {
  test("back-off 1, 2, 4, 8, 16, 30, 30 s (plus jitter); a success brings it back to 1 s", async () => {
    h.api.on(EVENTS, { status: 503, body: { error: { code: "unavailable" } } });
    const p = await livePage({ clock: true, connect: false });
    const { page } = p;
    await page.waitForFunction(() => window.__events.sent.length === 1);
    await expectCallsAfter(page, [1001, 2001, 4001, 8001, 16001, 30001, 30001]);
    assert.equal(await page.evaluate(() => [live.attempt, live.degraded].join()), "6,true");
    // The next call connects; the re-read runs first, then the stream is read.
    h.api.on(EVENTS, openStream());
    const reads = h.api.requests("GET /auth/me").length;
    await expectCallsAfter(page, [30001]);
    await until(() => h.api.streams(EVENTS).length === 1, "the open stream");
    await until(() => h.api.requests("GET /auth/me").length > reads, "the re-read");
    await page.waitForFunction(() => live.attempt === 0 && !live.degraded);
    // An orderly end by the service is a loss like any other: about a second later, again.
    h.api.end(EVENTS);
    await expectCallsAfter(page, [1001]);
    await p.close();
  });

  test("last-event-id: kept from an id-only frame, sent on reconnect, never after a new sign-in", async () => {
    const p = await livePage({ clock: true });
    const { page } = p;
    const calls = () => page.evaluate(() => window.__events.sent.map(({ lastEventId, authorization }) => [lastEventId, authorization]));
    push("id: 42\n\n");
    await page.waitForFunction(() => live.lastEventId === 42);
    h.api.drop(EVENTS);
    await expectCallsAfter(page, [1001]);
    await connected(page, 2);
    assert.deepEqual(await calls(), [[null, "Bearer a1"], ["42", "Bearer a1"]]);
    const again = h.api.requests(EVENTS).at(-1);
    assert.equal(again.headers.accept, "text/event-stream");
    assert.equal(again.headers["x-corvel-connection"], CONNECTION_ID);
    push("id: 43\nevent: ready\ndata: {}\n\n");
    await page.waitForFunction(() => live.lastEventId === 43);
    // Sign out and in again: the new session's first call names no event.
    push({ event: "account.deleted", data: {} });
    await waitForView(page, "view-auth");
    h.api.once("POST /auth/email/signup", sessionAnswer("a2", "r2"));
    await page.fill("#email", "ada@example.com");
    await page.fill("#password", "secret 1");
    await page.click("#auth-submit");
    await waitForView(page, "view-chat");
    await connected(page, 3);
    assert.deepEqual((await calls())[2], [null, "Bearer a2"]);
    await p.close();
  });

  test("stopping and starting during a back-off sleep connects at once; the old loop stays asleep", async () => {
    let failing = true;
    h.api.on(EVENTS, () => (failing ? { status: 500 } : openStream()));
    const p = await livePage({ clock: true, connect: false });
    const { page } = p;
    await page.waitForFunction(() => window.__events.settled === 1 && live.degraded);
    failing = false;
    await page.evaluate(() => { stopLive(); startLive(); });
    await connected(page, 2);
    await page.clock.runFor(5000);
    assert.equal(await page.evaluate(() => window.__events.sent.length), 2);
    await p.close();
  });

  test("a 401 leads to one refresh, shared with a concurrent request; both are replayed once", async () => {
    h.api.on(EVENTS, (entry) => (entry.headers.authorization === "Bearer a1" ? { status: 401 } : openStream()));
    h.api.on("POST /auth/refresh", { hang: true });
    const p = await livePage({ connect: false });
    const { page } = p;
    await h.api.waitFor((entry) => entry.route === "POST /auth/refresh", "the refresh");
    h.api.on("POST /chats", (entry) => (entry.headers.authorization === "Bearer a1" ? { status: 401 } : { status: 200, body: { chat: chatRecord("c9") } }));
    await page.click("#new-chat");
    await until(() => h.api.requests("POST /chats").length === 1, "the new chat");
    await h.api.release("POST /auth/refresh", sessionAnswer("a2", "r2"));
    await connected(page, 2);
    await page.waitForFunction(() => state.chatId === "c9");
    assert.equal(h.api.requests("POST /auth/refresh").length, 1);
    assert.deepEqual(h.api.requests("POST /auth/refresh")[0].body, { refreshToken: "r1" });
    assert.deepEqual(await page.evaluate(() => window.__events.sent.map((call) => call.authorization)), ["Bearer a1", "Bearer a2"]);
    assert.deepEqual(h.api.requests("POST /chats").map((entry) => entry.headers.authorization), ["Bearer a1", "Bearer a2"]);
    await p.close();
  });

  test("a 401 straight after a refresh waits for the back-off: one refresh per attempt", async () => {
    h.api.on(EVENTS, { status: 401 });
    h.api.on("POST /auth/refresh", (entry) => sessionAnswer("a" + entry.body.refreshToken, "r" + entry.body.refreshToken));
    const p = await livePage({ clock: true, connect: false });
    const { page } = p;
    await page.waitForFunction(() => window.__events.settled === 2);
    assert.equal(h.api.requests("POST /auth/refresh").length, 1);
    await expectCallsAfter(page, [1001]);
    await page.waitForFunction(() => window.__events.settled === 4);
    assert.equal(h.api.requests("POST /auth/refresh").length, 2);
    await expectCallsAfter(page, [2001]);
    await page.waitForFunction(() => window.__events.settled === 6);
    assert.equal(h.api.requests("POST /auth/refresh").length, 3);
    assert.equal(await page.evaluate(() => window.__events.sent.length), 6);
    await p.close();
  });

  test("a stream that never ends a frame is cut past 1 MiB and opened again", async () => {
    const p = await livePage({ clock: true });
    const { page } = p;
    push("data: " + "x".repeat(600 * 1024));
    push("y".repeat(500 * 1024));
    await until(() => h.api.streams(EVENTS).length === 0, "the stream cut");
    await expectCallsAfter(page, [1001]);
    await connected(page, 2);
    await p.close();
  });
});

describe("re-reads while an answer streams", () => {
  const ANSWERS = "POST /chats/c1/messages";
  const M3 = { id: "m3", role: "user", content: "Second question", status: "complete" };
  // A live page that has sent "Second question": its answer's stream is open and has said nothing.
  async function askIntoOpenStream() {
    h.api.on(ANSWERS, openStream());
    const p = await livePage();
    await p.page.fill("#input", "Second question");
    await p.page.press("#input", "Enter");
    await until(() => h.api.streams(ANSWERS).length === 1, "the answer stream");
    return p;
  }

  test("a focus during a streamed answer and a message from another device leave both intact", async () => {
    const p = await askIntoOpenStream();
    const { page } = p;
    // The service already has both new messages; the stream has not named them yet.
    h.api.on("GET /chats/c1/messages", messagePage([M1, M2, M3, { id: "m4", role: "assistant", content: "", status: "streaming" }]));
    const reads = () => h.api.requests("GET /chats/c1/messages").length;
    let readsBefore = reads();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => reads() === readsBefore + 1, "the re-read");
    await until(() => h.api.requests("GET /projects").length >= 2, "the re-read's lists");
    h.api.push(ANSWERS, frame({ type: "user_message", message: M3 }) + frame({ type: "assistant_start", messageId: "m4" }) + frame({ type: "delta", text: "Hello" }));
    await page.waitForFunction(() => state.messages.some((m) => m.id === "m4" && m.content === "Hello"));
    // A message from another device arrives, then the window gets the focus back again.
    push({ event: "message.created", data: { chatId: "c1", origin: "web_phone000", message: { id: "m9", role: "user", content: "From my phone" } } });
    await page.waitForFunction(() => state.messages.some((m) => m.id === "m9"));
    // An older message edited elsewhere meanwhile is replaced as usual.
    push({ event: "message.updated", data: { chatId: "c1", origin: "web_phone000", message: { ...M2, content: "First answer, edited" } } });
    await page.waitForFunction(() => state.messages.some((m) => m.id === "m2" && m.content === "First answer, edited"));
    h.api.on("GET /chats/c1/messages", messagePage([M1, { ...M2, content: "First answer, edited" }, M3, { id: "m4", role: "assistant", content: "Hel", status: "streaming" }, { id: "m9", role: "user", content: "From my phone" }]));
    readsBefore = reads();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => reads() === readsBefore + 1, "the second re-read");
    await page.waitForFunction(() => $("thread").textContent.includes("From my phone"));
    h.api.push(ANSWERS, frame({ type: "delta", text: " world" }) + frame({ type: "done" }));
    h.api.end(ANSWERS);
    await page.waitForFunction(() => !state.sending);
    const messages = await page.evaluate(() => state.messages.map((m) => `${m.id}:${m.content}`));
    assert.deepEqual(messages, ["m1:First question", "m2:First answer, edited", "m3:Second question", "m4:Hello world", "m9:From my phone"]);
    const thread = await page.textContent("#thread");
    assert.ok(thread.includes("Hello world") && thread.includes("From my phone"), thread);
    await page.screenshot({ path: screenshotPath("live-during-answer.png") });
    await p.close();
  });

  test("a message from another device adds its own block alone, and the answer goes on in its block", async () => {
    const p = await askIntoOpenStream();
    const { page } = p;
    h.api.push(ANSWERS, frame({ type: "user_message", message: M3 }) + frame({ type: "assistant_start", messageId: "m4" }) + frame({ type: "delta", text: "Hello" }));
    await page.waitForFunction(() => $("thread").textContent.includes("Hello"));
    // Each block as drawn so far is marked; a block drawn again would come without the mark.
    const blocks = () => page.evaluate(() => [...document.querySelectorAll("#thread .msg")].map((block) => `${block.__kept === true}:${block.textContent.trim()}`));
    await page.evaluate(() => { for (const block of document.querySelectorAll("#thread .msg")) block.__kept = true; });
    const drawn = await blocks();
    push({ event: "message.created", data: { chatId: "c1", origin: "web_phone000", message: { id: "m9", role: "user", content: "From my phone" } } });
    await page.waitForFunction(() => $("thread").textContent.includes("From my phone"));
    assert.deepEqual(await blocks(), [...drawn, "false:From my phone"]);
    h.api.push(ANSWERS, frame({ type: "delta", text: " world" }));
    await page.waitForFunction(() => $("thread").textContent.includes("Hello world"));
    const answer = (await blocks()).find((block) => block.includes("Hello world"));
    assert.ok(answer.startsWith("true:"), answer);
    h.api.push(ANSWERS, frame({ type: "done" }));
    h.api.end(ANSWERS);
    await page.waitForFunction(() => !state.sending);
    assert.deepEqual(await page.evaluate(() => state.messages.map((m) => `${m.id}:${m.content}`)),
      ["m1:First question", "m2:First answer", "m3:Second question", "m4:Hello world", "m9:From my phone"]);
    await p.close();
  });

  test("a chat created while a re-read's lists are on their way stays open with its answer", async () => {
    const p = await livePage();
    const { page } = p;
    // The re-read's chat list leaves before the new chat exists and arrives after it.
    h.api.once("GET /chats", { hang: true });
    const lists = h.api.requests("GET /chats").length;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => h.api.requests("GET /chats").length === lists + 1, "the re-read's chat list");
    h.api.on("POST /chats", { status: 201, body: { chat: chatRecord("c3") } });
    h.api.on("POST /chats/c3/messages", openStream());
    await page.click("#new-chat");
    await page.fill("#input", "A new question");
    await page.press("#input", "Enter");
    await until(() => h.api.streams("POST /chats/c3/messages").length === 1, "the answer stream");
    // The re-read asks for the projects once its chat list has been applied; only then the mark.
    const projects = h.api.requests("GET /projects").length;
    await h.api.release("GET /chats", { status: 200, body: { chats: [chatRecord("c1"), chatRecord("c2")] } });
    await until(() => h.api.requests("GET /projects").length === projects + 1, "the re-read's project list");
    await mark(page);
    const M5 = { id: "m5", role: "user", content: "A new question", status: "complete" };
    h.api.push("POST /chats/c3/messages", frame({ type: "user_message", message: M5 }) + frame({ type: "assistant_start", messageId: "m6" }) + frame({ type: "delta", text: "New answer" }) + frame({ type: "done" }));
    h.api.end("POST /chats/c3/messages");
    await page.waitForFunction(() => !state.sending);
    assert.deepEqual(await page.evaluate(() => [state.chatId, state.messages.map((m) => `${m.id}:${m.content}`)]), ["c3", ["m5:A new question", "m6:New answer"]]);
    await p.close();
  });
});
