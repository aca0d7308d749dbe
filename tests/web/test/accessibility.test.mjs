// Every view and dialog of the page checked by axe-core with every rule, the experimental ones
// included, in both colour schemes, in the browser and in the desktop frame: no violation at all.
// A button that waits on its load is disabled, which axe leaves out of its contrast rule, so its
// text is measured with axe's own colour functions.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { after, afterEach, before, test } from "node:test";
import { ADMIN, scriptAccount } from "../lib/account-routes.mjs";
import { chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { desktopProgram } from "../lib/fake-desktop.mjs";
import { DESKTOP_STORE, storedSession } from "../lib/fixtures.mjs";
import { openPage, startHarness } from "../lib/harness.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const SCHEMES = ["light", "dark"];

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

const loadAxe = (page) => page.evaluate((source) => { if (!window.axe) (0, eval)(source); }, AXE);

// The violations of the page as it stands, in both schemes.
async function check(page, view) {
  const found = [];
  await loadAxe(page);
  for (const scheme of SCHEMES) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    const violations = await page.evaluate(async () => {
      const every = Object.fromEntries(window.axe.getRules().filter((r) => !r.tags.includes("wcag2aaa")).map((r) => [r.ruleId, { enabled: true }]));
      const result = await window.axe.run(document, { rules: every, resultTypes: ["violations"] });
      return result.violations.flatMap((v) => v.nodes.map((n) => {
        const data = n.any.concat(n.all, n.none).map((c) => c.data).find((d) => d && d.contrastRatio) || {};
        return `${v.impact} ${v.id} at ${n.target.join(" ")}${data.contrastRatio ? ` (${data.fgColor} on ${data.bgColor}, ${data.contrastRatio}:1)` : ""}`;
      }));
    });
    found.push(...violations.map((v) => `${view} (${scheme}): ${v}`));
  }
  return found;
}

// The contrast of a disabled button's text in both schemes, below 4.5:1 only.
async function disabledContrast(page, view, selector) {
  const found = [];
  await loadAxe(page);
  for (const scheme of SCHEMES) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    const measured = await page.evaluate((sel) => {
      const node = document.querySelector(sel);
      window.axe.setup(document);
      try {
        const { color } = window.axe.commons;
        const background = color.getBackgroundColor(node, []);
        const foreground = color.getForegroundColor(node, false, background);
        return { disabled: node.disabled, ratio: Math.round(color.getContrast(background, foreground) * 100) / 100 };
      } finally {
        window.axe.teardown();
      }
    }, selector);
    assert.ok(measured.disabled, `${view}: ${selector} waits disabled`);
    if (!(measured.ratio >= 4.5)) found.push(`${view} (${scheme}): ${selector} at ${measured.ratio}:1`);
  }
  return found;
}

const settle = (page, condition, arg) => page.waitForFunction(condition, arg);

// The signed-out views, each as it first shows and with its lines filled.
async function signedOutViews(page, frame) {
  const VIEWS = [
    ["loading", () => show("view-loading")],
    ["unavailable", () => show("view-local-engine")],
    ["sign-up", () => { setMode("signup"); show("view-auth"); }],
    ["sign-in", () => { setMode("login"); show("view-auth"); }],
    ["sign-in, refused", () => { $("auth-error").textContent = "That email and password don't match."; }],
    ["reset", () => showForgot()],
    ["verification", () => { show("view-verify"); $("verify-notice").textContent = "Development code: 123456"; $("verify-error").textContent = "That code didn't work."; }],
    ["two-step code", () => { show("view-mfa"); $("mfa-login-error").textContent = "That code didn't work."; }],
  ];
  const found = [];
  for (const [name, enter] of VIEWS) {
    await page.evaluate(enter);
    found.push(...(await check(page, `${frame}: ${name}`)));
    if (name === "reset") {
      await page.fill("#forgot-email", "ada@example.com");
      await page.click("#forgot-submit");
      await settle(page, () => $("forgot-submit").textContent === "Set new password" && $("forgot-notice").textContent !== "");
      found.push(...(await check(page, `${frame}: reset, second step`)));
    }
  }
  return found;
}

test("the signed-out views, in the browser and in the desktop frame, where a narrow window has its own colours", async () => {
  h.api.on("POST /auth/password/forgot", { status: 200, body: { devCode: "123456" } });
  const found = [];
  const FRAMES = [["browser", false, undefined], ["desktop", true, undefined], ["desktop, narrow", true, { width: 390, height: 844 }]];
  for (const [frame, desktop, viewport] of FRAMES) {
    const p = await openPage(h, { desktop, viewport, waitFor: "view-auth" });
    found.push(...(await signedOutViews(p.page, frame)));
    await p.close();
  }
  assert.deepEqual(found, []);
});

