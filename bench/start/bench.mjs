#!/usr/bin/env node
// Prints the time in Chromium from the start of loading the page, with what a visit before
// left in web storage (the session and the newest chat it saw), to a usable signed-in chat: the chat list drawn, the last 50 messages of the newest chat drawn and
// the composer enabled, as of the first frame after all three hold (the median of 15). Beside
// it, in the same run and taking turns with it, two bare pages whose script makes the same three
// requests the chat needs (the account, the chat list, the newest chat's last 50 messages, with
// the same headers to the same fake API) and draws the list and the 50 messages as text: one in
// the page's own markup and style sheets (target: the page at 1.5 times it or less), and the
// script alone, to show what the markup and style sheets themselves cost. Also printed for the
// page: when DOMContentLoaded came and how long after its script arrived, and when each request
// to the service left and was answered, and the page's time on a first visit of this browser
// (the session stored, no chat remembered yet), and the machine's load (run it quiet, pinned with
// `taskset`).
// Usage: node bench/start/bench.mjs      (after `npm ci` in tests/web)
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { openPage, startHarness } from "../../tests/web/lib/harness.mjs";
import { storedSession, USER } from "../../tests/web/lib/fixtures.mjs";
import { chatRecord, messagePage } from "../../tests/web/lib/chat-routes.mjs";
import { message } from "../lib/page.mjs";

const RUNS = 15;
const CHATS = 30;
const PAGE = 50;
const h = await startHarness();
const chats = Array.from({ length: CHATS }, (_, i) => chatRecord("c" + i, { title: `Chat ${i}: notes on the plan`, preview: `The last words of chat ${i}` }));
h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { isPro: true } } });
h.api.on("GET /chats", { status: 200, body: { chats } });
h.api.on("GET /chats/c0/messages", messagePage(Array.from({ length: PAGE }, (_, i) => message(1000 + i)), { before: "p1", hasMore: true }));

// The bare pages, on an origin of their own, so that their calls cross origins as the page's do:
// a script that makes the three requests one after another (each needs the one before it: the
// account first, then the list, then the page of the chat it names) with the page's headers and
// draws the list and the messages as text. "/" is the page's own markup and style sheets with
// that script in place of the page's scripts, in the chat view; "/plain" is that script alone.
const server = await h.server();
const BARE_SCRIPT = `<script>
(async () => {
  const API = ${JSON.stringify(h.api.origin)};
  const headers = { accept: "application/json", "x-corvel-connection": "web_bare", authorization: "Bearer a1" };
  const get = async (path) => (await fetch(API + path, { headers })).json();
  await get("/auth/me");
  const { chats } = await get("/chats");
  for (const section of document.querySelectorAll("#app > section")) section.classList.toggle("hidden", section.id !== "view-chat");
  const list = document.getElementById("chat-list");
  for (const chat of chats) list.appendChild(document.createElement("div")).textContent = chat.title;
  const { messages } = await get("/chats/" + encodeURIComponent(chats[0].id) + "/messages?limit=50");
  const thread = document.getElementById("thread");
  for (const m of messages) thread.appendChild(document.createElement("p")).textContent = m.content;
  document.getElementById("input").disabled = false;
})();
</script>`;
const pageMarkup = server.bundle.assets.get("/app.html").body.toString("utf8");
const BARE_WITH_MARKUP = pageMarkup.replace(/<script src="\/config\.js[^]*<\/script>\s*(?=<\/body>)/, () => BARE_SCRIPT);
if (BARE_WITH_MARKUP === pageMarkup) throw new Error("site/app.html: the page's script tags were not found");
const BARE_PLAIN = `<!doctype html><html><head><meta charset="utf-8"><title>Bare</title></head><body>
<div id="app"><section id="view-chat"><div id="chat-list"></div><div id="thread"></div><textarea id="input" disabled></textarea></section></div>
${BARE_SCRIPT}</body></html>`;
const bare = createServer((req, res) => {
  const path = new URL(req.url, "http://x").pathname;
  const asset = server.bundle.assets.get(path);
  const [type, body] = path === "/" ? ["text/html; charset=utf-8", BARE_WITH_MARKUP] : path === "/plain" ? ["text/html; charset=utf-8", BARE_PLAIN]
    : asset ? [asset.mediaType, asset.body] : ["text/plain", "not found"];
  res.writeHead(asset || path === "/" || path === "/plain" ? 200 : 404, { "content-type": type, "cache-control": "no-store" });
  res.end(body);
});
await new Promise((resolve) => bare.listen(0, "127.0.0.1", resolve));
const bareOrigin = `http://127.0.0.1:${bare.address().port}`;

// Run in the page before its scripts: notes the time at which `usable` first holds (checked on
// every change of the document) and the time of the first frame after that, and hands both to
// the benchmark. Nothing is evaluated in the page before then: the test driver's own script,
// which its first evaluation brings, would land in the middle of the start.
function watchFor(usable) {
  let usableAt;
  const seen = () => {
    if (usableAt !== undefined || !usable()) return;
    usableAt = performance.now();
    observer.disconnect();
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => window.__benchShown(usableAt, performance.now());
      channel.port2.postMessage(null);
    });
  };
  const observer = new MutationObserver(seen);
  observer.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["class", "disabled"] });
}

