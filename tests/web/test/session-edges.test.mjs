// The edges of a signed-in session: what a sign-in and a sign-out leave in the forms, a pair that
// another tab stored, answers that mean "not now", the page's own live events and what a
// returning person is shown once the service ended the session. Every request is checked for the
// token it carried, and the next user's page for anything of the one before.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { scriptAccounts, tokenOf } from "../lib/account-routes.mjs";
import { SERVICE_UNAVAILABLE, USER, readStore, sessionAnswer, storedSession } from "../lib/fixtures.mjs";
import { openPage, startHarness, waitForView } from "../lib/harness.mjs";
import { waitUntil } from "../lib/wait.mjs";
import { EVENTS, liveFrame } from "../lib/live-routes.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(async () => {
  await h.closePages();
  h.api.reset();
});

const ERIN = { ...USER, id: "u_erin", email: "erin@example.com", displayName: "Erin" };
const DANA = { ...USER, id: "u_dana", email: "dana@example.com", displayName: "Dana" };
const SESSION_ENDED = "Your session has ended. Sign in again to continue.";
const NOT_NOW = /429|502|503|504|401/;

const logouts = () => h.api.requests("POST /auth/logout").map((entry) => entry.body.refreshToken);
// The routes the page sent with `token` since the log entry `from`.
const sentWith = (token, from = 0) => h.api.log.slice(from).filter((entry) => tokenOf(entry) === token).map((entry) => entry.route);

async function until(condition, what) {
  await waitUntil(condition, what, { pollMs: 10 });
}

// A page that starts with Erin's stored pair (tE / rE), connected.
async function signedIn(options = {}) {
  const p = await openPage(h, { storage: storedSession("tE", "rE"), waitFor: "view-chat", ...options });
  await until(() => h.api.streams(EVENTS).length === 1, "the live stream");
  return p;
}

// What the sign-in family of forms holds, field by field.
function formValues(page) {
  return page.evaluate(() => Object.fromEntries(["email", "name", "password", "code", "mfa-login-code", "forgot-email", "forgot-code", "forgot-password", "confirm-input"]
    .map((id) => [id, $(id).value]).filter(([, value]) => value !== "")));
}

// What the sign-in view shows: its mode (the submit button) and its error line.
function signInView(page) {
  return page.evaluate(() => ({ submit: $("auth-submit").textContent, error: $("auth-error").textContent }));
}

async function typeSignIn(page, email, password) {
  if (await page.textContent("#auth-submit") !== "Sign in") await page.click("#auth-switch");
  await page.fill("#email", email);
  await page.fill("#password", password);
  await page.click("#auth-submit");
}

