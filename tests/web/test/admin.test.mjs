// Administration: all accounts, one account and its chats, models and site health.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { accountChat, accountChats, ADMIN, models, scriptAccount } from "../lib/account-routes.mjs";
import { storedSession } from "../lib/fixtures.mjs";
import { openPage, screenshotPath, startHarness } from "../lib/harness.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

async function adminPage() {
  scriptAccount(h.api, { user: ADMIN });
  const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat", viewport: { width: 1200, height: 900 } });
  await p.page.evaluate(() => openSettings());
  return p;
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).classList.contains("hidden"), id);

async function answerConfirm(page, value) {
  await page.waitForFunction(() => !$("confirm-dialog").classList.contains("hidden"));
  if (value !== undefined) await page.fill("#confirm-input", value);
  await page.click("#confirm-submit");
}

describe("accounts", () => {
  test("the table and its tags, one account, a transcript with a report resolved, a summary", async () => {
    const p = await adminPage();
    const { page } = p;
    await page.click("#s-admin");
    await page.waitForFunction(() => document.querySelector("#a-list table"));
    assert.equal(await shown(page, "settings"), false);
    assert.equal(await text(page, "a-stats"), "3 accounts · 2 verified · 1 with full access · 1 active today · 2 this week");
    const table = await page.evaluate(() => ({
      head: [...document.querySelectorAll("#a-list th")].map((th) => th.textContent),
      rows: [...document.querySelectorAll("#a-list tbody tr")].map((tr) => [...tr.cells].map((td) => td.textContent)),
      wrapped: Boolean(document.querySelector(".admin-table-wrap > table.admin-table")),
    }));
    assert.deepEqual(table.head, ["Email", "Plan", "Sign-in", "Chats", "Msgs", "Reports", "Last active", "Joined"]);
    assert.deepEqual(table.rows, [
      ["ada@example.com", "Full access", "email", "4", "31", "1 open", "59m", "3d"],
      ["— banned", "Free", "google", "0", "0", "none", "never", "1h"],
      ["boss@example.com admin unverified", "Free", "email", "1", "2", "none", "23h", "never"],
    ]);
    assert.equal(table.wrapped, true);
    await page.screenshot({ path: screenshotPath("admin-accounts.png") });
    assert.deepEqual(await page.evaluate(() => [timeAgo(new Date(Date.now() - 59 * 60000).toISOString()), timeAgo(new Date(Date.now() - 3600000).toISOString()),
      timeAgo(new Date(Date.now() - 1439 * 60000).toISOString()), timeAgo(new Date(Date.now() - 86400000).toISOString()), timeAgo(new Date().toISOString()), reportReasonLabel("toString"), reportReasonLabel("self_harm")]),
    ["59m", "1h", "23h", "1d", "just now", "Reported answer", "Self-harm content"]);

    await page.click("button.acct[data-user=u_1]");
    await page.waitForFunction(() => document.querySelector("#ac-body .chatline"));
    assert.equal(await shown(page, "admin"), false);
    assert.deepEqual(await page.evaluate(() => [$("ac-title").textContent, $("ac-meta").textContent, [...document.querySelectorAll("#ac-body .chatline")].map((b) => b.textContent)]),
      ["ada@example.com", "2 chats · joined 3d · Ada", ["Travel plans6 messages · 5m · 1 open report", "New chat1 messages · just now"]]);
    await page.screenshot({ path: screenshotPath("admin-account.png") });

    await page.click(".chatline[data-chat=c_1]");
    await page.waitForFunction(() => document.querySelector("#ac-body .report-resolve"));
    const transcript = await page.evaluate(() => [...document.querySelectorAll("#ac-body .admin-message")].map((m) => [m.className, m.textContent]));
    assert.deepEqual(transcript.map((t) => t[0]), ["admin-message user", "admin-message assistant"]);
    assert.match(transcript[0][1], /^user · 6mHow do I \*\*pack\*\* <b>light<\/b>\?$/);
    assert.match(transcript[1][1], /^assistant · 5m · open reportRoll your clothes\.Privacy concern · Mentions my addressMark resolved$/);
    await page.screenshot({ path: screenshotPath("admin-transcript.png") });

    h.api.once("PATCH /auth/admin/reports/r_9", { status: 500, body: { error: { code: "x", message: "Report store is busy." } } });
    await page.click(".report-resolve");
    await page.waitForFunction(() => $("ac-error").textContent !== "" && !document.querySelector(".report-resolve").disabled);
    assert.equal(await text(page, "ac-error"), "Report store is busy.");
    h.api.on("PATCH /auth/admin/reports/r_9", { status: 200, body: {} });
    h.api.on("GET /auth/admin/accounts/u_1/chats/c_1", { status: 200, body: accountChat("resolved") });
    await page.click(".report-resolve");
    await page.waitForFunction(() => !document.querySelector(".report-resolve") && $("ac-body").textContent.includes("resolved report"));
    assert.deepEqual(h.api.requests("PATCH /auth/admin/reports/r_9")[1].body, { status: "resolved" });
    assert.equal(await page.evaluate(() => document.querySelector("#ac-body .status-tag.success").textContent), "resolved report");

    h.api.on("POST /auth/admin/accounts/u_1/summary", { status: 200, body: { messageCount: 37, summary: "Mostly <script>travel</script>.", model: null } });
    await page.click("#ac-summary");
    await page.waitForFunction(() => document.querySelector("#ac-body .summary-card"));
    assert.equal(await page.evaluate(() => document.querySelector("#ac-body .summary-card").textContent), "Summary of 37 messagesMostly <script>travel</script>.");
    await page.screenshot({ path: screenshotPath("admin-summary.png") });
    await page.click("#ac-back-list");
    await page.waitForFunction(() => document.querySelector("#ac-body .chatline"));

    // Back (Escape) returns to all accounts.
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !$("admin").classList.contains("hidden") && $("account").classList.contains("hidden"));
    assert.equal(await page.evaluate(() => acctId), null);
    await p.close();
  });

  test("ban with an empty reason; terminate's typed confirmation", async () => {
    const p = await adminPage();
    const { page } = p;
    h.api.on("POST /auth/admin/accounts/u_1/ban", { status: 200, body: {} });
    h.api.on("DELETE /auth/admin/accounts/u_1", { status: 200, body: {} });
    await page.evaluate(() => openAccount("u_1"));
    await page.waitForFunction(() => document.querySelector("#ac-body .chatline"));
    await page.click("#ac-ban");
    assert.equal(await text(page, "confirm-title"), "Ban this account?");
    await answerConfirm(page, "");
    await page.waitForFunction(() => $("ac-ban").textContent === "Banned");
    assert.deepEqual(h.api.requests("POST /auth/admin/accounts/u_1/ban")[0].body, { reason: "" });

    await page.click("#ac-kill");
    await answerConfirm(page, "terminate");
    assert.equal(await text(page, "confirm-error"), "Type TERMINATE exactly to continue.");
    await page.click("#confirm-cancel");
    assert.equal(h.api.requests("DELETE /auth/admin/accounts/u_1").length, 0);
    assert.equal(await shown(page, "account"), true);
    await page.click("#ac-kill");
    await answerConfirm(page, "TERMINATE");
    await page.waitForFunction(() => !$("admin").classList.contains("hidden"));
    assert.deepEqual(h.api.requests("DELETE /auth/admin/accounts/u_1")[0].body, { reason: "terminated by admin" });
    assert.equal(await shown(page, "account"), false);
    await p.close();
  });

  test("the header, meta line and actions belong to the account whose data is shown", async () => {
    const p = await adminPage();
    const { page } = p;
    const panel = () => page.evaluate(() => ({
      title: $("ac-title").textContent, meta: $("ac-meta").textContent, ban: $("ac-ban").textContent,
      held: ["ac-summary", "ac-ban", "ac-kill"].map((id) => $(id).disabled),
    }));
    const boss = { user: { email: "boss@example.com", createdAt: null, displayName: "" }, chats: [] };
    h.api.on("POST /auth/admin/accounts/u_1/ban", { status: 200, body: {} });
    await page.evaluate(() => openAccount("u_1"));
    await page.waitForFunction(() => document.querySelector("#ac-body .chatline"));
    await page.click("#ac-ban");
    await answerConfirm(page, "spam");
    await page.waitForFunction(() => $("ac-ban").textContent === "Banned");

    // While the next account loads, and after its load fails, nothing of the previous one shows
    // and its actions are held.
    h.api.once("GET /auth/admin/accounts/u_3/chats", { hang: true });
    await page.click("#ac-close");
    await page.waitForFunction(() => document.querySelector("#a-list button.acct[data-user=u_3]"));
    await page.click("button.acct[data-user=u_3]");
    await h.api.waitFor((e) => e.route === "GET /auth/admin/accounts/u_3/chats");
    assert.deepEqual(await panel(), { title: "Account", meta: "", ban: "Ban account", held: [true, true, true] });
    await h.api.release("GET /auth/admin/accounts/u_3/chats", { status: 500, body: { error: { code: "x", message: "Account store is busy." } } });
    await page.waitForFunction(() => $("ac-error").textContent !== "");
    assert.deepEqual(await panel(), { title: "Account", meta: "", ban: "Ban account", held: [true, true, true] });

    // A slow answer for an account no longer open is dropped.
    h.api.once("GET /auth/admin/accounts/u_1/chats", { hang: true });
    h.api.on("GET /auth/admin/accounts/u_3/chats", { status: 200, body: boss });
    await page.evaluate(() => { window.slowLoad = openAccount("u_1"); openAccount("u_3"); });
    await page.waitForFunction(() => $("ac-title").textContent === "boss@example.com");
    await h.api.release("GET /auth/admin/accounts/u_1/chats", { status: 200, body: accountChats() });
    await page.evaluate(() => window.slowLoad);
    assert.deepEqual(await panel(), { title: "boss@example.com", meta: "0 chats · joined never", ban: "Ban account", held: [false, false, false] });
    assert.equal(await text(page, "ac-body"), "No chats on this account.");

    // The confirmation names the account that the request deletes.
    h.api.on("DELETE /auth/admin/accounts/u_3", { status: 200, body: {} });
    await page.click("#ac-kill");
    assert.equal(await text(page, "confirm-message"), "This permanently deletes the account boss@example.com, every chat, and every message. There is no undo.");
    await answerConfirm(page, "TERMINATE");
    await page.waitForFunction(() => !$("admin").classList.contains("hidden"));
    assert.equal(h.api.requests("DELETE /auth/admin/accounts/u_3").length, 1);
    assert.equal(h.api.requests("DELETE /auth/admin/accounts/u_1").length, 0);
    await p.close();
  });

  test("a failed list", async () => {
    const p = await adminPage();
    h.api.on("GET /auth/admin/accounts", { status: 403, body: { error: { code: "forbidden", message: "Administrators only." } } });
    await p.page.click("#s-admin");
    await p.page.waitForFunction(() => $("a-error").textContent !== "");
    assert.deepEqual(await p.page.evaluate(() => [$("a-error").textContent, $("a-list").innerHTML]), ["Administrators only.", ""]);
    await p.close();
  });
});

