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
 *      Settings             openSettings, loadUsage, loadMfaStatus, accountPassword, usageDate,
 *                           maybeOpenDeviceApproval
 *      Administration       openAdmin, openAccount, openUserChat, openModes, openHealth, when,
 *                           reportReasonLabel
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
  leaveSecurityPage();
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
/* Settings, usage, security and device approval                                              */
/* ------------------------------------------------------------------------------------------ */

const SETTINGS_PAGES = IS_DESKTOP ? ["account", "usage", "security", "desktop"] : ["account", "usage", "security"];
let settingsPage = "account";
// The recovery codes on the card, kept for the copy button only (never stored).
let shownRecoveryCodes = [];

// A finite number, or the fallback.
function numberOr(value, fallback = 0) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

function usageDate(value) {
  const date = new Date(value);
  if (value === null || value === undefined || value === "" || Number.isNaN(date.getTime())) return "";
  return date.toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}

function announce(text) {
  $("chat-announcer").textContent = text;
}

function openSettings(page) {
  const wasNarrowDrawer = drawerIsOpen() && drawerQuery.matches;
  setDrawerOpen(false, { restoreFocus: false });
  if (wasNarrowDrawer) $("open-drawer").focus();
  const user = isPlainObject(state.user) ? state.user : {};
  const entitlement = isPlainObject(state.entitlement) ? state.entitlement : {};
  $("s-email").textContent = user.email || "—";
  $("s-plan").textContent = entitlement.isPro
    ? "Full access"
    : "Free · " + numberOr(entitlement.freeMessagesRemaining) + "/15 left";
  $("s-delete").textContent = "Delete account";
  $("s-name").value = typeof user.displayName === "string" ? user.displayName : "";
  $("s-error").textContent = "";
  const admin = user.isAdmin === true;
  for (const id of ["s-admin-section", "s-admin", "s-health", "s-models"]) $(id).classList.toggle("hidden", !admin);
  $("s-tab-desktop").classList.toggle("hidden", !IS_DESKTOP);
  activateSettingsPage(SETTINGS_PAGES.includes(page) ? page : "account");
  openModal("settings");
}

function closeSettings(options) {
  leaveSecurityPage();
  closeModal("settings", options);
}

function activateSettingsPage(page, { focus = false } = {}) {
  if (settingsPage === "security" && page !== "security") leaveSecurityPage();
  settingsPage = page;
  for (const p of ["account", "usage", "security", "desktop"]) {
    const tab = $("s-tab-" + p);
    const chosen = p === page;
    tab.classList.toggle("active", chosen);
    tab.setAttribute("aria-selected", chosen ? "true" : "false");
    tab.tabIndex = chosen ? 0 : -1;
    $("s-panel-" + p).classList.toggle("hidden", !chosen);
  }
  if (focus) $("s-tab-" + page).focus();
  if (page === "usage") loadUsage();
  else if (page === "security") loadMfaStatus();
  else if (page === "desktop") refreshDesktopControl();
}

function onSettingsTabKeydown(event) {
  const tab = event.target instanceof Element ? event.target.closest(".settings-tab") : null;
  if (!tab) return;
  const index = SETTINGS_PAGES.indexOf(tab.id.slice("s-tab-".length));
  const count = SETTINGS_PAGES.length;
  let next = null;
  if (event.key === "ArrowRight" || event.key === "ArrowDown") next = (index + 1) % count;
  else if (event.key === "ArrowLeft" || event.key === "ArrowUp") next = (index - 1 + count) % count;
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = count - 1;
  if (next === null) return;
  event.preventDefault();
  activateSettingsPage(SETTINGS_PAGES[next], { focus: true });
}

// A failure's text; a session answer that lacks a part reads as the generic failure.
function settingsFailure(err, fallback) {
  if (err instanceof ApiError && err.code === "invalid_session") return GENERIC_FAILURE;
  return failureText(err, fallback);
}

// Usage page

async function loadUsage() {
  const button = $("s-usage-refresh");
  button.disabled = true;
  $("s-usage-error").textContent = "";
  if (!state.usage) renderUsage();
  try {
    state.usage = await request("/billing/usage");
    renderUsage();
  } catch (err) {
    $("s-usage-error").textContent = failureText(err, "Couldn't load usage right now.");
  } finally {
    button.disabled = false;
  }
}

