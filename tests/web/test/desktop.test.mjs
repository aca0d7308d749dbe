// The desktop program's page with the fake bridge: detection, link routing, the support page.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { emitNative } from "../lib/fake-bridge.mjs";
import { openPage, startHarness, waitForView } from "../lib/harness.mjs";
import { DESKTOP_STORE, USER, readStore, storedSession } from "../lib/fixtures.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

// Puts links into the page and reports, per click, whether the page kept the window where it was.
async function clickLinks(page, hrefs) {
  await page.evaluate((list) => {
    const box = document.createElement("div");
    box.id = "test-links";
    list.forEach((href, i) => {
      const a = document.createElement("a");
      a.id = `test-link-${i}`;
      a.setAttribute("href", href);
      const inner = document.createElement("span");
      inner.textContent = `link ${i}`;
      a.append(inner);
      box.append(a, " ");
    });
    document.body.prepend(box);
    // Runs after the page's own document listener: records the decision, then stops every
    // navigation so the test page stays put.
    window.linkDecisions = [];
    window.addEventListener("click", (event) => {
      if (!(event.target instanceof Element) || !event.target.closest("#test-links")) return;
      window.linkDecisions.push(event.defaultPrevented);
      event.preventDefault();
    });
  }, hrefs);
  for (let i = 0; i < hrefs.length; i++) await page.click(`#test-link-${i} span`);
  return page.evaluate(() => window.linkDecisions);
}

const HREFS = [
  ["https://example.test/a", true],
  ["HTTPS://EXAMPLE.TEST/B", true],
  ["http://example.test/c", true],
  ["HtTp:plain", true],
  ["MailTo:help@example.test", true],
  ["mailto:help@example.test?subject=x", true],
  ["/desktop-support.html", false],
  ["#conversation-main", false],
  ["app.html", false],
  ["javascript:void(0)", false],
  [" https://leading-space.test", false],
  ["ftp://files.test", false],
];

describe("the chat page on the desktop", () => {
  test("detection, the support link and link routing through open_external_url", async () => {
    const p = await openPage(h, { desktop: true, waitFor: "view-auth", bridge: () => ({ ok: false, error: "The link could not be opened." }) });
    const { page } = p;
    const seen = await page.evaluate(() => [IS_DESKTOP, STORE, document.documentElement.classList.contains("desktop-app"), $("local-engine-support").getAttribute("href")]);
    assert.deepEqual(seen, [true, "corvel.desktop.session", true, "/desktop-support.html"]);
    const decisions = await clickLinks(page, HREFS.map(([href]) => href));
    assert.deepEqual(decisions, HREFS.map(([, external]) => external));
    const opened = p.calls.filter((call) => call.cmd === "open_external_url").map((call) => call.args);
    assert.deepEqual(opened, HREFS.filter(([, external]) => external).map(([href]) => ({ url: href })));
    // Rejections were ignored: nothing reached the console (checked on close).
    await p.close();
  });

  test("a link of a rendered answer goes to the system's browser", async () => {
    const p = await openPage(h, { desktop: true, waitFor: "view-auth" });
    await p.page.evaluate(() => {
      const box = document.createElement("div");
      box.innerHTML = markdown("See [the docs](https://docs.example.test/start).");
      document.body.prepend(box);
    });
    await p.page.click("text=the docs");
    assert.deepEqual(p.calls.filter((call) => call.cmd === "open_external_url").map((call) => call.args), [{ url: "https://docs.example.test/start" }]);
    await p.close();
  });

  test("the desktop session key, and sign-out stops desktop control", async () => {
    h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
    const p = await openPage(h, { desktop: true, storage: storedSession("a1", "r1", DESKTOP_STORE), waitFor: "view-chat" });
    // The desktop panels' own start-up calls come first (each answered, so each recorded: the
    // background update check and the status listener are the last); only the calls of the
    // sign-out count.
    await p.page.waitForFunction(() => desktopUpdates.checkedInBackground && !desktopUpdates.checking && desktopControl.unlisten !== null);
    const callsBefore = p.calls.length;
    await p.page.evaluate(() => signOut());
    await waitForView(p.page, "view-auth");
    assert.equal(await readStore(p.page, DESKTOP_STORE), null);
    assert.deepEqual(p.calls.slice(callsBefore).map((call) => call.cmd), ["desktop_control_stop"]);
    await p.close();
  });
});

