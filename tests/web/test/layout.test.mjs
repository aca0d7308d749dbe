// What a person can reach at the window's own sizes (its opening size, the smallest it allows, a
// large screen), in the browser and in the desktop frame: the whole sign-in box, every settings
// tab, and the credit line in full. Boxes are measured and hit-tested with elementFromPoint;
// screenshots go to tests/web/artifacts/screenshots/layout (not committed) for a person to look at.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { scriptAccount } from "../lib/account-routes.mjs";
import { DESKTOP_STORE, storedSession } from "../lib/fixtures.mjs";
import { openPage, screenshotPath, startHarness } from "../lib/harness.mjs";

const SIZES = [{ width: 1100, height: 760 }, { width: 380, height: 480 }, { width: 1600, height: 1000 }];
const FRAMES = [{ name: "browser", desktop: false }, { name: "desktop", desktop: true }];

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

const size = (s) => `${s.width}x${s.height}`;

// Scrolls the element into view inside its scrolling ancestors and answers what stands in the
// way of a click at its centre: null when the element (or a descendant) is hit there and its box
// lies inside the viewport.
function reach(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return `${sel}: missing`;
    el.scrollIntoView({ block: "nearest", inline: "nearest" });
    const r = el.getBoundingClientRect();
    const where = `${sel} at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`;
    if (r.width < 1 || r.height < 1) return `${where}: no box`;
    if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) return `${where}: outside the viewport`;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(hit === el || el.contains(hit))) return `${where}: covered by ${hit ? hit.tagName.toLowerCase() + "#" + hit.id + "." + [...hit.classList].join(".") : "nothing"}`;
    return null;
  }, selector);
}

describe("the sign-in family", () => {
  // Each view, and the controls shown in it from top to bottom.
  const VIEWS = [
    ["sign-up", () => { setMode("signup"); show("view-auth"); }, "view-auth"],
    ["sign-in", () => { setMode("login"); show("view-auth"); }, "view-auth"],
    ["reset", () => showForgot(), "view-forgot"],
    ["verification", () => show("view-verify"), "view-verify"],
    ["two-step code", () => show("view-mfa"), "view-mfa"],
    ["unavailable", () => show("view-local-engine"), "view-local-engine"],
  ];

  for (const frame of FRAMES) {
    test(`the whole box can be reached at every size (${frame.name})`, async () => {
      const p = await openPage(h, { waitFor: "view-auth", desktop: frame.desktop });
      const { page } = p;
      await page.emulateMedia({ reducedMotion: "reduce" });
      const problems = [];
      for (const s of SIZES) {
        await page.setViewportSize(s);
        for (const [name, enter, view] of VIEWS) {
          await page.evaluate(enter);
          // From the top of the scrolling view, the box's top edge is on screen; scrolled to the
          // end, so is its bottom edge.
          const edges = await page.evaluate((id) => {
            const v = document.getElementById(id);
            const box = v.querySelector(".auth-box");
            v.scrollTop = 0;
            const top = box.getBoundingClientRect().top;
            v.scrollTop = v.scrollHeight;
            const bottom = box.getBoundingClientRect().bottom;
            v.scrollTop = 0;
            return { top, bottom, height: innerHeight };
          }, view);
          if (edges.top < 0) problems.push(`${name} at ${size(s)}: the box's top at ${edges.top}`);
          if (edges.bottom > edges.height + 0.5) problems.push(`${name} at ${size(s)}: the box's bottom at ${edges.bottom}`);
          const controls = await page.evaluate((id) => [...document.getElementById(id).querySelectorAll(".auth-mark-wrap, h1, input, button")]
            .filter((el) => el.getClientRects().length > 0)
            .map((el) => (el.id ? "#" + el.id : `#${id} ${el.matches("h1") ? "h1" : ".auth-mark-wrap"}`)), view);
          for (const selector of controls) {
            const problem = await reach(page, selector);
            if (problem) problems.push(`${name} at ${size(s)}: ${problem}`);
          }
          await page.evaluate((id) => { document.getElementById(id).scrollTop = 0; }, view);
          if (name === "sign-up") await page.screenshot({ path: screenshotPath(`layout/${frame.name}-sign-up-${size(s)}.png`) });
        }
      }
      assert.deepEqual(problems, []);
      await p.close();
    });
  }
});