describe("credential fields", () => {
  // Each journey signs Erin in by e-mail, then ends her session its way.
  const endings = [
    { name: "a sign-out from settings", end: async (page) => {
      await page.click("#open-settings");
      await page.click("#s-signout");
    }, submit: "Create account", error: "" },
    { name: "a revoked session", end: () => h.api.push(EVENTS, liveFrame({ event: "session.revoked", data: {} })), submit: "Sign in", error: SESSION_ENDED },
    { name: "the account deleted in settings", end: async (page) => {
      h.api.once("DELETE /auth/me", { status: 204 });
      await page.click("#open-settings");
      await page.click("#s-delete");
      await page.fill("#confirm-input", "pw erin");
      await page.click("#confirm-submit");
    }, submit: "Create account", error: "" },
    { name: "a refused refresh", end: async (page) => {
      h.api.once("GET /projects", { status: 401 });
      await page.evaluate(() => loadProjects());
    }, submit: "Sign in", error: "Your session has ended." },
  ];
  for (const c of endings) {
    test(`after ${c.name} the sign-in form holds nothing of the person before`, async () => {
      scriptAccounts(h.api, { tE: ERIN, tD: DANA });
      const p = await openPage(h, { waitFor: "view-auth", allowErrors: [/401/] });
      const { page } = p;
      h.api.once("POST /auth/email/login", sessionAnswer("tE", "rE", ERIN));
      await typeSignIn(page, ERIN.email, "pw erin");
      await waitForView(page, "view-chat");
      assert.deepEqual(await formValues(page), {}, "the sign-in has done its job");
      await until(() => h.api.streams(EVENTS).length === 1, "Erin's live stream");
      await c.end(page);
      await waitForView(page, "view-auth");
      assert.deepEqual(await formValues(page), {});
      assert.deepEqual(await signInView(page), { submit: c.submit, error: c.error });
      // The next person signs in with nothing of Erin's in the request.
      h.api.once("POST /auth/email/login", sessionAnswer("tD", "rD", DANA));
      await typeSignIn(page, DANA.email, "pw dana");
      await waitForView(page, "view-chat");
      assert.deepEqual(h.api.requests("POST /auth/email/login").map((entry) => entry.body), [
        { email: ERIN.email, password: "pw erin" }, { email: DANA.email, password: "pw dana" }]);
      await page.waitForFunction(() => $("who").textContent === "Dana");
      await p.close();
    });
  }

  test("a failed attempt keeps the e-mail; a two-step sign-in empties the password at the challenge and the code once accepted", async () => {
    scriptAccounts(h.api, { tE: ERIN });
    const p = await openPage(h, { waitFor: "view-auth", allowErrors: [/401/] });
    const { page } = p;
    h.api.once("POST /auth/email/login", { status: 401, body: { error: { code: "invalid_credentials", message: "That email and password don't match." } } });
    await typeSignIn(page, ERIN.email, "typo");
    await page.waitForFunction(() => $("auth-error").textContent !== "");
    assert.equal(await page.inputValue("#email"), ERIN.email);

    h.api.once("POST /auth/email/login", { status: 200, body: { mfaRequired: true, challengeToken: "ch_1" } });
    await page.fill("#password", "pw erin");
    await page.click("#auth-submit");
    await waitForView(page, "view-mfa");
    assert.deepEqual(await formValues(page), { email: ERIN.email });
    h.api.once("POST /auth/mfa/verify", sessionAnswer("tE", "rE", ERIN));
    await page.fill("#mfa-login-code", "123456");
    await page.click("#mfa-login-submit");
    await waitForView(page, "view-chat");
    assert.deepEqual(await formValues(page), {});
    await p.close();
  });

  test("a password given to a confirmation leaves the dialog with its answer", async () => {
    scriptAccounts(h.api, { tE: ERIN });
    const p = await signedIn();
    const { page } = p;
    h.api.once("POST /auth/mfa/setup", { status: 200, body: { secret: "JBSWY3DP" } });
    h.api.on("GET /auth/mfa/status", { status: 200, body: { available: true, enabled: false } });
    await page.click("#open-settings");
    await page.click("#s-tab-security");
    await page.click("#s-mfa-setup");
    await page.fill("#confirm-input", "pw erin");
    await page.click("#confirm-submit");
    await page.waitForFunction(() => $("s-mfa-secret").textContent === "JBSWY3DP");
    assert.deepEqual(h.api.requests("POST /auth/mfa/setup").map((entry) => entry.body), [{ password: "pw erin" }]);
    assert.equal(await page.inputValue("#confirm-input"), "");
    await p.close();
  });
});

