#!/usr/bin/env node
// Prints the memory of corvel's web process after a long session beside a bare WebKitGTK program
// doing the same: 120 questions sent one after another, each answered by a stream of markdown,
// while the live stream carries 11 events per answer (1,320: ten other chats retitled, and either
// a message from another device, 50 in all, or the finished answer before confirmed again), so
// that the open chat ends with 290 messages. The bare program (bench_bare_webview) opens a page
// that makes the same requests, reads the same streams and shows the same 290 messages as text.
// Each program's web process is sampled (RSS, PSS and USS from /proc/PID/smaps_rollup) at the
// floor (the chat open, before the first question), right after the last answer, and 60 s later;
// the growth is each sample less the floor. Rounds alternate the programs; medians are printed
// with the ratio of corvel's growth to the bare program's (target for the growth kept after 60 s:
// 1.20 or less) and the machine's load.
//   node bench/shell/memory.mjs    (bench/shell/run.sh runs it; needs build/bench configured with a
//                                   loopback CORVEL_API_URL, a display, and `npm ci` in tests/web)
// Options in the environment: MEMORY_ROUNDS (3), MEMORY_ANSWERS (120), MEMORY_ANSWER_KIB (64),
// MEMORY_IDLE_S (60).
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as delay } from "node:timers/promises";
import { FakeApi, USER } from "../../tests/web/lib/fake-api.mjs";
import { chatRecord, frame, messagePage } from "../../tests/web/lib/chat-routes.mjs";
import { EVENTS, liveFrame } from "../../tests/web/lib/live-routes.mjs";
import { driverScript, holdApiPort, startApi, startDisplay, startReporting } from "../../tests/web/lib/real-window.mjs";

const top = join(dirname(fileURLToPath(import.meta.url)), "../..");
const build = join(top, "build/bench");
const corvel = join(build, "apps/desktop/src/corvel");
const bare = join(build, "bench/shell/bench_bare_webview");
const number = (name, fallback) => Number(process.env[name] || fallback);
const ROUNDS = number("MEMORY_ROUNDS", 3);
const ANSWERS = number("MEMORY_ANSWERS", 120);
const ANSWER_BYTES = number("MEMORY_ANSWER_KIB", 64) * 1024;
const IDLE_MS = number("MEMORY_IDLE_S", 60) * 1000;
const DELTAS = 64;  // events of each answer, 5 ms apart
const OTHER_CHATS = 10;
// 5 of every 12 rounds carry a message from another device (50 of 120); the others confirm the
// answer before.
const carriesNote = (n) => n % 12 < 5;
const MESSAGES = 2 * ANSWERS + Array.from({ length: ANSWERS }, (_, i) => i + 1).filter(carriesNote).length;
const CHAT = "c1";

const settings = JSON.parse(readFileSync(join(build, "generated/settings.json"), "utf8"));
const port = Number((/^http:\/\/127\.0\.0\.1:(\d+)$/.exec(settings.API_URL || "") || [])[1]);
if (!port) throw new Error(`build/bench talks to ${settings.API_URL}; configure it with a loopback CORVEL_API_URL (bench/shell/run.sh does)`);

// The answer to question n: markdown blocks (a heading, a list with code and a link, a fenced
// block, a paragraph) repeated to the answer's size.
function answerText(n) {
  const block = [
    `### Part %b of answer ${n}`, "",
    "- the first point, with `inline code` and **bold** words", `- a second point and a [link](https://example.test/${n})`, "",
    "```js", "const total = items.reduce((sum, item) => sum + item.size, 0);", "console.log(total);", "```", "",
    "A closing paragraph with a few more plain words to read, so that the block wraps on a line or two.", "", "",
  ].join("\n");
  let text = "";
  for (let b = 1; text.length < ANSWER_BYTES; b++) text += block.replace("%b", String(b));
  return text.slice(0, ANSWER_BYTES);
}
const createdAt = (n) => new Date(Date.UTC(2026, 0, 1) + n * 1000).toISOString();
const chats = () => [CHAT, ...Array.from({ length: OTHER_CHATS }, (_, i) => "c" + (i + 2))]
  .map((id, i) => chatRecord(id, { updatedAt: createdAt(1000 - i) }));

// The 11 live events pushed as question n arrives.
function liveEvents(n) {
  const events = [];
  for (let k = 2; k <= OTHER_CHATS + 1; k++) {
    events.push({ event: "chat.updated", data: { chat: chatRecord("c" + k, { title: `Chat c${k} · ${n}`, updatedAt: createdAt(n) }) } });
  }
  if (carriesNote(n)) {
    const message = { id: "x" + n, role: "user", content: `A note from another device, ${n}`, status: "complete", createdAt: createdAt(10 * n) };
    events.push({ event: "message.created", data: { chatId: CHAT, message } });
  } else {
    const message = { id: "a" + (n - 1), role: "assistant", content: answerText(n - 1), status: "complete", createdAt: createdAt(10 * n - 1) };
    events.push({ event: "message.updated", data: { chatId: CHAT, message } });
  }
  return events.map((event, i) => liveFrame({ id: 11 * n + i, ...event }));
}

