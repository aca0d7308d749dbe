// The virtual machine panel: its next-step rules and labels, the panel for each kind of account,
// its four requests in a browser and on the desktop, the waiting refresh, the checkout return,
// and the + menu's ways into the panel.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, screenshotPath, startHarness } from "../lib/harness.mjs";
import { BROWSER_STORE, DESKTOP_STORE, USER, readStore, storedSession } from "../lib/fixtures.mjs";
import { overflowReport } from "./design-lib.mjs";
import { CHECKOUT_URL, OFFER, SCREEN_URL, machineRecord, passRecord } from "../lib/machine-routes.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

const RECOVERY_STORE = "corvel.machine.checkout.recovery.v1";
const UNVERIFIED = "Corvel couldn't verify this checkout yet. Reload this page to try again.";

// A signed-in chat page (user "u_1"), in a browser or on the desktop.
async function signedIn({ desktop = false, storage = {}, ...options } = {}) {
  h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { freeMessagesRemaining: 3 } } });
  const key = desktop ? DESKTOP_STORE : BROWSER_STORE;
  const p = await openPage(h, { desktop, storage: { ...storedSession("a1", "r1", key), ...storage }, waitFor: "view-chat", ...options });
  await p.page.waitForFunction(() => !$("input").disabled);
  return p;
}

// Opens the panel on a record and waits for its first load.
async function openPanel(page, record) {
  if (record) h.api.on("GET /machines", { status: 200, body: record });
  await page.evaluate(() => openMachine());
}

// What the panel shows, in the terms a user reads.
function panelView(page) {
  return page.evaluate(() => {
    const body = $("vm-body");
    const text = (selector) => body.querySelector(selector)?.textContent ?? null;
    const meter = body.querySelector('[role="meter"]');
    return {
      tag: text(".status-tag"),
      tagKind: body.querySelector(".status-tag")?.classList.contains("success") ? "success" : "brand",
      heading: text(".vm-hero h3"),
      lead: text(".vm-hero p"),
      limits: body.querySelector(".vm-limits")
        ? [body.querySelector(".vm-limits").getAttribute("aria-label"), ...[...body.querySelectorAll(".vm-limit")].map((l) => l.querySelector("b").textContent + " " + l.querySelector("span").textContent)]
        : null,
      head: body.querySelector(".vm-head") ? [...body.querySelector(".vm-head").children].map((e) => e.textContent) : null,
      meter: meter ? [meter.getAttribute("aria-label"), meter.getAttribute("aria-valuenow"), meter.querySelector(".progress-fill").style.width] : null,
      rows: [...body.querySelectorAll(".vm-rows .row")].map((r) => [r.children[0].textContent, r.children[1].textContent]),
      explain: body.querySelector(".vm-explain") ? [...body.querySelectorAll(".vm-explain p")].map((e) => e.textContent) : null,
      step: [...body.querySelectorAll(".vm-step button")].map((b) => (b.id || "-") + " " + b.textContent + (b.disabled ? " (disabled)" : "")),
      note: text(".vm-note"),
      rules: text(".vm-rules"),
      all: body.textContent,
      error: $("vm-error").textContent,
    };
  });
}

