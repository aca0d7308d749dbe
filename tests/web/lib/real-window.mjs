// The real corvel window of the test build (build/test) on an X display of the test's own, for
// tests that answer its native dialogs with keystrokes.
//
// - `windowSkip()`: false, or why these tests cannot run here (no build with a loopback API URL,
//   no Xvfb, xdotool or xclip).
// - `holdApiPort(port)`: the test build talks to its hosted API on one fixed loopback port; every
//   test file that runs the real window holds this lock for its whole run, so two such files
//   never share the port or the fake API behind it. `startApi(api, port)` waits for the port.
// - `startDisplay()`: an Xvfb of its own (`-displayfd`); keystrokes sent through XTEST reach
//   whichever window holds the focus, so no other test's windows may share the display.
// - `driverScript(driver)`: a driver put after the drivers' shared prelude, as the
//   window runs it.
// - `startWindow(driver, {display, home, cwd})`: corvel with a test driver script; `done`
//   resolves with the exit status and the driver's report (the last line of standard output);
//   `output()` is {out, err}, what it wrote so far (a driver writes lines to `out` with test:say).
// - `whileRunning(program, wait, what)`: a test's wait on something else (a request, a file) that
//   fails at once, with the driver's report, when the program ends first.
// - `findWindow`, `typeKeys`, `waitWindowGone`, `chooseFolder`: the window list and XTEST
//   keystrokes via xdotool (and the clipboard via xclip).
// - `closeWindow(display, id)`: what a window's close button does (the window manager's
//   WM_DELETE_WINDOW message), sent over the X protocol since no window manager runs.
// - `recordingHandler(home)`, `recorded(file, program)`: a recording script as the default
//   web-link handler of a window run with that HOME, and the links it received.
// - `realWindowFixture(prefix, skip)`: the port, a fake API on it, a display and a scratch folder
//   for the whole test file, set up before its tests and ended after them.
import { execFile, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { connect } from "node:net";
import { basename, join } from "node:path";
import { after, before } from "node:test";
import { setTimeout as delay } from "node:timers/promises";
import { TOP } from "./assets.mjs";
import { FakeApi } from "./fake-api.mjs";
import { WAIT_LIMIT_MS, waitUntil } from "./wait.mjs";

const BUILD = join(TOP, "build/test");
export const PROGRAM = join(BUILD, "apps/desktop/src/corvel");
const SETTINGS = join(BUILD, "generated/settings.json");
const SCREENSHOTS = join(TOP, "tests/web/artifacts/screenshots");
const DRIVER_PRELUDE = join(TOP, "tests/web/drivers/prelude.js");
const POLL_MS = 50;

function onPath(name) {
  return (process.env.PATH || "/usr/bin:/bin").split(":").some((dir) => dir && existsSync(join(dir, name)));
}

// The port of the build's hosted API URL when it is a loopback address, else null.
export function loopbackPort() {
  if (!existsSync(PROGRAM) || !existsSync(SETTINGS)) return null;
  const url = JSON.parse(readFileSync(SETTINGS, "utf8")).API_URL;
  const match = /^http:\/\/127\.0\.0\.1:(\d+)$/.exec(url || "");
  return match ? Number(match[1]) : null;
}

export function windowSkip() {
  if (!loopbackPort()) return "needs build/test/apps/desktop/src/corvel built with a loopback CORVEL_API_URL";
  const missing = ["Xvfb", "xdotool", "xclip"].filter((tool) => !onPath(tool));
  return missing.length ? `needs ${missing.join(" and ")}` : false;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === "EPERM";
  }
}

