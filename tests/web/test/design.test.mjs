// The visual design in Chromium: tokens in both schemes, the sidebar's own palette, the three
// breakpoints, hiding against every display rule, reduced motion, the desktop frame, the support
// page's look, and hostile texts that must stay inside their boxes at every width.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, startHarness } from "../lib/harness.mjs";
import { hiddenBeatsDisplay, openFixture, overflowReport, styles } from "./design-lib.mjs";

// One fixture page and one sign-in page in each frame, shared by the tests (opening a page costs
// far more than restyling one); `set` puts a page into the state a test needs.
let h, fx, web, desk;
before(async () => {
  h = await startHarness();
  fx = await openFixture(h);
  web = await openPage(h, { waitFor: "view-auth" });
  desk = await openPage(h, { waitFor: "view-auth", desktop: true });
});
after(async () => {
  for (const p of [fx, web, desk]) await p.close();
  await h.close();
});
afterEach(() => h.api.reset());

async function set(page, { width = 1100, height = 760, scheme = "light", motion = "reduce", desktop = false, drawer = false, dialog = false } = {}) {
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: motion });
  await page.evaluate((o) => {
    document.documentElement.classList.toggle("desktop-app", o.desktop);
    document.body.classList.toggle("drawer", o.drawer);
    document.getElementById("gallery")?.classList.toggle("hidden", !o.dialog);
  }, { desktop, drawer, dialog });
  return page;
}

