// One signed-in session at a time, through a sign-in that overtakes another, an outage, a second
// tab and a late answer. Every request is checked for the token it carried, and the next user's
// page for anything of the one before.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { answerStream, chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { DESKTOP_STORE, SERVICE_UNAVAILABLE, USER, health, readStore, sessionAnswer, storedSession } from "../lib/fixtures.mjs";
import { openPage, startHarness, waitForView } from "../lib/harness.mjs";
import { waitUntil } from "../lib/wait.mjs";
import { DEVICE_PENDING, EVENTS, deviceStart, liveFrame } from "../lib/live-routes.mjs";
import { machineRecord } from "../lib/machine-routes.mjs";
import { scriptAccounts, tokenOf } from "../lib/account-routes.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(async () => {
  await h.closePages();
  h.api.reset();
});

const ERIN = { ...USER, id: "u_erin", email: "erin@example.com", displayName: "Erin" };
const DANA = { ...USER, id: "u_dana", email: "dana@example.com", displayName: "Dana" };
const UNVERIFIED_A = { ...USER, id: "u_a", email: "a@example.com", displayName: "A", emailVerified: false };
const UNVERIFIED_B = { ...USER, id: "u_b", email: "b@example.com", displayName: "B", emailVerified: false };

// The routes sent with a token.
const sentWith = (token) => h.api.log.filter((entry) => tokenOf(entry) === token).map((entry) => entry.route);
const logouts = () => h.api.requests("POST /auth/logout").map((entry) => entry.body.refreshToken);

async function until(condition, what) {
  await waitUntil(condition, what, { pollMs: 10 });
}

async function signInByEmail(page, email, answer) {
  h.api.once("POST /auth/email/login", answer);
  if (await page.textContent("#auth-submit") !== "Sign in") await page.click("#auth-switch");
  await page.fill("#email", email);
  await page.fill("#password", "pw 1");
  await page.click("#auth-submit");
}

