// The desktop update card and the desktop access panel, driven through the fake bridge, and the
// desktop pieces of the + menu.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { scriptAccount } from "../lib/account-routes.mjs";
import { emitNative } from "../lib/fake-bridge.mjs";
import { HOLD, desktopProgram } from "../lib/fake-desktop.mjs";
import { DESKTOP_STORE, storedSession } from "../lib/fixtures.mjs";
import { openPage, screenshotPath, startHarness } from "../lib/harness.mjs";
import { WAIT_LIMIT_MS } from "../lib/wait.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

const UPDATE_EVENT = "corvel://update-progress";
const STATUS_EVENT = "corvel://desktop-control-status";
const MIB = 1024 * 1024;

const OFF = {
  phase: "idle", active: false, sessionId: null, projectRoot: null, startedAtMs: null, expiresAtMs: null, remainingSeconds: 0,
  keepAwakeActive: false, keepAwakeBackend: null, activeActionId: null, pendingActionCount: 0, message: "Desktop control is off.",
};
const ON = {
  ...OFF, phase: "ready", active: true, sessionId: "ab".repeat(32), projectRoot: "C:\\Users\\ada\\<b>atlas</b>", startedAtMs: 1, expiresAtMs: 900001,
  remainingSeconds: 900, keepAwakeActive: true, keepAwakeBackend: "Windows execution-state assertion", message: "Desktop control is ready for this project.",
};
const STOPPED = { ...OFF, phase: "stopped", message: "Desktop control was stopped by you." };
const VISUAL_REFUSAL = "Corvel's Windows visual-control adapter is not implemented. No capture or input is attempted, and elevated windows are never claimed.";
const WINDOWS_PERMISSIONS = {
  platform: "windows",
  screen: { implemented: false, status: "not_implemented", requiredPermission: "platform screen-capture consent", detail: VISUAL_REFUSAL },
  input: { implemented: false, status: "not_implemented", requiredPermission: "platform input-access consent", detail: VISUAL_REFUSAL },
  keepAwake: { implemented: true, status: "available_when_session_starts", requiredPermission: "user-started bounded control session", detail: "" },
  projectProcesses: { implemented: true, status: "read_only_inspection_allowlist_with_per_action_confirmation", requiredPermission: "native folder selection plus one-time command approval", detail: "Only pwd, ls and rg." },
};
const UPDATE = { version: "0.6.0", currentVersion: "0.5.0", notes: "  <b>Faster</b> start-up\n- fixes  ", pubDate: "2026-12-01T00:00:00Z" };

const ok = (value) => ({ ok: true, value });
const no = (error) => ({ ok: false, error });

// The desktop program of a Windows machine with an update channel; `table` adds or replaces
// answers. By default the status follows the last start or stop, as the desktop program's does.
function fakeDesktop(table = {}) {
  const fake = { session: OFF };
  return Object.assign(fake, desktopProgram({
    desktop_update_capabilities: ok({ currentVersion: "0.5.0", automatic: true, distribution: "Windows" }),
    "app:version": ok("0.5.0"),
    desktop_update_check: ok(null),
    desktop_control_status: () => ok(fake.session),
    desktop_control_permissions: ok(WINDOWS_PERMISSIONS),
    desktop_control_start: () => ok(fake.session = ON),
    desktop_control_stop: () => ok(fake.session = STOPPED),
    ...table,
  }));
}

// A signed-in desktop page whose panels have started up (the background check included).
async function desktopPage(native, options = {}) {
  scriptAccount(h.api);
  const p = await openPage(h, {
    desktop: true, storage: storedSession("a1", "r1", DESKTOP_STORE), waitFor: "view-chat",
    bridge: (cmd, args) => native.answer(cmd, args), ...options,
  });
  await p.page.waitForFunction(() => desktopUpdates.checkedInBackground && desktopControl.initialized && desktopControl.unlisten !== null);
  return p;
}

const calls = (p, cmd) => p.calls.filter((call) => call.cmd === cmd);

// Waits for a condition on the test's side (the calls the bridge has received).
async function until(condition, what = String(condition)) {
  const end = Date.now() + WAIT_LIMIT_MS;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}
