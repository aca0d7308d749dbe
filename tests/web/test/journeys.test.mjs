// Journeys across the page, each a sequence a person runs: one account after another in the same
// page (nothing of the first reaches the second: not on screen, in the state or in web storage),
// one send and one new chat at a time however fast the keys go, list answers that land after
// newer changes, a message page that is not JSON, and Stop while another chat is open.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, screenshotPath, startHarness, waitForView } from "../lib/harness.mjs";
import { USER, storedSession } from "../lib/fixtures.mjs";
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

// Records every call of the page: its path, its bearer token, and whether it has settled (failed,
// aborted, or answered with its body read), so a test can wait until an answer that lands late
// has been either applied or dropped.
const PROBE = `(() => {
  const originalFetch = window.fetch;
  window.__calls = [];
  window.fetch = function (url, options) {
    const headers = (options && options.headers) || {};
    const call = { path: String(url).replace(/^https?:\\/\\/[^/]+/, "").split("?")[0], auth: headers.authorization ?? null, settled: false };
    window.__calls.push(call);
    const answer = originalFetch.call(this, url, options);
    const settle = () => { call.settled = true; };
    answer.then((response) => {
      const text = response.text.bind(response);
      response.text = () => text().finally(settle);
    }, settle);
    return answer;
  };
})();`;

// Account A: everything it has carries "Alpha" or one of its ids, so a trace of it is easy to find.
const A = {
  access: "tokA-access", refresh: "tokA-refresh",
  user: { ...USER, id: "u_alpha", email: "alpha@example.com", displayName: "Alpha Person" },
  entitlement: { freeMessagesRemaining: 7 },
  chats: [chatRecord("ca1", { title: "Alpha plans", preview: "Alpha preview", updatedAt: "2026-01-02" }), chatRecord("ca2", { title: "Alpha notes", updatedAt: "2026-01-01" })],
  projects: [projectRecord("pa1", { name: "Alpha project" })],
  messages: [{ id: "ma1", role: "user", content: "Alpha question", status: "complete" }, { id: "ma2", role: "assistant", content: "Alpha answer", status: "complete" }],
};
const B = {
  access: "tokB-access", refresh: "tokB-refresh",
  user: { ...USER, id: "u_bravo", email: "bravo@example.com", displayName: "Bravo Person" },
  entitlement: { freeMessagesRemaining: 12 },
  chats: [chatRecord("cb1", { title: "Bravo plans", updatedAt: "2026-01-03" })],
  projects: [projectRecord("pb1", { name: "Bravo project" })],
  messages: [{ id: "mb1", role: "user", content: "Bravo question", status: "complete" }],
};
const TRACES_OF_A = ["alpha", "u_alpha", "tokA", "ca1", "ca2", "pa1", "ma1", "ma2"];

// Each account's own answers, told apart by the bearer token.
function perAccount(ofA, ofB) {
  return (entry) => (entry.headers.authorization === "Bearer " + B.access ? ofB : ofA);
}

function scriptAccounts(chatsOfA) {
  h.api.on("GET /auth/me", perAccount({ status: 200, body: { user: A.user, entitlement: A.entitlement } }, { status: 200, body: { user: B.user, entitlement: B.entitlement } }));
  h.api.on("GET /chats", perAccount({ status: 200, body: { chats: chatsOfA } }, { status: 200, body: { chats: B.chats } }));
  h.api.on("GET /projects", perAccount({ status: 200, body: { projects: A.projects } }, { status: 200, body: { projects: B.projects } }));
  h.api.on("GET /chats/ca1/messages", messagePage(A.messages));
  h.api.on("GET /chats/ca2/messages", messagePage([]));
  h.api.on("GET /chats/cb1/messages", messagePage(B.messages));
  h.api.on("POST /auth/email/login", { status: 200, body: { accessToken: B.access, refreshToken: B.refresh, user: B.user, entitlement: B.entitlement } });
}

// A's page: signed in from storage, chat ca1 open, the live stream connected.
async function pageOfA(chatsOfA = A.chats) {
  scriptAccounts(chatsOfA);
  const p = await openPage(h, { storage: storedSession(A.access, A.refresh), init: PROBE, waitFor: "view-chat" });
  await p.page.waitForFunction(() => !$("input").disabled && state.chatId === "ca1" && $("thread").textContent.includes("Alpha answer"));
  await until(() => h.api.streams(EVENTS).length === 1, "A's live stream");
  return p;
}