describe("a sign-in while another session is held or on its way", () => {
  test("a device-flow approval that arrives after an e-mail sign-in is logged out and leaves the page as it is", async () => {
    scriptAccounts(h.api, { tE: ERIN, tD: DANA });
    h.api.on("POST /auth/device/start", deviceStart({ pollInterval: 2 }));
    h.api.once("POST /auth/device/token", DEVICE_PENDING);
    h.api.once("POST /auth/device/token", { hang: true });
    const p = await openPage(h, {
      desktop: true, settings: { googleClientId: "g-client.apps", appleServicesId: "app.corvel.test.web" }, waitFor: "view-auth",
      bridge: () => ({ ok: true, value: null }),
    });
    const { page } = p;
    await page.waitForFunction(() => $("google-desktop") && !$("google-desktop").disabled);
    await page.click("#google-desktop");
    await until(() => h.api.requests("POST /auth/device/token").length === 2, "the second poll, still on its way");

    await signInByEmail(page, ERIN.email, sessionAnswer("tE", "rE", ERIN));
    await waitForView(page, "view-chat");
    await page.waitForFunction(() => state.chatId === "c_u_erin" && $("who").textContent === "Erin");
    await until(() => h.api.streams(EVENTS).length === 1, "Erin's live stream");
    assert.equal(await page.evaluate(() => desktopDeviceSignIn.active), false);

    // Dana's approval lands now: the page logs it out and keeps Erin.
    await h.api.release("POST /auth/device/token", sessionAnswer("tD", "rD", DANA));
    await until(() => logouts().includes("rD"), "the logout of Dana's session");
    h.api.push(EVENTS, liveFrame({ event: "chat.created", data: { chat: chatRecord("c_erin2", { title: "Erin private" }) } }));
    await page.waitForFunction(() => $("chat-list").textContent.includes("Erin private"));
    assert.deepEqual(await page.evaluate(() => [state.access, state.user.id, $("who").textContent, $("auth-error").textContent]), ["tE", "u_erin", "Erin", ""]);
    assert.equal(await readStore(page, DESKTOP_STORE), JSON.stringify({ access: "tE", refresh: "rE" }));
    assert.deepEqual(sentWith("tD"), []);
    assert.deepEqual(h.api.requests(EVENTS).map(tokenOf), ["tE"]);
    assert.equal(h.api.requests("POST /auth/device/token").length, 2);
    await p.close();
  });

  test("a session taken while another is held ends the held one as a sign-out does", async () => {
    scriptAccounts(h.api, { tE: ERIN, tD: DANA });
    const p = await openPage(h, { storage: storedSession("tE", "rE"), waitFor: "view-chat" });
    const { page } = p;
    await page.waitForFunction(() => state.chatId === "c_u_erin");
    await until(() => h.api.streams(EVENTS).length === 1, "Erin's live stream");
    const mark = h.api.log.length;
    // A sign-in answer that reaches a page which holds a session (a provider's late callback).
    await page.evaluate((answer) => finishSignIn(answer), { accessToken: "tD", refreshToken: "rD", user: DANA });
    await page.waitForFunction(() => state.chatId === "c_u_dana" && $("who").textContent === "Dana");
    await until(() => h.api.streams(EVENTS).length === 1 && tokenOf(h.api.requests(EVENTS).at(-1)) === "tD", "Dana's live stream alone");
    assert.deepEqual(logouts(), ["rE"]);
    assert.deepEqual(h.api.log.slice(mark).filter((entry) => tokenOf(entry) === "tE").map((entry) => entry.route), []);
    const seen = await page.evaluate(() => ({ chats: state.chats.map((chat) => chat.id), list: $("chat-list").textContent }));
    assert.deepEqual(seen.chats, ["c_u_dana"]);
    assert.ok(!seen.list.includes("Erin"), seen.list);
    assert.equal(await readStore(page), JSON.stringify({ access: "tD", refresh: "rD" }));
    // Erin's stream is closed; an event pushed to it now reaches no page.
    h.api.push(EVENTS, liveFrame({ event: "user.updated", data: { user: { ...DANA, displayName: "Dana Renamed" } } }));
    await page.waitForFunction(() => $("who").textContent === "Dana Renamed");
    await p.close();
  });
});

describe("a late answer of the user before", () => {
  const cases = [
    {
      name: "the virtual-machine tool switched on while its machine record is on its way",
      user: USER, route: "GET /machines",
      act: (page) => page.evaluate(() => { toggleMachineControl(); }),
      answer: { status: 200, body: machineRecord({ entitled: true }) },
      next: { ...USER, id: "u_next", displayName: "Next" }, view: "view-chat", line: "#chat-error",
    },
    {
      name: "a verification code that meets a 401 whose refresh is refused",
      user: UNVERIFIED_A, route: "POST /auth/email/verify",
      act: (page) => page.fill("#code", "123456"),
      answer: { status: 401, body: { error: { code: "unauthorized", message: "Your session has ended." } } },
      next: UNVERIFIED_B, view: "view-verify", line: "#verify-error",
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the next user's error line stays empty`, async () => {
      scriptAccounts(h.api, { tA: c.user, tN: c.next });
      h.api.once(c.route, { hang: true });
      const p = await openPage(h, { storage: storedSession("tA", "rA"), waitFor: c.user === USER ? "view-chat" : "view-verify" });
      const { page } = p;
      if (c.user === USER) await until(() => h.api.streams(EVENTS).length === 1, "A's live stream");
      await c.act(page);
      await until(() => h.api.requests(c.route).length === 1, "A's request");
      if (c.user === USER) h.api.push(EVENTS, liveFrame({ event: "session.revoked", data: {} }));
      else await h.api.release(c.route, c.answer);
      await waitForView(page, "view-auth");
      await signInByEmail(page, c.next.email, sessionAnswer("tN", "rN", c.next));
      await waitForView(page, c.view);
      if (c.user === USER) await h.api.release(c.route, c.answer);
      await until(() => h.api.requests(c.route).every((entry) => entry.answered || entry.failed), "A's answer");
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.equal(await page.textContent(c.line), "");
      assert.equal(await page.evaluate(() => state.user.id), c.next.id);
      assert.ok(h.api.requests(c.route).every((entry) => tokenOf(entry) === "tA"));
      await p.close();
    });
  }
});