// Takes the lock of the API port (waiting while another live process holds it) and answers the
// function that gives it back. A lock whose owner has died is taken over. The wait is bounded per
// owner: another test file holds the lock for its whole run, which on a busy machine takes
// minutes, and each one that takes it next starts the bound again.
export async function holdApiPort(port, { timeoutMs = 15 * 60000 } = {}) {
  const lock = join(tmpdir(), `corvel-window-api-${port}.lock`);
  const owner = join(lock, "pid");
  let until = Date.now() + timeoutMs;
  let holder = null;
  for (;;) {
    try {
      mkdirSync(lock);
      writeFileSync(owner, String(process.pid));
      return () => rmSync(lock, { recursive: true, force: true });
    } catch (error) {
      if (error.code !== "EEXIST") throw error;
    }
    let pid = null;
    try { pid = Number(readFileSync(owner, "utf8")); } catch { /* not written yet, or gone */ }
    let stale = pid ? !alive(pid) : false;
    if (!pid) {
      try { stale = Date.now() - statSync(lock).mtimeMs > 10000; } catch { /* gone meanwhile */ }
    }
    if (stale) {
      rmSync(lock, { recursive: true, force: true });
      continue;
    }
    if (pid && pid !== holder) {
      holder = pid;
      until = Date.now() + timeoutMs;
    }
    if (Date.now() > until) throw new Error(`the API port ${port} stayed locked by process ${pid}`);
    await delay(100);
  }
}

// Starts the fake API on the port, waiting while something outside these tests still holds it.
export async function startApi(api, port, { timeoutMs = 120000 } = {}) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await api.start(port);
    } catch (error) {
      if (error.code !== "EADDRINUSE" || Date.now() > until) throw error;
      await delay(200);
    }
  }
}

// An Xvfb on a free display number: {display: ":N", stop()}. It does not reset when its last
// client leaves (-noreset): a window started during a reset cannot open the display.
export function startDisplay() {
  return new Promise((resolve, reject) => {
    const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
      { stdio: ["ignore", "ignore", "pipe", "pipe"] });
    // A test process that ends without its clean-up takes its display along.
    const orphan = () => child.kill("SIGKILL");
    process.once("exit", orphan);
    let number = "";
    let err = "";
    child.stderr.on("data", (chunk) => { err += chunk; });
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`Xvfb ended (${code}) before it named its display: ${err}`)));
    child.stdio[3].on("data", (chunk) => {
      number += chunk;
      if (!number.includes("\n")) return;
      const display = ":" + number.trim();
      resolve({
        display,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null || child.signalCode !== null) return done();
          process.removeListener("exit", orphan);
          child.removeAllListeners("exit");
          child.on("exit", () => done());
          child.kill("SIGTERM");
        }),
      });
    });
  });
}

// The driver as the window runs it, written into a folder of this test process's own (not the
// window's HOME, which tests check for files the window wrote): after the drivers' shared
// prelude (tests/web/drivers/prelude.js), which waits as long as the harness does. Gives its path.
let driverFolder = null;
export function driverScript(driver) {
  if (!driverFolder) {
    driverFolder = mkdtempSync(join(tmpdir(), "corvel-drivers-"));
    process.once("exit", () => rmSync(driverFolder, { recursive: true, force: true }));
  }
  const script = join(driverFolder, basename(driver));
  writeFileSync(script, `var driverWaitLimitMs = ${WAIT_LIMIT_MS};\n${readFileSync(DRIVER_PRELUDE, "utf8")}\n${readFileSync(driver, "utf8")}`);
  return script;
}

