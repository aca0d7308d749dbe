// The settings dialog: pages and keys, usage, two-step security, the account; device approval.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { MFA_ON, scriptAccount } from "../lib/account-routes.mjs";
import { DESKTOP_STORE, readStore, sessionAnswer, storedSession, USER } from "../lib/fixtures.mjs";
import { openPage, screenshotPath, startHarness, waitForView } from "../lib/harness.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

async function signedIn({ user, mfa, entitlement, ...options } = {}) {
  scriptAccount(h.api, { user, mfa, entitlement });
  return openPage(h, { storage: storedSession(), waitFor: "view-chat", ...options });
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).classList.contains("hidden"), id);
const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

function tabsOf(page) {
  return page.evaluate(() => ["account", "usage", "security"].map((p) => {
    const tab = $("s-tab-" + p);
    return [p, tab.classList.contains("active"), tab.getAttribute("aria-selected"), tab.tabIndex, !$("s-panel-" + p).classList.contains("hidden")];
  }).filter((row) => row[1]).map((row) => row.join(" ")));
}

// Answers the open confirmation with a value.
async function answerConfirm(page, value) {
  await page.waitForFunction(() => !$("confirm-dialog").classList.contains("hidden"));
  if (value !== undefined) await page.fill("#confirm-input", value);
  await page.click("#confirm-submit");
}