const settled = (page) => page.waitForFunction(() => !desktopUpdates.checking);

// What the update card shows, read as its user sees it.
function updateCard(page) {
  return page.evaluate(() => {
    const shown = (id) => !$(id).classList.contains("hidden");
    return {
      badge: shown("update-available-badge"),
      title: $("s-update-title").textContent,
      version: $("s-update-version").textContent,
      check: [$("s-update-check").textContent, $("s-update-check").disabled],
      details: shown("s-update-details"),
      available: $("s-update-available").textContent,
      notes: $("s-update-notes").textContent,
      notesMarkup: $("s-update-notes").children.length,
      warning: $("s-update-warning").textContent,
      install: shown("s-update-install") ? [$("s-update-install").textContent, $("s-update-install").disabled] : null,
      manual: shown("s-update-manual") ? $("s-update-manual").getAttribute("href") : null,
      error: $("s-update-error").textContent,
      retryDisabled: $("local-engine-retry").disabled,
    };
  });
}

function progress(page) {
  return page.evaluate(() => {
    const bar = $("s-update-progress");
    return {
      bar: !bar.classList.contains("hidden"),
      indeterminate: bar.classList.contains("indeterminate"),
      now: bar.getAttribute("aria-valuenow"),
      width: $("s-update-progress-bar").style.width,
      label: $("s-update-progress-label").classList.contains("hidden") ? null : $("s-update-progress-label").textContent,
    };
  });
}

async function openAccountPage(page) {
  await page.evaluate(() => openSettings("account"));
  await page.waitForFunction(() => !$("settings").classList.contains("hidden"));
}

async function shoot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.locator("#settings .modal").screenshot({ path: screenshotPath(name) });
}

describe("pure helpers", () => {
  test("formatUpdateBytes and desktopMinutes", async () => {
    const p = await openPage(h, { waitFor: "view-auth" });
    const bytes = [
      [0, "1 KB"], [1, "1 KB"], [1536, "2 KB"], [MIB - 1, "1024 KB"], [MIB, "1.0 MB"], [5 * MIB, "5.0 MB"], [10 * MIB - 1, "10.0 MB"],
      [10 * MIB, "10 MB"], [20 * MIB, "20 MB"], [1024 * MIB - 1, "1024 MB"], [1024 * MIB, "1.0 GB"], [3 * 1024 * MIB, "3.0 GB"],
      [-1, ""], [null, ""], [undefined, ""], ["2048", ""], [NaN, ""], [Infinity, ""],
    ];
    const minutes = [
      [0, "0 sec"], [0.2, "1 sec"], [59, "59 sec"], [59.2, "60 sec"], [60, "1 min"], [61, "2 min"], [900, "15 min"], [3600, "60 min"],
      [-5, "0 sec"], [null, "0 sec"], [undefined, "0 sec"], ["120", "0 sec"], [NaN, "0 sec"], [Infinity, "0 sec"],
    ];
    // NaN and Infinity do not survive the trip into the page as JSON: send them by name.
    const encode = (rows) => rows.map(([value, want]) => [typeof value === "number" && !Number.isFinite(value) ? String(value) : value, want]);
    const seen = await p.page.evaluate(([b, m]) => {
      const decode = (v) => (v === "NaN" ? NaN : v === "Infinity" ? Infinity : v);
      return { bytes: b.map(([v]) => formatUpdateBytes(decode(v))), minutes: m.map(([v]) => desktopMinutes(decode(v))) };
    }, [encode(bytes), encode(minutes)]);
    assert.deepEqual(seen.bytes, bytes.map(([, want]) => want));
    assert.deepEqual(seen.minutes, minutes.map(([, want]) => want));
    await p.close();
  });
});

