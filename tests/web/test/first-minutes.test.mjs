// What a person meets in the first minutes, at the window's opening size (1100x760) and the
// smallest sizes: the sign-up box and its status line in view, text in either direction, the
// settings dialog and its tab row, the skip link, a report that fails to load, and the looks
// that forced colours must keep. Screenshots go to tests/web/artifacts/screenshots/first-minutes.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { scriptAccount } from "../lib/account-routes.mjs";
import { chatRecord, messagePage, projectRecord } from "../lib/chat-routes.mjs";
import { DESKTOP_STORE, storedSession } from "../lib/fixtures.mjs";
import { openPage, screenshotPath, startHarness } from "../lib/harness.mjs";
import { DEVICE_PENDING, deviceStart } from "../lib/live-routes.mjs";

const PROVIDERS = { googleClientId: "g-client.apps", appleServicesId: "app.corvel.test.web" };
const OPENING = { width: 1100, height: 760 };
const SMALLEST = { width: 380, height: 480 };
const APPROVE = "Approve Corvel Desktop in your browser. This window will continue automatically.";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

const size = (s) => `${s.width}x${s.height}`;
const shot = (name) => screenshotPath(`first-minutes/${name}.png`);

// The element's box against the viewport: "in view", or where it lies.
function placeOf(page, selector) {
  return page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    if (r.height < 1) return `${sel}: no box`;
    return r.top >= 0 && r.bottom <= innerHeight + 0.5 ? "in view" : `${sel} at y ${Math.round(r.top)}-${Math.round(r.bottom)} of ${innerHeight}`;
  }, selector);
}

function desktopPage(options = {}) {
  return openPage(h, { desktop: true, bridge: () => ({ ok: true, value: null }), settings: PROVIDERS, ...options });
}

describe("the first screen", () => {
  test("the sign-up box fits the opening window in the browser and in the desktop frame", async () => {
    for (const desktop of [false, true]) {
      const p = desktop ? await desktopPage({ waitFor: "view-auth" }) : await openPage(h, { settings: PROVIDERS, waitFor: "view-auth" });
      const { page } = p;
      await page.waitForFunction(() => !$("apple-btn").disabled);
      assert.equal(await page.evaluate(() => state.mode), "signup");
      const fit = await page.evaluate(() => {
        const box = document.querySelector("#view-auth .auth-box").getBoundingClientRect();
        return { top: box.top >= 0, bottom: box.bottom <= innerHeight, scrolls: $("view-auth").scrollHeight > $("view-auth").clientHeight };
      });
      assert.deepEqual(fit, { top: true, bottom: true, scrolls: false }, desktop ? "desktop" : "browser");
      await page.screenshot({ path: shot(`sign-up-${desktop ? "desktop" : "browser"}-${size(OPENING)}`) });
      await p.close();
    }
  });

  // A line that gets its text below the fold is brought into view; the device flow's
  // instruction reads as a status (neutral), a refusal as an error (danger tint).
  const LINES = [
    {
      name: "the device sign-in's instruction at the opening size", viewport: OPENING, status: true, text: APPROVE,
      act: async (page) => {
        h.api.on("POST /auth/device/start", deviceStart());
        h.api.on("POST /auth/device/token", DEVICE_PENDING);
        await page.click("#apple-btn");
      },
    },
    {
      name: "a refused sign-in at the smallest size", viewport: SMALLEST, status: false, text: "Wrong email or password.",
      act: async (page) => {
        h.api.on("POST /auth/email/login", { status: 401, body: { error: { code: "invalid_credentials", message: "Wrong email or password." } } });
        await page.evaluate(() => setMode("login"));
        await page.fill("#email", "ada@example.com");
        await page.fill("#password", "wrong password 1");
        await page.evaluate(() => { $("view-auth").scrollTop = 0; $("auth-form").requestSubmit(); });
      },
    },
  ];
  for (const c of LINES) {
    test(`${c.name}: in view, ${c.status ? "as a status" : "as an error"}`, async () => {
      const p = await desktopPage({ waitFor: "view-auth", viewport: c.viewport });
      const { page } = p;
      await page.waitForFunction(() => !$("apple-btn").disabled);
      await c.act(page);
      await page.waitForFunction((text) => $("auth-error").textContent === text, c.text);
      assert.equal(await placeOf(page, "#auth-error"), "in view");
      const look = await page.evaluate(() => {
        const line = getComputedStyle($("auth-error"));
        const danger = getComputedStyle(document.querySelector(".auth")).getPropertyValue("--app-danger-soft").trim();
        const probe = document.createElement("span");
        probe.style.backgroundColor = danger;
        document.body.append(probe);
        const dangerFill = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return { status: $("auth-error").classList.contains("status-line"), dangerFill: line.backgroundColor === dangerFill };
      });
      assert.deepEqual(look, { status: c.status, dangerFill: !c.status });
      await page.screenshot({ path: shot(`auth-line-${c.status ? "status" : "error"}-${size(c.viewport)}`) });
      await p.close();
    });
  }
});