// Waits for a condition on the fake API's side, checking it every 10 ms.
async function until(condition, what) {
  for (const started = Date.now(); !condition();) {
    if (Date.now() - started > WAIT_LIMIT_MS) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Every call of the page to this path has settled (answered and read, failed or aborted).
function settled(page, path) {
  return page.waitForFunction((p) => window.__calls.filter((call) => call.path === p).every((call) => call.settled), path);
}

async function signOut(page) {
  await page.click("#open-settings");
  await page.click("#s-signout");
  await waitForView(page, "view-auth");
}

async function signInAsB(page) {
  if ((await page.textContent("#auth-submit")) !== "Sign in") await page.click("#auth-switch");
  await page.fill("#email", B.user.email);
  await page.fill("#password", "bravo-password");
  await page.click("#auth-submit");
  await waitForView(page, "view-chat");
}

// What of account A the page still holds: visible text and input values, the state, web storage.
async function tracesOfA(page) {
  const held = await page.evaluate(() => ({
    screen: document.body.innerText + "\n" + [...document.querySelectorAll("input, textarea")].filter((el) => el.getClientRects().length > 0).map((el) => el.value).join("\n"),
    state: JSON.stringify({ state, tools }),
    storage: JSON.stringify({ local: { ...localStorage }, session: { ...sessionStorage } }),
  }));
  const found = {};
  for (const [where, text] of Object.entries(held)) {
    const traces = TRACES_OF_A.filter((trace) => text.toLowerCase().includes(trace.toLowerCase()));
    if (traces.length > 0) found[where] = traces;
  }
  return found;
}

const sidebar = (page) => page.evaluate(() => [...document.querySelectorAll("#chat-list .chat-title")].map((el) => el.textContent));

describe("one account after another", () => {
  test("A uses chats, projects and settings, signs out; B signs in and sees nothing of A", async () => {
    const p = await pageOfA();
    const { page } = p;
    // A opens the other chat and goes back, creates a project, renames the account, looks at usage.
    await page.click("#chat-list .chat-item:nth-child(2)");
    await page.waitForFunction(() => state.chatId === "ca2" && $("thread").textContent.includes("Type below to start."));
    await page.click("#chat-list .chat-item:nth-child(1)");
    await page.waitForFunction(() => state.chatId === "ca1" && $("thread").textContent.includes("Alpha answer"));
    h.api.on("POST /projects", { status: 201, body: { project: projectRecord("pa2", { name: "Alpha second project", updatedAt: "2026-02-01T00:00:00Z" }) } });
    await page.click("#new-project");
    await page.fill("#project-name", "Alpha second project");
    await page.click("#project-save");
    await page.waitForFunction(() => state.projects.some((project) => project.id === "pa2") && $("project-editor").classList.contains("hidden"));
    await page.fill("#input", "Alpha draft not sent");
    h.api.on("PATCH /auth/me", { status: 200, body: { user: { ...A.user, displayName: "Alpha Renamed" } } });
    h.api.on("GET /billing/usage", { status: 404 });
    await page.click("#open-settings");
    await page.click("#s-tab-usage");
    await page.click("#s-tab-account");
    await page.fill("#s-name", "Alpha Renamed");
    await page.click("#s-save");
    await page.waitForFunction(() => $("who").textContent === "Alpha Renamed" && $("settings").classList.contains("hidden"));
    await signOut(page);
    assert.equal(await page.evaluate(() => localStorage.getItem("corvel.session")), null);
    // The signed-in parts are drawn empty at once, before anyone signs in again.
    assert.deepEqual(await page.evaluate(() => ({
      who: $("who").textContent, quota: $("quota").classList.contains("hidden"), chats: $("chat-list").textContent,
      projects: $("project-list").textContent, title: $("topbar-title").textContent, thread: $("thread").textContent, input: $("input").value,
    })), {
      who: "", quota: true, chats: "Your conversations will appear here.", projects: "All chats0 conversations", title: "Corvel",
      thread: "Ask Corvel anythingAnswers come back researched and checked, not guessed at.", input: "",
    });
    assert.deepEqual(await tracesOfA(page), {});
    await signInAsB(page);
    await page.waitForFunction(() => state.chatId === "cb1" && $("thread").textContent.includes("Bravo question") && $("who").textContent === "Bravo Person");
    await until(() => h.api.streams(EVENTS).length === 1, "B's live stream");
    assert.deepEqual(await sidebar(page), ["Bravo plans"]);
    assert.match(await page.textContent("#project-list"), /Bravo project/);
    assert.match(await page.textContent("#quota"), /12 included answer credits left/);
    assert.deepEqual(await tracesOfA(page), {});
    assert.equal(h.api.requests(EVENTS).at(-1).headers["last-event-id"], undefined);
    await page.screenshot({ path: screenshotPath("journey-second-account.png") });
    await p.close();
  });

  test("A's streaming answer ends silently at sign-out; B sends at once and sees only its own", async () => {
    const p = await pageOfA();
    const { page } = p;
    h.api.on("POST /chats/ca1/messages", openStream());
    await page.fill("#input", "Alpha second question");
    await page.press("#input", "Enter");
    await until(() => h.api.streams("POST /chats/ca1/messages").length === 1, "A's answer stream");
    h.api.push("POST /chats/ca1/messages", frame({ type: "assistant_start", messageId: "ma4" }) + frame({ type: "delta", text: "Alpha partial" }));
    await page.waitForFunction(() => $("thread").textContent.includes("Alpha partial"));
    assert.equal(await page.getAttribute("#send", "aria-label"), "Stop generating");
    await signOut(page);
    // The page itself ended A's answer: the service sees the stream closed.
    await until(() => h.api.streams("POST /chats/ca1/messages").length === 0, "A's answer stream to close");
    assert.deepEqual(await page.evaluate(() => [state.sending, state.abort, $("send").getAttribute("aria-label"), $("chat-error").textContent]), [false, null, "Send message", ""]);
    await signInAsB(page);
    await page.waitForFunction(() => state.chatId === "cb1" && !$("input").disabled);
    h.api.on("POST /chats/cb1/messages", { status: 200, stream: [
      { type: "user_message", message: { id: "mb2", role: "user", content: "Bravo second question", status: "complete" } },
      { type: "assistant_start", messageId: "mb3" }, { type: "delta", text: "Bravo answer" },
      { type: "done", entitlement: { freeMessagesRemaining: 11 } },
    ].map((event) => ({ data: frame(event) })) });
    await page.fill("#input", "Bravo second question");
    await page.press("#input", "Enter");
    await page.waitForFunction(() => !state.sending && $("thread").textContent.includes("Bravo answer"));
    assert.equal(h.api.requests("POST /chats/cb1/messages").length, 1);
    assert.deepEqual(await page.evaluate(() => state.messages.map((m) => m.id)), ["mb1", "mb2", "mb3"]);
    assert.match(await page.textContent("#quota"), /11 included answer credits left/);
    assert.equal(await page.textContent("#chat-error"), "");
    assert.deepEqual(await tracesOfA(page), {});
    await p.close();
  });

  test("A's re-read and answers of A still on their way never reach B's page", async () => {
    const p = await pageOfA();
    const { page } = p;
    // A's re-read leaves; its account and chat list answers are held.
    h.api.once("GET /auth/me", { hang: true });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => h.api.requests("GET /auth/me").length === 2, "A's re-read");
    // A opens the other chat, whose page is held too, and signs out meanwhile.
    h.api.once("GET /chats/ca2/messages", { hang: true });
    await page.click("#chat-list .chat-item:nth-child(2)");
    await until(() => h.api.requests("GET /chats/ca2/messages").length === 1, "A's chat page");
    await signOut(page);
    await signInAsB(page);
    await page.waitForFunction(() => state.chatId === "cb1" && $("thread").textContent.includes("Bravo question"));
    await h.api.release("GET /auth/me", { status: 200, body: { user: A.user, entitlement: A.entitlement } });
    await h.api.release("GET /chats/ca2/messages", messagePage([{ id: "ma9", role: "assistant", content: "Alpha late answer", status: "complete" }], undefined, { entitlement: { freeMessagesRemaining: 1 } }));
    await settled(page, "/auth/me");
    await settled(page, "/chats/ca2/messages");
    assert.deepEqual(await page.evaluate(() => [state.user.id, state.chatId, state.messages.map((m) => m.id), state.entitlement]), ["u_bravo", "cb1", ["mb1"], B.entitlement]);
    assert.deepEqual(await sidebar(page), ["Bravo plans"]);
    assert.deepEqual(await tracesOfA(page), {});
    await p.close();
  });

  test("A's chat list on its way at sign-out is dropped, not drawn in B's sidebar", async () => {
    const p = await pageOfA();
    const { page } = p;
    h.api.once("GET /chats", { hang: true });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => h.api.requests("GET /chats").length === 2, "A's re-read list");
    await signOut(page);
    await signInAsB(page);
    await page.waitForFunction(() => state.chatId === "cb1");
    await h.api.release("GET /chats", { status: 200, body: { chats: A.chats } });
    await settled(page, "/chats");
    assert.deepEqual(await sidebar(page), ["Bravo plans"]);
    assert.deepEqual(await page.evaluate(() => state.chats.map((chat) => chat.id)), ["cb1"]);
    await p.close();
  });

  test("B signs in while the health check fails: the page shows none of A's lists or transcript", async () => {
    const p = await pageOfA();
    const { page } = p;
    await signOut(page);
    h.api.on("GET /health", { status: 503 });
    await signInAsB(page);
    await page.waitForFunction(() => $("chat-error").textContent.includes("unavailable"));
    assert.deepEqual(await page.evaluate(() => ({ who: $("who").textContent, chats: $("chat-list").textContent, thread: $("thread").textContent, title: $("topbar-title").textContent })), {
      who: "Bravo Person", chats: "Your conversations will appear here.", thread: "Ask Corvel anythingAnswers come back researched and checked, not guessed at.", title: "Corvel",
    });
    assert.deepEqual(await tracesOfA(page), {});
    await p.close();
  });
});

