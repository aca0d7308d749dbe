// E-mail sign-up, verification, two-step codes, password reset and the stored session.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, screenshotPath, startHarness, waitForView } from "../lib/harness.mjs";
import { USER, readStore, sessionAnswer, storedSession } from "../lib/fixtures.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

const UNVERIFIED = { ...USER, emailVerified: false };

describe("e-mail sign-in", () => {
  test("sign-up, then verification by a pasted code (one request), then the chat view", async () => {
    h.api.on("POST /auth/email/signup", { status: 200, body: { accessToken: "a1", refreshToken: "r1", user: UNVERIFIED, devCode: "123456" } });
    h.api.on("POST /auth/email/verify", { status: 200, body: { user: USER, entitlement: { freeMessagesRemaining: 15 } }, delay: 100 });
    const p = await openPage(h, { waitFor: "view-auth" });
    const { page } = p;
    await page.screenshot({ path: screenshotPath("sign-in.png") });
    await page.fill("#name", "  Ada  ");
    await page.fill("#email", " ada@example.com ");
    await page.fill("#password", "secret 1");
    await page.click("#auth-submit");
    await waitForView(page, "view-verify");
    assert.deepEqual(h.api.requests("POST /auth/email/signup")[0].body, { email: "ada@example.com", password: "secret 1", displayName: "Ada" });
    assert.equal(h.api.requests("POST /auth/email/signup")[0].headers.authorization, undefined);
    assert.equal(await page.textContent("#verify-notice"), "Development code: 123456");
    await page.screenshot({ path: screenshotPath("verification.png") });
    await page.focus("#code");
    await page.evaluate(() => {
      const code = $("code");
      code.value = "12a345678";
      code.dispatchEvent(new Event("input", { bubbles: true }));
      code.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await waitForView(page, "view-chat");
    const verifies = h.api.requests("POST /auth/email/verify");
    assert.equal(verifies.length, 1);
    assert.deepEqual(verifies[0].body, { code: "123456" });
    assert.equal(verifies[0].headers.authorization, "Bearer a1");
    assert.equal(await page.evaluate(() => state.devCode), null);
    await page.waitForFunction(() => !$("quota").classList.contains("hidden"));
    assert.equal(await readStore(page), JSON.stringify({ access: "a1", refresh: "r1" }));
    // The verification view held the focus; the message box has it now.
    await page.waitForFunction(() => document.activeElement === $("input"));
    await p.close();
  });

  test("resend: development code or the plain notice; a wrong code empties the field", async () => {
    h.api.on("GET /auth/me", { status: 200, body: { user: UNVERIFIED } });
    h.api.once("POST /auth/email/resend", { status: 200, body: { devCode: "654321" } });
    h.api.once("POST /auth/email/resend", { status: 200, body: {} });
    h.api.on("POST /auth/email/verify", { status: 400, body: { error: { code: "bad_code", message: "That code is not right." } } });
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-verify" });
    const { page } = p;
    await page.click("#verify-resend");
    await page.waitForFunction(() => $("verify-notice").textContent === "Development code: 654321");
    await page.click("#verify-resend");
    await page.waitForFunction(() => $("verify-notice").textContent === "A new code is on its way.");
    assert.deepEqual(h.api.requests("POST /auth/email/resend")[0].body, {});
    await page.fill("#code", "111111");
    await page.waitForFunction(() => $("verify-error").textContent === "That code is not right.");
    assert.equal(await page.inputValue("#code"), "");
    await p.close();
  });

  test("sign-in with a two-step challenge stores nothing until the code is accepted", async () => {
    h.api.on("POST /auth/email/login", { status: 200, body: { mfaRequired: true, challengeToken: " ch_1 " } });
    const p = await openPage(h, { waitFor: "view-auth" });
    const { page } = p;
    await page.click("#auth-switch");
    assert.equal(await page.textContent("#auth-submit"), "Sign in");
    assert.equal(await page.getAttribute("#password", "autocomplete"), "current-password");
    assert.equal(await page.isVisible("#name-field"), false);
    await page.fill("#email", "ada@example.com");
    await page.fill("#password", "pw");
    await page.click("#auth-submit");
    await waitForView(page, "view-mfa");
    assert.deepEqual(h.api.requests("POST /auth/email/login")[0].body, { email: "ada@example.com", password: "pw" });
    assert.equal(await readStore(page), null);

    // Wrong codes: the service's fit message, else the form's own sentence (the field is selected).
    h.api.once("POST /auth/mfa/verify", { status: 400, body: { error: { code: "bad", message: "Wrong code." } } });
    h.api.once("POST /auth/mfa/verify", { status: 400, body: { error: { code: "bad", message: "" } } });
    await page.fill("#mfa-login-code", "000000");
    await page.click("#mfa-login-submit");
    await page.waitForFunction(() => $("mfa-login-error").textContent === "Wrong code.");
    await page.click("#mfa-login-submit");
    await page.waitForFunction(() => $("mfa-login-error").textContent === "That code didn't work. Try the current code.");
    assert.equal(await page.evaluate(() => $("mfa-login-code").selectionEnd - $("mfa-login-code").selectionStart), 6);

    h.api.on("POST /auth/mfa/verify", sessionAnswer("a9", "r9"));
    await page.fill("#mfa-login-code", " RECOVERY-1 ");
    await page.click("#mfa-login-submit");
    await waitForView(page, "view-chat");
    const last = h.api.requests("POST /auth/mfa/verify").at(-1);
    assert.deepEqual(last.body, { challengeToken: "ch_1", code: "RECOVERY-1" });
    assert.equal(last.headers.authorization, undefined);
    assert.equal(await readStore(page), JSON.stringify({ access: "a9", refresh: "r9" }));
    assert.equal(await page.evaluate(() => state.mfaChallenge), null);
    await page.waitForFunction(() => document.activeElement === $("input"));
    await p.close();
  });

  test("password reset in two stages lands on sign-in with the e-mail", async () => {
    h.api.on("POST /auth/password/forgot", { status: 200, body: { devCode: "424242" } });
    h.api.once("POST /auth/password/reset", { status: 400, body: { error: { code: "bad", message: "That code has expired." } } });
    h.api.on("POST /auth/password/reset", { status: 204 });
    const p = await openPage(h, { waitFor: "view-auth" });
    const { page } = p;
    await page.click("#auth-switch");
    await page.fill("#email", " ada@example.com ");
    await page.click("#auth-forgot");
    await waitForView(page, "view-forgot");
    assert.equal(await page.inputValue("#forgot-email"), "ada@example.com");
    assert.equal(await page.textContent("#forgot-submit"), "Send code");
    await page.click("#forgot-submit");
    await page.waitForFunction(() => $("forgot-submit").textContent === "Set new password");
    assert.equal(await page.textContent("#forgot-sub"), "If ada@example.com has an account, a code is on its way.");
    assert.equal(await page.textContent("#forgot-notice"), "Dev code: 424242");
    await page.evaluate(() => {
      $("forgot-code").value = "12ab3456789";
      $("forgot-code").dispatchEvent(new Event("input", { bubbles: true }));
    });
    assert.equal(await page.inputValue("#forgot-code"), "123456");
    assert.equal(h.api.requests("POST /auth/password/reset").length, 0, "the reset code does not submit by itself");
    await page.fill("#forgot-password", "new pass 1");
    await page.click("#forgot-submit");
    await page.waitForFunction(() => $("forgot-error").textContent === "That code has expired.");
    assert.equal(await page.textContent("#forgot-submit"), "Set new password");
    await page.click("#forgot-submit");
    await waitForView(page, "view-auth");
    assert.deepEqual(h.api.requests("POST /auth/password/reset").at(-1).body, { email: "ada@example.com", code: "123456", password: "new pass 1" });
    assert.deepEqual(await page.evaluate(() => ({ mode: state.mode, email: $("email").value, password: $("password").value })),
      { mode: "login", email: "ada@example.com", password: "" });
    await p.close();
  });

  test("the session survives a reload, and sign-out clears storage", async () => {
    h.api.on("POST /auth/email/signup", sessionAnswer("a1", "r1"));
    const p = await openPage(h, { waitFor: "view-auth" });
    const { page } = p;
    await page.fill("#email", "ada@example.com");
    await page.fill("#password", "pw");
    await page.click("#auth-submit");
    await waitForView(page, "view-chat");
    await page.waitForFunction(() => document.activeElement === $("input"));
    h.api.on("GET /auth/me", (entry) => (entry.headers.authorization === "Bearer a1" ? { status: 200, body: { user: USER } } : { status: 401 }));
    await page.reload();
    await waitForView(page, "view-chat");
    assert.equal(await readStore(page), JSON.stringify({ access: "a1", refresh: "r1" }));
    await page.evaluate(() => signOut());
    await waitForView(page, "view-auth");
    assert.equal(await readStore(page), null);
    await p.close();
  });

  // The page checks nothing itself: the fields' own markup rules hold the form back, and the
  // browser puts the focus on the first field that breaks them.
  test("an empty or malformed form of the sign-in family is not sent", async () => {
    const CASES = [
      // [view, mode, {field: value}, submit button, field that holds it back, route]
      ["view-auth", "signup", { email: "", password: "secret 1" }, "auth-submit", "email", "POST /auth/email/signup"],
      ["view-auth", "signup", { email: "not an address", password: "secret 1" }, "auth-submit", "email", "POST /auth/email/signup"],
      ["view-auth", "login", { email: "ada@example.com", password: "" }, "auth-submit", "password", "POST /auth/email/login"],
      ["view-forgot", null, { "forgot-email": "ada@" }, "forgot-submit", "forgot-email", "POST /auth/password/forgot"],
      ["view-verify", null, { code: "" }, "verify-submit", "code", "POST /auth/email/verify"],
      ["view-mfa", null, { "mfa-login-code": "" }, "mfa-login-submit", "mfa-login-code", "POST /auth/mfa/verify"],
    ];
    const p = await openPage(h, { waitFor: "view-auth" });
    const { page } = p;
    await page.evaluate(() => {
      window.submits = 0;
      document.addEventListener("submit", () => { window.submits += 1; }, true);
    });
    for (const [view, mode, fields, submit, invalid, route] of CASES) {
      await page.evaluate(([v, m]) => { if (m) setMode(m); show(v); }, [view, mode]);
      for (const [id, value] of Object.entries(fields)) await page.fill("#" + id, value);
      await page.click("#" + submit);
      const got = await page.evaluate(() => ({ submits: window.submits, focused: document.activeElement.id }));
      assert.deepEqual(got, { submits: 0, focused: invalid }, `${view} ${JSON.stringify(fields)}`);
      assert.equal(h.api.requests(route).length, 0, route);
    }
    await p.close();
  });

  test("stored text that is not JSON is ignored", async () => {
    const p = await openPage(h, { storage: { "corvel.session": "{not json" }, waitFor: "view-auth" });
    assert.equal(await p.page.textContent("#auth-submit"), "Create account");
    assert.equal(h.api.requests("GET /auth/me").length, 0);
    await p.close();
  });
});
