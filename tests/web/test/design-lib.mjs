// Helpers of the design tests: the component fixture served beside the real assets (same origin,
// same security policy), and style probes run in the page.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { TOP } from "../lib/assets.mjs";

export const FIXTURE_PATH = "/fixtures/components.html";
const FIXTURE = readFileSync(join(TOP, "tests/web/fixtures/components.html"));

// Opens the component fixture in a fresh context. Options: viewport, colorScheme,
// reducedMotion, desktop (adds the desktop root class before the sheets apply).
export async function openFixture(h, { viewport = { width: 1100, height: 760 }, colorScheme = "light", reducedMotion = "no-preference", desktop = false } = {}) {
  const server = await h.server();
  const ctx = await h.browser.newContext({ viewport, colorScheme, reducedMotion });
  const problems = [];
  await ctx.exposeFunction("__corvelTestViolation", (text) => problems.push(`policy violation: ${text}`));
  await ctx.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__corvelTestViolation(`${event.violatedDirective} blocked ${event.blockedURI || "inline"}`);
    });
  });
  await ctx.route(server.origin + FIXTURE_PATH, (route) => route.fulfill({
    status: 200,
    headers: { "content-type": "text/html; charset=utf-8", "content-security-policy": server.bundle.policy },
    body: FIXTURE,
  }));
  const page = await ctx.newPage();
  page.on("console", (message) => { if (message.type() === "error") problems.push(`console error: ${message.text()}`); });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  page.on("response", (response) => { if (response.status() >= 400) problems.push(`${response.status()} for ${response.url()}`); });
  await page.goto(server.origin + FIXTURE_PATH);
  if (desktop) await page.evaluate(() => document.documentElement.classList.add("desktop-app"));
  await page.evaluate(() => Promise.all([...document.images].map((img) => img.decode().catch(() => {}))));
  return {
    page,
    async close() {
      await ctx.close();
      assert.deepEqual(problems, [], "the fixture reported problems");
    },
  };
}

// Computed style values of elements: {selector: [properties]} -> {selector: {property: value}}.
export function styles(page, query) {
  return page.evaluate((q) => {
    const out = {};
    for (const [selector, props] of Object.entries(q)) {
      const el = document.querySelector(selector);
      if (!el) throw new Error(`no element for ${selector}`);
      const cs = getComputedStyle(el);
      out[selector] = Object.fromEntries(props.map((p) => [p, p.startsWith("--") ? cs.getPropertyValue(p).trim() : cs[p]]));
    }
    return out;
  }, query);
}

// For every style rule (inside media rules that apply now) that sets display, each element it
// matches is hidden by the class and by the attribute. Answers the failures and how many
// rule/element pairs were checked.
export function hiddenBeatsDisplay(page) {
  return page.evaluate(() => {
    const rules = [];
    const walk = (list) => {
      for (const rule of list) {
        if (rule instanceof CSSMediaRule) { if (matchMedia(rule.conditionText).matches) walk(rule.cssRules); continue; }
        if (rule instanceof CSSStyleRule && rule.style.display) rules.push(rule.selectorText);
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules);
    const failures = [];
    let checked = 0;
    for (const selectorText of rules) {
      for (const selector of selectorText.split(/,(?![^(]*\))/)) {
        const plain = selector.replace(/::?(before|after|-webkit-[a-z-]+|placeholder)\b/g, "").trim();
        let elements;
        try { elements = [...document.querySelectorAll(plain)]; } catch { continue; }
        for (const el of elements) {
          if (el.classList.contains("hidden")) continue;
          for (const how of ["class", "attribute"]) {
            if (how === "class") el.classList.add("hidden"); else el.setAttribute("hidden", "");
            const shown = getComputedStyle(el).display;
            if (how === "class") el.classList.remove("hidden"); else el.removeAttribute("hidden");
            checked += 1;
            if (shown !== "none") failures.push(`${plain} (${how}) shows as ${shown}`);
          }
        }
      }
    }
    return { failures, checked };
  });
}

// Horizontal overflow: the document must not scroll sideways; inside each box every descendant
// stays within the box unless a scrolling or clipping container lies between them; no text
// sticks out of its own element, and text that is clipped ends in an ellipsis.
export function overflowReport(page, boxSelector) {
  return page.evaluate((boxes) => {
    const root = document.scrollingElement;
    const out = [];
    if (root.scrollWidth > root.clientWidth) out.push(`document scrolls sideways: ${root.scrollWidth} > ${root.clientWidth}`);
    const clips = (el) => { const o = getComputedStyle(el).overflowX; return o !== "visible"; };
    for (const box of document.querySelectorAll(boxes)) {
      const b = box.getBoundingClientRect();
      if (b.width === 0 || b.height === 0) continue;
      const walker = document.createTreeWalker(box, NodeFilter.SHOW_ELEMENT);
      for (let el = walker.nextNode(); el; el = walker.nextNode()) {
        let between = el.parentElement;
        let clipped = false;
        while (between && between !== box) { if (clips(between)) { clipped = true; break; } between = between.parentElement; }
        if (clipped) continue;
        const cs = getComputedStyle(el);
        if (cs.position === "fixed" || cs.position === "absolute" || cs.display === "none" || cs.visibility === "hidden") continue;
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        const name = `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`;
        const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
        if (ownText && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1 && cs.overflowX !== "auto" && cs.overflowX !== "scroll") {
          if (cs.overflowX === "visible") out.push(`text sticks out of ${name} (${el.scrollWidth} > ${el.clientWidth})`);
          // An ellipsis is drawn only by a block container, not by a flex or grid box.
          else if (cs.textOverflow !== "ellipsis" || /flex|grid/.test(cs.display)) out.push(`text of ${name} is clipped without an ellipsis`);
        }
        if (r.left < b.left - 1 || r.right > b.right + 1) {
          out.push(`${el.tagName.toLowerCase()}.${[...el.classList].join(".")} leaves ${box.tagName.toLowerCase()}.${[...box.classList].join(".")} (${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(b.left)}..${Math.round(b.right)})`);
        }
      }
    }
    return out;
  }, boxSelector);
}