describe("the desktop update card", () => {
  test("a package updated by hand: manual link and note, notes as text, the badge opens the account page", async () => {
    const native = fakeDesktop({
      desktop_update_capabilities: ok({ currentVersion: "0.5.0", automatic: "true", distribution: "Windows" }),
      "app:version": ok("0.5.1"),
      desktop_update_check: ok(UPDATE),
    });
    const p = await desktopPage(native);
    const { page } = p;
    await page.waitForFunction(() => desktopUpdates.status === "available");
    await page.evaluate(() => openSettings("usage"));
    await page.evaluate(() => closeSettings());
    await page.click("#update-available-badge");
    await page.waitForFunction(() => !$("settings").classList.contains("hidden") && !$("s-panel-account").classList.contains("hidden"));
    assert.deepEqual(await updateCard(page), {
      badge: true, title: "Corvel 0.6.0 is ready", version: "Current version 0.5.0 · Windows", check: ["Check again", false],
      details: true, available: "Version 0.6.0", notes: "<b>Faster</b> start-up\n- fixes", notesMarkup: 0,
      warning: "This package format is updated manually. Download the latest signed package from downloads.corvel.test, then install it over your current copy.",
      install: null, manual: "https://downloads.corvel.test/latest", error: "", retryDisabled: false,
    });
    await shoot(page, "update-manual.png");
    // The manual link opens in the system's browser.
    await page.click("#s-update-manual");
    assert.deepEqual(calls(p, "open_external_url").map((call) => call.args), [{ url: "https://downloads.corvel.test/latest" }]);
    await page.evaluate(() => installDesktopUpdate());
    assert.equal(calls(p, "desktop_update_install").length, 0, "no self-install without confirmed capabilities");
    await p.close();
  });

  test("checks: the background failure is silent, a user check's failure shows, then current and available; the shell's version", async () => {
    const native = fakeDesktop({
      desktop_update_capabilities: no("capabilities unavailable"),
      "app:version": ok("0.5.1"),
      desktop_update_check: no("Corvel could not check for updates right now."),
    });
    const p = await desktopPage(native);
    const { page } = p;
    await settled(page);
    await openAccountPage(page);
    let card = await updateCard(page);
    assert.deepEqual([card.title, card.check, card.error, card.details, card.badge, card.version],
      ["Update status unavailable", ["Retry", false], "", false, false, "Current version 0.5.1"]);

    const checks = [
      { answer: no("Corvel could not check for updates right now."), title: "Update status unavailable", check: "Retry", error: "Corvel could not check for updates right now." },
      { answer: no("feed at 127.0.0.1 refused"), title: "Update status unavailable", check: "Retry", error: "Corvel couldn’t check for updates right now. Try again shortly." },
      // An answer that is not an update record is a failed check, not "up to date".
      { answer: ok("0.6.0"), title: "Update status unavailable", check: "Retry", error: "Corvel couldn’t check for updates right now. Try again shortly." },
      { answer: ok([UPDATE]), title: "Update status unavailable", check: "Retry", error: "Corvel couldn’t check for updates right now. Try again shortly." },
      { answer: ok({ notes: "no version" }), title: "Update status unavailable", check: "Retry", error: "Corvel couldn’t check for updates right now. Try again shortly." },
      { answer: ok(null), title: "Corvel is up to date", check: "Check", error: "" },
      { answer: ok({ ...UPDATE, notes: "   ", currentVersion: "0.5.2" }), title: "Corvel 0.6.0 is ready", check: "Check again", error: "", notes: "This update includes improvements to Corvel’s installed workspace." },
    ];
    for (const c of checks) {
      native.answers.desktop_update_check = HOLD;
      await page.click("#s-update-check");
      await page.waitForFunction(() => $("s-update-check").textContent === "Checking…");
      card = await updateCard(page);
      assert.deepEqual([card.title, card.check, card.error], ["Checking for updates", ["Checking…", true], ""]);
      await page.evaluate(() => checkDesktopUpdate());
      await native.release("desktop_update_check", c.answer);
      await settled(page);
      card = await updateCard(page);
      assert.deepEqual([card.title, card.check, card.error], [c.title, [c.check, false], c.error], c.title);
      if (c.notes) {
        assert.deepEqual([card.notes, card.version, card.badge, card.install, card.manual], [c.notes, "Current version 0.5.2", true, null, "https://downloads.corvel.test/latest"]);
      }
    }
    // A check while one runs does nothing: one background check and one per click.
    assert.equal(calls(p, "desktop_update_check").length, 1 + checks.length);
    await p.close();
  });

  test("an installation with a known size: progress, Try again disabled, nothing after success", async () => {
    const native = fakeDesktop({ desktop_update_check: ok(UPDATE), desktop_update_install: HOLD });
    const p = await desktopPage(native);
    const { page } = p;
    await page.waitForFunction(() => desktopUpdates.status === "available");
    await openAccountPage(page);
    let card = await updateCard(page);
    assert.deepEqual([card.install, card.manual, card.warning],
      [["Download and install", false], null, "Corvel verifies every signed update before installing it. Keep the app open while the update finishes."]);

    await page.click("#s-update-install");
    await page.waitForFunction(() => desktopUpdates.installing);
    card = await updateCard(page);
    assert.deepEqual([card.title, card.check, card.install, card.badge, card.details, card.retryDisabled],
      ["Installing Corvel update", ["Check again", true], ["Installing…", true], false, true, true]);
    assert.deepEqual(await progress(page), { bar: true, indeterminate: true, now: null, width: "", label: "Preparing the signed update…" });
    // Neither a second installation, a check nor Try again runs meanwhile.
    const healthBefore = h.api.requests("GET /health").length;
    await page.evaluate(async () => { await installDesktopUpdate(); await checkDesktopUpdate(); await retryCorvelService(); });
    assert.deepEqual([calls(p, "desktop_update_install").length, calls(p, "desktop_update_check").length, h.api.requests("GET /health").length],
      [1, 1, healthBefore]);

    const steps = [
      [{ phase: "started", downloaded: 0, total: null, version: "0.6.0" }, { bar: true, indeterminate: true, now: null, width: "", label: "Preparing the signed update…" }],
      [{ phase: "downloading", downloaded: 1 * MIB, total: 4 * MIB, version: "0.6.0" }, { bar: true, indeterminate: false, now: "25", width: "25%", label: "Downloading 1.0 MB of 4.0 MB · 25%" }],
      [{ phase: "downloading", downloaded: 2.5 * MIB, total: 4 * MIB, version: "0.6.0" }, { bar: true, indeterminate: false, now: "63", width: "63%", label: "Downloading 2.5 MB of 4.0 MB · 63%" }],
      [{ phase: "downloading", downloaded: 9 * MIB, total: 4 * MIB, version: "0.6.0" }, { bar: true, indeterminate: false, now: "100", width: "100%", label: "Downloading 9.0 MB of 4.0 MB · 100%" }],
      [{ phase: "installing", downloaded: 4 * MIB, total: 4 * MIB, version: "0.6.0" }, { bar: true, indeterminate: false, now: "100", width: "100%", label: "Update verified. Installing and restarting Corvel…" }],
    ];
    for (const [event, want] of steps) {
      await emitNative(page, UPDATE_EVENT, event);
      assert.deepEqual(await progress(page), want, JSON.stringify(event));
      if (event.downloaded === 2.5 * MIB) await shoot(page, "update-downloading.png");
    }
    await native.release("desktop_update_install", ok(null));
    await page.waitForFunction(() => $("s-update-install").textContent === "Installing…");
    assert.equal((await updateCard(page)).title, "Installing Corvel update");
    await p.close();
  });

  test("an installation without a size that fails: the update is forgotten and a new check comes first", async () => {
    const native = fakeDesktop({ desktop_update_check: ok(UPDATE), desktop_update_install: HOLD });
    const p = await desktopPage(native);
    const { page } = p;
    await page.waitForFunction(() => desktopUpdates.status === "available");
    await openAccountPage(page);
    await page.click("#s-update-install");
    await page.waitForFunction(() => desktopUpdates.installing);
    await emitNative(page, UPDATE_EVENT, { phase: "downloading", downloaded: 2 * MIB, total: null, version: "0.6.0" });
    assert.deepEqual(await progress(page), { bar: true, indeterminate: true, now: null, width: "", label: "Downloading 2.0 MB" });
    await shoot(page, "update-downloading-unknown-size.png");
    await emitNative(page, UPDATE_EVENT, { phase: "error", downloaded: 0, total: null, version: "0.6.0" });
    assert.deepEqual(await progress(page), { bar: false, indeterminate: false, now: null, width: "", label: "The update did not finish. Your current app is unchanged." });
    assert.equal(await page.evaluate(() => desktopUpdates.installing), false);
    await shoot(page, "update-error-event.png");

    await native.release("desktop_update_install", no("Corvel could not download or verify the update."));
    await page.waitForFunction(() => desktopUpdates.info === null);
    const card = await updateCard(page);
    assert.deepEqual([card.badge, card.title, card.check, card.install, card.error, card.retryDisabled],
      [false, "Update status unavailable", ["Retry", false], ["Download and install", true], "Corvel could not download or verify the update.", false]);
    assert.equal((await progress(page)).label, "Update not installed · current app unchanged");
    await page.evaluate(() => installDesktopUpdate());
    assert.equal(calls(p, "desktop_update_install").length, 1, "the used-up update is not installed again");

    // A rejection that is not fit to show gives the card's own sentence.
    native.answers.desktop_update_install = no("");
    await page.click("#s-update-check");
    await page.waitForFunction(() => desktopUpdates.status === "available");
    // The failed installation's bar and line do not show beside the new offer.
    assert.deepEqual(await progress(page), { bar: false, indeterminate: false, now: null, width: "", label: null });
    await page.click("#s-update-install");
    await page.waitForFunction(() => desktopUpdates.status === "error");
    assert.equal((await updateCard(page)).error, "Corvel couldn’t install the update. Your current app is unchanged.");
    await p.close();
  });
});