describe("an outage at the first account request", () => {
  const outages = [
    { name: "502", script: { status: 502, body: "<html>bad gateway</html>" } },
    { name: "503", script: { status: 503, body: { error: { code: "unavailable", message: "Back soon." } } }, text: "Back soon." },
    { name: "504", script: { status: 504 } },
    { name: "a refresh that meets a 503", script: { status: 401 }, refresh: { status: 503 } },
  ];
  for (const c of outages) {
    test(`${c.name} keeps the stored session and offers Try again`, async () => {
      h.api.once("GET /auth/me", c.script);
      if (c.refresh) h.api.once("POST /auth/refresh", c.refresh);
      const p = await openPage(h, { storage: storedSession(), waitFor: "view-local-engine" });
      const { page } = p;
      assert.equal(await page.textContent("#local-engine-detail"), c.text || SERVICE_UNAVAILABLE);
      assert.equal(await readStore(page), JSON.stringify({ access: "a1", refresh: "r1" }));
      h.api.on("GET /health", { status: 200, body: health() });
      h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
      await page.click("#local-engine-retry");
      await waitForView(page, "view-chat");
      assert.deepEqual(h.api.requests("GET /auth/me").map(tokenOf), ["a1", "a1"]);
      await p.close();
    });
  }
});

describe("a live event that ends the session", () => {
  const events = ["session.revoked", "account.deleted"];
  const data = [{ name: "null", data: "null" }, { name: "a string", data: "\"gone\"" }, { name: "an array", data: "[1]" }, { name: "no data line" }, { name: "another page's origin", data: { origin: "web_other" } }];
  for (const event of events) {
    test(`${event} signs out whatever its data`, async () => {
      h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
      const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
      const { page } = p;
      for (const c of data) {
        if (await readStore(page) === null) {
          await signInByEmail(page, USER.email, sessionAnswer("a1", "r1"));
          await waitForView(page, "view-chat");
        }
        await until(() => h.api.streams(EVENTS).length === 1, "the live stream");
        h.api.push(EVENTS, liveFrame({ event, data: c.data }));
        await waitForView(page, "view-auth").catch(() => { throw new Error(`${event} with ${c.name} left the page signed in`); });
        assert.equal(await readStore(page), null, c.name);
      }
      await p.close();
    });
  }
});