describe("one action at a time", () => {
  test("Enter twice and a click on send while the chat is being created: one chat, one message", async () => {
    h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { freeMessagesRemaining: 5 } } });
    const p = await openPage(h, { storage: storedSession(), init: PROBE, waitFor: "view-chat" });
    const { page } = p;
    await page.waitForFunction(() => !$("input").disabled && state.chats.length === 0);
    h.api.once("POST /chats", { hang: true });
    h.api.on("POST /chats/c9/messages", { status: 200, stream: [{ type: "assistant_start", messageId: "m2" }, { type: "delta", text: "Only once" }, { type: "done" }].map((event) => ({ data: frame(event) })) });
    await page.fill("#input", "Just one question");
    await page.press("#input", "Enter");
    await until(() => h.api.requests("POST /chats").length === 1, "the new chat");
    await page.press("#input", "Enter");
    await page.click("#send");
    // Until the chat exists the composer keeps its text.
    assert.equal(await page.inputValue("#input"), "Just one question");
    await h.api.release("POST /chats", { status: 201, body: { chat: chatRecord("c9") } });
    await page.waitForFunction(() => !state.sending && $("thread").textContent.includes("Only once"));
    assert.equal(h.api.requests("POST /chats").length, 1);
    assert.equal(h.api.requests("POST /chats/c9/messages").length, 1);
    assert.deepEqual(await page.evaluate(() => [state.chatId, state.messages.map((m) => m.content), $("input").value]), ["c9", ["Just one question", "Only once"], ""]);
    await p.close();
  });

  test("a double click on New chat creates one chat", async () => {
    h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { freeMessagesRemaining: 5 } } });
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const { page } = p;
    await page.waitForFunction(() => !$("input").disabled);
    h.api.once("POST /chats", { hang: true });
    await page.dblclick("#new-chat");
    await until(() => h.api.requests("POST /chats").length === 1, "the new chat");
    // Both clicks have been handled once the page answers.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    await h.api.release("POST /chats", { status: 201, body: { chat: chatRecord("c7") } });
    await page.waitForFunction(() => state.chatId === "c7");
    assert.equal(h.api.requests("POST /chats").length, 1);
    assert.deepEqual(await page.evaluate(() => state.chats.map((chat) => chat.id)), ["c7"]);
    await p.close();
  });
});