// What the desktop access page shows.
function accessPanel(page) {
  return page.evaluate(() => {
    const shown = (id) => !$(id).classList.contains("hidden");
    const card = $("s-desktop-status").querySelector(".desktop-status-card");
    return {
      on: card ? card.classList.contains("active") : null,
      lines: card ? [...card.querySelectorAll(".desktop-status-head, .desktop-status-meta")].map((el) => el.textContent) : [],
      icon: card ? card.querySelector("use").getAttribute("href").split("#")[1] : null,
      start: shown("s-desktop-start") ? $("s-desktop-start").disabled : null,
      stop: shown("s-desktop-stop"),
      rows: [...$("s-desktop-permissions").querySelectorAll(".permission-entry")].map((row) =>
        [row.querySelector(".permission-name").textContent, row.classList.contains("available"), row.querySelector(".permission-detail").textContent]),
      buttons: [shown("s-desktop-screen-permission"), shown("s-desktop-input-permission")],
      error: $("s-desktop-error").textContent,
      tool: tools.desktopControl,
      chip: shown("desktop-control-chip"),
    };
  });
}

async function openDesktopPage(page) {
  await page.evaluate(() => openSettings("desktop"));
  await page.waitForFunction(() => !$("s-panel-desktop").classList.contains("hidden"));
}