describe("text in either direction", () => {
  const HEBREW = "שלום עולם, זה ניסיון.";
  const ARABIC = "مرحبا بالعالم، هذه تجربة.";
  const LATIN = "Plain English (with עברית inside).";

  test("messages, answers, the chat title, previews, project names and the composer take the direction of their own text", async () => {
    scriptAccount(h.api);
    h.api.on("GET /projects", { status: 200, body: { projects: [projectRecord("p1", { name: ARABIC }), projectRecord("p2", { name: LATIN })] } });
    h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1", { title: HEBREW, preview: ARABIC }), chatRecord("c2", { preview: LATIN })] } });
    h.api.on("GET /chats/c1/messages", messagePage([
      { id: "m1", role: "user", content: HEBREW, status: "complete" },
      { id: "m2", role: "assistant", content: ARABIC + "\n\n" + "- " + ARABIC, status: "complete" },
      { id: "m3", role: "user", content: LATIN, status: "complete" },
    ]));
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const { page } = p;
    // The chat view opens the newest chat by itself.
    await page.waitForFunction(() => state.history.chatId === "c1" && !state.history.loading
      && document.querySelectorAll(".msg").length === 3 && document.querySelectorAll(".project-name").length >= 3);
    const CASES = [
      { what: "a Hebrew message", selector: ".msg.user .msg-bubble", index: 0, direction: "rtl" },
      { what: "an English message with Hebrew inside", selector: ".msg.user .msg-bubble", index: 1, direction: "ltr" },
      // An answer's body is drawn with the direction of its text.
      { what: "an Arabic answer", selector: ".msg.assistant .msg-body", index: 0, direction: "rtl", dir: "rtl" },
      { what: "the Hebrew chat title in the top bar", selector: "#topbar-title", index: 0, direction: "rtl" },
      { what: "an Arabic project name", selector: ".project-name", index: 1, direction: "rtl" },
      { what: "an English project name", selector: ".project-name", index: 2, direction: "ltr" },
      { what: "an Arabic chat preview", selector: ".chat-preview", index: 0, direction: "rtl" },
      { what: "an English chat preview", selector: ".chat-preview", index: 1, direction: "ltr" },
      { what: "Hebrew typed into the composer", selector: "#input", index: 0, direction: "rtl" },
    ];
    await page.fill("#input", HEBREW);
    const found = await page.evaluate((cases) => cases.map((c) => {
      const el = document.querySelectorAll(c.selector)[c.index];
      return { what: c.what, dir: el.getAttribute("dir"), direction: getComputedStyle(el).direction };
    }), CASES);
    assert.deepEqual(found, CASES.map((c) => ({ what: c.what, dir: c.dir || "auto", direction: c.direction })));
    await page.screenshot({ path: shot(`directions-${size(OPENING)}`) });
    // Every other field that takes a person's own words.
    const fields = await page.evaluate(() => ["name", "s-name", "project-name", "project-description", "project-instructions", "confirm-input"]
      .map((id) => [id, $(id).getAttribute("dir")]));
    assert.deepEqual(fields, fields.map(([id]) => [id, "auto"]));
    await p.close();
  });
});

