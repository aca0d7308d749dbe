// Boot against the fake hosted API: health, the stored session, the account request and
// Try again.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, startHarness, visibleViews, waitForView } from "../lib/harness.mjs";
import { waitUntil } from "../lib/wait.mjs";
import { SERVICE_UNAVAILABLE, ANSWERS_UNAVAILABLE, USER, health, readStore, sessionAnswer, storedSession } from "../lib/fixtures.mjs";
import { chatRecord, messagePage, projectRecord } from "../lib/chat-routes.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

describe("health at boot", () => {
  test("a healthy service without a stored session shows the sign-up view", async () => {
    const p = await openPage(h, { waitFor: "view-auth" });
    const seen = await p.page.evaluate(() => ({
      engine: state.engine, mode: state.mode, input: $("input").disabled, plus: $("plus").disabled,
      google: state.googleSignInAvailable, sub: $("auth-sub").textContent,
    }));
    assert.deepEqual(seen.engine, { status: "online", detail: "Corvel is ready" });
    assert.equal(seen.mode, "signup");
    assert.equal(seen.input, false);
    assert.equal(seen.plus, false);
    assert.equal(seen.google, true);
    assert.equal(seen.sub, "Create an account and start with 15 included answer credits.");
    assert.deepEqual(h.api.log.map((entry) => entry.route), ["GET /health"]);
    assert.equal(h.api.log[0].headers["cache-control"], "no-cache");
    await p.close();
  });

  const answers = [
    { name: "answers not accepted (available alone does not count)", health: health({ ai: { acceptingRequests: false, available: true } }),
      engine: { status: "degraded", detail: "Answers are temporarily unavailable" }, input: true, chatError: ANSWERS_UNAVAILABLE },
    { name: "council not configured", health: health({ configured: { council: false } }),
      engine: { status: "degraded", detail: "Answers are temporarily unavailable" }, input: true, chatError: ANSWERS_UNAVAILABLE },
    { name: "answers not verified", health: health({ ai: { verified: false } }),
      engine: { status: "checking", detail: "Corvel will verify when you send" }, input: false, chatError: "" },
    { name: "no acceptingRequests: available decides", health: { ok: true, configured: { ai: true, council: true }, ai: { available: true } },
      engine: { status: "online", detail: "Corvel is ready" }, input: false, chatError: "" },
  ];
  for (const c of answers) {
    test(`degraded health: ${c.name}`, async () => {
      h.api.on("GET /health", { status: 200, body: c.health });
      const p = await openPage(h, { waitFor: "view-auth" });
      const seen = await p.page.evaluate(() => ({ engine: state.engine, input: $("input").disabled, plus: $("plus").disabled, chatError: $("chat-error").textContent }));
      assert.deepEqual(seen, { engine: c.engine, input: c.input, plus: false, chatError: c.chatError });
      await p.close();
    });
  }

  const unavailable = [
    { name: "the network call fails", script: { fail: true } },
    { name: "status 503", script: { status: 503, body: { ok: true } } },
    { name: "ok is not exactly true", script: { status: 200, body: { ok: "yes" } } },
    { name: "the answer is not JSON", script: { status: 200, body: "<html>maintenance</html>" } },
  ];
  for (const c of unavailable) {
    test(`the unavailable view when ${c.name}`, async () => {
      h.api.on("GET /health", c.script);
      const p = await openPage(h, { waitFor: "view-local-engine" });
      const seen = await p.page.evaluate(() => ({ detail: $("local-engine-detail").textContent, engine: state.engine.status, plus: $("plus").disabled, input: $("input").disabled }));
      assert.deepEqual(seen, { detail: SERVICE_UNAVAILABLE, engine: "offline", plus: true, input: true });
      await p.close();
    });
  }

  test("a health check that does not answer gives up after 5 seconds", async () => {
    h.api.on("GET /health", { hang: true });
    const p = await openPage(h, { clock: true });
    await h.api.waitFor((entry) => entry.route === "GET /health");
    await p.page.clock.runFor(4900);
    assert.deepEqual(await visibleViews(p.page), ["view-loading"]);
    await p.page.clock.runFor(200);
    await waitForView(p.page, "view-local-engine");
    assert.equal(await p.page.textContent("#local-engine-detail"), SERVICE_UNAVAILABLE);
    await p.close();
  });

  test("an empty apiUrl fails every health check without a request", async () => {
    const p = await openPage(h, { settings: { apiUrl: "" }, waitFor: "view-local-engine" });
    assert.equal(await p.page.textContent("#local-engine-detail"), SERVICE_UNAVAILABLE);
    assert.equal(await p.page.getAttribute("#local-engine-support", "href"), "/support");
    assert.deepEqual(h.api.log, []);
    await p.close();
  });
});