function answerStream(n, question) {
  const text = answerText(n);
  const size = Math.ceil(text.length / DELTAS);
  const stream = [
    { data: frame({ type: "user_message", message: { id: "u" + n, role: "user", content: question, status: "complete", createdAt: createdAt(10 * n) } }) },
    { data: frame({ type: "assistant_start", messageId: "a" + n }) },
  ];
  for (let at = 0; at < text.length; at += size) stream.push({ data: frame({ type: "delta", text: text.slice(at, at + size) }), delay: 5 });
  stream.push({ data: frame({ type: "done" }) });
  return { status: 200, stream };
}

// The bare program's page, served by the fake API (same origin): the same requests, the streams
// read with a plain frame splitter, every message a text block, the chat list as text.
const BARE_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head>
<body style="margin:0;display:flex;height:100vh;font:15px/1.6 sans-serif">
<ul id="chats" style="width:260px;overflow:auto;margin:0"></ul>
<div id="box" style="flex:1;overflow-y:auto"><div id="out" style="max-width:760px;margin:0 auto;white-space:pre-wrap"></div></div>
<script>
async function frames(response, each) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    buffer += done ? decoder.decode() : decoder.decode(value, { stream: true });
    let at;
    while ((at = buffer.indexOf("\\n\\n")) >= 0) {
      const lines = buffer.slice(0, at).split("\\n");
      buffer = buffer.slice(at + 2);
      const type = (lines.find((l) => l.startsWith("event:")) || "").slice(6).trim();
      const data = lines.find((l) => l.startsWith("data:"));
      if (data) each(type, JSON.parse(data.slice(5)));
    }
    if (done) return;
  }
}
const out = document.getElementById("out");
const blocks = new Map();
function show(id, text) {
  let block = blocks.get(id);
  if (!block) { block = document.createElement("div"); blocks.set(id, block); out.append(block); }
  block.textContent = text;
  return block;
}
const rows = new Map();
function showChat(chat) {
  let row = rows.get(chat.id);
  if (!row) { row = document.createElement("li"); rows.set(chat.id, row); document.getElementById("chats").append(row); }
  row.textContent = chat.title;
}
(async () => {
  const plan = await (await fetch("/bench/plan")).json();
  for (const chat of (await (await fetch("/chats")).json()).chats) showChat(chat);
  fetch("/events").then((response) => frames(response, (type, data) => {
    if (type === "chat.updated") showChat(data.chat);
    else if (data.chatId === plan.chatId) show(data.message.id, data.message.content);
  }));
  await fetch("/bench/ready");
  for (let i = 1; i <= plan.answers; i++) {
    const question = "Question " + i + ": what about this part of the plan?";
    show("q" + i, question);
    const answer = show("t" + i, "");
    const response = await fetch("/chats/" + plan.chatId + "/messages", {
      method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ content: question }),
    });
    await frames(response, (type, event) => {
      if (event.type === "delta") answer.append(event.text);
    });
    blocks.set("a" + i, answer);
    out.lastChild.scrollIntoView(false);
  }
  while (out.childElementCount < plan.messages) await new Promise((resolve) => setTimeout(resolve, 50));
  await fetch("/bench/done");
})();
</script></body></html>`;

// Every route of one round; the benchmark samples while /bench/ready and /bench/done are held.
function script(api) {
  api.on("POST /auth/email/login", { status: 200, body: { accessToken: "a1", refreshToken: "r1", user: USER } });
  api.on("GET /auth/me", { status: 200, body: { user: USER } });
  api.on("GET /chats", { status: 200, body: { chats: chats() } });
  api.on(`GET /chats/${CHAT}/messages`, messagePage([]));
  let asked = 0;
  api.on(`POST /chats/${CHAT}/messages`, (entry) => {
    asked++;
    api.push(EVENTS, liveEvents(asked).join(""));
    return answerStream(asked, entry.body.content);
  });
  api.on("GET /bench/plan", { status: 200, body: { chatId: CHAT, answers: ANSWERS, messages: MESSAGES } });
  api.on("GET /bench/bare.html", { status: 200, body: BARE_PAGE });
  api.on("GET /bench/ready", { hang: true });
  api.on("GET /bench/done", { hang: true });
}

// The pids of the process and every descendant.
function tree(pid) {
  const children = new Map();
  for (const name of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const parent = Number(readFileSync(`/proc/${name}/stat`, "utf8").replace(/^.*\) /, "").split(" ")[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch { /* gone meanwhile */ }
  }
  const all = [];
  for (const queue = [pid]; queue.length;) {
    const next = queue.shift();
    all.push(next);
    queue.push(...(children.get(next) || []));
  }
  return all;
}

// RSS, PSS and USS (private pages) of the program's web process, in kB.
function webProcessMemory(pid) {
  for (const p of tree(pid)) {
    let comm = "";
    try { comm = readFileSync(`/proc/${p}/comm`, "utf8").trim(); } catch { continue; }
    if (comm !== "WebKitWebProces") continue;
    const fields = {};
    for (const line of readFileSync(`/proc/${p}/smaps_rollup`, "utf8").split("\n")) {
      const match = /^(\w+):\s+(\d+) kB/.exec(line);
      if (match) fields[match[1]] = Number(match[2]);
    }
    return { rss: fields.Rss, pss: fields.Pss, uss: fields.Private_Clean + fields.Private_Dirty };
  }
  throw new Error(`no web process under ${pid}`);
}

// One session of one program: the three samples.
async function session(api, start) {
  api.reset();
  script(api);
  const program = start();
  let ended = null;
  program.done.then((run) => { ended = run; });
  // Waits for the program's request of the route; a program that ends first, or stays away an
  // hour, fails the run with what it wrote and the requests it made.
  const held = async (route) => {
    for (const until = Date.now() + 3600000; !api.held.get(route)?.length; await delay(50)) {
      if (!ended && Date.now() < until) continue;
      const { out, err } = ended || program.output();
      throw new Error(`no ${route} from the program: ${out}\n${err}\nrequests: ${api.log.map((entry) => entry.route).join(", ")}`);
    }
  };
  try {
    return await sample(api, program, held);
  } finally {
    try { process.kill(-program.pid, "SIGKILL"); } catch { /* ended */ }
  }
}

// The three samples of a started program; then lets it end.
async function sample(api, program, held) {
  await held("GET /bench/ready");
  await api.waitFor((entry) => entry.route === EVENTS, "the live stream");
  await delay(5000);  // settled, as the start-up figures of run.sh
  const floor = webProcessMemory(program.pid);
  api.release("GET /bench/ready", { status: 204 });
  await held("GET /bench/done");
  const after = webProcessMemory(program.pid);
  await delay(IDLE_MS);
  const idle = webProcessMemory(program.pid);
  api.release("GET /bench/done", { status: 204 });
  const run = await Promise.race([program.done, delay(10000).then(() => null)]);
  if (run && run.report && run.report.error) throw new Error(`the window's driver failed: ${run.report.error}`);
  return { floor, after, idle };
}