function renderUsage() {
  const usage = isPlainObject(state.usage) ? state.usage : {};
  const credits = isPlainObject(usage.credits) ? usage.credits : null;
  if (!credits) {
    $("s-usage-summary").innerHTML = '<p class="loading-row">Loading usage…</p>';
    $("s-usage-activity").innerHTML = "";
    return;
  }
  const unit = credits.unit === "answer" ? "answer" : "credit";
  const unlimited = credits.unlimited === true || credits.balance === null;
  const balance = Math.max(0, numberOr(credits.balance));
  const value = unlimited ? "Unlimited" : String(balance);
  const label = unlimited ? "Full access" : unit + (balance === 1 ? "" : "s") + " available";
  $("s-usage-summary").innerHTML =
    `<div class="usage-balance"><span class="usage-balance-icon">${iconSvg("activity")}</span>` +
    `<strong class="usage-balance-value">${esc(value)}</strong><span class="usage-balance-label">${esc(label)}</span></div>` +
    '<div class="usage-figures">' +
    `<div class="usage-figure"><b>${esc(numberOr(credits.granted))}</b><span>Granted</span></div>` +
    `<div class="usage-figure"><b>${esc(numberOr(credits.spent))}</b><span>Used</span></div>` +
    `<div class="usage-figure"><b>${esc(credits.purchasable === true ? "Available" : "Not available yet")}</b><span>Purchases</span></div>` +
    "</div>";
  const rows = (Array.isArray(usage.activity) ? usage.activity : []).filter(isPlainObject).map((row) => {
    const amount = numberOr(row.amount);
    const reason = row.reason || row.kind || "Corvel usage";
    return `<div class="usage-row"><span class="usage-reason">${esc(reason)}</span>` +
      `<span class="usage-time">${esc(usageDate(row.createdAt))}</span>` +
      `<span class="usage-amount ${amount < 0 ? "spent" : "granted"}">${esc((amount > 0 ? "+" : "") + amount)}</span></div>`;
  });
  $("s-usage-activity").innerHTML = rows.length ? rows.join("") : '<p class="loading-row">No usage activity yet.</p>';
}

// Security page

async function loadMfaStatus() {
  $("s-mfa-error").textContent = "";
  try {
    const status = await request("/auth/mfa/status");
    state.mfa = isPlainObject(status) ? status : null;
    renderMfa();
  } catch (err) {
    $("s-mfa-error").textContent = failureText(err, "Couldn't check security right now.");
  }
}

function renderMfa() {
  const card = $("s-mfa-status");
  const running = Boolean(state.mfaEnrollment);
  if (!state.mfa) {
    card.classList.remove("enabled");
    card.innerHTML = '<p class="loading-row">Checking security…</p>';
    $("s-mfa-setup").classList.add("hidden");
    $("s-mfa-actions").classList.add("hidden");
    $("s-mfa-enrollment").classList.toggle("hidden", !running);
    return;
  }
  const available = state.mfa.available !== false;
  const enabled = state.mfa.enabled === true;
  const heading = enabled ? "Authenticator is on" : available ? "Authenticator is off" : "Authenticator is unavailable";
  const text = enabled
    ? numberOr(state.mfa.recoveryCodesRemaining) + " recovery codes remaining."
    : available ? "Add an optional code at sign-in for another layer of security." : "This server does not offer authenticator security yet.";
  card.classList.toggle("enabled", enabled);
  card.innerHTML = `<span class="security-icon">${iconSvg(enabled ? "shield-check" : "lock-keyhole")}</span>` +
    `<div class="security-text"><h3>${esc(heading)}</h3><p>${esc(text)}</p></div>`;
  $("s-mfa-setup").classList.toggle("hidden", !(available && !enabled && !running));
  $("s-mfa-actions").classList.toggle("hidden", !enabled);
  $("s-mfa-enrollment").classList.toggle("hidden", !running);
}

// The non-empty string codes of an answer.
function usableCodes(codes) {
  return (Array.isArray(codes) ? codes : []).filter((code) => typeof code === "string" && code !== "");
}

function showRecoveryCodes(codes) {
  shownRecoveryCodes = usableCodes(codes);
  $("s-mfa-recovery-codes").innerHTML = shownRecoveryCodes.map((code) => `<li><code>${esc(code)}</code></li>`).join("");
  $("s-mfa-recovery").classList.toggle("hidden", shownRecoveryCodes.length === 0);
  $("s-mfa-copy-recovery").textContent = "Copy recovery codes";
}

function endMfaSetup() {
  state.mfaEnrollment = null;
  $("s-mfa-secret").textContent = "";
  $("s-mfa-code").value = "";
  $("s-mfa-copy").textContent = "Copy";
}

// The setup key and the recovery codes leave the page with the security page and at sign-out.
function leaveSecurityPage() {
  endMfaSetup();
  showRecoveryCodes([]);
  renderMfa();
}

function accountPassword(title, message) {
  if (!isPlainObject(state.user) || state.user.hasPassword !== true) return Promise.resolve(undefined);
  return askUser({
    title, message, label: "Password", placeholder: "Enter your Corvel password", type: "password",
    requireNonEmpty: true, confirmText: "Continue",
  });
}

async function startMfaSetup() {
  const password = await accountPassword("Add an authenticator?", "Confirm your password before Corvel creates a new setup key.");
  if (password === null) return;
  const button = $("s-mfa-setup");
  button.disabled = true;
  $("s-mfa-error").textContent = "";
  try {
    const answer = await request("/auth/mfa/setup", { method: "POST", body: password ? { password } : {} });
    const enrollment = isPlainObject(answer) ? answer : {};
    state.mfaEnrollment = enrollment;
    $("s-mfa-secret").textContent = typeof enrollment.secret === "string" ? enrollment.secret : "";
    $("s-mfa-code").value = "";
    $("s-mfa-copy").textContent = "Copy";
    showRecoveryCodes([]);
    renderMfa();
    $("s-mfa-code").focus();
  } catch (err) {
    $("s-mfa-error").textContent = failureText(err, "Couldn't start authenticator setup.");
  } finally {
    button.disabled = false;
  }
}