describe("old service workers", () => {
  const stub = (fail) => {
    window.unregistered = 0;
    const registration = { unregister: () => { window.unregistered += 1; return fail ? Promise.reject(new Error("busy")) : Promise.resolve(true); } };
    Object.defineProperty(navigator.serviceWorker, "getRegistrations", { value: () => Promise.resolve([registration, registration]) });
  };
  for (const fail of [false, true]) {
    test(`every registration is unregistered${fail ? ", and a refusal is ignored" : ""}`, async () => {
      const p = await openPage(h, { init: stub, waitFor: "view-auth" });
      await p.page.waitForFunction(() => window.unregistered === 2);
      await p.close();
    });
  }
  test("a failing registration list is ignored", async () => {
    const init = () => Object.defineProperty(navigator.serviceWorker, "getRegistrations", { value: () => Promise.reject(new Error("denied")) });
    const p = await openPage(h, { init, waitFor: "view-auth" });
    await p.close();
  });
});

describe("the stored session", () => {
  const users = [
    { name: "a verified user opens the chat view", user: USER, view: "view-chat" },
    { name: "a user without an e-mail address opens the chat view", user: { id: "u_2", displayName: "Guest" }, view: "view-chat" },
    { name: "an unverified e-mail shows the verification view", user: { ...USER, emailVerified: false }, view: "view-verify" },
  ];
  for (const c of users) {
    test(`restored: ${c.name}`, async () => {
      h.api.on("GET /auth/me", { status: 200, body: { user: c.user, entitlement: { isPro: false } } });
      const p = await openPage(h, { storage: storedSession(), waitFor: c.view });
      const me = h.api.requests("GET /auth/me");
      assert.equal(me.length, 1);
      assert.equal(me[0].headers.authorization, "Bearer a1");
      const seen = await p.page.evaluate(() => ({ access: state.access, refresh: state.refresh, entitlement: state.entitlement, who: $("who").textContent, verify: $("verify-email").textContent }));
      assert.equal(seen.access, "a1");
      assert.equal(seen.refresh, "r1");
      assert.deepEqual(seen.entitlement, { isPro: false });
      if (c.view === "view-chat") assert.equal(seen.who, c.user.displayName);
      if (c.view === "view-verify") assert.equal(seen.verify, USER.email);
      assert.equal(await readStore(p.page), JSON.stringify({ access: "a1", refresh: "r1" }));
      await p.close();
    });
  }

  const unreadable = [
    { name: "web storage that throws on reading", init: () => { Storage.prototype.getItem = () => { throw new DOMException("denied", "SecurityError"); }; } },
    { name: "a stored value that is not JSON", storage: { "corvel.session": "{not json" } },
    { name: "a stored value that is not an object", storage: { "corvel.session": "[\"a1\",\"r1\"]" } },
  ];
  for (const c of unreadable) {
    test(`signed out quietly with ${c.name}`, async () => {
      const p = await openPage(h, { storage: c.storage, init: c.init, waitFor: "view-auth" });
      assert.equal(await p.page.evaluate(() => state.access), null);
      assert.deepEqual(h.api.log.map((entry) => entry.route), ["GET /health"]);
      await p.close();
    });
  }

  test("an account request answered 500 signs out locally and shows sign-up", async () => {
    h.api.on("GET /auth/me", { status: 500, body: "<html>oops</html>" });
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-auth" });
    assert.equal(await p.page.evaluate(() => state.mode), "signup");
    assert.equal(await readStore(p.page), null);
    await p.close();
  });
});