describe("rules and labels", () => {
  let p;
  before(async () => { p = await openPage(h, { waitFor: "view-auth" }); });
  after(async () => { await p.close(); });

  const included = (patch) => machineRecord({ entitled: true, offer: OFFER, ...patch });
  const acts = (names) => Object.fromEntries(names.map((n) => [n, true]));
  // [name, record, rule, step items ("id label", "- label" when it only informs), note]
  const STEPS = [
    ["entitled, no machine, provision allowed", included({ actions: acts(["provision"]) }), 1, ["vm-provision Create my machine"]],
    ["provision not exactly true", included({ actions: { provision: "true" } }), 1, ["- Machine capacity is paused"]],
    ["entitled through the pass", machineRecord({ license: passRecord(), actions: acts(["provision"]) }), 1, ["vm-provision Create my machine"]],
    ["running: open and sleep", included({ machine: { state: "running" }, actions: acts(["open", "suspend"]) }), 2, ["vm-open Open machine", "vm-suspend Put machine to sleep"]],
    ["running, screen not ready", included({ machine: { state: "running" }, actions: {} }), 2, ["- Secure screen is not ready"]],
    ["asleep", included({ machine: { state: "suspended" }, actions: acts(["provision"]) }), 3, ["vm-provision Wake machine"]],
    ["asleep, capacity paused", included({ machine: { state: "suspended" }, actions: acts(["suspend"]) }), 3, ["- Machine capacity is paused"]],
    ["failed: retry and sleep", included({ machine: { state: "failed" }, actions: acts(["provision", "suspend"]) }), 4, ["vm-provision Try preparing again", "vm-suspend Put machine to sleep"]],
    ["failed, setup paused", included({ machine: { state: "failed" }, actions: {} }), 4, ["- Machine setup is paused"]],
    ["creating", included({ machine: { state: "creating" }, actions: acts(["provision", "open"]) }), 5, ["- Preparing your machine…"]],
    // A deleted machine is still a machine: none of the entitled rules names it.
    ["entitled, machine deleted, sleep allowed", included({ license: passRecord(), machine: { state: "deleted" }, actions: acts(["suspend", "purchase"]) }), 9,
      ["vm-suspend Put machine to sleep"], "The current machine must be safely asleep before a new pass can start."],
    ["entitled, machine deleted, purchase allowed", included({ license: passRecord(), machine: { state: "deleted" } }), 10, ["vm-buy Get another pass · $9.99 one time"]],
    ["pass pending, before a pending purchase", machineRecord({ license: passRecord({ status: "pending", entitled: false }), purchasePending: true, actions: acts(["resumePurchase"]) }), 6,
      ["- Purchase verification is pending"]],
    ["purchase pending, resumable", machineRecord({ purchasePending: true, actions: acts(["resumePurchase", "purchase"]) }), 7, ["vm-buy Continue secure checkout"],
      "This reopens the same checkout. Corvel will not create a second payment."],
    ["purchase pending", machineRecord({ purchasePending: true }), 8, ["- VM pass purchase in progress"],
      "Corvel will not open a second payment. App Store approvals stay reserved for up to 72 hours, then clear automatically if Apple does not complete them."],
    ["purchase pending not exactly true", machineRecord({ purchasePending: "yes" }), 10, ["vm-buy Get the pass · $9.99 one time"]],
    ["a machine left after the pass", machineRecord({ license: passRecord({ status: "expired", entitled: false }), machine: { state: "suspended" }, actions: acts(["suspend", "purchase"]) }), 9,
      ["vm-suspend Put machine to sleep"], "The current machine must be safely asleep before a new pass can start."],
    ["offer, no purchase", machineRecord(), 10, ["vm-buy Get the pass · $9.99 one time"]],
    ["offer after an ended pass", machineRecord({ license: passRecord({ status: "expired", entitled: false }) }), 10, ["vm-buy Get another pass · $9.99 one time"]],
    ["a pass never bought", machineRecord({ license: passRecord({ purchased: false, entitled: false }) }), 10, ["vm-buy Get the pass · $9.99 one time"]],
    ["the service's price", machineRecord({ offer: { ...OFFER, priceLabel: "€12 once" } }), 10, ["vm-buy Get the pass · €12 once"]],
    ["not purchasable", machineRecord({ offer: { ...OFFER, purchasable: false } }), 11, ["- Purchases opening soon"],
      "Corvel will only take payment after the secure purchase provider is active."],
    ["no web checkout", machineRecord({ offer: { ...OFFER, providers: { web: false } } }), 11, ["- Purchases opening soon"],
      "Corvel will only take payment after the secure purchase provider is active."],
    ["purchase not allowed", machineRecord({ actions: {} }), 11, ["- Purchases opening soon"], "Corvel will only take payment after the secure purchase provider is active."],
    ["no record at all", null, 11, ["- Purchases opening soon"], "Corvel will only take payment after the secure purchase provider is active."],
    ["ended, nothing on sale", machineRecord({ license: passRecord({ status: "expired", entitled: false }), actions: {} }), 12, ["- This pass has ended"],
      "Another pass can be purchased when a verified provider is available."],
  ];
  test("the next step: the first rule that applies", async () => {
    const seen = await p.page.evaluate((cases) => cases.map(([, record]) => {
      const step = machineNextStep(record);
      return [step.rule, step.items.map((i) => (i.id || "-") + " " + i.label), step.note];
    }), STEPS);
    STEPS.forEach(([name, , rule, items, note = null], i) => assert.deepEqual(seen[i], [rule, items, note], name));
  });

  test("hours, dates, pass and status labels, the menu note, session ids and service addresses", async () => {
    const long = "x".repeat(300);
    const seen = await p.page.evaluate((longId) => ({
      hours: [12.4, 9.5, 0.04, 10, 250.6, 0, -3, "5", null, NaN, Infinity].map(machineHours),
      dates: ["", null, undefined, "not a date", {}, true].map(machineDate),
      date: machineDate("2026-02-14T12:00:00Z"),
      pass: [null, { purchased: false, status: "active" }, { status: "active" }, { purchased: true, status: "pending" }, { status: "expired" },
        { status: "refunded" }, { status: "revoked" }, { status: "paused" }, { status: "toString" }].map(machinePassLabel),
      status: [null, {}, { state: "creating" }, { state: "running" }, { state: "suspended" }, { state: "failed" }, { state: "deleted" }, { state: "constructor" }].map(machineStatusLabel),
      notes: [null, { machine: { state: "running" } }, { machine: { state: "suspended" } }, { machine: { state: "creating" }, purchasePending: true },
        { machine: { state: "failed" }, purchasePending: true }, { license: { status: "active" } }, { license: { status: "expired" } }, "junk"]
        .map((record) => { state.machine = record; return machineMenuNote(); }),
      sessions: ["  cs_1 ", "", "   ", longId, longId + "x", null, undefined, 42].map(validMachineCheckoutSession),
      urls: ["https://pay.example.test/a?b=1", "HTTPS://PAY.EXAMPLE.TEST/", "http://pay.example.test/", "javascript:alert(1)", "//pay.example.test/x", "not a url", "", 5, null]
        .map(machineServiceUrl),
    }), long);
    await p.page.evaluate(() => { state.machine = null; });
    assert.deepEqual(seen.hours, ["12", "9.5", "0.0", "10", "251", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0"]);
    assert.deepEqual(seen.dates, ["—", "—", "—", "—", "—", "—"]);
    assert.match(seen.date, /\b14\b/);
    assert.match(seen.date, /2026/);
    assert.deepEqual(seen.pass, [null, null, "Pass active", "Verifying purchase", "Pass ended", "Pass refunded", "Pass revoked", "Pass unavailable", "Pass unavailable"]);
    assert.deepEqual(seen.status, ["Not created", "Not created", "Preparing", "Ready", "Asleep", "Needs attention", "Files erased", "Not created"]);
    assert.deepEqual(seen.notes, ["One private desktop · fixed one-time pass", "Your private desktop is ready", "Your desktop is asleep", "Your desktop is being prepared",
      "VM pass purchase in progress", "Your machine pass is active", "One private desktop · fixed one-time pass", "One private desktop · fixed one-time pass"]);
    assert.deepEqual(seen.sessions, ["cs_1", null, null, long, null, null, null, "42"]);
    assert.deepEqual(seen.urls, ["https://pay.example.test/a?b=1", "https://pay.example.test/", null, null, null, null, null, null, null]);
  });
});

describe("the panel", () => {
  const VARIANTS = [
    {
      name: "included", record: machineRecord({ entitled: true, machine: { state: "running", region: "fra-1" }, actions: { open: true, suspend: true } }),
      want: {
        tag: "Full access · included", tagKind: "success", heading: "Your private virtual machine",
        lead: "Virtual-machine access is included with this Corvel account. No separate pass or purchase is required.",
        limits: null, head: ["Account access", "Full access"], meter: null, explain: null,
        rows: [["Access", "Included with this account"], ["Separate pass", "Not required"], ["Machine status", "Ready"], ["Region", "FRA-1"]],
        step: ["vm-open Open machine", "vm-suspend Put machine to sleep"], note: null,
      },
    },
    {
      name: "pass", record: machineRecord({ license: passRecord({ activeHoursRemaining: 12.4, activeHoursUsed: 12.5 }), machine: { state: "suspended" }, actions: { provision: true } }),
      want: {
        tag: "Pass active", tagKind: "success", heading: "Corvel VM Pass",
        limits: ["Machine pass limits", "30 days calendar access", "40 hours active compute", "5 GB private workspace"],
        head: ["Pass usage", "12 hours left"], meter: ["Machine compute used", "31", "31.25%"], explain: null,
        step: ["vm-provision Wake machine"], note: null,
      },
    },
    {
      name: "offer", record: machineRecord({ offer: { ...OFFER, priceLabel: undefined, accessDays: undefined, name: undefined } }),
      want: {
        tag: "$9.99 one time", tagKind: "brand", heading: "Corvel VM Pass",
        lead: "One account-bound private Linux desktop. It sleeps automatically when you stop using it.",
        limits: ["Machine pass limits", "30 days calendar access", "40 hours active compute", "5 GB private workspace"],
        head: null, meter: null, rows: [],
        explain: ["This is a fixed pass, not lifetime hosting.", "Access ends after 30 days or 40 active hours, whichever comes first.",
          "Your workspace is kept for 30 more days after access ends, then erased. The pass does not include unlimited AI answers."],
        step: ["vm-buy Get the pass · $9.99 one time"], note: null,
      },
    },
    {
      name: "pending", record: machineRecord({ license: passRecord({ status: "pending", entitled: false, activeHoursRemaining: undefined, activeHoursUsed: 45 }), purchasePending: true }),
      want: { tag: "Verifying purchase", tagKind: "brand", head: ["Pass usage", "0.0 hours left"], meter: ["Machine compute used", "100", "100%"], step: ["- Purchase verification is pending (disabled)"] },
    },
    {
      name: "purchase-pending", record: machineRecord({ purchasePending: true, actions: { resumePurchase: true } }),
      want: { tag: "$9.99 one time", step: ["vm-buy Continue secure checkout"], note: "This reopens the same checkout. Corvel will not create a second payment." },
    },
    {
      name: "creating", record: machineRecord({ entitled: true, machine: { state: "creating" } }),
      want: { tag: "Full access · included", rows: [["Access", "Included with this account"], ["Separate pass", "Not required"], ["Machine status", "Preparing"], ["Region", "Assigned at creation"]],
        step: ["- Preparing your machine… (disabled)"] },
    },
    {
      name: "never-bought", record: machineRecord({ license: passRecord({ purchased: false, entitled: false }), offer: { ...OFFER, priceLabel: "€12 once" } }),
      want: { tag: "€12 once", tagKind: "brand", head: null, explain: ["This is a fixed pass, not lifetime hosting.", "Access ends after 30 days or 40 active hours, whichever comes first.",
        "Your workspace is kept for 30 more days after access ends, then erased. The pass does not include unlimited AI answers."] },
    },
  ];

  test("each kind of account, drawn as the service describes it", async () => {
    const p = await signedIn();
    const { page } = p;
    for (const v of VARIANTS) {
      await openPanel(page, v.record);
      const seen = await panelView(page);
      for (const [key, value] of Object.entries(v.want)) assert.deepEqual(seen[key], value, `${v.name}: ${key}`);
      assert.equal(seen.rules, "No public ports. No mining, spam, or unattended workloads. Account access and machine safety rules are enforced by Corvel, not by this screen.");
      if (v.name === "included") assert.ok(!/\$|pass ·|Get the pass/.test(seen.all), "included access shows no price and no offer");
      await page.screenshot({ path: screenshotPath(`machine-panel-${v.name}.png`) });
    }
    await page.setViewportSize({ width: 400, height: 760 });
    await openPanel(page, VARIANTS[1].record);
    await page.screenshot({ path: screenshotPath("machine-panel-pass-narrow.png") });
    await p.close();
  });

  test("hostile service values stay text, and numbers that are not counts take the defaults", async () => {
    const p = await signedIn();
    const { page } = p;
    const hostile = '<img src=x onerror="window.pwned=1">';
    await openPanel(page, machineRecord({
      offer: { ...OFFER, name: hostile, priceLabel: "<b>9</b>", accessDays: -5, activeHours: "40; drop", storageGb: Infinity },
      license: passRecord({ status: "active", expiresAt: "<i>soon</i>", activeHoursRemaining: -3 }), machine: { state: "<script>", region: hostile },
    }));
    const seen = await panelView(page);
    assert.equal(seen.heading, hostile);
    assert.equal(seen.rows.find(([name]) => name === "Region")[1], hostile.toUpperCase());
    assert.deepEqual(seen.rows[0], ["Access ends", "—"]);
    assert.deepEqual(seen.rows[2], ["Machine status", "Not created"]);
    assert.equal(seen.tag, "Pass active");
    assert.deepEqual(seen.head, ["Pass usage", "0.0 hours left"]);
    assert.deepEqual(seen.limits.slice(1), ["30 days calendar access", "40 hours active compute", "5 GB private workspace"]);
    assert.deepEqual(await page.evaluate(() => [$("vm-body").querySelectorAll("img, b > b, i, script").length, window.pwned]), [0, undefined]);

    // Long unbroken service texts stay inside the dialog at every width.
    const long = "Averyveryverylongunbrokenwordthatgoesonandonwithoutanyspacesatall".repeat(3);
    await openPanel(page, machineRecord({ offer: { ...OFFER, name: long, priceLabel: long }, license: passRecord({ status: "expired", entitled: false }), machine: { state: "suspended", region: long } }));
    for (const width of [1100, 620, 380]) {
      await page.setViewportSize({ width, height: 760 });
      assert.deepEqual(await overflowReport(page, ".machine-modal"), [], `at ${width}`);
    }
    await page.screenshot({ path: screenshotPath("machine-panel-long-texts.png") });
    await page.locator(".vm-step").screenshot({ path: screenshotPath("machine-panel-long-price.png") });
    await p.close();
  });

  test("a failed load explains itself and Try again loads again", async () => {
    const p = await signedIn();
    const { page } = p;
    for (const [answer, error] of [
      [{ status: 503, body: { error: { code: "down", message: "Machines are resting." } } }, "Machines are resting."],
      [{ status: 500, body: { error: { code: "x", message: "billing backend at localhost" } } }, "Couldn't check your machine right now."],
      [{ status: 200, body: "[1,2]" }, "Couldn't check your machine right now."],
    ]) {
      h.api.once("GET /machines", answer);
      await openPanel(page);
      const seen = await panelView(page);
      assert.equal(seen.error, error);
      assert.equal(seen.all, "Machine status is unavailable.Corvel couldn't safely confirm this account's pass or machine.Try again");
    }
    await page.screenshot({ path: screenshotPath("machine-panel-unavailable.png") });
    await page.click("#vm-retry");
    await page.waitForFunction(() => $("vm-buy") !== null);
    assert.equal(await page.textContent("#vm-error"), "");
    await p.close();
  });

  test("provision and sleep: the button waits, the machine is taken at once, refusals show their reason", async () => {
    const p = await signedIn();
    const { page } = p;
    await openPanel(page, machineRecord({ entitled: true, machine: { state: "failed" }, actions: { provision: true, suspend: true } }));
    h.api.once("POST /machines", { hang: true });
    await page.click("#vm-provision");
    await h.api.waitFor((e) => e.route === "POST /machines");
    assert.equal(await page.evaluate(() => $("vm-provision").disabled), true);
    // A redraw meanwhile (a live machine event) draws the button still waiting; it cannot go twice.
    assert.equal(await page.evaluate(() => { renderMachine(); return $("vm-provision").disabled; }), true);
    assert.equal(await page.evaluate(() => provisionMachine()), false);
    h.api.once("GET /machines", { hang: true });
    await h.api.release("POST /machines", { status: 200, body: { ok: true, machine: { state: "creating", region: "ams" } } });
    await h.api.waitFor(() => h.api.requests("GET /machines").length === 2, "the reload");
    assert.deepEqual(await page.evaluate(() => state.machine.machine), { state: "creating", region: "ams" });
    h.api.on("GET /machines", { status: 200, body: machineRecord({ entitled: true, machine: { state: "creating", region: "ams" } }) });
    await h.api.release("GET /machines", { status: 200, body: machineRecord({ entitled: true, machine: { state: "creating", region: "ams" } }) });
    await page.waitForFunction(() => $("vm-body").textContent.includes("Preparing your machine…"));
    assert.deepEqual(h.api.requests("POST /machines").map((e) => e.body), [{}]);

    const REFUSALS = [
      ["POST /machines", "#vm-provision", { status: 200, body: { ok: false, reason: "No capacity in your region." } }, "No capacity in your region."],
      ["POST /machines", "#vm-provision", { status: 200, body: { ok: false } }, "Corvel couldn't prepare this machine. Please try again."],
      ["POST /machines/suspend", "#vm-suspend", { status: 200, body: { ok: false, reason: "Save your work first." } }, "Save your work first."],
      ["POST /machines/suspend", "#vm-suspend", { status: 200, body: { ok: false, reason: "quota exceeded" } }, "Corvel couldn't put this machine to sleep. Please try again."],
      ["POST /machines/suspend", "#vm-suspend", { status: 500, body: { error: { code: "x" } } }, "Corvel couldn't complete that machine request."],
    ];
    await openPanel(page, machineRecord({ entitled: true, machine: { state: "failed" }, actions: { provision: true, suspend: true } }));
    for (const [route, button, answer, error] of REFUSALS) {
      const loadsBefore = h.api.requests("GET /machines").length;
      h.api.once(route, answer);
      await page.click(button);
      await page.waitForFunction((want) => $("vm-error").textContent === want, error);
      assert.equal(await page.evaluate((b) => document.querySelector(b).disabled, button), false, `${route}: the button works again`);
      assert.equal(h.api.requests("GET /machines").length, loadsBefore, `${route}: a refusal does not reload`);
    }
    const loads = h.api.requests("GET /machines").length;
    await page.click("#vm-suspend");
    await h.api.waitFor(() => h.api.requests("GET /machines").length === loads + 1, "the reload after sleeping");
    assert.equal(await page.textContent("#vm-error"), "");
    await p.close();
  });

  test("the panel refreshes every 10 seconds only while open and waiting", async () => {
    const p = await signedIn({ clock: true });
    const { page } = p;
    // Counts the panel's own status requests as the page makes them.
    await page.evaluate(() => {
      window.machineGets = 0;
      const plain = window.fetch;
      window.fetch = (url, options) => {
        if (String(url).endsWith("/machines") && (!options || !options.method || options.method === "GET")) window.machineGets += 1;
        return plain(url, options);
      };
    });
    const CASES = [
      ["creating", machineRecord({ entitled: true, machine: { state: "creating" } }), true, 1],
      ["purchase pending", machineRecord({ purchasePending: true }), true, 1],
      ["pass pending", machineRecord({ license: passRecord({ status: "pending" }) }), true, 1],
      ["running", machineRecord({ entitled: true, machine: { state: "running" } }), true, 0],
      ["offer", machineRecord(), true, 0],
      ["creating, panel closed", machineRecord({ entitled: true, machine: { state: "creating" } }), false, 0],
    ];
    for (const [name, record, open, loads] of CASES) {
      await openPanel(page, record);
      if (!open) await page.evaluate(() => closeModal("machine"));
      const gets = await page.evaluate(() => window.machineGets);
      await page.clock.runFor(10000);
      assert.equal(await page.evaluate(() => window.machineGets) - gets, loads, name);
    }
    await p.close();
  });

  test("closing: the close button, Escape and a click on the backdrop", async () => {
    const p = await signedIn();
    const { page } = p;
    for (const close of [() => page.click("#vm-close"), () => page.keyboard.press("Escape"), () => page.mouse.click(5, 5)]) {
      await openPanel(page, machineRecord());
      await close();
      await page.waitForFunction(() => $("machine").classList.contains("hidden") && !$("view-chat").inert);
    }
    await openPanel(page, machineRecord());
    await page.click("#vm-body");
    assert.equal(await page.isVisible("#machine"), true, "a click inside the dialog leaves it open");
    await p.close();
  });
});

describe("buying and the secure screen", () => {
  test("in a browser: the page goes to an https checkout; any other address is refused", async () => {
    const p = await signedIn();
    const { page } = p;
    await page.context().route("https://checkout.example.test/**", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<p>Checkout</p>" }));
    await openPanel(page, machineRecord());
    for (const answer of [{ url: "http://checkout.example.test/pay" }, { url: "javascript:alert(1)" }, { url: "/relative" }, {}, null]) {
      h.api.once("POST /machines/checkout", { status: 200, body: answer === null ? "" : answer });
      await page.click("#vm-buy");
      await page.waitForFunction(() => $("vm-error").textContent === "Secure checkout did not open." && !$("vm-buy").disabled);
      await page.evaluate(() => { $("vm-error").textContent = ""; });
    }
    assert.equal(new URL(page.url()).pathname, "/app.html");
    await Promise.all([page.waitForURL(CHECKOUT_URL), page.click("#vm-buy")]);
    assert.deepEqual(h.api.requests("POST /machines/checkout").map((e) => e.body), [{}, {}, {}, {}, {}, {}]);
    await p.close();
  });

  test("in a browser: the screen opens in a new window without a way back; a blocked pop-up sends nothing", async () => {
    const p = await signedIn();
    const { page } = p;
    await page.context().route("https://screen.example.test/**", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<p>Screen</p>" }));
    await openPanel(page, machineRecord({ entitled: true, machine: { state: "running" }, actions: { open: true } }));

    const [popup] = await Promise.all([page.waitForEvent("popup"), page.click("#vm-open")]);
    await popup.waitForURL(SCREEN_URL);
    assert.equal(await popup.evaluate(() => window.opener), null);
    await popup.close();

    h.api.once("POST /machines/session", { status: 200, body: { url: "http://screen.example.test/vm/1" } });
    const [refused] = await Promise.all([page.waitForEvent("popup"), page.click("#vm-open")]);
    await page.waitForFunction(() => $("vm-error").textContent === "The secure machine screen is not available yet.");
    if (!refused.isClosed()) await refused.waitForEvent("close");

    await page.evaluate(() => { window.open = () => null; });
    await page.click("#vm-open");
    assert.equal(await page.textContent("#vm-error"), "Allow pop-ups to open your machine screen.");
    assert.equal(h.api.requests("POST /machines/session").length, 2, "no request without the window");
    await p.close();
  });

  test("on the desktop: the checkout and the screen go through open_external_url", async () => {
    let refuse = false;
    const p = await signedIn({ desktop: true, bridge: (cmd) => (cmd === "open_external_url" && refuse ? { ok: false, error: "No handler for this address." } : { ok: true, value: null }) });
    const { page, calls } = p;
    await page.evaluate(() => { window.open = () => { throw new Error("no windows on the desktop"); }; });
    await openPanel(page, machineRecord());
    await page.click("#vm-buy");
    await page.waitForFunction(() => !$("vm-buy").disabled);
    await openPanel(page, machineRecord({ entitled: true, machine: { state: "running" }, actions: { open: true } }));
    await page.click("#vm-open");
    await page.waitForFunction(() => !$("vm-open").disabled);
    refuse = true;
    await page.click("#vm-open");
    await page.waitForFunction(() => $("vm-error").textContent === "No handler for this address.");
    assert.deepEqual(calls.filter((c) => c.cmd === "open_external_url").map((c) => c.args), [{ url: CHECKOUT_URL }, { url: SCREEN_URL }, { url: SCREEN_URL }]);
    assert.equal(new URL(page.url()).pathname, "/app.html", "the window stays on the page");
    await page.screenshot({ path: screenshotPath("machine-panel-desktop.png") });
    await p.close();
  });
});

describe("the checkout return", () => {
  const entry = (userId, sessionId) => JSON.stringify({ userId, sessionId, savedAt: "2026-01-01T00:00:00.000Z" });
  const address = (page) => page.evaluate(() => location.pathname + location.search + location.hash);

  test("success: remembered at once, confirmed with the service, then forgotten and the address cleaned", async () => {
    h.api.once("POST /machines/checkout/sync", { hang: true });
    const p = await signedIn({ path: "/app.html?keep=1&machine_checkout=success&session_id=%20cs_1%20#top" });
    const { page } = p;
    await h.api.waitFor((e) => e.route === "POST /machines/checkout/sync");
    const saved = JSON.parse(await readStore(page, RECOVERY_STORE));
    assert.deepEqual([saved.userId, saved.sessionId], ["u_1", "cs_1"]);
    assert.equal(new Date(saved.savedAt).toISOString(), saved.savedAt);
    assert.deepEqual(await page.evaluate(() => [machinePanelOpen(), $("vm-buy").disabled]), [true, true]);
    const entries = await page.evaluate(() => history.length);
    await h.api.release("POST /machines/checkout/sync", { status: 200, body: { ok: true } });
    await page.waitForFunction(() => location.search === "?keep=1");
    assert.equal(await address(page), "/app.html?keep=1#top");
    assert.equal(await readStore(page, RECOVERY_STORE), null);
    assert.deepEqual(h.api.requests("POST /machines/checkout/sync").map((e) => e.body), [{ sessionId: "cs_1" }]);
    assert.equal(h.api.requests("GET /machines").length, 2, "the first load, and the reload after confirming");
    assert.equal(await page.evaluate(() => history.length), entries, "no new history entry");
    await p.close();
  });

  test("cancel: this user's remembered checkout is forgotten without asking the service", async () => {
    const p = await signedIn({ path: "/app.html?machine_checkout=cancel&session_id=cs_x", storage: { [RECOVERY_STORE]: entry("u_1", "cs_9") } });
    const { page } = p;
    await page.waitForFunction(() => location.search === "" && machinePanelOpen() && state.machine !== null);
    assert.equal(await readStore(page, RECOVERY_STORE), null);
    assert.equal(h.api.requests("POST /machines/checkout/sync").length, 0);
    await p.close();
  });

  test("a failed confirmation keeps the address and the remembered copy, and the next return tries again", async () => {
    h.api.once("POST /machines/checkout/sync", { status: 200, body: { ok: false, reason: "The payment is still settling." } });
    const p = await signedIn({ path: "/app.html?machine_checkout=success&session_id=cs_2" });
    const { page } = p;
    await page.waitForFunction(() => $("vm-error").textContent === "The payment is still settling.");
    assert.equal(await address(page), "/app.html?machine_checkout=success&session_id=cs_2");
    assert.equal(JSON.parse(await readStore(page, RECOVERY_STORE)).sessionId, "cs_2");

    h.api.once("POST /machines/checkout/sync", { status: 500, body: { error: { code: "x" } } });
    await page.reload();
    await page.waitForFunction(() => $("vm-error").textContent === "Corvel couldn't complete that machine request.");
    assert.equal(await address(page), "/app.html?machine_checkout=success&session_id=cs_2");

    // A plain return to the page: the remembered copy alone carries the checkout.
    await page.goto(p.origin + "/app.html");
    await page.waitForFunction(() => machinePanelOpen() && $("vm-error").textContent === "" && localStorage.getItem("corvel.machine.checkout.recovery.v1") === null);
    assert.deepEqual(h.api.requests("POST /machines/checkout/sync").map((e) => e.body.sessionId), ["cs_2", "cs_2", "cs_2"]);
    await p.close();
  });

  test("another user's entry is ignored and stays; a session id of 301 characters is not used", async () => {
    const other = entry("u_2", "cs_other");
    const p = await signedIn({ path: "/app.html?machine_checkout=success&session_id=" + "s".repeat(301), storage: { [RECOVERY_STORE]: other } });
    const { page } = p;
    await page.waitForFunction((want) => $("vm-error").textContent === want, UNVERIFIED);
    assert.equal(await readStore(page, RECOVERY_STORE), other);
    assert.equal(h.api.requests("POST /machines/checkout/sync").length, 0);
    assert.match(await address(page), /session_id=s{301}$/);

    await page.evaluate(() => { closeModal("machine"); history.replaceState(null, "", "/app.html"); });
    const loads = h.api.requests("GET /machines").length;
    await page.evaluate(() => handleMachineCheckoutReturn());
    assert.deepEqual(await page.evaluate(() => machinePanelOpen()), false, "a return with nothing to confirm changes nothing");
    assert.equal(h.api.requests("GET /machines").length, loads);
    assert.equal(await readStore(page, RECOVERY_STORE), other);
    await p.close();
  });
});

describe("the + menu", () => {
  test("the manage row shows the machine's note and opens the panel; the switch without access opens it too", async () => {
    const p = await signedIn();
    const { page } = p;
    await openPanel(page, machineRecord({ entitled: true, machine: { state: "running" } }));
    await page.click("#vm-close");
    await page.click("#plus");
    assert.equal(await page.textContent('.plus-row[data-key="machine"] small'), "Your private desktop is ready");
    h.api.on("GET /machines", { status: 200, body: machineRecord() });
    await page.click('.plus-row[data-key="machine"]');
    await page.waitForFunction(() => machinePanelOpen() && $("vm-buy") !== null && $("plus-menu").classList.contains("hidden"));
    await page.click("#vm-close");

    h.api.on("GET /machines", { status: 200, body: machineRecord({ enabled: false }) });
    await page.click("#plus");
    await page.click('.plus-row[data-key="machineControl"]');
    await page.waitForFunction(() => machinePanelOpen() && state.machine !== null && $("plus-menu").classList.contains("hidden"));
    assert.equal(await page.evaluate(() => tools.machineControl), false);
    await page.screenshot({ path: screenshotPath("machine-panel-from-switch.png") });
    await p.close();
  });
});