async function enableMfa(event) {
  if (event) event.preventDefault();
  if (!state.mfaEnrollment) return;
  const button = $("s-mfa-enable");
  button.disabled = true;
  $("s-mfa-error").textContent = "";
  try {
    const answer = await request("/auth/mfa/enable", { method: "POST", body: { code: $("s-mfa-code").value.trim() } });
    const result = isPlainObject(answer) ? answer : {};
    // A complete new session is adopted; a partial one is not, yet the codes are shown, once.
    if (result.accessToken && isSessionAnswer(result)) adopt(result);
    const codes = usableCodes(result.recoveryCodes);
    endMfaSetup();
    state.mfa = { ...(state.mfa || {}), available: true, enabled: true, recoveryCodesRemaining: codes.length, currentSessionVerified: true };
    renderMfa();
    showRecoveryCodes(codes);
    announce("Authenticator security turned on.");
  } catch (err) {
    $("s-mfa-error").textContent = settingsFailure(err, "That code didn't work. Try the current code.");
    $("s-mfa-code").select();
  } finally {
    button.disabled = false;
  }
}

async function copyText(button, text) {
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = "Copied";
  } catch {
    button.textContent = "Select and copy";
  }
}

async function regenerateRecoveryCodes() {
  const code = await askUser({
    title: "Create new recovery codes?", message: "Your existing recovery codes will stop working.",
    label: "Current authenticator code", placeholder: "000000", type: "text", requireNonEmpty: true,
    confirmText: "Create new codes",
  });
  if (code === null) return;
  $("s-mfa-error").textContent = "";
  try {
    const answer = await request("/auth/mfa/recovery-codes", { method: "POST", body: { code: code.trim() } });
    const codes = usableCodes(isPlainObject(answer) ? answer.recoveryCodes : null);
    showRecoveryCodes(codes);
    state.mfa = { ...(state.mfa || {}), recoveryCodesRemaining: codes.length };
    renderMfa();
  } catch (err) {
    $("s-mfa-error").textContent = failureText(err, "Couldn't create new recovery codes.");
  }
}

async function disableMfa() {
  const code = await askUser({
    title: "Remove your authenticator?", message: "New sign-ins will no longer require an authenticator code.",
    label: "Current authenticator or recovery code", placeholder: "Enter a code", type: "text", requireNonEmpty: true,
    confirmText: "Continue", danger: true,
  });
  if (code === null) return;
  const password = await accountPassword("Confirm removal", "Enter your password to remove authenticator security.");
  if (password === null) return;
  $("s-mfa-error").textContent = "";
  try {
    const body = { code: code.trim() };
    if (password) body.password = password;
    const answer = await request("/auth/mfa/disable", { method: "POST", body });
    if (isPlainObject(answer) && answer.accessToken) adopt(answer);
    state.mfa = { available: true, enabled: false, recoveryCodesRemaining: 0, currentSessionVerified: true };
    endMfaSetup();
    showRecoveryCodes([]);
    renderMfa();
    announce("Authenticator security removed.");
  } catch (err) {
    $("s-mfa-error").textContent = settingsFailure(err, "Couldn't remove authenticator security.");
  }
}

// Account page

async function saveDisplayName() {
  $("s-error").textContent = "";
  try {
    const answer = await request("/auth/me", { method: "PATCH", body: { displayName: $("s-name").value.trim() } });
    if (!isPlainObject(answer) || !isPlainObject(answer.user)) throw new ApiError(200, "invalid_account", GENERIC_FAILURE, undefined, false);
    state.user = answer.user;
    renderWho();
    closeSettings();
  } catch (err) {
    $("s-error").textContent = failureText(err);
  }
}

async function deleteAccount() {
  const password = await askUser({
    title: "Delete your Corvel account?",
    message: "This permanently deletes your account, every chat, and every message. It cannot be undone.",
    label: "Password", placeholder: "Enter your password", type: "password", requireNonEmpty: true,
    confirmText: "Delete permanently", danger: true,
  });
  if (password === null) return;
  $("s-error").textContent = "";
  try {
    await request("/auth/me", { method: "DELETE", body: { password } });
  } catch (err) {
    $("s-error").textContent = failureText(err);
    return;
  }
  closeSettings({ restoreFocus: false });
  signOutLocal();
  if (IS_DESKTOP) await boot();
}

// Device approval

function deviceCodeNeeded() {
  return isPlainObject(state.mfa) && state.mfa.enabled === true && state.mfa.currentSessionVerified !== true;
}