describe("the account request cannot reach the service", () => {
  test("the unavailable view; Try again boots again, once at a time", async () => {
    h.api.on("GET /auth/me", { fail: true });
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-local-engine" });
    const first = await p.page.evaluate(() => ({ detail: $("local-engine-detail").textContent, chatError: $("chat-error").textContent, engine: state.engine.status }));
    assert.deepEqual(first, { detail: SERVICE_UNAVAILABLE, chatError: SERVICE_UNAVAILABLE, engine: "offline" });

    h.api.on("GET /health", { status: 200, body: health(), delay: 300 });
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    const logged = h.api.log.length;
    const disabledDuring = await p.page.evaluate(() => {
      const button = $("local-engine-retry");
      button.click();
      const disabled = button.disabled;
      button.click();
      retryCorvelService();
      return disabled;
    });
    assert.equal(disabledDuring, true);
    await waitForView(p.page, "view-chat");
    await p.page.waitForFunction(() => !$("local-engine-retry").disabled);
    // The live stream that the start-up opens at its end is left out. The start-up's health check
    // and its lists leave together: they arrive in whichever order the connections give.
    const routes = h.api.log.slice(logged).map((entry) => entry.route).filter((route) => route !== "GET /events");
    assert.deepEqual(routes.slice(0, 2), ["GET /health", "GET /auth/me"]);
    assert.deepEqual(routes.slice(2).sort(), ["GET /chats", "GET /health", "GET /modes", "GET /projects"]);
    assert.equal(await p.page.textContent("#chat-error"), "");
    await p.close();
  });
});

describe("the account request of a cold boot", () => {
  // It leaves with the health check, held here until the account request has been answered;
  // nothing of that answer is taken (a refusal not even renewed) before the check has passed.
  const cases = [
    { name: "a failed check leaves the answer unread and the session stored",
      routes: () => h.api.on("GET /auth/me", { status: 500, body: "<html>oops</html>" }),
      health: { status: 503, body: { ok: false } }, view: "view-local-engine", me: ["Bearer a1"], refreshes: 0, stored: ["a1", "r1"] },
    { name: "a refusal is renewed after the check and the request sent again",
      routes: () => {
        h.api.once("GET /auth/me", { status: 401, body: { error: { code: "unauthorized", message: "Sign in again." } } });
        h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
        h.api.on("POST /auth/refresh", sessionAnswer("a2", "r2"));
      },
      health: { status: 200, body: health() }, view: "view-chat", me: ["Bearer a1", "Bearer a2"], refreshes: 1, stored: ["a2", "r2"] },
    { name: "a pair stored during the check is asked about instead",
      routes: () => h.api.on("GET /auth/me", { status: 200, body: { user: USER } }),
      meanwhile: () => localStorage.setItem("corvel.session", JSON.stringify({ access: "a2", refresh: "r2" })),
      health: { status: 200, body: health() }, view: "view-chat", me: ["Bearer a1", "Bearer a2"], refreshes: 0, stored: ["a2", "r2"] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      c.routes();
      h.api.once("GET /health", { hang: true });
      const p = await openPage(h, { storage: storedSession(), allowErrors: [/401|500|503/] });
      await h.api.waitFor((entry) => entry.route === "GET /auth/me");
      await waitUntil(() => h.api.requests("GET /auth/me")[0].answered, "the account answer");
      if (c.meanwhile) await p.page.evaluate(c.meanwhile);
      assert.deepEqual(await visibleViews(p.page), ["view-loading"]);
      assert.equal(h.api.requests("POST /auth/refresh").length, 0);

      // The check leaves after the calls sent with it.
      await h.api.release("GET /health", c.health);
      await waitForView(p.page, c.view);
      assert.deepEqual(h.api.requests("GET /auth/me").map((entry) => entry.headers.authorization), c.me);
      assert.equal(h.api.requests("POST /auth/refresh").length, c.refreshes);
      const [access, refresh] = c.stored;
      assert.equal(await readStore(p.page), JSON.stringify({ access, refresh }));
      if (c.view === "view-chat") await p.page.waitForFunction(() => $("who").textContent === "Ada");
      await p.close();
    });
  }
});