describe("the settings dialog", () => {
  const PAGES = ["account", "usage", "security", "desktop"];
  const SIZES = [OPENING, { width: 820, height: 700 }, { width: 430, height: 760 }, SMALLEST, { width: 320, height: 560 }];

  async function settingsPage(viewport) {
    scriptAccount(h.api);
    const p = await desktopPage({ storage: storedSession("a1", "r1", DESKTOP_STORE), waitFor: "view-chat", viewport, settings: {} });
    await p.page.emulateMedia({ reducedMotion: "reduce" });
    return p;
  }

  test("its top stays where it opened from page to page, at every size", async () => {
    for (const viewport of SIZES) {
      const p = await settingsPage(viewport);
      const { page } = p;
      await page.evaluate(() => openSettings("account"));
      const tops = [];
      for (const name of PAGES) {
        await page.evaluate((n) => activateSettingsPage(n), name);
        await page.waitForFunction((n) => !$("s-panel-" + n).classList.contains("hidden"), name);
        tops.push(await page.evaluate(() => Math.round(document.querySelector("#settings .modal").getBoundingClientRect().top)));
      }
      assert.deepEqual(tops, PAGES.map(() => tops[0]), `${size(viewport)}: ${tops.join(", ")}`);
      await p.close();
    }
  });

  // 430 px and narrower the tabs are a row that scrolls: the chosen tab is scrolled into it,
  // also when the dialog opens on that page.
  for (const viewport of [{ width: 430, height: 760 }, SMALLEST, { width: 320, height: 560 }]) {
    test(`the chosen tab is in the tab row at ${size(viewport)}`, async () => {
      const p = await settingsPage(viewport);
      const { page } = p;
      const seen = [];
      for (const name of ["desktop", "account", "security", "desktop"]) {
        await page.evaluate((n) => (document.querySelector("#settings").classList.contains("hidden") ? openSettings(n) : activateSettingsPage(n)), name);
        await page.waitForFunction((n) => {
          const row = document.querySelector(".settings-tabs").getBoundingClientRect();
          const tab = $("s-tab-" + n).getBoundingClientRect();
          return tab.left >= row.left - 0.5 && tab.right <= row.right + 0.5;
        }, name, { timeout: 60_000 }).then(() => seen.push(name), () => seen.push(name + " (out of the row)"));
      }
      assert.deepEqual(seen, ["desktop", "account", "security", "desktop"]);
      const scrolls = await page.evaluate(() => { const row = document.querySelector(".settings-tabs"); return row.scrollWidth > row.clientWidth; });
      assert.equal(scrolls, true, "the row is wider than the dialog here");
      await page.evaluate(() => activateSettingsPage("account"));
      await page.waitForFunction(() => document.querySelector(".settings-tabs").scrollLeft === 0);
      await page.screenshot({ path: shot(`settings-tabs-${size(viewport)}`) });
      await p.close();
    });
  }

  // Without a report, a failed load shows its error alone, and the next try loads again.
  const FAILED = [
    { page: "usage", route: "GET /billing/usage", card: "s-usage-summary", error: "s-usage-error", loading: "Loading usage…", again: () => $("s-usage-refresh").click() },
    { page: "security", route: "GET /auth/mfa/status", card: "s-mfa-status", error: "s-mfa-error", loading: "Checking security…", again: () => { activateSettingsPage("account"); activateSettingsPage("security"); } },
  ];
  for (const c of FAILED) {
    test(`a failed ${c.page} load shows its error without the loading line`, async () => {
      const p = await settingsPage(OPENING);
      const { page } = p;
      h.api.once(c.route, { status: 500, body: { error: { code: "boom", message: "The report is not available." } } });
      await page.evaluate((name) => openSettings(name), c.page);
      await page.waitForFunction((id) => $(id).textContent !== "", c.error);
      const shown = await page.evaluate(([card, error]) => ({ loading: $(card).textContent, cardShown: $(card).getClientRects().length > 0, error: $(error).textContent }), [c.card, c.error]);
      assert.deepEqual(shown, { loading: "", cardShown: false, error: "The report is not available." });
      await page.evaluate(`(${c.again.toString()})()`);
      await page.waitForFunction(([card, loading]) => $(card).textContent !== "" && !$(card).textContent.includes(loading), [c.card, c.loading]);
      assert.equal(await page.evaluate((id) => $(id).textContent, c.error), "");
      await p.close();
    });
  }
});

