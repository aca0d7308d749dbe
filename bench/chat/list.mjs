#!/usr/bin/env node
// Prints, for a chat list of 100 and of 1000 chats from the fake API, the main-thread time in
// Chromium of one live "chat.updated": a retitle that keeps the chat's place and a change that
// moves the last chat to the top (ten of each in a row: the median and the slowest; target: 16 ms
// or less at 1000 chats). Beside them, in the same run: a live event that draws nothing (a
// message for a chat that is not open), and one row drawn by hand at the top of the list.
// Usage: node bench/chat/list.mjs      (after `npm ci` in tests/web)
import { openPage, startHarness } from "../../tests/web/lib/harness.mjs";
import { storedSession, USER } from "../../tests/web/lib/fixtures.mjs";
import { chatRecord, messagePage } from "../../tests/web/lib/chat-routes.mjs";
import { EVENTS, liveFrame } from "../../tests/web/lib/live-routes.mjs";
import { mainThreadMeter } from "../lib/page.mjs";

const BASE = Date.UTC(2026, 0, 1);
const at = (seconds) => new Date(BASE + seconds * 1000).toISOString();

const h = await startHarness();

async function chatList(total) {
  h.api.reset();
  // Newest first, as the service lists them.
  const chats = Array.from({ length: total }, (_, i) => chatRecord("c" + i, {
    title: `Chat ${i}: notes on the plan`, preview: `The last words of chat ${i}`, updatedAt: at(total - i),
  }));
  h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { isPro: true } } });
  h.api.on("GET /chats", { status: 200, body: { chats } });
  h.api.on("GET /chats/c0/messages", messagePage([]));
  const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
  const { page } = p;
  await page.waitForFunction((n) => document.querySelectorAll("#chat-list .chat-item").length === n, total);
  await h.api.waitFor((entry) => entry.route === EVENTS);
  const measure = await mainThreadMeter(page);
  const push = (chat) => h.api.push(EVENTS, liveFrame({ event: "chat.updated", data: { chat } }));
  const shows = ([index, title]) => document.querySelectorAll("#chat-list .chat-title")[index]?.textContent === title;
  const middle = Math.floor(total / 2);
  const retitles = [];
  for (let i = 0; i < 10; i++) {
    const title = `Chat ${middle}, renamed ${i}`;
    retitles.push(await measure(() => push({ ...chats[middle], title }), shows, [middle, title]));
  }
  const moves = [];
  for (let i = 0; i < 10; i++) {
    // The last chat of the list moves to the top.
    const chat = { ...chats[total - 1 - i], updatedAt: at(total + 1 + i) };
    moves.push(await measure(() => push(chat), shows, [0, chat.title]));
  }
  const ignored = await measure(async () => {
    h.api.push(EVENTS, liveFrame({ event: "message.created", data: { chatId: "elsewhere", message: { id: "m1", role: "user", content: "x" } } }));
    await h.api.waitFor((entry) => entry.route === EVENTS);
  }, () => true);
  const oneRow = await measure(() => page.evaluate(() => {
    const template = document.createElement("template");
    template.innerHTML = `<button type="button" class="chat-item"><span class="chat-title" dir="auto">One row</span>`
      + `<span class="chat-preview">Drawn by hand</span></button>`;
    document.querySelector("#chat-list .chat-item").before(template.content);
  }), () => true);
  await p.close();
  const median = (list) => [...list].sort((a, b) => a - b)[4];
  return { retitle: median(retitles), retitleMax: Math.max(...retitles), move: median(moves), moveMax: Math.max(...moves), ignored, oneRow };
}

for (const total of [100, 1000]) {
  const r = await chatList(total);
  console.log(`${total} chats: one live chat.updated: retitle ${r.retitle.toFixed(1)} ms (median of 10; slowest ${r.retitleMax.toFixed(1)} ms),`
    + ` move to the top ${r.move.toFixed(1)} ms (slowest ${r.moveMax.toFixed(1)} ms; target <= 16);`
    + ` a live event that draws nothing ${r.ignored.toFixed(1)} ms, one row drawn by hand ${r.oneRow.toFixed(1)} ms`);
}
await h.close();