describe("settings pages", () => {
  test("the account page, the tabs and their keys", async () => {
    const p = await signedIn();
    const { page } = p;
    await page.click("#open-settings");
    await page.waitForFunction(() => !$("settings").classList.contains("hidden"));
    assert.deepEqual(await page.evaluate(() => [$("s-email").textContent, $("s-plan").textContent, $("s-name").value, $("s-delete").textContent]),
      ["ada@example.com", "Free · 9/15 left", "Ada", "Delete account"]);
    assert.equal(await shown(page, "s-admin-section"), false);
    assert.equal(await shown(page, "s-tab-desktop"), false);
    assert.deepEqual(await tabsOf(page), ["account true true 0 true"]);
    await page.screenshot({ path: screenshotPath("settings-account.png") });

    await page.focus("#s-tab-account");
    const keys = [["ArrowRight", "usage"], ["ArrowDown", "security"], ["ArrowRight", "account"], ["ArrowLeft", "security"],
      ["ArrowUp", "usage"], ["Home", "account"], ["End", "security"]];
    for (const [key, pageName] of keys) {
      await page.keyboard.press(key);
      assert.deepEqual(await tabsOf(page), [`${pageName} true true 0 true`], key);
      assert.equal(await focusedId(page), "s-tab-" + pageName, key);
    }
    await page.click("#s-tab-usage");
    assert.deepEqual(await tabsOf(page), ["usage true true 0 true"]);
    await page.waitForFunction(() => $("s-usage-summary").textContent.includes("12"));
    await page.screenshot({ path: screenshotPath("settings-usage.png") });

    // A click on the backdrop closes the dialog and focus goes back to the settings button.
    await page.mouse.click(5, 5);
    assert.equal(await shown(page, "settings"), false);
    assert.equal(await focusedId(page), "open-settings");
    // A click event passed as the page opens the account page.
    await page.evaluate(() => openSettings(new MouseEvent("click")));
    assert.deepEqual(await tabsOf(page), ["account true true 0 true"]);
    await p.close();
  });

  test("full access plan, the admin section and a user without e-mail", async () => {
    const p = await signedIn({ user: { id: "u_9", isAdmin: true }, entitlement: { isPro: true } });
    await p.page.evaluate(() => openSettings("nowhere"));
    assert.deepEqual(await p.page.evaluate(() => [$("s-email").textContent, $("s-plan").textContent, $("s-name").value]), ["—", "Full access", ""]);
    for (const id of ["s-admin-section", "s-admin", "s-health", "s-models"]) assert.equal(await shown(p.page, id), true, id);
    await p.close();
  });

  test("usage drawing cases", async () => {
    const p = await signedIn();
    const { page } = p;
    const cases = [
      { credits: { unit: "answer", balance: 1 }, value: "1", label: "answer available", granted: "0", purchases: "Not available yet" },
      { credits: { unit: "answer", balance: null, granted: 5, spent: 2, purchasable: true }, value: "Unlimited", label: "Full access", granted: "5", purchases: "Available" },
      { credits: { unit: "token", balance: -4, granted: "lots" }, value: "0", label: "credits available", granted: "0", purchases: "Not available yet" },
      { credits: { balance: "12", unlimited: true }, value: "Unlimited", label: "Full access", granted: "0", purchases: "Not available yet" },
      { credits: { balance: 7, spent: NaN }, value: "7", label: "credits available", granted: "0", purchases: "Not available yet" },
    ];
    for (const c of cases) {
      const seen = await page.evaluate((credits) => {
        state.usage = { credits, activity: [] };
        renderUsage();
        const figures = [...document.querySelectorAll("#s-usage-summary .usage-figure b")].map((b) => b.textContent);
        return { value: document.querySelector(".usage-balance-value").textContent, label: document.querySelector(".usage-balance-label").textContent, figures, activity: $("s-usage-activity").textContent };
      }, c.credits);
      assert.deepEqual(seen, { value: c.value, label: c.label, figures: [c.granted, seen.figures[1], c.purchases], activity: "No usage activity yet." }, JSON.stringify(c.credits));
      assert.doesNotMatch(seen.figures.join(" "), /NaN/);
    }
    const rows = await page.evaluate(() => {
      state.usage = { credits: { balance: 3 }, activity: [
        { amount: 20, reason: "<img src=x>", createdAt: "2026-12-01T09:05:00Z" },
        { amount: -1, kind: "answer", createdAt: "garbage" },
        { amount: "x" }, "not a row",
      ] };
      renderUsage();
      return [...document.querySelectorAll(".usage-row")].map((r) => [r.querySelector(".usage-reason").textContent, r.querySelector(".usage-time").textContent !== "", r.querySelector(".usage-amount").className, r.querySelector(".usage-amount").textContent]);
    });
    assert.deepEqual(rows, [["<img src=x>", true, "usage-amount granted", "+20"], ["answer", false, "usage-amount spent", "-1"], ["Corvel usage", false, "usage-amount granted", "0"]]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#s-usage-activity img").length), 0);
    assert.equal(await page.evaluate(() => { state.usage = null; renderUsage(); return $("s-usage-summary").textContent; }), "Loading usage…");
    assert.equal(await page.evaluate(() => usageDate("nope")), "");

    // A failed load: the fallback sentence, the button enabled again.
    h.api.on("GET /billing/usage", { status: 500, body: { error: { code: "x", message: "billing backend down" } } });
    await page.evaluate(() => openSettings("usage"));
    await page.waitForFunction(() => $("s-usage-error").textContent !== "");
    assert.equal(await text(page, "s-usage-error"), "Couldn't load usage right now.");
    assert.equal(await page.evaluate(() => $("s-usage-refresh").disabled), false);
    await p.close();
  });
});

describe("two-step security", () => {
  for (const withPassword of [true, false]) {
    test(`setup ${withPassword ? "with" : "without"} a password, then turn on`, async () => {
      const p = await signedIn({ user: { ...USER, hasPassword: withPassword } });
      const { page } = p;
      h.api.on("POST /auth/mfa/setup", { status: 200, body: { secret: "JBSW <b>Y3DP</b>", otpauthUrl: "otpauth://x" } });
      await page.evaluate(() => openSettings("security"));
      await page.waitForFunction(() => $("s-mfa-status").textContent.includes("Authenticator is off"));
      await page.screenshot({ path: screenshotPath("settings-security.png") });
      await page.click("#s-mfa-setup");
      if (withPassword) {
        assert.equal(await text(page, "confirm-title"), "Add an authenticator?");
        await answerConfirm(page, "hunter2");
      }
      await page.waitForFunction(() => !$("s-mfa-enrollment").classList.contains("hidden"));
      assert.deepEqual(h.api.requests("POST /auth/mfa/setup")[0].body, withPassword ? { password: "hunter2" } : {});
      assert.equal(await text(page, "s-mfa-secret"), "JBSW <b>Y3DP</b>");
      assert.equal(await shown(page, "s-mfa-setup"), false);
      await page.waitForFunction(() => document.activeElement === $("s-mfa-code"));
      await page.screenshot({ path: screenshotPath("settings-security-setup.png") });

      // A wrong code: the fallback sentence, the field selected.
      h.api.once("POST /auth/mfa/enable", { status: 400, body: { error: { code: "bad_code" } } });
      await page.fill("#s-mfa-code", "123456");
      await page.click("#s-mfa-enable");
      await page.waitForFunction(() => $("s-mfa-error").textContent !== "");
      assert.equal(await text(page, "s-mfa-error"), "That code didn't work. Try the current code.");
      assert.deepEqual(h.api.requests("POST /auth/mfa/enable")[0].body, { code: "123456" });

      h.api.once("POST /auth/mfa/enable", { status: 200, body: { recoveryCodes: ["aaaa-1111", "", 7, "<i>bbbb</i>"], ...sessionAnswer("a2", "r2").body } });
      await page.click("#s-mfa-enable");
      await page.waitForFunction(() => !$("s-mfa-recovery").classList.contains("hidden"));
      const seen = await page.evaluate(() => ({
        codes: [...document.querySelectorAll("#s-mfa-recovery-codes code")].map((c) => c.textContent),
        status: $("s-mfa-status").textContent, enabled: $("s-mfa-status").classList.contains("enabled"),
        actions: !$("s-mfa-actions").classList.contains("hidden"), enrollment: !$("s-mfa-enrollment").classList.contains("hidden"),
        announcer: $("chat-announcer").textContent, access: state.access, secret: $("s-mfa-secret").textContent,
      }));
      assert.deepEqual(seen, { codes: ["aaaa-1111", "<i>bbbb</i>"], status: "Authenticator is on2 recovery codes remaining.", enabled: true, actions: true, enrollment: false, announcer: "Authenticator security turned on.", access: "a2", secret: "" });
      assert.match(await readStore(page), /"a2"/);
      await page.screenshot({ path: screenshotPath("settings-security-codes.png") });

      // Copying: granted, then refused.
      await page.evaluate(() => { window.copied = []; navigator.clipboard.writeText = (t) => { window.copied.push(t); return Promise.resolve(); }; });
      await page.click("#s-mfa-copy-recovery");
      await page.waitForFunction(() => $("s-mfa-copy-recovery").textContent === "Copied");
      assert.deepEqual(await page.evaluate(() => window.copied), ["aaaa-1111\n<i>bbbb</i>"]);
      await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error("denied")); });
      await page.click("#s-mfa-copy-recovery");
      await page.waitForFunction(() => $("s-mfa-copy-recovery").textContent === "Select and copy");

      // Leaving the page forgets the codes; they are never stored.
      await page.click("#s-tab-account");
      assert.equal(await page.evaluate(() => $("s-mfa-recovery-codes").innerHTML + $("s-mfa-recovery").className), "recovery-card hidden");
      assert.doesNotMatch(await page.evaluate(() => JSON.stringify(localStorage) + JSON.stringify(sessionStorage)), /aaaa-1111|JBSW/);
      await p.close();
    });
  }

  test("turn on with a partial session: not adopted, the codes still shown; sign-out clears the setup key", async () => {
    const p = await signedIn({ user: { ...USER, hasPassword: false } });
    const { page } = p;
    h.api.on("POST /auth/mfa/setup", { status: 200, body: { secret: "KEY1" } });
    h.api.on("POST /auth/mfa/enable", { status: 200, body: { recoveryCodes: ["c-1"], accessToken: "half" } });
    await page.evaluate(() => openSettings("security"));
    await page.click("#s-mfa-setup");
    await page.waitForFunction(() => $("s-mfa-secret").textContent === "KEY1");
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error("denied")); });
    await page.click("#s-mfa-copy");
    await page.waitForFunction(() => $("s-mfa-copy").textContent === "Select and copy");
    await page.fill("#s-mfa-code", "654321");
    await page.click("#s-mfa-enable");
    await page.waitForFunction(() => !$("s-mfa-recovery").classList.contains("hidden"));
    assert.deepEqual(await page.evaluate(() => [state.access, $("s-mfa-error").textContent, $("s-mfa-recovery-codes").textContent]), ["a1", "", "c-1"]);
    assert.doesNotMatch(await readStore(page), /half/);

    // A second setup, then sign-out: the key leaves the page.
    await page.evaluate(() => { state.mfa = { available: true, enabled: false }; renderMfa(); });
    await page.click("#s-mfa-setup");
    await page.waitForFunction(() => $("s-mfa-secret").textContent === "KEY1");
    await page.evaluate(() => signOutLocal());
    assert.deepEqual(await page.evaluate(() => [$("s-mfa-secret").textContent, $("s-mfa-recovery-codes").textContent, state.mfaEnrollment]), ["", "", null]);
    await p.close();
  });

  test("new recovery codes and turning it off", async () => {
    const p = await signedIn({ mfa: MFA_ON });
    const { page } = p;
    await page.evaluate(() => openSettings("security"));
    await page.waitForFunction(() => $("s-mfa-status").textContent.includes("8 recovery codes remaining."));
    assert.deepEqual(await page.evaluate(() => [!$("s-mfa-actions").classList.contains("hidden"), $("s-mfa-setup").classList.contains("hidden")]), [true, true]);

    // Dismissed: nothing is sent.
    await page.click("#s-mfa-regenerate");
    await page.waitForFunction(() => !$("confirm-dialog").classList.contains("hidden"));
    assert.equal(await text(page, "confirm-title"), "Create new recovery codes?");
    await page.click("#confirm-cancel");
    h.api.on("POST /auth/mfa/recovery-codes", { status: 200, body: { recoveryCodes: ["n1", "n2", "n3"] } });
    await page.click("#s-mfa-regenerate");
    await answerConfirm(page, " 111222 ");
    await page.waitForFunction(() => $("s-mfa-status").textContent.includes("3 recovery codes remaining."));
    assert.equal(h.api.requests("POST /auth/mfa/recovery-codes").length, 1);
    assert.deepEqual(h.api.requests("POST /auth/mfa/recovery-codes")[0].body, { code: "111222" });
    assert.equal(await text(page, "s-mfa-recovery-codes"), "n1n2n3");

    h.api.once("POST /auth/mfa/disable", { status: 400, body: {} });
    await page.click("#s-mfa-disable");
    await answerConfirm(page, "999000");
    assert.equal(await text(page, "confirm-title"), "Confirm removal");
    await answerConfirm(page, "pw");
    await page.waitForFunction(() => $("s-mfa-error").textContent !== "");
    assert.equal(await text(page, "s-mfa-error"), "Couldn't remove authenticator security.");

    h.api.on("POST /auth/mfa/disable", { status: 200, body: sessionAnswer("a3", "r3").body });
    await page.click("#s-mfa-disable");
    await answerConfirm(page, "999000");
    await answerConfirm(page, "pw");
    await page.waitForFunction(() => $("s-mfa-status").textContent.includes("Authenticator is off"));
    assert.deepEqual(h.api.requests("POST /auth/mfa/disable")[1].body, { code: "999000", password: "pw" });
    assert.deepEqual(await page.evaluate(() => [state.access, $("chat-announcer").textContent, $("s-mfa-recovery").classList.contains("hidden"), !$("s-mfa-setup").classList.contains("hidden")]),
      ["a3", "Authenticator security removed.", true, true]);
    await p.close();
  });

  test("a status that cannot be read and an unavailable service", async () => {
    const p = await signedIn({ mfa: { available: false, recoveryCodesRemaining: "many" } });
    await p.page.evaluate(() => openSettings("security"));
    await p.page.waitForFunction(() => $("s-mfa-status").textContent.includes("unavailable"));
    assert.equal(await text(p.page, "s-mfa-status"), "Authenticator is unavailableThis server does not offer authenticator security yet.");
    assert.equal(await shown(p.page, "s-mfa-setup"), false);
    h.api.on("GET /auth/mfa/status", { status: 503, body: {} });
    await p.page.click("#s-tab-account");
    await p.page.click("#s-tab-security");
    await p.page.waitForFunction(() => $("s-mfa-error").textContent !== "");
    assert.equal(await text(p.page, "s-mfa-error"), "Couldn't check security right now.");
    await p.close();
  });
});