describe("the start-up's requests", () => {
  // A cold boot's health check is held, then the project list: the account request and the lists
  // have left with the check and been answered meanwhile, yet the page shows nothing before the
  // check's answer, and then the lists and the chat in their order, each only after the one
  // before.
  const drawn = (page) => page.evaluate(() => ({
    chats: document.querySelectorAll("#chat-list .chat-item").length,
    projects: document.querySelectorAll("#project-list [data-project-index]").length,
    modes: !$("mode-bar").classList.contains("hidden"),
    messages: document.querySelectorAll("#thread .msg").length,
    composer: !$("input").disabled,
  }));
  async function answered(...routes) {
    await waitUntil(() => routes.every((route) => h.api.requests(route).some((entry) => entry.answered)), "the answers of " + routes.join(", "), { pollMs: 10 });
  }

  function script() {
    h.api.on("GET /health", { hang: true });
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
    h.api.on("GET /projects", { hang: true });
    h.api.on("GET /modes", { status: 200, body: { modes: [{ id: "fast", name: "Fast" }] } });
    h.api.on("GET /chats/c1/messages", messagePage([{ id: "m1", role: "user", content: "Hello", status: "complete" }]));
  }

  test("leave together and are shown in their order", async () => {
    script();
    const p = await openPage(h, { storage: storedSession() });
    await answered("GET /auth/me", "GET /chats", "GET /modes");
    await h.api.waitFor((entry) => entry.route === "GET /projects");
    assert.deepEqual(await visibleViews(p.page), ["view-loading"]);
    assert.deepEqual(await drawn(p.page), { chats: 0, projects: 0, modes: false, messages: 0, composer: false });

    // The boot's check stands for the start: no second one. The first page leaves once the chat
    // list has named the chat, while the projects are still held.
    await h.api.release("GET /health", { status: 200, body: health() });
    await p.page.waitForFunction(() => document.querySelectorAll("#chat-list .chat-item").length === 1 && !$("input").disabled);
    await answered("GET /chats/c1/messages");
    assert.equal(h.api.requests("GET /health").length, 1);
    assert.deepEqual(await drawn(p.page), { chats: 1, projects: 0, modes: false, messages: 0, composer: true });

    await h.api.release("GET /projects", { status: 200, body: { projects: [projectRecord("p1")] } });
    await p.page.waitForFunction(() => document.querySelectorAll("#thread .msg").length === 1);
    assert.deepEqual(await drawn(p.page), { chats: 1, projects: 1, modes: true, messages: 1, composer: true });
    assert.equal(h.api.requests("GET /chats/c1/messages").length, 1);
    await p.close();
  });

  test("a failed health check shows none of their answers", async () => {
    script();
    const p = await openPage(h, { storage: storedSession(), allowErrors: [/503/] });
    await answered("GET /auth/me", "GET /chats", "GET /modes");
    await h.api.release("GET /health", { status: 503, body: { ok: false } });
    await waitForView(p.page, "view-local-engine");
    await h.api.release("GET /projects", { status: 200, body: { projects: [projectRecord("p1")] } });
    await answered("GET /projects");
    assert.deepEqual(await drawn(p.page), { chats: 0, projects: 0, modes: false, messages: 0, composer: false });
    assert.deepEqual(await p.page.evaluate(() => ({ chatId: state.chatId, chats: state.chats.length, engine: state.engine.status, user: state.user })),
      { chatId: null, chats: 0, engine: "offline", user: null });
    assert.equal(await readStore(p.page), JSON.stringify({ access: "a1", refresh: "r1" }));
    await p.close();
  });
});

