// What the web view itself offers in the real corvel window under Xvfb, with xdotool as the
// user's hand: its context menu and downloads, its history, a renderer that ends (again and again),
// the window's end while events pour in, and the calls of pages that reloaded while their calls
// still waited.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { USER, sessionAnswer } from "../lib/fixtures.mjs";
import {
  closeWindow, findWindow, realWindowFixture, recorded, recordingHandler, startWindow, windowSkip, xdotool,
} from "../lib/real-window.mjs";

const skip = windowSkip();
const fixture = realWindowFixture("corvel-window-web-view-", skip);
const DRIVERS = join(TOP, "tests/web/drivers");
const SCRIPTED_SERVER = join(TOP, "apps/desktop/src/mcp/testing/scripted_server.mjs");

// Waits until `probe()` gives something truthy and answers it; `what` (a text, or a function
// giving one) names it when it does not come.
async function waitFor(probe, what, timeoutMs = 45000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const found = probe();
    if (found) return found;
    if (Date.now() > until) throw new Error(`no ${typeof what === "function" ? what() : what} within ${timeoutMs} ms`);
    await delay(50);
  }
}

// The lines of the window's standard output that begin with `word`, without it.
const said = (window, word) => window.output().out.split("\n").filter((line) => line === word || line.startsWith(word + " "))
  .map((line) => line.slice(word.length + 1));

function threadsOf(pid) {
  return Number(/^Threads:\s+(\d+)$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
}

// The window's live web (renderer) processes: its children named WebKitWebProcess that have not
// ended.
function renderersOf(pid) {
  const found = [];
  for (const name of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const [, comm, rest] = /^\d+ \((.*)\) (.*)$/s.exec(stat.trim());
      const [state, parent] = rest.split(" ");
      if (Number(parent) === pid && state !== "Z" && comm.startsWith("WebKitWebProc")) found.push(Number(name));
    } catch { /* ended meanwhile */ }
  }
  return found;
}

test("the context menu offers only editing and copying; Open Link reaches the opener; no download writes a file", { skip }, async () => {
  const { screen, scratch } = fixture;
  const home = join(scratch, "menu-home");
  mkdirSync(join(home, "Downloads"), { recursive: true });
  const mine = "the user's own report\n";
  for (const folder of [home, join(home, "Downloads")]) writeFileSync(join(folder, "report.pdf"), mine);
  const received = recordingHandler(home);
  const before = (folder) => readdirSync(folder).sort();
  const homeFiles = before(home);
  const window = startWindow(join(DRIVERS, "web_view_menu.js"), { display: screen.display, home, cwd: scratch });
  try {
    await waitFor(() => said(window, "ready").length, () => `ready page (standard output: ${window.output().out})`);
    assert.deepEqual(JSON.parse(said(window, "downloads")[0]), ["corvel://localhost/app.js"]);
    const id = await findWindow(screen.display, "Corvel", { program: window });
    // Right-click on the web link, then the n-th item with the keyboard.
    const mapped = async () => (await xdotool(screen.display, "search", "--onlyvisible", "--class", ".").catch(() => "")).split("\n").filter(Boolean);
    const choose = async (n) => {
      const menus = said(window, "menu").length;
      const shown = await mapped();
      await xdotool(screen.display, "mousemove", "--window", id, "100", "30", "click", "3");
      await waitFor(() => said(window, "menu").length > menus, "context menu");
      // The menu takes keys once its popup is mapped.
      for (const until = Date.now() + 20000; (await mapped()).length <= shown.length;) {
        if (Date.now() > until) throw new Error("the context menu never showed");
        await delay(50);
      }
      await xdotool(screen.display, "key", "--delay", "50", ...Array(n).fill("Down"), "Return");
      return JSON.parse(said(window, "menu")[menus]);
    };
    assert.deepEqual(await choose(1), ["Open Link", "Copy Link Location"]);
    assert.deepEqual(await recorded(received, window), ["https://corvel.test/report.pdf"]);
    assert.deepEqual(await choose(2), ["Open Link", "Copy Link Location"]);
    await closeWindow(screen.display, id);
    const { status, err } = await window.done;
    assert.equal(status, 0, err);
    // Nothing was saved, and the user's files of the same name are as they were.
    for (const folder of [home, join(home, "Downloads")]) assert.equal(readFileSync(join(folder, "report.pdf"), "utf8"), mine);
    assert.deepEqual(before(join(home, "Downloads")), ["report.pdf"]);
    // (The web view's own cache and data folders are hidden ones.)
    assert.deepEqual(before(home).filter((name) => !homeFiles.includes(name) && !name.startsWith(".") && name !== "received"), []);
    assert.equal((await recorded(received, window)).length, 1);
  } finally {
    try { process.kill(-window.pid, "SIGKILL"); } catch { /* ended */ }
  }
});

test("going back from the support page is refused, and the page on screen receives its events", { skip }, async () => {
  const { screen, scratch } = fixture;
  const home = join(scratch, "history-home");
  mkdirSync(home);
  const window = startWindow(join(DRIVERS, "web_view_history.js"), { display: screen.display, home, cwd: scratch });
  const { status, report, err, out } = await window.done;
  assert.equal(status, 0, `${out}\n${err}`);
  assert.deepEqual(report, {
    href: "corvel://localhost/desktop-support.html",
    refused: ["corvel://localhost/app.html"],
    received: [{ active: false }],
  });
});

