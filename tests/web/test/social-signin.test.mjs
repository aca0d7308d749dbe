// Google and Apple sign-in in a browser (the fake provider scripts on their own origin) and the
// desktop device flow through the system's browser (the fake bridge records open_external_url).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, screenshotPath, startHarness, waitForView } from "../lib/harness.mjs";
import { DESKTOP_STORE, SERVICE_UNAVAILABLE, USER, health, readStore, sessionAnswer } from "../lib/fixtures.mjs";
import { DEVICE_PENDING, deviceStart } from "../lib/live-routes.mjs";
import { APPLE_SCRIPT, GOOGLE_SCRIPT } from "../lib/provider-scripts.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => {
  h.api.reset();
  h.providers.reset();
});

const BOTH = { googleClientId: "g-client.apps", appleServicesId: "app.corvel.test.web" };
const NOTES = {
  neither: "Google and Apple sign-in are temporarily unavailable. Use email instead.",
  noGoogle: "Google sign-in is temporarily unavailable. You can use Apple or email.",
  noApple: "Apple sign-in isn't available yet. You can use Google or email.",
};
const UNVERIFIED = { ...USER, emailVerified: false };

// The provider buttons as drawn once their set-up has settled. The set-up loads the provider
// scripts first, so the view is read when it shows the expected state, or after a limit far above
// any real load; a view that never gets there is returned as it stands and fails the comparison.
async function providerView(page, expected) {
  await page.evaluate(() => {
    window.readProviderView = () => ({
      note: $("provider-note").classList.contains("hidden") ? null : $("provider-note").textContent,
      google: $("google-btn").querySelector(".fake-google") ? "provider"
        : $("google-desktop") ? ($("google-desktop").disabled ? "disabled" : "enabled") : "none",
      apple: $("apple-btn").disabled ? "disabled" : "enabled",
      visible: [$("google-btn"), $("apple-btn")].every((el) => el.getClientRects().length > 0),
    });
  });
  await page.waitForFunction((want) => JSON.stringify(window.readProviderView()) === JSON.stringify(want),
    expected, { timeout: 60_000 }).catch(() => {});
  return page.evaluate(() => window.readProviderView());
}

// Signs in by e-mail as an unverified user and signs out again from the verification view: the
// sign-out sets the provider buttons up afresh.
async function signInAndOut(page) {
  h.api.once("POST /auth/email/signup", sessionAnswer("a9", "r9", UNVERIFIED));
  await page.fill("#email", "ada@example.com");
  await page.fill("#password", "secret 1");
  await page.click("#auth-submit");
  await waitForView(page, "view-verify");
  await page.click("#verify-signout");
  await waitForView(page, "view-auth");
}

