// Dialogs, the confirmation, the drawer and the page's keys; the device request in the address.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, startHarness } from "../lib/harness.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

async function chatPage(options = {}) {
  const p = await openPage(h, { waitFor: "view-auth", ...options });
  await p.page.evaluate(() => show("view-chat"));
  return p;
}

const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

describe("dialogs and keys", () => {
  test("Escape over stacked dialogs and Tab kept in the top dialog", async () => {
    const p = await chatPage();
    const { page } = p;
    await page.focus("#open-settings");
    await page.evaluate(() => openModal("settings"));
    await page.waitForFunction(() => document.activeElement && document.activeElement.closest("#settings"));
    await page.evaluate(() => {
      window.answer = askUser({ title: "Remove?", message: "Sure?", type: "text", label: "Code" });
    });
    await page.waitForFunction(() => document.activeElement === $("confirm-input"));
    const stacked = await page.evaluate(() => ({
      settingsInert: $("settings").inert, settingsHidden: $("settings").getAttribute("aria-hidden"),
      confirmInert: $("confirm-dialog").inert, confirmHidden: $("confirm-dialog").getAttribute("aria-hidden"),
      chatInert: $("view-chat").inert, top: topModal().id,
    }));
    assert.deepEqual(stacked, { settingsInert: true, settingsHidden: "true", confirmInert: false, confirmHidden: null, chatInert: true, top: "confirm-dialog" });

    // Tab cycles within the confirmation: input, Cancel, Confirm.
    const order = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      order.push(await focusedId(page));
    }
    assert.deepEqual(order, ["confirm-cancel", "confirm-submit", "confirm-input", "confirm-cancel"]);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusedId(page), "confirm-submit");

    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => window.answer), null);
    const afterFirst = await page.evaluate(() => ({ confirm: isShown($("confirm-dialog")), settings: isShown($("settings")), inert: $("settings").inert, chatInert: $("view-chat").inert }));
    assert.deepEqual(afterFirst, { confirm: false, settings: true, inert: false, chatInert: true });
    await page.keyboard.press("Escape");
    const afterSecond = await page.evaluate(() => ({ settings: isShown($("settings")), chatInert: $("view-chat").inert }));
    assert.deepEqual(afterSecond, { settings: false, chatInert: false });
    assert.equal(await focusedId(page), "open-settings");
    await p.close();
  });

  test("askUser's input rules", async () => {
    const p = await chatPage();
    const { page } = p;
    const ask = (options) => page.evaluate((o) => { window.answer = undefined; askUser(o).then((v) => { window.answer = v; }); }, options);
    const answer = () => page.waitForFunction(() => window.answer !== undefined).then(() => page.evaluate(() => window.answer));
    const confirmError = () => page.textContent("#confirm-error");

    // Without an input: true; the texts and the danger style are filled in.
    await ask({ title: "Delete chat?", message: "It goes for good.", confirmText: "Delete", danger: true });
    const filled = await page.evaluate(() => ({
      title: $("confirm-title").textContent, message: $("confirm-message").textContent, submit: $("confirm-submit").textContent,
      danger: $("confirm-submit").classList.contains("danger"), field: isShown($("confirm-field")), cancel: $("confirm-cancel").textContent,
    }));
    assert.deepEqual(filled, { title: "Delete chat?", message: "It goes for good.", submit: "Delete", danger: true, field: false, cancel: "Cancel" });
    await page.click("#confirm-submit");
    assert.equal(await answer(), true);

    // A non-empty value is required.
    await ask({ title: "Name", message: "", type: "text", requireNonEmpty: true, placeholder: "Enter a code" });
    assert.equal(await page.getAttribute("#confirm-input", "placeholder"), "Enter a code");
    assert.equal(await page.evaluate(() => $("confirm-submit").classList.contains("danger")), false);
    await page.fill("#confirm-input", "   ");
    await page.click("#confirm-submit");
    assert.equal(await confirmError(), "Enter a value to continue.");
    assert.equal(await focusedId(page), "confirm-input");
    await page.fill("#confirm-input", " abc ");
    await page.press("#confirm-input", "Enter");
    assert.equal(await answer(), " abc ");

    // An exact value is required.
    await ask({ title: "Type it", message: "", type: "text", requiredValue: "DELETE" });
    assert.equal(await confirmError(), "");
    await page.fill("#confirm-input", "delete");
    await page.click("#confirm-submit");
    assert.equal(await confirmError(), "Type DELETE exactly to continue.");
    await page.fill("#confirm-input", "DELETE");
    await page.click("#confirm-submit");
    assert.equal(await answer(), "DELETE");

    // A password field; Cancel and the backdrop dismiss with null.
    await ask({ title: "Password", message: "", type: "password", label: "Password" });
    const field = await page.evaluate(() => [$("confirm-input").type, $("confirm-input").getAttribute("autocomplete"), $("confirm-label").textContent]);
    assert.deepEqual(field, ["password", "current-password", "Password"]);
    await page.click("#confirm-cancel");
    assert.equal(await answer(), null);
    await ask({ title: "Backdrop", message: "" });
    await page.mouse.click(5, 5);
    assert.equal(await answer(), null);

    // A second confirmation dismisses the first.
    const both = await page.evaluate(async () => {
      const first = askUser({ title: "One", message: "" });
      const second = askUser({ title: "Two", message: "" });
      const firstValue = await first;
      $("confirm-submit").click();
      return [firstValue, await second, $("confirm-title").textContent];
    });
    assert.deepEqual(both, [null, true, "Two"]);
    await p.close();
  });

  test("every close button closes its dialog; Escape presses it", async () => {
    const p = await chatPage();
    const closed = await p.page.evaluate(async () => {
      const result = {};
      for (const [id, closeId] of Object.entries(MODAL_CLOSE_BUTTONS)) {
        if (!closeId) continue;
        openModal(id);
        const opened = isShown($(id));
        document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
        result[id] = [opened, isShown($(id))];
      }
      return result;
    });
    for (const [id, states] of Object.entries(closed)) assert.deepEqual(states, [true, false], id);
    assert.equal(Object.keys(closed).length, 8);
    await p.close();
  });
});