describe("a pair another tab stored", () => {
  // Another tab writes Dana's or Erin's renewed pair while this tab holds Erin's (tE / rE); the
  // check of the stored pair is answered by `check`. `after` is what this tab holds once the
  // check has been answered, `sees` who it then shows.
  const cases = [
    { name: "the same user: the renewed pair is taken in place", stored: ["tE2", "rE2"], check: { status: 200, body: { user: ERIN } }, held: ["tE2", "rE2"], sees: "Erin" },
    { name: "another user: this session ends and the page starts again as that user", stored: ["tD", "rD"], check: { status: 200, body: { user: DANA } }, held: ["tD", "rD"], sees: "Dana" },
    { name: "a check that cannot reach the service keeps the held pair", stored: ["tD", "rD"], check: { fail: true }, fails: true, held: ["tE", "rE"], sees: "Erin" },
    { name: "a check that meets a 503 keeps the held pair", stored: ["tD", "rD"], check: { status: 503 }, fails: true, held: ["tE", "rE"], sees: "Erin" },
    { name: "a check that meets a 429 keeps the held pair", stored: ["tD", "rD"], check: { status: 429, headers: { "retry-after": "1" } }, fails: true, held: ["tE", "rE"], sees: "Erin" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      scriptAccounts(h.api, { tE: ERIN, tE2: ERIN, tD: DANA });
      const p = await signedIn({ allowErrors: [NOT_NOW] });
      const { page } = p;
      const [access, refresh] = c.stored;
      // While the check fails, every check fails (the browser sends a GET again once on its own
      // when the connection is cut).
      let failing = Boolean(c.fails);
      const account = h.api.standing.get("GET /auth/me");
      h.api.on("GET /auth/me", (entry) => (failing && tokenOf(entry) === access ? c.check : account(entry)));
      // The check is slow: the page goes on with the pair it holds meanwhile.
      h.api.once("GET /auth/me", { hang: true });
      const mark = h.api.log.length;
      await page.evaluate(([a, r]) => {
        localStorage.setItem("corvel.session", JSON.stringify({ access: a, refresh: r }));
        dispatchEvent(new StorageEvent("storage", { key: "corvel.session" }));
      }, [access, refresh]);
      await until(() => h.api.requests("GET /auth/me").length === 2, "the stored pair's check");
      assert.equal(tokenOf(h.api.requests("GET /auth/me")[1]), access);
      assert.deepEqual(await page.evaluate(() => request("/chats").then((answer) => answer.chats.map((chat) => chat.id))), ["c_u_erin"]);
      assert.deepEqual(await page.evaluate(() => [state.access, state.refresh, $("who").textContent]), ["tE", "rE", "Erin"]);
      assert.deepEqual(sentWith(access, mark), ["GET /auth/me"]);

      await h.api.release("GET /auth/me", c.check);
      await page.waitForFunction(() => storedPairCheck === null);
      await page.waitForFunction(([a, who]) => state.access === a && $("who").textContent === who && !$("view-chat").classList.contains("hidden"), [c.held[0], c.sees]);
      assert.deepEqual(await page.evaluate(() => [state.access, state.refresh]), c.held);
      const listed = await page.evaluate(() => request("/chats").then((answer) => answer.chats.map((chat) => chat.id)));
      assert.deepEqual(listed, [c.sees === "Dana" ? "c_u_dana" : "c_u_erin"]);
      if (c.sees === "Dana") {
        await page.waitForFunction(() => state.chats.length === 1 && state.chats[0].id === "c_u_dana");
        assert.ok(!(await page.textContent("#chat-list")).includes("Erin"));
      }
      if (c.fails) {
        // Nothing but the check went out with the unknown token. Once the service answers again
        // the pair is checked once more, and this time it is Dana's.
        assert.ok(sentWith(access, mark).every((route) => route === "GET /auth/me"), sentWith(access, mark).join());
        const again = h.api.log.length;
        failing = false;
        await page.evaluate(() => monitorCorvelService());
        await page.waitForFunction(() => state.access === "tD" && $("who").textContent === "Dana");
        assert.deepEqual(sentWith("tE", again).filter((route) => route !== "GET /health"), []);
      }
      assert.deepEqual(logouts(), []);
      assert.equal(await readStore(page), JSON.stringify({ access, refresh }));
      await p.close();
    });
  }

  test("a refresh that finds another user's pair stored sends nothing with it but its check", async () => {
    scriptAccounts(h.api, { tE: ERIN, tD: DANA });
    const p = await signedIn();
    const { page } = p;
    const mark = h.api.log.length;
    // Storage holds Dana's pair before this tab has heard of it.
    await page.evaluate(() => localStorage.setItem("corvel.session", JSON.stringify({ access: "tD", refresh: "rD" })));
    h.api.once("GET /projects", { status: 401 });
    h.api.once("GET /auth/me", { hang: true });
    const load = page.evaluate(() => loadProjects());
    await until(() => h.api.requests("GET /auth/me").length === 2, "the stored pair's check");
    assert.deepEqual([tokenOf(h.api.requests("GET /auth/me")[1]), await page.evaluate(() => state.access)], ["tD", "tE"]);
    assert.deepEqual(sentWith("tD", mark), ["GET /auth/me"]);
    await h.api.release("GET /auth/me", { status: 200, body: { user: DANA } });
    // Dana's pair is another user's: Erin's session ends, its refresh token unspent, and the page
    // starts again as Dana.
    await page.waitForFunction(() => state.access === "tD" && $("who").textContent === "Dana");
    await load;
    assert.equal(h.api.requests("POST /auth/refresh").length, 0);
    assert.equal(await page.textContent("#chat-error"), "");
    await p.close();
  });
});