async function maybeOpenDeviceApproval() {
  if (!DEVICE_REQUEST_ID || !state.user || needsEmailVerification(state.user)) return;
  state.deviceRequest = null;
  openModal("device-approval");
  $("device-error").textContent = "";
  $("device-deny").textContent = "Not now";
  $("device-mfa-code").value = "";
  $("device-mfa-field").classList.add("hidden");
  renderDeviceRequest();
  const id = encodeURIComponent(DEVICE_REQUEST_ID);
  const [requested, status] = await Promise.allSettled([request("/auth/device/" + id), request("/auth/mfa/status")]);
  if (status.status === "fulfilled" && isPlainObject(status.value)) state.mfa = status.value;
  if (requested.status === "rejected" || !isPlainObject(requested.value) || !isPlainObject(requested.value.request)) {
    const err = requested.status === "rejected" ? requested.reason : null;
    $("device-details").innerHTML = `<span class="device-icon">${iconSvg("triangle-alert")}</span>` +
      "<div><strong>Request unavailable</strong><p>Start a new connection from the installed app.</p></div>";
    $("device-error").textContent = failureText(err, "This device request is invalid or has expired.");
    $("device-approve").disabled = true;
    return;
  }
  state.deviceRequest = requested.value;
  $("device-mfa-field").classList.toggle("hidden", !deviceCodeNeeded());
  renderDeviceRequest();
}

function renderDeviceRequest() {
  const approve = $("device-approve");
  if (!state.deviceRequest) {
    $("device-details").innerHTML = '<p class="loading-row">Checking this request…</p>';
    approve.disabled = true;
    approve.textContent = "Approve device";
    return;
  }
  const req = state.deviceRequest.request;
  const terminal = req.client === "terminal";
  const client = terminal ? "Corvel Terminal" : "Corvel Desktop";
  const status = req.status || "pending";
  const expires = usageDate(req.expiresAt);
  const user = isPlainObject(state.user) ? state.user : {};
  const who = user.email || user.displayName || "your Corvel account";
  const note = status === "pending" ? "Signed in as " + who + "."
    : status === "approved" ? "This device is already approved." : "This connection request is no longer active.";
  $("device-details").innerHTML = `<span class="device-icon">${iconSvg(terminal ? "terminal" : "laptop")}</span>` +
    `<div><strong>${esc(req.deviceName || client)}</strong>` +
    `<p class="device-meta">${esc(client)}${expires ? " · expires " + esc(expires) : ""}</p>` +
    `<p>${esc(note)}</p></div>`;
  approve.disabled = status !== "pending";
  approve.textContent = status === "pending" ? "Approve device" : status === "approved" ? "Approved" : "Unavailable";
}

async function approveDevice() {
  if (!DEVICE_REQUEST_ID) return;
  const field = $("device-mfa-field");
  const code = $("device-mfa-code").value.trim();
  if (!field.classList.contains("hidden") && code === "") {
    $("device-error").textContent = "Enter the current authenticator code to approve this device.";
    $("device-mfa-code").focus();
    return;
  }
  const button = $("device-approve");
  button.disabled = true;
  $("device-error").textContent = "";
  const body = code && !field.classList.contains("hidden") ? { mfaCode: code } : {};
  const id = DEVICE_REQUEST_ID;
  try {
    try {
      await request("/auth/device/" + encodeURIComponent(id) + "/approve", { method: "POST", body });
    } catch (err) {
      if (!(err instanceof ApiError) || err.status !== 404) throw err;
      await request("/auth/device/approve", { method: "POST", body: { device: id, ...body } });
    }
  } catch (err) {
    $("device-error").textContent = failureText(err, "Couldn't approve this device.");
    button.disabled = false;
    return;
  }
  if (isPlainObject(state.deviceRequest) && isPlainObject(state.deviceRequest.request)) {
    state.deviceRequest = { ...state.deviceRequest, request: { ...state.deviceRequest.request, status: "approved" } };
  }
  renderDeviceRequest();
  $("device-details").insertAdjacentHTML("beforeend",
    '<div class="device-connected" role="status"><strong>Connected</strong><p>You can return to the installed Corvel app.</p></div>');
  $("device-deny").textContent = "Done";
  field.classList.add("hidden");
  cleanDeviceAddress();
}

// Removes the device request from the address in place; path, other parameters and fragment stay.
function cleanDeviceAddress() {
  const url = new URL(location.href);
  url.searchParams.delete("device");
  url.searchParams.delete("deviceRequest");
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
}

function closeDeviceApproval() {
  closeModal("device-approval");
  cleanDeviceAddress();
}

function bindSettings() {
  for (const id of ["open-settings", "open-settings-mobile"]) $(id).addEventListener("click", () => openSettings("account"));
  $("quota").addEventListener("click", () => openSettings("usage"));
  $("s-close").addEventListener("click", leaveSecurityPage);
  $("settings").addEventListener("click", (event) => {
    if (event.target === $("settings")) closeSettings();
  });
  for (const page of ["account", "usage", "security", "desktop"]) {
    $("s-tab-" + page).addEventListener("click", () => activateSettingsPage(page));
  }
  document.querySelector("#settings [role=tablist]").addEventListener("keydown", onSettingsTabKeydown);
  $("s-usage-refresh").addEventListener("click", () => loadUsage());
  $("s-mfa-setup").addEventListener("click", () => startMfaSetup());
  $("s-mfa-enable-form").addEventListener("submit", enableMfa);
  $("s-mfa-copy").addEventListener("click", () => copyText($("s-mfa-copy"), $("s-mfa-secret").textContent));
  $("s-mfa-copy-recovery").addEventListener("click", () => copyText($("s-mfa-copy-recovery"), shownRecoveryCodes.join("\n")));
  $("s-mfa-regenerate").addEventListener("click", () => regenerateRecoveryCodes());
  $("s-mfa-disable").addEventListener("click", () => disableMfa());
  $("s-save").addEventListener("click", () => saveDisplayName());
  $("s-signout").addEventListener("click", () => {
    closeSettings();
    signOut();
  });
  $("s-delete").addEventListener("click", () => deleteAccount());
  $("device-approve").addEventListener("click", () => approveDevice());
  $("device-deny").addEventListener("click", closeDeviceApproval);
  $("device-close").addEventListener("click", cleanDeviceAddress);
  $("device-approval").addEventListener("click", (event) => {
    if (event.target === $("device-approval")) closeDeviceApproval();
  });
}