const hex = (value) => {
  const m = /^rgba?\((\d+), (\d+), (\d+)/.exec(value);
  return m ? "#" + m.slice(1, 4).map((n) => Number(n).toString(16).padStart(2, "0")).join("") : value;
};

// [token, light, dark]
const TOKENS = [
  ["--app-canvas", "#ffffff", "#151514"], ["--app-sidebar", "#101010", "#090909"],
  ["--app-panel", "#ffffff", "#1d1d1c"], ["--app-subtle", "#f4f4f2", "#242422"],
  ["--app-hover", "#ededeb", "#2c2c29"], ["--app-pressed", "#e4e4e1", "#343431"],
  ["--app-text", "#111110", "#f7f7f3"], ["--app-muted", "#62625f", "#c3c3bd"],
  ["--app-faint", "#666662", "#989892"], ["--app-border", "#e5e5e1", "#30302e"],
  ["--app-border-strong", "#cecec8", "#454541"], ["--app-brand", "#111110", "#f7f7f3"],
  ["--app-brand-strong", "#111110", "#ffffff"], ["--app-brand-soft", "#efefec", "#2a2a28"],
  ["--app-cyan", "#454542", "#c7c7c1"], ["--app-cyan-soft", "#f1f1ee", "#252523"],
  ["--app-lilac", "#696965", "#a5a59f"], ["--app-lilac-soft", "#f5f5f2", "#292927"],
  ["--app-council", "#333330", "#e0e0da"], ["--app-council-soft", "#f0f0ed", "#292927"],
  ["--app-success", "#167252", "#74d4aa"], ["--app-success-soft", "#eaf5f0", "#17372b"],
  ["--app-warning", "#875d12", "#e6bd70"], ["--app-warning-soft", "#faf2df", "#3a301f"],
  ["--app-danger", "#b32635", "#ff909c"], ["--app-danger-soft", "#fbedef", "#45262b"],
  ["--app-accent-contrast", "#ffffff", "#111110"],
  ["--app-overlay", "rgba(10, 10, 9, 0.58)", "rgba(0, 0, 0, 0.76)"],
  ["--app-code", "#151514", "#0c0c0b"], ["--app-code-text", "#f6f6f2", "#f7f7f3"],
  ["--app-shadow-sm", "0 1px 2px rgba(17, 17, 16, 0.05), 0 5px 16px rgba(17, 17, 16, 0.04)", "0 1px 2px rgba(17, 17, 16, 0.05), 0 5px 16px rgba(17, 17, 16, 0.04)"],
  ["--app-shadow-md", "0 18px 46px rgba(17, 17, 16, 0.11)", "0 18px 46px rgba(17, 17, 16, 0.11)"],
  ["--app-shadow-lg", "0 30px 90px rgba(17, 17, 16, 0.18)", "0 30px 90px rgba(17, 17, 16, 0.18)"],
  ["--mark-filter", "none", "invert(1)"],
];
const SIDEBAR_TOKENS = {
  "--app-panel": "#171716", "--app-subtle": "#1d1d1c", "--app-hover": "#242423", "--app-pressed": "#2e2e2c",
  "--app-text": "#f7f7f3", "--app-muted": "#b7b7b0", "--app-faint": "#989892", "--app-border": "#292928",
  "--app-border-strong": "#3a3a37", "--app-brand": "#f7f7f3", "--app-brand-strong": "#ffffff", "--app-brand-soft": "#242423",
};

describe("tokens and schemes", () => {
  test("the palette in both schemes, the sidebar dark in both, the brand image inverted only in the dark", async () => {
    for (const [scheme, column] of [["light", 1], ["dark", 2]]) {
      await set(fx.page, { scheme });
      const got = await styles(fx.page, {
        body: TOKENS.map((t) => t[0]).concat(["backgroundColor", "color", "fontSize", "lineHeight", "letterSpacing", "fontFamily"]),
        ".sidebar": Object.keys(SIDEBAR_TOKENS).concat(["backgroundColor", "borderRightColor", "borderRightWidth"]),
        ".sidebar .mark": ["filter"],
        ".thread-empty .mark": ["filter"],
        ".msg-body pre": ["backgroundColor", "color"],
      });
      for (const entry of TOKENS) assert.equal(got.body[entry[0]], entry[column], `${scheme} ${entry[0]}`);
      assert.equal(hex(got.body.backgroundColor), token("--app-canvas", column), `${scheme} page background`);
      assert.equal(got.body.fontSize, "14px");
      assert.equal(got.body.lineHeight, "21px");
      assert.equal(got.body.letterSpacing, "-0.112px");
      assert.match(got.body.fontFamily, /^ui-sans-serif, -apple-system, BlinkMacSystemFont, "SF Pro Text", "Segoe UI", sans-serif$/);
      for (const [name, value] of Object.entries(SIDEBAR_TOKENS)) assert.equal(got[".sidebar"][name], value, `${scheme} sidebar ${name}`);
      assert.equal(hex(got[".sidebar"].backgroundColor), "#101010", `${scheme} sidebar background`);
      assert.equal(hex(got[".sidebar"].borderRightColor), "#292928");
      assert.equal(got[".sidebar .mark"].filter, "invert(1)", `${scheme} sidebar mark is white`);
      assert.equal(got[".thread-empty .mark"].filter, scheme === "dark" ? "invert(1)" : "none");
      assert.equal(hex(got[".msg-body pre"].backgroundColor), token("--app-code", column));
    }
  });

  test("the empty chat's tile takes the subtle fill in both schemes, so the inverted mark stands out in the dark", async () => {
    for (const [scheme, column] of [["light", 1], ["dark", 2]]) {
      await set(fx.page, { scheme });
      const got = await fx.page.evaluate(() => {
        const mark = document.querySelector(".thread-empty .mark");
        const tile = getComputedStyle(mark.parentElement, "::before");
        const m = mark.getBoundingClientRect();
        const t = mark.parentElement.getBoundingClientRect();
        return {
          tile: [tile.backgroundColor, tile.width, tile.height, tile.borderTopLeftRadius],
          markFill: getComputedStyle(mark).backgroundColor,
          centred: Math.abs((m.left + m.right) / 2 - (t.left + t.right) / 2) < 1 && Math.abs(m.top - t.top) < 1,
        };
      });
      assert.deepEqual([hex(got.tile[0]), ...got.tile.slice(1)], [token("--app-subtle", column), "58px", "58px", "18px"], scheme);
      assert.equal(got.markFill, "rgba(0, 0, 0, 0)", `${scheme}: the filtered image has no fill of its own`);
      assert.ok(got.centred, "the tile lies under the mark");
    }
  });

  test("--app-content: 828 at 820 and less, 872 wider in a browser, 710 wider in the desktop program", async () => {
    for (const [width, desktop, expected] of [[1100, false, "872px"], [820, false, "828px"], [1100, true, "710px"], [820, true, "828px"]]) {
      await set(fx.page, { width, desktop });
      const got = await styles(fx.page, { body: ["--app-content"], ".composer-inner": ["maxWidth"] });
      assert.equal(got.body["--app-content"], expected, `${width} desktop=${desktop}`);
      assert.equal(got[".composer-inner"].maxWidth, expected);
    }
  });
});

function token(name, column) {
  return TOKENS.find((t) => t[0] === name)[column];
}

describe("breakpoints", () => {
  // [width, what holds]
  const CASES = [
    [1100, { sidebarPosition: "static", sidebarWidth: "278px", drawerButton: "none", topbarHeight: "66px", sheet: "center", sheetRadius: "21px", authShadow: true, fontSize: "14px", menuPosition: "absolute", approvalDirection: "row" }],
    [821, { sidebarPosition: "static", sidebarWidth: "278px", drawerButton: "none", topbarHeight: "66px", sheet: "center", sheetRadius: "21px", authShadow: true, fontSize: "14px", menuPosition: "absolute", approvalDirection: "row" }],
    [820, { sidebarPosition: "fixed", sidebarWidth: "304px", drawerButton: "grid", topbarHeight: "58px", sheet: "center", sheetRadius: "21px", authShadow: true, fontSize: "14px", menuPosition: "absolute", approvalDirection: "row" }],
    [621, { sidebarPosition: "fixed", sidebarWidth: "304px", drawerButton: "grid", topbarHeight: "58px", sheet: "center", sheetRadius: "21px", authShadow: true, fontSize: "14px", menuPosition: "absolute", approvalDirection: "row" }],
    [620, { sidebarPosition: "fixed", sidebarWidth: "304px", drawerButton: "grid", topbarHeight: "58px", sheet: "flex-end", sheetRadius: "22px", authShadow: false, fontSize: "13.5px", menuPosition: "absolute", approvalDirection: "row" }],
    [431, { sidebarPosition: "fixed", sidebarWidth: "304px", drawerButton: "grid", topbarHeight: "58px", sheet: "flex-end", sheetRadius: "22px", authShadow: false, fontSize: "13.5px", menuPosition: "absolute", approvalDirection: "row" }],
    [430, { sidebarPosition: "fixed", sidebarWidth: "304px", drawerButton: "grid", topbarHeight: "58px", sheet: "flex-end", sheetRadius: "22px", authShadow: false, fontSize: "13.5px", menuPosition: "fixed", approvalDirection: "column-reverse" }],
    [320, { sidebarPosition: "fixed", sidebarWidth: "281.594px", drawerButton: "grid", topbarHeight: "58px", sheet: "flex-end", sheetRadius: "22px", authShadow: false, fontSize: "13.5px", menuPosition: "fixed", approvalDirection: "column-reverse" }],
  ];

  test("820, 620 and 430 px change the sidebar, dialogs, sign-in card, tools menu and approval buttons", async () => {
    for (const [width, want] of CASES) {
      await set(fx.page, { width, dialog: true });
      await set(web.page, { width });
      const got = await styles(fx.page, {
        ".sidebar": ["position", "width", "zIndex", "transform"],
        "#open-drawer": ["display"],
        ".topbar": ["height"],
        "#gallery": ["alignItems", "zIndex"],
        "#gallery .modal": ["borderTopLeftRadius", "borderBottomLeftRadius"],
        body: ["fontSize"],
        ".plus-menu": ["position", "left", "bottom"],
        ".approval-actions": ["flexDirection"],
        ".update-check-button": ["width"],
        ".topbar-context": ["display"],
        ".permission-grid": ["gridTemplateColumns"],
        ".backdrop": ["zIndex", "display"],
      });
      const auth = await styles(web.page, { "#view-auth .auth-box": ["boxShadow", "borderTopWidth", "marginTop"], "#view-auth": ["justifyContent"] });
      const at = `at ${width}`;
      assert.equal(got[".sidebar"].position, want.sidebarPosition, `${at} sidebar`);
      assert.equal(got[".sidebar"].width, want.sidebarWidth, `${at} sidebar width`);
      assert.equal(got["#open-drawer"].display, want.drawerButton, `${at} drawer button`);
      assert.equal(got[".topbar"].height, want.topbarHeight, `${at} top bar`);
      assert.equal(got["#gallery"].alignItems, want.sheet, `${at} dialog anchoring`);
      assert.equal(got["#gallery .modal"].borderTopLeftRadius, want.sheetRadius, `${at} dialog radius`);
      assert.equal(got["#gallery .modal"].borderBottomLeftRadius, want.sheet === "center" ? "21px" : "0px", `${at} dialog bottom corners`);
      assert.equal(got.body.fontSize, want.fontSize, `${at} base text`);
      assert.equal(got[".plus-menu"].position, want.menuPosition, `${at} tools menu`);
      assert.equal(got[".approval-actions"].flexDirection, want.approvalDirection, `${at} approval buttons`);
      assert.equal(auth["#view-auth .auth-box"].boxShadow !== "none", want.authShadow, `${at} sign-in card`);
      // Centred by the box's auto margins (which give way to the top when it does not fit), never
      // by the column's alignment, which would push a tall box above the scrolling view.
      assert.equal(auth["#view-auth"].justifyContent, "flex-start", `${at} sign-in alignment`);
      if (!want.authShadow) assert.equal(auth["#view-auth .auth-box"].marginTop, "0px", `${at} sign-in box at the top`);
      if (want.menuPosition === "fixed") {
        assert.equal(got[".plus-menu"].left, "8px");
        assert.equal(got[".plus-menu"].bottom, "75px");
        assert.notEqual(got[".update-check-button"].width, "auto");
      }
      if (want.sheet === "flex-end") {
        assert.equal(got[".topbar-context"].display, "none", `${at} project name beside the title`);
        assert.equal(got[".permission-grid"].gridTemplateColumns.split(" ").length, 1, `${at} one column`);
      } else {
        assert.equal(got[".permission-grid"].gridTemplateColumns.split(" ").length, 2, `${at} two columns`);
      }
      if (want.sidebarPosition === "fixed") {
        assert.equal(got[".sidebar"].zIndex, "70");
        assert.equal(got[".backdrop"].zIndex, "60");
        assert.notEqual(got[".sidebar"].transform, "none", `${at} drawer starts out of view`);
      } else {
        assert.equal(got[".backdrop"].display, "none", `${at} no backdrop`);
      }
    }
  });

  test("in a narrow window the open drawer lies over its backdrop, which covers the pane", async () => {
    await set(fx.page, { width: 760, height: 900, drawer: true });
    const hit = await fx.page.evaluate(() => {
      const chat = document.querySelector(".chat-item").getBoundingClientRect();
      const atChat = document.elementFromPoint(chat.left + 20, chat.top + chat.height / 2);
      const atRight = document.elementFromPoint(innerWidth - 20, innerHeight / 2);
      return { chat: !!atChat.closest(".chat-item"), right: atRight.id, transform: getComputedStyle(document.querySelector(".sidebar")).transform };
    });
    assert.deepEqual(hit, { chat: true, right: "backdrop", transform: "none" });
  });
});

describe("hiding", () => {
  test("the hidden class and attribute win over every display rule, at every width and in the desktop frame", async () => {
    for (const desktop of [false, true]) {
      for (const width of [1100, 820, 620, 430]) {
        for (const page of [fx.page, desktop ? desk.page : web.page]) {
          await set(page, { width, desktop, dialog: true });
          const { failures, checked } = await hiddenBeatsDisplay(page);
          assert.deepEqual(failures, [], `at ${width} desktop=${desktop}`);
          assert.ok(checked > 100, `only ${checked} checks at ${width}`);
        }
      }
    }
  });

  test("an empty error line takes no space; with text it is a tinted box", async () => {
    await set(fx.page, { dialog: true });
    const got = await fx.page.evaluate(() => {
      const empty = document.getElementById("empty-error");
      const notice = document.getElementById("empty-notice");
      const filled = document.getElementById("chat-error");
      const cs = getComputedStyle(filled);
      return {
        empty: [empty.getBoundingClientRect().height, notice.getBoundingClientRect().height],
        filled: [cs.paddingTop, cs.paddingLeft, cs.borderTopLeftRadius, cs.backgroundColor, cs.color],
      };
    });
    assert.deepEqual(got.empty, [0, 0]);
    assert.deepEqual(got.filled, ["9px", "11px", "10px", "rgb(251, 237, 239)", "rgb(179, 38, 53)"]);
  });
});

describe("motion", () => {
  test("reduced motion makes transitions instant and stops the animations", async () => {
    const probe = (page) => page.evaluate(() => {
      const of = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        sidebar: of(".sidebar").transitionDuration,
        backdrop: of(".backdrop").transitionDuration,
        modal: of("#gallery .modal").animationName,
        dot: of(".machine-state-dot").animationName,
        sweep: of(".indeterminate > span").animationName,
        scroll: of(".transcript").scrollBehavior,
      };
    });
    const loading = () => web.page.evaluate(() => getComputedStyle(document.querySelector("#view-loading .mark")).animationName);
    await set(fx.page, { width: 760, height: 900, dialog: true, motion: "no-preference" });
    await set(web.page, { motion: "no-preference" });
    assert.deepEqual(await probe(fx.page), { sidebar: "0.18s, 0s", backdrop: "0.18s, 0s", modal: "app-rise", dot: "app-pulse", sweep: "app-sweep", scroll: "smooth" });
    assert.equal(await loading(), "app-breathe");
    await set(fx.page, { width: 760, height: 900, dialog: true, motion: "reduce" });
    await set(web.page, { motion: "reduce" });
    assert.deepEqual(await probe(fx.page), { sidebar: "0s", backdrop: "0s", modal: "none", dot: "none", sweep: "none", scroll: "auto" });
    assert.equal(await loading(), "none");
  });
});

