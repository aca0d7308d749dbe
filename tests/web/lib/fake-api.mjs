// A scriptable stand-in for the hosted API on 127.0.0.1.
//
// Each route ("METHOD /path", the query ignored) answers from its queue of one-shot scripts
// first, then from its standing script, then from the defaults below. A script is an object
//   {status, body, headers, delay, hang, fail, stream: [{data, delay}]}
// or a function (request) => script. `body` objects are sent as JSON, strings as written;
// `hang` never answers (until `release(route)` or the end of the test); `fail` destroys the
// connection (the page sees a network failure); `stream` writes its pieces one by one, and with
// `open: true` the stream then stays open: `push(route, text)` writes to every open stream of
// the route, `drop(route)` cuts them (a lost connection), `end(route)` ends them in order.
// Every request but the CORS preflights is logged with its headers, body and the outcome.
import { createServer } from "node:http";
import { CHAT_DEFAULTS } from "./chat-routes.mjs";
import { AGENT_DEFAULTS } from "./agent-routes.mjs";
import { MACHINE_DEFAULTS } from "./machine-routes.mjs";
import { LIVE_DEFAULTS } from "./live-routes.mjs";
import { WAIT_LIMIT_MS, waitUntil } from "./wait.mjs";

export const HEALTHY = {
  ok: true,
  configured: { ai: true, council: true, webSearch: true, googleSignIn: true, appleSignIn: true },
  ai: { available: true, acceptingRequests: true, verified: true },
};

export const USER = { id: "u_1", email: "ada@example.com", emailVerified: true, displayName: "Ada", isAdmin: false, hasPassword: true };

const DEFAULTS = {
  "GET /health": { status: 200, body: HEALTHY },
  "POST /auth/refresh": { status: 401, body: { error: { code: "invalid_refresh", message: "Your session has ended." } } },
  "GET /auth/me": { status: 401, body: { error: { code: "unauthorized", message: "Sign in again." } } },
  "POST /auth/logout": { status: 204 },
  ...CHAT_DEFAULTS,
  ...AGENT_DEFAULTS,
  ...MACHINE_DEFAULTS,
  ...LIVE_DEFAULTS,
};

export class FakeApi {
  constructor() {
    this.log = [];
    // Addresses of loads this API failed on purpose before the last reset: the browser may report
    // such a failure only after the reset (a held request is dropped by the reset itself).
    this.failedBefore = new Set();
    this.preflights = [];
    this.standing = new Map();
    this.queues = new Map();
    this.held = new Map();
    this.waiters = [];
    this.sockets = new Set();
    this.open = new Map();
  }

  async start(port = 0) {
    this.server = createServer((req, res) => this.#handle(req, res));
    // Idle connections stay open for the whole run: a connection closed by the server just as the
    // browser reuses it would make the browser send that request a second time.
    this.server.keepAliveTimeout = 600000;
    this.server.on("connection", (socket) => {
      this.sockets.add(socket);
      socket.on("close", () => this.sockets.delete(socket));
    });
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", resolve);
    });
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    this.reset();
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // Forgets every script, hold and log entry (between tests).
  reset() {
    for (const [, list] of this.held) for (const release of list) release(null);
    this.held.clear();
    // Open streams are forgotten, not cut: a page that is still open stays connected.
    this.open.clear();
    this.standing.clear();
    this.queues.clear();
    for (const entry of this.log) if (entry.failed) this.failedBefore.add(this.origin + entry.url);
    this.log = [];
    this.preflights = [];
    this.waiters = [];
  }

  on(route, script) {
    this.standing.set(route, script);
    return this;
  }

  once(route, script) {
    if (!this.queues.has(route)) this.queues.set(route, []);
    this.queues.get(route).push(script);
    return this;
  }

  // Lets the held (hanging) requests of a route go on with the given script (or drops them), once
  // one is held: a request the page has sent, or shows it is sending, may not have reached the API
  // yet, and one let go before it came would hang until the end of the test.
  async release(route, script = null) {
    await waitUntil(() => this.held.get(route)?.length, "a held request of " + route);
    const list = this.held.get(route) || [];
    this.held.delete(route);
    for (const go of list) go(script);
  }

  // The open streams of a route (see `open: true`).
  streams(route) {
    return [...(this.open.get(route) || [])];
  }

