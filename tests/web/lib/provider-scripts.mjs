// Stand-ins of the Google and Apple sign-in scripts, served on an origin of their own (the
// provider-script origin of a test build). They offer exactly what the page calls:
//   google.accounts.id.initialize({client_id, callback}) and renderButton(holder, options), which
//   draws a button ("fake-google") whose click hands window.__fakeGoogle.credential to the
//   callback;
//   AppleID.auth.init(options) and AppleID.auth.signIn(), which resolves with
//   window.__fakeApple.answer or rejects with window.__fakeApple.error.
// Both record what the page passed in window.__fakeProviders. `on(path, {status, body, delay})`
// changes a script's answer (a status of 500 makes the load fail); `requests(path)` counts loads.
import { createServer } from "node:http";

export const GOOGLE_SCRIPT = "/gsi/client";
export const APPLE_SCRIPT = "/appleauth/static/jsapi/appleid/1/en_US/appleid.auth.js";

const GOOGLE_JS = `(() => {
  const seen = (window.__fakeProviders ||= {});
  let callback = null;
  window.google = { accounts: { id: {
    initialize(options) { seen.googleInit = { client_id: options.client_id }; callback = options.callback; },
    renderButton(holder, options) {
      seen.googleButton = { ...options };
      const button = document.createElement("button");
      button.type = "button";
      button.className = "fake-google";
      button.textContent = "Sign in with Google (test)";
      button.addEventListener("click", () => callback({ credential: (window.__fakeGoogle || {}).credential || "google-token" }));
      holder.replaceChildren(button);
    },
  } } };
})();`;

const APPLE_JS = `(() => {
  const seen = (window.__fakeProviders ||= {});
  window.AppleID = { auth: {
    init(options) { seen.appleInit = { ...options }; },
    signIn() {
      seen.appleSignIns = (seen.appleSignIns || 0) + 1;
      const fake = window.__fakeApple || {};
      return fake.error ? Promise.reject(fake.error) : Promise.resolve(fake.answer || { authorization: { id_token: "apple-token" } });
    },
  } };
})();`;

const DEFAULTS = { [GOOGLE_SCRIPT]: { status: 200, body: GOOGLE_JS }, [APPLE_SCRIPT]: { status: 200, body: APPLE_JS } };

export async function startProviderScripts() {
  const scripts = new Map();
  const log = [];
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://provider.invalid").pathname;
    log.push(path);
    const script = scripts.get(path) || DEFAULTS[path] || { status: 404, body: "" };
    if (script.delay) await new Promise((resolve) => setTimeout(resolve, script.delay));
    res.writeHead(script.status, { "content-type": "text/javascript; charset=utf-8", "cache-control": "no-store" });
    res.end(script.status === 200 ? script.body ?? DEFAULTS[path].body : "");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    on(path, script) { scripts.set(path, script); },
    requests(path) { return log.filter((p) => p === path).length; },
    reset() { scripts.clear(); log.length = 0; },
    // Whether the browser's report of a failed load of this URL was scripted by the test.
    scriptedFailure(url) {
      for (const [path, script] of scripts) if (script.status !== 200 && url === this.origin + path) return true;
      return false;
    },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