describe("the newest chat of the last visit", () => {
  // The page remembers the newest chat per user; the next cold boot asks for that chat's first
  // page with its account request, and the list still decides which chat opens. The account's
  // answer names the user: the page of another user's entry is dropped unread.
  const NEWEST = "corvel.session.newest-chat";
  const remembered = (userId, chatId) => ({ ...storedSession(), [NEWEST]: JSON.stringify({ userId, chatId }) });
  const page = (id, content) => messagePage([{ id, role: "user", content, status: "complete" }]);
  const cases = [
    { name: "still the newest: its page is asked for before the list answers and opens it",
      storage: remembered(USER.id, "c1"), chats: ["c1", "c2"], early: ["c1"], shown: "Plan c1", asked: { c1: 1, c2: 0 } },
    { name: "no longer the newest: its page is dropped and the newest opens",
      storage: remembered(USER.id, "c1"), chats: ["c2", "c1"], early: ["c1"], shown: "Plan c2", asked: { c1: 1, c2: 1 } },
    { name: "another user's: its page is dropped and asked for again once the list names the chat",
      storage: remembered("u_other", "c1"), chats: ["c1"], early: ["c1"], shown: "Plan c1", asked: { c1: 2, c2: 0 } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
      h.api.on("GET /chats", { hang: true });
      h.api.on("GET /chats/c1/messages", page("m1", "Plan c1"));
      h.api.on("GET /chats/c2/messages", page("m2", "Plan c2"));
      const p = await openPage(h, { storage: c.storage, waitFor: "view-chat" });
      await h.api.waitFor((entry) => entry.route === "GET /chats", "the chat list");
      if (c.early.length) await h.api.waitFor((entry) => entry.route === "GET /chats/c1/messages", "the remembered chat's page");
      await h.api.waitFor((entry) => entry.route === "GET /modes", "the modes");
      assert.deepEqual(h.api.log.filter((entry) => /^GET \/chats\/.+\/messages$/.test(entry.route)).map((entry) => entry.route.split("/")[2]), c.early);

      await h.api.release("GET /chats", { status: 200, body: { chats: c.chats.map((id) => chatRecord(id)) } });
      await p.page.waitForFunction((text) => $("thread").textContent.includes(text) && !$("input").disabled, c.shown);
      assert.equal(await p.page.evaluate(() => $("thread").querySelectorAll(".msg").length), 1);
      assert.deepEqual({ c1: h.api.requests("GET /chats/c1/messages").length, c2: h.api.requests("GET /chats/c2/messages").length }, c.asked);
      assert.deepEqual(JSON.parse(await p.page.evaluate((key) => localStorage.getItem(key), NEWEST)), { userId: USER.id, chatId: c.chats[0] });

      await p.page.evaluate(() => signOutLocal());
      assert.equal(await p.page.evaluate((key) => localStorage.getItem(key), NEWEST), null);
      await p.close();
    });
  }
});

describe("the periodic probe", () => {
  test("runs every 20 s and clears only the unavailability texts", async () => {
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    const p = await openPage(h, { storage: storedSession(), clock: true, waitFor: "view-chat" });
    const { page } = p;
    const healthChecks = () => h.api.requests("GET /health").length;
    await page.waitForFunction(() => state.engine.status === "online");
    const atStart = healthChecks();
    await page.evaluate((text) => { $("chat-error").textContent = text; }, SERVICE_UNAVAILABLE);
    await page.clock.runFor(19000);
    assert.equal(healthChecks(), atStart);
    await page.clock.runFor(1000);
    await page.waitForFunction(() => $("chat-error").textContent === "");
    assert.equal(healthChecks(), atStart + 1);

    const probe = (setup) => page.evaluate(async (code) => {
      new Function(code)();
      await monitorCorvelService();
      return $("chat-error").textContent;
    }, setup);
    assert.equal(await probe(`$("chat-error").textContent = ${JSON.stringify(ANSWERS_UNAVAILABLE)};`), "");
    assert.equal(await probe(`$("chat-error").textContent = "Couldn't save.";`), "Couldn't save.");
    assert.equal(await probe(`$("chat-error").textContent = "Couldn't save."; setCapabilitiesReady(false);`), "");
    const checks = healthChecks();
    assert.equal(await probe(`state.sending = true; $("chat-error").textContent = "x";`), "x");
    assert.equal(await probe(`state.sending = false; Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });`), "x");
    assert.equal(healthChecks(), checks);
    await p.close();
  });
});