describe("answers that mean not now", () => {
  const answers = [
    { name: "429 with Retry-After", script: { status: 429, headers: { "retry-after": "1" }, body: { error: { code: "rate_limited", message: "Slow down for a moment." } } }, text: "Slow down for a moment.", retries: true },
    { name: "502", script: { status: 502, body: "<html>bad gateway</html>" }, text: SERVICE_UNAVAILABLE },
    { name: "503", script: { status: 503, body: { error: { code: "unavailable", message: "Back soon." } } }, text: "Back soon." },
    { name: "504", script: { status: 504 }, text: SERVICE_UNAVAILABLE },
  ];
  const refused = { status: 401, body: { error: { code: "unauthorized", message: "Sign in again." } } };
  // `start`: met by the start of a page with Erin's stored pair (tE / rE); otherwise by a signed-in
  // page's `act`. `held`: the pair kept.
  const kinds = [
    { name: "the start's account request", start: true, script: (s) => h.api.once("GET /auth/me", s) },
    { name: "the start's chat list", start: true, script: (s) => h.api.once("GET /chats", s) },
    { name: "the start's refresh", start: true, script: (s) => {
      h.api.once("GET /auth/me", refused);
      h.api.once("POST /auth/refresh", s);
    } },
    { name: "the start's account request right after a good refresh", start: true, held: ["tE2", "rE2"], script: (s) => {
      h.api.once("GET /auth/me", refused);
      h.api.once("POST /auth/refresh", sessionAnswer("tE2", "rE2", ERIN));
      h.api.once("GET /auth/me", s);
    } },
    { name: "a refresh in the session", script: (s) => {
      h.api.once("GET /projects", refused);
      h.api.once("POST /auth/refresh", s);
    }, act: (page) => page.evaluate(() => loadProjects()) },
    { name: "a focus re-read's refresh", script: (s) => {
      h.api.once("GET /auth/me", refused);
      h.api.once("POST /auth/refresh", s);
    }, act: (page) => page.evaluate(() => dispatchEvent(new Event("focus"))) },
    { name: "a question sent", script: (s) => h.api.once("POST /chats/c_u_erin/messages", s), act: async (page) => {
      await page.fill("#input", "Hello");
      await page.click("#send");
    } },
    { name: "a call in the session", script: (s) => h.api.once("GET /billing/usage", s), act: async (page) => {
      await page.evaluate(() => openSettings("usage"));
      await page.waitForFunction(() => $("s-usage-error").textContent !== "");
      await page.click("#s-close");
    } },
  ];
  for (const kind of kinds) {
    for (const answer of answers) {
      test(`${kind.name} that meets a ${answer.name} keeps the session and says why`, async () => {
        scriptAccounts(h.api, { tE: ERIN, tE2: ERIN });
        h.api.on("GET /billing/usage", { status: 200, body: { credits: { unit: "answer", balance: 3 } } });
        const [access, refresh] = kind.held || ["tE", "rE"];
        let p;
        if (kind.start) {
          kind.script(answer.script);
          // Every text the unavailable view's detail shows: after a Retry-After of a second the
          // page may have tried again and gone on before a read of the view could see it.
          const init = () => {
            window.engineDetails = [];
            new MutationObserver(() => {
              const text = document.getElementById("local-engine-detail")?.textContent;
              if (text && window.engineDetails.at(-1) !== text) window.engineDetails.push(text);
            }).observe(document, { childList: true, subtree: true, characterData: true });
          };
          p = await openPage(h, { storage: storedSession("tE", "rE"), init, allowErrors: [NOT_NOW] });
          await p.page.waitForFunction((text) => window.engineDetails.includes(text), answer.text);
        } else {
          p = await signedIn({ allowErrors: [NOT_NOW] });
          // Every text the error line shows (a Retry-After's probe may clear it again soon).
          await p.page.evaluate(() => {
            window.errorTexts = [];
            new MutationObserver(() => window.errorTexts.push($("chat-error").textContent)).observe($("chat-error"), { childList: true });
          });
          kind.script(answer.script);
          await kind.act(p.page);
          await p.page.waitForFunction((text) => window.errorTexts.includes(text), answer.text);
          await waitForView(p.page, "view-chat");
        }
        const { page } = p;
        assert.deepEqual(await page.evaluate(() => [state.access, state.refresh]), [access, refresh]);
        assert.equal(await readStore(page), JSON.stringify({ access, refresh }));
        assert.deepEqual(logouts(), []);
        if (kind.start) {
          // After its Retry-After the page tries again by itself; otherwise Try again does.
          if (!answer.retries) await page.click("#local-engine-retry");
          await waitForView(page, "view-chat");
          await page.waitForFunction(() => $("who").textContent === "Erin" && state.chats.length === 1);
        } else if (answer.retries) {
          // The probe that the Retry-After set finds the service answering and clears the line.
          await page.waitForFunction(() => $("chat-error").textContent === "" && !$("input").disabled);
        }
        assert.ok(h.api.log.every((entry) => [null, "tE", "tE2"].includes(tokenOf(entry))), "every request carried Erin's tokens");
        await p.close();
      });
    }
  }

  test("a Retry-After reads as seconds or a date, within a second and a minute", async () => {
    const p = await openPage(h, { waitFor: "view-auth" });
    const now = Date.parse("2026-12-17T12:00:00Z");
    const cases = [
      ["5", 5000], [" 12 ", 12000], ["0", 1000], ["3600", 60000], ["Thu, 17 Dec 2026 12:00:30 GMT", 30000],
      ["Thu, 17 Dec 2026 11:00:00 GMT", 1000], ["-1", null], ["1.5", null], ["soon", null], ["", null], [null, null],
    ];
    for (const [value, expected] of cases) {
      assert.equal(await p.page.evaluate(([v, t]) => retryAfterMs(v, t), [value, now]), expected, String(value));
    }
    await p.close();
  });

  test("the live stream waits for its Retry-After before it connects again", async () => {
    scriptAccounts(h.api, { tE: ERIN });
    h.api.once(EVENTS, { status: 429, headers: { "retry-after": "20" } });
    const p = await openPage(h, { storage: storedSession("tE", "rE"), clock: true, waitFor: "view-chat", allowErrors: [NOT_NOW] });
    const { page } = p;
    await until(() => h.api.requests(EVENTS).length === 1 && h.api.requests(EVENTS)[0].answered, "the refused connection");
    // The back-off alone would connect again after about a second.
    await page.clock.runFor(19000);
    assert.equal(h.api.requests(EVENTS).length, 1);
    await page.clock.runFor(1500);
    await until(() => h.api.streams(EVENTS).length === 1, "the stream opened again");
    assert.deepEqual(await page.evaluate(() => [state.access, $("chat-error").textContent]), ["tE", ""]);
    await p.close();
  });
});