describe("two tabs of one browser", () => {
  // Tokens the service still takes, and the refresh token of each; a refresh spends its token.
  function scriptRotation() {
    const valid = new Map([["a1", "r1"]]);
    h.api.on("GET /auth/me", (entry) => (valid.has(tokenOf(entry)) ? { status: 200, body: { user: USER } } : { status: 401 }));
    h.api.on("GET /chats", (entry) => (valid.has(tokenOf(entry)) ? { status: 200, body: { chats: [] } } : { status: 401 }));
    return valid;
  }

  async function twoTabs() {
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const second = await p.page.context().newPage();
    await second.goto(p.page.url());
    await waitForView(second, "view-chat");
    const problems = [];
    second.on("pageerror", (error) => problems.push(error.message));
    await until(() => h.api.streams(EVENTS).length === 2, "both tabs' live streams");
    return { p, first: p.page, second, problems };
  }

  test("a tab whose refresh is refused after the other tab renewed the session takes the stored pair and replays", async () => {
    const valid = scriptRotation();
    const { p, first, second, problems } = await twoTabs();
    const secondConnection = await second.evaluate(() => live.connectionId);
    valid.clear();
    // The second tab's refresh reaches the service first and waits; the first tab's renews.
    h.api.once("POST /auth/refresh", { hang: true });
    h.api.once("POST /auth/refresh", () => {
      valid.set("a2", "r2");
      return sessionAnswer("a2", "r2");
    });
    const secondCall = second.evaluate(() => request("/chats"));
    await until(() => h.api.requests("POST /auth/refresh").length === 1, "the second tab's refresh");
    assert.deepEqual(await first.evaluate(() => request("/chats")), { chats: [] });
    await until(() => h.api.requests("POST /auth/refresh").length === 2, "the first tab's refresh");
    assert.equal(await readStore(first), JSON.stringify({ access: "a2", refresh: "r2" }));
    // Each tab's renderer gets a change of the other's storage a moment later.
    await until(async () => (await readStore(second)) === JSON.stringify({ access: "a2", refresh: "r2" }), "the renewed pair in the second tab's storage");
    await h.api.release("POST /auth/refresh", { status: 401, body: { error: { code: "invalid_refresh", message: "Your session has ended." } } });
    assert.deepEqual(await secondCall, { chats: [] });
    assert.deepEqual(h.api.requests("POST /auth/refresh").map((entry) => entry.body.refreshToken), ["r1", "r1"]);
    const fromSecond = h.api.log.filter((entry) => entry.headers["x-corvel-connection"] === secondConnection && entry.route === "GET /chats");
    assert.equal(tokenOf(fromSecond.at(-1)), "a2");
    assert.deepEqual(await second.evaluate(() => [state.access, state.refresh, state.user.id]), ["a2", "r2", USER.id]);
    assert.equal(await readStore(second), JSON.stringify({ access: "a2", refresh: "r2" }));
    assert.deepEqual(logouts(), []);
    // The first tab, reloaded, is still signed in.
    await first.reload();
    await waitForView(first, "view-chat");
    assert.equal(await first.evaluate(() => state.access), "a2");
    assert.deepEqual(problems, []);
    await p.close();
  });

  // The other tab's renewal reaches this tab's storage a little after it was written, so a
  // refusal may come first: the tab waits for a change of the stored session (its clock stands
  // still here, so only the change or the test's own step ends the wait).
  const refusals = [
    { name: "a refusal that the other tab's renewal follows takes the renewal and replays", renewed: true },
    { name: "a refusal that nothing follows signs out once the wait is over", renewed: false },
  ];
  for (const c of refusals) {
    test(c.name, async () => {
      const valid = scriptRotation();
      const p = await openPage(h, { storage: storedSession(), clock: true, waitFor: "view-chat", allowErrors: [/401/] });
      await p.page.evaluate(() => {
        window.storageWaits = 0;
        const add = window.addEventListener;
        window.addEventListener = function (type, ...rest) {
          if (type === "storage") window.storageWaits++;
          return add.call(this, type, ...rest);
        };
      });
      valid.clear();
      h.api.once("POST /auth/refresh", { status: 401, body: { error: { code: "invalid_refresh", message: "Your session has ended." } } });
      const call = p.page.evaluate(() => request("/chats").then((answer) => ["answer", answer], (err) => ["error", err.name]));
      await until(async () => (await p.page.evaluate(() => window.storageWaits)) === 1, "the wait for another tab's renewal");
      if (c.renewed) {
        valid.set("a2", "r2");
        await p.page.evaluate(() => {
          localStorage.setItem("corvel.session", JSON.stringify({ access: "a2", refresh: "r2" }));
          dispatchEvent(new StorageEvent("storage", { key: "corvel.session" }));
        });
        assert.deepEqual(await call, ["answer", { chats: [] }]);
        assert.deepEqual(await p.page.evaluate(() => [state.access, state.refresh]), ["a2", "r2"]);
        assert.equal(await readStore(p.page), JSON.stringify({ access: "a2", refresh: "r2" }));
      } else {
        await p.page.clock.runFor(1000);
        assert.deepEqual(await call, ["error", "AbortError"]);
        assert.equal(await p.page.evaluate(() => state.access), null);
        assert.equal(await readStore(p.page), null);
      }
      assert.deepEqual(logouts(), []);
      await p.close();
    });
  }

  test("a sign-out in one tab signs the other out; a sign-in there as someone else moves the other tab to that account", async () => {
    const valid = scriptRotation();
    const { p, first, second, problems } = await twoTabs();
    await first.evaluate(() => signOut());
    await waitForView(second, "view-auth");
    assert.equal(await second.evaluate(() => state.access), null);

    valid.set("tE", "rE");
    h.api.on("GET /auth/me", (entry) => (tokenOf(entry) === "tE" ? { status: 200, body: { user: ERIN } } : { status: 401 }));
    await signInByEmail(first, ERIN.email, sessionAnswer("tE", "rE", ERIN));
    await waitForView(first, "view-chat");
    await second.waitForFunction(() => state.access === "tE" && $("who").textContent === "Erin" && !$("view-chat").classList.contains("hidden"));
    // The renewal of Erin's session in the first tab is taken in place by the second.
    h.api.once("POST /auth/refresh", sessionAnswer("tE2", "rE2", ERIN));
    h.api.on("GET /auth/me", (entry) => (["tE", "tE2"].includes(tokenOf(entry)) ? { status: 200, body: { user: ERIN } } : { status: 401 }));
    await first.evaluate(() => refreshSession());
    await second.waitForFunction(() => state.access === "tE2");
    assert.deepEqual(await second.evaluate(() => [state.user.id, state.chatId === null || typeof state.chatId === "string"]), [ERIN.id, true]);
    assert.deepEqual(logouts(), ["r1"]);
    assert.equal(await readStore(second), JSON.stringify({ access: "tE2", refresh: "rE2" }));
    assert.deepEqual(problems, []);
    await p.close();
  });
});

