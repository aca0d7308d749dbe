// The chat list drawn row by row: a live change touches only the rows it changes, the rows stay
// those of the list in its order whatever the changes, and the chosen chat's row keeps the
// keyboard focus when the list is drawn again.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, startHarness } from "../lib/harness.mjs";
import { USER, storedSession } from "../lib/fixtures.mjs";
import { chatRecord, messagePage } from "../lib/chat-routes.mjs";
import { EVENTS, liveFrame } from "../lib/live-routes.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(async () => {
  await h.closePages();
  h.api.reset();
});

const at = (n) => new Date(Date.UTC(2026, 0, 1) + n * 1000).toISOString();

// A signed-in page listing `total` chats, c0 the newest, with the live stream connected.
async function listPage(total) {
  const chats = Array.from({ length: total }, (_, i) => chatRecord("c" + i, { preview: "About " + i, updatedAt: at(total - i) }));
  h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { isPro: true } } });
  h.api.on("GET /chats", { status: 200, body: { chats } });
  for (const chat of chats.slice(0, 3)) h.api.on(`GET /chats/${chat.id}/messages`, messagePage([]));
  const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
  await p.page.waitForFunction((n) => document.querySelectorAll("#chat-list .chat-item").length === n, total);
  await h.api.waitFor((entry) => entry.route === EVENTS);
  return p;
}

const push = (event, data) => assert.equal(h.api.push(EVENTS, liveFrame({ event, data })), 1);

// What the list shows, row by row, and whether each row is the node it was when `keep` ran.
const rows = (page) => page.evaluate(() => [...document.querySelectorAll("#chat-list .chat-item")].map((row) => ({
  title: row.querySelector(".chat-title").textContent,
  kept: (window.keptRows || new Map()).get(row.querySelector(".chat-title").textContent) === row,
  current: row.getAttribute("aria-current"),
})));
const keep = (page) => page.evaluate(() => {
  window.keptRows = new Map([...document.querySelectorAll("#chat-list .chat-item")].map((row) => [row.querySelector(".chat-title").textContent, row]));
});