// Starts corvel with the driver in the folder `cwd`: {pid, done}. `done` resolves with
// {status, report, out, err} (report: the last standard-output line read as JSON, or null) once
// the program has ended; a program still running after `timeoutMs` (above every wait of a test
// that drives it) is killed with its process group. GTK's settings come from a key file in `home` that opens the folder chooser on `cwd`
// (its default, the recent files, takes no typed location).
export function startWindow(driver, { display, home, cwd = tmpdir(), timeoutMs = 3 * WAIT_LIMIT_MS }) {
  const settings = join(home, ".config/glib-2.0/settings");
  mkdirSync(settings, { recursive: true });
  writeFileSync(join(settings, "keyfile"), "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
  const env = { PATH: "/usr/bin:/bin", HOME: home, DISPLAY: display, GSETTINGS_BACKEND: "keyfile", NO_AT_BRIDGE: "1", CORVEL_TEST_DRIVER: driverScript(driver) };
  return startReporting(PROGRAM, { cwd, env, timeoutMs });
}

// Starts `program` (with `args`) in a process group of its own: {pid, done, output, input}, `done`
// as for startWindow, `output()` the {out, err} read so far, `input` its standard input when
// `typed` (else it has none); after `timeoutMs` the whole group is killed.
export function startReporting(program, { cwd, env, timeoutMs, args = [], typed = false }) {
  const child = spawn(program, args, { cwd, env, stdio: [typed ? "pipe" : "ignore", "pipe", "pipe"], detached: true });
  let out = "";
  let err = "";
  child.stdout.on("data", (chunk) => { out += chunk; });
  child.stderr.on("data", (chunk) => { err += chunk; });
  const timer = setTimeout(() => { try { process.kill(-child.pid, "SIGKILL"); } catch { /* ended */ } }, timeoutMs);
  const done = new Promise((resolve, reject) => {
    child.on("error", reject);
    child.on("close", (status) => {
      clearTimeout(timer);
      let report = null;
      try { report = JSON.parse(out.trim().split("\n").pop()); } catch { /* no report */ }
      resolve({ status, report, out, err });
    });
  });
  return { pid: child.pid, done, output: () => ({ out, err }), input: child.stdin };
}

// Resolves as `wait` does, unless `program` (a startReporting answer) ends first: then it fails at
// once with what the program reported, instead of at the end of the wait's own time.
export function whileRunning(program, wait, what) {
  const ended = program.done.then((run) => {
    throw new Error(`the program ended (${run.status}) before ${what}: ${JSON.stringify(run.report)}\n${run.err}`);
  });
  return Promise.race([wait, ended]);
}

// What the X tools run with: the display, and the system's own programs.
const xEnv = (display) => ({ PATH: "/usr/bin:/bin", DISPLAY: display });

export function xdotool(display, ...args) {
  return new Promise((resolve, reject) => {
    execFile("xdotool", args, { env: xEnv(display), timeout: WAIT_LIMIT_MS }, (error, stdout, stderr) => {
      if (error) reject(Object.assign(error, { stderr }));
      else resolve(stdout);
    });
  });
}

// The whole screen as a PNG in the artifacts folder (when ImageMagick's import is there).
export async function screenshot(display, name) {
  if (!onPath("import")) return null;
  mkdirSync(SCREENSHOTS, { recursive: true });
  const file = join(SCREENSHOTS, `${name}.png`);
  await new Promise((resolve) => {
    execFile("import", ["-window", "root", file], { env: xEnv(display), timeout: 20000 }, () => resolve());
  });
  return file;
}

const escapeRegex = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Ids of the mapped windows titled exactly `title`. A search can fail for a moment while windows
// come and go (an X error on a window that just vanished): that counts as none found.
async function windowsTitled(display, title) {
  try {
    return (await xdotool(display, "search", "--onlyvisible", "--name", `^${escapeRegex(title)}$`)).split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

// Waits until a window titled `title` (and not one of `except`) is mapped, and answers its id.
// With `program` (a startWindow answer), a program that ends first fails the wait at once.
export async function findWindow(display, title, { except = [], timeoutMs = WAIT_LIMIT_MS, shot = "window-not-found", program = null } = {}) {
  const until = Date.now() + timeoutMs;
  let ended = null;
  if (program) program.done.then((run) => { ended = run; });
  while (Date.now() < until) {
    const found = (await windowsTitled(display, title)).filter((id) => !except.includes(id));
    if (found.length) return found[0];
    if (ended) throw new Error(`the program ended (${ended.status}) before a window "${title}" opened: ${ended.out}\n${ended.err}`);
    await delay(POLL_MS);
  }
  const file = await screenshot(display, shot);
  throw new Error(`no window "${title}" within ${timeoutMs} ms${file ? ` (screen: ${file})` : ""}`);
}

export async function waitWindowGone(display, title, id, { timeoutMs = WAIT_LIMIT_MS } = {}) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (!(await windowsTitled(display, title)).includes(id)) return;
    await delay(POLL_MS);
  }
  throw new Error(`the window "${title}" (${id}) stayed open for ${timeoutMs} ms`);
}

// Gives the window the keyboard focus and sends each step through XTEST: {keys: [...]} or
// {text}. (GTK ignores keys sent to a window with XSendEvent, so no step names a window.)
export async function typeKeys(display, id, steps) {
  await xdotool(display, "windowfocus", "--sync", id);
  for (const step of steps) {
    if (step.text !== undefined) await xdotool(display, "type", "--delay", "5", step.text);
    else await xdotool(display, "key", "--delay", "20", ...step.keys);
  }
}

// Chooses `folder` in the GTK folder chooser `id` titled `title`: opens its location entry
// (Ctrl+L), puts the location in with one paste and accepts it with Return. Typed key by key, the
// entry completes each prefix against a folder it loads meanwhile, and on a busy machine a
// completion that lands between two keys can change the text that Return accepts (a folder that
// does not exist); a paste is one change. xclip holds the display's clipboard until the chooser
// has gone.
export async function chooseFolder(display, id, folder, title) {
  const location = folder.replace(/\/?$/, "/");
  const holder = spawn("xclip", ["-selection", "clipboard", "-quiet"], { env: xEnv(display), stdio: ["pipe", "ignore", "ignore"] });
  holder.stdin.end(location);
  try {
    await waitUntil(async () => (await clipboard(display)) === location, "the clipboard to hold " + location);
    await typeKeys(display, id, [{ keys: ["ctrl+l", "ctrl+a", "ctrl+v", "Return"] }]);
    await waitWindowGone(display, title, id);
  } finally {
    holder.kill();
  }
}

// The text on the display's clipboard, or null while nobody holds it.
function clipboard(display) {
  return new Promise((resolve) => {
    execFile("xclip", ["-selection", "clipboard", "-o"], { env: xEnv(display), timeout: WAIT_LIMIT_MS }, (error, stdout) => resolve(error ? null : stdout));
  });
}

// The pieces every real-window test file needs, made in the file's `before` and ended in its
// `after`; the returned object's fields are filled once `before` has run.
export function realWindowFixture(prefix, skip) {
  const fixture = { api: null, screen: null, scratch: null };
  let releasePort = null;
  before(async () => {
    if (skip) return;
    releasePort = await holdApiPort(loopbackPort());
    fixture.api = await startApi(new FakeApi(), loopbackPort());
    fixture.screen = await startDisplay();
    fixture.scratch = mkdtempSync(join(tmpdir(), prefix));
  });
  after(async () => {
    if (fixture.screen) await fixture.screen.stop();
    if (fixture.api) await fixture.api.stop();
    if (releasePort) releasePort();
    if (fixture.scratch) rmSync(fixture.scratch, { recursive: true, force: true });
  });
  return fixture;
}

// Asks the window `id` to close as its close button would: a WM_PROTOCOLS client message holding
// WM_DELETE_WINDOW, sent to it on a connection of our own to the display's local socket (the
// displays of these tests take connections without authorization). Resolves once the server has
// handled the message.
export function closeWindow(display, id) {
  const socket = connect(`/tmp/.X11-unix/X${display.replace(/^:/, "").split(".")[0]}`);
  const pad = (n) => (4 - (n % 4)) % 4;
  const internAtom = (name) => {
    const request = Buffer.alloc(8 + name.length + pad(name.length));
    request.writeUInt8(16, 0); // InternAtom, only-if-exists false
    request.writeUInt16LE(request.length / 4, 2);
    request.writeUInt16LE(name.length, 4);
    request.write(name, 8, "latin1");
    return request;
  };
  return new Promise((resolve, reject) => {
    let input = Buffer.alloc(0);
    let setUp = false;
    const replies = [];
    socket.on("error", reject);
    socket.on("data", (chunk) => {
      input = Buffer.concat([input, chunk]);
      if (!setUp) {
        if (input.length < 8) return;
        if (input.readUInt8(0) !== 1) return reject(new Error(`the display ${display} refused the connection`));
        const length = 8 + 4 * input.readUInt16LE(6);
        if (input.length < length) return;
        input = input.subarray(length);
        setUp = true;
        // Two atoms, then a round trip behind the client message.
        socket.write(Buffer.concat([internAtom("WM_PROTOCOLS"), internAtom("WM_DELETE_WINDOW")]));
      }
      while (input.length >= 32) {
        const packet = input.subarray(0, 32);
        input = input.subarray(32 + (packet.readUInt8(0) === 1 ? 4 * packet.readUInt32LE(4) : 0));
        if (packet.readUInt8(0) === 0) return reject(new Error(`X error ${packet.readUInt8(1)} while closing window ${id}`));
        if (packet.readUInt8(0) !== 1) continue; // an event
        replies.push(packet.readUInt32LE(8));
        if (replies.length === 2) {
          const send = Buffer.alloc(44);
          send.writeUInt8(25, 0); // SendEvent, propagate false
          send.writeUInt16LE(11, 2);
          send.writeUInt32LE(Number(id), 4);
          send.writeUInt32LE(0, 8); // no event mask: to the window's owner
          send.writeUInt8(33, 12); // ClientMessage
          send.writeUInt8(32, 13); // 32-bit data
          send.writeUInt32LE(Number(id), 16);
          send.writeUInt32LE(replies[0], 20); // WM_PROTOCOLS
          send.writeUInt32LE(replies[1], 24); // WM_DELETE_WINDOW, at CurrentTime (0)
          const roundTrip = Buffer.alloc(4);
          roundTrip.writeUInt8(43, 0); // GetInputFocus
          roundTrip.writeUInt16LE(1, 2);
          socket.write(Buffer.concat([send, roundTrip]));
        } else if (replies.length === 3) {
          socket.end();
          resolve();
        }
      }
    });
    const setup = Buffer.alloc(12);
    setup.write("l", 0, "latin1"); // little-endian
    setup.writeUInt16LE(11, 2);
    socket.write(setup);
  });
}

const HANDLED = ["x-scheme-handler/https", "x-scheme-handler/http"];
// Where GIO looks for applications besides the user's own folder (the window gets no XDG_DATA_DIRS).
const SYSTEM_APPLICATIONS = ["/usr/local/share/applications", "/usr/share/applications"];

// Makes a recording script the default web-link handler for a window run with this HOME (GIO's
// user folders default to ~/.local/share and ~/.config). Every installed application that
// takes web links is hidden by an entry of the same name in the user's folder, so a broken
// recorder leaves the link without a handler instead of opening a browser.
export function recordingHandler(home) {
  const applications = join(home, ".local/share/applications");
  const config = join(home, ".config");
  mkdirSync(applications, { recursive: true });
  mkdirSync(config, { recursive: true });
  const received = join(home, "received");
  const script = join(home, "record.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${received}.tmp" && mv "${received}.tmp" "${received}"\n`);
  chmodSync(script, 0o755);
  for (const folder of SYSTEM_APPLICATIONS.filter(existsSync)) {
    for (const name of readdirSync(folder).filter((n) => n.endsWith(".desktop"))) {
      let text = "";
      try { text = readFileSync(join(folder, name), "utf8"); } catch { continue; }
      if (HANDLED.some((type) => text.includes(type))) writeFileSync(join(applications, name), "[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\n");
    }
  }
  writeFileSync(join(applications, "corvel-recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=${HANDLED.join(";")};\n`);
  writeFileSync(join(config, "mimeapps.list"),
    "[Default Applications]\n" + HANDLED.map((type) => `${type}=corvel-recorder.desktop\n`).join(""));
  return received;
}

// The lines the recorder wrote, once it has written any (the launch does not wait for it).
export async function recorded(file, program, timeoutMs = 45000) {
  const until = Date.now() + timeoutMs;
  let ended = null;
  program.done.then((run) => { ended = run; });
  while (!existsSync(file)) {
    if (ended) throw new Error(`the program ended (${ended.status}) before the handler ran: ${ended.out}\n${ended.err}`);
    if (Date.now() > until) throw new Error(`the handler received nothing within ${timeoutMs} ms`);
    await delay(50);
  }
  return readFileSync(file, "utf8").split("\n").filter(Boolean);
}