describe("answers that are not a record", () => {
  // Each panel reads a 200 answer that is not a JSON object as its own failure, never as empty data.
  const answers = [[], "null", "\"accounts\"", 42, "<html>busy</html>", ""];
  const panels = [
    { route: "GET /auth/admin/accounts", open: () => openAdmin(), error: "a-error", body: "a-list", status: "a-stats" },
    { route: "GET /auth/admin/accounts/u_1/chats", open: () => openAccount("u_1"), error: "ac-error", body: "ac-body" },
    { route: "GET /auth/admin/models", open: () => openModes(), error: "md-error", body: "md-body", status: "md-status" },
    { route: "GET /auth/admin/sentinel", open: () => openHealth(), error: "h-error", body: "h-body", status: "h-status" },
  ];
  test("every admin panel shows its failure", async () => {
    const p = await adminPage();
    const { page } = p;
    await page.evaluate(() => closeSettings());
    for (const panel of panels) {
      // A good load first, so that a stale status line would show.
      await page.evaluate(`(${panel.open})()`);
      await page.waitForFunction((id) => $(id).textContent !== "" && !$(id).querySelector(".loading-row"), panel.body);
      for (const body of answers) {
        h.api.once(panel.route, { status: 200, body });
        await page.evaluate(`(${panel.open})()`);
        await page.waitForFunction((id) => $(id).textContent !== "", panel.error);
        const seen = await page.evaluate(([error, b, status]) => [$(error).textContent, $(b).textContent, status ? $(status).textContent : ""], [panel.error, panel.body, panel.status]);
        assert.deepEqual(seen, ["Something went wrong.", "", ""], `${panel.route} ${JSON.stringify(body)}`);
      }
      await page.evaluate(() => { for (const id of MODAL_IDS) closeModal(id, { restoreFocus: false }); });
    }
    // The transcript keeps the chat list; a summary empties the body.
    await page.evaluate(() => openAccount("u_1"));
    await page.waitForFunction(() => document.querySelector("#ac-body .chatline"));
    h.api.once("GET /auth/admin/accounts/u_1/chats/c_1", { status: 200, body: [] });
    await page.click(".chatline[data-chat=c_1]");
    await page.waitForFunction(() => $("ac-error").textContent !== "");
    assert.deepEqual(await page.evaluate(() => [$("ac-error").textContent, document.querySelectorAll("#ac-body .chatline").length]), ["Something went wrong.", 2]);
    h.api.once("POST /auth/admin/accounts/u_1/summary", { status: 200, body: "[1]" });
    await page.evaluate(() => { $("ac-error").textContent = ""; });
    await page.click("#ac-summary");
    await page.waitForFunction(() => $("ac-error").textContent !== "");
    assert.deepEqual(await page.evaluate(() => [$("ac-error").textContent, $("ac-body").textContent]), ["Something went wrong.", ""]);
    await p.close();
  });
});