describe("the bridge as the page meets it", () => {
  test("answers, plain-string rejections, listeners and unlisten", async () => {
    const p = await openPage(h, {
      desktop: true, waitFor: "view-auth",
      bridge: (cmd) => (cmd === "desktop_update_capabilities" ? { ok: true, value: { automatic: true } } : { ok: false, error: "Start desktop control and choose a project first." }),
    });
    const { page } = p;
    // The desktop panels start up first (their calls and their own listeners); the rest is ours.
    await page.waitForFunction(() => desktopUpdates.unlisten !== null);
    const callsBefore = p.calls.length;
    const outcome = await page.evaluate(async () => {
      const answer = await nativeInvoke("desktop_update_capabilities");
      const rejection = await nativeInvoke("desktop_control_run_terminal", { actionId: "x" }).catch((err) => err);
      window.received = [];
      const unlisten = await nativeListen("corvel://update-progress", (event) => window.received.push(event));
      return { answer, rejection, rejectionType: typeof rejection, unlistenType: typeof unlisten, hasUnlisten: Boolean(window.unlisten = unlisten) };
    });
    assert.deepEqual(outcome, {
      answer: { automatic: true }, rejection: "Start desktop control and choose a project first.", rejectionType: "string",
      unlistenType: "function", hasUnlisten: true,
    });
    assert.equal(await emitNative(page, "corvel://update-progress", { phase: "started", downloaded: 0, total: null, version: "0.6.0" }), 2);
    const received = await page.evaluate(() => window.received);
    assert.equal(received.length, 1);
    assert.equal(received[0].event, "corvel://update-progress");
    assert.deepEqual(received[0].payload, { phase: "started", downloaded: 0, total: null, version: "0.6.0" });
    await page.evaluate(() => window.unlisten());
    assert.equal(await emitNative(page, "corvel://update-progress", { phase: "downloading" }), 1);
    assert.deepEqual(p.calls.slice(callsBefore).map((call) => call.cmd), ["desktop_update_capabilities", "desktop_control_run_terminal"]);
    await p.close();
  });
});

describe("the chat page in a browser", () => {
  test("no click is intercepted", async () => {
    const p = await openPage(h, { waitFor: "view-auth" });
    const decisions = await clickLinks(p.page, HREFS.map(([href]) => href));
    assert.deepEqual(decisions, HREFS.map(() => false));
    assert.equal(await p.page.evaluate(() => IS_DESKTOP), false);
    await p.close();
  });
});

describe("the offline support page", () => {
  test("its style block applies, mail and web links open outside, /app.html stays inside", async () => {
    const p = await openPage(h, { desktop: true, path: "/desktop-support.html" });
    const { page } = p;
    assert.equal(await page.title(), "Support — Corvel");
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(247, 247, 245)");
    assert.equal(await page.evaluate(() => document.querySelector("details").open), true);
    await page.click("text=Email Corvel support");
    assert.deepEqual(p.calls.map((call) => call.args), [{ url: "mailto:support@corvel.test" }]);
    assert.match(page.url(), /\/desktop-support\.html$/);

    const decisions = await clickLinks(page, HREFS.map(([href]) => href));
    assert.deepEqual(decisions, HREFS.map(([, external]) => external));
    await page.evaluate(() => document.getElementById("test-links").remove());

    await page.click("text=Try Corvel again");
    await page.waitForURL(/\/app\.html$/);
    await waitForView(page, "view-auth");
    await p.close();
  });
});