test("a renderer that ends is replaced and the page signs in again; from the third end within a minute the support page each time, whose Try Corvel again brings the app back; a minute later an end reloads the app", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  api.reset();
  api.on("POST /auth/email/login", sessionAnswer("a1", "r1"));
  api.on("GET /auth/me", (entry) => (entry.headers.authorization === "Bearer a1" ? { status: 200, body: { user: USER } } : { status: 401 }));
  const home = join(scratch, "renderer-home");
  mkdirSync(home);
  const window = startWindow(join(DRIVERS, "web_view_renderer.js"), { display: screen.display, home, cwd: scratch });
  try {
    const boots = () => said(window, "boot");
    const end = async (n) => {
      await waitFor(() => boots().length >= n, `boot ${n}`);
      const [renderer] = await waitFor(() => renderersOf(window.pid).length && renderersOf(window.pid), "renderer");
      process.kill(renderer, "SIGKILL");
    };
    // The user's click on the support page's "Try Corvel again".
    const tryAgain = async (n) => {
      await waitFor(() => boots().length >= n, `boot ${n}`);
      const [x, y] = said(window, "button").at(-1).split(" ");
      await xdotool(screen.display, "mousemove", "--window", await findWindow(screen.display, "Corvel", { program: window }), x, y, "click", "1");
    };
    for (let n = 1; n <= 5; n += 1) await end(n);
    await tryAgain(6);
    await end(7);
    await tryAgain(8);
    await end(9);
    await waitFor(() => boots().length >= 10, "boot 10");
    assert.deepEqual(boots(), [
      "1 /app.html view-chat",
      "2 /app.html view-chat",
      "3 /app.html view-chat",
      "4 /desktop-support.html ",
      "5 /desktop-support.html ",
      "6 /desktop-support.html ",
      "7 /app.html view-chat",
      "8 /desktop-support.html ",
      "9 /app.html view-chat",
      "10 /app.html view-chat",
    ]);
    // Signed in with the form once; each new renderer signed in with the stored session.
    assert.equal(api.requests("POST /auth/email/login").length, 1);
    await closeWindow(screen.display, await findWindow(screen.display, "Corvel", { program: window }));
    const { status, err } = await window.done;
    assert.equal(status, 0, err);
    const logged = err.split("\n").filter((line) => line.includes("renderer ended"));
    const again = "corvel: the page's renderer ended (it crashed); loading the start page again";
    const recovery = "corvel: the page's renderer ended (it crashed); showing the recovery page";
    assert.deepEqual(logged, [again, again, recovery, recovery, recovery, recovery, again]);
  } finally {
    api.reset();
    try { process.kill(-window.pid, "SIGKILL"); } catch { /* ended */ }
  }
});

test("the window closes cleanly while workers emit events to its page, run after run", { skip }, async () => {
  const { screen, scratch } = fixture;
  for (let run = 1; run <= 5; run += 1) {
    const home = join(scratch, `close-home-${run}`);
    mkdirSync(home);
    const window = startWindow(join(DRIVERS, "web_view_close.js"), { display: screen.display, home, cwd: scratch });
    try {
      await waitFor(() => said(window, "ready").length, () => `ready page (standard output: ${window.output().out})`);
      await closeWindow(screen.display, await findWindow(screen.display, "Corvel", { program: window }));
      const { status, err } = await window.done;
      assert.equal(status, 0, err);
      assert.deepEqual(err.split("\n").filter((line) => /CRITICAL|assertion/.test(line)), [], `run ${run}`);
    } finally {
      try { process.kill(-window.pid, "SIGKILL"); } catch { /* ended */ }
    }
  }
});

test("16 reloads with slow calls in flight: a fresh call is answered at once and the threads go back down", { skip }, async () => {
  const { screen, scratch } = fixture;
  const home = join(scratch, "reload-home");
  const config = join(home, ".config/app.halvoreen.desktop");
  mkdirSync(config, { recursive: true });
  const script = join(scratch, "slow-server.json");
  writeFileSync(script, JSON.stringify({
    tools: [{ name: "slow", description: "takes two seconds", inputSchema: { type: "object" } }],
    methods: { "tools/call": [{ sleep: 2000 }, { result: { content: [{ type: "text", text: "done" }] } }] },
  }));
  writeFileSync(join(config, "mcp.json"), JSON.stringify({ mcpServers: { probe: { command: process.execPath, args: [SCRIPTED_SERVER, script] } } }));
  const window = startWindow(join(DRIVERS, "web_view_reloads.js"), { display: screen.display, home, cwd: scratch, timeoutMs: 240000 });
  try {
    let peak = 0;
    const fresh = await waitFor(() => {
      peak = Math.max(peak, threadsOf(window.pid));
      return said(window, "fresh")[0];
    }, "fresh call", 180000);
    assert.equal(said(window, "page").length, 16);
    const [ms, ...answer] = fresh.split(" ");
    assert.equal(JSON.parse(answer.join(" ")), "done");
    // At most the one call the server was running when the last page went, then this one.
    assert.ok(Number(ms) < 10000, `the fresh call took ${ms} ms`);
    const settled = await waitFor(() => threadsOf(window.pid) < 64 && threadsOf(window.pid), "threads back down", 60000);
    process.stderr.write(`threads: peak ${peak}, after ${settled}\n`);
    await closeWindow(screen.display, await findWindow(screen.display, "Corvel", { program: window }));
    const { status, err } = await window.done;
    assert.equal(status, 0, err);
  } finally {
    try { process.kill(-window.pid, "SIGKILL"); } catch { /* ended */ }
  }
});