describe("the stored pair at a sign-out", () => {
  test("a sign-out removes the pair this tab holds and leaves one another tab stored since", async () => {
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const { page } = p;
    const other = JSON.stringify({ access: "a9", refresh: "r9" });
    // Written without a storage event, as when this tab signs out before the event reaches it.
    await page.evaluate((pair) => { localStorage.setItem(STORE, pair); signOutLocal(); }, other);
    assert.equal(await readStore(page), other);
    await signInByEmail(page, USER.email, sessionAnswer("a3", "r3"));
    await waitForView(page, "view-chat");
    await page.evaluate(() => signOut());
    assert.equal(await readStore(page), null);
    await p.close();
  });
});

describe("the session scope's listeners", () => {
  test("sends and reconnects leave no listener on the scope's signal", async () => {
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
    h.api.on("GET /chats/c1/messages", messagePage([]));
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const { page } = p;
    await page.waitForFunction(() => state.chatId === "c1" && !$("input").disabled);
    await until(() => h.api.streams(EVENTS).length === 1, "the live stream");
    const cdp = await page.context().newCDPSession(page);
    const listeners = async () => {
      const { result } = await cdp.send("Runtime.evaluate", { expression: "sessionScope().signal" });
      const { listeners: found } = await cdp.send("DOMDebugger.getEventListeners", { objectId: result.objectId });
      await cdp.send("Runtime.releaseObject", { objectId: result.objectId });
      return found.length;
    };
    const listenersBefore = await listeners();
    let n = 0;
    h.api.on("POST /chats/c1/messages", () => {
      n += 1;
      return answerStream([{ type: "user_message", message: { id: "u" + n, role: "user", content: "q" + n } }, { type: "assistant_start", messageId: "a" + n }, { type: "delta", text: "answer " + n }, { type: "done" }]);
    });
    for (let i = 1; i <= 20; i++) {
      await page.fill("#input", "q" + i);
      await page.press("#input", "Enter");
      await page.waitForFunction((k) => !state.sending && state.messages.some((m) => m.id === "a" + k && m.status === "complete"), i);
      if (i % 5 === 0) {
        const opened = h.api.requests(EVENTS).length;
        h.api.drop(EVENTS);
        await until(() => h.api.requests(EVENTS).length > opened && h.api.streams(EVENTS).length === 1, "the reconnected stream");
      }
    }
    assert.equal(await listeners(), listenersBefore);
    await p.close();
  });
});