const releasePort = await holdApiPort(port);
const api = await startApi(new FakeApi(), port);
const screen = process.env.DISPLAY ? null : await startDisplay();
const display = process.env.DISPLAY || screen.display;
const home = mkdtempSync(join(tmpdir(), "corvel-bench-memory-"));
// A display of xvfb-run's (run.sh without a display) takes only clients that bring its cookie.
const xauthority = !screen && process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {};
const env = (extra) => ({ PATH: "/usr/bin:/bin", DISPLAY: display, ...xauthority, GSETTINGS_BACKEND: "memory", NO_AT_BRIDGE: "1", ...extra });
const starts = {
  corvel: () => {
    rmSync(join(home, "corvel"), { recursive: true, force: true });  // no stored session
    return startReporting(corvel, { cwd: home, env: env({ HOME: join(home, "corvel"), CORVEL_TEST_DRIVER: driverScript(join(top, "bench/shell/drivers/answers.js")) }), timeoutMs: 3600000 });
  },
  bare: () => startReporting(bare, { cwd: home, env: env({ HOME: join(home, "bare") }), timeoutMs: 3600000, args: [api.origin + "/bench/bare.html", "page"] }),
};
const samples = { corvel: [], bare: [] };
const loads = [];
try {
  if (!existsSync(corvel) || !existsSync(bare)) throw new Error("build corvel and bench_bare_webview in build/bench first (bench/shell/run.sh does)");
  for (let round = 0; round < ROUNDS; round++) {
    for (const who of ["corvel", "bare"]) {
      loads.push(readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" "));
      samples[who].push(await session(api, starts[who]));
    }
  }
} finally {
  await api.stop();
  releasePort();
  if (screen) await screen.stop();
  rmSync(home, { recursive: true, force: true });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const mb = (kb) => (kb / 1024).toFixed(1);
const figure = (who, point, kind) => median(samples[who].map((s) => (point === "floor" ? s.floor[kind] : s[point][kind] - s.floor[kind])));
console.log(`web process after ${ANSWERS} streamed answers of ${ANSWER_BYTES / 1024} KiB and ${11 * ANSWERS} live events (${MESSAGES} messages), and ${IDLE_MS / 1000} s later;`
  + ` median of ${ROUNDS} rounds; load at each session: ${loads.join(" | ")}`);
for (const kind of ["rss", "pss", "uss"]) {
  const line = (who) => `${who} floor ${mb(figure(who, "floor", kind))} MB, growth ${mb(figure(who, "after", kind))} MB, kept ${mb(figure(who, "idle", kind))} MB`;
  console.log(`  ${kind.toUpperCase()}: ${line("corvel")}; ${line("bare")}; growth ratio ${(figure("corvel", "after", kind) / figure("bare", "after", kind)).toFixed(2)},`
    + ` kept ratio ${(figure("corvel", "idle", kind) / figure("bare", "idle", kind)).toFixed(2)}${kind === "pss" ? " (target <= 1.20)" : ""}`);
}
