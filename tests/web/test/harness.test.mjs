// The harness itself: what the page is served with, and that it reports what a page test must
// not let pass.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { openPage, startHarness } from "../lib/harness.mjs";
import { WAIT_LIMIT_MS } from "../lib/wait.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

test("pages carry the policy with the script hashes and a fresh style nonce", async () => {
  const server = await h.server();
  const policies = [];
  for (let i = 0; i < 2; i++) {
    const response = await fetch(server.origin + "/desktop-support.html");
    const body = await response.text();
    const nonce = /<style nonce="([^"]+)">/.exec(body)[1];
    const policy = response.headers.get("content-security-policy");
    assert.match(policy, new RegExp(`style-src 'self' 'unsafe-inline' 'nonce-${nonce.replace(/[+/=]/g, "\\$&")}'`));
    assert.equal((policy.match(/'sha256-[A-Za-z0-9+/]{43}='/g) || []).length, 3);
    assert.match(policy, new RegExp(`connect-src 'self' ${h.api.origin}$`));
    policies.push(nonce);
  }
  assert.notEqual(policies[0], policies[1]);
  const app = await fetch(server.origin + "/app.html");
  assert.match(app.headers.get("content-security-policy"), /style-src 'self' 'unsafe-inline'; /);
  for (const [path, status] of [["/app.js?v=7e23ffb8", 200], ["/app.js", 200], ["/app.js/", 200], ["/", 404], ["/index.html", 404]]) {
    assert.equal((await fetch(server.origin + path)).status, status, path);
  }
});

test("a console error, an uncaught error, a policy violation and an unscripted failed load are reported", async () => {
  const p = await openPage(h, { waitFor: "view-auth" });
  await p.page.evaluate(async () => {
    console.error("boom");
    setTimeout(() => { throw new Error("uncaught"); });
    const script = document.createElement("script");
    script.textContent = "window.injected = true";
    document.body.append(script);
    await fetch("http://127.0.0.2:9/").catch(() => {});
  });
  const expected = ["console error: boom", "page error: uncaught", "policy violation: script-src", "policy violation: connect-src"];
  const found = () => expected.every((start) => p.problems.some((text) => text.startsWith(start)));
  for (const deadline = Date.now() + WAIT_LIMIT_MS; !found() && Date.now() < deadline;) await p.page.waitForTimeout(20);
  const problems = [...p.problems];
  p.problems.length = 0;
  await p.close();
  assert.ok(problems.some((text) => text.startsWith("console error: boom")), problems.join("\n"));
  assert.ok(problems.some((text) => text.startsWith("page error: uncaught")), problems.join("\n"));
  assert.ok(problems.some((text) => text.startsWith("policy violation: script-src")), problems.join("\n"));
  assert.ok(problems.some((text) => text.startsWith("policy violation: connect-src")), problems.join("\n"));
});
