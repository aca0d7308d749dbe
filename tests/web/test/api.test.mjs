// The hosted-API client: answers and errors, the shared single refresh, sign-out and the
// connection header.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, startHarness, waitForView } from "../lib/harness.mjs";
import { USER, readStore, sessionAnswer, storedSession } from "../lib/fixtures.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

// A signed-in page (chat view) holding the tokens a1 / r1.
// A signed-in page whose start-up has ended (the live stream is started last), so its own
// requests are not answered by a test's scripts.
async function signedIn() {
  h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
  const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
  await p.page.waitForFunction(() => live.loopPromise !== null);
  return p;
}

// Runs request(path) in the page and describes how it ended.
function call(page, path, options = {}) {
  return page.evaluate(async ([p, o]) => {
    try {
      return { value: await request(p, o) };
    } catch (err) {
      return JSON.parse(JSON.stringify({ error: { name: err.name, status: err.status, code: err.code, message: err.message, hasPublicMessage: err.hasPublicMessage } }));
    }
  }, [path, options]);
}

describe("answers and errors", () => {
  test("answers, error bodies and message filtering", async () => {
    const p = await signedIn();
    const cases = [
      { script: { status: 204 }, expected: { value: null } },
      { script: { status: 200, body: { chats: [1] } }, expected: { value: { chats: [1] } } },
      { script: { status: 502, body: "<html><body>Bad gateway</body></html>" },
        expected: { error: { name: "ServiceUnavailableError", message: "Corvel is unavailable right now. Try again shortly." } } },
      { script: { status: 409, body: { error: { code: "taken", message: "  Already decided.  " } } },
        expected: { error: { name: "ApiError", status: 409, code: "taken", message: "Already decided.", hasPublicMessage: true } } },
      { script: { status: 402, body: { error: { code: "credit_balance_exhausted", message: "Your credit balance is empty" } } },
        expected: { error: { name: "ApiError", status: 402, code: "credit_balance_exhausted", message: "Something went wrong.", hasPublicMessage: false } } },
      { script: { status: 400, body: { error: {} } },
        expected: { error: { name: "ApiError", status: 400, code: "error", message: "Something went wrong.", hasPublicMessage: false } } },
      { script: { fail: true },
        expected: { error: { name: "ServiceUnavailableError", message: "Corvel is unavailable right now. Try again shortly." } } },
    ];
    for (const [i, c] of cases.entries()) {
      h.api.on(`GET /case/${i}`, c.script);
      assert.deepEqual(await call(p.page, `/case/${i}`), c.expected, JSON.stringify(c.script));
    }
    // The network failure marked the service offline without leaving the chat view.
    const shown = await p.page.evaluate(() => ({ engine: state.engine.status, chatError: $("chat-error").textContent, plus: $("plus").disabled }));
    assert.deepEqual(shown, { engine: "offline", chatError: "Corvel is unavailable right now. Try again shortly.", plus: true });

    // A body is sent as JSON with its content type; auth false drops only the bearer token.
    h.api.on("POST /echo", { status: 200, body: { ok: 1 } });
    await call(p.page, "/echo", { method: "POST", body: { a: 1 }, auth: false });
    const echo = h.api.requests("POST /echo")[0];
    assert.deepEqual(echo.body, { a: 1 });
    assert.equal(echo.headers["content-type"], "application/json");
    assert.equal(echo.headers.authorization, undefined);
    assert.match(echo.headers["x-corvel-connection"], /^web_[0-9a-z]{1,8}$/);

    // An abort of the caller's signal comes back unchanged and does not mark the service offline.
    h.api.on("GET /slow", { hang: true });
    const aborted = await p.page.evaluate(async () => {
      updateEngineUI("online", "Corvel is ready");
      const controller = new AbortController();
      const pending = request("/slow", { signal: controller.signal }).catch((err) => err.name);
      setTimeout(() => controller.abort(), 50);
      return [await pending, state.engine.status];
    });
    assert.deepEqual(aborted, ["AbortError", "online"]);
    await p.close();
  });
});

