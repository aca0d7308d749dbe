// The try-out's stand-in service (scripts/try-service.mjs) behind the real page in Chromium, in
// the desktop frame as scripts/try.sh shows it: every feature a person meets there answers, and
// no line of the page ever reads "Not found.". A device sign-in is approved by a line on the
// service's standard input, as Enter in the try-out's terminal does.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { TOP } from "../lib/assets.mjs";
import { openPage, screenshotPath, startHarness } from "../lib/harness.mjs";
import { CHECKOUT_URL } from "../lib/machine-routes.mjs";
import { waitUntil } from "../lib/wait.mjs";

let h;
let service;
let origin;
const said = [];

before(async () => {
  h = await startHarness();
  service = spawn(process.execPath, [join(TOP, "scripts/try-service.mjs"), "0"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: service.stdout });
  lines.on("line", (line) => said.push(line));
  while (!said.length) await once(lines, "line");
  const ready = /^ready (http:\/\/127\.0\.0\.1:\d+)$/.exec(said[0]);
  assert.ok(ready, said[0]);
  origin = ready[1];
});
after(async () => {
  service.kill("SIGTERM");
  if (service.exitCode === null) await once(service, "exit");
  await h.close();
});

// Every error and notice line of the page and its dialogs that shows a text, and whether any
// text on the page reads "Not found.".
const shownLines = (page) => page.evaluate(() => ({
  lines: [...document.querySelectorAll(".error, .notice, .inline-error")].filter((line) => line.textContent !== "" && line.getClientRects().length > 0).map((line) => `${line.id}: ${line.textContent}`),
  notFound: document.body.textContent.includes("Not found."),
}));
// The lines a step is expected to leave shown (none unless named here).
const WAITING = ["auth-error: Approve Corvel Desktop in your browser. This window will continue automatically."];
const EXPECTED = {
  "the Apple sign-in waiting": WAITING,
  "the Google sign-in waiting": WAITING,
};

test("sign-up, a project, an answer, usage, the authenticator, the pass, the password reset and a browser sign-in from either button all answer", { timeout: 120000 }, async () => {
  const p = await openPage(h, {
    desktop: true, bridge: () => ({ ok: true, value: null }), waitFor: "view-auth",
    settings: { apiUrl: origin, appleServicesId: "app.corvel.test.web", googleClientId: "corvel-try-out" },
    // The wrong reset code that the test types is refused.
    allowErrors: [/status of 400 \(Bad Request\)$/],
  });
  const { page } = p;
  const seen = [];
  const step = async (name) => {
    seen.push({ name, ...(await shownLines(page)) });
  };

  await page.fill("#name", "Newcomer");
  await page.fill("#email", "newcomer@example.com");
  await page.fill("#password", "any password 1");
  await page.click("#auth-submit");
  await page.waitForFunction(() => !$("view-chat").classList.contains("hidden") && !$("input").disabled);
  await step("sign-up");

  await page.click("#new-project");
  await page.fill("#project-name", "Launch plan");
  await page.click("#project-save");
  await page.waitForFunction(() => [...document.querySelectorAll(".project-name")].some((n) => n.textContent === "Launch plan"));
  await step("a new project");

  await page.fill("#input", "What can I do here?");
  await page.press("#input", "Enter");
  await page.waitForFunction(() => document.querySelector(".msg.assistant .council-line") && !state.sending);
  await step("an answer");

  await page.evaluate(() => openSettings("usage"));
  await page.waitForFunction(() => document.querySelector("#s-usage-summary .usage-balance-value"));
  assert.equal(await page.evaluate(() => $("s-usage-summary").querySelector(".usage-balance-value").textContent), "14");
  await step("usage & credits");

  await page.evaluate(() => activateSettingsPage("security"));
  await page.waitForFunction(() => $("s-mfa-status").textContent.includes("Authenticator is off"));
  await page.click("#s-mfa-setup");
  await page.fill("#confirm-input", "any password 1");
  await page.click("#confirm-submit");
  await page.waitForFunction(() => $("s-mfa-secret").textContent !== "");
  await page.fill("#s-mfa-code", "123456");
  await page.click("#s-mfa-enable");
  await page.waitForFunction(() => $("s-mfa-status").textContent.includes("Authenticator is on"));
  await step("the authenticator");
  await page.evaluate(() => closeSettings());

  // The virtual machine's panel and its "Get the pass": the checkout address goes to the window.
  await page.evaluate(() => openMachine());
  await page.waitForFunction(() => $("vm-buy") && !document.querySelector("#vm-body .loading-row"));
  await page.click("#vm-buy");
  await waitUntil(() => p.calls.find((call) => call.cmd === "open_external_url"), "the checkout opened");
  assert.deepEqual(p.calls.find((call) => call.cmd === "open_external_url").args, { url: CHECKOUT_URL });
  await step("the virtual machine's pass");
  await page.evaluate(() => closeModal("machine"));

  // The password reset: the code comes back on the page (and in the service's output).
  await page.evaluate(() => signOut());
  await page.waitForFunction(() => !$("view-auth").classList.contains("hidden"));
  if (await page.evaluate(() => state.mode === "signup")) await page.click("#auth-switch");
  await page.click("#auth-forgot");
  await page.fill("#forgot-email", "newcomer@example.com");
  await page.click("#forgot-submit");
  await page.waitForFunction(() => $("forgot-notice").textContent.startsWith("Dev code: "));
  const code = (await page.textContent("#forgot-notice")).slice("Dev code: ".length);
  assert.ok(said.includes(`password reset code for newcomer@example.com: ${code}`), said.join("\n"));
  EXPECTED["the password reset code"] = [`forgot-notice: Dev code: ${code}`];
  await step("the password reset code");
  await page.fill("#forgot-code", "000000");
  await page.fill("#forgot-password", "a new password 2");
  await page.click("#forgot-submit");
  await page.waitForFunction(() => $("forgot-error").textContent !== "");
  EXPECTED["the password reset, a wrong code"] = ["forgot-error: That code didn't work. Use the code shown above.", ...EXPECTED["the password reset code"]];
  await step("the password reset, a wrong code");
  await page.fill("#forgot-code", code);
  await page.click("#forgot-submit");
  await page.waitForFunction(() => !$("view-auth").classList.contains("hidden") && $("email").value === "newcomer@example.com");
  await step("the password reset done");

  // The browser sign-in, started by either button: a line on the service's input approves it.
  for (const [provider, button] of [["Apple", "#apple-btn"], ["Google", "#google-desktop"]]) {
    await page.evaluate(() => { if (state.access) signOut(); });
    await page.waitForFunction((sel) => !$("view-auth").classList.contains("hidden") && document.querySelector(sel) && !document.querySelector(sel).disabled, button);
    const heard = said.length;
    await page.click(button);
    await page.waitForFunction(() => $("auth-error").textContent.startsWith("Approve Corvel Desktop"));
    if (provider === "Apple") await page.screenshot({ path: screenshotPath("try-service-device-waiting.png") });
    await step(`the ${provider} sign-in waiting`);
    const waiting = said.slice(heard).find((line) => line.startsWith("device sign-in "));
    assert.match(waiting, /waits for approval: approve it with: curl -X POST http:\/\/127\.0\.0\.1:\d+\/try\/approve$/);
    service.stdin.write("\n");
    await page.waitForFunction(() => !$("view-chat").classList.contains("hidden") && $("who").textContent === "Browser sign-in");
    await step(`the ${provider} sign-in approved`);
  }

  assert.deepEqual(seen, seen.map(({ name }) => ({ name, lines: EXPECTED[name] || [], notFound: false })));
  await p.close();
});