const WINDOWS_ROWS = [
  ["Read-only project inspection", true, "Only pwd, ls and rg."],
  ["Keep awake", true, "Available during an approved lease."],
  ["Screen viewing", false, VISUAL_REFUSAL],
  ["Mouse & keyboard", false, VISUAL_REFUSAL],
];
const OFF_LINES = ["Desktop access is off", "Desktop control is off."];

describe("the desktop access panel", () => {
  test("unavailable at start-up: the filtered rejection or the panel's own sentence", async () => {
    for (const [rejection, shown] of [["Desktop control is unavailable in this build.", "Desktop control is unavailable in this build."], ["socket localhost:0 closed", "Native desktop access is unavailable."]]) {
      const native = fakeDesktop({ desktop_control_permissions: no(rejection) });
      const p = await desktopPage(native);
      let panel = await accessPanel(p.page);
      assert.deepEqual([panel.error, panel.on, panel.lines, panel.start, panel.stop],
        [shown, false, ["Desktop access is off", "Desktop access is off. Corvel cannot inspect or control this computer."], false, false]);
      // Neither answer is kept when one fails.
      assert.deepEqual(await p.page.evaluate(() => [desktopControl.status, desktopControl.permissions]), [null, null]);
      // Opening the page reads the status again; the start-up failure stays in view.
      await openDesktopPage(p.page);
      panel = await accessPanel(p.page);
      assert.deepEqual([panel.error, panel.lines], [shown, OFF_LINES]);
      await p.close();
    }
  });

  test("start on a chosen folder, the status event, stop; a closed picker shows nothing", async () => {
    const native = fakeDesktop({ desktop_control_start: no("No project folder was selected.") });
    const p = await desktopPage(native);
    const { page } = p;
    await openDesktopPage(page);
    let panel = await accessPanel(page);
    assert.deepEqual([panel.on, panel.lines, panel.icon, panel.start, panel.stop, panel.rows, panel.buttons],
      [false, OFF_LINES, "icon-laptop", false, false, WINDOWS_ROWS, [false, false]]);
    await shoot(page, "access-off.png");

    // A failed status check shows; the next one that succeeds takes its line away.
    native.answers.desktop_control_status = no("");
    await page.evaluate(() => refreshDesktopControl());
    assert.equal((await accessPanel(page)).error, "Couldn't check desktop access.");
    native.answers.desktop_control_status = () => ok(native.session);
    await page.evaluate(() => refreshDesktopControl());
    assert.equal((await accessPanel(page)).error, "");

    // The folder picker closed: no error, still off, the button usable again.
    await page.click("#s-desktop-start");
    await page.waitForFunction(() => !$("s-desktop-start").disabled);
    assert.equal(calls(p, "desktop_control_start").length, 1);
    panel = await accessPanel(page);
    assert.deepEqual([panel.on, panel.error, panel.start], [false, "", false]);

    // Another refusal is shown; the button is disabled while the picker is open.
    native.answers.desktop_control_start = HOLD;
    await page.click("#s-desktop-start");
    await page.waitForFunction(() => $("s-desktop-start").disabled);
    await native.release("desktop_control_start", no("Choose a specific project folder, not a disk or home folder."));
    await page.waitForFunction(() => !$("s-desktop-start").disabled);
    assert.equal((await accessPanel(page)).error, "Choose a specific project folder, not a disk or home folder.");

    native.answers.desktop_control_start = ok(ON);
    await page.click("#s-desktop-start");
    await page.waitForFunction(() => desktopControl.status.active === true);
    assert.deepEqual(calls(p, "desktop_control_start").map((call) => call.args), [{ leaseSeconds: 900 }, { leaseSeconds: 900 }, { leaseSeconds: 900 }]);
    panel = await accessPanel(page);
    assert.deepEqual([panel.on, panel.lines, panel.icon, panel.start, panel.stop, panel.error, panel.rows, panel.buttons], [
      true, ["Desktop access is on", "C:\\Users\\ada\\<b>atlas</b>", "15 min remaining · Approval required every time · Staying awake"],
      "icon-circle-check", null, true, "", WINDOWS_ROWS, [false, false],
    ]);
    assert.equal(await page.evaluate(() => $("s-desktop-status").querySelector("b")), null, "the folder is text, not markup");
    await shoot(page, "access-on.png");

    // The status event replaces the kept status.
    await emitNative(page, STATUS_EVENT, { ...ON, projectRoot: "", remainingSeconds: 42.5, keepAwakeActive: false });
    panel = await accessPanel(page);
    assert.deepEqual(panel.lines, ["Desktop access is on", "One project is selected.", "43 sec remaining · Approval required every time · Normal sleep settings"]);

    // Stop: a refusal unfit to show gives the panel's sentence, the card follows the answer.
    native.answers.desktop_control_stop = no("");
    await page.click("#s-desktop-stop");
    await page.waitForFunction(() => $("s-desktop-error").textContent !== "");
    panel = await accessPanel(page);
    assert.deepEqual([panel.error, panel.on], ["Desktop access didn't stop cleanly.", true]);
    native.answers.desktop_control_stop = ok(STOPPED);
    await page.click("#s-desktop-stop");
    await page.waitForFunction(() => desktopControl.status.active === false);
    panel = await accessPanel(page);
    assert.deepEqual([panel.on, panel.lines, panel.error, panel.start, panel.stop], [false, ["Desktop access is off", "Desktop control was stopped by you."], "", false, false]);
    await p.close();
  });

  test("an ended session switches the composer's desktop tool off", async () => {
    const native = fakeDesktop({ desktop_control_status: ok(ON) });
    const p = await desktopPage(native);
    const { page } = p;
    for (const end of ["event", "status call", "stop"]) {
      await page.evaluate(() => toggleDesktopControl());
      await page.waitForFunction(() => tools.desktopControl);
      assert.equal((await accessPanel(page)).chip, true);
      if (end === "event") {
        await emitNative(page, STATUS_EVENT, { ...OFF, phase: "expired", message: "Desktop control expired and was stopped." });
      } else if (end === "status call") {
        native.answers.desktop_control_status = ok({ ...OFF, phase: "expired" });
        await page.evaluate(() => refreshDesktopControl());
        native.answers.desktop_control_status = ok(ON);
      } else {
        native.answers.desktop_control_stop = ok(ON); // even an answer that still says active
        await page.evaluate(() => stopDesktopControl());
      }
      const panel = await accessPanel(page);
      assert.deepEqual([panel.tool, panel.chip], [false, false], end);
      if (end === "event") assert.deepEqual(panel.lines, ["Desktop access is off", "Desktop control expired and was stopped."]);
    }
    await p.close();
  });

  test("a start whose permissions report then fails keeps the started session", async () => {
    const native = fakeDesktop();
    const p = await desktopPage(native);
    const { page } = p;
    native.answers.desktop_control_permissions = no("report at 127.0.0.1 failed");
    await page.evaluate(() => { openPlus({ focus: "first" }); });
    await page.click('.plus-row[data-key="desktopControl"]');
    await page.waitForFunction(() => tools.desktopControl);
    const given = await page.evaluate(() => desktopControl.status);
    assert.deepEqual(given, ON);
    await openDesktopPage(page);
    const panel = await accessPanel(page);
    assert.deepEqual([panel.on, panel.stop, panel.error, panel.chip], [true, true, "Couldn't check desktop access.", true]);
    assert.equal(await page.textContent("#chat-error"), "");
    // The report kept from start-up is still drawn.
    assert.deepEqual(panel.rows, WINDOWS_ROWS);
    await p.close();
  });

  test("platform permission buttons where a platform offers them", async () => {
    const prompt = { implemented: true, status: "prompt", requiredPermission: "x", detail: "Needs consent." };
    const report = { ...WINDOWS_PERMISSIONS, screen: prompt, input: prompt };
    const native = fakeDesktop({
      desktop_control_permissions: ok(report),
      desktop_control_request_screen_permission: ok({ ...report, screen: { ...prompt, status: "granted" } }),
      desktop_control_request_input_permission: no(""),
    });
    const p = await desktopPage(native);
    const { page } = p;
    await openDesktopPage(page);
    assert.deepEqual((await accessPanel(page)).buttons, [false, false], "only during a session");
    await page.click("#s-desktop-start");
    await page.waitForFunction(() => desktopControl.status.active === true);
    assert.deepEqual((await accessPanel(page)).buttons, [true, true]);
    await page.click("#s-desktop-screen-permission");
    await page.waitForFunction(() => $("s-desktop-screen-permission").classList.contains("hidden"));
    await page.click("#s-desktop-input-permission");
    await page.waitForFunction(() => $("s-desktop-error").textContent !== "");
    const panel = await accessPanel(page);
    assert.deepEqual([panel.buttons, panel.error, await page.evaluate(() => $("s-desktop-input-permission").disabled)],
      [[false, true], "Couldn't request mouse and keyboard permission.", false]);
    await p.close();
  });
});

