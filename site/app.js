/*
 * Corvel web interface: one classic script shared by the hosted website and the desktop window.
 *
 * Contents, in boot order:
 *   1. Constants            IS_DESKTOP, CONFIG, API, STORE, URL_PARAMS, DEVICE_REQUEST_ID, fixed texts
 *   2. State                state and its companions desktopUpdates, desktopControl, live, tools
 *   3. Native bridge        nativeInvoke, nativeListen (desktop only)
 *   4. Safe rendering       esc, iconSvg, markdown
 *   5. Hosted API client    authHeaders, ApiError, ServiceUnavailableError, publicErrorMessage,
 *                           request, refreshSession
 *   6. Service health       checkCorvelService, serviceUnavailable, updateEngineUI,
 *                           setServiceReachable, setCapabilitiesReady, monitorCorvelService
 *   7. Session              loadSession, saveSession, adopt, signOut, signOutLocal
 *   8. Views                show, route, renderWho
 *   9. Drawer               setDrawerOpen, syncDrawer
 *  10. Dialogs              openModal, closeModal, topModal, askUser
 *  11. Keys and links       onDocumentKeydown, routeLinkClick
 *  12. Boot                 start, boot, retryCorvelService, bootApplication
 *  13. Features built elsewhere (functions the later features fill)
 *  14. Wiring and script evaluation
 *
 * Every value from the hosted API, the address bar, web storage or a native rejection reaches
 * the page as text or through esc(); only markup written here (iconSvg, markdown, fixed
 * templates) is inserted as HTML.
 */
"use strict";

/* ------------------------------------------------------------------------------------------ */
/* 1. Constants                                                                               */
/* ------------------------------------------------------------------------------------------ */

// The desktop shell defines its internal object before any page script runs; its script bridge
// carries core.invoke, event.listen and app.getVersion.
const SHELL_INTERNALS = "__CORVEL_INTERNALS__";
const SHELL_BRIDGE = "__CORVEL__";

const IS_DESKTOP = typeof globalThis[SHELL_INTERNALS] === "object" && globalThis[SHELL_INTERNALS] !== null;
const CONFIG = isPlainObject(globalThis.CORVEL_CONFIG) ? globalThis.CORVEL_CONFIG : {};
const API = typeof CONFIG.apiUrl === "string" ? CONFIG.apiUrl : "";
const STORE = IS_DESKTOP ? "corvel.desktop.session" : "corvel.session";
const URL_PARAMS = new URLSearchParams(location.search);
const DEVICE_REQUEST_ID = deviceRequestIdFrom(URL_PARAMS);

const APP_VERSION = "0.5.0";
const ICON_SPRITE = "/icons.svg?v=1ecf69ed";
const ICON_NAMES = [
  "activity", "arrow-left", "arrow-up", "check", "circle-check", "circle-help", "circle-stop",
  "ellipsis", "file-text", "folder", "globe", "laptop", "lock-keyhole", "menu", "message-circle",
  "monitor", "paperclip", "pencil", "plus", "refresh-cw", "search", "server", "settings",
  "shield-check", "terminal", "triangle-alert", "users", "x",
];

const SERVICE_UNAVAILABLE = "Corvel is unavailable right now. Try again shortly.";
const ANSWERS_UNAVAILABLE = "Corvel answers are temporarily unavailable. Your virtual machine is still available from +.";
const GENERIC_FAILURE = "Something went wrong.";
const DEVICE_SIGN_IN_SUBTITLE = "Sign in to approve your new Corvel device.";
const DESKTOP_SUPPORT_PAGE = "/desktop-support.html";

const HEALTH_TIMEOUT_MS = 5000;
const HEALTH_PROBE_INTERVAL_MS = 20000;
const DRAWER_QUERY = "(max-width: 820px)";

const VIEW_IDS = ["view-loading", "view-local-engine", "view-auth", "view-forgot", "view-verify", "view-mfa", "view-chat"];
// Dialogs in document order, each with the close button that Escape presses.
const MODAL_CLOSE_BUTTONS = {
  machine: "vm-close",
  settings: "s-close",
  "project-editor": "project-close",
  "device-approval": "device-close",
  account: "ac-close",
  modes: "md-close",
  health: "h-close",
  admin: "a-close",
  "confirm-dialog": null,
};
const MODAL_IDS = Object.keys(MODAL_CLOSE_BUTTONS);

function isPlainObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A device-approval request id from the page address: "device", or "deviceRequest" only when
// "device" is absent; 8 to 300 characters of letters, digits, ".", "_", "~" and "-".
function deviceRequestIdFrom(params) {
  const raw = params.has("device") ? params.get("device") : params.get("deviceRequest");
  if (raw === null) return null;
  const value = raw.trim();
  return /^[A-Za-z0-9._~-]{8,300}$/.test(value) ? value : null;
}

function $(id) {
  return document.getElementById(id);
}

/* ------------------------------------------------------------------------------------------ */
/* 2. State                                                                                   */
/* ------------------------------------------------------------------------------------------ */

function emptyHistory() {
  return { before: null, hasMore: false, loading: false, armed: false, chatId: null };
}

