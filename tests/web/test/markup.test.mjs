// Markup integrity of the two pages and the sprite.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { openPage, startHarness } from "../lib/harness.mjs";

const APP_HTML = readFileSync(join(TOP, "site/app.html"), "utf8");
const SUPPORT_HTML = readFileSync(join(TOP, "apps/desktop/ui/desktop-support.html"), "utf8");
const SPRITE = readFileSync(join(TOP, "site/icons.svg"), "utf8");
const APP_JS = readFileSync(join(TOP, "site/app.js"), "utf8");

let h;
let p;
before(async () => {
  h = await startHarness();
  p = await openPage(h, { waitFor: "view-auth" });
});
after(async () => {
  await p.close();
  await h.close();
});

// Facts about one page's markup, gathered by the browser's own parser (no script runs).
function inspect(html, sprite) {
  return p.page.evaluate(([source, spriteSource]) => {
    const doc = new DOMParser().parseFromString(source, "text/html");
    const spriteDoc = new DOMParser().parseFromString(spriteSource, "image/svg+xml");
    const symbols = new Set([...spriteDoc.querySelectorAll("symbol")].map((s) => s.id));
    const all = [...doc.querySelectorAll("*")];
    const ids = all.map((e) => e.id).filter(Boolean);
    const byId = (id) => doc.getElementById(id);
    const problems = [];
    const seen = new Set();
    for (const id of ids) {
      if (seen.has(id)) problems.push(`duplicate id ${id}`);
      seen.add(id);
    }
    for (const label of doc.querySelectorAll("label")) {
      const target = label.htmlFor ? byId(label.htmlFor) : label.querySelector("input, textarea, select");
      if (!target || !["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName)) problems.push(`label "${label.textContent.trim()}" is bound to nothing`);
    }
    for (const element of all) {
      for (const attribute of ["aria-labelledby", "aria-controls", "aria-describedby"]) {
        const value = element.getAttribute(attribute);
        if (value === null) continue;
        for (const id of value.split(/\s+/)) if (!byId(id)) problems.push(`${attribute} names missing ${id}`);
      }
      for (const attribute of element.attributes) {
        if (attribute.name.startsWith("data-")) problems.push(`data attribute ${attribute.name} on ${element.tagName}`);
        if (attribute.name.startsWith("on")) problems.push(`event attribute ${attribute.name} on ${element.tagName}`);
        if (attribute.name === "style") problems.push(`style attribute on ${element.tagName}`);
      }
      const href = element.getAttribute("href") || "";
      if (/^\s*javascript:/i.test(href)) problems.push(`script address on ${element.tagName}`);
    }
    for (const script of doc.querySelectorAll("script")) if (!script.getAttribute("src")) problems.push("inline script");
    const uses = [...doc.querySelectorAll("use")].map((u) => u.getAttribute("href"));
    for (const ref of uses) {
      const match = /^\/icons\.svg\?v=1ecf69ed#(icon-[a-z-]+)$/.exec(ref || "");
      if (!match || !symbols.has(match[1])) problems.push(`use names no symbol: ${ref}`);
    }
    const views = [...doc.querySelectorAll("#app > section")].map((s) => [s.id, s.classList.contains("hidden")]);
    const dialogs = [...doc.querySelectorAll(".modal-bg")].map((d) => [d.id, d.classList.contains("hidden"), d.getAttribute("role"), d.getAttribute("aria-modal"), Boolean(byId(d.getAttribute("aria-labelledby")))]);
    const disabled = ["apple-btn", "plus", "input", "send", "device-approve"].map((id) => [id, byId(id) ? byId(id).disabled : "missing"]);
    const googleDisabled = byId("google-btn") ? byId("google-btn").querySelector("button").disabled : "missing";
    const styleElements = doc.querySelectorAll("style").length;
    const refs = [...doc.querySelectorAll("link[href], script[src], img[src]")].map((e) => e.getAttribute("href") || e.getAttribute("src"));
    const errorLines = [...doc.querySelectorAll("p.error")].map((e) => [e.id, e.getAttribute("role"), e.getAttribute("aria-live"), e.textContent]);
    const buttonsWithoutType = [...doc.querySelectorAll("button:not([type])")].map((b) => b.id || b.textContent.trim());
    return { problems, views, dialogs, disabled, googleDisabled, styleElements, refs, errorLines, buttonsWithoutType, symbols: [...symbols], ids };
  }, [html, sprite]);
}

describe("the chat page", () => {
  test("ids, references, icons, and no inline script, style or data attribute", async () => {
    const facts = await inspect(APP_HTML, SPRITE);
    assert.deepEqual(facts.problems, []);
    assert.equal(facts.styleElements, 0);
    assert.deepEqual(facts.buttonsWithoutType, []);
    for (const [id, role, live, text] of facts.errorLines) assert.deepEqual([role, live, text], ["alert", "assertive", ""], id);
    assert.deepEqual(facts.refs, [
      "/style.css?v=e10cb4ae", "/app.css?v=4d661d43", "/app-studio.css?v=73999b39", "/favicon.png", "/apple-touch-icon.png",
      ...Array(6).fill("/mark.png"), "/mark.png", "/config.js?v=a6994228", "/app.js?v=7e23ffb8",
    ]);
    // Every control the script looks up by id exists in the page.
    const looked = new Set([...APP_JS.matchAll(/\$\("([a-z0-9-]+)"\)/g)].map((m) => m[1]));
    for (const id of looked) assert.ok(facts.ids.includes(id), `app.js looks up missing #${id}`);
  });

  test("at load only the loading view shows, every dialog is hidden, the controls are disabled", async () => {
    const facts = await inspect(APP_HTML, SPRITE);
    assert.deepEqual(facts.views, [
      ["view-loading", false], ["view-local-engine", true], ["view-auth", true], ["view-forgot", true],
      ["view-verify", true], ["view-mfa", true], ["view-chat", true],
    ]);
    assert.deepEqual(facts.dialogs.map(([id]) => id), ["machine", "settings", "project-editor", "device-approval", "account", "modes", "health", "admin", "confirm-dialog"]);
    for (const [id, hidden, role, modal, labelled] of facts.dialogs) assert.deepEqual([hidden, role, modal, labelled], [true, "dialog", "true", true], id);
    assert.deepEqual(facts.disabled, [["apple-btn", true], ["plus", true], ["input", true], ["send", true], ["device-approve", true]]);
    assert.equal(facts.googleDisabled, true);
  });

  test("the skip link comes first and moves focus to the chat pane", async () => {
    await p.page.evaluate(() => { show("view-chat"); document.activeElement.blur(); });
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.className), "skip-link");
    await p.page.keyboard.press("Enter");
    await p.page.waitForFunction(() => document.activeElement && document.activeElement.id === "conversation-main");
  });
});