describe("the page's own live events", () => {
  for (const event of ["session.revoked", "account.deleted"]) {
    test(`${event} carrying this page's connection id changes nothing; from elsewhere it ends the session`, async () => {
      scriptAccounts(h.api, { tE: ERIN });
      const p = await signedIn();
      const { page } = p;
      const own = await page.evaluate(() => live.connectionId);
      h.api.push(EVENTS, liveFrame({ event, data: { origin: own } }));
      h.api.push(EVENTS, liveFrame({ event: "user.updated", data: { user: { ...ERIN, displayName: "Erin R" }, origin: "web_other" } }));
      await page.waitForFunction(() => $("who").textContent === "Erin R");
      assert.deepEqual(await page.evaluate(() => [state.access, live.stopped]), ["tE", false]);
      assert.equal(await readStore(page), JSON.stringify({ access: "tE", refresh: "rE" }));
      h.api.push(EVENTS, liveFrame({ event, data: { origin: "web_other" } }));
      await waitForView(page, "view-auth");
      assert.equal(await readStore(page), null);
      await p.close();
    });
  }

  test("turning on the authenticator, whose revoke of the other sessions echoes here, keeps this window and its recovery codes", async () => {
    scriptAccounts(h.api, { tE: ERIN, tE2: ERIN });
    const p = await signedIn();
    const { page } = p;
    h.api.on("GET /auth/mfa/status", { status: 200, body: { available: true, enabled: false } });
    h.api.once("POST /auth/mfa/setup", { status: 200, body: { secret: "JBSWY3DP" } });
    h.api.once("POST /auth/mfa/enable", (entry) => {
      h.api.push(EVENTS, liveFrame({ event: "session.revoked", data: { origin: entry.headers["x-corvel-connection"] } }));
      return { status: 200, body: { recoveryCodes: ["AAAA-1111", "BBBB-2222"], accessToken: "tE2", refreshToken: "rE2", user: ERIN } };
    });
    await page.click("#open-settings");
    await page.click("#s-tab-security");
    await page.click("#s-mfa-setup");
    await page.fill("#confirm-input", "pw erin");
    await page.click("#confirm-submit");
    await page.fill("#s-mfa-code", "123456");
    await page.click("#s-mfa-enable");
    await page.waitForFunction(() => $("s-mfa-recovery-codes").textContent === "AAAA-1111BBBB-2222");
    h.api.push(EVENTS, liveFrame({ event: "user.updated", data: { user: { ...ERIN, displayName: "Erin R" } } }));
    await page.waitForFunction(() => $("who").textContent === "Erin R");
    assert.deepEqual(await page.evaluate(() => [state.access, $("s-mfa-recovery-codes").textContent, $("s-mfa-code").value]), ["tE2", "AAAA-1111BBBB-2222", ""]);
    assert.equal(await readStore(page), JSON.stringify({ access: "tE2", refresh: "rE2" }));
    await p.close();
  });
});