const state = {
  access: null,
  refresh: null,
  user: null,
  entitlement: null,
  machine: null,
  projects: [],
  projectId: null,
  projectEditorId: null,
  chats: [],
  chatId: null,
  messages: [],
  history: emptyHistory(),
  usage: null,
  mfa: null,
  mfaEnrollment: null,
  mfaChallenge: null,
  deviceRequest: null,
  sending: false,
  mode: "signup",
  modes: [],
  modeId: null,
  webSearchAvailable: false,
  googleSignInAvailable: false,
  appleSignInAvailable: false,
  serviceReachable: false,
  capabilitiesReady: false,
  abort: null,
  activeMachineControl: false,
  activeDesktopControl: false,
  activeDesktopRunId: null,
  machineDecision: null,
  devCode: null,
  engine: { status: "checking", detail: "Checking Corvel…" },
};

const desktopUpdates = {
  initialized: false, checkedInBackground: false, checking: false, installing: false, status: "idle",
  info: null, currentVersion: APP_VERSION, automatic: null, distribution: null, unlisten: null,
};
const desktopControl = { initialized: false, status: null, permissions: null, unlisten: null };
const live = {
  connectionId: makeConnectionId(Math.random()),
  controller: null, loopPromise: null, generation: 0, lastEventId: 0, attempt: 0, stopped: true, degraded: false,
};
const tools = { webSearch: false, machineControl: false, desktopControl: false };

// Raised by every sign-out: a refresh or device-flow result that began under an older
// generation is dropped.
let sessionGeneration = 0;
const deviceFlow = { active: false };

// "web_" and at most eight base-36 characters of a random fraction.
function makeConnectionId(fraction) {
  return "web_" + fraction.toString(36).slice(2, 10);
}

/* ------------------------------------------------------------------------------------------ */
/* 3. Native bridge (desktop only)                                                            */
/* ------------------------------------------------------------------------------------------ */

// Calls a native command; resolves with its answer, rejects with its rejection text.
function nativeInvoke(command, args = {}) {
  const bridge = globalThis[SHELL_BRIDGE];
  if (!bridge || !bridge.core || typeof bridge.core.invoke !== "function") {
    return Promise.reject("The desktop bridge is unavailable.");
  }
  return bridge.core.invoke(command, args);
}

// Listens to a native event; resolves to the function that stops listening.
function nativeListen(eventName, handler) {
  const bridge = globalThis[SHELL_BRIDGE];
  if (!bridge || !bridge.event || typeof bridge.event.listen !== "function") {
    return Promise.reject("The desktop bridge is unavailable.");
  }
  return bridge.event.listen(eventName, handler);
}

/* ------------------------------------------------------------------------------------------ */
/* 4. Safe rendering                                                                          */
/* ------------------------------------------------------------------------------------------ */