describe("the chat list", () => {
  test("a live change draws only the rows it touches", async () => {
    const { page } = await listPage(120);
    const titles = Array.from({ length: 120 }, (_, i) => "Chat c" + i);
    const expect = async (list, fresh) => {
      const shown = await rows(page);
      assert.deepEqual(shown.map((row) => row.title), list);
      assert.deepEqual(shown.filter((row) => !row.kept).map((row) => row.title), fresh);
    };

    await keep(page);
    push("chat.updated", { chat: chatRecord("c60", { title: "Renamed", updatedAt: at(60) }) });
    await page.waitForFunction(() => [...document.querySelectorAll("#chat-list .chat-title")].some((el) => el.textContent === "Renamed"));
    titles[60] = "Renamed";
    // The renamed row is the same node, filled again.
    assert.equal(await page.evaluate(() => [...document.querySelectorAll("#chat-list .chat-item")][60] === window.keptRows.get("Chat c60")), true);
    await keep(page);

    // The oldest chat moves to the top, the newest to the end: every row is kept.
    push("chat.updated", { chat: chatRecord("c119", { preview: "About 119", updatedAt: at(500) }) });
    push("chat.updated", { chat: chatRecord("c0", { preview: "About 0", updatedAt: at(0) }) });
    await page.waitForFunction(() => [...document.querySelectorAll("#chat-list .chat-title")].at(-1).textContent === "Chat c0");
    titles.unshift(titles.pop());
    titles.push(titles.splice(1, 1)[0]);
    await expect(titles, []);

    push("chat.created", { chat: chatRecord("n1", { updatedAt: at(600) }) });
    push("chat.deleted", { chatId: "c7" });
    await page.waitForFunction(() => document.querySelector("#chat-list .chat-title").textContent === "Chat n1"
      && ![...document.querySelectorAll("#chat-list .chat-title")].some((el) => el.textContent === "Chat c7"));
    titles.unshift("Chat n1");
    titles.splice(titles.indexOf("Chat c7"), 1);
    await expect(titles, ["Chat n1"]);

    // A moved row still opens its own chat.
    await keep(page);
    await page.click("#chat-list .chat-item >> text=Chat c2");
    await page.waitForFunction(() => state.history.chatId === "c2");
    const drawn = await rows(page);
    assert.deepEqual(drawn.filter((row) => row.current === "page").map((row) => row.title), ["Chat c2"]);
    assert.equal(drawn.filter((row) => !row.kept).length, 0);
  });

  // Random changes to the chats (added, removed, renamed, moved, the same id twice, the open chat
  // changed, the list emptied), each drawn over the last: the rows are the chats in order, and the
  // rows of chats that did not change are the nodes they were.
  test("shows the chats in order whatever the changes", async () => {
    const { page } = await listPage(3);
    const faults = await page.evaluate(() => {
      let seed = 5;
      const random = (n) => { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; return (seed >>> 16) % n; };
      let next = 0;
      const make = () => ({ id: "r" + next++, title: random(4) === 0 ? "" : "Chat " + next, preview: random(2) ? "p" + next : null, projectId: null });
      state.chats = Array.from({ length: 130 }, make);
      renderChats();
      const failures = [];
      for (let step = 0; step < 400 && failures.length < 3; step++) {
        const chats = state.chats;
        const rowOf = new Map([...document.querySelectorAll("#chat-list .chat-item")].map((row, i) => [chats[i], row]));
        const untouched = new Set(chats);
        const idsBefore = chats.map((chat) => String(chat.id));
        const pick = () => random(Math.max(chats.length, 1));
        const change = random(9);
        if (change === 0) for (let n = 1 + random(60); n > 0; n--) chats.splice(pick(), 0, make());
        else if (change === 1) for (let n = 1 + random(20); n > 0 && chats.length; n--) chats.splice(pick(), 1);
        else if (change === 2 && chats.length) { const i = pick(); untouched.delete(chats[i]); chats[i] = { ...chats[i], title: "Renamed " + step }; }
        else if (change === 3 && chats.length) chats.splice(pick(), 0, chats.splice(pick(), 1)[0]);
        else if (change === 4 && chats.length) chats.splice(pick(), 0, { ...chats[pick()] });
        else if (change === 5 && chats.length) state.chatId = chats[pick()].id;
        else if (change === 6 && random(8) === 0) chats.length = 0;
        else if (change === 7 && chats.length === 0) for (let n = 1 + random(120); n > 0; n--) chats.push(make());
        else for (let n = random(4); n > 0 && chats.length; n--) chats.push(chats.shift());
        renderChats();
        const shown = [...document.querySelectorAll("#chat-list .chat-item")];
        const want = chats.map((chat) => ({ title: chat.title || "New chat", preview: chat.preview || null, current: String(chat.id) === String(state.chatId) }));
        const got = shown.map((row) => ({
          title: row.querySelector(".chat-title").textContent,
          preview: row.querySelector(".chat-preview")?.textContent ?? null,
          current: row.classList.contains("active") && row.getAttribute("aria-current") === "page",
        }));
        const ids = chats.map((chat) => String(chat.id));
        const once = (id) => ids.indexOf(id) === ids.lastIndexOf(id) && idsBefore.indexOf(id) === idsBefore.lastIndexOf(id);
        const lost = chats.filter((chat, i) => untouched.has(chat) && rowOf.has(chat) && once(String(chat.id)) && rowOf.get(chat) !== shown[i]);
        const emptyRuns = [...$("chat-list").children].filter((run) => run.classList.contains("chat-run") && !run.firstElementChild).length;
        if (chats.length === 0 ? !$("chat-list").querySelector(".empty-list") : JSON.stringify(got) !== JSON.stringify(want) || lost.length || emptyRuns) {
          failures.push({ step, change, got: got.slice(0, 5), want: want.slice(0, 5), lost: lost.length, emptyRuns });
        }
      }
      return failures;
    });
    assert.deepEqual(faults, []);
  });

  // The runs below the view are skipped by the browser at the height they were measured at; one
  // whose rows change is measured again, and a run in view follows its rows by itself.
  test("every run of rows, in view or skipped below it, is as tall as its rows", async () => {
    const { page } = await listPage(300);
    const frames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.waitForFunction(() => {
      const drawn = [...$("chat-list").children];
      return drawn.length === 6 && !drawn[3].firstElementChild.checkVisibility({ contentVisibilityAuto: true });
    });
    await frames();
    // c160 and c170 stand in the fourth run, skipped: one moves to the top, one goes.
    push("chat.updated", { chat: chatRecord("c160", { title: "Moved up", updatedAt: at(1000) }) });
    push("chat.deleted", { chatId: "c170" });
    await page.waitForFunction(() => document.querySelector("#chat-list .chat-title").textContent === "Moved up"
      && ![...document.querySelectorAll("#chat-list .chat-title")].some((el) => el.textContent === "Chat c170"));
    await frames();
    const runs = await page.evaluate(() => {
      const drawn = [...$("chat-list").children];
      // Rows are 2 px apart: a run of n rows is n rows and n - 1 gaps tall.
      const first = drawn[0];
      const pitch = (first.getBoundingClientRect().height + 2) / first.childElementCount;
      return drawn.map((run) => ({ rows: run.childElementCount, rowsTall: Math.round((run.getBoundingClientRect().height + 2) / pitch * 10) / 10 }));
    });
    assert.deepEqual(runs.map((run) => run.rows), [51, 50, 50, 48, 50, 50]);
    assert.deepEqual(runs.map((run) => run.rowsTall), runs.map((run) => run.rows));
  });

  test("the chat chosen by keyboard keeps the focus while the list is drawn again", async () => {
    const { page } = await listPage(3);
    await page.locator("#chat-list .chat-item", { hasText: "Chat c1" }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => state.history.chatId === "c1" && $("transcript").getAttribute("aria-busy") === "false");
    const focused = () => page.evaluate(() => ({
      title: document.activeElement.querySelector(".chat-title")?.textContent ?? document.activeElement.tagName,
      current: document.activeElement.getAttribute("aria-current"),
    }));
    assert.deepEqual(await focused(), { title: "Chat c1", current: "page" });
    // Its answer moves the chat to the top of the list.
    push("chat.updated", { chat: chatRecord("c1", { title: "Chat c1", updatedAt: at(10) }) });
    await page.waitForFunction(() => document.querySelector("#chat-list .chat-title").textContent === "Chat c1");
    assert.deepEqual(await focused(), { title: "Chat c1", current: "page" });
    await page.keyboard.press("Tab");
    assert.deepEqual(await focused(), { title: "Chat c0", current: null });
  });
});