describe("what a returning person is shown", () => {
  const other = { origin: "web_other" };
  // `stored`: the pair the page starts with (null: none); `end`: what ends the signed-in session.
  const cases = [
    { name: "a session revoked elsewhere", end: () => h.api.push(EVENTS, liveFrame({ event: "session.revoked", data: other })), submit: "Sign in", error: SESSION_ENDED },
    { name: "an account deleted elsewhere", end: () => h.api.push(EVENTS, liveFrame({ event: "account.deleted", data: other })), submit: "Create account", error: "" },
    { name: "a refresh refused with the service's word", end: (page) => {
      h.api.once("GET /projects", { status: 401 });
      return page.evaluate(() => loadProjects());
    }, submit: "Sign in", error: "Your session has ended." },
    { name: "a refresh refused with an unfit word", end: (page) => {
      h.api.once("GET /projects", { status: 401 });
      h.api.once("POST /auth/refresh", { status: 401, body: { error: { code: "invalid_refresh", message: "refused by localhost" } } });
      return page.evaluate(() => loadProjects());
    }, submit: "Sign in", error: SESSION_ENDED },
    { name: "a start with an expired stored session", stored: ["tX", "rX"], submit: "Sign in", error: "Your session has ended." },
    { name: "a start with a stored token alone that is refused", stored: ["tX", null], submit: "Sign in", error: "Sign in again." },
    { name: "a start with no stored session", stored: null, submit: "Create account", error: "" },
    { name: "a start whose account request answers 500", stored: ["tE", "rE"], me: { status: 500 }, submit: "Create account", error: "" },
  ];
  for (const c of cases) {
    test(`${c.name}: the ${c.submit === "Sign in" ? "sign-in" : "sign-up"} form${c.error ? " says why" : ""}`, async () => {
      scriptAccounts(h.api, { tE: ERIN });
      if (c.me) h.api.once("GET /auth/me", c.me);
      let p;
      if (c.end) {
        p = await signedIn({ allowErrors: [/401/] });
        await c.end(p.page);
        await waitForView(p.page, "view-auth");
      } else {
        const storage = c.stored ? { "corvel.session": JSON.stringify({ access: c.stored[0], refresh: c.stored[1] }) } : undefined;
        p = await openPage(h, { storage, waitFor: "view-auth", allowErrors: [/401|500/] });
      }
      assert.deepEqual(await signInView(p.page), { submit: c.submit, error: c.error });
      assert.equal(await readStore(p.page), null);
      await p.close();
    });
  }
});