// The desktop row of the + menu: [key, note, on] per row.
function menuRows(page) {
  return page.evaluate(() => [...document.querySelectorAll(".plus-row")].map((row) => [row.dataset.key, row.querySelector("small").textContent, row.getAttribute("aria-checked")]));
}

describe("the desktop tool in the + menu", () => {
  test("the row note, switching on with and without a session, the chip, the machine tool", async () => {
    const native = fakeDesktop({ desktop_control_start: no("No project folder was selected.") });
    const p = await desktopPage(native);
    const { page } = p;
    const desktopRow = async () => (await menuRows(page)).find((row) => row[0] === "desktopControl");
    await page.click("#plus");
    assert.deepEqual((await menuRows(page)).map((row) => row[0]), ["webSearch", "file", "desktopControl", "machineControl", "machine"]);
    assert.deepEqual(await desktopRow(), ["desktopControl", "Choose one project; approve every exact action", "false"]);

    // No session and the picker closed: the tool stays off, nothing is shown anywhere.
    await page.click('.plus-row[data-key="desktopControl"]');
    await until(() => calls(p, "desktop_control_start").length === 1);
    await page.waitForFunction(() => !$("s-desktop-start").disabled);
    assert.deepEqual([await page.evaluate(() => tools.desktopControl), await page.textContent("#chat-error"), await page.textContent("#s-desktop-error")], [false, "", ""]);

    // A running session: the note tells the time left, and switching on starts nothing new.
    native.answers.desktop_control_status = ok({ ...ON, remainingSeconds: 61 });
    await page.evaluate(() => refreshDesktopControl().then(() => renderPlus()));
    assert.deepEqual(await desktopRow(), ["desktopControl", "Selected project · 2 min left", "false"]);
    await page.click('.plus-row[data-key="desktopControl"]');
    await page.waitForFunction(() => tools.desktopControl);
    assert.deepEqual(await desktopRow(), ["desktopControl", "On for your next message", "true"]);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "desktopControl");
    assert.equal(calls(p, "desktop_control_start").length, 1);
    assert.equal(await page.getAttribute("#input", "placeholder"), "Ask Corvel to inspect or help on this computer…");
    await page.screenshot({ path: screenshotPath("plus-menu-desktop.png") });

    // The machine tool turns the desktop tool off, and the reverse.
    h.api.on("GET /machines", { status: 200, body: { enabled: true, entitled: true, agent: { enabled: true, confirmations: true } } });
    await page.click('.plus-row[data-key="machineControl"]');
    await page.waitForFunction(() => tools.machineControl);
    assert.deepEqual(await page.evaluate(() => [tools.desktopControl, $("desktop-control-chip").classList.contains("hidden")]), [false, true]);
    await page.click('.plus-row[data-key="desktopControl"]');
    await page.waitForFunction(() => tools.desktopControl);
    assert.deepEqual(await page.evaluate(() => [tools.machineControl, $("machine-control-chip").classList.contains("hidden")]), [false, true]);

    // The chip switches the tool off without stopping the session.
    await page.keyboard.press("Escape");
    const stops = calls(p, "desktop_control_stop").length;
    await page.click("#desktop-control-chip");
    assert.deepEqual(await page.evaluate(() => [tools.desktopControl, $("desktop-control-chip").classList.contains("hidden"), $("input").placeholder]),
      [false, true, "Ask Corvel anything…"]);
    assert.equal(calls(p, "desktop_control_stop").length, stops);
    assert.equal(await page.evaluate(() => desktopControl.status.active), true);
    await p.close();
  });

  test("in a browser: no desktop row, the switch and the panels do nothing", async () => {
    scriptAccount(h.api);
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const { page } = p;
    await page.click("#plus");
    assert.deepEqual((await menuRows(page)).map((row) => row[0]), ["webSearch", "file", "machineControl", "machine"]);
    const seen = await page.evaluate(async () => {
      await toggleDesktopControl();
      await initializeDesktopUpdates();
      await initializeDesktopControl();
      return [tools.desktopControl, await refreshDesktopControl(), await startDesktopControl(), desktopUpdates.initialized, desktopControl.initialized,
        $("s-update-section").classList.contains("hidden"), $("s-tab-desktop").classList.contains("hidden")];
    });
    assert.deepEqual(seen, [false, null, null, false, false, true, true]);
    await p.close();
  });
});