/* ------------------------------------------------------------------------------------------ */
/* Administration                                                                             */
/* ------------------------------------------------------------------------------------------ */

const REPORT_REASON_LABELS = {
  harmful_or_unsafe: "Harmful or unsafe",
  hate_or_harassment: "Hate or harassment",
  sexual_content: "Sexual content",
  self_harm: "Self-harm content",
  illegal_or_dangerous: "Illegal or dangerous instructions",
  privacy: "Privacy concern",
  other: "Something else",
};
const MODEL_STATUS_TAGS = { released: "success", proposed: "brand", evaluating: "warning", training: "warning", failed: "danger" };
const HEALTH_STATUS_TAGS = { ok: "success", watch: "warning", act: "danger" };
const FINDING_SEVERITY_TAGS = { critical: "danger", warn: "warning" };

let acctId = null;

function ownTag(table, key) {
  return typeof key === "string" && Object.hasOwn(table, key) ? table[key] : "";
}

function statusTag(text, kind = "") {
  return `<span class="status-tag${kind ? " " + kind : ""}">${esc(text)}</span>`;
}

// A short age of a date text (markup).
function when(value) {
  const time = value ? new Date(value).getTime() : NaN;
  if (Number.isNaN(time)) return statusTag("never");
  const minutes = Math.floor((Date.now() - time) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return minutes + "m";
  if (minutes < 1440) return Math.floor(minutes / 60) + "h";
  return Math.floor(minutes / 1440) + "d";
}

function reportReasonLabel(reason) {
  return ownTag(REPORT_REASON_LABELS, reason) || "Reported answer";
}

function listOf(value) {
  return (Array.isArray(value) ? value : []).filter(isPlainObject);
}

function plural(count, word) {
  return count + " " + word + (count === 1 ? "" : "s");
}

function adminFailure(err) {
  return failureText(err);
}

// All accounts

async function openAdmin() {
  openModal("admin");
  $("a-error").textContent = "";
  $("a-list").innerHTML = '<p class="loading-row">Loading accounts…</p>';
  try {
    const answer = await request("/auth/admin/accounts");
    const stats = isPlainObject(answer) && isPlainObject(answer.stats) ? answer.stats : {};
    $("a-stats").textContent = numberOr(stats.total) + " accounts · " + numberOr(stats.verified) + " verified · " +
      numberOr(stats.pro) + " with full access · " + numberOr(stats.activeToday) + " active today · " +
      numberOr(stats.activeThisWeek) + " this week";
    const rows = listOf(answer && answer.accounts).map((a) => {
      const tags = (a.isAdmin === true ? " " + statusTag("admin", "brand") : "") +
        (a.banned === true ? " " + statusTag("banned", "danger") : "") +
        (a.emailVerified === true ? "" : " " + statusTag("unverified", "warning"));
      const reports = numberOr(a.openReports);
      return `<tr><td><button type="button" class="linkbtn acct" data-user="${esc(a.id)}">${esc(a.email || "—")}</button>${tags}</td>` +
        `<td>${a.plan === "pro" ? statusTag("Full access", "success") : "Free"}</td>` +
        `<td>${esc(a.signIn)}</td><td>${esc(numberOr(a.chats))}</td><td>${esc(numberOr(a.messages))}</td>` +
        `<td>${reports > 0 ? statusTag(reports + " open", "danger") : statusTag("none")}</td>` +
        `<td>${when(a.lastActive)}</td><td>${when(a.joined)}</td></tr>`;
    });
    $("a-list").innerHTML = '<div class="admin-table-wrap"><table class="admin-table"><thead><tr>' +
      ["Email", "Plan", "Sign-in", "Chats", "Msgs", "Reports", "Last active", "Joined"].map((c) => `<th>${c}</th>`).join("") +
      `</tr></thead><tbody>${rows.join("")}</tbody></table></div>`;
  } catch (err) {
    $("a-list").innerHTML = "";
    $("a-error").textContent = adminFailure(err);
  }
}

// One account

async function openAccount(userId) {
  acctId = userId;
  closeModal("admin", { restoreFocus: false });
  openModal("account");
  $("ac-error").textContent = "";
  $("ac-body").innerHTML = '<p class="loading-row">Loading account…</p>';
  try {
    const answer = await request("/auth/admin/accounts/" + encodeURIComponent(userId) + "/chats");
    const user = isPlainObject(answer) && isPlainObject(answer.user) ? answer.user : {};
    const chats = listOf(answer && answer.chats);
    $("ac-title").textContent = user.email || "Account";
    $("ac-meta").innerHTML = esc(plural(chats.length, "chat")) + " · joined " + when(user.createdAt) +
      (user.displayName ? " · " + esc(user.displayName) : "");
    $("ac-ban").textContent = "Ban account";
    $("ac-body").innerHTML = chats.length === 0 ? "<p>No chats on this account.</p>" : chats.map((c) => {
      const reports = numberOr(c.reports);
      return `<button type="button" class="chatline" data-chat="${esc(c.id)}"><b>${esc(c.title || "New chat")}</b>` +
        `<span>${esc(numberOr(c.messages))} messages · ${when(c.updated_at)}${reports > 0 ? " · " + esc(plural(reports, "open report")) : ""}</span></button>`;
    }).join("");
  } catch (err) {
    $("ac-body").innerHTML = "";
    $("ac-error").textContent = adminFailure(err);
  }
}

// Back to all accounts; the account dialog shown without an account (never from the list) just closes.
function backToAccounts() {
  const wasOpen = acctId !== null;
  closeModal("account", { restoreFocus: false });
  acctId = null;
  if (wasOpen) openAdmin();
}

async function openUserChat(userId, chatId) {
  const body = $("ac-body");
  const before = body.innerHTML;
  body.innerHTML = '<p class="loading-row">Loading conversation…</p>';
  try {
    const answer = await request("/auth/admin/accounts/" + encodeURIComponent(userId) + "/chats/" + encodeURIComponent(chatId));
    const messages = listOf(answer && answer.messages).map((m) => {
      const role = m.role === "user" ? "user" : "assistant";
      const reported = Boolean(m.report_id);
      const open = m.report_status === "open";
      let html = `<div class="admin-message ${role}"><div class="admin-message-head">${esc(m.role)} · ${when(m.created_at)}` +
        (reported ? " · " + statusTag(String(m.report_status ?? "") + " report", open ? "danger" : "success") : "") + "</div>" +
        `<div class="admin-message-text">${esc(m.content)}</div>`;
      if (reported) {
        html += `<p><b>${esc(reportReasonLabel(m.report_reason))}</b>${m.report_details ? " · " + esc(m.report_details) : ""}</p>`;
        if (open) html += `<button type="button" class="btn secondary report-resolve" data-report="${esc(m.report_id)}">Mark resolved</button>`;
      }
      return html + "</div>";
    });
    body.innerHTML = `<button type="button" class="linkbtn" id="ac-back-list">${iconSvg("arrow-left")} All chats</button>` + messages.join("");
    body.dataset.chat = chatId;
  } catch (err) {
    body.innerHTML = before;
    $("ac-error").textContent = adminFailure(err);
  }
}

async function resolveReport(button) {
  const userId = acctId;
  const chatId = $("ac-body").dataset.chat;
  button.disabled = true;
  try {
    await request("/auth/admin/reports/" + encodeURIComponent(button.dataset.report), { method: "PATCH", body: { status: "resolved" } });
  } catch (err) {
    button.disabled = false;
    $("ac-error").textContent = adminFailure(err);
    return;
  }
  await openUserChat(userId, chatId);
}

async function summariseAccount() {
  if (!acctId) return;
  $("ac-error").textContent = "";
  $("ac-body").innerHTML = '<p class="loading-row">Reading and summarising…</p>';
  try {
    const answer = await request("/auth/admin/accounts/" + encodeURIComponent(acctId) + "/summary", { method: "POST", body: {} });
    const s = isPlainObject(answer) ? answer : {};
    $("ac-body").innerHTML = `<div class="summary-card"><b>Summary of ${esc(numberOr(s.messageCount))} messages</b>` +
      `<p>${esc(s.summary)}</p><small>${esc(s.model || "")}</small></div>` +
      `<button type="button" class="linkbtn" id="ac-back-list">${iconSvg("arrow-left")} All chats</button>`;
  } catch (err) {
    $("ac-error").textContent = adminFailure(err);
    $("ac-body").innerHTML = "";
  }
}

async function banAccount() {
  if (!acctId) return;
  const userId = acctId;
  const reason = await askUser({
    title: "Ban this account?",
    message: "The account will be signed out everywhere and cannot be used again. The reason is private to the operator log.",
    label: "Reason for the ban", placeholder: "Why is this account being banned?", type: "text",
    confirmText: "Ban account", danger: true,
  });
  if (reason === null) return;
  try {
    await request("/auth/admin/accounts/" + encodeURIComponent(userId) + "/ban", { method: "POST", body: { reason } });
    $("ac-error").textContent = "";
    $("ac-ban").textContent = "Banned";
  } catch (err) {
    $("ac-error").textContent = adminFailure(err);
  }
}

async function terminateAccount() {
  if (!acctId) return;
  const userId = acctId;
  const typed = await askUser({
    title: "Terminate this account?",
    message: "This permanently deletes the account, every chat, and every message. There is no undo.",
    label: "Type TERMINATE to confirm", placeholder: "TERMINATE", type: "text", requiredValue: "TERMINATE",
    confirmText: "Terminate permanently", danger: true,
  });
  if (typed !== "TERMINATE") return;
  try {
    await request("/auth/admin/accounts/" + encodeURIComponent(userId), { method: "DELETE", body: { reason: "terminated by admin" } });
  } catch (err) {
    $("ac-error").textContent = adminFailure(err);
    return;
  }
  backToAccounts();
}

// Models

function readinessNote(readiness) {
  if (!isPlainObject(readiness)) return "<p>No models yet.</p>";
  const have = Math.max(0, numberOr(readiness.have));
  const need = Math.max(0, numberOr(readiness.need));
  const ready = have >= need;
  const percent = need > 0 ? Math.min(100, Math.round((have / need) * 100)) : 100;
  return '<div class="summary-card readiness"><p>No models yet. Training needs <b>' + esc(need) +
    "</b> swarm answers scoring 7.0+, and the brain has <b>" + esc(have) + "</b>" +
    (ready ? "" : " — " + esc(need - have) + " to go") + ".</p>" +
    `<div class="progress" role="progressbar" aria-valuenow="${esc(have)}" aria-valuemin="0" aria-valuemax="${esc(need)}">` +
    `<div class="progress-fill" style="width: ${percent}%"></div></div>` +
    "<p>" + (ready ? "Enough to train on. Cost is estimated before anything is submitted."
      : "The swarm writes these itself and stops each day when it hits its round budget, so this can sit still for hours and be working fine.") +
    "</p></div>";
}

async function openModes() {
  openModal("modes");
  $("md-error").textContent = "";
  await loadModels();
}

async function loadModels() {
  $("md-body").innerHTML = '<p class="loading-row">Loading models…</p>';
  let answer;
  try {
    answer = await request("/auth/admin/models");
  } catch (err) {
    $("md-body").innerHTML = "";
    $("md-error").textContent = adminFailure(err);
    return;
  }
  const info = isPlainObject(answer) ? answer : {};
  const models = listOf(info.models);
  const pending = models.find((m) => ["training", "evaluating", "proposed"].includes(m.status));
  let status = "Answers are coming from <b>" + esc(info.serving || "—") + "</b>. ";
  if (pending && pending.status === "proposed") status += "A challenger won <b>" + esc(numberOr(pending.winRate)) + "%</b> of head-to-heads and is waiting on you.";
  else if (pending) status += "A challenger is <b>" + esc(pending.status) + "</b>.";
  else status += (info.enabled ? "Looking for the next one every " + esc(numberOr(info.pollMinutes)) + "min" : "Engine off") +
    " · a challenger needs <b>" + esc(numberOr(info.winThreshold)) + "%</b> of head-to-heads.";
  $("md-status").innerHTML = status;
  $("md-body").innerHTML = models.length === 0 ? readinessNote(info.readiness) : models.map((m) => {
    const id = esc(m.modelId || m.baseModel);
    let html = `<div class="model-row"><div><b>${id}</b> ${statusTag(m.status, ownTag(MODEL_STATUS_TAGS, m.status))}`;
    if (m.winRate !== undefined && m.winRate !== null) html += " " + statusTag(numberOr(m.winRate) + "% wins", "council");
    if (m.status === "proposed") html += ` <button type="button" class="linkbtn model-release" data-model="${esc(m.modelId)}">Release</button>`;
    if (m.status === "proposed" || m.status === "released") html += ` <button type="button" class="linkbtn model-retire" data-model="${esc(m.modelId)}">Retire</button>`;
    html += `</div><p>trained on ${esc(numberOr(m.trainingExamples))} swarm answers${m.incumbent ? " · versus " + esc(m.incumbent) : ""}</p>`;
    if (typeof m.verdict === "string" && m.verdict && !m.verdict.startsWith("{")) html += `<p>${esc(m.verdict)}</p>`;
    if (m.error) html += `<p class="inline-error">${esc(m.error)}</p>`;
    return html + "</div>";
  }).join("");
}

// A release or retirement that fails shows its message in the panel's error line.
async function releaseModel(modelId) {
  const confirmed = await askUser({
    title: "Release this model?", message: "Every answer in Corvel will come from this model until another one is released.",
    confirmText: "Release model", danger: true,
  });
  if (confirmed !== true) return;
  await modelAction(modelId, "release");
}

async function modelAction(modelId, action) {
  $("md-error").textContent = "";
  try {
    await request("/auth/admin/models/" + encodeURIComponent(modelId) + "/" + action, { method: "POST", body: {} });
  } catch (err) {
    $("md-error").textContent = adminFailure(err);
    return;
  }
  await loadModels();
}

async function trainModel() {
  const button = $("md-run");
  button.disabled = true;
  button.textContent = "Checking readiness…";
  $("md-error").textContent = "";
  try {
    const answer = await request("/auth/admin/models/train", { method: "POST", body: {} });
    await loadModels();
    if (!isPlainObject(answer) || answer.started !== true) {
      $("md-error").textContent = isPlainObject(answer) && typeof answer.reason === "string" && answer.reason ? answer.reason : "Training did not start.";
    }
  } catch (err) {
    $("md-error").textContent = adminFailure(err);
  } finally {
    button.disabled = false;
    button.textContent = "Train the next model";
  }
}

// Site health

async function openHealth() {
  openModal("health");
  $("h-error").textContent = "";
  $("h-body").innerHTML = '<p class="loading-row">Loading site health…</p>';
  let answer;
  try {
    answer = await request("/auth/admin/sentinel");
  } catch (err) {
    $("h-body").innerHTML = "";
    $("h-error").textContent = adminFailure(err);
    return;
  }
  const info = isPlainObject(answer) ? answer : {};
  const assessment = isPlainObject(info.lastAssessment) ? info.lastAssessment : null;
  if (info.running) {
    const level = assessment && typeof assessment.status === "string" && assessment.status ? assessment.status : "ok";
    $("h-status").innerHTML = statusTag(level.toUpperCase(), ownTag(HEALTH_STATUS_TAGS, level)) + " · watching for " +
      when(info.startedAt) + " · " + esc(numberOr(info.cycles)) + " checks · every " + esc(numberOr(info.intervalSeconds)) + "s";
  } else {
    $("h-status").innerHTML = statusTag("Not running", "danger");
  }
  let html = "";
  if (assessment) {
    html += `<div class="summary-card"><b>Analyst assessment</b><p>${esc(assessment.summary)}</p>` +
      listOf(assessment.concerns).map((c) => `<p><b>${esc(c.title)}</b> ${esc(c.why)} Recommended: ${esc(c.action)}</p>`).join("") +
      `<small>${esc(assessment.model || "")} · ${when(assessment.at)}</small></div>`;
  }
  const report = isPlainObject(info.lastReport) ? info.lastReport : null;
  const metrics = report && isPlainObject(report.metrics) ? report.metrics : null;
  if (metrics) {
    const liveInfo = isPlainObject(report.live) ? report.live : {};
    const card = (value, label, error = false) => `<div class="metric-card${error ? " error" : ""}"><b>${esc(value)}</b><span>${esc(label)}</span></div>`;
    const errors = numberOr(metrics.errors5xx);
    html += '<div class="metric-grid">' + card(numberOr(metrics.requests), "requests / " + numberOr(metrics.windowMinutes) + "min") +
      card(numberOr(metrics.p95Ms) + "ms", "p95 latency") + card(errors, "server errors", errors !== 0) +
      card(numberOr(metrics.rateLimited429), "rate limited") + card(numberOr(liveInfo.connections), "live connections") + "</div>";
  }
  const open = listOf(info.findings).filter((f) => !f.resolved_at);
  html += "<h3>Open findings</h3>" + (open.length === 0 ? "<p>Nothing wrong right now.</p>" : open.map((f) =>
    `<div class="finding-row"><b>${esc(f.title)}</b> ${statusTag(f.severity, ownTag(FINDING_SEVERITY_TAGS, f.severity))}` +
    ` · ${esc(f.area)} · since ${when(f.first_seen)}<p>${esc(f.detail)}</p></div>`).join(""));
  $("h-body").innerHTML = html;
}

function bindAdministration() {
  $("s-admin").addEventListener("click", () => { closeSettings({ restoreFocus: false }); openAdmin(); });
  $("s-health").addEventListener("click", () => { closeSettings({ restoreFocus: false }); openHealth(); });
  $("s-models").addEventListener("click", () => { closeSettings({ restoreFocus: false }); openModes(); });
  $("a-list").addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("button.acct") : null;
    if (button) openAccount(button.dataset.user);
  });
  $("ac-body").addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const chat = target.closest("button.chatline");
    if (chat && acctId) return void openUserChat(acctId, chat.dataset.chat);
    if (target.closest("#ac-back-list") && acctId) return void openAccount(acctId);
    const resolve = target.closest("button.report-resolve");
    if (resolve) resolveReport(resolve);
  });
  // The back button (also pressed by Escape) returns to all accounts.
  $("ac-close").addEventListener("click", backToAccounts);
  $("ac-summary").addEventListener("click", () => summariseAccount());
  $("ac-ban").addEventListener("click", () => banAccount());
  $("ac-kill").addEventListener("click", () => terminateAccount());
  $("md-body").addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const release = target && target.closest("button.model-release");
    if (release) return void releaseModel(release.dataset.model);
    const retire = target && target.closest("button.model-retire");
    if (retire) modelAction(retire.dataset.model, "retire");
  });
  $("md-run").addEventListener("click", () => trainModel());
  for (const id of ["admin", "modes", "health"]) {
    $(id).addEventListener("click", (event) => {
      if (event.target === $(id)) closeModal(id);
    });
  }
}

/* ------------------------------------------------------------------------------------------ */
/* 13. Features built elsewhere                                                               */
/* ------------------------------------------------------------------------------------------ */

function setMode(mode) { state.mode = mode; } // e-mail sign-in fills the form switch
function setUpSocial() {} // Google and Apple sign-in fill the provider buttons and note
function startLive() {} // the live event stream fills the stream loop
function stopLive() {} // the live event stream fills stopping its loop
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
function refreshDesktopControl() {} // the desktop access panel fills its settings page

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
bindSettings();
bindAdministration();
document.addEventListener("keydown", onDocumentKeydown);
drawerQuery.addEventListener("change", syncDrawer);
syncDrawer();
setInterval(monitorCorvelService, HEALTH_PROBE_INTERVAL_MS);
bootApplication();