describe("answers that land late or broken", () => {
  test("a list answer keeps the changes made after it left: a rename, a deletion, the new open chat", async () => {
    // ca5 existed before the list left and the list omits it: deleted elsewhere, it goes.
    const p = await pageOfA([...A.chats, chatRecord("ca5", { title: "Alpha old", updatedAt: "2025-12-01" })]);
    const { page } = p;
    h.api.once("GET /chats", { hang: true });
    const lists = h.api.requests("GET /chats").length;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => h.api.requests("GET /chats").length === lists + 1, "the re-read's chat list");
    // Meanwhile: a rename on another device, a deletion elsewhere, and a new chat with an answer.
    h.api.push(EVENTS, liveFrame({ event: "chat.updated", data: { chat: { ...A.chats[1], title: "Alpha notes renamed", updatedAt: "2026-01-05" } } }));
    h.api.push(EVENTS, liveFrame({ event: "chat.deleted", data: { chatId: "ca1" } }));
    await page.waitForFunction(() => state.chats.map((chat) => chat.title).join() === "Alpha notes renamed,Alpha old" && state.chatId === null);
    h.api.on("POST /chats", { status: 201, body: { chat: chatRecord("ca3", { title: "New chat", updatedAt: "2026-01-06" }) } });
    h.api.on("POST /chats/ca3/messages", openStream());
    await page.click("#new-chat");
    await page.fill("#input", "Alpha new question");
    await page.press("#input", "Enter");
    await until(() => h.api.streams("POST /chats/ca3/messages").length === 1, "the answer stream");
    const projects = h.api.requests("GET /projects").length;
    // The list answer is older than all three changes.
    await h.api.release("GET /chats", { status: 200, body: { chats: A.chats } });
    await until(() => h.api.requests("GET /projects").length === projects + 1, "the re-read's project list");
    await settled(page, "/chats");
    assert.deepEqual(await page.evaluate(() => [state.chatId, state.chats.map((chat) => `${chat.id}:${chat.title}`)]), ["ca3", ["ca3:New chat", "ca2:Alpha notes renamed"]]);
    assert.deepEqual(await sidebar(page), ["New chat", "Alpha notes renamed"]);
    h.api.push("POST /chats/ca3/messages", frame({ type: "assistant_start", messageId: "ma8" }) + frame({ type: "delta", text: "Alpha fresh answer" }) + frame({ type: "done" }));
    h.api.end("POST /chats/ca3/messages");
    await page.waitForFunction(() => !state.sending && $("thread").textContent.includes("Alpha fresh answer"));
    assert.equal(await page.evaluate(() => state.chatId), "ca3");
    await p.close();
  });

  test("a message page that is not JSON is the open failure, not an empty chat", async () => {
    const p = await pageOfA();
    const { page } = p;
    h.api.on("GET /chats/ca2/messages", { status: 200, body: "<html>Service page</html>" });
    await page.click("#chat-list .chat-item:nth-child(2)");
    await page.waitForFunction(() => $("chat-error").textContent !== "");
    assert.equal(await page.textContent("#chat-error"), "Couldn't open that conversation.");
    assert.deepEqual(await page.evaluate(() => [state.chatId, state.messages.length, $("transcript").getAttribute("aria-busy")]), ["ca2", 0, "false"]);
    await p.close();
  });

  test("Stop cancels the machine task of the answer's own chat while another chat is open", async () => {
    const p = await pageOfA();
    const { page } = p;
    h.api.on("POST /chats/ca1/messages", openStream());
    h.api.on("POST /machines/agent/cancel", { status: 200, body: {} });
    await page.evaluate(() => { tools.machineControl = true; });
    await page.fill("#input", "Alpha machine task");
    await page.press("#input", "Enter");
    await until(() => h.api.streams("POST /chats/ca1/messages").length === 1, "the answer stream");
    assert.equal(await page.getAttribute("#send", "aria-label"), "Stop Corvel and virtual machine");
    await page.click("#chat-list .chat-item:nth-child(2)");
    await page.waitForFunction(() => state.chatId === "ca2" && $("thread").textContent.includes("Type below to start."));
    await page.click("#send");
    const cancel = await h.api.waitFor((entry) => entry.route === "POST /machines/agent/cancel", "the machine cancel");
    assert.deepEqual(cancel.body, { chatId: "ca1" });
    await until(() => h.api.streams("POST /chats/ca1/messages").length === 0, "the stopped stream");
    await page.waitForFunction(() => !state.sending);
    assert.equal(await page.evaluate(() => state.chatId), "ca2");
    await p.close();
  });
});