  push(route, text) {
    const streams = this.streams(route);
    for (const res of streams) res.write(text);
    return streams.length;
  }

  drop(route) {
    for (const res of this.streams(route)) {
      res.entry.failed = true;
      res.destroy();
    }
  }

  end(route) {
    for (const res of this.streams(route)) res.end();
  }

  requests(route) {
    return this.log.filter((entry) => entry.route === route);
  }

  // Resolves when the log holds an entry matching the predicate (checked on every request); gives
  // up, naming `what`, only at the harness's wait limit.
  waitFor(predicate, what = "a request") {
    const found = this.log.find(predicate);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`fake API: timed out after ${WAIT_LIMIT_MS} ms waiting for ${what}`)), WAIT_LIMIT_MS);
      // A wait that a failed test left behind does not hold the file's run open once its server has closed.
      timer.unref();
      this.waiters.push({ predicate, resolve: (entry) => { clearTimeout(timer); resolve(entry); } });
    });
  }

  // Whether the browser's report of a failed load of this URL was scripted by the test.
  scriptedFailure(url) {
    return this.failedBefore.has(url) || this.log.some((entry) => entry.failed && this.origin + entry.url === url);
  }

  #script(route, req) {
    const queue = this.queues.get(route);
    let script = queue && queue.length ? queue.shift() : this.standing.get(route) ?? DEFAULTS[route] ?? { status: 404, body: { error: { code: "not_found", message: "Not found." } } };
    if (typeof script === "function") script = script(req);
    return script;
  }

  #cors(req) {
    return {
      "access-control-allow-origin": req.headers.origin || "*",
      "access-control-allow-methods": "GET, POST, PATCH, PUT, DELETE, OPTIONS",
      "access-control-expose-headers": "retry-after",
      "access-control-allow-headers": req.headers["access-control-request-headers"] || "*",
      "access-control-max-age": "0",
      vary: "origin",
    };
  }

  async #handle(req, res) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const url = req.url;
    const path = url.split("?")[0];
    if (req.method === "OPTIONS") {
      this.preflights.push({ path, headers: req.headers });
      res.writeHead(204, this.#cors(req));
      res.end();
      return;
    }
    const route = `${req.method} ${path}`;
    const raw = Buffer.concat(chunks).toString("utf8");
    let body = raw;
    try { body = raw ? JSON.parse(raw) : undefined; } catch { /* kept as text */ }
    const entry = { route, method: req.method, path, url, headers: req.headers, body, failed: false, answered: false };
    let script = this.#script(route, entry);
    this.log.push(entry);
    this.waiters = this.waiters.filter((waiter) => (waiter.predicate(entry) ? (waiter.resolve(entry), false) : true));

    if (script.hang) {
      entry.failed = true;
      script = await new Promise((resolve) => {
        if (!this.held.has(route)) this.held.set(route, []);
        this.held.get(route).push(resolve);
      });
      if (!script) { res.destroy(); return; }
      entry.failed = false;
    }
    if (script.delay) await new Promise((resolve) => setTimeout(resolve, script.delay));
    if (script.fail) {
      entry.failed = true;
      res.destroy();
      return;
    }
    const status = script.status ?? 200;
    entry.status = status;
    entry.failed = status >= 400;
    const headers = { ...this.#cors(req), ...(script.headers || {}) };
    if (script.stream) {
      res.writeHead(status, { "content-type": "text/event-stream", ...headers });
      if (script.open) {
        if (!this.open.has(route)) this.open.set(route, new Set());
        const streams = this.open.get(route);
        streams.add(res);
        res.entry = entry;
        res.on("close", () => streams.delete(res));
        // The page sees the answer begin at once, before any frame.
        res.flushHeaders();
      }
      for (const piece of script.stream) {
        if (piece.delay) await new Promise((resolve) => setTimeout(resolve, piece.delay));
        res.write(piece.data);
      }
      entry.answered = true;
      if (!script.open) res.end();
      return;
    }
    let payload = "";
    if (script.body !== undefined) {
      payload = typeof script.body === "string" ? script.body : JSON.stringify(script.body);
      if (!headers["content-type"]) headers["content-type"] = typeof script.body === "string" ? "text/html" : "application/json";
    }
    res.writeHead(status, headers);
    res.end(payload);
    entry.answered = true;
  }
}