test("the chat view, its drawer and every dialog", async () => {
  scriptAccount(h.api, { user: ADMIN });
  h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1", { preview: "Steps" }), chatRecord("c3", { preview: "Older" })] } });
  h.api.on("GET /chats/c1/messages", messagePage([
    { id: "m1", role: "user", content: "How do I start?", status: "complete" },
    { id: "m2", role: "assistant", content: "## Steps\n\n1. Open **the folder**.\n\n2. Run `make`.\n\n```sh\nmake all\n```\nSee [the guide](https://docs.example.test/).", status: "complete" },
  ]));
  h.api.on("POST /chats", { status: 200, body: { chat: chatRecord("c2", { title: null }) } });
  h.api.on("POST /auth/mfa/setup", { status: 200, body: { secret: "JBSWY3DPEHPK3PXP", otpauthUrl: "otpauth://totp/Corvel:ada?secret=JBSWY3DPEHPK3PXP" } });
  h.api.on("POST /auth/mfa/enable", { status: 200, body: { recoveryCodes: Array.from({ length: 8 }, (_, i) => `code-${i}`) } });
  const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
  const { page } = p;
  await settle(page, () => document.querySelector(".msg.assistant .msg-body ol") && !$("input").disabled);
  const found = [...(await check(page, "chat with an answer"))];

  await page.click("#new-chat");
  await settle(page, () => document.querySelector(".thread-empty"));
  found.push(...(await check(page, "new chat")));

  await page.setViewportSize({ width: 760, height: 900 });
  await page.click("#open-drawer");
  await settle(page, () => document.body.classList.contains("drawer"));
  found.push(...(await check(page, "drawer")));
  await page.keyboard.press("Escape");
  await settle(page, () => !document.body.classList.contains("drawer"));
  await page.setViewportSize({ width: 1100, height: 760 });

  // The usage report held back: the panel while it loads.
  h.api.on("GET /billing/usage", { hang: true });
  await page.evaluate(() => openSettings("usage"));
  await settle(page, () => document.querySelector("#s-usage-summary .loading-row") && $("s-usage-refresh").disabled);
  found.push(...(await check(page, "settings: usage, loading")));
  found.push(...(await disabledContrast(page, "settings: usage, loading", "#s-usage-refresh")));
  await page.evaluate(() => closeSettings());
  await h.api.release("GET /billing/usage");
  scriptAccount(h.api, { user: ADMIN });

  const DIALOGS = [
    ["settings: account", "settings", () => openSettings("account"), () => $("s-email").textContent !== ""],
    ["settings: usage", "settings", () => openSettings("usage"), () => !document.querySelector("#s-usage-summary .loading-row")],
    ["settings: security", "settings", () => openSettings("security"), () => !document.querySelector("#s-mfa-status .loading-row")],
    ["project editor", "project-editor", () => openProjectEditor(), () => true],
    ["virtual machine", "machine", () => { openMachine(); }, () => !document.querySelector("#vm-body .loading-row")],
    ["device approval", "device-approval", () => openModal("device-approval"), () => true],
    ["all accounts", "admin", () => { openAdmin(); }, () => document.querySelector("#a-list table")],
    ["one account", "account", () => { openAccount("u_1"); }, () => document.querySelector("#ac-body .chatline")],
    ["models", "modes", () => { openModes(); }, () => $("md-status").textContent !== ""],
    ["site health", "health", () => { openHealth(); }, () => $("h-status").textContent !== ""],
    ["confirmation", "confirm-dialog", () => { askUser({ title: "Delete chat?", message: "This cannot be undone.", type: "text", danger: true }); }, () => true],
  ];
  for (const [name, id, open, ready] of DIALOGS) {
    await page.evaluate(open);
    await settle(page, ready);
    await settle(page, (dialog) => topModal() === $(dialog), id);
    found.push(...(await check(page, name)));
    await page.evaluate((dialog) => { for (const m of MODAL_IDS) if (isShown($(m))) closeModal(m); if (dialog === "confirm-dialog") settleConfirm(null); }, id);
  }

  // The authenticator's set-up: the key, then the recovery codes.
  await page.evaluate(() => openSettings("security"));
  await settle(page, () => !$("s-mfa-setup").classList.contains("hidden") && !document.querySelector("#s-mfa-status .loading-row"));
  await page.click("#s-mfa-setup");
  await settle(page, () => topModal() === $("confirm-dialog"));
  await page.fill("#confirm-input", "any password 1");
  await page.click("#confirm-submit");
  await settle(page, () => $("s-mfa-secret").textContent !== "");
  found.push(...(await check(page, "settings: security, authenticator key")));
  await page.fill("#s-mfa-code", "123456");
  await page.click("#s-mfa-enable");
  await settle(page, () => !$("s-mfa-recovery").classList.contains("hidden"));
  found.push(...(await check(page, "settings: security, recovery codes")));
  assert.deepEqual(found, []);
  await p.close();
});

test("the desktop frame: the chat view and the settings with desktop access", async () => {
  scriptAccount(h.api);
  h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1", { preview: "Steps" })] } });
  const native = desktopProgram({
    desktop_update_capabilities: { ok: true, value: { currentVersion: "0.5.0", automatic: true, distribution: "Windows" } },
    "app:version": { ok: true, value: "0.5.0" },
  });
  const p = await openPage(h, { desktop: true, storage: storedSession("a1", "r1", DESKTOP_STORE), waitFor: "view-chat", bridge: (cmd, args) => native.answer(cmd, args) });
  const { page } = p;
  await settle(page, () => !$("input").disabled && document.querySelector(".chat-item"));
  const found = [...(await check(page, "desktop: chat"))];
  for (const tab of ["account", "desktop"]) {
    await page.evaluate((name) => openSettings(name), tab);
    await settle(page, (name) => topModal() === $("settings") && !$(`s-tab-${name}`).classList.contains("hidden") && $(`s-tab-${name}`).getAttribute("aria-selected") === "true", tab);
    found.push(...(await check(page, `desktop: settings: ${tab}`)));
    await page.evaluate(() => closeSettings());
  }
  assert.deepEqual(found, []);
  await p.close();
});