describe("account page", () => {
  test("display name saved; a failure stays in the error line", async () => {
    const p = await signedIn();
    const { page } = p;
    h.api.once("PATCH /auth/me", { status: 400, body: { error: { code: "bad", message: "That name is too long." } } });
    await page.evaluate(() => openSettings());
    await page.fill("#s-name", "  Countess  ");
    await page.click("#s-save");
    await page.waitForFunction(() => $("s-error").textContent !== "");
    assert.equal(await text(page, "s-error"), "That name is too long.");
    h.api.on("PATCH /auth/me", { status: 200, body: { user: { ...USER, displayName: "Countess" } } });
    await page.click("#s-save");
    await page.waitForFunction(() => $("settings").classList.contains("hidden"));
    assert.deepEqual(h.api.requests("PATCH /auth/me")[1].body, { displayName: "Countess" });
    assert.equal(await text(page, "who"), "Countess");
    await p.close();
  });

  test("deletion asks for the password, then signs out", async () => {
    const p = await signedIn({ user: { ...USER, hasPassword: false } });
    const { page } = p;
    h.api.on("DELETE /auth/me", { status: 204 });
    await page.evaluate(() => openSettings());
    await page.click("#s-delete");
    await page.waitForFunction(() => !$("confirm-dialog").classList.contains("hidden"));
    assert.deepEqual(await page.evaluate(() => [$("confirm-title").textContent, $("confirm-input").type, $("confirm-submit").textContent]),
      ["Delete your Corvel account?", "password", "Delete permanently"]);
    await page.click("#confirm-submit");
    assert.equal(await text(page, "confirm-error"), "Enter a value to continue.");
    await answerConfirm(page, "secret");
    await waitForView(page, "view-auth");
    assert.deepEqual(h.api.requests("DELETE /auth/me")[0].body, { password: "secret" });
    assert.equal(await readStore(page), null);
    assert.equal(await shown(page, "settings"), false);
    await p.close();
  });

  test("deletion on the desktop boots the page again", async () => {
    scriptAccount(h.api);
    h.api.on("DELETE /auth/me", { status: 204 });
    const p = await openPage(h, { desktop: true, storage: storedSession("a1", "r1", DESKTOP_STORE), waitFor: "view-chat", bridge: () => ({ ok: true, value: null }) });
    const { page } = p;
    const healthBefore = h.api.requests("GET /health").length;
    await page.evaluate(() => openSettings());
    assert.equal(await shown(page, "s-tab-desktop"), true);
    await page.click("#s-delete");
    await answerConfirm(page, "secret");
    await h.api.waitFor((e) => e.route === "GET /health" && h.api.requests("GET /health").length > healthBefore);
    await waitForView(page, "view-auth");
    assert.equal(await readStore(page, DESKTOP_STORE), null);
    await p.close();
  });
});