describe("forced colours", () => {
  test("the active project and tab are outlined, dots and icon boxes keep their colours, edit buttons stay visible", async () => {
    await set(fx.page, { dialog: true });
    const probe = () => styles(fx.page, {
      ".project-row.active": ["outlineStyle", "outlineWidth"], ".settings-tab.active": ["outlineStyle", "outlineWidth"],
      ".project-dot.blue": ["backgroundColor"], ".machine-card-icon": ["backgroundColor"], ".project-edit": ["opacity"],
    });
    const normal = await probe();
    assert.equal(normal[".project-edit"].opacity, "0");
    await fx.page.emulateMedia({ forcedColors: "active" });
    const forced = await probe();
    await fx.page.emulateMedia({ forcedColors: "none" });
    assert.deepEqual([forced[".project-row.active"].outlineStyle, forced[".project-row.active"].outlineWidth], ["solid", "1px"]);
    assert.deepEqual([forced[".settings-tab.active"].outlineStyle, forced[".settings-tab.active"].outlineWidth], ["solid", "1px"]);
    assert.equal(hex(forced[".project-dot.blue"].backgroundColor), "#4f46e5");
    assert.equal(forced[".machine-card-icon"].backgroundColor, normal[".machine-card-icon"].backgroundColor);
    assert.equal(forced[".project-edit"].opacity, "1");
  });
});