describe("the skip link", () => {
  // The first Tab stop of each view: the skip link only where the conversation is shown.
  const VIEWS = [
    { view: "sign-up", enter: () => { setMode("signup"); show("view-auth"); }, skip: false },
    { view: "reset", enter: () => showForgot(), skip: false },
    { view: "verification", enter: () => show("view-verify"), skip: false },
    { view: "two-step code", enter: () => show("view-mfa"), skip: false },
    { view: "unavailable", enter: () => show("view-local-engine"), skip: false },
    { view: "chat", enter: () => show("view-chat"), skip: true },
  ];

  test("it is the first Tab stop only where its target is shown", async () => {
    scriptAccount(h.api);
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const { page } = p;
    const found = [];
    for (const c of VIEWS) {
      await page.evaluate(`(${c.enter.toString()})()`);
      await page.evaluate(() => { document.activeElement.blur(); window.getSelection().removeAllRanges(); });
      await page.keyboard.press("Tab");
      found.push({ view: c.view, skip: await page.evaluate(() => document.activeElement.classList.contains("skip-link")) });
    }
    assert.deepEqual(found, VIEWS.map((c) => ({ view: c.view, skip: c.skip })));
    await p.close();
  });

  test("the loading view offers no skip link", async () => {
    h.api.on("GET /auth/me", { hang: true });
    const p = await openPage(h, { storage: storedSession() });
    await p.page.waitForFunction(() => !$("view-loading").classList.contains("hidden"));
    assert.equal(await p.page.evaluate(() => document.querySelector(".skip-link").getClientRects().length), 0);
    await h.api.release("GET /auth/me");
    await p.close();
  });
});

describe("small looks", () => {
  async function answeredChat(viewport, { forcedColors = "none" } = {}) {
    scriptAccount(h.api);
    h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
    h.api.on("GET /chats/c1/messages", messagePage([
      { id: "m1", role: "user", content: "Show me code", status: "complete" },
      { id: "m2", role: "assistant", content: "Here:\n\n```sh\nscripts/try.sh\n```", status: "complete", council: { requested: true, participants: 8, reviewParticipants: 8, draftAverageRating: 9.1 } },
    ]));
    const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat", viewport });
    await p.page.emulateMedia({ forcedColors, reducedMotion: "reduce" });
    await p.page.waitForFunction(() => state.history.chatId === "c1" && !state.history.loading
      && document.querySelector(".msg.assistant .council-line") && document.querySelector(".msg-body pre") && !$("input").disabled);
    return p;
  }

  test("the review pill keeps its icon apart from its text", async () => {
    const p = await answeredChat(OPENING);
    const gap = await p.page.evaluate(() => {
      const pill = document.querySelector(".council-line");
      const icon = pill.querySelector(".icon").getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(pill.lastChild);
      return Math.round(range.getBoundingClientRect().left - icon.right);
    });
    assert.ok(gap >= 4, `${gap} px between the icon and the text`);
    await p.close();
  });

  test("the composer's placeholder is shown whole at 320 px", async () => {
    const p = await answeredChat({ width: 320, height: 560 });
    const fits = await p.page.evaluate(() => {
      const input = $("input");
      const style = getComputedStyle(input);
      const probe = document.createElement("span");
      probe.textContent = input.placeholder;
      probe.style.cssText = `font: ${style.font}; letter-spacing: ${style.letterSpacing}; white-space: nowrap; position: absolute;`;
      document.body.append(probe);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { need: Math.ceil(need), room: Math.floor(room) };
    });
    assert.ok(fits.need <= fits.room, `the placeholder needs ${fits.need} px, the box gives ${fits.room}`);
    await p.page.screenshot({ path: shot("composer-320x560") });
    await p.close();
  });

  test("under forced colours a code block keeps its box and the sidebar keeps its mark", async () => {
    const p = await answeredChat(OPENING, { forcedColors: "active" });
    // The mark is dark ink on a transparent ground; a filter that inverts it inverts its own
    // tile too, not the sidebar behind it.
    const looks = await p.page.evaluate(() => {
      const pre = getComputedStyle(document.querySelector(".msg-body pre"));
      const mark = getComputedStyle(document.querySelector(".side-head .mark"));
      const level = (colour) => {
        const [r, g, b, a = 1] = colour.match(/[\d.]+/g).map(Number);
        return a === 0 ? null : (r + g + b) / 3;
      };
      const inverted = /invert\(1\)/.test(mark.filter);
      const tile = level(mark.backgroundColor);
      const ground = tile === null ? level(getComputedStyle(document.querySelector(".sidebar")).backgroundColor) : inverted ? 255 - tile : tile;
      const ink = inverted ? 255 : 0;
      return { codeBox: pre.borderTopStyle !== "none" && parseFloat(pre.borderTopWidth) > 0, markContrast: Math.abs(ink - ground) > 128 };
    });
    assert.deepEqual(looks, { codeBox: true, markContrast: true });
    await p.page.screenshot({ path: shot("forced-colours-1100x760") });
    await p.close();
  });
});
