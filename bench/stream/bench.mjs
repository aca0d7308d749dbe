#!/usr/bin/env node
// Prints, for a streamed answer of N events paced 5 ms apart that builds a 200 KiB answer, the
// page's total main-thread task time and its longest task in Chromium, for N = 500, 1000 and
// 2000, beside a baseline page in the same run: the same stream read with the page's own frame
// reader, its text only appended to the document (no markdown), in a scrolling box of the
// transcript's size. Printed: our total as a ratio of the baseline's (target at 2000 events:
// 1.2 or less), the longest task (target: under 50 ms), how the total grows with N (target: no
// worse than linear), how many redraws of the answer ran and the script time they took, and the
// machine's load beside each line (run it quiet, pinned with `taskset`: under load the
// baseline's own time swells and the ratio looks better than it is).
// Usage: node bench/stream/bench.mjs      (after `npm ci` in tests/web)
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { openPage, startHarness } from "../../tests/web/lib/harness.mjs";
import { storedSession, USER } from "../../tests/web/lib/fixtures.mjs";
import { chatRecord, frame, messagePage } from "../../tests/web/lib/chat-routes.mjs";

const ANSWER_BYTES = 200 * 1024;
const top = join(dirname(fileURLToPath(import.meta.url)), "../..");
const appJs = readFileSync(join(top, "site/app.js"), "utf8").replace(/\r\n/g, "\n");

// The source of a top-level function of the page script (it ends at the first closing brace at
// the start of a line).
function pageFunction(name) {
  const start = appJs.indexOf(`\nfunction ${name}(`);
  if (start < 0) throw new Error(`site/app.js has no function ${name}`);
  return appJs.slice(start + 1, appJs.indexOf("\n}\n", start) + 2);
}

// A top-level constant of the page script (its one line).
function pageConstant(name) {
  const line = appJs.match(new RegExp(`\\nconst ${name} = [^\\n]*\\n`));
  if (!line) throw new Error(`site/app.js has no constant ${name}`);
  return line[0].slice(1);
}

const BASELINE_SCRIPT = pageConstant("FRAME_BUFFER_LIMIT") + ["isPlainObject", "parseJson", "framePayload", "createFrameReader"].map(pageFunction).join("\n");

const h = await startHarness();
h.api.on("GET /auth/me", { status: 200, body: { user: USER } });
h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
h.api.on("GET /chats/c1/messages", messagePage([]));

function scriptStream(events) {
  const piece = "word **bold** `code` and more text\n".repeat(Math.ceil(ANSWER_BYTES / events / 35)).slice(0, Math.floor(ANSWER_BYTES / events));
  const stream = [];
  for (let i = 0; i < events; i++) stream.push({ data: frame({ type: "delta", text: piece }), delay: 5 });
  stream.push({ data: frame({ type: "done" }) });
  h.api.on("POST /chats/c1/messages", { status: 200, stream });
}

async function measure(page, go, finished) {
  await page.evaluate(() => {
    window.__longest = 0;
    window.__longTasks = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
    });
    window.__longTasks.observe({ type: "longtask" });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskTime = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;
  const before = await taskTime();
  await go();
  await page.waitForFunction(finished, null, { timeout: 120000 });
  const total = (await taskTime()) - before;
  // The task that finished the stream has ended, but the observer may not have been told of it
  // yet: its entries still waiting are taken here.
  const longest = await page.evaluate(() => Math.max(window.__longest, ...window.__longTasks.takeRecords().map((entry) => entry.duration)));
  return { total, longest };
}

async function ours(events) {
  scriptStream(events);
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
  });
  const figures = await measure(page, async () => {
    await page.fill("#input", "Go");
    await page.press("#input", "Enter");
  }, () => !state.sending);
  const redraws = await page.evaluate(() => window.__redraws);
  await p.close();
  return { ...figures, redraws };
}

// The baseline page, served from loopback like the page (the same requests to the fake API): the
// transcript box's size, the text appended as it arrives.
const BASELINE_PAGE = `<!doctype html><html><head><meta charset="utf-8"><script>${BASELINE_SCRIPT}</script></head>`
  + `<body style="margin:0"><div id="box" style="height:620px;overflow-y:auto;font:15px/1.75 sans-serif;max-width:760px;margin:0 auto">`
  + `<div id="out" style="white-space:pre-wrap;overflow-wrap:anywhere"></div></div></body></html>`;
const baselineServer = createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
  res.end(BASELINE_PAGE);
});
await new Promise((resolve) => baselineServer.listen(0, "127.0.0.1", resolve));

async function baseline(events) {
  scriptStream(events);
  const ctx = await h.browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await ctx.newPage();
  await page.goto(`http://127.0.0.1:${baselineServer.address().port}/`);
  const figures = await measure(page, () => page.evaluate((api) => {
    window.__done = false;
    (async () => {
      const response = await fetch(api + "/chats/c1/messages", {
        method: "POST",
        headers: { accept: "application/json", "content-type": "application/json", authorization: "Bearer a1" },
        body: JSON.stringify({ content: "Go", modeId: null, webSearch: false, machineControl: false, council: true }),
      });
      const body = createFrameReader(response);
      const out = document.getElementById("out");
      for (;;) {
        const { frames, done } = await body.read();
        for (const frame of frames) {
          const event = framePayload(frame);
          if (event && event.type === "delta") out.append(event.text);
        }
        if (done) break;
      }
      window.__done = true;
    })().catch((err) => { window.__done = String(err); });
  }, h.api.origin), () => window.__done);
  const outcome = await page.evaluate(() => window.__done);
  await ctx.close();
  if (outcome !== true) throw new Error(`the baseline page failed: ${outcome}`);
  return figures;
}

const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const longestText = (ms) => (ms ? ms.toFixed(0) + " ms" : "under 50 ms");
const results = [];
for (const events of [500, 1000, 2000]) {
  const floor = await baseline(events);
  const { total, longest, redraws } = await ours(events);
  results.push({ events, total, floor: floor.total });
  console.log(`${events} events: main-thread ${total.toFixed(0)} ms, baseline page ${floor.total.toFixed(0)} ms, ratio ${(total / floor.total).toFixed(2)}`
    + `; longest task ${longestText(longest)} (baseline ${longestText(floor.longest)})`
    + ` (${redraws.count} redraws: script ${redraws.total.toFixed(0)} ms, longest ${redraws.longest.toFixed(1)} ms)  load ${load()}`);
}
const growth = results.at(-1).total / results[0].total;
const floorGrowth = results.at(-1).floor / results[0].floor;
console.log(`total growth 500 -> 2000 events: x${growth.toFixed(2)} (baseline x${floorGrowth.toFixed(2)}; linear would be x4.00)`);
console.log(`ratio to the baseline at 2000 events: ${(results.at(-1).total / results.at(-1).floor).toFixed(2)} (target <= 1.20)  load ${load()}`);
await h.close();
baselineServer.close();
