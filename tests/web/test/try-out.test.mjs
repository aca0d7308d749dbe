// The try-out of the README (scripts/try.sh): its stand-in service and the real window under
// Xvfb, driven from sign-in to the end of a streamed answer. It runs the test build (built with
// the loopback API port, as scripts/test.sh configures it) instead of building its own, so it
// holds that port's lock like every real-window test file.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { holdApiPort, loopbackPort, startReporting, windowSkip } from "../lib/real-window.mjs";

const skip = windowSkip();
let releasePort = null;
before(async () => { if (!skip) releasePort = await holdApiPort(loopbackPort()); });
after(() => { if (releasePort) releasePort(); });

// Its own process group, so a time-out ends the script, the service, the display and the window.
function runTry(env, timeoutMs = 120000) {
  return startReporting(join(TOP, "scripts/try.sh"), { cwd: process.cwd(), env, timeoutMs }).done;
}

test("scripts/try.sh: sign in with any address, and a streamed markdown answer shows", { skip, timeout: 180000 }, async () => {
  const run = await runTry({
    PATH: "/usr/bin:/bin:/usr/sbin:/sbin", HOME: process.env.HOME || "/root", GSETTINGS_BACKEND: "memory", NO_AT_BRIDGE: "1",
    CORVEL_TRY_BUILD: join(TOP, "build/test"), CORVEL_TRY_PORT: String(loopbackPort()),
    CORVEL_TEST_DRIVER: join(TOP, "tests/web/drivers/try_out.js"),
  });
  assert.equal(run.status, 0, `${run.out}\n${run.err}`);
  assert.match(run.out, /stand-in service http:\/\/127\.0\.0\.1:\d+; sign in with any e-mail and password/);
  assert.deepEqual(run.report, {
    focused: "input",
    who: "newcomer",
    heading: "Trying Corvel",
    lists: 1,
    items: ["Sign in with any e-mail and password.", "Ask anything: each message gets this same answer.", "Open the settings with the gear icon to look around."],
    code: "scripts/try.sh",
  });
});
