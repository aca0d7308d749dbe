// The desktop device sign-in in the real corvel window under Xvfb: the approval address goes
// through open_external_url and GIO to the default https handler, which here is a recording
// script registered in the test's own HOME, never a browser.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { USER, sessionAnswer } from "../lib/fixtures.mjs";
import { EVENTS, deviceStart, liveFrame } from "../lib/live-routes.mjs";
import { realWindowFixture, recorded, recordingHandler, startWindow, windowSkip } from "../lib/real-window.mjs";

const skip = windowSkip();
const DRIVER = join(TOP, "tests/web/drivers/device_sign_in.js");
const OVERTAKEN_DRIVER = join(TOP, "tests/web/drivers/device_overtaken.js");

const fixture = realWindowFixture("corvel-window-device-", skip);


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
  await api.release("GET /test/poll-sent", { status: 204 });
  await api.waitFor((entry) => entry.route === EVENTS && tokenOf(entry) === "tE", "Erin's live stream");
  await api.release("POST /auth/device/token", sessionAnswer("tD", "rD", dana));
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