describe("sign-in with Google and Apple in a browser", () => {
  test("availability: the health flags and the public identifiers decide; buttons stay visible", async () => {
    const cases = [
      { name: "both", settings: BOTH, configured: {}, expected: { note: null, google: "provider", apple: "enabled" } },
      { name: "health without either", settings: BOTH, configured: { googleSignIn: false, appleSignIn: false }, expected: { note: NOTES.neither, google: "disabled", apple: "disabled" } },
      { name: "no Apple Services ID", settings: { googleClientId: "g-client.apps" }, configured: {}, expected: { note: NOTES.noApple, google: "provider", apple: "disabled" } },
      { name: "no Google client id", settings: { appleServicesId: "app.corvel.test.web" }, configured: {}, expected: { note: NOTES.noGoogle, google: "disabled", apple: "enabled" } },
    ];
    for (const c of cases) {
      h.providers.reset();
      h.api.on("GET /health", { status: 200, body: health({ configured: c.configured }) });
      const p = await openPage(h, { settings: c.settings, waitFor: "view-auth" });
      const want = { ...c.expected, visible: true };
      assert.deepEqual(await providerView(p.page, want), want, c.name);
      // An unavailable provider's script is never loaded.
      assert.equal(h.providers.requests(GOOGLE_SCRIPT), c.expected.google === "provider" ? 1 : 0, c.name);
      assert.equal(h.providers.requests(APPLE_SCRIPT), c.expected.apple === "enabled" ? 1 : 0, c.name);
      if (c.name === "health without either") await p.page.screenshot({ path: screenshotPath("sign-in-providers-unavailable.png") });
      await p.close();
    }
  });

  test("Google: the provider's button, its credential exchanged for a session", async () => {
    h.api.on("POST /auth/google", sessionAnswer("ag", "rg"));
    const p = await openPage(h, { settings: BOTH, waitFor: "view-auth" });
    const { page } = p;
    await page.waitForSelector("#google-btn .fake-google");
    await page.screenshot({ path: screenshotPath("sign-in-providers.png") });
    // The button is as wide as the card's content, at most 380 pixels.
    const seen = await page.evaluate(() => {
      const box = $("google-btn").closest(".auth-box");
      const style = getComputedStyle(box);
      return { ...window.__fakeProviders, content: box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) };
    });
    assert.deepEqual(seen.googleInit, { client_id: "g-client.apps" });
    const { width, ...options } = seen.googleButton;
    assert.deepEqual(options, { theme: "filled_black", size: "large", shape: "rectangular", text: "continue_with" });
    assert.equal(width, Math.floor(Math.min(380, seen.content)));
    await page.evaluate(() => { window.__fakeGoogle = { credential: "cred-123" }; });
    await page.click("#google-btn .fake-google");
    await waitForView(page, "view-chat");
    const [exchange] = h.api.requests("POST /auth/google");
    assert.deepEqual(exchange.body, { idToken: "cred-123" });
    assert.equal(exchange.headers.authorization, undefined);
    assert.equal(await readStore(page), JSON.stringify({ access: "ag", refresh: "rg" }));
    await p.close();
  });

  test("Apple: init options, the token exchange, and what each failure shows", async () => {
    h.api.on("POST /auth/apple", sessionAnswer("aa", "ra"));
    const p = await openPage(h, { settings: BOTH, waitFor: "view-auth" });
    const { page } = p;
    await page.waitForFunction(() => !$("apple-btn").disabled);
    assert.deepEqual(await page.evaluate(() => window.__fakeProviders.appleInit),
      { clientId: "app.corvel.test.web", scope: "name email", redirectURI: p.origin + "/app", usePopup: true });
    const failures = [
      { fake: { error: { error: "popup_closed_by_user" } }, shown: "" },
      { fake: { error: { error: "user_cancelled_authorize" } }, shown: "" },
      { fake: { error: { error: "popup_blocked_by_browser" } }, shown: "popup_blocked_by_browser" },
      { fake: { error: { message: "Apple could not reach localhost" } }, shown: "Apple sign-in didn't complete." },
      { fake: { answer: { authorization: {} } }, shown: "Apple didn't return a token." },
    ];
    for (const [n, c] of failures.entries()) {
      await page.evaluate((fake) => { window.__fakeApple = fake; $("auth-error").textContent = "stale"; }, c.fake);
      await page.click("#apple-btn");
      await page.waitForFunction((count) => window.__fakeProviders.appleSignIns === count, n + 1);
      await page.waitForFunction((text) => $("auth-error").textContent === text, c.shown);
    }
    assert.equal(h.api.requests("POST /auth/apple").length, 0);
    await page.evaluate(() => { window.__fakeApple = { answer: { authorization: { id_token: "apple-id" }, user: { name: { firstName: "Ada" } } } }; });
    await page.click("#apple-btn");
    await waitForView(page, "view-chat");
    const [exchange] = h.api.requests("POST /auth/apple");
    assert.deepEqual(exchange.body, { identityToken: "apple-id", fullName: { firstName: "Ada" } });
    assert.equal(exchange.headers.authorization, undefined);
    await p.close();
  });

  test("a refused token shows the service's message, an unfit one the generic sentence", async () => {
    h.api.once("POST /auth/google", { status: 403, body: { error: { code: "forbidden", message: "This Google account is not allowed." } } });
    h.api.once("POST /auth/google", { status: 403, body: { error: { code: "forbidden", message: "google_client_ids mismatch" } } });
    const p = await openPage(h, { settings: BOTH, waitFor: "view-auth" });
    const { page } = p;
    await page.click("#google-btn .fake-google");
    await page.waitForFunction(() => $("auth-error").textContent === "This Google account is not allowed.");
    await page.click("#google-btn .fake-google");
    await page.waitForFunction(() => $("auth-error").textContent === "Something went wrong.");
    assert.equal(await readStore(page), null);
    await waitForView(page, "view-auth");
    await p.close();
  });

  test("a script that fails to load counts as unavailable, and a later set-up loads it", async () => {
    h.providers.on(GOOGLE_SCRIPT, { status: 500 });
    h.providers.on(APPLE_SCRIPT, { status: 500 });
    const p = await openPage(h, { settings: BOTH, waitFor: "view-auth" });
    const { page } = p;
    // The sign-in view shows before both scripts have failed; the note is written once they have.
    await page.waitForFunction(() => !$("provider-note").classList.contains("hidden"));
    const neither = { note: NOTES.neither, google: "disabled", apple: "disabled", visible: true };
    assert.deepEqual(await providerView(page, neither), neither);
    h.providers.reset();
    await signInAndOut(page);
    await page.waitForFunction(() => $("provider-note").classList.contains("hidden"));
    const bothReady = { note: null, google: "provider", apple: "enabled", visible: true };
    assert.deepEqual(await providerView(page, bothReady), bothReady);
    assert.equal(h.providers.requests(GOOGLE_SCRIPT), 1);
    await p.close();
  });

  test("a Google script that never defines its object: 40 checks, then the disabled fallback", async () => {
    h.providers.on(GOOGLE_SCRIPT, { status: 200, body: "/* defines nothing */" });
    const p = await openPage(h, { settings: BOTH, waitFor: "view-auth", clock: true });
    const { page } = p;
    await page.waitForFunction(() => !$("apple-btn").disabled);
    // 39 waits of 50 ms between the 40 checks.
    await page.clock.runFor(39 * 50 - 1);
    assert.equal(await page.evaluate(() => $("provider-note").textContent), "");
    await page.clock.runFor(1);
    const noGoogle = { note: NOTES.noGoogle, google: "disabled", apple: "enabled", visible: true };
    assert.deepEqual(await providerView(page, noGoogle), noGoogle);
    await p.close();
  });
});