describe("the support page and the sprite", () => {
  test("the support page holds one style block and no inline script, style attribute or data attribute", async () => {
    const facts = await inspect(SUPPORT_HTML, SPRITE);
    assert.deepEqual(facts.problems, []);
    assert.equal(facts.styleElements, 1);
    assert.deepEqual(facts.refs, ["/favicon.png", "/style.css?v=e10cb4ae", "/mark.png", "/desktop-support.js?v=c8f28ee3"]);
  });

  test("the sprite holds the 41 outline symbols and every name the script may draw", async () => {
    const facts = await inspect("<p></p>", SPRITE);
    assert.equal(facts.symbols.length, 41);
    assert.doesNotMatch(SPRITE.replace(/<metadata>[\s\S]*<\/metadata>/, ""), /\b(fill|stroke|stroke-width)=/);
    assert.match(SPRITE, /<metadata>[\s\S]*ISC License[\s\S]*MIT License[\s\S]*<\/metadata>/);
    const names = JSON.parse(/const ICON_NAMES = (\[[^\]]*\])/.exec(APP_JS)[1].replace(/,\s*\]/, "]"));
    assert.equal(names.length, 28);
    for (const name of names) assert.ok(facts.symbols.includes(`icon-${name}`), name);
    for (const symbol of facts.symbols) assert.match(SPRITE, new RegExp(`<symbol id="${symbol}" viewBox="0 0 24 24">`));
  });

  test("scripts, sheets and the sprite keep CR LF line endings", () => {
    for (const file of ["site/app.js", "site/app.css", "site/app-studio.css", "site/style.css", "site/icons.svg", "apps/desktop/ui/desktop-support.js", "apps/desktop/ui/config.template.js"]) {
      const text = readFileSync(join(TOP, file), "utf8");
      assert.equal(text.replace(/\r\n/g, "").includes("\n"), false, `${file} has a bare LF`);
    }
  });
});