describe("the chat view", () => {
  for (const frame of FRAMES) {
    test(`every settings tab and the whole credit line can be reached at every size (${frame.name})`, async () => {
      scriptAccount(h.api, { entitlement: { isPro: false, freeMessagesRemaining: 11 } });
      const p = await openPage(h, {
        storage: frame.desktop ? storedSession("a1", "r1", DESKTOP_STORE) : storedSession(),
        waitFor: "view-chat", desktop: frame.desktop,
      });
      const { page } = p;
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.waitForFunction(() => !$("input").disabled && !$("quota").classList.contains("hidden"));
      const problems = [];
      // A size change across the drawer's breakpoint moves the sidebar with a transition, and the
      // page learns of the crossing from the media query's change event, a frame later: until then
      // the sidebar keeps the inert state of the other side. Look only once it agrees with the
      // width and nothing is moving.
      const still = () => page.waitForFunction(() =>
        $("chat-sidebar").inert === (window.matchMedia(DRAWER_QUERY).matches && !drawerIsOpen())
        && document.getAnimations().every((a) => a.playState !== "running"));
      for (const s of SIZES) {
        await page.setViewportSize(s);
        const narrow = s.width <= 820;
        if (narrow) {
          await page.click("#open-drawer");
          await page.waitForFunction(() => document.body.classList.contains("drawer"));
        }
        await still();
        // The credit line: the allowance and its note each on lines of their own, nothing cut off.
        const credit = await page.evaluate(() => {
          const button = $("quota");
          const [head, note] = [button.querySelector("strong"), button.querySelector("span")];
          const side = $("chat-sidebar").getBoundingClientRect();
          const b = button.getBoundingClientRect();
          return {
            apart: head.getBoundingClientRect().bottom <= note.getBoundingClientRect().top + 0.5,
            whole: button.scrollWidth <= button.clientWidth && button.scrollHeight <= button.clientHeight,
            inside: b.left >= side.left && b.right <= side.right,
            text: [head.textContent, note.textContent],
          };
        });
        assert.deepEqual(credit.text, ["11 included answer credits left", "One completed Corvel answer uses one credit. Subscriptions are not available yet."]);
        if (!credit.apart) problems.push(`credit line at ${size(s)}: its two parts share a line`);
        if (!credit.whole) problems.push(`credit line at ${size(s)}: cut off`);
        if (!credit.inside) problems.push(`credit line at ${size(s)}: outside the sidebar`);
        for (const selector of ["#quota", "#who"]) {
          const problem = await reach(page, selector);
          if (problem) problems.push(`${frame.name} at ${size(s)}: ${problem}`);
        }
        await page.screenshot({ path: screenshotPath(`layout/${frame.name}-sidebar-${size(s)}.png`) });
        if (narrow) {
          await page.keyboard.press("Escape");
          await page.waitForFunction(() => !document.body.classList.contains("drawer"));
        }

        // Every shown settings tab: on screen, hit where it is drawn, and selected by a click there.
        await page.evaluate(() => openSettings("account"));
        await page.waitForFunction(() => !$("settings").classList.contains("hidden"));
        const tabs = await page.evaluate(() => [...document.querySelectorAll(".settings-tab")].filter((t) => !t.classList.contains("hidden")).map((t) => t.id));
        assert.equal(tabs.length, frame.desktop ? 4 : 3);
        for (const id of tabs) {
          const problem = await reach(page, "#" + id);
          if (problem) { problems.push(`settings at ${size(s)}: ${problem}`); continue; }
          const box = await page.evaluate((tab) => { const r = $(tab).getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2, height: r.height }; }, id);
          if (box.height < 44) problems.push(`settings at ${size(s)}: #${id} only ${box.height} high`);
          await page.mouse.click(box.x, box.y);
          const selected = await page.evaluate((tab) => $(tab).getAttribute("aria-selected"), id);
          if (selected !== "true") problems.push(`settings at ${size(s)}: a click on #${id} did not select it`);
        }
        await page.evaluate(() => openSettings("account"));
        await page.screenshot({ path: screenshotPath(`layout/${frame.name}-settings-${size(s)}.png`) });
        await page.evaluate(() => closeModal("settings"));
      }
      assert.deepEqual(problems, []);
      await p.close();
    });
  }
});