// The bytes of a Base64url text without padding.
function fromBase64Url(text) {
  return Buffer.from(text.replace(/-/g, "+").replace(/_/g, "/"), "base64");
}

// Counts the token polls in the page: when each was sent (fake time) and how many answers the
// page has read. Reading an answer and scheduling the next poll happen in one task, so once the
// count of read answers moves the next poll's timer is set and the clock may move on.
const POLL_PROBE = `(() => {
  const originalFetch = window.fetch;
  window.__polls = { sent: [], read: 0 };
  window.fetch = function (url, options) {
    const answer = originalFetch.call(this, url, options);
    if (!String(url).endsWith("/auth/device/token")) return answer;
    window.__polls.sent.push(Date.now());
    return answer.then((response) => {
      const text = response.text.bind(response);
      response.text = () => text().finally(() => { window.__polls.read += 1; });
      return response;
    }, (err) => { window.__polls.read += 1; throw err; });
  };
})();`;

async function desktopSignInPage(options = {}) {
  const { init = "", ...rest } = options;
  const p = await openPage(h, {
    desktop: true, clock: true, settings: BOTH, waitFor: "view-auth",
    bridge: () => ({ ok: true, value: null }),
    init: POLL_PROBE + "\n" + init,
    ...rest,
  });
  await p.page.waitForFunction(() => $("google-desktop") && !$("google-desktop").disabled && !$("apple-btn").disabled);
  return p;
}

const polls = () => h.api.requests("POST /auth/device/token").length;

// Moves the fake clock to each expected poll time (ms after the browser was opened) in turn and
// checks that the poll comes then and not a millisecond earlier. Call it once the status line
// reads "Approve Corvel Desktop…": the first poll's timer is set by then.
async function expectPollsAt(page, times) {
  const base = await page.evaluate(() => window.__polls.sent.length);
  let now = 0;
  for (const [n, at] of times.entries()) {
    await page.clock.runFor(at - now - 1);
    assert.equal(await page.evaluate(() => window.__polls.sent.length), base + n, `no poll before ${at} ms`);
    await page.clock.runFor(1);
    await page.waitForFunction((count) => window.__polls.read === count, base + n + 1);
    now = at;
  }
  const sent = (await page.evaluate(() => window.__polls.sent)).slice(base);
  assert.deepEqual(sent.map((t) => t - sent[0]), times.map((t) => t - times[0]));
}