describe("the drawer", () => {
  test("opens in a narrow window, closes on Escape and when the window widens", async () => {
    const p = await chatPage({ viewport: { width: 390, height: 844 } });
    const { page } = p;
    const drawer = () => page.evaluate(() => ({
      open: document.body.classList.contains("drawer"), expanded: $("open-drawer").getAttribute("aria-expanded"),
      sidebarInert: $("chat-sidebar").inert, sidebarHidden: $("chat-sidebar").getAttribute("aria-hidden"),
      paneInert: $("conversation-main").inert, paneHidden: $("conversation-main").getAttribute("aria-hidden"),
    }));
    assert.deepEqual(await drawer(), { open: false, expanded: "false", sidebarInert: true, sidebarHidden: "true", paneInert: false, paneHidden: null });
    await page.click("#open-drawer");
    assert.deepEqual(await drawer(), { open: true, expanded: "true", sidebarInert: false, sidebarHidden: null, paneInert: true, paneHidden: "true" });
    await page.waitForFunction(() => document.activeElement === $("new-chat"));
    await page.keyboard.press("Escape");
    assert.equal((await drawer()).open, false);
    await page.waitForFunction(() => document.activeElement === $("open-drawer"));

    await page.click("#open-drawer");
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.waitForFunction(() => !document.body.classList.contains("drawer"));
    assert.deepEqual(await drawer(), { open: false, expanded: "false", sidebarInert: false, sidebarHidden: null, paneInert: false, paneHidden: null });
    // A wide window has no drawer to open.
    await page.evaluate(() => setDrawerOpen(true));
    assert.equal((await drawer()).open, false);
    await p.close();
  });
});

describe("the drawer's focus", () => {
  test("Tab and Shift+Tab stay inside the open drawer; nothing behind it takes the focus; Escape returns it", async () => {
    const p = await chatPage({ viewport: { width: 390, height: 844 } });
    const { page } = p;
    await page.focus("#open-drawer");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement === $("new-chat"));
    const inDrawer = () => page.evaluate(() => ({ id: document.activeElement.id || document.activeElement.className, inside: $("chat-sidebar").contains(document.activeElement) }));
    const count = await page.evaluate(() => focusableIn($("chat-sidebar")).length);
    const forwards = [];
    for (let n = 0; n <= count; n++) {
      await page.keyboard.press("Tab");
      forwards.push(await inDrawer());
    }
    assert.deepEqual(forwards.filter((f) => !f.inside), [], "Tab");
    // Round once: the element after the last is the first again.
    assert.equal(forwards[count - 1].id, "new-chat");
    const backwards = [];
    for (let n = 0; n <= count; n++) {
      await page.keyboard.press("Shift+Tab");
      backwards.push(await inDrawer());
    }
    assert.deepEqual(backwards.filter((f) => !f.inside), [], "Shift+Tab");
    assert.deepEqual(await page.evaluate(() => [document.querySelector(".skip-link").inert, $("conversation-main").inert]), [true, true]);

    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.activeElement === $("open-drawer"));
    assert.deepEqual(await page.evaluate(() => [document.querySelector(".skip-link").inert, $("conversation-main").inert]), [false, false]);
    await p.close();
  });
});

describe("the device request in the page address", () => {
  test("DEVICE_REQUEST_ID rule", async () => {
    const p = await openPage(h, { path: "/app.html?device=%20abcd1234%20", waitFor: "view-auth" });
    const loaded = await p.page.evaluate(() => [DEVICE_REQUEST_ID, state.mode, $("auth-sub").textContent]);
    assert.deepEqual(loaded, ["abcd1234", "login", "Sign in to approve your new Corvel device."]);
    const cases = [
      ["device=&deviceRequest=abcdefgh", null],
      ["deviceRequest=abcdefgh", "abcdefgh"],
      ["device=%20%20abcdefgh%09", "abcdefgh"],
      ["device=abcdefg", null],
      ["device=" + "a".repeat(300), "a".repeat(300)],
      ["device=" + "a".repeat(301), null],
      ["device=abcd/efgh", null],
      ["device=abc.def_gh~ij-kl", "abc.def_gh~ij-kl"],
      ["device=abcdefgh%C3%A9", null],
      ["device=abcdefgh&deviceRequest=zzzzzzzz", "abcdefgh"],
      ["device=short&deviceRequest=zzzzzzzz", null],
      ["", null],
    ];
    const got = await p.page.evaluate((list) => list.map(([query]) => deviceRequestIdFrom(new URLSearchParams(query))), cases);
    assert.deepEqual(got, cases.map(([, expected]) => expected));
    await p.close();
  });
});