describe("models", () => {
  test("rows, release confirmation, retire, and their failures", async () => {
    const p = await adminPage();
    const { page } = p;
    await page.click("#s-models");
    await page.waitForFunction(() => document.querySelector("#md-body .model-row"));
    assert.equal(await text(page, "md-status"), "Answers are coming from corvel-base. A challenger won 61% of head-to-heads and is waiting on you.");
    const rows = await page.evaluate(() => [...document.querySelectorAll(".model-row")].map((r) => [r.textContent, [...r.querySelectorAll(".status-tag")].map((t) => t.className)]));
    assert.deepEqual(rows, [
      ["cv-7 proposed 61% wins Release Retiretrained on 900 swarm answers · versus corvel-baseClearer and shorter.", ["status-tag brand", "status-tag council"]],
      ["cv-6 released Retiretrained on 700 swarm answers", ["status-tag success"]],
      ["base-b failedtrained on 0 swarm answersOut of <memory>", ["status-tag danger"]],
    ]);
    await page.screenshot({ path: screenshotPath("admin-models.png") });

    await page.click(".model-release");
    assert.equal(await text(page, "confirm-title"), "Release this model?");
    await page.click("#confirm-cancel");
    assert.equal(h.api.requests("POST /auth/admin/models/cv-7/release").length, 0);
    h.api.once("POST /auth/admin/models/cv-7/release", { status: 409, body: { error: { code: "x", message: "Another release is running." } } });
    await page.click(".model-release");
    await answerConfirm(page);
    await page.waitForFunction(() => $("md-error").textContent !== "");
    assert.equal(await text(page, "md-error"), "Another release is running.");

    h.api.once("POST /auth/admin/models/cv-6/retire", { status: 500, body: {} });
    await page.click(".model-retire[data-model=cv-6]");
    await page.waitForFunction(() => $("md-error").textContent === "Something went wrong.");

    const loads = h.api.requests("GET /auth/admin/models").length;
    h.api.once("POST /auth/admin/models/cv-6/retire", { status: 200, body: {} });
    await page.click(".model-retire[data-model=cv-6]");
    await h.api.waitFor(() => h.api.requests("GET /auth/admin/models").length > loads);
    await page.waitForFunction(() => document.querySelector("#md-body .model-row"));
    assert.equal(await text(page, "md-error"), "");

    // A double click retires once; a row without a modelId offers no buttons.
    const retires = h.api.requests("POST /auth/admin/models/cv-6/retire").length;
    h.api.once("POST /auth/admin/models/cv-6/retire", { hang: true });
    h.api.on("GET /auth/admin/models", { status: 200, body: models({ models: [{ modelId: "", baseModel: "base-c", status: "released" }, { baseModel: "base-d", status: "proposed" }] }) });
    await page.dblclick(".model-retire[data-model=cv-6]");
    await h.api.waitFor((e) => e.route === "POST /auth/admin/models/cv-6/retire" && h.api.requests(e.route).length > retires);
    await h.api.release("POST /auth/admin/models/cv-6/retire", { status: 200, body: {} });
    await page.waitForFunction(() => $("md-body").textContent.includes("base-c"));
    assert.equal(h.api.requests("POST /auth/admin/models/cv-6/retire").length, retires + 1);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#md-body button").length), 0);
    await p.close();
  });

  test("readiness 3/10, a need of zero, nothing, training not started", async () => {
    const p = await adminPage();
    const { page } = p;
    h.api.on("GET /auth/admin/models", { status: 200, body: models({ models: [], enabled: false }) });
    await page.click("#s-models");
    await page.waitForFunction(() => document.querySelector("#md-body .progress"));
    const bar = () => page.evaluate(() => {
      const b = document.querySelector("#md-body [role=progressbar]");
      return { text: $("md-body").textContent, now: b.getAttribute("aria-valuenow"), max: b.getAttribute("aria-valuemax"), width: b.querySelector(".progress-fill").style.width };
    });
    assert.deepEqual(await bar(), {
      text: "No models yet. Training needs 10 swarm answers scoring 7.0+, and the brain has 3 — 7 to go.The swarm writes these itself and stops each day when it hits its round budget, so this can sit still for hours and be working fine.",
      now: "3", max: "10", width: "30%",
    });
    assert.equal(await text(page, "md-status"), "Answers are coming from corvel-base. Engine off · a challenger needs 55% of head-to-heads.");
    await page.screenshot({ path: screenshotPath("admin-models-readiness.png") });

    const cases = [
      [{ have: 0, need: 0 }, "No models yet. Training needs 0 swarm answers scoring 7.0+, and the brain has 0.Enough to train on. Cost is estimated before anything is submitted.", "100%"],
      [{ have: 40, need: 10 }, "No models yet. Training needs 10 swarm answers scoring 7.0+, and the brain has 40.Enough to train on. Cost is estimated before anything is submitted.", "100%"],
      [{ have: "x", need: null }, "No models yet. Training needs 0 swarm answers scoring 7.0+, and the brain has 0.Enough to train on. Cost is estimated before anything is submitted.", "100%"],
    ];
    for (const [readiness, expected, width] of cases) {
      h.api.on("GET /auth/admin/models", { status: 200, body: models({ models: [], readiness }) });
      h.api.once("POST /auth/admin/models/train", { status: 200, body: { started: false } });
      await page.click("#md-run");
      await page.waitForFunction(() => $("md-run").textContent === "Train the next model" && !$("md-run").disabled && $("md-error").textContent !== "");
      const seen = await bar();
      assert.deepEqual([seen.text, seen.width], [expected, width], JSON.stringify(readiness));
      assert.equal(await text(page, "md-error"), "Training did not start.");
    }
    h.api.on("GET /auth/admin/models", { status: 200, body: models({ models: [], readiness: null, enabled: true }) });
    h.api.once("POST /auth/admin/models/train", { status: 200, body: { started: false, reason: "Not enough answers." } });
    await page.click("#md-run");
    await page.waitForFunction(() => $("md-error").textContent === "Not enough answers.");
    assert.equal(await text(page, "md-body"), "No models yet.");
    assert.equal(await text(page, "md-status"), "Answers are coming from corvel-base. Looking for the next one every 30min · a challenger needs 55% of head-to-heads.");
    await p.close();
  });
});

