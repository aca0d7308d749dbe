#!/usr/bin/env node
// Prints, for a streamed answer of N events paced 5 ms apart that builds a 200 KiB answer, the
// page's total main-thread task time and its longest task in Chromium, for N = 500, 1000 and
// 2000, and how the total grows with N (target: longest task under 50 ms; growth close to linear).
// Beside them: how many redraws of the answer ran and the script time they took (the rest of
// the main-thread time is mostly the browser's style and layout of the growing answer).
// Usage: node bench/stream/bench.mjs      (after `npm ci` in tests/web)
import { openPage, startHarness } from "../../tests/web/lib/harness.mjs";
import { storedSession, USER } from "../../tests/web/lib/fixtures.mjs";
import { chatRecord, frame, messagePage } from "../../tests/web/lib/chat-routes.mjs";

const ANSWER_BYTES = 200 * 1024;
const h = await startHarness();
h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
h.api.on("GET /chats/c1/messages", messagePage([]));

async function run(events) {
  const piece = "word **bold** `code` and more text\n".repeat(Math.ceil(ANSWER_BYTES / events / 35)).slice(0, Math.floor(ANSWER_BYTES / events));
  const stream = [];
  for (let i = 0; i < events; i++) stream.push({ data: frame({ type: "delta", text: piece }), delay: 5 });
  stream.push({ data: frame({ type: "done" }) });
  h.api.on("POST /chats/c1/messages", { status: 200, stream });
  const p = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
  const { page } = p;
  await page.waitForFunction(() => state.history.chatId === "c1" && !$("input").disabled);
  await page.evaluate(() => {
    window.__redraws = { count: 0, total: 0, longest: 0 };
    const draw = drawStreamingAnswer;
    drawStreamingAnswer = (answer) => {
      const start = performance.now();
      draw(answer);
      const took = performance.now() - start;
      window.__redraws.count++;
      window.__redraws.total += took;
      window.__redraws.longest = Math.max(window.__redraws.longest, took);
    };
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
    }).observe({ type: "longtask" });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskTime = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;
  const before = await taskTime();
  await page.fill("#input", "Go");
  await page.press("#input", "Enter");
  await page.waitForFunction(() => !state.sending, null, { timeout: 120000 });
  const total = (await taskTime()) - before;
  const longest = await page.evaluate(() => window.__longest);
  const redraws = await page.evaluate(() => window.__redraws);
  await p.close();
  return { total, longest, redraws };
}

const results = [];
for (const events of [500, 1000, 2000]) {
  const { total, longest, redraws } = await run(events);
  results.push({ events, total });
  console.log(`${events} events: main-thread ${total.toFixed(0)} ms, longest task ${longest ? longest.toFixed(0) + " ms" : "under 50 ms"}`
    + ` (${redraws.count} redraws: script ${redraws.total.toFixed(0)} ms, longest ${redraws.longest.toFixed(1)} ms)`);
}
const growth = results.at(-1).total / results[0].total;
console.log(`total growth 500 -> 2000 events: x${growth.toFixed(2)} (linear would be x4.00)`);
await h.close();
