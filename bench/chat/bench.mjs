#!/usr/bin/env node
// Prints, for a chat whose history the reader has paged back to 5000 messages (100 pages of 50
// from the fake API, through the page's own "Load earlier messages"), the main-thread time in
// Chromium of one live "message.created" arriving in it (ten in a row: the median and the
// slowest; target: 16 ms or less), of the same while an answer streams into the chat (beside the
// one without a stream: its own block alone is drawn either way), of the whole transcript redraw
// that the last page of history and a re-read of the open chat do (target: 300 ms or less at
// 5000 messages), and the same at 1000 messages for the growth. Beside them: the same transcript
// with every block drawn afresh.
// Usage: node bench/chat/bench.mjs      (after `npm ci` in tests/web)
import { openPage, startHarness } from "../../tests/web/lib/harness.mjs";
import { storedSession, USER } from "../../tests/web/lib/fixtures.mjs";
import { chatRecord, frame, messagePage } from "../../tests/web/lib/chat-routes.mjs";
import { EVENTS, liveFrame, openStream } from "../../tests/web/lib/live-routes.mjs";
import { answerText, mainThreadMeter, message } from "../lib/page.mjs";

const PAGE = 50;
const h = await startHarness();

async function longChat(total) {
  h.api.reset();
  h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { isPro: true } } });
  h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
  // Page k (0 = newest) holds messages total - 50(k+1) .. total - 50k - 1, oldest first.
  h.api.on("GET /chats/c1/messages", (req) => {
    const before = new URL(req.url, "http://x").searchParams.get("before");
    const k = before === null ? 0 : Number(before.slice(1));
    const first = total - PAGE * (k + 1);
    const messages = Array.from({ length: PAGE }, (_, i) => message(first + i));
    return messagePage(messages, { before: "p" + (k + 1), hasMore: first > 0 });
  });
  const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
  const { page } = p;
  await page.waitForFunction(() => state.history.chatId === "c1" && state.messages.length > 0);
  await h.api.waitFor((entry) => entry.route === EVENTS);
  const measure = await mainThreadMeter(page);
  let paging = 0;
  while (await page.evaluate(() => state.history.hasMore)) {
    const want = await page.evaluate(() => state.messages.length + 50);
    paging = await measure(() => page.evaluate(() => { loadEarlierMessages(); }),
      (n) => state.messages.length === n && !state.history.loading, want);
  }
  const count = await page.evaluate(() => state.messages.length);
  const resync = await measure(() => page.evaluate(() => { window.__resynced = false; resync().then(() => { window.__resynced = true; }); }),
    () => window.__resynced);
  // For comparison: every block drawn afresh (the thread emptied first).
  const afresh = await measure(() => page.evaluate(() => { $("thread").replaceChildren(); renderThread(); }), () => true);
  // Ten live messages one after another: the median, and the slowest (whichever it is).
  const lives = [];
  for (let i = 0; i < 10; i++) {
    lives.push(await measure(async () => {
      h.api.push(EVENTS, liveFrame({ event: "message.created", data: { chatId: "c1", message: message(total + i) } }));
    }, (n) => state.messages.length === n, count + i + 1));
  }
  // The floor of the measure: a live message for a chat that is not open, which draws nothing.
  const floor = await measure(async () => {
    h.api.push(EVENTS, liveFrame({ event: "message.created", data: { chatId: "c2", message: message(total + 10) } }));
    await h.api.waitFor((entry) => entry.route === EVENTS);
  }, () => true);
  // The same while an answer streams: a send whose answer has come some way (60 paragraphs and
  // lists) and whose stream stays open; before each live message (outside its measure) the answer
  // grows by a word and is drawn, as it goes on between live messages.
  const ANSWERS = "POST /chats/c1/messages";
  h.api.on(ANSWERS, openStream());
  await page.fill("#input", "One more question");
  await page.press("#input", "Enter");
  while (h.api.streams(ANSWERS).length !== 1) await new Promise((resolve) => setTimeout(resolve, 10));
  h.api.push(ANSWERS, frame({ type: "user_message", message: message(total + 20) }) + frame({ type: "assistant_start", messageId: "a1" })
    + frame({ type: "delta", text: "The answer **begins** here.\n\n" + Array.from({ length: 60 }, (_, i) => answerText(i)).join("\n\n") }));
  await page.waitForFunction(() => $("thread").textContent.includes("The answer begins here"));
  const during = [];
  const streamed = await page.evaluate(() => state.messages.length);
  for (let i = 0; i < 10; i++) {
    h.api.push(ANSWERS, frame({ type: "delta", text: ` word${i}` }));
    await page.waitForFunction((word) => $("thread").textContent.includes(word), ` word${i}`);
    during.push(await measure(async () => {
      h.api.push(EVENTS, liveFrame({ event: "message.created", data: { chatId: "c1", message: message(total + 30 + i) } }));
    }, (n) => state.messages.length === n, streamed + i + 1));
  }
  h.api.push(ANSWERS, frame({ type: "done" }));
  h.api.end(ANSWERS);
  await page.waitForFunction(() => !state.sending);
  const median = (list) => {
    const sorted = [...list].sort((a, b) => a - b);
    return Object.assign(sorted[4], { slowest: sorted[9] });
  };
  const live = median(lives);
  live.floor = floor;
  await p.close();
  return { count, paging, resync, live, afresh, streaming: median(during) };
}

const parts = (t) => `${t.toFixed(1)} ms (script ${t.script.toFixed(0)}, style ${t.style.toFixed(0)}, layout ${t.layout.toFixed(0)})`;
for (const total of [1000, 5000]) {
  const { count, paging, resync, live, afresh, streaming } = await longChat(total);
  console.log(`  parts: live (median) ${parts(live)}; live while an answer streams ${parts(streaming)}; paging ${parts(paging)}; re-read ${parts(resync)}`);
  console.log(`${count} messages: one live message ${live.toFixed(1)} ms (median of 10; slowest ${live.slowest.toFixed(1)} ms; target <= 16; a live message for another chat ${live.floor.toFixed(1)} ms); whole transcript redraw:`
    + ` last page of history ${paging.toFixed(0)} ms, re-read ${resync.toFixed(0)} ms (target <= 300); every block drawn afresh ${afresh.toFixed(0)} ms`);
  console.log(`${count} messages, an answer streaming: one live message ${streaming.toFixed(1)} ms (median of 10; slowest ${streaming.slowest.toFixed(1)} ms),`
    + ` ${(streaming / live).toFixed(2)}× the one live message without a stream (target: its own block alone, as without a stream)`);
}
await h.close();