describe("desktop frame", () => {
  test("the desktop program hides Sign out, keeps the top bar out of selection and frames the panes above 820", async () => {
    await set(web.page);
    await set(desk.page, { desktop: true });
    const signOut = async (page) => page.evaluate(() => ({ root: document.documentElement.classList.contains("desktop-app"), display: getComputedStyle(document.getElementById("s-signout")).display, select: getComputedStyle(document.querySelector(".topbar")).userSelect }));
    assert.deepEqual(await signOut(desk.page), { root: true, display: "none", select: "none" });
    assert.deepEqual(await signOut(web.page), { root: false, display: "flex", select: "auto" });
    for (const scheme of ["light", "dark"]) {
      await desk.page.emulateMedia({ colorScheme: scheme });
      const got = await styles(desk.page, { html: ["backgroundColor"], "#view-auth": ["backgroundColor"] });
      assert.equal(hex(got.html.backgroundColor), scheme === "light" ? "#090909" : "#050505");
      assert.equal(hex(got["#view-auth"].backgroundColor), scheme === "light" ? "#101010" : "#050505");
    }

    await set(fx.page, { width: 821, desktop: true });
    const frame = () => styles(fx.page, {
      ".chrome": ["columnGap", "paddingTop"], ".sidebar": ["width", "borderTopLeftRadius", "borderTopColor"],
      ".chat-pane": ["borderTopLeftRadius", "borderTopWidth", "backgroundColor"], ".topbar": ["height"],
      ".composer-inner": ["minHeight", "borderTopLeftRadius"], "#send": ["width"], "#gallery .modal": ["borderTopLeftRadius"],
    });
    const wide = await frame();
    assert.deepEqual(
      [wide[".chrome"].columnGap, wide[".chrome"].paddingTop, wide[".sidebar"].width, wide[".sidebar"].borderTopLeftRadius, hex(wide[".sidebar"].borderTopColor),
        wide[".chat-pane"].borderTopLeftRadius, wide[".chat-pane"].borderTopWidth, hex(wide[".chat-pane"].backgroundColor), wide[".topbar"].height,
        wide[".composer-inner"].minHeight, wide[".composer-inner"].borderTopLeftRadius, wide["#send"].width, wide["#gallery .modal"].borderTopLeftRadius],
      ["7px", "7px", "256px", "14px", "#20201f", "14px", "1px", "#ffffff", "49px", "52px", "21px", "40px", "16px"]);
    await set(fx.page, { width: 820, desktop: true });
    const narrow = await frame();
    assert.deepEqual(
      [narrow[".chrome"].columnGap, narrow[".chrome"].paddingTop, narrow[".sidebar"].borderTopLeftRadius, narrow[".chat-pane"].borderTopWidth, narrow[".topbar"].height, narrow["#gallery .modal"].borderTopLeftRadius],
      ["normal", "0px", "0px", "0px", "58px", "21px"]);
  });
});