function esc(value) {
  return String(value ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

function iconSvg(name, className) {
  const icon = ICON_NAMES.includes(name) ? name : "circle-help";
  const cls = className ? "icon " + esc(className) : "icon";
  return `<svg class="${cls}" aria-hidden="true"><use href="${ICON_SPRITE}#icon-${icon}"></use></svg>`;
}

const MD_SENTINEL = "\u0000";

// The markdown subset of answers. Each rule is one forward scan over the text, so no input can
// make a rule rescan it (a run of "[" or of "[a](http://x" stays linear).
function markdown(text) {
  const blocks = [];
  let html = esc(String(text ?? "").replace(/\u0000/g, ""));
  html = mdFencedCode(html, blocks);
  html = mdInlineCode(html);
  html = mdHeadings(html);
  html = mdBold(html);
  html = mdItalic(html);
  html = mdLinks(html);
  html = mdLines(html);
  return html.replace(/\u0000(\d+)\u0000/g, (whole, n) => (Number(n) < blocks.length ? blocks[Number(n)] : whole));
}

function isWordChar(ch) {
  return (ch >= "a" && ch <= "z") || (ch >= "A" && ch <= "Z") || (ch >= "0" && ch <= "9") || ch === "_";
}

function isSpaceChar(ch) {
  return /\s/.test(ch);
}

// ```lang? newline? shortest stretch ``` -> a lifted <pre><code> block, replaced by a sentinel.
function mdFencedCode(s, blocks) {
  let out = "";
  let pos = 0;
  for (;;) {
    const open = s.indexOf("```", pos);
    if (open < 0) break;
    let k = open + 3;
    while (k < s.length && isWordChar(s[k])) k++;
    if (s[k] === "\n") k++;
    else if (s[k] === "\r" && s[k + 1] === "\n") k += 2;
    const close = s.indexOf("```", k);
    if (close < 0) break; // no later closing fence can exist either
    let code = s.slice(k, close);
    if (code.endsWith("\r\n")) code = code.slice(0, -2);
    else if (code.endsWith("\n")) code = code.slice(0, -1);
    out += s.slice(pos, open) + MD_SENTINEL + blocks.length + MD_SENTINEL;
    blocks.push(`<pre><code>${code}</code></pre>`);
    pos = close + 3;
  }
  return out + s.slice(pos);
}

// `code` on one line.
function mdInlineCode(s) {
  let out = "";
  let pos = 0;
  let i = s.indexOf("`");
  while (i >= 0) {
    let j = i + 1;
    while (j < s.length && s[j] !== "`" && s[j] !== "\n") j++;
    if (j >= s.length) break;
    if (s[j] === "\n") { i = s.indexOf("`", j); continue; }
    if (j === i + 1) { i = j; continue; }
    out += s.slice(pos, i) + "<code>" + s.slice(i + 1, j) + "</code>";
    pos = j + 1;
    i = s.indexOf("`", pos);
  }
  return out + s.slice(pos);
}

function mdHeadings(s) {
  return s.split("\n").map((line) => {
    for (const [marker, tag] of [["### ", "h3"], ["## ", "h2"], ["# ", "h1"]]) {
      if (line.startsWith(marker) && line.length > marker.length) return `<${tag}>${line.slice(marker.length)}</${tag}>`;
    }
    return line;
  }).join("\n");
}

// **bold** (no asterisk inside; may span lines).
function mdBold(s) {
  let out = "";
  let pos = 0;
  let i = s.indexOf("**");
  while (i >= 0) {
    const j = s.indexOf("*", i + 2);
    if (j < 0) break;
    if (j === i + 2) { i = s.indexOf("**", i + 1); continue; }
    if (s[j + 1] === "*") {
      out += s.slice(pos, i) + "<strong>" + s.slice(i + 2, j) + "</strong>";
      pos = j + 2;
      i = s.indexOf("**", pos);
    } else {
      i = s.indexOf("**", j);
    }
  }
  return out + s.slice(pos);
}

// *italic*: the opening asterisk at the start of the text or after a character other than an
// asterisk (a character not taken by the previous match); no asterisk or line break inside.
function mdItalic(s) {
  let out = "";
  let pos = 0;
  let from = 0;
  for (;;) {
    const star = s.indexOf("*", from);
    if (star < 0) break;
    const opens = star === 0 ? pos === 0 : star - 1 >= pos && s[star - 1] !== "*";
    if (!opens) { from = star + 1; continue; }
    let j = star + 1;
    while (j < s.length && s[j] !== "*" && s[j] !== "\n") j++;
    if (j >= s.length) break;
    if (s[j] === "\n" || j === star + 1) { from = j; continue; }
    out += s.slice(pos, star) + "<em>" + s.slice(star + 1, j) + "</em>";
    pos = j + 1;
    from = pos;
  }
  return out + s.slice(pos);
}

// [label](http(s)://address) -> a link that opens outside the page.
function mdLinks(s) {
  let out = "";
  let pos = 0;
  let from = 0;
  // First ")" or white space at or after stopFrom; reused while the scan moves forward.
  let stopFrom = -1;
  let stopAt = -1;
  const addressEnd = (start) => {
    if (start < stopFrom || start > stopAt || stopFrom < 0) {
      let k = start;
      while (k < s.length && s[k] !== ")" && !isSpaceChar(s[k])) k++;
      stopFrom = start;
      stopAt = k;
    }
    return stopAt;
  };
  for (;;) {
    const open = s.indexOf("[", from);
    if (open < 0) break;
    const close = s.indexOf("]", open + 1);
    if (close < 0) break;
    if (close === open + 1) { from = close + 1; continue; }
    let u = -1;
    if (s[close + 1] === "(") {
      if (s.startsWith("http://", close + 2)) u = close + 2 + 7;
      else if (s.startsWith("https://", close + 2)) u = close + 2 + 8;
    }
    if (u < 0) { from = close + 1; continue; }
    const end = addressEnd(u);
    if (end === u || s[end] !== ")") { from = close + 1; continue; }
    const href = s.slice(close + 2, end);
    out += s.slice(pos, open) + `<a href="${href}" target="_blank" rel="noopener noreferrer">` + s.slice(open + 1, close) + "</a>";
    pos = end + 1;
    from = pos;
  }
  return out + s.slice(pos);
}

// The rest of a list item line after its marker, or null: optional white space, the marker,
// at least one white-space character.
function mdListItem(line) {
  let i = 0;
  while (i < line.length && isSpaceChar(line[i])) i++;
  const start = i;
  let kind = null;
  if (line[i] === "-" || line[i] === "*" || line[i] === "+") {
    kind = "ul";
    i++;
  } else {
    while (i < line.length && line[i] >= "0" && line[i] <= "9") i++;
    if (i > start && line[i] === ".") { kind = "ol"; i++; }
  }
  if (!kind || i >= line.length || !isSpaceChar(line[i])) return null;
  while (i < line.length && isSpaceChar(line[i])) i++;
  return { kind, rest: line.slice(i) };
}

const MD_BLOCK_STARTS = ["<h1>", "<h2>", "<h3>", "<pre>", MD_SENTINEL];

function mdLines(s) {
  const out = [];
  let open = null;
  for (const line of s.split("\n")) {
    const item = mdListItem(line);
    if (item) {
      if (open && open !== item.kind) { out.push(`</${open}>`); open = null; }
      if (!open) { out.push(`<${item.kind}>`); open = item.kind; }
      out.push(`<li>${item.rest}</li>`);
      continue;
    }
    if (open) { out.push(`</${open}>`); open = null; }
    const trimmed = line.trim();
    if (trimmed === "") out.push("");
    else if (MD_BLOCK_STARTS.some((start) => trimmed.startsWith(start))) out.push(line);
    else out.push(`<p>${line}</p>`);
  }
  if (open) out.push(`</${open}>`);
  return out.join("\n");
}

/* ------------------------------------------------------------------------------------------ */
/* 5. Hosted API client                                                                       */
/* ------------------------------------------------------------------------------------------ */

function authHeaders(extra = {}) {
  const headers = { accept: "application/json", "x-corvel-connection": live.connectionId, ...extra };
  if (state.access) headers.authorization = "Bearer " + state.access;
  return headers;
}

// An error answer of the service (or a failure the page detects itself). `message` is always fit
// to show; `hasPublicMessage` says whether the service supplied it, so a caller can show its own
// sentence otherwise.
class ApiError extends Error {
  constructor(status, code, message, details, hasPublicMessage = true) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.details = details;
    this.hasPublicMessage = hasPublicMessage;
  }
}

class ServiceUnavailableError extends Error {
  constructor(message, cause) {
    super(message);
    this.name = "ServiceUnavailableError";
    if (cause !== undefined) this.cause = cause;
  }
}

// Builds the ApiError of an error answer body ({error: {code, message, details}}).
function apiErrorFrom(status, body) {
  const error = isPlainObject(body) && isPlainObject(body.error) ? body.error : {};
  const fit = publicErrorMessage(error.message, "") !== "";
  const code = typeof error.code === "string" && error.code ? error.code : "error";
  return new ApiError(status, code, fit ? publicErrorMessage(error.message) : GENERIC_FAILURE, error.details, fit);
}

// The text to show for a failure: the service's fit message, else the caller's own sentence.
function failureText(err, fallback = GENERIC_FAILURE) {
  if (err instanceof ApiError) return err.hasPublicMessage ? err.message : fallback;
  if (err instanceof ServiceUnavailableError) return err.message;
  return publicErrorMessage(typeof err === "string" ? err : err && err.message, fallback);
}

const UNFIT_MESSAGE = /llama|openai|fly|corvel-local|127\.0\.0\.1|localhost|server:local|api[ _-]?key|credit|quota|billing|google_client_ids|apple_client_ids/i;

function publicErrorMessage(message, fallback = GENERIC_FAILURE) {
  const text = typeof message === "string" ? message.trim() : "";
  if (!text || UNFIT_MESSAGE.test(text)) return fallback;
  return text;
}

async function request(path, { method = "GET", body, auth = true, retry = true, signal } = {}) {
  const headers = authHeaders();
  if (body !== undefined) headers["content-type"] = "application/json";
  if (!auth) delete headers.authorization;
  let response;
  try {
    response = await fetch(API + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
  } catch (err) {
    if (err && err.name === "AbortError") throw err;
    serviceUnavailable();
    throw new ServiceUnavailableError(SERVICE_UNAVAILABLE, err);
  }
  if (response.status === 401 && auth && retry && state.refresh) {
    if (await refreshSession()) return request(path, { method, body, auth, retry: false, signal });
  }
  let text = "";
  try {
    text = await response.text();
  } catch (err) {
    if (err && err.name === "AbortError") throw err;
    serviceUnavailable();
    throw new ServiceUnavailableError(SERVICE_UNAVAILABLE, err);
  }
  const parsed = parseJson(text);
  if (response.status < 200 || response.status > 299) throw apiErrorFrom(response.status, parsed);
  return parsed;
}

function parseJson(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// One refresh at a time, shared by every caller that met a 401.
let refreshInFlight = null;

function refreshSession() {
  if (refreshInFlight) return refreshInFlight;
  const generation = sessionGeneration;
  const refreshToken = state.refresh;
  const attempt = (async () => {
    let answer;
    try {
      answer = await request("/auth/refresh", { method: "POST", body: { refreshToken }, auth: false, retry: false });
    } catch (err) {
      if (generation !== sessionGeneration) return false;
      if (err instanceof ServiceUnavailableError) throw err;
      signOutLocal();
      return false;
    }
    if (generation !== sessionGeneration) return false;
    if (!isSessionAnswer(answer)) {
      signOutLocal();
      return false;
    }
    adopt(answer);
    return true;
  })();
  refreshInFlight = attempt;
  attempt.then(forget, forget);
  function forget() {
    if (refreshInFlight === attempt) refreshInFlight = null;
  }
  return attempt;
}

/* ------------------------------------------------------------------------------------------ */
/* 6. Service health                                                                          */
/* ------------------------------------------------------------------------------------------ */

// What a health answer says about answers and the optional services.
function healthCapabilities(health) {
  const configured = isPlainObject(health) && isPlainObject(health.configured) ? health.configured : {};
  const ai = isPlainObject(health) && isPlainObject(health.ai) ? health.ai : {};
  const accepting = "acceptingRequests" in ai ? ai.acceptingRequests : ai.available;
  return {
    ready: configured.ai === true && accepting === true && configured.council === true,
    verified: ai.verified !== false,
    webSearch: Boolean(configured.webSearch),
    googleSignIn: Boolean(configured.googleSignIn),
    appleSignIn: Boolean(configured.appleSignIn),
  };
}

async function checkCorvelService({ showHelp = false } = {}) {
  updateEngineUI("checking", "Checking Corvel…");
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), HEALTH_TIMEOUT_MS);
  try {
    if (!API) throw new ServiceUnavailableError(SERVICE_UNAVAILABLE);
    const response = await fetch(API + "/health", { headers: authHeaders(), cache: "no-store", signal: controller.signal });
    if (response.status < 200 || response.status > 299) throw new ServiceUnavailableError(SERVICE_UNAVAILABLE);
    const health = parseJson(await response.text());
    if (!isPlainObject(health) || health.ok !== true) throw new ServiceUnavailableError(SERVICE_UNAVAILABLE);
    const caps = healthCapabilities(health);
    state.webSearchAvailable = caps.webSearch;
    state.googleSignInAvailable = caps.googleSignIn;
    state.appleSignInAvailable = caps.appleSignIn;
    setServiceReachable(true);
    setCapabilitiesReady(caps.ready);
    if (caps.ready && caps.verified) updateEngineUI("online", "Corvel is ready");
    else if (caps.ready) updateEngineUI("checking", "Corvel will verify when you send");
    else {
      updateEngineUI("degraded", "Answers are temporarily unavailable");
      $("chat-error").textContent = ANSWERS_UNAVAILABLE;
    }
    return health;
  } catch (err) {
    serviceUnavailable(err instanceof ServiceUnavailableError ? err.message : SERVICE_UNAVAILABLE, { showHelp });
    return null;
  } finally {
    clearTimeout(timer);
  }
}

function serviceUnavailable(message, { showHelp = false } = {}) {
  updateEngineUI("offline", publicErrorMessage(message, SERVICE_UNAVAILABLE));
  setServiceReachable(false);
  setCapabilitiesReady(false);
  cancelActiveAnswer();
  if (showHelp) show("view-local-engine");
  else $("chat-error").textContent = SERVICE_UNAVAILABLE;
}

function updateEngineUI(status, detail) {
  state.engine = { status, detail };
  const line = $("local-engine-detail");
  if (line) line.textContent = detail;
}

function setServiceReachable(reachable) {
  state.serviceReachable = Boolean(reachable);
  $("plus").disabled = !state.serviceReachable;
  if (!state.serviceReachable) closePlusMenu();
}

function setCapabilitiesReady(ready) {
  state.capabilitiesReady = Boolean(ready);
  $("input").disabled = !state.capabilitiesReady;
  if (!state.sending) $("send").disabled = !state.capabilitiesReady;
  if (!$("plus-menu").classList.contains("hidden")) renderPlusMenu();
}

function signedInAndVerified() {
  return Boolean(state.user) && !needsEmailVerification(state.user);
}

async function monitorCorvelService() {
  if (document.visibilityState === "hidden" || state.sending) return;
  const wasReady = state.capabilitiesReady;
  const health = await checkCorvelService();
  if (!health || !signedInAndVerified()) return;
  const error = $("chat-error");
  if (state.capabilitiesReady && (!wasReady || error.textContent === SERVICE_UNAVAILABLE || error.textContent === ANSWERS_UNAVAILABLE)) {
    error.textContent = "";
  }
}

/* ------------------------------------------------------------------------------------------ */
/* 7. Session                                                                                 */
/* ------------------------------------------------------------------------------------------ */

function loadSession() {
  let stored = null;
  try {
    stored = JSON.parse(localStorage.getItem(STORE) ?? "null");
  } catch {
    stored = null;
  }
  if (!isPlainObject(stored)) return;
  state.access = typeof stored.access === "string" && stored.access ? stored.access : null;
  state.refresh = typeof stored.refresh === "string" && stored.refresh ? stored.refresh : null;
}

function saveSession() {
  try {
    if (state.access) localStorage.setItem(STORE, JSON.stringify({ access: state.access, refresh: state.refresh }));
    else localStorage.removeItem(STORE);
  } catch {
    // Storage unavailable: the session does not survive a reload.
  }
}

// A session answer must carry both tokens and the user; anything less is never adopted.
function isSessionAnswer(answer) {
  return isPlainObject(answer)
    && typeof answer.accessToken === "string" && answer.accessToken !== ""
    && typeof answer.refreshToken === "string" && answer.refreshToken !== ""
    && isPlainObject(answer.user);
}

// Takes a session answer into the state and storage. An incomplete answer stores nothing and
// throws the generic failure for the form that received it.
function adopt(answer) {
  if (!isSessionAnswer(answer)) throw new ApiError(0, "invalid_session", GENERIC_FAILURE, undefined, false);
  state.access = answer.accessToken;
  state.refresh = answer.refreshToken;
  state.user = answer.user;
  if ("entitlement" in answer) state.entitlement = answer.entitlement;
  if (typeof answer.devCode === "string") state.devCode = answer.devCode;
  saveSession();
}

async function signOut() {
  const refreshToken = state.refresh;
  try {
    await request("/auth/logout", { method: "POST", body: { refreshToken }, auth: false, retry: false });
  } catch {
    // The local sign-out happens all the same.
  }
  signOutLocal();
}

function signOutLocal() {
  sessionGeneration += 1;
  refreshInFlight = null;
  deviceFlow.active = false;
  stopLive();
  for (const key of ["access", "refresh", "user", "entitlement", "machine", "projectId", "projectEditorId", "devCode",
    "chatId", "usage", "mfa", "mfaEnrollment", "mfaChallenge", "deviceRequest", "activeDesktopRunId", "machineDecision"]) {
    state[key] = null;
  }
  state.projects = [];
  state.chats = [];
  state.messages = [];
  state.history = emptyHistory();
  state.activeMachineControl = false;
  state.activeDesktopControl = false;
  tools.webSearch = false;
  tools.machineControl = false;
  tools.desktopControl = false;
  renderToolChips();
  if (IS_DESKTOP) nativeInvoke("desktop_control_stop").catch(() => {});
  saveSession();
  setMode("signup");
  route();
  setUpSocial();
}

/* ------------------------------------------------------------------------------------------ */
/* 8. Views                                                                                   */
/* ------------------------------------------------------------------------------------------ */

function show(viewId) {
  for (const id of VIEW_IDS) $(id).classList.toggle("hidden", id !== viewId);
}

function needsEmailVerification(user) {
  return isPlainObject(user) && Boolean(user.email) && user.emailVerified !== true;
}

function route() {
  if (!state.user) {
    show("view-auth");
    return;
  }
  if (needsEmailVerification(state.user)) {
    $("verify-email").textContent = String(state.user.email);
    $("verify-notice").textContent = state.devCode ? "Development code: " + state.devCode : "";
    show("view-verify");
    return;
  }
  show("view-chat");
}

function renderWho() {
  const user = state.user || {};
  $("who").textContent = user.displayName || user.email || "";
}

/* ------------------------------------------------------------------------------------------ */
/* 9. Drawer                                                                                  */
/* ------------------------------------------------------------------------------------------ */

const drawerQuery = window.matchMedia(DRAWER_QUERY);
let drawerReturnFocus = null;

function drawerIsOpen() {
  return document.body.classList.contains("drawer");
}

function setInertHidden(element, hidden) {
  element.inert = hidden;
  if (hidden) element.setAttribute("aria-hidden", "true");
  else element.removeAttribute("aria-hidden");
}

function syncDrawer() {
  if (!drawerQuery.matches) document.body.classList.remove("drawer");
  const open = drawerIsOpen();
  $("open-drawer").setAttribute("aria-expanded", open ? "true" : "false");
  setInertHidden($("chat-sidebar"), drawerQuery.matches && !open);
  setInertHidden(document.querySelector(".chat-pane"), open);
}

function setDrawerOpen(open, { restoreFocus = true } = {}) {
  const wasOpen = drawerIsOpen();
  const opening = Boolean(open) && drawerQuery.matches;
  if (opening && !wasOpen) {
    const focused = document.activeElement;
    drawerReturnFocus = focused && focused !== document.body ? focused : $("open-drawer");
  }
  document.body.classList.toggle("drawer", opening);
  syncDrawer();
  requestAnimationFrame(() => {
    if (opening) {
      $("new-chat").focus();
    } else if (wasOpen && restoreFocus) {
      const target = drawerReturnFocus && drawerReturnFocus.isConnected ? drawerReturnFocus : $("open-drawer");
      target.focus();
    }
  });
}

/* ------------------------------------------------------------------------------------------ */
/* 10. Dialogs                                                                                */
/* ------------------------------------------------------------------------------------------ */

const modalReturnFocus = new Map();
let pendingConfirm = null;

function isRendered(element) {
  return element.getClientRects().length > 0;
}

function isShown(element) {
  return !element.classList.contains("hidden");
}

function topModal() {
  let top = null;
  for (const id of MODAL_IDS) if (isShown($(id))) top = $(id);
  return top;
}

function syncModals() {
  const top = topModal();
  let anyShown = false;
  for (const id of MODAL_IDS) {
    const dialog = $(id);
    anyShown = anyShown || isShown(dialog);
    setInertHidden(dialog, isShown(dialog) && dialog !== top);
  }
  $("view-chat").inert = anyShown;
}

function firstFocusTarget(dialog) {
  for (const element of dialog.querySelectorAll("[autofocus], input, button, textarea")) {
    if (!isRendered(element)) continue;
    if (element.hasAttribute("autofocus")) return element;
    if (element.disabled) continue;
    if (element.tagName === "INPUT" && (element.type === "hidden" || element.hidden)) continue;
    return element;
  }
  return null;
}

function openModal(id) {
  const dialog = $(id);
  if (isShown(dialog)) {
    syncModals();
    return;
  }
  const focused = document.activeElement;
  if (focused && focused !== document.body && isRendered(focused)) modalReturnFocus.set(id, focused);
  else modalReturnFocus.delete(id);
  dialog.classList.remove("hidden");
  syncModals();
  requestAnimationFrame(() => {
    const target = firstFocusTarget(dialog);
    if (target) target.focus();
  });
}

function closeModal(id, { restoreFocus = true } = {}) {
  $(id).classList.add("hidden");
  syncModals();
  const remembered = modalReturnFocus.get(id);
  modalReturnFocus.delete(id);
  if (restoreFocus && remembered && remembered.isConnected) remembered.focus();
}

function focusableIn(dialog) {
  return [...dialog.querySelectorAll("a[href], button, input, textarea")].filter((element) => {
    if (!isRendered(element) || element.disabled) return false;
    if (element.tagName === "BUTTON") return !element.classList.contains("hidden");
    if (element.tagName === "INPUT") return element.type !== "hidden" && !element.hidden;
    return true;
  });
}

// The shared confirmation. Resolves to the entered text (with an input), true (without one),
// or null when dismissed.
function askUser({
  title, message, label = "Confirmation", placeholder = "", type = null, requiredValue = null,
  requireNonEmpty = false, confirmText = "Confirm", danger = false,
} = {}) {
  if (pendingConfirm) {
    const previous = pendingConfirm;
    pendingConfirm = null;
    previous.resolve(null);
  }
  $("confirm-title").textContent = title ?? "";
  $("confirm-message").textContent = message ?? "";
  $("confirm-label").textContent = label;
  $("confirm-error").textContent = "";
  $("confirm-cancel").textContent = "Cancel";
  const submit = $("confirm-submit");
  submit.textContent = confirmText;
  submit.classList.toggle("danger", Boolean(danger));
  const withInput = Boolean(type);
  const input = $("confirm-input");
  $("confirm-field").classList.toggle("hidden", !withInput);
  input.type = type || "text";
  input.value = "";
  input.placeholder = placeholder;
  input.setAttribute("autocomplete", type === "password" ? "current-password" : "off");
  return new Promise((resolve) => {
    pendingConfirm = { resolve, requiredValue, requireNonEmpty, withInput };
    openModal("confirm-dialog");
    if (withInput) requestAnimationFrame(() => input.focus());
  });
}

function settleConfirm(value) {
  const pending = pendingConfirm;
  if (!pending) return;
  pendingConfirm = null;
  closeModal("confirm-dialog");
  pending.resolve(value);
}

function submitConfirm() {
  const pending = pendingConfirm;
  if (!pending) return;
  const input = $("confirm-input");
  const value = pending.withInput ? input.value : true;
  if (pending.withInput && pending.requireNonEmpty && value.trim() === "") {
    $("confirm-error").textContent = "Enter a value to continue.";
    input.focus();
    return;
  }
  if (pending.withInput && pending.requiredValue !== null && pending.requiredValue !== undefined && value !== pending.requiredValue) {
    $("confirm-error").textContent = "Type " + pending.requiredValue + " exactly to continue.";
    input.focus();
    return;
  }
  settleConfirm(value);
}

/* ------------------------------------------------------------------------------------------ */
/* 11. Keys and links                                                                         */
/* ------------------------------------------------------------------------------------------ */

function onDocumentKeydown(event) {
  const top = topModal();
  if (!top) {
    if (event.key === "Escape" && drawerIsOpen()) {
      event.preventDefault();
      setDrawerOpen(false);
    }
    return;
  }
  if (event.key === "Escape") {
    event.preventDefault();
    if (top.id === "confirm-dialog") {
      if (pendingConfirm) settleConfirm(null);
      else closeModal("confirm-dialog");
    }
    else $(MODAL_CLOSE_BUTTONS[top.id]).click();
    return;
  }
  if (event.key !== "Tab") return;
  const focusable = focusableIn(top);
  if (focusable.length === 0) return;
  const first = focusable[0];
  const last = focusable[focusable.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

// Links whose written address opens in the system's handler on the desktop.
function isExternalHref(raw) {
  return typeof raw === "string" && /^(https?|mailto):/i.test(raw);
}

function routeLinkClick(event) {
  const target = event.target instanceof Element ? event.target.closest("a[href]") : null;
  if (!target) return;
  const raw = target.getAttribute("href");
  if (!isExternalHref(raw)) return;
  event.preventDefault();
  nativeInvoke("open_external_url", { url: raw }).catch(() => {});
}

function removeServiceWorkers() {
  try {
    if (!("serviceWorker" in navigator) || !navigator.serviceWorker) return;
    navigator.serviceWorker.getRegistrations()
      .then((registrations) => registrations.forEach((registration) => registration.unregister().catch(() => {})))
      .catch(() => {});
  } catch {
    // No service-worker support: nothing to remove.
  }
}

/* ------------------------------------------------------------------------------------------ */
/* 12. Boot                                                                                   */
/* ------------------------------------------------------------------------------------------ */

async function start() {
  renderWho();
  setCapabilitiesReady(false);
  if (!(await checkCorvelService())) return;
  renderQuota();
  await loadChats();
  await loadProjects();
  await loadModes();
  renderThread();
  if (state.chats.length > 0) await openChat(state.chats[0].id);
  startLive();
  Promise.resolve()
    .then(() => handleMachineCheckoutReturn())
    .then(() => maybeOpenDeviceApproval())
    .catch(() => {});
}

async function boot(knownHealth = null) {
  show("view-loading");
  const health = knownHealth || (await checkCorvelService({ showHelp: true }));
  if (!health) return;
  loadSession();
  if (!state.access) {
    setMode(DEVICE_REQUEST_ID ? "login" : "signup");
    route();
    if (DEVICE_REQUEST_ID) $("auth-sub").textContent = DEVICE_SIGN_IN_SUBTITLE;
    setUpSocial();
    return;
  }
  try {
    const me = await request("/auth/me");
    state.user = isPlainObject(me) && isPlainObject(me.user) ? me.user : null;
    state.entitlement = isPlainObject(me) && "entitlement" in me ? me.entitlement : null;
    if (!state.user) throw new ApiError(200, "invalid_account", GENERIC_FAILURE, undefined, false);
    route();
    if (!needsEmailVerification(state.user)) await start();
  } catch (err) {
    if (err instanceof ServiceUnavailableError) {
      // The account request could not reach the service: offer Try again, which boots again.
      show("view-local-engine");
      return;
    }
    signOutLocal();
  }
}

let retryRunning = false;

async function retryCorvelService() {
  if (IS_DESKTOP && desktopUpdates.installing) return;
  if (retryRunning) return;
  retryRunning = true;
  const button = $("local-engine-retry");
  const wasOnline = state.engine.status === "online";
  button.disabled = true;
  try {
    const health = await checkCorvelService({ showHelp: true });
    if (!health) return;
    $("chat-error").textContent = "";
    if (state.user && wasOnline) {
      route();
      startLive();
    } else {
      await boot(health);
    }
  } finally {
    button.disabled = false;
    retryRunning = false;
  }
}

function bootApplication() {
  if (IS_DESKTOP) {
    document.documentElement.classList.add("desktop-app");
    initializeDesktopUpdates();
    initializeDesktopControl();
  }
  return boot();
}

/* ------------------------------------------------------------------------------------------ */
/* 13. Features built elsewhere                                                               */
/* ------------------------------------------------------------------------------------------ */

function setMode(mode) { state.mode = mode; } // e-mail sign-in fills the form switch
function setUpSocial() {} // Google and Apple sign-in fill the provider buttons and note
function startLive() {} // the live event stream fills the stream loop
function stopLive() {} // the live event stream fills stopping its loop
function maybeOpenDeviceApproval() {} // device approval fills the approval dialog
function handleMachineCheckoutReturn() {} // the virtual machine panel fills the checkout return
async function loadChats() {} // chats and projects fill the chat list
async function loadProjects() {} // chats and projects fill the project list
async function loadModes() {} // administration and modes fill the mode bar
function renderThread() {} // chats and projects fill the thread
async function openChat() {} // chats and projects fill opening a chat
async function newChat() {} // chats and projects fill the new chat
function renderQuota() {} // sending and streamed answers fill the quota button
function cancelActiveAnswer() {} // sending and streamed answers fill stopping an answer
function renderToolChips() {} // the tools menu fills the two tool chips
function renderPlusMenu() {} // the tools menu fills its rows
function closePlusMenu() {} // the tools menu fills closing it
function initializeDesktopUpdates() {} // the desktop update panel fills its start-up
function initializeDesktopControl() {} // the desktop access panel fills its start-up

/* ------------------------------------------------------------------------------------------ */
/* 14. Wiring and script evaluation                                                           */
/* ------------------------------------------------------------------------------------------ */

function bindDialogs() {
  for (const [id, closeId] of Object.entries(MODAL_CLOSE_BUTTONS)) {
    if (closeId) $(closeId).addEventListener("click", () => closeModal(id));
  }
  $("confirm-cancel").addEventListener("click", () => settleConfirm(null));
  $("confirm-submit").addEventListener("click", submitConfirm);
  $("confirm-dialog").addEventListener("click", (event) => {
    if (event.target === $("confirm-dialog")) settleConfirm(null);
  });
  $("confirm-input").addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      $("confirm-submit").click();
    }
  });
}

function bindChatView() {
  $("open-drawer").addEventListener("click", () => setDrawerOpen(true));
  $("backdrop").addEventListener("click", () => setDrawerOpen(false));
  $("new-chat").addEventListener("click", () => {
    Promise.resolve().then(newChat).catch((err) => {
      $("chat-error").textContent = failureText(err);
    });
  });
}

function bindUnavailableView() {
  $("local-engine-retry").addEventListener("click", () => {
    retryCorvelService();
  });
}

removeServiceWorkers();
if (IS_DESKTOP) {
  $("local-engine-support").setAttribute("href", DESKTOP_SUPPORT_PAGE);
  document.addEventListener("click", routeLinkClick);
}
bindDialogs();
bindChatView();
bindUnavailableView();
document.addEventListener("keydown", onDocumentKeydown);
drawerQuery.addEventListener("change", syncDrawer);
syncDrawer();
setInterval(monitorCorvelService, HEALTH_PROBE_INTERVAL_MS);
bootApplication();
