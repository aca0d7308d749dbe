// Every view and dialog of the page checked by axe-core in both colour schemes: no serious or
// critical violation apart from the two the design keeps, and one main landmark and one
// level-one heading wherever the page stands.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { after, afterEach, before, test } from "node:test";
import { ADMIN, scriptAccount } from "../lib/account-routes.mjs";
import { chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { storedSession } from "../lib/fixtures.mjs";
import { openPage, startHarness } from "../lib/harness.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// Kept by the design: the credit line's fixed name "Open usage and credits" does not hold its
// visible allowance text, and the sidebar's faint text (#85857f on its dark panels) measures
// 3.66:1.
const KNOWN = [
  (rule, node) => rule === "label-content-name-mismatch" && node.target === "#quota",
  (rule, node) => rule === "color-contrast" && node.inSidebar && node.fgColor === "#85857f",
];
// Rules of lesser impact that the page keeps too: the landmarks and the top heading.
const ALSO_FAILING = new Set(["landmark-one-main", "page-has-heading-one", "region", "landmark-no-duplicate-main", "landmark-unique"]);

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

// The violations of the page as it stands, in both schemes, that are neither known nor minor.
async function check(page, view) {
  const found = [];
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    const violations = await page.evaluate(async (source) => {
      if (!window.axe) (0, eval)(source);
      const experimental = Object.fromEntries(window.axe.getRules(["experimental"]).map((r) => [r.ruleId, { enabled: true }]));
      const result = await window.axe.run(document, { rules: experimental, resultTypes: ["violations"] });
      return result.violations.map((v) => ({
        rule: v.id,
        impact: v.impact,
        nodes: v.nodes.map((n) => {
          const element = document.querySelector(n.target.join(" "));
          const data = n.any.concat(n.all, n.none).map((c) => c.data).find((d) => d && d.fgColor) || {};
          return { target: n.target.join(" "), inSidebar: Boolean(element && element.closest("#chat-sidebar")), fgColor: data.fgColor, ratio: data.contrastRatio };
        }),
      }));
    }, AXE);
    for (const v of violations) {
      if (!ALSO_FAILING.has(v.rule) && v.impact !== "serious" && v.impact !== "critical") continue;
      for (const node of v.nodes) {
        if (KNOWN.some((known) => known(v.rule, node))) continue;
        found.push(`${view} (${scheme}): ${v.impact} ${v.rule} at ${node.target}${node.ratio ? ` (${node.ratio}:1)` : ""}`);
      }
    }
  }
  return found;
}

const settle = (page, condition, arg) => page.waitForFunction(condition, arg);

test("the signed-out views", async () => {
  h.api.on("POST /auth/password/forgot", { status: 200, body: {} });
  const p = await openPage(h, { waitFor: "view-auth" });
  const { page } = p;
  const VIEWS = [
    ["loading", () => show("view-loading")],
    ["unavailable", () => show("view-local-engine")],
    ["sign-up", () => { setMode("signup"); show("view-auth"); }],
    ["sign-in", () => { setMode("login"); show("view-auth"); }],
    ["reset", () => showForgot()],
    ["verification", () => show("view-verify")],
    ["two-step code", () => show("view-mfa")],
  ];
  const found = [];
  for (const [name, enter] of VIEWS) {
    await page.evaluate(enter);
    found.push(...(await check(page, name)));
    if (name === "reset") {
      await page.fill("#forgot-email", "ada@example.com");
      await page.click("#forgot-submit");
      await settle(page, () => $("forgot-submit").textContent === "Set new password");
      found.push(...(await check(page, "reset, second step")));
    }
  }
  assert.deepEqual(found, []);
  await p.close();
});

test("the chat view, its drawer and every dialog", async () => {
  scriptAccount(h.api, { user: ADMIN });
  h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1", { preview: "Steps" })] } });
  h.api.on("GET /chats/c1/messages", messagePage([
    { id: "m1", role: "user", content: "How do I start?", status: "complete" },
    { id: "m2", role: "assistant", content: "## Steps\n\n1. Open **the folder**.\n\n2. Run `make`.\n\n```sh\nmake all\n```\nSee [the guide](https://docs.example.test/).", status: "complete" },
  ]));
  h.api.on("POST /chats", { status: 200, body: { chat: chatRecord("c2", { title: null }) } });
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
  assert.deepEqual(found, []);
  await p.close();
});
