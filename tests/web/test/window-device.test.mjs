// The desktop device sign-in in the real corvel window under Xvfb: the approval address goes
// through open_external_url and GIO to the default https handler, which here is a recording
// script registered in the test's own HOME, never a browser.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { USER, sessionAnswer } from "../lib/fixtures.mjs";
import { EVENTS, deviceStart, liveFrame } from "../lib/live-routes.mjs";
import { realWindowFixture, startWindow, windowSkip } from "../lib/real-window.mjs";

const skip = windowSkip();
const DRIVER = join(TOP, "tests/web/drivers/device_sign_in.js");
const OVERTAKEN_DRIVER = join(TOP, "tests/web/drivers/device_overtaken.js");
const HANDLED = ["x-scheme-handler/https", "x-scheme-handler/http"];
// Where GIO looks for applications besides the user's own folder (the window gets no XDG_DATA_DIRS).
const SYSTEM_APPLICATIONS = ["/usr/local/share/applications", "/usr/share/applications"];

const fixture = realWindowFixture("corvel-window-device-", skip);

// Makes a recording script the default web-link handler for a window run with this HOME (GIO's
// user folders default to ~/.local/share and ~/.config). Every installed application that
// takes web links is hidden by an entry of the same name in the user's folder, so a broken
// recorder leaves the link without a handler instead of opening a browser.
function recordingHandler(home) {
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
async function recorded(file, program, timeoutMs = 45000) {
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

test("the Apple button's approval address reaches the default https handler; the plain poll signs the window in", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  const home = join(scratch, "home");
  const received = recordingHandler(home);
  api.on("POST /auth/device/start", deviceStart({ pollInterval: 2 }));
  api.once("POST /auth/device/token", sessionAnswer("ad", "rd"));
  const window = startWindow(DRIVER, { display: screen.display, home, cwd: scratch });

  assert.deepEqual(await recorded(received, window), ["https://corvel.test/device/approve?request=req_1&from=desktop&preferredSignIn=apple"]);
  const [start] = api.requests("POST /auth/device/start");
  assert.equal(start.headers.authorization, undefined);
  assert.equal(start.body.client, "desktop");
  assert.match(start.body.codeChallenge, /^[A-Za-z0-9_-]{43}$/);

  const poll = await api.waitFor((entry) => entry.route === "POST /auth/device/token", "the token poll");
  assert.equal(poll.headers.authorization, undefined);
  assert.equal(poll.headers["x-corvel-connection"], undefined);
  assert.deepEqual([poll.body.requestId, poll.body.deviceSecret], ["req_1", "secret_1"]);

  const { status, report, err } = await window.done;
  assert.equal(status, 0, err);
  assert.equal(report.waiting, "Approve Corvel Desktop in your browser. This window will continue automatically.");
  assert.deepEqual(report.views, ["view-chat"]);
  assert.equal(report.announced, "Corvel Desktop signed in.");
  // One launch only, and the session came from the poll's answer.
  assert.equal((await recorded(received, window)).length, 1);
  assert.equal(api.requests("POST /auth/device/token").length, 1);
  assert.deepEqual(api.requests("GET /chats").map((entry) => entry.headers.authorization), ["Bearer ad"]);
});

test("an approval that lands after an e-mail sign-in is logged out; the window stays with the e-mail account", { skip }, async () => {
  const { api, screen, scratch } = fixture;
  api.reset();
  const home = join(scratch, "home-overtaken");
  recordingHandler(home);
  const erin = { ...USER, id: "u_erin", email: "erin@example.com", displayName: "Erin" };
  const dana = { ...USER, id: "u_dana", email: "dana@example.com", displayName: "Dana" };
  const tokenOf = (entry) => (entry.headers.authorization || "").replace(/^Bearer /, "") || null;
  api.on("POST /auth/device/start", deviceStart({ pollInterval: 2 }));
  api.on("POST /auth/device/token", { hang: true });
  api.on("GET /test/poll-sent", { hang: true });
  api.on("POST /auth/email/login", sessionAnswer("tE", "rE", erin));
  api.on("GET /auth/me", (entry) => (tokenOf(entry) === "tE" ? { status: 200, body: { user: erin } } : { status: 401 }));
  const window = startWindow(OVERTAKEN_DRIVER, { display: screen.display, home, cwd: scratch });

  await api.waitFor((entry) => entry.route === "POST /auth/device/token", "the token poll");
  await api.waitFor((entry) => entry.route === "GET /test/poll-sent", "the driver's wait");
  api.release("GET /test/poll-sent", { status: 204 });
  await api.waitFor((entry) => entry.route === EVENTS && tokenOf(entry) === "tE", "Erin's live stream");
  api.release("POST /auth/device/token", sessionAnswer("tD", "rD", dana));
  await api.waitFor((entry) => entry.route === "POST /auth/logout" && entry.body.refreshToken === "rD", "the logout of the late approval");
  api.push(EVENTS, liveFrame({ event: "chat.created", data: { chat: { id: "c_erin2", title: "Erin private" } } }));

  const { status, report, err } = await window.done;
  assert.equal(status, 0, err);
  assert.deepEqual([report.signedIn, report.announced, report.views, report.who, report.access, report.deviceFlow, report.status],
    [true, true, ["view-chat"], "Erin", "tE", false, ""]);
  assert.equal(report.stored, JSON.stringify({ access: "tE", refresh: "rE" }));
  assert.deepEqual(api.log.filter((entry) => tokenOf(entry) === "tD"), []);
  assert.deepEqual(api.requests(EVENTS).map(tokenOf), ["tE"]);
  assert.equal(api.requests("POST /auth/device/token").length, 1);
});