describe("the shared refresh", () => {
  test("concurrent 401s spend one refresh and each call is replayed once with the new token", async () => {
    const p = await signedIn();
    // The chat view's start-up reads these lists first; only the calls made after it count.
    const modes = await h.api.waitFor((entry) => entry.route === "GET /modes", "the start-up's mode list");
    while (!modes.answered) await new Promise((resolve) => setTimeout(resolve, 10));
    const mark = h.api.log.length;
    for (const route of ["GET /chats", "GET /projects", "GET /modes"]) {
      h.api.once(route, { status: 401 });
      h.api.on(route, (entry) => ({ status: entry.headers.authorization === "Bearer a2" ? 200 : 401, body: { route } }));
    }
    h.api.on("POST /auth/refresh", { ...sessionAnswer("a2", "r2"), delay: 150 });
    const results = await p.page.evaluate(() => Promise.all(["/chats", "/projects", "/modes"].map((path) => request(path))));
    assert.deepEqual(results, [{ route: "GET /chats" }, { route: "GET /projects" }, { route: "GET /modes" }]);
    const refreshes = h.api.requests("POST /auth/refresh");
    assert.equal(refreshes.length, 1);
    assert.deepEqual(refreshes[0].body, { refreshToken: "r1" });
    assert.equal(refreshes[0].headers.authorization, undefined);
    for (const route of ["GET /chats", "GET /projects", "GET /modes"]) {
      assert.deepEqual(h.api.log.slice(mark).filter((entry) => entry.route === route).map((entry) => entry.headers.authorization), ["Bearer a1", "Bearer a2"]);
    }
    assert.equal(await readStore(p.page), JSON.stringify({ access: "a2", refresh: "r2" }));

    // Every call of this page so far (health, account, refresh, replays) carried the one connection id.
    const connection = await p.page.evaluate(() => live.connectionId);
    assert.match(connection, /^web_[0-9a-z]{1,8}$/);
    assert.deepEqual([...new Set(h.api.log.map((entry) => entry.headers["x-corvel-connection"]))], [connection]);
    assert.ok(h.api.log.some((entry) => entry.route === "GET /health"));

    // A replay that meets 401 again gives the 401 without a second refresh.
    h.api.reset();
    h.api.on("GET /always", { status: 401, body: { error: { code: "unauthorized", message: "Sign in again." } } });
    h.api.on("POST /auth/refresh", sessionAnswer("a3", "r3"));
    const again = await call(p.page, "/always");
    assert.equal(again.error.status, 401);
    assert.equal(h.api.requests("POST /auth/refresh").length, 1);
    assert.equal(h.api.requests("GET /always").length, 2);

    assert.deepEqual([...new Set(h.api.log.map((entry) => entry.headers["x-corvel-connection"]))], [connection]);
    await p.close();
  });

  const failures = [
    { name: "refused", script: { status: 401, body: { error: { code: "invalid_refresh" } } } },
    { name: "refused as a bad request", script: { status: 400, body: { error: { code: "invalid_request" } } } },
    { name: "forbidden", script: { status: 403 } },
    { name: "answered 500", script: { status: 500, body: "<html>oops</html>" } },
    { name: "answered without tokens", script: { status: 200, body: { accessToken: "a2", user: USER } } },
  ];
  for (const c of failures) {
    test(`a refresh that is ${c.name} signs out, and the call ends as its session did`, async () => {
      const p = await signedIn();
      h.api.on("GET /chats", { status: 401 });
      h.api.on("POST /auth/refresh", c.script);
      const result = await call(p.page, "/chats");
      assert.deepEqual([result.error.name, result.error.message], ["AbortError", "The session ended."]);
      await waitForView(p.page, "view-auth");
      assert.equal(await p.page.evaluate(() => [state.access, state.refresh, state.user]).then(JSON.stringify), "[null,null,null]");
      assert.equal(await readStore(p.page), null);
      await p.close();
    });
  }

  const outages = [
    { name: "cannot reach the service", script: { fail: true } },
    { name: "meets a 502", script: { status: 502, body: "<html>bad gateway</html>" } },
    { name: "meets a 503", script: { status: 503, body: { error: { code: "unavailable", message: "Down for a moment." } } }, text: "Down for a moment." },
    { name: "meets a 504", script: { status: 504 } },
  ];
  for (const c of outages) {
    test(`a refresh that ${c.name} keeps the session and shows the service unavailable`, async () => {
      const p = await signedIn();
      h.api.on("GET /chats", { status: 401 });
      h.api.on("POST /auth/refresh", c.script);
      const result = await call(p.page, "/chats");
      assert.equal(result.error.name, "ServiceUnavailableError");
      assert.deepEqual(await p.page.evaluate(() => [state.access, state.refresh, state.user && state.user.id, $("chat-error").textContent]),
        ["a1", "r1", USER.id, c.text || "Corvel is unavailable right now. Try again shortly."]);
      assert.equal(await readStore(p.page), JSON.stringify({ access: "a1", refresh: "r1" }));
      await waitForView(p.page, "view-chat");
      await p.close();
    });
  }

  test("a sign-out during a refresh waits for it and logs out the token it gives", async () => {
    const p = await signedIn();
    h.api.on("GET /chats", (entry) => ({ status: entry.headers.authorization === "Bearer a2" ? 200 : 401, body: { chats: [] } }));
    h.api.on("POST /auth/refresh", { hang: true });
    const pending = call(p.page, "/chats");
    await h.api.waitFor((entry) => entry.route === "POST /auth/refresh", "the refresh");
    const signingOut = p.page.evaluate(() => signOut());
    // The page is still signed in while it waits.
    assert.equal(await p.page.evaluate(() => state.access), "a1");
    await h.api.release("POST /auth/refresh", sessionAnswer("a2", "r2"));
    await signingOut;
    await pending;
    assert.deepEqual(await p.page.evaluate(() => [state.access, state.refresh, state.user]), [null, null, null]);
    assert.equal(await readStore(p.page), null);
    await waitForView(p.page, "view-auth");
    const logout = h.api.requests("POST /auth/logout");
    assert.deepEqual(logout.map((entry) => entry.body), [{ refreshToken: "r2" }]);
    assert.equal(logout[0].headers.authorization, undefined);
    assert.match(logout[0].headers["x-corvel-connection"], /^web_/);
    await p.close();
  });

  test("a refresh that outlasts the sign-out's wait: the held token is logged out, then the late one", async () => {
    const p = await signedIn();
    h.api.on("GET /chats", { status: 401 });
    h.api.on("POST /auth/refresh", { hang: true });
    const pending = call(p.page, "/chats");
    await h.api.waitFor((entry) => entry.route === "POST /auth/refresh", "the refresh");
    await p.page.evaluate(() => signOut());
    await h.api.release("POST /auth/refresh", sessionAnswer("late", "late"));
    const result = await pending;
    assert.deepEqual([result.error.name, result.error.message], ["AbortError", "The session ended."]);
    await h.api.waitFor(() => h.api.requests("POST /auth/logout").length === 2, "the late session's logout");
    assert.deepEqual(h.api.requests("POST /auth/logout").map((entry) => entry.body), [{ refreshToken: "r1" }, { refreshToken: "late" }]);
    assert.deepEqual(await p.page.evaluate(() => [state.access, state.refresh, state.user]), [null, null, null]);
    assert.equal(await readStore(p.page), null);
    await waitForView(p.page, "view-auth");
    await p.close();
  });

  test("a 401 for a token the page has replaced meanwhile replays with the current one, without a refresh", async () => {
    const p = await signedIn();
    h.api.on("GET /slow", (entry) => (entry.headers.authorization === "Bearer a2" ? { status: 200, body: { ok: 2 } } : { status: 401, delay: 300 }));
    h.api.on("GET /fast", (entry) => ({ status: entry.headers.authorization === "Bearer a2" ? 200 : 401, body: { ok: 1 } }));
    h.api.on("POST /auth/refresh", sessionAnswer("a2", "r2"));
    const results = await p.page.evaluate(() => Promise.all([request("/slow"), request("/fast")]));
    assert.deepEqual(results, [{ ok: 2 }, { ok: 1 }]);
    assert.equal(h.api.requests("POST /auth/refresh").length, 1);
    assert.deepEqual(h.api.requests("GET /slow").map((entry) => entry.headers.authorization), ["Bearer a1", "Bearer a2"]);
    await p.close();
  });
});