describe("desktop device sign-in", () => {
  test("success: PKCE, the start request, the browser address, a plain poll, then the chat view", async () => {
    for (const provider of ["google", "apple"]) {
      h.api.reset();
      h.api.on("POST /auth/device/start", deviceStart({ expiresIn: 30, pollInterval: 1 }));
      h.api.once("POST /auth/device/token", DEVICE_PENDING);
      h.api.once("POST /auth/device/token", { status: 200, body: { status: "pending" } });
      h.api.once("POST /auth/device/token", sessionAnswer("ad", "rd"));
      h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
      const p = await desktopSignInPage();
      const { page, calls } = p;
      await page.click(provider === "google" ? "#google-desktop" : "#apple-btn");
      await page.waitForFunction(() => $("auth-error").textContent === "Approve Corvel Desktop in your browser. This window will continue automatically.");
      if (provider === "google") await page.screenshot({ path: screenshotPath("device-sign-in-waiting.png") });
      const [start] = h.api.requests("POST /auth/device/start");
      assert.equal(start.headers.authorization, undefined);
      assert.equal(start.body.client, "desktop");
      assert.match(start.body.deviceName, /^Corvel Desktop · \S/);
      const opened = calls.filter((call) => call.cmd === "open_external_url");
      assert.equal(opened.length, 1);
      const url = new URL(opened[0].args.url);
      assert.equal(url.origin + url.pathname, "https://corvel.test/device/approve");
      assert.deepEqual([...url.searchParams], [["request", "req_1"], ["from", "desktop"], ["preferredSignIn", provider]]);
      // pollInterval 1 gives polls 2 s apart, the first one 2 s after the browser opened.
      await expectPollsAt(page, [2000, 4000, 6000]);
      await waitForView(page, "view-chat");
      await page.waitForFunction(() => $("chat-announcer").textContent === "Corvel Desktop signed in.");
      const tokens = h.api.requests("POST /auth/device/token");
      for (const poll of tokens) {
        assert.equal(poll.headers.authorization, undefined);
        assert.equal(poll.headers["x-corvel-connection"], undefined);
        assert.equal(poll.headers["content-type"], "application/json");
        assert.deepEqual(Object.keys(poll.body), ["requestId", "deviceSecret", "codeVerifier"]);
      }
      const { requestId, deviceSecret, codeVerifier } = tokens[0].body;
      assert.deepEqual([requestId, deviceSecret], ["req_1", "secret_1"]);
      assert.match(codeVerifier, /^[A-Za-z0-9_-]{64}$/);
      assert.match(start.body.codeChallenge, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(fromBase64Url(start.body.codeChallenge).toString("hex"), createHash("sha256").update(codeVerifier).digest("hex"));
      assert.equal(fromBase64Url(codeVerifier).length, 48);
      assert.equal(await readStore(page, DESKTOP_STORE), JSON.stringify({ access: "ad", refresh: "rd" }));
      await p.close();
    }
  });

  test("deadline and interval: their minimums and defaults; expiry", async () => {
    const cases = [
      // expiresIn 30 is raised to 60 s: polls at 20, 40 and 60 s, then expiry.
      { start: { expiresIn: 30, pollInterval: 20 }, polls: [20000, 40000, 60000], expires: true },
      // Without expiresIn the deadline is 600 s.
      { start: { pollInterval: 300 }, polls: [300000, 600000], expires: true },
      // Missing, 0 or not a number: 3 s between polls.
      { start: {}, polls: [3000, 6000], expires: false },
      { start: { expiresIn: "30", pollInterval: 0 }, polls: [3000], expires: false },
      { start: { pollInterval: "5" }, polls: [3000], expires: false },
    ];
    for (const c of cases) {
      h.api.reset();
      h.api.on("POST /auth/device/start", deviceStart(c.start));
      h.api.on("POST /auth/device/token", DEVICE_PENDING);
      const p = await desktopSignInPage();
      const { page } = p;
      await page.click("#google-desktop");
      await page.waitForFunction(() => $("auth-error").textContent.startsWith("Approve Corvel Desktop"));
      await expectPollsAt(page, c.polls);
      if (c.expires) {
        await page.waitForFunction(() => $("auth-error").textContent === "Browser approval expired. Try again.");
        await page.clock.runFor(60000);
        assert.equal(polls(), c.polls.length, JSON.stringify(c.start));
      }
      await p.close();
    }
  });

  test("failures: each shows its sentence, and the buttons work again", async () => {
    const cases = [
      { name: "start unreachable", start: { fail: true }, shown: SERVICE_UNAVAILABLE },
      { name: "start refused with an unfit text", start: { status: 500, body: { error: { message: "fly.io proxy error" } } }, shown: "Couldn't open Google sign-in. Use email instead." },
      { name: "plain http address", start: deviceStart({ verificationUrl: "http://corvel.test/device" }), shown: "Corvel couldn't create a secure browser approval." },
      { name: "script address", start: deviceStart({ verificationUrl: "javascript:alert(1)//https://" }), shown: "Corvel couldn't create a secure browser approval." },
      { name: "no device secret", start: deviceStart({ deviceSecret: "" }), shown: "Corvel couldn't create a secure browser approval." },
      { name: "browser did not open", bridge: { ok: false, error: "No browser is set up." }, shown: "No browser is set up." },
      { name: "poll refused", token: { status: 400, body: { error: { code: "access_denied", message: "The approval was declined." } } }, shown: "The approval was declined." },
      { name: "poll refused without a message", token: { status: 410, body: "<html>gone</html>" }, shown: "Browser sign-in didn't complete." },
      { name: "poll refused with an unfit message", token: { status: 400, body: { error: { message: "quota exceeded on localhost" } } }, shown: "Browser sign-in didn't complete." },
      { name: "approved without a complete session", token: { status: 200, body: { accessToken: "x", user: USER } }, shown: "Something went wrong." },
    ];
    let bridgeAnswer = null;
    const p = await desktopSignInPage({ bridge: () => bridgeAnswer || { ok: true, value: null } });
    const { page } = p;
    for (const c of cases) {
      h.api.on("POST /auth/device/start", c.start || deviceStart({ pollInterval: 2 }));
      h.api.on("POST /auth/device/token", c.token || DEVICE_PENDING);
      bridgeAnswer = c.bridge;
      await page.evaluate(() => { $("auth-error").textContent = ""; });
      // Each case is a new flow: the previous one has ended.
      await page.click("#google-desktop");
      if (c.token) {
        await page.waitForFunction(() => $("auth-error").textContent.startsWith("Approve Corvel Desktop"));
        await expectPollsAt(page, [2000]);
      }
      await page.waitForFunction((text) => $("auth-error").textContent === text, c.shown).catch(async (err) => {
        throw new Error(`${c.name}: ${await page.textContent("#auth-error")} (${err.message})`);
      });
      assert.equal(await readStore(page, DESKTOP_STORE), null, c.name);
      assert.equal(await page.evaluate(() => desktopDeviceSignIn.active), false, c.name);
    }
    await p.close();
  });

  test("a second click during a flow does nothing; a sign-out ends the flow quietly and frees the buttons", async () => {
    h.api.on("POST /auth/device/start", deviceStart({ pollInterval: 10 }));
    h.api.on("POST /auth/device/token", sessionAnswer("late", "late"));
    const p = await desktopSignInPage();
    const { page } = p;
    await page.click("#google-desktop");
    await page.waitForFunction(() => $("auth-error").textContent.startsWith("Approve Corvel Desktop"));
    await page.click("#apple-btn");
    await page.click("#google-desktop");
    assert.equal(h.api.requests("POST /auth/device/start").length, 1);
    await signInAndOut(page);
    await page.clock.runFor(30000);
    await page.click("#google-desktop");
    await h.api.waitFor(() => h.api.requests("POST /auth/device/start").length === 2, "the new flow's start");
    // The first flow made no poll after the sign-out, and adopted nothing.
    assert.equal(polls(), 0);
    assert.equal(await readStore(page, DESKTOP_STORE), null);
    await p.close();
  });

  test("the device name: the platform, cut to 100 characters, or \"computer\"", async () => {
    const p = await desktopSignInPage({
      init: `Object.defineProperty(Navigator.prototype, "platform", { get: () => window.__platform ?? "" });`,
    });
    h.api.on("POST /auth/device/start", { status: 500 });
    for (const [n, [platform, expected]] of [
      ["Linux x86_64", "Corvel Desktop · Linux x86_64"],
      ["", "Corvel Desktop · computer"],
      ["p".repeat(200), "Corvel Desktop · " + "p".repeat(83)],
    ].entries()) {
      await p.page.evaluate((value) => { window.__platform = value; }, platform);
      await p.page.click("#google-desktop");
      await h.api.waitFor(() => h.api.requests("POST /auth/device/start").length === n + 1, "the start request");
      const start = h.api.requests("POST /auth/device/start")[n];
      assert.equal(start.body.deviceName, expected);
      await p.page.waitForFunction(() => !desktopDeviceSignIn.active);
    }
    await p.close();
  });
});