describe("site health", () => {
  test("status, assessment, metric cards and open findings", async () => {
    const p = await adminPage();
    const { page } = p;
    await page.click("#s-health");
    await page.waitForFunction(() => document.querySelector("#h-body .metric-grid"));
    assert.equal(await text(page, "h-status"), "WATCH · watching for 2h · 48 checks · every 150s");
    assert.equal(await page.evaluate(() => document.querySelector("#h-status .status-tag").className), "status-tag warning");
    const cards = await page.evaluate(() => [...document.querySelectorAll(".metric-card")].map((c) => [c.className, c.textContent]));
    assert.deepEqual(cards, [
      ["metric-card", "1200requests / 15min"], ["metric-card", "840msp95 latency"], ["metric-card error", "2server errors"],
      ["metric-card", "0rate limited"], ["metric-card", "17live connections"],
    ]);
    const findings = await page.evaluate(() => [...document.querySelectorAll(".finding-row")].map((f) => f.textContent));
    assert.deepEqual(findings, ["Disk filling critical · storage · since 30m82% used"]);
    assert.match(await text(page, "h-body"), /^Analyst assessmentLatency is creeping up\.Slow answers p95 doubled\. Recommended: Add a worker\.analyst-1 · 3m/);
    await page.screenshot({ path: screenshotPath("admin-health.png") });

    h.api.on("GET /auth/admin/sentinel", { status: 200, body: { running: false, findings: [] } });
    await page.click("#h-close");
    await page.evaluate(() => openHealth());
    await page.waitForFunction(() => $("h-body").textContent.includes("Nothing wrong"));
    assert.deepEqual(await page.evaluate(() => [$("h-status").textContent, $("h-body").textContent]), ["Not running", "Open findingsNothing wrong right now."]);
    h.api.on("GET /auth/admin/sentinel", { status: 200, body: { running: true, cycles: "?", lastAssessment: { status: "act" } } });
    await page.evaluate(() => openHealth());
    await page.waitForFunction(() => $("h-status").textContent.startsWith("ACT"));
    assert.equal(await text(page, "h-status"), "ACT · watching for never · 0 checks · every 0s");
    await p.close();
  });
});