describe("device approval", () => {
  const ID = "dev_abcdefgh";
  const path = `/app.html?x=1&device=${ID}&y=2#frag`;
  const pending = (patch = {}) => ({ status: 200, body: { request: { client: "terminal", deviceName: "build box", status: "pending", expiresAt: "2026-12-16T08:00:00Z", ...patch } } });
  const address = (page) => page.evaluate(() => location.pathname + location.search + location.hash);

  test("pending: approved only on the click; the address cleaned", async () => {
    h.api.on(`GET /auth/device/${ID}`, pending());
    h.api.on(`POST /auth/device/${ID}/approve`, { status: 200, body: { ok: true } });
    const p = await signedIn({ path });
    const { page } = p;
    await page.waitForFunction(() => !$("device-approve").disabled);
    const seen = await page.evaluate(() => [$("device-details").querySelector("strong").textContent, $("device-details").textContent, $("device-approve").textContent, $("device-mfa-field").classList.contains("hidden")]);
    assert.equal(seen[0], "build box");
    assert.match(seen[1], /Corvel Terminal · expires .+Signed in as ada@example\.com\./);
    assert.deepEqual(seen.slice(2), ["Approve device", true]);
    assert.equal(h.api.requests(`POST /auth/device/${ID}/approve`).length, 0);
    await page.screenshot({ path: screenshotPath("device-pending.png") });
    await page.click("#device-approve");
    await page.waitForFunction(() => $("device-deny").textContent === "Done");
    assert.deepEqual(h.api.requests(`POST /auth/device/${ID}/approve`)[0].body, {});
    assert.deepEqual(await page.evaluate(() => [$("device-approve").textContent, $("device-approve").disabled, document.querySelector("#device-details [role=status]").textContent]),
      ["Approved", true, "ConnectedYou can return to the installed Corvel app."]);
    assert.equal(await address(page), "/app.html?x=1&y=2#frag");
    await page.screenshot({ path: screenshotPath("device-connected.png") });
    await page.click("#device-deny");
    assert.equal(await shown(page, "device-approval"), false);
    await p.close();
  });

  test("request states, a hostile name, the desktop client", async () => {
    const cases = [
      { request: { status: "approved", client: "desktop", deviceName: "<img src=x onerror=alert(1)>" }, name: "<img src=x onerror=alert(1)>", button: "Approved", note: "This device is already approved." },
      { request: { status: "expired", deviceName: "", expiresAt: "soon" }, name: "Corvel Desktop", button: "Unavailable", note: "This connection request is no longer active." },
    ];
    for (const c of cases) {
      h.api.on(`GET /auth/device/${ID}`, { status: 200, body: { request: c.request } });
      const p = await signedIn({ path: `/app.html?deviceRequest=${ID}` });
      const { page } = p;
      await page.waitForFunction(() => $("device-approve").textContent !== "Approve device");
      const seen = await page.evaluate(() => ({ name: $("device-details").querySelector("strong").textContent, text: $("device-details").textContent, button: $("device-approve").textContent, disabled: $("device-approve").disabled, imgs: $("device-details").querySelectorAll("img").length }));
      assert.equal(seen.name, c.name);
      assert.ok(seen.text.endsWith(c.note), seen.text);
      assert.doesNotMatch(seen.text, /expires/);
      assert.deepEqual([seen.button, seen.disabled, seen.imgs], [c.button, true, 0]);
      await page.screenshot({ path: screenshotPath(`device-${c.button.toLowerCase()}.png`) });
      // Closing keeps the path and drops the parameter.
      await page.click("#device-close");
      assert.equal(await address(page), "/app.html");
      await p.close();
    }
  });

  test("an invalid request", async () => {
    h.api.on(`GET /auth/device/${ID}`, { status: 410, body: {} });
    const p = await signedIn({ path });
    const { page } = p;
    await page.waitForFunction(() => $("device-error").textContent !== "");
    assert.deepEqual(await page.evaluate(() => [$("device-details").textContent, $("device-error").textContent, $("device-approve").disabled]),
      ["Request unavailableStart a new connection from the installed app.", "This device request is invalid or has expired.", true]);
    await page.screenshot({ path: screenshotPath("device-invalid.png") });
    await page.mouse.click(5, 5);
    assert.equal(await shown(page, "device-approval"), false);
    assert.equal(await address(page), "/app.html?x=1&y=2#frag");
    await p.close();
  });

  test("a two-step code required; the older route after a 404; a failure", async () => {
    h.api.on(`GET /auth/device/${ID}`, pending({ client: "desktop" }));
    h.api.once(`POST /auth/device/${ID}/approve`, { status: 404, body: {} });
    h.api.once("POST /auth/device/approve", { status: 400, body: { error: { code: "x" } } });
    const p = await signedIn({ path, mfa: { ...MFA_ON, currentSessionVerified: false } });
    const { page } = p;
    await page.waitForFunction(() => !$("device-approve").disabled);
    assert.equal(await shown(page, "device-mfa-field"), true);
    await page.screenshot({ path: screenshotPath("device-code.png") });
    await page.click("#device-approve");
    assert.equal(await text(page, "device-error"), "Enter the current authenticator code to approve this device.");
    assert.equal(await focusedId(page), "device-mfa-code");
    assert.equal(h.api.log.filter((e) => e.method === "POST" && e.path.includes("/device/")).length, 0);

    await page.fill("#device-mfa-code", "424242");
    await page.click("#device-approve");
    await page.waitForFunction(() => $("device-error").textContent !== "");
    assert.equal(await text(page, "device-error"), "Couldn't approve this device.");
    assert.equal(await page.evaluate(() => $("device-approve").disabled), false);
    assert.deepEqual(h.api.requests(`POST /auth/device/${ID}/approve`)[0].body, { mfaCode: "424242" });
    assert.deepEqual(h.api.requests("POST /auth/device/approve")[0].body, { device: ID, mfaCode: "424242" });

    h.api.once(`POST /auth/device/${ID}/approve`, { status: 404, body: {} });
    h.api.once("POST /auth/device/approve", { status: 200, body: {} });
    await page.click("#device-approve");
    await page.waitForFunction(() => $("device-deny").textContent === "Done");
    assert.equal(await shown(page, "device-mfa-field"), false);
    assert.equal(await address(page), "/app.html?x=1&y=2#frag");
    await p.close();
  });

  test("not opened for an unverified e-mail", async () => {
    const p = await signedIn({ path, user: { ...USER, emailVerified: false }, waitFor: "view-verify" });
    assert.equal(await shown(p.page, "device-approval"), false);
    assert.equal(h.api.requests(`GET /auth/device/${ID}`).length, 0);
    await p.close();
  });
});
