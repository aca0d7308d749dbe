// The page harness: one Chromium, one fake hosted API and one static asset server per test
// file; a fresh browser context per page. Every page fails its test on a console error, an
// uncaught page error or a security-policy violation, except the browser's own report of a
// request that the test scripted to fail.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { TOP } from "./assets.mjs";
import { FakeApi } from "./fake-api.mjs";
import { installFakeBridge } from "./fake-bridge.mjs";
import { startProviderScripts } from "./provider-scripts.mjs";
import { startStaticServer } from "./static-server.mjs";
import { WAIT_LIMIT_MS } from "./wait.mjs";

export const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];
export const ARTIFACTS = join(TOP, "tests/web/artifacts");

export async function startHarness({ settings = {} } = {}) {
  // launch() starts Chromium on a fresh temporary user-data-dir of its own.
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
  const api = await new FakeApi().start();
  const providers = await startProviderScripts();
  const servers = new Map();
  // The pages' contexts still open: a test that failed leaves its page behind.
  const contexts = new Set();
  const harness = {
    api,
    providers,
    browser,
    contexts,
    // Closes the pages a failed test left open, so that nothing they still do (a held request
    // let go by the reset, which the browser may send again; a reconnecting stream) reaches the
    // next test. Call before `api.reset()`.
    async closePages() {
      for (const ctx of contexts) await ctx.close().catch(() => {});
      contexts.clear();
    },
    // The asset server for a set of build settings (the fake API's and the fake provider
    // scripts' addresses by default). A website server's page policy also admits the provider
    // scripts, as the hosted website's does; the desktop window's admits no outside script.
    async server(overrides = {}, { website = false } = {}) {
      const key = JSON.stringify([overrides, website]);
      if (!servers.has(key)) {
        const all = { apiUrl: api.origin, googleScriptOrigin: providers.origin, appleScriptOrigin: providers.origin, ...settings, ...overrides };
        const scriptOrigins = website ? [...new Set([all.googleScriptOrigin, all.appleScriptOrigin])] : [];
        servers.set(key, await startStaticServer(all, { scriptOrigins }));
      }
      return servers.get(key);
    },
    async close() {
      await browser.close();
      await api.stop();
      await providers.close();
      for (const server of servers.values()) await server.close();
    },
  };
  return harness;
}

// Opens a page in a fresh context of the shared browser.
//   path      the page's path and query ("/app.html")
//   desktop   install the fake desktop bridge; `bridge(cmd, args)` answers its commands
//   storage   {key: value} put into web storage before the page's scripts run
//   init      a function run in the page before its scripts (Playwright init script)
//   context   a function given the new browser context before the page opens (to expose a
//             function to the page, say)
//   clock     install Playwright's clock before loading
//   settings  build settings of the served assets (e.g. {apiUrl: ""}, {googleClientId: "g1"})
//   viewport  {width, height}
//   waitFor   a view id to wait for after loading (null: do not wait)
export async function openPage(harness, options = {}) {
  const {
    path = "/app.html", desktop = false, bridge, storage, init, context, clock = false, settings,
    viewport = { width: 1100, height: 760 }, waitFor = null, allowErrors = [],
  } = options;
  const server = await harness.server(settings, { website: !desktop });
  const ctx = await harness.browser.newContext({ viewport });
  // Every wait of a page (waitForFunction, a locator, a navigation) gives up only at the harness's limit.
  ctx.setDefaultTimeout(WAIT_LIMIT_MS);
  ctx.setDefaultNavigationTimeout(WAIT_LIMIT_MS);
  harness.contexts.add(ctx);
  const problems = [];
  await ctx.exposeFunction("__corvelTestViolation", (text) => problems.push(`policy violation: ${text}`));
  await ctx.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__corvelTestViolation(`${event.violatedDirective} blocked ${event.blockedURI || "inline"} (${event.sourceFile}:${event.lineNumber})`);
    });
  });
  if (storage) {
    await ctx.addInitScript((entries) => {
      if (sessionStorage.getItem("__corvel_test_seeded")) return;
      sessionStorage.setItem("__corvel_test_seeded", "1");
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  if (init) await ctx.addInitScript(init);
  if (context) await context(ctx);
  const calls = desktop ? await installFakeBridge(ctx, bridge) : [];
  const page = await ctx.newPage();
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const text = message.text();
    const url = message.location().url;
    if (/^Failed to load resource/.test(text) && (harness.api.scriptedFailure(url) || harness.providers.scriptedFailure(url))) return;
    if (allowErrors.some((pattern) => pattern.test(text))) return;
    problems.push(`console error: ${text} (${url})`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  if (clock) {
    // Fake time that moves only when the test says so (it also fakes animation frames).
    // The installed clock runs in real time until it is paused, so on a busy machine more than a
    // second may have passed: it is then paused at the next whole second it has not reached.
    const installed = Date.parse("2026-01-01T00:00:00Z");
    await page.clock.install({ time: installed });
    for (let pause = installed + 1000; ; pause += 1000) {
      try {
        await page.clock.pauseAt(pause);
        break;
      } catch (err) {
        if (!/fast-forward to the past/.test(String(err && err.message))) throw err;
      }
    }
  }
  await page.goto(server.origin + path);
  if (waitFor) await waitForView(page, waitFor);
  return {
    page,
    calls,
    origin: server.origin,
    problems,
    // Closes the page and asserts that nothing unexpected was reported.
    async close() {
      harness.contexts.delete(ctx);
      await ctx.close();
      assert.deepEqual(problems, [], "the page reported problems");
    },
  };
}

// The id of the one visible top-level view.
export function visibleViews(page) {
  return page.evaluate(() => [...document.querySelectorAll("#app > section")].filter((s) => !s.classList.contains("hidden")).map((s) => s.id));
}

export async function waitForView(page, id) {
  try {
    await page.waitForFunction((viewId) => {
      const shown = [...document.querySelectorAll("#app > section")].filter((s) => !s.classList.contains("hidden"));
      return shown.length === 1 && shown[0].id === viewId;
    }, id, { timeout: WAIT_LIMIT_MS });
  } catch (error) {
    throw new Error(`waiting for the view #${id} alone (shown: ${(await visibleViews(page).catch(() => [])).join(", ") || "none"}): ${error.message}`, { cause: error });
  }
}

export function screenshotPath(name) {
  const folder = join(ARTIFACTS, "screenshots");
  mkdirSync(folder, { recursive: true });
  return join(folder, name);
}