describe("session answers", () => {
  test("adopt takes complete session answers only", async () => {
    const p = await openPage(h, { waitFor: "view-auth" });
    const outcomes = await p.page.evaluate((user) => {
      const tryAdopt = (answer) => {
        try { adopt(answer); return ["adopted", state.access, localStorage.getItem(STORE)]; } catch (err) { return [err.message, state.access, localStorage.getItem(STORE)]; }
      };
      return [
        tryAdopt({ accessToken: "a", refreshToken: "", user }),
        tryAdopt({ accessToken: "a", refreshToken: "r" }),
        tryAdopt(["a", "r"]),
        tryAdopt({ accessToken: "a", refreshToken: "r", user, devCode: 123456 }),
        [state.devCode, state.entitlement],
        tryAdopt({ accessToken: "b", refreshToken: "s", user, entitlement: { isPro: true }, devCode: "654321" }),
        [state.devCode, state.entitlement],
      ];
    }, USER);
    assert.deepEqual(outcomes, [
      ["Something went wrong.", null, null],
      ["Something went wrong.", null, null],
      ["Something went wrong.", null, null],
      ["adopted", "a", JSON.stringify({ access: "a", refresh: "r" })],
      [null, null],
      ["adopted", "b", JSON.stringify({ access: "b", refresh: "s" })],
      ["654321", { isPro: true }],
    ]);
    await p.close();
  });
});