describe("support page", () => {
  test("its own tokens in both schemes, the brand image inverted in the dark, and its narrow layout", async () => {
    const p = await openPage(h, { path: "/desktop-support.html", desktop: true });
    const probe = () => styles(p.page, {
      body: ["--canvas", "--surface", "--ink", "--muted", "--subtle", "--line", "--line-strong", "--inverse", "--shadow", "backgroundColor", "color"],
      ".brand img": ["filter", "width"],
      ".site-header .button-primary": ["backgroundColor", "color", "minHeight", "borderTopLeftRadius", "fontSize", "fontWeight", "width"],
      ".contact-card": ["position", "top"],
      ".support-layout": ["gridTemplateColumns"],
      ".site-header": ["height", "position"],
      ".faq-item summary": ["minHeight"],
      ".faq-answer": ["paddingLeft"],
      ".summary-arrow": ["transitionDuration"],
    });
    const LIGHT = ["#f7f7f5", "#ffffff", "#101010", "#676763", "#6d6d68", "#ddddda", "#c4c4bf", "#ffffff", "0 24px 70px rgba(16, 16, 16, 0.08)"];
    const DARK = ["#101010", "#191919", "#f5f5f2", "#b3b3ad", "#84847f", "#30302e", "#4b4b47", "#101010", "0 24px 70px rgba(0, 0, 0, 0.28)"];
    const names = ["--canvas", "--surface", "--ink", "--muted", "--subtle", "--line", "--line-strong", "--inverse", "--shadow"];
    for (const [scheme, values, filter] of [["light", LIGHT, "none"], ["dark", DARK, "invert(1)"]]) {
      // Reduced motion, so that colours read at once rather than part-way through a transition.
      await p.page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      const shown = await probe();
      assert.deepEqual(names.map((n) => shown.body[n]), values, `${scheme} tokens`);
      assert.equal(hex(shown.body.backgroundColor), values[0]);
      assert.equal(shown[".brand img"].filter, filter, `${scheme} brand image`);
      assert.equal(hex(shown[".site-header .button-primary"].backgroundColor), values[2]);
      assert.equal(hex(shown[".site-header .button-primary"].color), values[7]);
    }
    await p.page.emulateMedia({ colorScheme: "light", reducedMotion: "no-preference" });
    let got = await probe();
    assert.deepEqual([got[".brand img"].width, got[".site-header"].height, got[".site-header"].position, got[".contact-card"].position, got[".contact-card"].top, got[".support-layout"].gridTemplateColumns.split(" ").length],
      ["30px", "80px", "static", "sticky", "28px", 2]);
    assert.deepEqual([got[".site-header .button-primary"].minHeight, got[".site-header .button-primary"].borderTopLeftRadius, got[".site-header .button-primary"].fontSize, got[".site-header .button-primary"].fontWeight],
      ["44px", "12px", "13px", "680"]);
    assert.equal(got[".summary-arrow"].transitionDuration, "0.16s");
    await p.page.setViewportSize({ width: 760, height: 900 });
    got = await probe();
    assert.deepEqual([got[".site-header"].height, got[".site-header .button-primary"].width, got[".contact-card"].position, got[".support-layout"].gridTemplateColumns.split(" ").length],
      ["68px", "44px", "static", 1]);
    await p.page.setViewportSize({ width: 420, height: 900 });
    got = await probe();
    assert.deepEqual([got[".faq-item summary"].minHeight, got[".faq-answer"].paddingLeft], ["34px", "62px"]);
    await p.page.emulateMedia({ reducedMotion: "reduce" });
    got = await probe();
    assert.equal(got[".summary-arrow"].transitionDuration, "0s");
    const overflow = await overflowReport(p.page, ".site-header, .page-hero, .contact-card, .faq-item");
    assert.deepEqual(overflow, []);
    await p.close();
  });
});