const PAGE_USABLE = String(() => !document.getElementById("view-chat")?.classList.contains("hidden")
  && document.querySelectorAll("#chat-list .chat-item").length > 0
  && document.querySelectorAll("#thread .msg").length === 50
  && document.getElementById("input").disabled === false);
const BARE_USABLE = String(() => document.querySelectorAll("#chat-list div").length > 0 && document.querySelectorAll("#thread p").length === 50
  && document.getElementById("input").disabled === false);

async function timeline(page) {
  return page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const script = performance.getEntriesByType("resource").find((entry) => entry.name.includes("/app.js"));
    const calls = performance.getEntriesByType("resource").filter((entry) => entry.initiatorType === "fetch")
      .map((entry) => ({ path: new URL(entry.name).pathname, start: entry.startTime, end: entry.responseEnd }));
    return { domContentLoaded: nav.domContentLoadedEventStart, scriptArrived: script ? script.responseEnd : 0, calls };
  });
}

// The times of one load, as `watchFor` hands them over: {times}, a promise of them.
async function shownTimes(ctx) {
  let resolve;
  const times = new Promise((settle) => { resolve = settle; });
  await ctx.exposeFunction("__benchShown", (usable, shown) => resolve({ usable, shown }));
  return { times };
}

async function ours(storage) {
  let times;
  const p = await openPage(h, {
    storage,
    init: `(${watchFor})(${PAGE_USABLE})`,
    context: async (ctx) => { ({ times } = await shownTimes(ctx)); },
  });
  const result = { ...(await times), ...(await timeline(p.page)), storage: await p.page.evaluate(() => ({ ...localStorage })) };
  await p.close();
  return result;
}

async function floor(path) {
  const ctx = await h.browser.newContext({ viewport: { width: 1100, height: 760 } });
  const { times } = await shownTimes(ctx);
  await ctx.addInitScript(`(${watchFor})(${BARE_USABLE})`);
  const page = await ctx.newPage();
  await page.goto(bareOrigin + path);
  const result = await times;
  await ctx.close();
  return result;
}

// One of each first, unmeasured: the browser's own first-use work is then out of the figures.
const returning = (await ours(storedSession())).storage;
await floor("/");
await floor("/plain");
const runs = { page: [], first: [], bare: [], plain: [] };
for (let i = 0; i < RUNS; i++) {
  runs.page.push(await ours(returning));
  runs.first.push(await ours(storedSession()));
  runs.bare.push(await floor("/"));
  runs.plain.push(await floor("/plain"));
}
await h.close();
await new Promise((resolve) => bare.close(resolve));

const median = (list) => [...list].sort((a, b) => a.shown - b.shown)[Math.floor(list.length / 2)];
const [mid, first, base, plain] = [median(runs.page), median(runs.first), median(runs.bare), median(runs.plain)];
const ms = (value) => value.toFixed(0);
const all = (list) => list.map((r) => ms(r.shown)).join(" ");
console.log(`  page (the median run): DOMContentLoaded at ${ms(mid.domContentLoaded)} ms, ${ms(mid.domContentLoaded - mid.scriptArrived)} ms after its script arrived;`
  + ` usable in the document at ${ms(mid.usable)} ms`);
console.log("  requests (left → answered, ms): " + mid.calls.map((c) => `${c.path} ${ms(c.start)}→${ms(c.end)}`).join(", "));
console.log(`  runs: page ${all(runs.page)}; page on a first visit ${all(runs.first)}; bare page ${all(runs.bare)}; its script alone ${all(runs.plain)}`);
console.log(`launch → usable signed-in chat: ${ms(mid.shown)} ms (median of ${RUNS});`
  + ` bare page (the page's markup and style sheets, the same three requests, 50 messages as text) ${ms(base.shown)} ms:`
  + ` ratio ${(mid.shown / base.shown).toFixed(2)}× (target <= 1.5×); the bare script alone ${ms(plain.shown)} ms (${(mid.shown / plain.shown).toFixed(2)}×)`
  + `  load ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
console.log(`  a first visit of this browser (no chat remembered): ${ms(first.shown)} ms, ${(first.shown / base.shown).toFixed(2)}× the bare page`);