describe("hostile texts", () => {
  const BOXES = [
    ".sidebar", ".project-item", ".chat-item", ".side-foot", ".topbar", ".msg-bubble", ".msg.assistant", ".machine-card",
    ".machine-confirm", ".composer", ".composer-inner", ".plus-menu", ".plus-row", ".modal", ".modal-header", ".settings-panel",
    ".row", ".desktop-update-card", ".permission-entry", ".usage-row", ".usage-figure", ".security-card", ".secret-copy",
    ".recovery-codes", ".chatline", ".model-row", ".vm-card", ".action-row", ".field",
  ].join(", ");

  test("long words, long names and right-to-left text stay inside their boxes, and nothing scrolls sideways", async () => {
    for (const desktop of [false, true]) {
      for (const width of [1100, 900, 821, 820, 760, 621, 620, 431, 430, 390, 320]) {
        for (const state of ["closed", "drawer", "dialog"]) {
          await set(fx.page, { width, height: 800, desktop, drawer: state === "drawer", dialog: state === "dialog" });
          const report = await overflowReport(fx.page, BOXES);
          assert.deepEqual(report, [], `at ${width} (${state}, desktop=${desktop})`);
        }
      }
    }
  });

  test("the sign-in, unavailable and support pages do not scroll sideways at any width", async () => {
    h.api.on("GET /health", { fail: true });
    const unavailable = await openPage(h, { waitFor: "view-local-engine" });
    h.api.reset();
    const signIn = web;
    await set(signIn.page);
    await signIn.page.evaluate((long) => {
      document.getElementById("auth-error").textContent = long;
      document.getElementById("auth-sub").textContent = long;
    }, "Averyveryverylongunbrokenwordthatgoesonandonwithoutanyspaces".repeat(3));
    const support = await openPage(h, { path: "/desktop-support.html", desktop: true });
    for (const width of [1100, 760, 620, 430, 390, 320]) {
      for (const p of [unavailable, signIn, support]) {
        await p.page.setViewportSize({ width, height: 800 });
        assert.deepEqual(await overflowReport(p.page, ".auth-box, .site-shell"), [], `at ${width}`);
      }
    }
    for (const p of [unavailable, support]) await p.close();
  });
});
