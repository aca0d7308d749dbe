/*
 * Corvel web interface: one classic script shared by the hosted website and the desktop window.
 *
 * Contents, in boot order:
 *   1. Constants            IS_DESKTOP, CONFIG, API, STORE, URL_PARAMS, DEVICE_REQUEST_ID, fixed texts,
 *                           and the generic helpers $, delay, nonEmptyString, numberOr, hasId, sameId
 *   2. State                state and its companions desktopUpdates, desktopControl, live, tools;
 *                           the session scope, onSessionStart, onSessionEnd; PageAction
 *   3. Native bridge        nativeInvoke, nativeListen (desktop only)
 *   4. Safe rendering       announce, esc, iconSvg, markdown, markdownStretch, markdownSettle
 *   5. Hosted API client    ApiError, ServiceUnavailableError, publicErrorMessage, retryAfterMs,
 *                           callApi, sendCall, request, requestAhead, sendAhead, takeAnswer,
 *                           isSessionAnswer, setApiSession, refreshSession, logOutSession,
 *                           createFrameReader
 *   6. Service health       checkCorvelService, serviceUnavailable, unavailableFor,
 *                           checkServiceAfter, whenServiceAnswers, updateEngineUI,
 *                           setServiceReachable, setCapabilitiesReady, monitorCorvelService
 *   7. Session              loadSession, saveSession, takeStoredRenewal, checkStoredPair,
 *                           onStoredSessionChange, setUser, setEntitlement, adopt, finishSignIn,
 *                           enterSession, signOut, signOutLocal
 *   8. Views                show, route, renderWho
 *   9. Drawer               setDrawerOpen, syncDrawer
 *  10. Dialogs              openModal, closeModal, topModal, askUser
 *  11. Keys and links       onDocumentKeydown, routeLinkClick
 *  12. Boot                 startSession, boot, bootFromStorage, bootSession, retryCorvelService,
 *                           bootApplication
 *  13. E-mail sign-in       setMode, requiresMfa, showForgot, the sign-in, code and reset forms
 *  14. Google, Apple and    setUpSocial, setUpGoogle, setUpApple, loadScript, socialSignIn, endDeviceSignIn,
 *      device sign-in       startDesktopSocialSignIn, base64Url, renderGoogleFallback, googleButtonWidth
 *  15. Live event stream    startLive, stopLive, liveLoop, readEventStream, LIVE_TRANSITIONS,
 *                           applyLiveEvent, rereadOnceReachable, resync, bindLiveTriggers
 *  16. Chats and projects   renderProjects, renderChats, selectProject, putChat, dropChat,
 *                           putProject, dropProject, requestChats, loadChats, requestProjects,
 *                           loadProjects, the project editor, requestFirstPage, openChat, newChat,
 *                           history paging
 *  17. Transcript           putMessage, showMessages, addMessages, placeMessage, removeMessage,
 *                           renderMessage, renderThread, drawMessageBlocks, renderMessageChange,
 *                           the runs of blocks, copyAnswer, scrollDown, updateStreaming,
 *                           drawStreamingAnswer, drawAnswerBody
 *  18. Sending              send, framePayload, councilProgress, councilResultLabel,
 *                           renderQuota, setSending, cancelActiveAnswer, renderAnswerElsewhere,
 *                           readAnswerStream, redrawAfterAnswer
 *  19. Machine activity     safeMachineActionId, safeMachineText, the card list operations,
 *                           renderMachineActivity, applyMachineEvent, bindMachineDecisions,
 *                           decideMachineAction
 *  20. Desktop agent loop   normalizeDesktopVisualRequest, desktopShownCommand, waitForDesktopPoll,
 *                           runNativeDesktopAgent
 *  21. Answer modes         loadModes, renderModeBar
 *  22. Virtual machine      machineNextStep, renderMachine, loadMachine, openMachine, machineAction,
 *                           the four machine requests, checkout memory, handleMachineCheckoutReturn,
 *                           machineMenuNote
 *  23. Tools and composer   the + menu, the tool chips, attachments, composer keys and growth
 *  24. Settings             openSettings, loadUsage, loadMfaStatus, accountPassword, usageDate,
 *                           maybeOpenDeviceApproval
 *  25. Administration       openAdmin, openAccount, openUserChat, openModes, openHealth, timeAgo,
 *                           reportReasonLabel
 *  26. Desktop updates      formatUpdateBytes, renderDesktopUpdate, renderDesktopUpdateProgress,
 *                           checkDesktopUpdate, installDesktopUpdate, initializeDesktopUpdates
 *  27. Desktop access       desktopMinutes, renderDesktopPermissions, renderDesktopControl,
 *                           refreshDesktopControl, startDesktopControl, requestDesktopPermission,
 *                           stopDesktopControl, initializeDesktopControl
 *  28. Wiring and script evaluation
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
const SESSION_ENDED = "Your session has ended. Sign in again to continue.";
const DEVICE_SIGN_IN_SUBTITLE = "Sign in to approve your new Corvel device.";
const DESKTOP_SUPPORT_PAGE = "/desktop-support.html";

const HEALTH_TIMEOUT_MS = 5000;
const HEALTH_PROBE_INTERVAL_MS = 20000;
const DRAWER_QUERY = "(max-width: 820px)";

const VIEW_IDS = ["view-loading", "view-local-engine", "view-auth", "view-forgot", "view-verify", "view-mfa", "view-chat"];
// Dialogs in document order, each with the close button that Escape presses.
const MODAL_CLOSE_BUTTONS = /** @type {Record<string, string | null>} */ ({
  machine: "vm-close",
  settings: "s-close",
  "project-editor": "project-close",
  "device-approval": "device-close",
  account: "ac-close",
  modes: "md-close",
  health: "h-close",
  admin: "a-close",
  "confirm-dialog": null,
});
const MODAL_IDS = Object.keys(MODAL_CLOSE_BUTTONS);

/**
 * @param {unknown} value
 * @returns {boolean}
 */
function isPlainObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A device-approval request id from the page address: "device", or "deviceRequest" only when
// "device" is absent; 8 to 300 characters of letters, digits, ".", "_", "~" and "-".
/**
 * @param {URLSearchParams} params
 * @returns {string | null}
 */
function deviceRequestIdFrom(params) {
  const raw = params.has("device") ? params.get("device") : params.get("deviceRequest");
  if (raw === null) return null;
  const value = raw.trim();
  return /^[A-Za-z0-9._~-]{8,300}$/.test(value) ? value : null;
}

/**
 * @param {string} id
 * @returns {HTMLElement}
 */
function $(id) {
  return document.getElementById(id);
}

/** @typedef {string | number} Id an id as the service gives it; compared as text */

/**
 * @param {number} ms
 * @returns {Promise<void>}
 */
function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/**
 * @param {unknown} value
 * @returns {value is string}
 */
function nonEmptyString(value) {
  return typeof value === "string" && value !== "";
}

/**
 * A finite number, or the fallback.
 * @param {unknown} value
 * @param {number} [fallback]
 * @returns {number}
 */
function numberOr(value, fallback = 0) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/**
 * @param {any} record
 * @returns {record is { id: Id }} whether it is an object with an id
 */
function hasId(record) {
  return isPlainObject(record) && record.id !== undefined && record.id !== null;
}

/**
 * Whether two records carry the same id (ids from the service may be numbers or texts).
 * @param {{ id?: unknown }} a
 * @param {{ id?: unknown }} b
 * @returns {boolean}
 */
function sameId(a, b) {
  return a.id !== undefined && a.id !== null && b.id !== undefined && b.id !== null && String(a.id) === String(b.id);
}

/* ------------------------------------------------------------------------------------------ */
/* 2. State                                                                                   */
/* ------------------------------------------------------------------------------------------ */

/**
 * @returns {AppState["history"]}
 */
function emptyHistory() {
  return { before: null, hasMore: false, loading: false, armed: false, chatId: null };
}

/** @type {AppState} */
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

/**
 * @type {{ initialized: boolean, checkedInBackground: boolean, checking: boolean, installing: boolean,
 *   status: string, info: any, currentVersion: string, automatic: boolean | null, distribution: string | null,
 *   unlisten: (() => void) | null }}
 * `info`: the native check's update record, read defensively (knownUpdate)
 */
const desktopUpdates = {
  initialized: false, checkedInBackground: false, checking: false, installing: false, status: "idle",
  info: null, currentVersion: APP_VERSION, automatic: null, distribution: null, unlisten: null,
};
/**
 * @type {{ initialized: boolean, status: any, permissions: any, unlisten: (() => void) | null, quietStop: boolean }}
 * `status` and `permissions`: the native reports, read defensively
 */
const desktopControl = { initialized: false, status: null, permissions: null, unlisten: null, quietStop: false };
/**
 * @type {{ connectionId: string, controller: AbortController | null, loopPromise: Promise<void> | null,
 *   scope: SessionScope | null, generation: number, lastEventId: number, attempt: number, stopped: boolean,
 *   degraded: boolean }}
 */
const live = {
  connectionId: makeConnectionId(Math.random()),
  controller: null, loopPromise: null, scope: null, generation: 0, lastEventId: 0, attempt: 0, stopped: true, degraded: false,
};
const tools = { webSearch: false, machineControl: false, desktopControl: false };

// Raised by every sign-out: a refresh that began under an older generation is dropped.
let sessionGeneration = 0;
// The desktop device flow running, with the controller that ends it.
/** @type {{ active: boolean, controller: AbortController | null }} */
const desktopDeviceSignIn = { active: false, controller: null };

/* Session scope ----------------------------------------------------------------------------
 * Everything the page does for one signed-in user belongs to that user's session scope, so a
 * sign-out ends all of it at once and nothing of it reaches the next user. There is one current
 * scope. A sign-in (finishSignIn) opens a new one, after ending the scope of a session still
 * held; a renewal of the held session (a refresh, a two-step change that issues new tokens, a
 * renewal stored by another tab) keeps it. Every sign-out, whatever its cause, ends it in
 * signOutLocal and opens the scope of the signed-out page.
 *
 *   const scope = sessionScope();  take the scope when the work starts, before its first wait
 *   request(path, { scope })       every hosted call (request, callApi) carries the current scope
 *                                  unless given one: a sign-out aborts its fetch, and whatever
 *                                  lands after its scope ended, an error answer included,
 *                                  rejects with SessionEndedError (an "AbortError") instead of
 *                                  reaching the caller
 *   scope.signal                   the scope's abort signal, for work that is not a hosted call
 *   scope.link(controller)         aborts the controller too when the scope ends; gives it
 *   scope.unlink(controller)       for a send or a connection that ended: forgets the link (one
 *                                  that its own controller aborted is forgotten by itself)
 *   scope.live                     false once the scope ended
 *   scope.apply(step)              runs step() and gives its result while the scope lives; drops
 *                                  it (gives undefined) once the scope ended. Every step that
 *                                  applies an answer, an event or a native result to `state`
 *                                  or the page goes through it.
 *   onSessionStart(hook)           runs hook() as a sign-in takes its session: a section drops
 *                                  what the signed-out page gathered for it (the sign-in forms)
 *   onSessionEnd(hook)             runs hook({ ended }) at every sign-out, once the scope ended and
 *                                  the session's own state is gone: each section resets what it
 *                                  holds for the user and draws itself empty, in the order of
 *                                  the sections; `ended` is signOutLocal's
 *   isSessionEnded(err)            the rejection of work whose scope ended: show nothing for it
 */
class SessionEndedError extends Error {
  constructor() {
    super("The session ended.");
    this.name = "AbortError";
    this.sessionEnded = true;
  }
}

class SessionScope {
  constructor() {
    this.controller = new AbortController();
    this.signal = this.controller.signal;
    this.links = new Map();
  }

  get live() {
    return currentScope === this && !this.signal.aborted;
  }

  /**
   * @template T
   * @param {() => T} step
   * @returns {T | undefined}
   */
  apply(step) {
    return this.live ? step() : undefined;
  }

  /**
   * @param {AbortController} controller
   * @returns {AbortController}
   */
  link(controller) {
    if (!this.live) {
      controller.abort();
      return controller;
    }
    const abort = () => controller.abort();
    this.links.set(controller, abort);
    this.signal.addEventListener("abort", abort, { once: true });
    controller.signal.addEventListener("abort", () => this.unlink(controller), { once: true });
    return controller;
  }

  /**
   * @param {AbortController} controller
   */
  unlink(controller) {
    const abort = this.links.get(controller);
    if (!abort) return;
    this.links.delete(controller);
    this.signal.removeEventListener("abort", abort);
  }
}

let currentScope = new SessionScope();
/** @type {(() => void)[]} */
const sessionStartHooks = [];
/** @type {((end: { ended: unknown }) => void)[]} */
const sessionEndHooks = [];

function sessionScope() {
  return currentScope;
}

/** @param {() => void} hook */
function onSessionStart(hook) {
  sessionStartHooks.push(hook);
}

/** @param {(end: { ended: unknown }) => void} hook */
function onSessionEnd(hook) {
  sessionEndHooks.push(hook);
}

/**
 * Runs every hook; one hook's failure leaves the others to run.
 * @template T
 * @param {((value: T) => void)[]} hooks
 * @param {T} value
 */
function runSessionHooks(hooks, value) {
  for (const hook of hooks) {
    try {
      hook(value);
    } catch {
      // The sign-in or sign-out itself goes on.
    }
  }
}

/**
 * @param {any} err
 * @returns {boolean}
 */
function isSessionEnded(err) {
  return Boolean(err && err.sessionEnded === true);
}

// A sign-in opens the scope of its session.
function openSessionScope() {
  const ended = currentScope;
  currentScope = new SessionScope();
  ended.controller.abort();
  return currentScope;
}

// A sign-out ends the scope and raises the session generation.
function endSessionScope() {
  sessionGeneration += 1;
  openSessionScope();
}

/* Actions -----------------------------------------------------------------------------------
 * An opening of a chat, a send and a desktop run are actions of the person, each with an
 * identity of its own. What an action's calls bring back writes to the page only while the
 * action still owns it: not once it was stopped or replaced by the next one (aborted), nor once
 * its session ended. A stop, a replacement and a sign-out are no failures: none is ever shown as
 * an error.
 *   const action = new PageAction()   belongs to the current scope; a sign-out aborts it
 *   action.signal                     for its calls
 *   action.owns                       false once aborted or once its scope ended
 *   action.apply(step)                step() while the action owns the page, else nothing
 *   action.fail(element, err, text)   shows a failure (failureText) while it owns the page;
 *                                     an abort shows nothing
 *   action.abort()                    stops it, or makes way for the action that replaces it
 *   action.end()                      it is over: its link to the scope is forgotten */
class PageAction {
  /**
   * @param {SessionScope} [scope]
   */
  constructor(scope = sessionScope()) {
    this.scope = scope;
    this.controller = scope.link(new AbortController());
    this.signal = this.controller.signal;
  }

  get owns() {
    return this.scope.live && !this.signal.aborted;
  }

  /**
   * @template T
   * @param {() => T} step
   * @returns {T | undefined}
   */
  apply(step) {
    return this.owns ? step() : undefined;
  }

  /**
   * @param {HTMLElement} element
   * @param {unknown} err
   * @param {string} [fallback]
   */
  fail(element, err, fallback) {
    this.apply(() => {
      if (!isAbort(err)) element.textContent = failureText(err, fallback);
    });
  }

  abort() {
    this.controller.abort();
  }

  end() {
    this.scope.unlink(this.controller);
  }
}

/**
 * @param {any} err
 * @returns {boolean}
 */
function isAbort(err) {
  return Boolean(err && err.name === "AbortError");
}

// "web_" and at most eight base-36 characters of a random fraction.
/**
 * @param {number} fraction
 * @returns {string}
 */
function makeConnectionId(fraction) {
  return "web_" + fraction.toString(36).slice(2, 10);
}

/* ------------------------------------------------------------------------------------------ */
/* 3. Native bridge (desktop only)                                                            */
/* ------------------------------------------------------------------------------------------ */

// Calls a native command; resolves with its answer, rejects with its rejection text.
/**
 * @param {string} command
 * @param {object} [args]
 * @returns {Promise<any>} the command's answer, unchecked
 */
function nativeInvoke(command, args = {}) {
  const bridge = globalThis[SHELL_BRIDGE];
  if (!bridge || !bridge.core || typeof bridge.core.invoke !== "function") {
    return Promise.reject("The desktop bridge is unavailable.");
  }
  return bridge.core.invoke(command, args);
}

// Listens to a native event; resolves to the function that stops listening.
/**
 * @param {string} eventName
 * @param {(event: any) => void} handler
 * @returns {Promise<() => void>}
 */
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

/**
 * Says the text to screen readers through the chat's live region.
 * @param {string} text
 */
function announce(text) {
  $("chat-announcer").textContent = text;
}

/**
 * @param {unknown} value
 * @returns {string}
 */
function esc(value) {
  const text = String(value ?? "");
  // Most texts hold none of the four: they are their own markup.
  if (!/[&<>"]/.test(text)) return text;
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

/**
 * @param {string} name
 * @param {string} [className]
 * @returns {string}
 */
function iconSvg(name, className) {
  const icon = ICON_NAMES.includes(name) ? name : "circle-help";
  const cls = className ? "icon " + esc(className) : "icon";
  return `<svg class="${cls}" aria-hidden="true"><use href="${ICON_SPRITE}#icon-${icon}"></use></svg>`;
}

// Lifted-out parts stand in the text as placeholders of U+0000, which the text itself never holds:
// a fenced block as U+0000, its number, U+0000; an inline code span the same with "c" before the
// number; a link's "](address)" the same with "l"; the "[" that opens a link label as
// U+0000 "[" U+0000.
/** @typedef {{ open: boolean }} MdEnds learns whether a rule that reaches across lines is left open */
const MD_SENTINEL = "\u0000";
const MD_LINK_OPEN = "\u0000[\u0000";

// The markdown subset of answers. Each rule is one forward scan over the text, so no input can
// make a rule rescan it (a run of "[" or of "[a](http://x" stays linear). What it gives is always
// well nested: no element crosses another, and no paragraph holds a block.
/**
 * @param {string} text
 * @returns {string}
 */
function markdown(text) {
  return mdRender(text, null);
}

// The markdown of a stretch of answer text, and whether the stretch is closed: it ends with a line
// break and leaves open nothing that later text could still finish. Three rules reach across
// lines: a fence waiting for its closing backticks, a "**" waiting for its closing pair, and a
// list whose last item is followed by nothing but blank lines. Inline code, italic, links (a
// label holds no line break) and headings stop at a line break, and a bold that runs over lines
// is closed at the end of each line and opened again on the next, so a closed stretch leaves no
// element open. So when `stretch` is closed, markdown(stretch + rest) is exactly
// markdownStretch(stretch).html + markdown(rest), whatever the rest is.
/**
 * @param {string} stretch
 * @returns {{ html: string, closed: boolean }}
 */
function markdownStretch(stretch) {
  const ends = { open: false };
  const html = mdRender(stretch, ends);
  return { html, closed: stretch.endsWith("\n") && !ends.open };
}

// The closed stretch of text from `from` to the returned `end`, with its markdown (end equals
// from when none is found). Tried: the stretch up to the last line break, then ones of half the
// length and less, so a search costs at most twice the markdown of the stretch after `from`.
/**
 * @param {string} text
 * @param {number} from
 * @returns {{ end: number, html: string }}
 */
function markdownSettle(text, from) {
  let end = text.lastIndexOf("\n") + 1;
  while (end > from) {
    const stretch = markdownStretch(text.slice(from, end));
    if (stretch.closed) return { end, html: stretch.html };
    const half = from + Math.floor((end - from) / 2);
    if (half <= from) break;
    end = text.lastIndexOf("\n", half - 1) + 1;
  }
  return { end: from, html: "" };
}

// `ends`, when given, learns whether a rule that reaches across lines is left open at the end.
// Code, fenced or inline, is lifted out before any other rule sees it and put back at the end as
// written; a link's address is set aside before the emphasis rules run.
/**
 * @param {string} text
 * @param {MdEnds | null} ends
 * @returns {string}
 */
function mdRender(text, ends) {
  const lifted = /** @type {string[]} */ ([]);
  const addresses = /** @type {string[]} */ ([]);
  let raw = String(text ?? "");
  if (raw.indexOf(MD_SENTINEL) >= 0) raw = raw.replace(/\u0000/g, "");
  let html = mdFencedCode(raw, lifted, ends);
  html = mdInlineCode(html, lifted);
  html = mdLinkAddresses(html, addresses);
  html = mdHeadings(html);
  html = mdBold(html, ends);
  html = mdItalic(html);
  html = mdLinks(html, addresses);
  return mdLines(html, lifted, ends);
}

// `s` with each placeholder of a lifted part (U+0000, an optional "c", digits, U+0000) put back,
// in one forward scan whose pieces are joined as they are found.
/**
 * @param {string} s
 * @param {string[]} lifted
 * @returns {string}
 */
function mdPutBack(s, lifted) {
  let out = "";
  let pos = 0;
  for (let at = s.indexOf(MD_SENTINEL); at >= 0; at = s.indexOf(MD_SENTINEL, at + 1)) {
    const digits = s[at + 1] === "c" ? at + 2 : at + 1;
    let end = digits;
    while (s[end] >= "0" && s[end] <= "9") end++;
    if (end === digits || s[end] !== MD_SENTINEL) continue;
    const n = Number(s.slice(digits, end));
    if (n >= lifted.length) continue;
    out += s.slice(pos, at) + lifted[n];
    pos = end + 1;
    at = end;
  }
  return out + s.slice(pos);
}

/**
 * @param {string} ch
 * @returns {boolean}
 */
function isWordChar(ch) {
  return (ch >= "a" && ch <= "z") || (ch >= "A" && ch <= "Z") || (ch >= "0" && ch <= "9") || ch === "_";
}

/**
 * @param {string} ch
 * @returns {boolean}
 */
function isSpaceChar(ch) {
  return /\s/.test(ch);
}

// Whether the placeholder at `at` stands for a fenced block.
/**
 * @param {string} s
 * @param {number} at
 * @returns {boolean}
 */
function isBlockSentinel(s, at) {
  return s[at] === MD_SENTINEL && s[at + 1] >= "0" && s[at + 1] <= "9";
}

// ```lang? newline? shortest stretch ``` -> a lifted <pre><code> block, replaced by a sentinel.
// It reads the text before escaping, which gives the same blocks (an escape holds no backtick and
// no word character where it begins) and escapes each block and each stretch between them once.
/**
 * @param {string} s
 * @param {string[]} lifted
 * @param {MdEnds | null} ends
 * @returns {string}
 */
function mdFencedCode(s, lifted, ends) {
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
    if (close < 0) { // no later closing fence can exist either
      if (ends) ends.open = true;
      break;
    }
    let code = s.slice(k, close);
    if (code.endsWith("\r\n")) code = code.slice(0, -2);
    else if (code.endsWith("\n")) code = code.slice(0, -1);
    out += esc(s.slice(pos, open)) + MD_SENTINEL + lifted.length + MD_SENTINEL;
    lifted.push(`<pre><code>${esc(code)}</code></pre>`);
    pos = close + 3;
  }
  return out + esc(s.slice(pos));
}

// `code` on one line, without a fenced block inside -> a lifted <code> element.
/**
 * @param {string} s
 * @param {string[]} lifted
 * @returns {string}
 */
function mdInlineCode(s, lifted) {
  let out = "";
  let pos = 0;
  let i = s.indexOf("`");
  while (i >= 0) {
    let j = i + 1;
    while (j < s.length && s[j] !== "`" && s[j] !== "\n" && s[j] !== MD_SENTINEL) j++;
    if (j >= s.length) break;
    if (s[j] !== "`") { i = s.indexOf("`", j); continue; }
    if (j === i + 1) { i = j; continue; }
    out += s.slice(pos, i) + MD_SENTINEL + "c" + lifted.length + MD_SENTINEL;
    lifted.push("<code>" + s.slice(i + 1, j) + "</code>");
    pos = j + 1;
    i = s.indexOf("`", pos);
  }
  return out + s.slice(pos);
}

// [label](http(s)://address): the label on one line and without a fenced block, the address
// without a placeholder. The "[" becomes MD_LINK_OPEN and the "](address)" a placeholder, the
// address goes into `addresses`, and mdLinks makes the link once the emphasis rules, which never
// see the address, have run.
/**
 * @param {string} s
 * @param {string[]} addresses
 * @returns {string}
 */
function mdLinkAddresses(s, addresses) {
  let out = "";
  let pos = 0;
  let from = 0;
  // First ")", white space or placeholder at or after stopFrom; reused while the scan moves forward.
  let stopFrom = -1;
  let stopAt = -1;
  const addressEnd = (/** @type {number} */ start) => {
    if (start < stopFrom || start > stopAt || stopFrom < 0) {
      let k = start;
      while (k < s.length && s[k] !== ")" && s[k] !== MD_SENTINEL && !isSpaceChar(s[k])) k++;
      stopFrom = start;
      stopAt = k;
    }
    return stopAt;
  };
  for (;;) {
    let open = s.indexOf("[", from);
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
    // The label starts at the first "[" after the last line break or fenced block before its "]".
    for (let k = open + 1; k < close; k++) {
      if (s[k] === "\n") open = -1;
      else if (s[k] === "[" && open < 0) open = k;
      else if (s[k] === MD_SENTINEL) {
        if (isBlockSentinel(s, k)) open = -1;
        k = s.indexOf(MD_SENTINEL, k + 1);
      }
    }
    if (open < 0 || open + 1 >= close) { from = close + 1; continue; }
    out += s.slice(pos, open) + MD_LINK_OPEN + s.slice(open + 1, close) + MD_SENTINEL + "l" + addresses.length + MD_SENTINEL;
    addresses.push(s.slice(close + 2, end));
    pos = end + 1;
    from = pos;
  }
  return out + s.slice(pos);
}

// "# ", "## " or "### " at the start of a line and some text after it -> h1, h2 or h3 to the line's end.
/**
 * @param {string} s
 * @returns {string}
 */
function mdHeadings(s) {
  let out = "";
  let pos = 0;
  for (let at = s.indexOf("#"); at >= 0; at = s.indexOf("#", at + 1)) {
    if (at > 0 && s[at - 1] !== "\n") continue;
    let level = 1;
    while (s[at + level] === "#") level++;
    let end = s.indexOf("\n", at);
    if (end < 0) end = s.length;
    if (level > 3 || s[at + level] !== " " || end <= at + level + 1) continue;
    out += s.slice(pos, at) + `<h${level}>` + s.slice(at + level + 1, end) + `</h${level}>`;
    pos = end;
    at = end;
  }
  return out + s.slice(pos);
}

// **bold** (no asterisk inside; may span lines, which mdLines closes and opens again).
/**
 * @param {string} s
 * @param {MdEnds | null} ends
 * @returns {string}
 */
function mdBold(s, ends) {
  let out = "";
  let pos = 0;
  let i = s.indexOf("**");
  while (i >= 0) {
    const j = s.indexOf("*", i + 2);
    if (j < 0) {
      if (ends) ends.open = true;
      break;
    }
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
// asterisk (a character not taken by the previous match); no asterisk, line break or fenced
// block inside. A bold holds no asterisk, so an italic never crosses one.
/**
 * @param {string} s
 * @returns {string}
 */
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
    for (; j < s.length && s[j] !== "*" && s[j] !== "\n"; j++) {
      if (s[j] !== MD_SENTINEL) continue;
      if (isBlockSentinel(s, j)) break;
      j = s.indexOf(MD_SENTINEL, j + 1);
    }
    if (j >= s.length) break;
    if (s[j] !== "*" || j === star + 1) { from = j; continue; }
    out += s.slice(pos, star) + "<em>" + s.slice(star + 1, j) + "</em>";
    pos = j + 1;
    from = pos;
  }
  return out + s.slice(pos);
}

// Whether the elements that open in `s` also close in it, and none closes that opened before.
/**
 * @param {string} s
 * @returns {boolean}
 */
function mdBalanced(s) {
  let depth = 0;
  for (let i = s.indexOf("<"); i >= 0; i = s.indexOf("<", i + 1)) {
    depth += s[i + 1] === "/" ? -1 : 1;
    if (depth < 0) return false;
  }
  return depth === 0;
}

// The links that mdLinkAddresses found -> "a" elements that open outside the page. A label that
// an emphasis crosses leaves the link as text, as written. The placeholders are read in pairs of
// U+0000 from the start: a "[" between the placeholders of two code spans is no label's start.
/**
 * @param {string} s
 * @param {string[]} addresses
 * @returns {string}
 */
function mdLinks(s, addresses) {
  if (addresses.length === 0) return s;
  let out = "";
  let pos = 0;
  let open = -1;
  for (let at = s.indexOf(MD_SENTINEL); at >= 0;) {
    const end = s.indexOf(MD_SENTINEL, at + 1);
    if (end === at + 2 && s[at + 1] === "[") open = at;
    else if (s[at + 1] === "l") {
      const label = s.slice(open + MD_LINK_OPEN.length, at);
      const href = addresses[Number(s.slice(at + 2, end))];
      out += s.slice(pos, open) + (mdBalanced(label)
        ? `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>`
        : `[${label}](${href})`);
      pos = end + 1;
    }
    at = s.indexOf(MD_SENTINEL, end + 1);
  }
  return out + s.slice(pos);
}

// The rest of a list item line after its marker, or null: optional white space, the marker,
// at least one white-space character.
/**
 * @param {string} line
 */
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

const MD_HEADING_STARTS = ["<h1>", "<h2>", "<h3>"];

// The first fenced block's sentinel in `line`, or -1.
/**
 * @param {string} line
 * @returns {number}
 */
function mdFirstBlock(line) {
  for (let i = line.indexOf(MD_SENTINEL); i >= 0; i = line.indexOf(MD_SENTINEL, line.indexOf(MD_SENTINEL, i + 1) + 1)) {
    if (isBlockSentinel(line, i)) return i;
  }
  return -1;
}

// Empty or white-space lines between two items of the same kind of list are dropped, so the
// list goes on through them (a long answer spaces its numbered steps that way); any other line
// closes the list, and blank lines before it stay empty lines after the list. A paragraph ends
// before a fenced block in its line; the block and the rest of the line pass as a line that
// begins with the block does. A bold that runs on over lines or blocks is closed before each end
// of a line, item, heading or paragraph and opened again after the next start.
/**
 * @param {string} s
 * @param {string[]} lifted
 * @param {MdEnds | null} ends
 * @returns {string}
 */
function mdLines(s, lifted, ends) {
  // The lines are joined as they are made: an array joined at the end costs more than the
  // whole rendering once it holds some thousands of lines. Each part gets its lifted code back
  // as it is put (no placeholder holds a line break), so the whole text is not scanned again.
  /** @type {string | null} */
  let out = null;
  const put = (/** @type {string} */ part) => {
    const whole = mdPutBack(part, lifted);
    out = out === null ? whole : out + "\n" + whole;
  };
  /** @type {string | null} */
  let open = null;
  let blanks = 0; // blank lines seen since the last item of the open list
  let bold = false; // a bold runs on into the next part
  const inline = (/** @type {string} */ part) => {
    if (!bold && part.indexOf("<strong>") < 0) return part;
    const before = bold ? "<strong>" : "";
    for (let i = part.indexOf("strong>"); i >= 0; i = part.indexOf("strong>", i + 7)) bold = part[i - 1] === "<";
    return before + part + (bold ? "</strong>" : "");
  };
  const close = () => {
    put(`</${open}>`);
    for (; blanks > 0; blanks--) put("");
    open = null;
  };
  for (let from = 0; from <= s.length;) {
    let to = s.indexOf("\n", from);
    if (to < 0) to = s.length;
    const line = s.slice(from, to);
    from = to + 1;
    const item = mdListItem(line);
    if (item) {
      if (open && open !== item.kind) close();
      if (!open) { put(`<${item.kind}>`); open = item.kind; }
      blanks = 0;
      put(`<li>${inline(item.rest)}</li>`);
      continue;
    }
    const trimmed = line.trim();
    if (open && trimmed === "") { blanks++; continue; }
    if (open) close();
    const heading = line.startsWith("<h") ? MD_HEADING_STARTS.find((start) => line.startsWith(start)) : undefined;
    if (trimmed === "") put("");
    else if (heading) put(heading + inline(line.slice(4, -5)) + line.slice(-5));
    else if (isBlockSentinel(trimmed, 0)) put(inline(line));
    else {
      const block = mdFirstBlock(line);
      if (block < 0) put(`<p>${inline(line)}</p>`);
      else put(`<p>${inline(line.slice(0, block))}</p>` + inline(line.slice(block)));
    }
  }
  // A list still open at the end: an item on the next line would join it.
  if (open) {
    if (ends) ends.open = true;
    close();
  }
  return out;
}

/* ------------------------------------------------------------------------------------------ */
/* 5. Hosted API client                                                                       */
/* ------------------------------------------------------------------------------------------ */

// An error answer of the service (or a failure the page detects itself). `message` is always fit
// to show; `hasPublicMessage` says whether the service supplied it, so a caller can show its own
// sentence otherwise.
class ApiError extends Error {
  /**
   * @param {number} status
   * @param {string} code
   * @param {string} message
   * @param {any} [details] the service's details, unchecked
   * @param {boolean} [hasPublicMessage]
   */
  constructor(status, code, message, details, hasPublicMessage = true) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.details = details;
    this.hasPublicMessage = hasPublicMessage;
  }
}

// The service cannot be reached, or answered "not now" (the cause is then that answer's ApiError).
// `retryAfterMs`: when the service said to try again, bounded (retryAfterMs()); else null.
class ServiceUnavailableError extends Error {
  /**
   * @param {string} message
   * @param {unknown} [cause]
   * @param {number | null} [retryAfter]
   */
  constructor(message, cause, retryAfter = null) {
    super(message);
    this.name = "ServiceUnavailableError";
    if (cause !== undefined) this.cause = cause;
    this.retryAfterMs = retryAfter;
  }
}

// Builds the ApiError of an error answer body ({error: {code, message, details}}).
/**
 * @param {number} status
 * @param {any} body the parsed error answer, unchecked
 * @returns {ApiError}
 */
function apiErrorFrom(status, body) {
  const error = isPlainObject(body) && isPlainObject(body.error) ? body.error : {};
  const fit = publicErrorMessage(error.message, "") !== "";
  const code = typeof error.code === "string" && error.code ? error.code : "error";
  return new ApiError(status, code, fit ? publicErrorMessage(error.message) : GENERIC_FAILURE, error.details, fit);
}

// The text to show for a failure: the service's fit message, else the caller's own sentence. A
// service that cannot be reached, or answered "not now" without a fit word, reads as unavailable
// where the caller has no sentence of its own.
/**
 * @param {any} err
 * @param {string} [fallback]
 * @returns {string}
 */
function failureText(err, fallback = GENERIC_FAILURE) {
  if (err instanceof ApiError) return err.hasPublicMessage ? err.message : fallback;
  if (err instanceof ServiceUnavailableError) {
    const wordless = err.cause instanceof ApiError && !err.cause.hasPublicMessage;
    return wordless && fallback !== GENERIC_FAILURE ? fallback : err.message;
  }
  return publicErrorMessage(typeof err === "string" ? err : err && err.message, fallback);
}

const UNFIT_MESSAGE = /llama|openai|fly|corvel-local|127\.0\.0\.1|localhost|server:local|api[ _-]?key|credit|quota|billing|google_client_ids|apple_client_ids/i;

/**
 * @param {unknown} message
 * @param {string} [fallback]
 * @returns {string}
 */
function publicErrorMessage(message, fallback = GENERIC_FAILURE) {
  const text = typeof message === "string" ? message.trim() : "";
  if (!text || UNFIT_MESSAGE.test(text)) return fallback;
  return text;
}

// The signal of a call: the scope's, and the caller's too when one is given. The combined signal
// adds no listener to either, so a long run of calls (or a stream read long after its call
// returned) leaves nothing behind.
/**
 * @param {SessionScope | null} scope
 * @param {AbortSignal | null | undefined} signal
 * @returns {AbortSignal | null | undefined}
 */
function callSignal(scope, signal) {
  if (!scope) return signal;
  if (!signal) return scope.signal;
  return AbortSignal.any([scope.signal, signal]);
}

// The answers of a service that is there but cannot serve the call now: a rate limit, a gateway
// or an overload. They refuse nothing and end no session: the call fails as the service being
// unavailable, with the service's own word when it gave a fit one.
const NOT_NOW_STATUSES = new Set([429, 502, 503, 504]);
// The longest wait that a Retry-After sets before the page tries again.
const RETRY_AFTER_MAX_MS = 60000;

const HTTP_DATE = /^[A-Za-z]{3}, \d{2} [A-Za-z]{3} \d{4} \d{2}:\d{2}:\d{2} GMT$/;

// A Retry-After value (seconds, or an HTTP date) as the wait in milliseconds, at least a second
// and at most RETRY_AFTER_MAX_MS; null when there is none that reads.
/**
 * @param {string | null} value
 * @param {number} [now]
 * @returns {number | null}
 */
function retryAfterMs(value, now = Date.now()) {
  const text = typeof value === "string" ? value.trim() : "";
  let wait = NaN;
  if (/^\d+$/.test(text)) wait = Number(text) * 1000;
  else if (HTTP_DATE.test(text)) wait = Date.parse(text) - now;
  if (!Number.isFinite(wait)) return null;
  return Math.min(Math.max(wait, 1000), RETRY_AFTER_MAX_MS);
}

/**
 * @param {Response} response
 * @param {unknown} body
 * @returns {ServiceUnavailableError}
 */
function notNowError(response, body) {
  const answer = apiErrorFrom(response.status, body);
  const message = answer.hasPublicMessage ? answer.message : SERVICE_UNAVAILABLE;
  return new ServiceUnavailableError(message, answer, retryAfterMs(response.headers.get("retry-after")));
}

/**
 * @param {SessionScope | null} scope
 */
function throwIfEnded(scope) {
  if (scope && !scope.live) throw new SessionEndedError();
}

/* The one call to the hosted API: `request`, the live stream, the message stream, the health
 * check and the device-flow poll all go through it. It gives the answer with its body unread.
 *   method, body      body is sent as JSON
 *   auth              sends the bearer token (default true); a 401 then replays once: with the
 *                     token the page holds now when it holds a newer one, else after one refresh
 *   token             sends this token instead of the page's (a pair not yet known to be the
 *                     page's); a 401 then replays nothing
 *   retry             false: no replay on a 401
 *   connection        sends "x-corvel-connection" (default true; the device poll sends none)
 *   accept, headers, cache
 *   scope             the session scope the call belongs to (default the current one), or null
 *                     for a call of no signed-in user (health, refresh, logout, device flow)
 *   signal            the caller's own abort signal, besides the scope's
 *   ahead             the same call sent earlier (sendAhead): its answer stands for the first
 *                     attempt when it asked for this path with the token this one would send
 * Every answer is classified here once: a 429, 502, 503 or 504 rejects with ServiceUnavailableError
 * (notNowError), like a failure to reach the service; any other error answer with its ApiError
 * (apiErrorFrom); anything that arrives once the scope ended with SessionEndedError, whatever its
 * status. Only a 401 that a refresh could not mend refuses the session. */
/**
 * @param {string} path
 * @param {RequestOptions} [options]
 * @returns {Promise<Response>}
 */
async function callApi(path, options = {}) {
  const scope = options.scope === undefined ? sessionScope() : options.scope;
  return callApiOnce(path, options, scope, callSignal(scope, options.signal), options.retry !== false, options.ahead);
}

/**
 * @param {RequestOptions} options
 * @param {string | null} token
 * @returns {Record<string, string>}
 */
function callHeaders(options, token) {
  const { body, connection = true, accept = "application/json" } = options;
  /** @type {Record<string, string>} */
  const headers = { accept, ...(options.headers || {}) };
  if (connection) headers["x-corvel-connection"] = live.connectionId;
  if (token) headers.authorization = "Bearer " + token;
  if (body !== undefined) headers["content-type"] = "application/json";
  return headers;
}

// The one place where a call leaves for the hosted API: callApiOnce's, and sendAhead's for a call
// that is taken later.
/**
 * @param {string} path
 * @param {RequestOptions} options
 * @param {string | null} token
 * @param {AbortSignal | null | undefined} signal
 * @returns {Promise<Response>}
 */
function sendCall(path, options, token, signal) {
  const { method = "GET", body, cache } = options;
  return fetch(API + path, { method, headers: callHeaders(options, token), body: body === undefined ? undefined : JSON.stringify(body), signal, cache });
}

/**
 * @param {string} path
 * @param {RequestOptions} options
 * @param {SessionScope | null} scope
 * @param {AbortSignal | null | undefined} signal
 * @param {boolean} mayReplay
 * @param {SentAhead | null} [ahead]
 * @returns {Promise<Response>}
 */
async function callApiOnce(path, options, scope, signal, mayReplay, ahead = null) {
  const { method = "GET", auth = true } = options;
  const own = auth && options.token === undefined;
  const token = own ? state.access : auth ? options.token : null;
  let response;
  try {
    const taken = ahead && ahead.token === token && ahead.path === path && method === "GET";
    if (taken) ahead.taken = true;
    response = await (taken ? ahead.response : sendCall(path, options, token, signal));
  } catch (err) {
    throwIfEnded(scope);
    if (err && err.name === "AbortError") throw err;
    throw new ServiceUnavailableError(SERVICE_UNAVAILABLE, err);
  }
  throwIfEnded(scope);
  if (response.status === 401 && token && own && mayReplay) {
    const refused = await answerText(response, scope);
    // Another call renewed the session meanwhile: this one replays with the token held now.
    if (state.access && state.access !== token) return callApiOnce(path, options, scope, signal, false);
    if (state.refresh && (await refreshSession())) {
      throwIfEnded(scope);
      return callApiOnce(path, options, scope, signal, false);
    }
    throwIfEnded(scope);
    throw apiErrorFrom(401, parseJson(refused));
  }
  if (response.status >= 200 && response.status <= 299) return response;
  const body = parseJson(await answerText(response, scope));
  throw NOT_NOW_STATUSES.has(response.status) ? notNowError(response, body) : apiErrorFrom(response.status, body);
}

// The body of an answer as text; a body cut off is a service that could not be reached.
/**
 * @param {Response} response
 * @param {SessionScope | null} scope
 * @returns {Promise<string>}
 */
async function answerText(response, scope) {
  try {
    const text = await response.text();
    throwIfEnded(scope);
    return text;
  } catch (err) {
    throwIfEnded(scope);
    if (err && err.name === "AbortError") throw err;
    throw new ServiceUnavailableError(SERVICE_UNAVAILABLE, err);
  }
}

// A JSON call: gives the parsed answer (null for an empty or unreadable body). A service that
// cannot be reached is shown as unavailable, unless the call is `quiet` (work of its own the
// person did not ask for).
/**
 * @param {string} path
 * @param {RequestOptions} [options]
 * @returns {Promise<any>} the parsed answer, unchecked
 */
async function request(path, options = {}) {
  const scope = options.scope === undefined ? sessionScope() : options.scope;
  try {
    const response = await callApi(path, { ...options, scope });
    return parseJson(await answerText(response, scope));
  } catch (err) {
    if (err instanceof ServiceUnavailableError && !options.quiet) unavailableFor(err);
    throw err;
  }
}

// A request sent ahead of the step that takes its answer (takeAnswer): a failure to reach the
// service is shown when that step takes it, in the step's order, not when the failure comes.
/**
 * @param {string} path
 * @param {SessionScope} scope
 * @param {RequestOptions} [options]
 * @returns {Promise<any>}
 */
function requestAhead(path, scope, options = {}) {
  const answer = request(path, { ...options, scope, quiet: true });
  answer.catch(() => {});
  return answer;
}

/**
 * @typedef {{ path: string, token: string, response: Promise<Response>, taken: boolean, drop: () => void,
 *   abort: () => void }} SentAhead a GET sent ahead (sendAhead)
 */
// A GET sent before the state holds `token` (the calls of a cold boot, which leave with its
// health check): {path, token, response, drop, abort}, for callApi's `ahead`. It belongs to the
// current scope; drop() ends it unless it has been taken, abort() ends it whether or not.
/**
 * @param {string} path
 * @param {string} token
 * @returns {SentAhead}
 */
function sendAhead(path, token) {
  const dropped = new AbortController();
  const signal = AbortSignal.any([sessionScope().signal, dropped.signal]);
  const response = sendCall(path, {}, token, signal);
  response.catch(() => {});
  const sent = {
    path, token, response, taken: false,
    drop: () => {
      if (!sent.taken) dropped.abort();
    },
    abort: () => dropped.abort(),
  };
  return sent;
}

/**
 * @template T
 * @param {Promise<T>} answer
 * @param {SessionScope} scope
 * @returns {Promise<T>}
 */
async function takeAnswer(answer, scope) {
  try {
    return await answer;
  } catch (err) {
    if (err instanceof ServiceUnavailableError && scope.live) unavailableFor(err);
    throw err;
  }
}

/**
 * @param {string | null} text
 * @returns {any} the parsed value, unchecked
 */
function parseJson(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// One refresh at a time, shared by every caller that met a 401. It belongs to no scope: its
// answer spends the held refresh token, so it is always read, and a session it gives once the page
// has been signed out meanwhile is logged out. A refusal first looks in web storage: another tab
// of this browser may have renewed the session with the same token, and its pair is then taken
// once its own check has found it this session's. A service that cannot answer now keeps the
// session; any other failure ends it as the service ending it.
/** @type {Promise<boolean> | null} */
let refreshInFlight = null;

/**
 * @typedef {object} ApiSession what the API client asks of the session, which sets it
 * @property {(refreshToken: string) => Promise<boolean>} takeStoredRenewal takes a renewal that
 *   another tab stored for the refresh token; gives whether it did
 * @property {(refreshToken: string) => Promise<boolean>} storedRenewalArrives the same after a
 *   refusal, waiting a moment for the other tab's renewal
 * @property {(answer: any) => void} adopt takes the refresh's session answer
 * @property {(ended: unknown) => void} end the service ended the session (`ended`: its refusal)
 */
/** @type {ApiSession | null} */
let apiSession = null;

/**
 * The session section sets this once; the client reaches the session through it alone.
 * @param {ApiSession} hook
 */
function setApiSession(hook) {
  apiSession = hook;
}

/**
 * A session answer (a sign-in's, a refresh's) must carry both tokens and the user; anything less
 * is never adopted.
 * @param {any} answer
 * @returns {boolean}
 */
function isSessionAnswer(answer) {
  return isPlainObject(answer)
    && typeof answer.accessToken === "string" && answer.accessToken !== ""
    && typeof answer.refreshToken === "string" && answer.refreshToken !== ""
    && isPlainObject(answer.user);
}

/** @returns {Promise<boolean>} whether the page holds a renewed session */
function refreshSession() {
  if (refreshInFlight) return refreshInFlight;
  const generation = sessionGeneration;
  const refreshToken = state.refresh;
  const attempt = (async () => {
    if (await apiSession.takeStoredRenewal(refreshToken)) return true;
    if (generation !== sessionGeneration) return false;
    let answer;
    try {
      answer = await request("/auth/refresh", { method: "POST", body: { refreshToken }, auth: false, retry: false, scope: null });
    } catch (err) {
      if (generation !== sessionGeneration) return false;
      if (err instanceof ServiceUnavailableError) throw err;
      if (await apiSession.storedRenewalArrives(refreshToken)) return true;
      if (generation !== sessionGeneration) return false;
      apiSession.end(err);
      return false;
    }
    if (generation !== sessionGeneration) {
      if (isSessionAnswer(answer)) logOutSession(answer.refreshToken);
      return false;
    }
    if (!isSessionAnswer(answer)) {
      apiSession.end(true);
      return false;
    }
    apiSession.adopt(answer);
    return true;
  })();
  refreshInFlight = attempt;
  attempt.then(forget, forget);
  function forget() {
    if (refreshInFlight === attempt) refreshInFlight = null;
  }
  return attempt;
}

onSessionEnd(() => {
  refreshInFlight = null;
});

// Ends a session on the service that the page does not keep (a late refresh, a device-flow result
// that came after another sign-in, a session replaced by a new sign-in).
/**
 * @param {string | null | undefined} refreshToken
 */
function logOutSession(refreshToken) {
  if (!refreshToken) return;
  request("/auth/logout", { method: "POST", body: { refreshToken }, auth: false, retry: false, scope: null, quiet: true }).catch(() => {});
}

// A stream that sends this much without ending a frame is not a stream the page can read.
const FRAME_BUFFER_LIMIT = 1024 * 1024;

// Reads a streamed body (the live events, a streamed answer) as its frames, which end at a pair of
// line feeds. `read()` gives the frames that the next piece completed and whether the body ended;
// once more than FRAME_BUFFER_LIMIT waits without a frame's end, it cancels the body and throws.
// The search for a frame's end starts where the previous search stopped, so a large event arriving
// in many pieces is scanned once.
/**
 * @param {Response} response
 * @returns {{ read: () => Promise<{ frames: string[], done: boolean }>, cancel: () => void }}
 */
function createFrameReader(response) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  let searchFrom = 0;
  const cancel = () => {
    reader.cancel().catch(() => {});
  };
  return {
    async read() {
      const { value, done } = await reader.read();
      buffer += done ? decoder.decode() : decoder.decode(value, { stream: true });
      const frames = [];
      let start = 0;
      let at = buffer.indexOf("\n\n", searchFrom);
      while (at >= 0) {
        frames.push(buffer.slice(start, at));
        start = at + 2;
        at = buffer.indexOf("\n\n", start);
      }
      if (start > 0) buffer = buffer.slice(start);
      if (buffer.length > FRAME_BUFFER_LIMIT) {
        cancel();
        throw new Error("The stream sent a frame without an end.");
      }
      // The last character may be the first of a pair completed by the next piece.
      searchFrom = Math.max(0, buffer.length - 1);
      return { frames, done };
    },
    cancel,
  };
}

/* ------------------------------------------------------------------------------------------ */
/* 6. Service health                                                                          */
/* ------------------------------------------------------------------------------------------ */

// What a health answer says about answers and the optional services.
/**
 * @param {any} health the health answer, unchecked
 */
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

// `yieldToSend`: a check of the background monitor, which starts only while nothing is sent; if
// it fails once a send has begun, it says nothing and stops nothing. The send's own answer shows
// whether the service is there (its failure is said as any outage is), and the monitor checks
// again after it.
/**
 * @param {{ showHelp?: boolean, yieldToSend?: boolean }} [how]
 * @returns {Promise<any>} the health answer (unchecked beyond its `ok`), or null when the service is not there
 */
async function checkCorvelService({ showHelp = false, yieldToSend = false } = {}) {
  const shown = state.engine;
  updateEngineUI("checking", "Checking Corvel…");
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), HEALTH_TIMEOUT_MS);
  try {
    if (!API) throw new ServiceUnavailableError(SERVICE_UNAVAILABLE);
    // Any error answer is the service being unavailable.
    const response = await callApi("/health", { retry: false, cache: "no-store", scope: null, signal: controller.signal });
    const health = parseJson(await answerText(response, null));
    if (!isPlainObject(health) || health.ok !== true) throw new ServiceUnavailableError(SERVICE_UNAVAILABLE);
    const caps = healthCapabilities(health);
    state.webSearchAvailable = caps.webSearch;
    state.googleSignInAvailable = caps.googleSignIn;
    state.appleSignInAvailable = caps.appleSignIn;
    setServiceReachable(true);
    setCapabilitiesReady(caps.ready);
    rereadLostAnswer();
    runServiceAnswersHooks();
    if (caps.ready && caps.verified) updateEngineUI("online", "Corvel is ready");
    else if (caps.ready) updateEngineUI("checking", "Corvel will verify when you send");
    else {
      updateEngineUI("degraded", "Answers are temporarily unavailable");
      $("chat-error").textContent = ANSWERS_UNAVAILABLE;
    }
    return health;
  } catch (err) {
    if (yieldToSend && state.sending) {
      updateEngineUI(shown.status, shown.detail);
      return null;
    }
    // Whatever the health check meets, the service is not there for answers.
    if (err instanceof ServiceUnavailableError) serviceUnavailable(err.message, { showHelp, retryAfter: err.retryAfterMs });
    else serviceUnavailable(SERVICE_UNAVAILABLE, { showHelp });
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// The last text that told the person the service is unavailable (the service's own word, or
// SERVICE_UNAVAILABLE): the probe clears it from the error line once the service answers again.
let unavailableText = SERVICE_UNAVAILABLE;

// `answered`: the service answered "not now" to one call. It is there, so the composer, the tools
// and an answer it is streaming go on; the engine reads offline until the next check, so that Try
// again starts afresh. `retryAfter`: the wait the service asked for before the page tries again.
/**
 * @param {unknown} message
 * @param {{ showHelp?: boolean, answered?: boolean, retryAfter?: number | null }} [how]
 */
function serviceUnavailable(message, { showHelp = false, answered = false, retryAfter = null } = {}) {
  unavailableText = publicErrorMessage(message, SERVICE_UNAVAILABLE);
  updateEngineUI("offline", unavailableText);
  if (!answered) {
    setServiceReachable(false);
    setCapabilitiesReady(false);
    cancelActiveAnswer("outage");
  }
  if (showHelp) show("view-local-engine");
  else $("chat-error").textContent = unavailableText;
  if (retryAfter !== null) checkServiceAfter(retryAfter);
}

/**
 * @param {ServiceUnavailableError} err
 */
function unavailableFor(err) {
  serviceUnavailable(err.message, { answered: err.cause instanceof ApiError, retryAfter: err.retryAfterMs });
}

// The one check that a Retry-After sets: once the wait is over, the unavailable view tries again
// as Try again does; otherwise the probe runs, and its answer lets waiting work go on
// (whenServiceAnswers). A later Retry-After replaces the wait.
let serviceCheckTimer = 0;

/**
 * @param {number} ms
 */
function checkServiceAfter(ms) {
  clearTimeout(serviceCheckTimer);
  serviceCheckTimer = setTimeout(() => {
    serviceCheckTimer = 0;
    if (!$("view-local-engine").classList.contains("hidden")) retryCorvelService();
    else monitorCorvelService();
  }, ms);
}

// Work that waits for the service to answer again: run once, after the next health check that
// finds it reachable.
const serviceAnswersHooks = new Set();

/**
 * @param {() => void} hook
 * @param {unknown} [err]
 */
function whenServiceAnswers(hook, err = null) {
  serviceAnswersHooks.add(hook);
  if (err instanceof ServiceUnavailableError && err.retryAfterMs !== null) checkServiceAfter(err.retryAfterMs);
}

function runServiceAnswersHooks() {
  const hooks = [...serviceAnswersHooks];
  serviceAnswersHooks.clear();
  for (const hook of hooks) hook();
}

// A line of the chat error area that outlives an outage (a desktop run that the outage ended):
// the unavailable text covers it while the service cannot be reached, and it comes back once the
// service answers again. The next send forgets it.
let lastingChatError = "";

/**
 * @param {string} text
 */
function sayLasting(text) {
  lastingChatError = text;
  $("chat-error").textContent = text;
}

onSessionEnd(() => {
  lastingChatError = "";
});

/**
 * @param {string} status
 * @param {string} detail
 */
function updateEngineUI(status, detail) {
  state.engine = { status, detail };
  const line = $("local-engine-detail");
  if (line) line.textContent = detail;
}

/**
 * @param {unknown} reachable
 */
function setServiceReachable(reachable) {
  state.serviceReachable = Boolean(reachable);
  $("plus").disabled = !state.serviceReachable;
  if (!state.serviceReachable) closePlusMenu();
}

/**
 * @param {unknown} ready
 */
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
  const health = await checkCorvelService({ yieldToSend: true });
  if (!health || !signedInAndVerified()) return;
  const error = $("chat-error");
  const unavailability = [SERVICE_UNAVAILABLE, ANSWERS_UNAVAILABLE, unavailableText];
  if (state.capabilitiesReady && (!wasReady || unavailability.includes(error.textContent))) {
    error.textContent = lastingChatError;
    lastingChatError = "";
  }
}

/* ------------------------------------------------------------------------------------------ */
/* 7. Session                                                                                 */
/* ------------------------------------------------------------------------------------------ */

/** @typedef {{ access: string | null, refresh: string | null }} StoredPair the session's tokens as web storage holds them */
// The pair stored under STORE, or null when there is none or it cannot be read.
/**
 * @returns {StoredPair | null}
 */
function readStoredSession() {
  let stored;
  try {
    stored = JSON.parse(localStorage.getItem(STORE) ?? "null");
  } catch {
    stored = null;
  }
  if (!isPlainObject(stored)) return null;
  return {
    access: typeof stored.access === "string" && stored.access ? stored.access : null,
    refresh: typeof stored.refresh === "string" && stored.refresh ? stored.refresh : null,
  };
}

function loadSession() {
  const stored = readStoredSession();
  if (!stored) return;
  state.access = stored.access;
  state.refresh = stored.refresh;
}

function saveSession() {
  try {
    if (state.access) localStorage.setItem(STORE, JSON.stringify({ access: state.access, refresh: state.refresh }));
    else localStorage.removeItem(STORE);
  } catch {
    // Storage unavailable: the session does not survive a reload.
  }
}

// Removes the stored pair at a sign-out only while it is the one this tab held: a pair another
// tab of this browser stored since belongs to that tab.
/**
 * @param {string | null} heldRefresh
 */
function forgetStoredSession(heldRefresh) {
  const stored = readStoredSession();
  if (stored && stored.refresh !== heldRefresh) return;
  try {
    localStorage.removeItem(STORE);
  } catch {
    // Storage unavailable: there is nothing to remove.
  }
}

// The pair another tab stored after renewing this session, taken instead of spending (or after a
// refusal of) `spentRefresh` once its check has found it this session's; gives whether it was
// taken.
/**
 * @param {string} spentRefresh
 * @returns {Promise<boolean>}
 */
async function takeStoredRenewal(spentRefresh) {
  const stored = readStoredSession();
  if (!state.access || !stored || !stored.access || !stored.refresh || stored.refresh === spentRefresh) return false;
  if (stored.access === state.access && stored.refresh === state.refresh) return true;
  return (await checkStoredPair(stored)) === "same";
}

/* A pair that another tab stored is never the page's before its account is known. It is checked
 * on its own call, with its own token, while the page goes on with the pair it holds. The outcome:
 *   "same"     this session's user: the pair is taken in place (while it is still the stored one)
 *   "other"    another user: this session ends as a sign-out ends it, and the page starts again
 *              from storage, as a reload would
 *   "unknown"  the service could not be reached or answered "not now": the held pair stays, and
 *              the stored one is checked again once the service answers
 *   "refused"  the service refused the pair, or it is no longer the stored one: nothing changes
 *   "ended"    the held session ended meanwhile
 * One check at a time for the same pair. */
/** @type {{ access: string | null, refresh: string | null, outcome: Promise<string> } | null} */
let storedPairCheck = null;

/**
 * @param {StoredPair} stored
 * @returns {Promise<string>} the outcome ("same", "other", "unknown", "refused" or "ended")
 */
function checkStoredPair(stored) {
  if (storedPairCheck && storedPairCheck.access === stored.access && storedPairCheck.refresh === stored.refresh) return storedPairCheck.outcome;
  const check = { access: stored.access, refresh: stored.refresh, outcome: askStoredPairOwner(stored) };
  storedPairCheck = check;
  const forget = () => {
    if (storedPairCheck === check) storedPairCheck = null;
  };
  check.outcome.then(forget, forget);
  return check.outcome;
}

/**
 * @param {StoredPair} stored
 * @returns {Promise<string>}
 */
async function askStoredPairOwner(stored) {
  const scope = sessionScope();
  const userId = isPlainObject(state.user) ? state.user.id : undefined;
  let me;
  try {
    me = await request("/auth/me", { token: stored.access, scope, quiet: true });
  } catch (err) {
    if (!scope.live) return "ended";
    if (!(err instanceof ServiceUnavailableError)) return "refused";
    whenServiceAnswers(recheckStoredSession, err);
    return "unknown";
  }
  if (!scope.live) return "ended";
  const user = isPlainObject(me) && isPlainObject(me.user) ? me.user : null;
  const now = readStoredSession();
  if (!user || !now || now.access !== stored.access || now.refresh !== stored.refresh) return "refused";
  if (userId !== undefined && String(user.id) === String(userId)) {
    state.access = stored.access;
    state.refresh = stored.refresh;
    setUser(user);
    return "same";
  }
  signOutLocal();
  boot();
  return "other";
}

function recheckStoredSession() {
  onStoredSessionChange({ key: STORE });
}

// A refresh token is spent once, so a refusal may mean that another tab of this browser renewed
// the session a moment ago: its new pair reaches this tab's storage a little after the other
// tab wrote it. Waits that long for a change of the stored session before the refusal stands;
// gives whether a renewal was taken.
const RENEWAL_ARRIVAL_MS = 1000;

/**
 * @param {string} spentRefresh
 * @returns {Promise<boolean>}
 */
async function storedRenewalArrives(spentRefresh) {
  if (await takeStoredRenewal(spentRefresh)) return true;
  return new Promise((resolve) => {
    const finish = () => {
      clearTimeout(timer);
      removeEventListener("storage", changed);
      resolve(takeStoredRenewal(spentRefresh));
    };
    const changed = (/** @type {StorageEvent} */ event) => {
      if (event.key === STORE || event.key === null) finish();
    };
    const timer = setTimeout(finish, RENEWAL_ARRIVAL_MS);
    addEventListener("storage", changed);
  });
}

// Another tab of this browser changed the stored session. A removal signs this tab out as well.
// A new pair is either this session renewed there or another sign-in: its check tells which
// (checkStoredPair).
/**
 * @param {{ key: string | null }} event a StorageEvent, or the same for a recheck
 */
async function onStoredSessionChange(event) {
  if (event.key !== STORE && event.key !== null) return;
  const stored = readStoredSession();
  if (!stored || !stored.access) {
    if (state.access) signOutLocal();
    return;
  }
  if (stored.access === state.access && stored.refresh === state.refresh) return;
  if (!state.access) {
    if (!booting) boot();
    return;
  }
  await checkStoredPair(stored);
}

/**
 * @typedef {{ id?: Id, email?: string, displayName?: string, emailVerified?: boolean, isAdmin?: boolean,
 *   hasPassword?: boolean, createdAt?: string }} User
 *   the signed-in user's account as the service gives it; the page reads each field defensively
 */
/**
 * @typedef {{ isPro?: boolean, frozen?: boolean, freeMessagesRemaining?: number }} Entitlement
 *   the account's plan and credits as the service gives them, read defensively
 */

/**
 * The signed-in user's account as the service gave it, drawn in the account line.
 * @param {User | null} user
 */
function setUser(user) {
  state.user = user;
  renderWho();
}

/**
 * The account's plan and credits as the service gave them, drawn in the credit line.
 * @param {Entitlement | null} entitlement
 */
function setEntitlement(entitlement) {
  state.entitlement = entitlement;
  renderQuota();
}

setApiSession({ takeStoredRenewal, storedRenewalArrives, adopt, end: (ended) => signOutLocal({ ended }) });

// Takes a session answer into the state and storage. An incomplete answer stores nothing and
// throws the generic failure for the form that received it. Taken while no session is held, it
// opens the session's scope; new tokens for the session already held keep it.
/** @param {any} answer the service's session answer */
function adopt(answer) {
  if (!isSessionAnswer(answer)) throw new ApiError(0, "invalid_session", GENERIC_FAILURE, undefined, false);
  if (!state.access) openSessionScope();
  state.access = answer.accessToken;
  state.refresh = answer.refreshToken;
  setUser(answer.user);
  if ("entitlement" in answer) setEntitlement(answer.entitlement);
  if (typeof answer.devCode === "string") state.devCode = answer.devCode;
  saveSession();
}

// The end of every sign-in (e-mail, two-step code, Google, Apple, the device flow): a device flow
// still running ends; a session still held ends as a sign-out ends it; the new session is taken,
// and the page shows it.
/**
 * @param {any} answer the service's session answer
 * @param {string} [signedInText] said to screen readers once the session is shown
 * @returns {Promise<void>}
 */
async function finishSignIn(answer, signedInText = "") {
  if (!isSessionAnswer(answer)) throw new ApiError(0, "invalid_session", GENERIC_FAILURE, undefined, false);
  endDeviceSignIn();
  if (state.access) {
    const replaced = state.refresh;
    signOutLocal();
    logOutSession(replaced);
  }
  runSessionHooks(sessionStartHooks, undefined);
  adopt(answer);
  await enterSession();
  if (signedInText) announce(signedInText);
}

// Shows the signed-in session: the verification view, or the chat view and its start-up.
async function enterSession() {
  route();
  if (!needsEmailVerification(state.user)) await startSession();
  focusComposerAfterSignIn();
}

// How long a sign-out waits for a refresh on its way, whose answer holds the token to log out.
const SIGN_OUT_REFRESH_WAIT_MS = 3000;

async function signOut() {
  if (refreshInFlight) await Promise.race([refreshInFlight.catch(() => false), delay(SIGN_OUT_REFRESH_WAIT_MS)]);
  const refreshToken = state.refresh;
  if (refreshToken) {
    try {
      await request("/auth/logout", { method: "POST", body: { refreshToken }, auth: false, retry: false });
    } catch {
      // The local sign-out happens all the same.
    }
  }
  signOutLocal();
}

/**
 * Ends everything of the signed-in user at once: the session scope (its requests, a running
 * answer, which ends silently, and every result still on its way), the session's tokens, account
 * and stored pair; then every section resets and draws itself (onSessionEnd). `ended`: the
 * service ended the session (true, or the refusal that ended it).
 * @param {{ ended?: unknown }} [how]
 */
function signOutLocal({ ended = null } = {}) {
  const heldRefresh = state.refresh;
  endSessionScope();
  state.access = null;
  state.refresh = null;
  state.devCode = null;
  setUser(null);
  setEntitlement(null);
  forgetStoredSession(heldRefresh);
  runSessionHooks(sessionEndHooks, { ended });
}

/* ------------------------------------------------------------------------------------------ */
/* 8. Views                                                                                   */
/* ------------------------------------------------------------------------------------------ */

/**
 * @param {string} viewId
 */
function show(viewId) {
  for (const id of VIEW_IDS) $(id).classList.toggle("hidden", id !== viewId);
  // The skip link leads into the conversation, which only the chat view has.
  document.querySelector(".skip-link").classList.toggle("hidden", viewId !== "view-chat");
}

/**
 * @param {any} user
 * @returns {boolean}
 */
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
/** @type {Element | null} */
let drawerReturnFocus = null;

function drawerIsOpen() {
  return document.body.classList.contains("drawer");
}

/**
 * @param {HTMLElement} element
 * @param {boolean} hidden
 */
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
  // The open drawer stands over the page: nothing behind it takes the focus.
  setInertHidden(document.querySelector(".chat-pane"), open);
  setInertHidden(document.querySelector(".skip-link"), open);
}

/**
 * @param {unknown} open
 * @param {{ restoreFocus?: boolean }} [how]
 */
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
/**
 * @type {{ resolve: (value: string | boolean | null) => void, requiredValue: string | null, requireNonEmpty: boolean,
 *   withInput: boolean } | null} the confirmation waiting for its answer (askUser)
 */
let pendingConfirm = null;
// Each showing of a dialog is a new opening: a late answer acts only on the opening it was sent
// from (modalOpening when it was sent, isOpening when it lands).
const modalOpenings = new Map();
let modalOpeningClock = 0;

/**
 * @param {string} id
 * @returns {number}
 */
function modalOpening(id) {
  return isShown($(id)) ? modalOpenings.get(id) ?? 0 : 0;
}

/**
 * @param {string} id
 * @param {number} opening
 * @returns {boolean}
 */
function isOpening(id, opening) {
  return opening !== 0 && modalOpening(id) === opening;
}

/**
 * @param {Element} element
 * @returns {boolean}
 */
function isRendered(element) {
  return element.getClientRects().length > 0;
}

/**
 * @param {Element} element
 * @returns {boolean}
 */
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

/**
 * @param {HTMLElement} dialog
 * @returns {HTMLElement | null}
 */
function firstFocusTarget(dialog) {
  for (const element of /** @type {NodeListOf<HTMLElement>} */ (dialog.querySelectorAll("[autofocus], input, button, textarea"))) {
    if (!isRendered(element)) continue;
    if (element.hasAttribute("autofocus")) return element;
    if (element.disabled) continue;
    if (element.tagName === "INPUT" && (element.type === "hidden" || element.hidden)) continue;
    return element;
  }
  return null;
}

// Opens a dialog and gives the focus, on the next frame, to `focus` or its first control. A click
// or key that has already moved the focus into the dialog by then keeps its place.
/**
 * @param {string} id
 * @param {{ focus?: HTMLElement | null }} [how]
 */
function openModal(id, { focus = null } = {}) {
  const dialog = $(id);
  if (isShown(dialog)) {
    syncModals();
    return;
  }
  const focused = document.activeElement;
  if (focused && focused !== document.body && isRendered(focused)) modalReturnFocus.set(id, focused);
  else modalReturnFocus.delete(id);
  modalOpeningClock += 1;
  modalOpenings.set(id, modalOpeningClock);
  dialog.classList.remove("hidden");
  syncModals();
  requestAnimationFrame(() => {
    if (dialog.contains(document.activeElement)) return;
    const target = focus ?? firstFocusTarget(dialog);
    if (target) target.focus();
  });
}

/**
 * @param {string} id
 * @param {{ restoreFocus?: boolean }} [how]
 */
function closeModal(id, { restoreFocus = true } = {}) {
  $(id).classList.add("hidden");
  syncModals();
  const remembered = modalReturnFocus.get(id);
  modalReturnFocus.delete(id);
  if (restoreFocus && remembered && remembered.isConnected) remembered.focus();
}

// Closes every dialog without giving the focus back (the view behind them is going away), ends a
// pending confirmation as dismissed, and empties the panels that hold a user's or the service's
// data. Run by every sign-out.
function closeAllDialogs() {
  const pending = pendingConfirm;
  pendingConfirm = null;
  if (pending) pending.resolve(null);
  for (const id of ["confirm-title", "confirm-message", "confirm-error"]) $(id).textContent = "";
  $("confirm-input").value = "";
  const focused = document.activeElement;
  if (focused instanceof HTMLElement && MODAL_IDS.some((id) => $(id).contains(focused))) focused.blur();
  for (const id of MODAL_IDS) closeModal(id, { restoreFocus: false });
  modalReturnFocus.clear();
  closePlus();
  forgetAdministration();
  forgetMachinePanel();
}
onSessionEnd(closeAllDialogs);

/**
 * @param {HTMLElement} dialog
 * @returns {HTMLElement[]}
 */
function focusableIn(dialog) {
  return [.../** @type {NodeListOf<HTMLElement>} */ (dialog.querySelectorAll("a[href], button, input, textarea"))].filter((element) => {
    if (!isRendered(element) || element.disabled) return false;
    if (element.tagName === "BUTTON") return !element.classList.contains("hidden");
    if (element.tagName === "INPUT") return element.type !== "hidden" && !element.hidden;
    return true;
  });
}

// The shared confirmation. Resolves to the entered text (with an input), true (without one),
// or null when dismissed.
/** @param {AskUserOptions} [options] */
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
    openModal("confirm-dialog", { focus: withInput ? input : null });
  });
}

/**
 * @param {string | boolean | null} value
 */
function settleConfirm(value) {
  const pending = pendingConfirm;
  if (!pending) return;
  pendingConfirm = null;
  // A password or code typed here has gone to its caller.
  $("confirm-input").value = "";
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

/**
 * @param {KeyboardEvent} event
 */
function onDocumentKeydown(event) {
  const top = topModal();
  if (!top) {
    if (!drawerIsOpen()) return;
    if (event.key === "Escape") {
      event.preventDefault();
      setDrawerOpen(false);
    } else if (isTabKey(event)) {
      keepTabWithin($("chat-sidebar"), event);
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
  if (isTabKey(event)) keepTabWithin(top, event);
}

// WebKitGTK names Shift+Tab (the ISO_Left_Tab key) "Unidentified"; its code is still "Tab".
/**
 * @param {KeyboardEvent} event
 * @returns {boolean}
 */
function isTabKey(event) {
  return event.key === "Tab" || (event.key === "Unidentified" && event.code === "Tab");
}

// Tab past the last focusable element of a dialog or the open drawer comes round to its first,
// Shift+Tab before the first to its last.
/**
 * @param {HTMLElement} container
 * @param {KeyboardEvent} event
 */
function keepTabWithin(container, event) {
  const focusable = focusableIn(container);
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
/**
 * @param {unknown} raw
 * @returns {boolean}
 */
function isExternalHref(raw) {
  return typeof raw === "string" && /^(https?|mailto):/i.test(raw);
}

/**
 * @param {MouseEvent} event
 */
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

// A sign-out while startSession runs ends it quietly: the rest belongs to the ended session. The
// health check and the three lists leave together, and the newest chat's first page as soon as
// the chat list has named that chat; their answers are taken one after another in the order
// below, and none of them once the health check has failed. `ahead`: what a cold boot sent with
// its own health check, which has passed (sendStartAhead); the start checks nothing again, and
// sends afresh what was sent with a token the page no longer holds.
/**
 * @param {StartAhead | null} [ahead]
 */
async function startSession(ahead = null) {
  const scope = sessionScope();
  renderWho();
  // After a cold boot, what its check found stands.
  if (!ahead) setCapabilitiesReady(false);
  const healthy = ahead ? true : checkCorvelService();
  const chats = requestChats(scope, ahead && ahead.chats);
  const projects = requestProjects(scope, ahead && ahead.projects);
  const modes = requestAhead("/modes", scope, { ahead: ahead && ahead.modes });
  const firstPage = requestFirstPage(chats, scope, ahead && ahead.page);
  if (ahead) dropUntaken(ahead);
  if (!(await healthy) || !scope.live) return;
  renderQuota();
  try {
    await loadChats(scope, chats);
    await loadProjects(scope, projects);
    await loadModes(scope, modes);
  } catch (err) {
    if (isSessionEnded(err)) return;
    throw err;
  }
  if (!scope.live) return;
  renderThread();
  if (state.chats.length > 0) await openChat(state.chats[0].id, await firstPage);
  if (!scope.live) return;
  startLive();
  Promise.resolve()
    .then(() => scope.live && handleMachineCheckoutReturn())
    .then(() => scope.live && maybeOpenDeviceApproval())
    .catch(() => {});
}

// True while boot reads the service's health and the stored session.
let booting = false;

/**
 * @param {any} [knownHealth] the health answer a check just gave
 */
async function boot(knownHealth = null) {
  booting = true;
  try {
    await bootFromStorage(knownHealth);
  } finally {
    booting = false;
  }
}

/**
 * @typedef {{ account: SentAhead, chats: SentAhead, projects: SentAhead, modes: SentAhead, page: SentAhead | null }} StartAhead
 *   what a cold boot sends ahead (sendStartAhead)
 */
// What a cold boot with a stored session sends with its health check, each with the stored token:
// the account request, the start's three lists and the first page of the newest chat this page
// last saw (its user is known only from the account's answer: requestFirstPage takes it only for
// that user).
/**
 * @param {string} token
 * @returns {StartAhead}
 */
function sendStartAhead(token) {
  const newest = rememberedNewestChat(true);
  return {
    account: sendAhead("/auth/me", token),
    chats: sendAhead("/chats", token),
    projects: sendAhead("/projects", token),
    modes: sendAhead("/modes", token),
    page: newest === null ? null : sendAhead(messagePagePath(newest), token),
  };
}

// Ends the calls sent ahead that nobody has taken: all of them, or those sent with a token the
// page no longer holds.
/**
 * @param {StartAhead} ahead
 * @param {boolean} [all]
 */
function dropUntaken(ahead, all = false) {
  for (const sent of Object.values(ahead)) if (sent && (all || sent.token !== state.access)) sent.drop();
}

// A cold boot sends its account request and the start's requests with the stored token while its
// health check runs; their answers are read only once the check has passed and the session read
// from storage still holds that token, and are dropped otherwise. Whatever the boot has not taken
// when it ends, however it ends, is dropped then.
/**
 * @param {any} knownHealth
 */
async function bootFromStorage(knownHealth) {
  show("view-loading");
  const stored = knownHealth || !API ? null : readStoredSession();
  const ahead = stored && stored.access ? sendStartAhead(stored.access) : null;
  try {
    await bootSession(knownHealth, ahead);
  } finally {
    if (ahead) dropUntaken(ahead, true);
  }
}

/**
 * @param {any} knownHealth
 * @param {StartAhead | null} ahead
 */
async function bootSession(knownHealth, ahead) {
  const account = ahead && ahead.account;
  const health = knownHealth || (await checkCorvelService({ showHelp: true }));
  if (!health) return;
  loadSession();
  if (ahead) dropUntaken(ahead);
  if (!state.access) {
    setMode(DEVICE_REQUEST_ID ? "login" : "signup");
    route();
    if (DEVICE_REQUEST_ID) $("auth-sub").textContent = DEVICE_SIGN_IN_SUBTITLE;
    setUpSocial();
    return;
  }
  try {
    const me = await request("/auth/me", { ahead: account });
    setUser(isPlainObject(me) && isPlainObject(me.user) ? me.user : null);
    setEntitlement(isPlainObject(me) && "entitlement" in me ? me.entitlement : null);
    if (!state.user) throw new ApiError(200, "invalid_account", GENERIC_FAILURE, undefined, false);
    route();
    if (!needsEmailVerification(state.user)) await startSession(ahead);
  } catch (err) {
    if (isSessionEnded(err)) return;
    if (err instanceof ServiceUnavailableError) {
      // The start could not reach the service, or the service answered "not now": the session
      // is kept, and Try again boots again (by itself once a Retry-After has passed).
      show("view-local-engine");
      return;
    }
    // A refusal of the stored session is the service ending it; anything else keeps the rule
    // of a failed start (the sign-up form).
    signOutLocal({ ended: err instanceof ApiError && err.status === 401 ? err : null });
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
    // An installation that began meanwhile keeps Try again disabled.
    button.disabled = IS_DESKTOP && desktopUpdates.installing;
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
/* 13. E-mail sign-in        setMode, showForgot, requiresMfa and the four auth forms         */
/* ------------------------------------------------------------------------------------------ */

const forgot = { stage: "request" };

/**
 * @param {string} mode "signup" or "login"
 */
function setMode(mode) {
  state.mode = mode;
  const signup = mode === "signup";
  $("name-field").classList.toggle("hidden", !signup);
  $("auth-sub").textContent = signup
    ? "Create an account and start with 15 included answer credits."
    : "Welcome back. Your chats are ready when you are.";
  $("auth-submit").textContent = signup ? "Create account" : "Sign in";
  $("auth-switch").textContent = signup ? "Already have an account? Sign in" : "New here? Create an account";
  $("password").setAttribute("autocomplete", signup ? "new-password" : "current-password");
  $("auth-forgot").classList.toggle("hidden", signup);
  $("auth-error").textContent = "";
}

// The values a person types into the sign-in family of forms: the e-mail and name of the sign-in
// form, every password and every code. They are the user's as much as the session is.
const SIGN_IN_FIELDS = ["email", "name", "password", "code", "mfa-login-code", "forgot-email", "forgot-code", "forgot-password", "device-mfa-code"];

/** @param {string[]} ids */
function emptyFields(ids) {
  for (const id of ids) $(id).value = "";
}

// What the sign-in forms gathered: gone at every sign-in and every sign-out.
function resetSignIn() {
  emptyFields(SIGN_IN_FIELDS);
  state.mfaChallenge = null;
}
onSessionStart(resetSignIn);

/**
 * The line that tells a returning person why the sign-in form is back: the service's own word
 * when it refused the session with a fit one.
 * @param {unknown} ended
 * @returns {string}
 */
function sessionEndedText(ended) {
  return ended instanceof ApiError && ended.status >= 400 && ended.status < 500 ? failureText(ended, SESSION_ENDED) : SESSION_ENDED;
}

// A session the service ended opens the sign-in form in login mode, saying so; any other
// sign-out opens the sign-up form.
onSessionEnd(({ ended }) => {
  resetSignIn();
  setMode(ended ? "login" : "signup");
  if (ended) $("auth-error").textContent = sessionEndedText(ended);
});

// A two-step challenge instead of a session: shows the code view and keeps the challenge.
/**
 * @param {any} answer the sign-in's answer, unchecked
 * @returns {boolean}
 */
function requiresMfa(answer) {
  if (!isPlainObject(answer) || answer.mfaRequired !== true) return false;
  const token = typeof answer.challengeToken === "string" ? answer.challengeToken.trim() : "";
  if (!token) return false;
  state.mfaChallenge = token;
  // The password has done its job.
  $("password").value = "";
  $("mfa-login-code").value = "";
  $("mfa-login-error").textContent = "";
  show("view-mfa");
  requestAnimationFrame(() => $("mfa-login-code").focus());
  return true;
}

// Digits only, at most six.
/**
 * @param {unknown} value
 * @returns {string}
 */
function codeDigits(value) {
  return String(value).replace(/\D/g, "").slice(0, 6);
}

/**
 * @param {SubmitEvent} event
 */
async function submitAuth(event) {
  event.preventDefault();
  const button = $("auth-submit");
  button.disabled = true;
  $("auth-error").textContent = "";
  try {
    const email = $("email").value.trim();
    const password = $("password").value;
    let answer;
    if (state.mode === "signup") {
      /** @type {{ email: string, password: string, displayName?: string }} */
      const body = { email, password };
      const displayName = $("name").value.trim();
      if (displayName) body.displayName = displayName;
      answer = await request("/auth/email/signup", { method: "POST", body, auth: false });
    } else {
      answer = await request("/auth/email/login", { method: "POST", body: { email, password }, auth: false });
    }
    if (requiresMfa(answer)) return;
    await finishSignIn(answer);
  } catch (err) {
    if (!isSessionEnded(err)) $("auth-error").textContent = failureText(err);
  } finally {
    button.disabled = false;
  }
}

// A sign-in hides the view that held the focus: the message box takes it, unless a dialog or
// the person has put it somewhere else meanwhile.
function focusComposerAfterSignIn() {
  const focused = document.activeElement;
  if (focused && focused !== document.body && isRendered(focused)) return;
  if ($("view-chat").classList.contains("hidden") || topModal() || $("input").disabled) return;
  $("input").focus();
}

/**
 * @param {SubmitEvent} event
 */
async function submitVerify(event) {
  event.preventDefault();
  const button = $("verify-submit");
  if (button.disabled) return;
  button.disabled = true;
  $("verify-error").textContent = "";
  try {
    const answer = await request("/auth/email/verify", { method: "POST", body: { code: $("code").value.trim() } });
    if (isPlainObject(answer) && isPlainObject(answer.user)) setUser(answer.user);
    if (isPlainObject(answer) && "entitlement" in answer) setEntitlement(answer.entitlement);
    state.devCode = null;
    $("code").value = "";
    await enterSession();
  } catch (err) {
    if (isSessionEnded(err)) return;
    $("verify-error").textContent = failureText(err);
    $("code").value = "";
  } finally {
    button.disabled = false;
  }
}

async function resendVerification() {
  $("verify-error").textContent = "";
  $("verify-notice").textContent = "";
  try {
    const answer = await request("/auth/email/resend", { method: "POST", body: {} });
    state.devCode = isPlainObject(answer) && typeof answer.devCode === "string" ? answer.devCode : null;
    $("verify-notice").textContent = state.devCode ? "Development code: " + state.devCode : "A new code is on its way.";
  } catch (err) {
    if (!isSessionEnded(err)) $("verify-error").textContent = failureText(err);
  }
}

/**
 * @param {SubmitEvent} event
 */
async function submitMfaLogin(event) {
  event.preventDefault();
  if (!state.mfaChallenge) {
    setMode("login");
    show("view-auth");
    return;
  }
  const button = $("mfa-login-submit");
  button.disabled = true;
  $("mfa-login-error").textContent = "";
  try {
    const answer = await request("/auth/mfa/verify", {
      method: "POST", body: { challengeToken: state.mfaChallenge, code: $("mfa-login-code").value.trim() }, auth: false,
    });
    await finishSignIn(answer);
  } catch (err) {
    if (isSessionEnded(err)) return;
    $("mfa-login-error").textContent = failureText(err, "That code didn't work. Try the current code.");
    $("mfa-login-code").select();
  } finally {
    button.disabled = false;
  }
}

function leaveMfa() {
  state.mfaChallenge = null;
  setMode("login");
  show("view-auth");
  $("password").focus();
}

function showForgot() {
  forgot.stage = "request";
  $("forgot-email").value = $("email").value.trim();
  $("forgot-code").value = "";
  $("forgot-password").value = "";
  $("forgot-step2").classList.add("hidden");
  $("forgot-email-field").classList.remove("hidden");
  $("forgot-submit").textContent = "Send code";
  $("forgot-sub").textContent = "Enter your email and we'll send you a 6-digit code.";
  $("forgot-error").textContent = "";
  $("forgot-notice").textContent = "";
  show("view-forgot");
}

/**
 * @param {SubmitEvent} event
 */
async function submitForgot(event) {
  event.preventDefault();
  const button = $("forgot-submit");
  button.disabled = true;
  $("forgot-error").textContent = "";
  const email = $("forgot-email").value.trim();
  try {
    if (forgot.stage === "request") {
      const answer = await request("/auth/password/forgot", { method: "POST", body: { email }, auth: false });
      forgot.stage = "reset";
      $("forgot-email-field").classList.add("hidden");
      $("forgot-step2").classList.remove("hidden");
      $("forgot-submit").textContent = "Set new password";
      $("forgot-sub").textContent = "If " + email + " has an account, a code is on its way.";
      const devCode = isPlainObject(answer) && typeof answer.devCode === "string" ? answer.devCode : "";
      $("forgot-notice").textContent = devCode ? "Dev code: " + devCode : "";
      $("forgot-code").focus();
      return;
    }
    await request("/auth/password/reset", {
      method: "POST", body: { email, code: $("forgot-code").value.trim(), password: $("forgot-password").value }, auth: false,
    });
    setMode("login");
    emptyFields(["forgot-code", "forgot-password"]);
    $("email").value = email;
    $("password").value = "";
    show("view-auth");
    $("auth-error").textContent = "";
    $("password").focus();
  } catch (err) {
    $("forgot-error").textContent = failureText(err);
  } finally {
    button.disabled = false;
  }
}

function bindSignIn() {
  $("auth-form").addEventListener("submit", submitAuth);
  $("auth-switch").addEventListener("click", () => setMode(state.mode === "signup" ? "login" : "signup"));
  $("auth-forgot").addEventListener("click", showForgot);
  $("code").addEventListener("input", () => {
    const code = $("code");
    code.value = codeDigits(code.value);
    if (code.value.length === 6) $("verify-form").requestSubmit();
  });
  $("verify-form").addEventListener("submit", submitVerify);
  $("verify-resend").addEventListener("click", resendVerification);
  $("verify-signout").addEventListener("click", () => signOut());
  $("mfa-login-form").addEventListener("submit", submitMfaLogin);
  $("mfa-login-back").addEventListener("click", leaveMfa);
  $("forgot-code").addEventListener("input", () => {
    $("forgot-code").value = codeDigits($("forgot-code").value);
  });
  $("forgot-form").addEventListener("submit", submitForgot);
  $("forgot-back").addEventListener("click", () => {
    setMode("login");
    show("view-auth");
  });
}

/* ------------------------------------------------------------------------------------------ */
/* 14. Google, Apple and device sign-in   provider buttons, browser device flow               */
/* ------------------------------------------------------------------------------------------ */

const GOOGLE_MARK = '<svg class="provider-mark" width="17" height="17" viewBox="0 0 48 48" aria-hidden="true">'
  + '<path fill="#EA4335" d="M24 9.5c3.54 0 6.71 1.22 9.21 3.6l6.85-6.85C35.9 2.38 30.47 0 24 0 14.62 0 6.51 5.38 2.56 13.22l7.98 6.19C12.43 13.72 17.74 9.5 24 9.5z"/>'
  + '<path fill="#4285F4" d="M46.98 24.55c0-1.57-.15-3.09-.38-4.55H24v9.02h12.94c-.58 2.96-2.26 5.48-4.78 7.18l7.73 6c4.51-4.18 7.09-10.36 7.09-17.65z"/>'
  + '<path fill="#FBBC05" d="M10.53 28.59c-.48-1.45-.76-2.99-.76-4.59s.27-3.14.76-4.59l-7.98-6.19C.92 16.46 0 20.12 0 24c0 3.88.92 7.54 2.56 10.78l7.97-6.19z"/>'
  + '<path fill="#34A853" d="M24 48c6.48 0 11.93-2.13 15.89-5.81l-7.73-6c-2.15 1.45-4.92 2.3-8.16 2.3-6.26 0-11.57-4.22-13.47-9.91l-7.98 6.19C6.51 42.62 14.62 48 24 48z"/>'
  + "</svg>";
// Paths of the providers' sign-in scripts; their origins are build settings written into the
// page's head (the two "corvel-…-script-origin" meta elements), never taken from the service.
const GOOGLE_SCRIPT_PATH = "/gsi/client";
const APPLE_SCRIPT_PATH = "/appleauth/static/jsapi/appleid/1/en_US/appleid.auth.js";
const GOOGLE_READY_CHECKS = 40;
const GOOGLE_READY_CHECK_MS = 50;
const GOOGLE_BUTTON_MAX_WIDTH = 380;
const APPLE_CANCELLED = ["popup_closed_by_user", "user_cancelled_authorize"];

const PROVIDER_NOTES = {
  neither: "Google and Apple sign-in are temporarily unavailable. Use email instead.",
  noGoogle: "Google sign-in is temporarily unavailable. You can use Apple or email.",
  noApple: "Apple sign-in isn't available yet. You can use Google or email.",
};
const DEVICE_NAME_PREFIX = "Corvel Desktop · ";
const DEVICE_NAME_MAX = 100;
const DEVICE_APPROVAL_UNSAFE = "Corvel couldn't create a secure browser approval.";
const DEVICE_APPROVE_IN_BROWSER = "Approve Corvel Desktop in your browser. This window will continue automatically.";
const DEVICE_APPROVAL_EXPIRED = "Browser approval expired. Try again.";
const DEVICE_POLL_FAILED = "Browser sign-in didn't complete.";
const DEVICE_SIGNED_IN = "Corvel Desktop signed in.";

// The address of a provider script: the origin the build wrote into the page and the script's
// path; null when the page was served without a usable origin.
/**
 * @param {string} metaName
 * @param {string} path
 * @returns {string | null}
 */
function providerScriptUrl(metaName, path) {
  const meta = document.querySelector(`meta[name="${metaName}"]`);
  const origin = meta ? meta.getAttribute("content") : "";
  try {
    const url = new URL(path, origin);
    return url.protocol === "https:" || url.protocol === "http:" ? url.href : null;
  } catch {
    return null;
  }
}

function setUpSocial() {
  $("google-btn").classList.remove("hidden");
  $("apple-btn").classList.remove("hidden");
  const google = setUpGoogle().catch(() => false);
  const apple = setUpApple().catch(() => false);
  Promise.all([google, apple]).then(([googleReady, appleReady]) => {
    const note = $("provider-note");
    let text = "";
    if (!googleReady && !appleReady) text = PROVIDER_NOTES.neither;
    else if (!googleReady) text = PROVIDER_NOTES.noGoogle;
    else if (!appleReady) text = PROVIDER_NOTES.noApple;
    note.textContent = text;
    note.classList.toggle("hidden", text === "");
  });
}

// Loads a script once per address. A script that failed to load is removed again, so that the
// next set-up (after a sign-out, or a reload of the view) tries it afresh.
/**
 * @param {string} src
 * @returns {Promise<void>}
 */
function loadScript(src) {
  for (const script of document.head.querySelectorAll("script[src]")) {
    if (script.getAttribute("src") === src) return Promise.resolve();
  }
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = src;
    script.async = true;
    script.addEventListener("load", () => resolve());
    script.addEventListener("error", () => {
      script.remove();
      reject(new Error("Couldn't load " + src));
    });
    document.head.appendChild(script);
  });
}

function googleAccountsId() {
  const google = globalThis.google;
  const accounts = google && typeof google === "object" ? google.accounts : null;
  const id = accounts && typeof accounts === "object" ? accounts.id : null;
  return id && typeof id.initialize === "function" && typeof id.renderButton === "function" ? id : null;
}

function renderGoogleFallback(disabled = true) {
  const holder = $("google-btn");
  holder.innerHTML = `<button type="button" class="btn google-desktop" id="google-desktop" aria-describedby="provider-note"${disabled ? " disabled" : ""}>`
    + `${GOOGLE_MARK}<span>Continue with Google</span></button>`;
  return holder.firstElementChild;
}

// The card is measured: the holder itself has no width yet when the button is drawn.
/**
 * @param {HTMLElement} holder
 * @returns {number}
 */
function googleButtonWidth(holder) {
  const box = holder.closest(".auth-box");
  let content = 0;
  if (box) {
    const style = getComputedStyle(box);
    const padding = (/** @type {string} */ value) => {
      const n = parseFloat(value);
      return Number.isFinite(n) ? n : 0;
    };
    content = box.clientWidth - padding(style.paddingLeft) - padding(style.paddingRight);
  }
  const available = content > 0 ? content : (document.documentElement.clientWidth || window.innerWidth || 0) - 64;
  const width = available > 0 ? Math.floor(Math.min(GOOGLE_BUTTON_MAX_WIDTH, available)) : GOOGLE_BUTTON_MAX_WIDTH;
  return Math.max(1, width);
}

async function setUpGoogle() {
  if (!state.googleSignInAvailable || !nonEmptyString(CONFIG.googleClientId)) {
    renderGoogleFallback();
    return false;
  }
  if (IS_DESKTOP) {
    renderGoogleFallback(false).addEventListener("click", () => startDesktopSocialSignIn("google"));
    return true;
  }
  const holder = $("google-btn");
  try {
    holder.innerHTML = "";
    const src = providerScriptUrl("corvel-google-script-origin", GOOGLE_SCRIPT_PATH);
    if (!src) throw new Error("No Google sign-in script address.");
    await loadScript(src);
    let id = googleAccountsId();
    for (let check = 1; !id && check < GOOGLE_READY_CHECKS; check++) {
      await delay(GOOGLE_READY_CHECK_MS);
      id = googleAccountsId();
    }
    if (!id) {
      renderGoogleFallback();
      return false;
    }
    id.initialize({
      client_id: CONFIG.googleClientId,
      callback: (/** @type {any} */ response) => {
        if (isPlainObject(response) && nonEmptyString(response.credential)) socialSignIn("/auth/google", { idToken: response.credential });
      },
    });
    id.renderButton(holder, { theme: "filled_black", size: "large", shape: "rectangular", text: "continue_with", width: googleButtonWidth(holder) });
    return true;
  } catch {
    renderGoogleFallback();
    return false;
  }
}

/** @type {(() => void) | null} */
let appleClick = null;
let appleSetUps = 0;

async function setUpApple() {
  const button = $("apple-btn");
  const run = ++appleSetUps;
  button.disabled = true;
  if (appleClick) button.removeEventListener("click", appleClick);
  appleClick = null;
  if (!state.appleSignInAvailable || !nonEmptyString(CONFIG.appleServicesId)) return false;
  const enable = (/** @type {() => void} */ handler) => {
    appleClick = handler;
    button.addEventListener("click", handler);
    button.disabled = false;
    return true;
  };
  if (IS_DESKTOP) return enable(() => startDesktopSocialSignIn("apple"));
  try {
    const src = providerScriptUrl("corvel-apple-script-origin", APPLE_SCRIPT_PATH);
    if (!src) return false;
    await loadScript(src);
    // A newer set-up owns the button now.
    if (run !== appleSetUps) return false;
    const appleId = globalThis.AppleID;
    if (!appleId || typeof appleId !== "object" || !appleId.auth || typeof appleId.auth.init !== "function") return false;
    appleId.auth.init({ clientId: CONFIG.appleServicesId, scope: "name email", redirectURI: location.origin + "/app", usePopup: true });
    return enable(appleSignIn);
  } catch {
    return false;
  }
}

async function appleSignIn() {
  $("auth-error").textContent = "";
  let identityToken;
  let fullName;
  try {
    const answer = await globalThis.AppleID.auth.signIn();
    const authorization = isPlainObject(answer) && isPlainObject(answer.authorization) ? answer.authorization : {};
    if (!nonEmptyString(authorization.id_token)) throw new Error("Apple didn't return a token.");
    identityToken = authorization.id_token;
    fullName = isPlainObject(answer.user) && answer.user.name !== undefined ? answer.user.name : null;
  } catch (err) {
    const code = err && typeof err === "object" ? err.error : err;
    if (APPLE_CANCELLED.includes(code)) return;
    const message = err && typeof err === "object" ? err.message || err.error : err;
    $("auth-error").textContent = publicErrorMessage(typeof message === "string" ? message : "", "Apple sign-in didn't complete.");
    return;
  }
  await socialSignIn("/auth/apple", { identityToken, fullName });
}

// Exchanges a provider's identity token for a session of the hosted API.
/**
 * @param {string} path
 * @param {object} body
 */
async function socialSignIn(path, body) {
  $("auth-error").textContent = "";
  try {
    const answer = await request(path, { method: "POST", body, auth: false });
    if (requiresMfa(answer)) return;
    await finishSignIn(answer);
  } catch (err) {
    if (!isSessionEnded(err)) $("auth-error").textContent = failureText(err);
  }
}

/**
 * @param {Uint8Array} bytes
 * @returns {string}
 */
function base64Url(bytes) {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// PKCE (S256): 48 random bytes as the verifier, the SHA-256 of its text as the challenge.
async function makePkce() {
  const verifier = base64Url(crypto.getRandomValues(new Uint8Array(48)));
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return { verifier, challenge: base64Url(new Uint8Array(digest)) };
}

/**
 * @param {string} platform
 * @returns {string}
 */
function deviceName(platform) {
  return (DEVICE_NAME_PREFIX + (platform || "computer")).slice(0, DEVICE_NAME_MAX);
}

// A duration in seconds from the service, or the default when it is missing, 0 or not a number.
/**
 * @param {unknown} value
 * @param {number} fallback
 * @returns {number}
 */
function secondsOr(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) && value !== 0 ? value : fallback;
}

// The service's approval page, when the address is a real https URL; null otherwise.
/**
 * @param {unknown} text
 * @returns {URL | null}
 */
function httpsUrl(text) {
  if (!nonEmptyString(text)) return null;
  try {
    const url = new URL(text);
    return url.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

// The approval still waits: the next poll comes one interval later, or after the wait that a
// service answering "not now" asked for when that is longer.
class DevicePending {
  /**
   * @param {number} [waitMs]
   */
  constructor(waitMs = 0) {
    this.waitMs = waitMs;
  }
}

// One token poll: a plain call without bearer token or connection header. Gives DevicePending
// while the approval waits, else the session answer. It is never aborted: once the service has
// answered with a session, the page either keeps it or logs it out.
/**
 * @param {string} requestId
 * @param {string} deviceSecret
 * @param {string} codeVerifier
 * @returns {Promise<any>} DevicePending, or the session answer (unchecked)
 */
async function pollDeviceToken(requestId, deviceSecret, codeVerifier) {
  let response;
  try {
    response = await callApi("/auth/device/token", {
      method: "POST", body: { requestId, deviceSecret, codeVerifier }, auth: false, connection: false, scope: null,
    });
  } catch (err) {
    if (err instanceof ServiceUnavailableError && err.cause instanceof ApiError) return new DevicePending(err.retryAfterMs ?? 0);
    if (!(err instanceof ApiError)) throw err;
    const code = err.code !== "error" ? err.code : "device_signin_failed";
    throw new ApiError(err.status, code, err.hasPublicMessage ? err.message : DEVICE_POLL_FAILED, err.details);
  }
  const body = parseJson(await answerText(response, null));
  if (response.status === 202 || (isPlainObject(body) && body.status === "pending")) return new DevicePending();
  return body;
}

// Ends a device flow still running: its next step sees it and stops quietly.
function endDeviceSignIn() {
  if (desktopDeviceSignIn.controller) desktopDeviceSignIn.controller.abort();
  desktopDeviceSignIn.controller = null;
  desktopDeviceSignIn.active = false;
}

// A sign-out ends the device flow; the provider buttons stand for the next sign-in.
onSessionEnd(() => {
  endDeviceSignIn();
  setUpSocial();
});

// The desktop window signs in through the system's browser: the service approves this device
// there, and the window polls until the approval yields a session. Any sign-in or sign-out ends
// the flow quietly; a session it receives once the flow has ended, or while another session is
// held, is logged out.
/**
 * @param {"google" | "apple"} provider
 */
async function startDesktopSocialSignIn(provider) {
  if (!IS_DESKTOP || desktopDeviceSignIn.active) return;
  const flow = new AbortController();
  desktopDeviceSignIn.active = true;
  desktopDeviceSignIn.controller = flow;
  const current = () => !flow.signal.aborted && !state.access;
  const providerName = provider === "apple" ? "Apple" : "Google";
  $("auth-error").textContent = "";
  try {
    const { verifier, challenge } = await makePkce();
    const started = await request("/auth/device/start", {
      method: "POST",
      body: { client: "desktop", deviceName: deviceName(navigator.platform), codeChallenge: challenge },
      auth: false,
      scope: null,
      signal: flow.signal,
    });
    if (!current()) return;
    const answer = isPlainObject(started) ? started : {};
    const requestId = typeof answer.requestId === "string" ? answer.requestId : "";
    const deviceSecret = typeof answer.deviceSecret === "string" ? answer.deviceSecret : "";
    const approval = httpsUrl(answer.verificationUrl);
    if (!requestId || !deviceSecret || !approval) throw new Error(DEVICE_APPROVAL_UNSAFE);
    approval.searchParams.set("from", "desktop");
    approval.searchParams.set("preferredSignIn", provider);
    await nativeInvoke("open_external_url", { url: approval.href });
    if (!current()) return;
    $("auth-error").textContent = DEVICE_APPROVE_IN_BROWSER;
    const deadline = Date.now() + Math.max(60, secondsOr(answer.expiresIn, 600)) * 1000;
    const interval = Math.max(2, secondsOr(answer.pollInterval, 3)) * 1000;
    let wait = interval;
    while (Date.now() < deadline) {
      await delay(wait);
      if (!current()) return;
      const result = await pollDeviceToken(requestId, deviceSecret, verifier);
      if (!current()) {
        if (isSessionAnswer(result)) logOutSession(result.refreshToken);
        return;
      }
      if (result instanceof DevicePending) {
        wait = Math.max(interval, result.waitMs);
        continue;
      }
      await finishSignIn(result, DEVICE_SIGNED_IN);
      return;
    }
    throw new Error(DEVICE_APPROVAL_EXPIRED);
  } catch (err) {
    if (!current() || isSessionEnded(err)) return;
    const fallback = "Couldn't open " + providerName + " sign-in. Use email instead.";
    // An answer without a complete session is the generic failure, like every adopting form.
    const incomplete = err instanceof ApiError && err.code === "invalid_session";
    $("auth-error").textContent = incomplete ? GENERIC_FAILURE : failureText(err, fallback);
  } finally {
    // A flow ended by a sign-in or a sign-out was unmarked then; the mark may be a newer flow's.
    if (desktopDeviceSignIn.controller === flow) endDeviceSignIn();
  }
}

// The error lines of the sign-in family follow their text: a line that gets a text below the
// fold of its view is scrolled into view, and "auth-error" carrying the device flow's
// instruction is drawn as a status, not as an error.
function watchSignInLines() {
  const observer = new MutationObserver((records) => {
    for (const line of new Set(records.map((record) => /** @type {HTMLElement} */ (record.target)))) {
      line.classList.toggle("status-line", line.id === "auth-error" && line.textContent === DEVICE_APPROVE_IN_BROWSER);
      if (line.textContent && !line.closest(".hidden")) line.scrollIntoView({ block: "nearest" });
    }
  });
  for (const line of document.querySelectorAll(".auth .error")) observer.observe(line, { childList: true });
}

/* ------------------------------------------------------------------------------------------ */
/* 15. Live event stream    the connection loop, the frame reader, the events, resync         */
/* ------------------------------------------------------------------------------------------ */

const LIVE_MAX_ATTEMPT = 6;
const LIVE_FIRST_WAIT_MS = 1000;
const LIVE_MAX_WAIT_MS = 30000;
const LIVE_JITTER_MS = 500;

function startLive() {
  if (!state.access) return;
  live.stopped = false;
  // The controller cannot serve as the guard: it is null while a loop waits between attempts. A
  // loop of an ended scope is over, whatever it still waits for.
  if (live.loopPromise && live.scope === sessionScope()) return;
  const scope = sessionScope();
  const promise = liveLoop(live.generation, scope);
  live.loopPromise = promise;
  live.scope = scope;
  const forget = () => {
    if (live.loopPromise === promise) live.loopPromise = null;
  };
  promise.then(forget, forget);
}

// Stops at once; a loop asleep between attempts sees the new generation when it wakes and ends.
function stopLive() {
  live.stopped = true;
  live.generation += 1;
  live.attempt = 0;
  live.lastEventId = 0;
  live.degraded = false;
  if (live.controller) live.controller.abort();
  live.controller = null;
  live.loopPromise = null;
}
onSessionEnd(stopLive);

/**
 * @param {number} generation
 * @returns {boolean}
 */
function liveWanted(generation) {
  return !live.stopped && Boolean(state.access) && live.generation === generation;
}

// The wait before the next attempt, in milliseconds, after `attempt` failures in a row.
/**
 * @param {number} attempt
 * @param {number} [random]
 * @returns {number}
 */
function liveBackoff(attempt, random = Math.random()) {
  return Math.min(LIVE_FIRST_WAIT_MS * 2 ** (attempt - 1), LIVE_MAX_WAIT_MS) + random * LIVE_JITTER_MS;
}

// Opens the stream; a 401 refreshes once (a 401 straight after a refresh waits like any other
// failure), and a refused refresh ends the scope and with it the loop.
/**
 * @param {AbortSignal} signal
 * @param {SessionScope} scope
 * @returns {Promise<Response>}
 */
function openEventStream(signal, scope) {
  const headers = live.lastEventId !== 0 ? { "last-event-id": String(live.lastEventId) } : {};
  return callApi("/events", { accept: "text/event-stream", headers, signal, scope });
}

/**
 * @param {number} generation
 * @param {SessionScope} scope
 * @returns {Promise<void>}
 */
async function liveLoop(generation, scope) {
  while (liveWanted(generation) && scope.live) {
    const controller = scope.link(new AbortController());
    live.controller = controller;
    let notBefore = 0;
    try {
      const response = await openEventStream(controller.signal, scope);
      if (live.degraded) {
        live.degraded = false;
        if (await resync()) rereadAfterLoss = false;
      }
      live.attempt = 0;
      await readEventStream(response, generation, scope);
    } catch (err) {
      // Lost, refused, aborted or unreadable: this attempt ends quietly and the loop retries, not
      // before the time that a service answering "not now" named.
      if (err instanceof ServiceUnavailableError && err.retryAfterMs !== null) notBefore = err.retryAfterMs;
    }
    scope.unlink(controller);
    // A newer loop may own the controller already.
    if (live.controller === controller) live.controller = null;
    if (!liveWanted(generation)) return;
    // An orderly end of the stream by the service counts as a loss too.
    live.degraded = true;
    live.attempt = Math.min(live.attempt + 1, LIVE_MAX_ATTEMPT);
    await delay(Math.max(liveBackoff(live.attempt), notBefore));
  }
}

// The events that end the session whatever their data, unless this page caused them.
const SESSION_ENDING_EVENTS = new Set(["session.revoked", "account.deleted"]);

// A revoked session is the service ending it; a deleted account leaves nobody to sign in again,
// so the sign-up form opens as after any sign-out.
/**
 * @param {string} type
 */
function endRevokedSession(type) {
  stopLive();
  signOutLocal({ ended: type === "session.revoked" });
}

// An event that this page's own action caused: the page has shown its change already, so it
// changes nothing, whatever its type. One exception: an update of an answer that this page holds
// unfinished (updatesUnfinished), which the service may have finished without it.
/**
 * @param {string} type
 * @param {Record<string, any> | null} data
 * @returns {boolean}
 */
function isOwnEcho(type, data) {
  return data !== null && data.origin !== undefined && data.origin === live.connectionId && !updatesUnfinished(type, data);
}

/**
 * @typedef {{ id: number | null, type: string | null, data: Record<string, any> | null }} LiveFrame
 *   one frame of the live stream (parseLiveFrame); `data` is the event's object, unchecked
 */
// One frame of the stream: {id, type, data}, or null for a heartbeat. id is null without an id
// line; type and data are null without their lines; data is null too when it is not a JSON
// object.
/**
 * @param {string} frame
 * @returns {LiveFrame | null}
 */
function parseLiveFrame(frame) {
  if (frame.trim() === "" || frame.startsWith(":")) return null;
  const lines = frame.split("\n");
  const idLine = lines.find((/** @type {string} */ line) => line.startsWith("id: "));
  const typeLine = lines.find((/** @type {string} */ line) => line.startsWith("event: "));
  const dataLine = lines.find((/** @type {string} */ line) => line.startsWith("data: "));
  const digits = idLine !== undefined && /^\d+$/.test(idLine.slice(4)) ? idLine.slice(4) : null;
  const data = dataLine !== undefined ? parseJson(dataLine.slice(6)) : null;
  return {
    id: digits === null ? null : Number(digits),
    type: typeLine !== undefined ? typeLine.slice(7) : null,
    data: isPlainObject(data) ? data : null,
  };
}

/**
 * @param {Response} response
 * @param {number} generation
 * @param {SessionScope} [scope]
 * @returns {Promise<void>}
 */
async function readEventStream(response, generation, scope = sessionScope()) {
  const body = createFrameReader(response);
  for (;;) {
    const { frames, done } = await body.read();
    for (const text of frames) {
      const frame = parseLiveFrame(text);
      // An event that signed the page out, or a stop, retires the rest of this stream.
      if (!liveWanted(generation) || !scope.live) {
        body.cancel();
        return;
      }
      if (frame) {
        if (frame.id !== null) live.lastEventId = frame.id;
        if (frame.type !== null && frame.type !== "ready") scope.apply(() => applyLiveEvent(frame.type, frame.data));
      }
    }
    if (done) return;
  }
}

// Inserts or replaces one entry of a list by id; gives the entry's index.
/**
 * @template {{ id?: unknown }} T
 * @param {T[]} list
 * @param {T} entry
 * @param {boolean} atFront
 * @returns {number}
 */
function upsertById(list, entry, atFront) {
  const at = list.findIndex((item) => isPlainObject(item) && String(item.id) === String(entry.id));
  if (at >= 0) {
    list[at] = entry;
    return at;
  }
  if (atFront) list.unshift(entry);
  else list.push(entry);
  return atFront ? 0 : list.length - 1;
}

/**
 * @param {{ updatedAt?: unknown }} a
 * @param {{ updatedAt?: unknown }} b
 * @returns {number}
 */
function byUpdatedAtDescending(a, b) {
  const time = (/** @type {{ updatedAt?: unknown }} */ item) => (typeof item.updatedAt === "string" ? item.updatedAt : "");
  return time(a) < time(b) ? 1 : time(a) > time(b) ? -1 : 0;
}

// Whether an update of a message reports an answer that this page holds unfinished: still
// streaming, or cut off when its stream was lost. The service may have finished it without the
// page, so such an update applies even when it names this page as its origin.
/**
 * @param {string} type
 * @param {Record<string, any>} data
 * @returns {boolean}
 */
function updatesUnfinished(type, data) {
  if (type !== "message.updated" || !isPlainObject(data.message) || state.chatId === null || String(data.chatId) !== String(state.chatId)) return false;
  return state.messages.some((m) => sameId(m, data.message) && (m.status === "streaming" || m.status === "error"));
}

/**
 * What each live event changes, by its type: a transition of the section that owns what it
 * changes, given the event's data object.
 * @type {Record<string, (data: Record<string, any>) => void>}
 */
const LIVE_TRANSITIONS = {
  "user.updated": (data) => {
    if (!isPlainObject(data.user)) return;
    const wasUnverified = needsEmailVerification(state.user);
    setUser(data.user);
    // A verification made on another device releases this page from the verification view.
    if (wasUnverified && !needsEmailVerification(state.user)) {
      route();
      startSession().catch(() => {});
    }
  },
  "entitlement.updated": (data) => {
    if (!isPlainObject(data.entitlement)) return;
    const wasFrozen = isPlainObject(state.entitlement) && state.entitlement.frozen === true;
    state.usage = null;
    setEntitlement(data.entitlement);
    if (wasFrozen && data.entitlement.frozen !== true) $("chat-error").textContent = "";
  },
  "chat.created": putLiveChat,
  "chat.updated": putLiveChat,
  "chat.deleted": (data) => {
    if (data.chatId !== undefined && data.chatId !== null) dropChat(data.chatId);
  },
  "project.created": putLiveProject,
  "project.updated": putLiveProject,
  "project.deleted": (data) => {
    if (data.projectId !== undefined && data.projectId !== null) dropProject(data.projectId);
  },
  "message.created": (data) => putLiveMessage(data, (message) => (message.role === "assistant" ? "A new Corvel answer arrived." : "A new message arrived.")),
  "message.updated": (data) => putLiveMessage(data, () => "Corvel updated this answer."),
  "machine.updated": (data) => {
    if (isPlainObject(data.machine) && isPlainObject(state.machine)) {
      state.machine = { ...state.machine, machine: data.machine };
      renderMachine();
    }
    if (machinePanelOpen()) loadMachine();
  },
};

/** @param {Record<string, any>} data */
function putLiveChat(data) {
  if (hasId(data.chat)) putChat(data.chat, { elsewhere: true });
}

/** @param {Record<string, any>} data */
function putLiveProject(data) {
  if (hasId(data.project)) putProject(data.project);
}

/**
 * A message of the open chat, said to screen readers; the transcript never keeps system
 * messages, as its pages do not.
 * @param {Record<string, any>} data
 * @param {(message: ChatMessage) => string} saying
 */
function putLiveMessage(data, saying) {
  const message = data.message;
  if (state.chatId === null || String(data.chatId) !== String(state.chatId) || !isPlainObject(message) || message.role === "system") return;
  announce(saying(message));
  putMessage(message);
}

/**
 * `data` is null when the frame's data is missing or not an object: only the events that end
 * the session apply then.
 * @param {string} type
 * @param {Record<string, any> | null} data
 */
function applyLiveEvent(type, data) {
  if (isOwnEcho(type, data)) return;
  if (SESSION_ENDING_EVENTS.has(type)) {
    endRevokedSession(type);
    return;
  }
  if (data === null || !Object.hasOwn(LIVE_TRANSITIONS, type)) return;
  LIVE_TRANSITIONS[type](data);
}

// The answer under way stops when its chat is deleted.
/**
 * @param {Id} chatId
 */
function stopAnswerOfDeletedChat(chatId) {
  if (state.sending && activeAnswer.chatId !== null && String(activeAnswer.chatId) === String(chatId)) cancelActiveAnswer("deleted");
}

// After an answer's stream was lost the service may have finished the answer without the page:
// the open chat is read again once the service answers again (at once when it still does, else
// at the next health check that reaches it or the live stream's reconnection).
let rereadAfterLoss = false;

function rereadOnceReachable() {
  rereadAfterLoss = true;
  rereadLostAnswer();
}

function rereadLostAnswer() {
  if (!rereadAfterLoss) return;
  resync().then((done) => {
    if (done) rereadAfterLoss = false;
  });
}

onSessionEnd(() => {
  rereadAfterLoss = false;
});

// Re-reads what the page shows: the service replays only a recent stretch of missed events.
// Gives whether the service answered every read.
/**
 * @returns {Promise<boolean>} whether the service answered every read
 */
async function resync() {
  if (!state.access || !state.user) return false;
  const scope = sessionScope();
  try {
    const me = await request("/auth/me", { scope });
    scope.apply(() => {
      if (isPlainObject(me) && isPlainObject(me.user)) setUser(me.user);
      if (isPlainObject(me) && "entitlement" in me) setEntitlement(me.entitlement);
    });
    // A chat opened or created while the lists are read stays listed (mergeListAnswer); one
    // opened meanwhile is that chat's own reading.
    const chatId = state.chatId;
    await loadChats(scope);
    await loadProjects(scope);
    if (!scope.live || state.chatId !== chatId) return;
    if (chatId !== null && state.chats.some((chat) => String(chat.id) === String(chatId))) {
      const answer = await requestMessagePage(chatId, undefined, scope);
      scope.apply(() => {
        if (state.chatId !== chatId) return;
        const page = historyPage(answer);
        const held = state.messages;
        const merged = state.sending ? mergeWhileWriting(held, page.messages, true) : mergeNewestMessages(held, page.messages);
        if (isPlainObject(answer) && "entitlement" in answer) setEntitlement(answer.entitlement);
        if (state.history.chatId !== chatId) resetHistory(chatId, page);
        showMessages(withHeldQuestion(chatId, held, merged));
      });
    } else if (chatId !== null) {
      // Deleted elsewhere.
      dropChat(chatId);
    }
    if (scope.live && machinePanelOpen()) await loadMachine();
    return scope.live;
  } catch {
    // The stream retries by itself; a re-read that failed changes nothing further.
    return false;
  }
}

// The page's return triggers: coming back to the page re-reads it and revives the stream.
function bindLiveTriggers() {
  const machineReturn = () => Promise.resolve().then(handleMachineCheckoutReturn).catch(() => {});
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible") return;
    startLive();
    resync();
    monitorCorvelService();
    machineReturn();
  });
  window.addEventListener("focus", () => {
    startLive();
    resync();
    machineReturn();
  });
  window.addEventListener("online", () => {
    live.attempt = 0;
    startLive();
    monitorCorvelService();
  });
}

/* ------------------------------------------------------------------------------------------ */
/* 16. Chats and projects    sidebar lists, project editor, history paging                    */
/* ------------------------------------------------------------------------------------------ */

/**
 * @typedef {{ id: Id, title?: string, preview?: string, projectId?: Id | null, project_id?: Id | null,
 *   updatedAt?: string }} Chat
 */
/**
 * @typedef {{ id: Id, name?: string, description?: string, instructions?: string, color?: string, archived?: boolean, chatCount?: number,
 *   updatedAt?: string }} Project
 */

/** @type {Readonly<Record<string, string>>} */
const PROJECT_COLORS = Object.freeze({
  blue: "#4f46e5", violet: "#8b5cf6", teal: "#1597a5", amber: "#c47a12", rose: "#d14965", slate: "#64748b",
});
const HISTORY_PAGE_SIZE = "50";
const AT_BOTTOM_PX = 80;
const ARM_HISTORY_PX = 48;
const COPIED_MS = 1400;
/** The last return to "Copy" that each copy button's "Copied" set. @type {WeakMap<HTMLElement, number>} */
const copiedResets = new WeakMap();

/**
 * @param {Chat} chat
 * @returns {string | null}
 */
function chatProjectId(chat) {
  if (!isPlainObject(chat)) return null;
  let value = chat.projectId;
  if (value === null || value === undefined) value = chat.project_id;
  if (value === null || value === undefined || value === "") return null;
  return String(value);
}

/**
 * @param {Id} id
 * @returns {Project | undefined}
 */
function projectById(id) {
  if (id === null || id === undefined) return null;
  return state.projects.find((project) => String(project.id) === String(id)) || null;
}

/**
 * @param {unknown} color
 * @returns {string}
 */
function safeProjectColorName(color) {
  return typeof color === "string" && Object.hasOwn(PROJECT_COLORS, color) ? color : "blue";
}

/**
 * @param {unknown} color
 * @returns {string}
 */
function safeProjectColor(color) {
  return PROJECT_COLORS[safeProjectColorName(color)];
}

function visibleChats() {
  if (state.projectId === null) return state.chats;
  return state.chats.filter((chat) => chatProjectId(chat) === String(state.projectId));
}

/**
 * @param {number} n
 * @returns {string}
 */
function conversationCount(n) {
  return n + (n === 1 ? " conversation" : " conversations");
}

// The project list as last drawn: its markup with the ids and colours it was drawn from, so that a
// change elsewhere (a chat's, on every answer) leaves the list's elements alone.
/** @type {string | null} */
let drawnProjects = null;

function renderProjects() {
  const list = $("project-list");
  const allActive = state.projectId === null;
  let html = `<div class="project-item"><button type="button" class="project-row${allActive ? " active" : ""}" data-project=""${allActive ? ' aria-current="page"' : ""}>`
    + `<span class="project-dot slate" aria-hidden="true"></span><span><span class="project-name">All chats</span>`
    + `<span class="project-count">${esc(conversationCount(state.chats.length))}</span></span></button></div>`;
  state.projects.forEach((project, index) => {
    const active = state.projectId !== null && String(project.id) === String(state.projectId);
    const count = Number.isInteger(project.chatCount)
      ? project.chatCount
      : state.chats.filter((chat) => chatProjectId(chat) === String(project.id)).length;
    html += `<div class="project-item"><button type="button" class="project-row${active ? " active" : ""}" data-project-index="${index}"${active ? ' aria-current="page"' : ""}>`
      + `<span class="project-dot ${safeProjectColorName(project.color)}" aria-hidden="true"></span>`
      + `<span><span class="project-name" dir="auto">${esc(project.name)}</span><span class="project-count">${esc(conversationCount(count))}</span></span></button>`
      + `<button type="button" class="project-edit" data-edit-index="${index}" aria-label="${esc("Edit " + (project.name ?? ""))}" title="Edit project">${iconSvg("pencil")}</button></div>`;
  });
  const drawn = [html, ...state.projects.map((project) => `${project.id}\u0000${safeProjectColor(project.color)}`)].join("\u0000");
  if (drawn === drawnProjects) return;
  drawnProjects = drawn;
  list.innerHTML = html;
  list.querySelectorAll(".project-dot").forEach((dot, i) => {
    const project = i === 0 ? null : state.projects[i - 1];
    if (project) dot.style.setProperty("--project-color", safeProjectColor(project.color));
  });
  list.querySelectorAll("[data-project]").forEach((row) => row.addEventListener("click", () => selectProject(null)));
  // The project is read at the click: a list left as drawn may stand for newer records of its
  // projects.
  list.querySelectorAll("[data-project-index]").forEach((row) => {
    row.addEventListener("click", () => selectProject(state.projects[Number(row.dataset.projectIndex)].id));
  });
  list.querySelectorAll("[data-edit-index]").forEach((button) => {
    button.addEventListener("click", () => openProjectEditor(state.projects[Number(button.dataset.editIndex)]));
  });
}

// The chat list's rows as last drawn, by chat id (a second entry of one id gets the id and its
// count): the row, the chat it was drawn from and what it shows. Kept here so that drawing the
// list reads nothing back from the document.
const drawnChatRows = new Map();

// The list's rows sit in runs (as the transcript's blocks do, measureRun): a run out of view is
// neither laid out nor painted, so a row that changes or moves costs what is near the view.
const CHAT_RUN_ROWS = 50;

// The runs the browser skips out of view, as it last reported them. A run that is drawn follows
// its rows' height by itself; one that is skipped keeps the height it was measured at, so when its
// rows change it is measured again.
const skippedChatRuns = new WeakSet();

function watchChatRuns() {
  $("chat-list").addEventListener("contentvisibilityautostatechange", (event) => {
    if (/** @type {Event & { skipped?: boolean }} */ (event).skipped) skippedChatRuns.add(event.target);
    else skippedChatRuns.delete(event.target);
  }, true);
}

/**
 * @param {Chat} chat
 * @returns {string}
 */
function chatRowMarkup(chat) {
  const preview = chat.preview ? `<span class="chat-preview" dir="auto">${esc(chat.preview)}</span>` : "";
  return `<span class="chat-title" dir="auto">${esc(chat.title || "New chat")}</span>${preview}`;
}

/** @typedef {{ button: HTMLElement, chat: Chat | null, markup: string | null, active: boolean }} ChatRow a row of the chat list as drawn */
// A row for `key`: `button` when given (drawn from `markup`), else a new empty one.
/**
 * @param {string} key
 * @param {HTMLElement | null} [button]
 * @param {string | null} [markup]
 * @returns {ChatRow}
 */
function newChatRow(key, button = null, markup = null) {
  if (!button) {
    button = document.createElement("button");
    button.type = "button";
    button.className = "chat-item";
  }
  /** @type {ChatRow} */
  const row = { button, chat: null, markup, active: false };
  button.addEventListener("click", () => openChat(row.chat.id));
  drawnChatRows.set(key, row);
  return row;
}

/**
 * @param {Element[]} rows
 * @returns {HTMLElement}
 */
function newChatRun(rows) {
  const run = document.createElement("div");
  run.className = "chat-run";
  run.append(...rows);
  return run;
}

// Draws the chat list. Rows are kept by chat id: a row is made for a chat not drawn yet, filled
// again only when what it shows changed, marked in place when it becomes or stops being the open
// chat, and moved only when its place changed (one row moved up or down is one move), so a live
// change to one chat touches its row alone, and the row that has the keyboard focus keeps it.
function renderChats() {
  rememberNewestChat();
  const list = $("chat-list");
  const chats = visibleChats();
  if (chats.length === 0) {
    const text = state.projectId !== null ? "This project is ready for its first chat." : "Your conversations will appear here.";
    list.innerHTML = `<p class="empty-list">${esc(text)}</p>`;
    drawnChatRows.clear();
    return;
  }
  const focused = list.contains(document.activeElement) ? document.activeElement : null;
  const counts = new Map();
  const keys = chats.map((chat) => {
    const id = String(chat.id);
    const n = counts.get(id) || 0;
    counts.set(id, n + 1);
    return n === 0 ? id : id + "\u0000" + n;
  });
  // Nothing drawn yet: all rows at once, as one markup.
  if (drawnChatRows.size === 0) {
    const markups = chats.map(chatRowMarkup);
    let html = "";
    for (let i = 0; i < markups.length; i += CHAT_RUN_ROWS) {
      html += `<div class="chat-run">${markups.slice(i, i + CHAT_RUN_ROWS).map((markup) => `<button type="button" class="chat-item">${markup}</button>`).join("")}</div>`;
    }
    list.innerHTML = html;
    /** @type {NodeListOf<HTMLElement>} */ (list.querySelectorAll(".chat-item")).forEach((button, i) => newChatRow(keys[i], button, markups[i]));
  }
  const wanted = new Set(keys);
  /** @type {Element[]} */
  const old = [];
  for (const run of list.children) for (const button of run.children) old.push(button);
  // The runs whose rows changed, to be drawn and measured again.
  const changed = new Set();
  for (const [key, row] of drawnChatRows) {
    if (!wanted.has(key)) {
      changed.add(row.button.parentElement);
      row.button.remove();
      drawnChatRows.delete(key);
    }
  }
  const placed = new Set();
  /** @type {HTMLElement | null} */
  let prev = null;
  let at = 0;
  // Puts rows after `prev`, or at the start of the list.
  const place = (/** @type {HTMLElement[]} */ rows) => {
    if (prev) prev.after(...rows);
    else list.firstElementChild.prepend(...rows);
    changed.add(rows[0].parentElement);
    prev = rows[rows.length - 1];
  };
  // New rows wait here and go in together.
  /** @type {HTMLElement[]} */
  let fresh = [];
  const flush = () => {
    if (fresh.length === 0) return;
    if (list.firstElementChild) place(fresh);
    else for (let i = 0; i < fresh.length; i += CHAT_RUN_ROWS) list.append(newChatRun(fresh.slice(i, i + CHAT_RUN_ROWS)));
    prev = fresh[fresh.length - 1];
    fresh = [];
  };
  chats.forEach((chat, index) => {
    const row = drawnChatRows.get(keys[index]) || newChatRow(keys[index]);
    // A record is replaced, never changed in place: the one drawn last shows as it did.
    if (row.chat !== chat) {
      row.chat = chat;
      const markup = chatRowMarkup(chat);
      if (row.markup !== markup) {
        row.button.innerHTML = markup;
        row.markup = markup;
      }
    }
    const active = state.chatId !== null && String(chat.id) === String(state.chatId);
    if (row.active !== active) {
      row.button.classList.toggle("active", active);
      if (active) row.button.setAttribute("aria-current", "page");
      else row.button.removeAttribute("aria-current");
      row.active = active;
    }
    while (at < old.length && (placed.has(old[at]) || !old[at].isConnected)) at++;
    // A row that moved further down stays where it is until its turn comes.
    if (old[at] !== row.button && old[at + 1] === row.button) at++;
    if (old[at] === row.button) {
      flush();
      at++;
      prev = row.button;
    } else if (row.button.parentElement) {
      changed.add(row.button.parentElement);
      flush();
      place([row.button]);
    } else {
      fresh.push(row.button);
      return;
    }
    placed.add(row.button);
  });
  flush();
  for (const run of [...list.children]) {
    if (!run.firstElementChild) {
      run.remove();
      continue;
    }
    if (run.childElementCount > 2 * CHAT_RUN_ROWS) {
      run.after(newChatRun([...run.children].slice(CHAT_RUN_ROWS)));
      changed.add(run);
    }
  }
  for (const run of list.children) {
    if (run.style.containIntrinsicBlockSize && !(changed.has(run) && skippedChatRuns.has(run))) continue;
    run.classList.remove("measured");
    measureRun(run);
  }
  if (focused && focused.isConnected && document.activeElement !== focused) focused.focus({ preventScroll: true });
}

function renderProjectContext() {
  const element = $("topbar-project");
  let project = projectById(state.projectId);
  if (!project && state.projectId === null && state.chatId !== null) {
    const chat = state.chats.find((c) => String(c.id) === String(state.chatId));
    project = chat ? projectById(chatProjectId(chat)) : null;
  }
  element.textContent = project ? String(project.name ?? "") : "";
  element.classList.toggle("hidden", !project);
}

function closeOpenChat() {
  abortChatOpening();
  leaveChat();
  state.chatId = null;
  resetHistory(null);
  $("topbar-title").textContent = "Corvel";
  showMessages([]);
  renderAnswerElsewhere();
}

/**
 * @param {Id | null} id
 */
function selectProject(id) {
  state.projectId = id !== null && id !== undefined && projectById(id) ? String(projectById(id).id) : null;
  renderProjects();
  renderChats();
  renderProjectContext();
  const open = state.chatId !== null ? state.chats.find((chat) => String(chat.id) === String(state.chatId)) : null;
  const keep = state.projectId === null || (open && chatProjectId(open) === state.projectId);
  if (!keep) closeOpenChat();
  setDrawerOpen(false);
}

// The list changes applied since a list request left. A list answer is older than each of them,
// so it never reverts one: an entry changed meanwhile (a live event, the page's own edit) keeps
// its newer form, or its absence when the change removed it; a chat created or opened meanwhile
// stays listed when the answer does not name it. Entries are matched by id.
/** @typedef {Map<string, { changed: number, listed: number }>} ListEdits edits by entry id */
const listEdits = { chats: new Map(), projects: new Map() };
let listEditClock = 0;

// kind "changed": the page's entry (or its absence) is newer than any list answer on its way;
// "listed": the entry stays in the list, in the answer's form when the answer names it.
/**
 * @param {ListEdits} edits
 * @param {Id} id
 * @param {"changed" | "listed"} [kind]
 */
function noteListEdit(edits, id, kind = "changed") {
  if (id === undefined || id === null) return;
  const edit = edits.get(String(id)) || { changed: 0, listed: 0 };
  listEditClock += 1;
  edit[kind] = listEditClock;
  edits.set(String(id), edit);
}

/**
 * Puts a chat into the list, in place of the one with its id or else at the front, and draws the
 * lists; the open chat's title and project line follow it. A chat changed elsewhere (a live event)
 * also reorders the list by time and closes the open chat when it moved out of the chosen project,
 * as choosing that project closes it.
 * @param {Chat} chat a chat with an id
 * @param {{ listed?: boolean, elsewhere?: boolean }} [how] listed: a chat this page created or
 *   opened, kept listed by a list answer that does not name it yet
 */
function putChat(chat, { listed = false, elsewhere = false } = {}) {
  noteListEdit(listEdits.chats, chat.id, listed ? "listed" : "changed");
  upsertById(state.chats, chat, true);
  if (elsewhere) state.chats.sort(byUpdatedAtDescending);
  renderProjects();
  renderChats();
  if (!isOpenChat(chat.id)) return;
  $("topbar-title").textContent = chat.title ? String(chat.title) : "Chat";
  renderProjectContext();
  if (elsewhere && state.projectId !== null && chatProjectId(chat) !== state.projectId) closeOpenChat();
}

/**
 * Takes a chat deleted elsewhere off the list: the open chat closes and its answer under way stops.
 * @param {Id} chatId
 */
function dropChat(chatId) {
  noteListEdit(listEdits.chats, chatId);
  state.chats = state.chats.filter((chat) => String(chat.id) !== String(chatId));
  renderProjects();
  renderChats();
  if (isOpenChat(chatId)) closeOpenChat();
  stopAnswerOfDeletedChat(chatId);
}

/**
 * Puts a project into the list, in place of the one with its id or else at the end; an archived
 * project leaves the list, which stays ordered by time.
 * @param {Project} project a project with an id
 */
function putProject(project) {
  noteListEdit(listEdits.projects, project.id);
  upsertById(state.projects, project, false);
  state.projects = state.projects.filter((entry) => entry.archived !== true);
  state.projects.sort(byUpdatedAtDescending);
  renderProjects();
  renderChats();
  renderProjectContext();
}

/**
 * Takes a deleted project off the list; a selection of it becomes all chats.
 * @param {Id} projectId
 */
function dropProject(projectId) {
  noteListEdit(listEdits.projects, projectId);
  state.projects = state.projects.filter((project) => String(project.id) !== String(projectId));
  if (state.projectId !== null && String(state.projectId) === String(projectId)) state.projectId = null;
  renderProjects();
  renderChats();
  renderProjectContext();
}

/**
 * @param {Id} id
 * @returns {boolean} whether the chat is the one open
 */
function isOpenChat(id) {
  return state.chatId !== null && String(state.chatId) === String(id);
}

/**
 * @template {{ id?: unknown, updatedAt?: string }} T
 * @param {T[]} current
 * @param {T[]} incoming
 * @param {ListEdits} edits
 * @param {number} since the list edit clock as the request left
 * @returns {T[]}
 */
function mergeListAnswer(current, incoming, edits, since) {
  const editOf = (/** @type {T} */ entry) => (entry.id !== undefined && entry.id !== null ? edits.get(String(entry.id)) : undefined);
  const changed = (/** @type {T} */ entry) => {
    const edit = editOf(entry);
    return Boolean(edit) && edit.changed > since;
  };
  const listed = (/** @type {T} */ entry) => {
    const edit = editOf(entry);
    return Boolean(edit) && (edit.changed > since || edit.listed > since);
  };
  const held = new Map();
  for (const entry of current) if (entry.id !== undefined && entry.id !== null) held.set(String(entry.id), entry);
  const merged = [];
  let reordered = false;
  for (const entry of incoming) {
    if (!changed(entry)) {
      merged.push(entry);
      continue;
    }
    // Changed meanwhile: the page's form, or, when the change removed it, no entry at all.
    const mine = held.get(String(entry.id));
    if (mine) {
      merged.push(mine);
      reordered = true;
    }
  }
  const named = new Set(merged.map((entry) => String(entry.id)));
  const kept = current.filter((entry) => listed(entry) && !named.has(String(entry.id)));
  const list = [...kept, ...merged];
  // A live change sorts its list by time; the older answer's order does not undo that.
  if (reordered) list.sort(byUpdatedAtDescending);
  return list;
}

/**
 * @param {any} answer the list answer, unchecked
 * @returns {Chat[]}
 */
function chatsOf(answer) {
  return isPlainObject(answer) && Array.isArray(answer.chats) ? answer.chats.filter(isPlainObject) : [];
}

/** @typedef {{ since: number, answer: Promise<any> }} ListRequest a list's request (requestChats) */
// A list's request and the list edit clock as it left: a change made while it runs outlives its
// answer (mergeListAnswer).
/**
 * @param {SessionScope} scope
 * @param {SentAhead | null} [ahead]
 * @returns {ListRequest}
 */
function requestChats(scope, ahead = null) {
  return { since: listEditClock, answer: requestAhead("/chats", scope, { ahead }) };
}

/**
 * @param {SessionScope} scope
 * @param {SentAhead | null} [ahead]
 * @returns {ListRequest}
 */
function requestProjects(scope, ahead = null) {
  return { since: listEditClock, answer: requestAhead("/projects", scope, { ahead }) };
}

/**
 * @param {SessionScope} [scope]
 * @param {ListRequest} [sent]
 * @returns {Promise<void>}
 */
async function loadChats(scope = sessionScope(), sent = requestChats(scope)) {
  const answer = await takeAnswer(sent.answer, scope);
  scope.apply(() => {
    state.chats = mergeListAnswer(state.chats, chatsOf(answer), listEdits.chats, sent.since);
    renderProjects();
    renderChats();
  });
}

/**
 * @param {SessionScope} [scope]
 * @param {ListRequest} [sent]
 * @returns {Promise<void>}
 */
async function loadProjects(scope = sessionScope(), sent = requestProjects(scope)) {
  /** @type {Project[]} */
  let projects = [];
  try {
    const answer = await takeAnswer(sent.answer, scope);
    const list = isPlainObject(answer) && Array.isArray(answer.projects) ? answer.projects : [];
    projects = mergeListAnswer(state.projects, list.filter((/** @type {unknown} */ project) => isPlainObject(project)), listEdits.projects, sent.since)
      .filter((project) => project.archived !== true);
  } catch (err) {
    scope.apply(() => {
      if (!(err instanceof ApiError && err.status === 404)) $("chat-error").textContent = failureText(err, "Couldn't load projects.");
    });
  }
  scope.apply(() => {
    state.projects = projects;
    if (state.projectId !== null && !projectById(state.projectId)) state.projectId = null;
    renderProjects();
    renderChats();
    renderProjectContext();
  });
}

/**
 * @param {Project | null} [project] the project to edit; none creates one
 */
function openProjectEditor(project) {
  const editing = isPlainObject(project);
  state.projectEditorId = editing ? String(project.id) : null;
  $("project-title").textContent = editing ? "Edit project" : "Create project";
  $("project-save").textContent = editing ? "Save project" : "Create project";
  $("project-delete").classList.toggle("hidden", !editing);
  $("project-name").value = editing ? String(project.name ?? "") : "";
  $("project-description").value = editing ? String(project.description ?? "") : "";
  $("project-instructions").value = editing ? String(project.instructions ?? "") : "";
  const color = editing ? safeProjectColorName(project.color) : "blue";
  for (const radio of document.querySelectorAll('input[name="project-color"]')) radio.checked = radio.value === color;
  $("project-error").textContent = "";
  openModal("project-editor", { focus: $("project-name") });
}

function closeProjectEditor() {
  state.projectEditorId = null;
  closeModal("project-editor");
}

/**
 * @param {SubmitEvent} event
 * @returns {Promise<void>}
 */
async function submitProject(event) {
  event.preventDefault();
  const name = $("project-name").value.trim();
  if (!name) return;
  const description = $("project-description").value.trim();
  const instructions = $("project-instructions").value.trim();
  const checked = document.querySelector('input[name="project-color"]:checked');
  const body = { name, description: description || null, instructions: instructions || null, color: checked ? checked.value : "blue" };
  const button = $("project-save");
  const editingId = state.projectEditorId;
  const opening = modalOpening("project-editor");
  const scope = sessionScope();
  button.disabled = true;
  $("project-error").textContent = "";
  try {
    const answer = editingId
      ? await request("/projects/" + encodeURIComponent(editingId), { method: "PATCH", body, scope })
      : await request("/projects", { method: "POST", body, scope });
    if (!scope.live) return;
    const saved = isPlainObject(answer) && isPlainObject(answer.project) ? answer.project : null;
    if (!saved || saved.id === undefined || saved.id === null) throw new ApiError(0, "invalid_project", "The project was not returned.");
    putProject(saved);
    // The project is saved either way; a dialog closed or opened anew meanwhile stays as it is.
    if (isOpening("project-editor", opening)) {
      selectProject(saved.id);
      closeProjectEditor();
    }
    announce(editingId ? "Project updated." : "Project created.");
  } catch (err) {
    scope.apply(() => {
      if (isOpening("project-editor", opening)) $("project-error").textContent = failureText(err, "Couldn't save this project.");
    });
  } finally {
    button.disabled = false;
  }
}

async function deleteProject() {
  const scope = sessionScope();
  const id = state.projectEditorId;
  const project = projectById(id);
  if (!id) return;
  const confirmed = await askUser({
    title: "Delete " + String(project ? project.name ?? "" : "") + "?",
    message: "The project will be removed. Its conversations remain saved in All chats.",
    confirmText: "Delete project",
    danger: true,
  });
  if (!confirmed || !scope.live) return;
  const button = $("project-delete");
  button.disabled = true;
  $("project-error").textContent = "";
  try {
    await request("/projects/" + encodeURIComponent(id), { method: "DELETE", scope });
    if (!scope.live) return;
    if (state.projectId === id) selectProject(null);
    closeProjectEditor();
    await Promise.all([loadProjects(scope), loadChats(scope)]);
    scope.apply(() => {
      renderProjectContext();
      announce("Project deleted. Its conversations are still in All chats.");
    });
  } catch (err) {
    scope.apply(() => {
      $("project-error").textContent = failureText(err, "Couldn't delete this project.");
    });
  } finally {
    button.disabled = false;
  }
}

/** @typedef {{ messages: ChatMessage[], before: string | null, hasMore: boolean }} HistoryPage a page of a chat's messages (historyPage) */
/**
 * @param {any} answer the page's answer, unchecked
 * @returns {HistoryPage}
 */
function historyPage(answer) {
  const raw = isPlainObject(answer) && Array.isArray(answer.messages) ? answer.messages : [];
  const messages = raw.filter((/** @type {any} */ m) => isPlainObject(m) && m.role !== "system");
  const page = isPlainObject(answer) && isPlainObject(answer.page) ? answer.page : {};
  return {
    messages,
    before: typeof page.before === "string" && page.before !== "" ? page.before : null,
    hasMore: page.hasMore === true,
  };
}

/**
 * @param {Id | null} chatId
 * @param {HistoryPage | null} [page]
 */
function resetHistory(chatId, page) {
  state.history = {
    chatId: chatId ?? null,
    before: page ? page.before : null,
    hasMore: page ? page.hasMore : false,
    loading: false,
    armed: false,
  };
  renderHistoryControl();
}

function renderHistoryControl() {
  const history = state.history;
  const loading = history.loading && history.chatId === state.chatId;
  $("history-loader").classList.toggle("hidden", !(state.chatId !== null && (history.hasMore || loading)));
  const button = $("load-history");
  button.textContent = loading ? "Loading earlier messages…" : "Load earlier messages";
  button.disabled = loading;
  $("history-note").textContent = loading ? "Loading" : "";
  $("transcript").setAttribute("aria-busy", loading ? "true" : "false");
}

/**
 * @param {ChatMessage} message
 * @returns {string}
 */
function messageKey(message) {
  if (message.id !== undefined && message.id !== null) return "id:" + message.id;
  return "fallback:" + [message.role, message.createdAt, message.content].join(":");
}

/**
 * @param {ChatMessage[]} older
 * @param {ChatMessage[]} current
 * @returns {ChatMessage[]}
 */
function mergeMessagePage(older, current) {
  const seen = new Set();
  const merged = [];
  for (const message of [...older, ...current]) {
    const key = messageKey(message);
    if (seen.has(key)) continue;
    seen.add(key);
    merged.push(message);
  }
  return merged;
}

// A chat's first page under what was sent to it or arrived for it while the page was read: those
// stay, as they are, after the history, and the page's own copy of one of them (by id) is left
// out. The page's copy of a question still on its way without an id is known by what its send
// knows: the question is the chat's newest and has no answer but the send's own, so it is the
// page's last message, or the one before the copy of the send's answer. A question of the
// history with the same text is followed by its own answer and stays.
/**
 * @param {ChatMessage[]} history
 * @param {ChatMessage[]} added
 * @returns {ChatMessage[]}
 */
function mergeOpeningPage(history, added) {
  const ids = new Set(added.filter((m) => m.id !== undefined && m.id !== null).map((m) => String(m.id)));
  let end = history.length;
  const own = activeAnswer.send;
  if (own && own.question.id === "tmp-u" && added.includes(own.question)) {
    let last = history.length - 1;
    if (last >= 0 && sameId(history[last], own.answer)) last -= 1;
    if (last >= 0 && history[last].role === "user" && history[last].content === own.content) end = last;
  }
  const older = history.slice(0, end).filter((m) => m.id === undefined || m.id === null || !ids.has(String(m.id)));
  return [...older, ...added];
}

// The fields of an answer that the page keeps for itself (its council result and its action
// cards): a service copy that does not carry them takes them from the page's own message, so a
// re-read never takes away what the user saw.
const PAGE_SIDE_FIELDS = ["council", "machineActions"];

/**
 * @param {ChatMessage} copy
 * @param {ChatMessage} held
 * @returns {ChatMessage}
 */
function withPageSideFields(copy, held) {
  const missing = PAGE_SIDE_FIELDS.filter((field) => copy[field] === undefined && held[field] !== undefined);
  if (missing.length === 0) return copy;
  const kept = { ...copy };
  for (const field of missing) kept[field] = held[field];
  return kept;
}

// The newest page merged into the messages shown: newer versions replace older ones by id, and
// what the page does not hold yet follows. A question that a send ended without the service
// naming ("tmp-u") becomes the service's copy of it, the newest question of the page with its
// text that the page does not hold; an answer left unnamed after it becomes the answer that
// follows that copy.
/**
 * @param {ChatMessage[]} current
 * @param {ChatMessage[]} newest
 * @returns {ChatMessage[]}
 */
function mergeNewestMessages(current, newest) {
  const byId = new Map();
  for (const message of newest) if (hasId(message)) byId.set(String(message.id), message);
  const merged = current.map((message) => (hasId(message) && byId.has(String(message.id)) ? withPageSideFields(byId.get(String(message.id)), message) : message));
  const known = new Set(merged.filter(hasId).map((m) => String(m.id)));
  const keys = new Set(merged.filter((m) => !hasId(m)).map(messageKey));
  const unheld = newest.filter((m) => (hasId(m) ? !known.has(String(m.id)) : !keys.has(messageKey(m))));
  const adoptCopy = (/** @type {number} */ at, /** @type {ChatMessage | undefined} */ copy) => {
    if (!copy || !unheld.includes(copy)) return;
    merged[at] = copy;
    unheld.splice(unheld.indexOf(copy), 1);
  };
  merged.forEach((message, at) => {
    if (message.id === "tmp-u" && message.role === "user") {
      adoptCopy(at, unheld.findLast((m) => m.role === "user" && m.content === message.content));
    } else if (message.id === "tmp-a" && message.role === "assistant" && at > 0) {
      const asked = newest.indexOf(merged[at - 1]);
      if (asked >= 0 && isPlainObject(newest[asked + 1]) && newest[asked + 1].role === "assistant") adoptCopy(at, newest[asked + 1]);
    }
  });
  return [...merged, ...unheld];
}

/**
 * @param {Id} chatId
 * @param {string | null} [before]
 * @returns {string}
 */
function messagePagePath(chatId, before) {
  let query = "?limit=" + HISTORY_PAGE_SIZE;
  if (before) query += "&before=" + encodeURIComponent(before);
  return "/chats/" + encodeURIComponent(chatId) + "/messages" + query;
}

/**
 * @param {Id} chatId
 * @param {string | null | undefined} before
 * @param {SessionScope} [scope]
 * @param {{ signal?: AbortSignal, quiet?: boolean, ahead?: SentAhead | null }} [options]
 * @returns {Promise<any>} the page's answer, unchecked
 */
async function requestMessagePage(chatId, before, scope = sessionScope(), { signal = undefined, quiet = false, ahead = null } = {}) {
  const base = "/chats/" + encodeURIComponent(chatId);
  try {
    return await request(messagePagePath(chatId, before), { scope, signal, quiet, ahead });
  } catch (err) {
    if (!before && err instanceof ApiError && err.status === 404) return request(base, { scope, signal, quiet });
    throw err;
  }
}

/** @typedef {{ chatId: Id, opening: PageAction, answer: Promise<any> }} OpeningPage a chat's first page sent for its opening */
// The first page of the chat that the chat list's answer names first, sent ahead as soon as that
// answer comes: {chatId, opening, answer} for openChat, or null for an empty or failed list.
// `ahead`: the remembered chat's page as a cold boot sent it (sendStartAhead), taken when the
// remembered chat is still the signed-in user's.
/**
 * @param {ListRequest} chats
 * @param {SessionScope} scope
 * @param {SentAhead | null} [ahead]
 * @returns {Promise<OpeningPage | null>}
 */
function requestFirstPage(chats, scope, ahead = null) {
  const guess = rememberedNewestChat();
  const sent = ahead && guess !== null && ahead.path === messagePagePath(guess) ? ahead : null;
  if (ahead && !sent) ahead.drop();
  const early = guess === null ? null : requestOpeningPage(guess, scope, sent);
  return chats.answer.then((answer) => {
    const first = chatsOf(answer)[0];
    const named = first && first.id !== undefined && first.id !== null && scope.live;
    if (early && !(named && String(first.id) === guess)) early.opening.abort();
    if (!named) return null;
    return early && String(first.id) === guess ? early : requestOpeningPage(first.id, scope);
  }, /** @returns {null} */ () => {
    if (early) early.opening.abort();
    return null;
  });
}

// The first page of a chat about to be opened, for openChat's `ahead`, with the opening that it
// starts; `ahead`, that page as sent earlier.
/**
 * @param {Id} chatId
 * @param {SessionScope} scope
 * @param {SentAhead | null} [ahead]
 * @returns {OpeningPage}
 */
function requestOpeningPage(chatId, scope, ahead = null) {
  const opening = new PageAction(scope);
  if (ahead) opening.signal.addEventListener("abort", ahead.abort);
  const page = requestMessagePage(chatId, undefined, scope, { signal: opening.signal, quiet: true, ahead });
  page.catch(() => {});
  return { chatId, opening, answer: page };
}

// The newest chat as the page last saw it, for the signed-in user: the next start asks for its
// first page with the chat list instead of after it. Only a guess: the list names the chat that
// opens, and a page of any other chat is dropped.
const NEWEST_CHAT_STORE = STORE + ".newest-chat";
/** @type {string | null} */
let rememberedNewest = null;

function rememberNewestChat() {
  const userId = signedInUserId();
  const newest = state.chats[0];
  if (userId === null || !newest || newest.id === undefined || newest.id === null) return;
  const entry = JSON.stringify({ userId, chatId: String(newest.id) });
  if (entry === rememberedNewest) return;
  rememberedNewest = entry;
  try {
    localStorage.setItem(NEWEST_CHAT_STORE, entry);
  } catch {
    // The start then asks for the page after the list.
  }
}

// The remembered chat of the signed-in user; with `anyUser`, of whichever user it was remembered
// for (a cold boot sends that chat's page before its account request has named the user).
function rememberedNewestChat(anyUser = false) {
  const userId = signedInUserId();
  let entry;
  try {
    entry = JSON.parse(localStorage.getItem(NEWEST_CHAT_STORE) ?? "null");
  } catch {
    return null;
  }
  if (!isPlainObject(entry) || (!anyUser && (userId === null || entry.userId !== userId))) return null;
  return typeof entry.chatId === "string" && entry.chatId !== "" ? entry.chatId : null;
}

function forgetNewestChat() {
  rememberedNewest = null;
  try {
    localStorage.removeItem(NEWEST_CHAT_STORE);
  } catch {
    // Nothing is kept that another user could use: the entry names its user.
  }
}

// A sign-out empties the lists, their selection and the history paging, and draws them empty.
onSessionEnd(() => {
  state.projects = [];
  state.chats = [];
  state.projectId = null;
  state.projectEditorId = null;
  state.chatId = null;
  state.history = emptyHistory();
  listEdits.chats.clear();
  listEdits.projects.clear();
  forgetNewestChat();
  renderProjects();
  renderChats();
  renderProjectContext();
  $("topbar-title").textContent = "Corvel";
});

// The opening of a chat under way (a PageAction): the chat that replaces it (opened, created or
// closed) aborts it, so a run of quick choices leaves one request, the last one's, and only the
// last opening writes to the page: its page, or its own failure.
/** @type {PageAction | null} */
let chatOpening = null;

function abortChatOpening() {
  if (chatOpening) chatOpening.abort();
  chatOpening = null;
}

// `ahead`: a first page sent ahead (requestFirstPage), taken when it is this chat's.
/**
 * @param {Id} id
 * @param {OpeningPage | null} [ahead]
 * @returns {Promise<void>}
 */
async function openChat(id, ahead = null) {
  const scope = sessionScope();
  abortChatOpening();
  const taken = ahead && String(ahead.chatId) === String(id) ? ahead : null;
  if (ahead && !taken) ahead.opening.abort();
  const opening = taken ? taken.opening : new PageAction(scope);
  chatOpening = opening;
  noteListEdit(listEdits.chats, id, "listed");
  leaveChat();
  state.chatId = id;
  setDrawerOpen(false);
  resetHistory(id);
  showMessages([]);
  const known = state.chats.find((chat) => String(chat.id) === String(id));
  showUnderItsProject(known);
  $("topbar-title").textContent = known && known.title ? String(known.title) : "Chat";
  renderProjectContext();
  renderChats();
  renderAnswerElsewhere();
  unwatchBlocks();
  $("thread").innerHTML = `<p class="loading-row">Loading conversation…</p>`;
  $("transcript").setAttribute("aria-busy", "true");
  try {
    const answer = taken
      ? await takeAnswer(taken.answer, scope)
      : await requestMessagePage(id, undefined, scope, { signal: opening.signal });
    if (!opening.owns) return;
    // A page that is not a JSON object is no page: the chat did not open.
    if (!isPlainObject(answer)) throw new ApiError(0, "invalid_page", GENERIC_FAILURE, undefined, false);
    const page = historyPage(answer);
    // The answer under way in this chat goes on in its own objects, in place of the page's copies.
    const opened = withOwnSend(state.messages.length ? mergeOpeningPage(page.messages, state.messages) : page.messages, id);
    resetHistory(id, page);
    if ("entitlement" in answer) setEntitlement(answer.entitlement);
    if (hasId(answer.chat)) putChat(answer.chat);
    showMessages(withHeldQuestion(id, [], opened));
    requestAnimationFrame(() => scope.apply(() => {
      if (state.chatId !== id) return;
      scrollDown(true);
      if ($("transcript").scrollTop > ARM_HISTORY_PX) state.history.armed = true;
    }));
  } catch (err) {
    opening.apply(() => {
      resetHistory(id);
      renderThread();
    });
    opening.fail($("chat-error"), err, "Couldn't open that conversation.");
  } finally {
    opening.end();
    if (chatOpening === opening) chatOpening = null;
    opening.apply(() => $("transcript").setAttribute("aria-busy", "false"));
  }
}

// An open chat is shown under its own project: a selection that does not hold it moves to the
// chat's project, or to all chats.
/**
 * @param {Chat} chat
 */
function showUnderItsProject(chat) {
  if (state.projectId === null || (chat && chatProjectId(chat) === state.projectId)) return;
  const project = chat ? projectById(chatProjectId(chat)) : null;
  state.projectId = project ? String(project.id) : null;
  renderProjects();
}

// One chat is created at a time: while POST /chats runs, every caller (the "New chat" button, a
// send with no chat open) receives the same promise.
/** @type {Promise<any> | null} */
let newChatInFlight = null;

function newChat() {
  if (newChatInFlight) return newChatInFlight;
  const attempt = createChat(sessionScope());
  newChatInFlight = attempt;
  const forget = () => {
    if (newChatInFlight === attempt) newChatInFlight = null;
  };
  attempt.then(forget, forget);
  return attempt;
}

/**
 * @param {SessionScope} scope
 * @returns {Promise<Chat>}
 */
async function createChat(scope) {
  const body = state.projectId !== null ? { projectId: state.projectId } : {};
  const answer = await request("/chats", { method: "POST", body, scope });
  if (!scope.live) throw new SessionEndedError();
  const chat = isPlainObject(answer) && isPlainObject(answer.chat) ? answer.chat : null;
  if (!chat) throw new ApiError(0, "invalid_chat", GENERIC_FAILURE, undefined, false);
  const project = projectById(chatProjectId(chat));
  if (project && Number.isInteger(project.chatCount)) project.chatCount += 1;
  abortChatOpening();
  leaveChat();
  state.chatId = chat.id;
  resetHistory(chat.id);
  setDrawerOpen(false, { restoreFocus: false });
  putChat(chat, { listed: true });
  if (!chat.title) $("topbar-title").textContent = "New chat";
  showMessages([]);
  renderAnswerElsewhere();
  $("input").focus();
  return chat;
}

async function loadEarlierMessages(automatic = false) {
  const chatId = state.chatId;
  const history = state.history;
  if (chatId === null || history.chatId !== chatId || !history.hasMore || history.loading) return;
  history.loading = true;
  renderHistoryControl();
  const transcript = $("transcript");
  const heightBefore = transcript.scrollHeight;
  const scope = sessionScope();
  try {
    const answer = await requestMessagePage(chatId, history.before, scope);
    if (!scope.live || state.chatId !== chatId) return;
    const page = historyPage(answer);
    state.history.before = page.before;
    state.history.hasMore = page.hasMore;
    showMessages(mergeMessagePage(page.messages, state.messages));
    // At once, not smoothly: the message the reader was looking at stays where it was.
    requestAnimationFrame(() => {
      transcript.scrollBy({ top: transcript.scrollHeight - heightBefore, behavior: "instant" });
    });
    const n = page.messages.length;
    announce(n === 0 ? "No earlier messages." : n + (n === 1 ? " earlier message loaded." : " earlier messages loaded."));
  } catch (err) {
    scope.apply(() => {
      if (!automatic && state.chatId === chatId) $("chat-error").textContent = failureText(err, "Couldn't load earlier messages.");
    });
  } finally {
    scope.apply(() => {
      if (state.history.chatId === chatId) state.history.loading = false;
      renderHistoryControl();
    });
  }
}

function bindChats() {
  $("new-project").addEventListener("click", () => {
    setDrawerOpen(false, { restoreFocus: false });
    openProjectEditor(null);
  });
  $("project-form").addEventListener("submit", submitProject);
  $("project-delete").addEventListener("click", deleteProject);
  $("project-cancel").addEventListener("click", closeProjectEditor);
  $("project-close").addEventListener("click", () => {
    state.projectEditorId = null;
  });
  $("project-editor").addEventListener("click", (event) => {
    if (event.target === $("project-editor")) closeProjectEditor();
  });
  $("load-history").addEventListener("click", () => loadEarlierMessages(false));
  $("answer-elsewhere-go").addEventListener("click", goToActiveAnswer);
  $("transcript").addEventListener("scroll", () => {
    if ($("transcript").scrollTop > ARM_HISTORY_PX) state.history.armed = true;
  }, { passive: true });
  if (typeof IntersectionObserver === "function") {
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting) && state.history.armed) loadEarlierMessages(true);
    }, { root: $("transcript"), rootMargin: "140px 0px 0px 0px", threshold: 0 });
    observer.observe($("history-sentinel"));
  }
}

/* ------------------------------------------------------------------------------------------ */
/* 17. Transcript   the message blocks, their runs, the streamed answer's redraws, scrolling  */
/* ------------------------------------------------------------------------------------------ */

/* The transcript's messages ------------------------------------------------------------------
 * state.messages, the open chat's messages in order, changes only here:
 *   putMessage(message)       a message from elsewhere (a live event): its block is drawn
 *   showMessages(messages)    the whole transcript anew (an opening, a page, a re-read): drawn
 *   addMessages(messages)     the send's question and answer at the end: drawn
 *   placeMessage(old, fresh)  one message in place of another, the send's own; the caller draws
 *   removeMessage(message)    one message leaves, an empty answer; the caller draws
 * A sign-out empties it (showMessages). */

/**
 * A message from elsewhere put into the open chat; only its own block is drawn, while an answer
 * streams as well: the streamed answer's block and the others stay as they are.
 * @param {ChatMessage} message
 */
function putMessage(message) {
  const count = state.messages.length;
  if (state.sending) {
    state.messages = mergeWhileWriting(state.messages, [message], false);
    const added = state.messages.length > count;
    renderMessageChange(added ? count : heldMessageIndex(state.messages, message), added);
  } else {
    renderMessageChange(upsertMessage(state.messages, message), state.messages.length > count);
  }
  // Last, so that the one layout the scroll needs takes in every change.
  scrollDown(true);
}

/** @param {ChatMessage[]} messages */
function showMessages(messages) {
  state.messages = messages;
  renderThread();
}

/** @param {ChatMessage[]} messages */
function addMessages(messages) {
  state.messages.push(...messages);
  renderThread();
}

/**
 * Puts `fresh` where `old` stands (after everything when it stands nowhere); any other copy with
 * fresh's id, such as the service's copy in a page read meanwhile, leaves.
 * @param {ChatMessage} old
 * @param {ChatMessage} fresh
 * @returns {boolean} whether the transcript changed
 */
function placeMessage(old, fresh) {
  const before = state.messages.length;
  state.messages = state.messages.filter((m) => m === old || m === fresh || !sameId(m, fresh));
  const at = state.messages.indexOf(old);
  let changed = state.messages.length !== before;
  if (at >= 0 && old !== fresh) {
    state.messages[at] = fresh;
    changed = true;
  } else if (at < 0 && !state.messages.includes(fresh)) {
    state.messages.push(fresh);
    changed = true;
  }
  return changed;
}

/** @param {ChatMessage} message */
function removeMessage(message) {
  const at = state.messages.indexOf(message);
  if (at >= 0) state.messages.splice(at, 1);
}

onSessionEnd(() => showMessages([]));

// While a send or a desktop run is writing the open chat, the message objects it writes stay the
// ones it writes: the service's copy only fills in what they lack. Those are the user message and
// the answer while they still carry their placeholder ids, the answer being streamed, and during a
// desktop run the last answer. A re-read (skipUnnamed) also leaves out the service's copies of a
// user message or an answer that the stream has not named yet; other messages are replaced or
// added as usual.
/**
 * @param {ChatMessage[]} current
 * @param {ChatMessage[]} incoming
 * @param {boolean} skipUnnamed
 * @returns {ChatMessage[]}
 */
function mergeWhileWriting(current, incoming, skipUnnamed) {
  const merged = current.slice();
  const lastAnswer = [...merged].reverse().find((message) => message.role === "assistant");
  const written = (/** @type {ChatMessage} */ message) => message.id === "tmp-u" || message.id === "tmp-a" || message.status === "streaming"
    || (state.activeDesktopControl && message === lastAnswer);
  const unnamedRoles = new Set();
  if (skipUnnamed && merged.some((message) => message.id === "tmp-u")) unnamedRoles.add("user");
  if (skipUnnamed && merged.some((message) => message.id === "tmp-a")) unnamedRoles.add("assistant");
  for (const message of incoming) {
    const at = heldMessageIndex(merged, message);
    if (at >= 0 && written(merged[at])) {
      for (const [key, value] of Object.entries(message)) if (!(key in merged[at])) merged[at][key] = value;
    } else if (at >= 0) {
      merged[at] = withPageSideFields(message, merged[at]);
    } else if (!unnamedRoles.has(message.role)) {
      merged.push(message);
    }
  }
  return merged;
}

// Where the list holds the message: the one with its id, or, without an id, the one it is a copy
// of; -1 when it holds none.
/**
 * @param {ChatMessage[]} list
 * @param {ChatMessage} message
 * @returns {number}
 */
function heldMessageIndex(list, message) {
  if (message.id === undefined || message.id === null) return list.findIndex((m) => messageKey(m) === messageKey(message));
  return list.findIndex((m) => m.id !== undefined && m.id !== null && String(m.id) === String(message.id));
}

// A message put into the transcript: in place of the one with its id, or, without an id, of
// the one it is a copy of (the same event applied twice gives one message); else at the end.
/**
 * @param {ChatMessage[]} list
 * @param {ChatMessage} message
 * @returns {number} the message's index
 */
function upsertMessage(list, message) {
  if (message.id !== undefined && message.id !== null) return upsertById(list, message, false);
  const at = list.findIndex((m) => messageKey(m) === messageKey(message));
  if (at >= 0) list[at] = message;
  return at >= 0 ? at : list.push(message) - 1;
}

// No markup is kept beside a message: a block that still shows its message stays drawn
// (drawMessageBlocks), and a long answer's markup would cost more than its content again.
/**
 * @param {ChatMessage} message
 * @returns {string}
 */
function answerBody(message) {
  if (message.content) return markdown(message.content);
  if (message.status === "cancelled") return `<p>Stopped by you.</p>`;
  if (message.status === "error") return `<p>This answer didn't come through.</p>`;
  return `<p class="msg-thinking">${esc(message.progress || "Thinking…")}</p>`;
}

/**
 * @param {ChatMessage} message
 * @param {number} index
 * @returns {string}
 */
function renderMessage(message, index) {
  if (message.role === "user") {
    const unsent = message.status === "unsent" ? `<p class="msg-unsent">Not sent.</p>` : "";
    return `<div class="msg user" data-index="${index}"><div class="msg-bubble" dir="auto">${esc(message.content)}</div>${unsent}</div>`;
  }
  const streaming = message.status === "streaming";
  const council = councilResultLabel(message.council);
  const councilLine = council ? `<p class="council-line" aria-label="${esc(council)}">${iconSvg("users")}${esc(council)}</p>` : "";
  const copy = message.content && !streaming
    ? `<div class="msg-actions"><button type="button" class="msg-action" data-copy="${index}" title="Copy answer">Copy</button></div>`
    : "";
  const body = answerBody(message);
  return `<div class="msg assistant" data-index="${index}"${streaming ? ' aria-busy="true"' : ""}>`
    + `<div class="msg-label"><span class="msg-mark-box"><img class="mark" src="/mark.png" alt=""></span><span class="msg-name">Corvel</span></div>`
    + renderMachineActivity(message)
    + `<div class="msg-body" dir="${message.content && !streaming ? markupDirection(body) : "auto"}">${body}</div>${councilLine}${copy}</div>`;
}

function renderThread() {
  renderHistoryControl();
  const thread = $("thread");
  if (state.chatId === null || state.messages.length === 0) unwatchBlocks();
  if (state.chatId === null) {
    const project = projectById(state.projectId);
    const heading = project ? String(project.name ?? "") : "Ask Corvel anything";
    const line = project
      ? (project.description ? String(project.description) : "Start a conversation in this project.")
      : "Answers come back researched and checked, not guessed at.";
    thread.innerHTML = `<div class="thread-empty"><img class="mark" src="/mark.png" alt=""><h2>${esc(heading)}</h2><p>${esc(line)}</p></div>`;
    return;
  }
  if (state.messages.length === 0) {
    thread.innerHTML = `<div class="thread-empty"><img class="mark" src="/mark.png" alt=""><h2>New chat</h2><p>Type below to start.</p></div>`;
    return;
  }
  drawMessageBlocks(thread);
}

// The thread's blocks as last drawn, in order, beside the key each was drawn from (blockKey);
// null for a block changed in place since (the streamed answer, forgetBlock). Kept here so that
// drawing a long chat reads nothing back from the document.
/** @type {{ blocks: Element[], keys: (BlockKey | null)[] }} */
const drawnThread = { blocks: [], keys: [] };

/**
 * @param {Element} block
 */
function forgetBlock(block) {
  const at = drawnThread.blocks.lastIndexOf(block);
  if (at >= 0) drawnThread.keys[at] = null;
}

/**
 * @typedef {{ role: string, content: string, status?: string, progress?: string, nested: string }} BlockKey
 *   what a message's block is drawn from (blockKey)
 */
// What a message's block is drawn from, kept while it is the same (a streamed answer changes its
// content in place): blocks of equal keys are equal but for their index. It holds no markup, only
// what the message holds already. null for a machine confirmation, whose block depends on its
// position.
const blockKeys = new WeakMap();

/**
 * @param {ChatMessage} message
 * @returns {BlockKey | null}
 */
function blockKey(message) {
  if (machineConfirmationOf(message)) return null;
  // A council of null and an empty list of actions draw what none does, and a progress shows only
  // without content (so a finished answer and the service's copy of it have one key).
  const council = message.council === null ? undefined : message.council;
  const actions = Array.isArray(message.machineActions) && message.machineActions.length === 0 ? undefined : message.machineActions;
  const nested = council === undefined && actions === undefined ? "" : JSON.stringify([council, actions]);
  const key = { role: message.role, content: message.content, status: message.status, progress: message.content ? null : message.progress || null, nested };
  const known = blockKeys.get(message);
  if (sameBlockKey(known, key)) return known;
  blockKeys.set(message, key);
  return key;
}

/**
 * @param {BlockKey | null | undefined} a
 * @param {BlockKey | null | undefined} b
 * @returns {boolean}
 */
function sameBlockKey(a, b) {
  return Boolean(a && b) && (a === b || (a.role === b.role && a.content === b.content && a.status === b.status
    && a.progress === b.progress && a.nested === b.nested));
}

// Draws the messages as the thread's blocks. The blocks at the start and at the end that still
// show what their message gives are kept (only their index is brought up to date), so paging,
// a re-read or one new message parses and lays out only the blocks that changed; the thread
// then holds exactly the markup of all messages drawn afresh, in runs (placeBlocks). A block
// whose markup depends on its position (a machine confirmation) is always drawn again.
/**
 * @param {HTMLElement} thread
 */
function drawMessageBlocks(thread) {
  const keys = state.messages.map(blockKey);
  for (const child of [...thread.children]) if (!child.classList.contains("thread-run")) child.remove();
  // The blocks as drawn, unless the thread was emptied or filled otherwise since.
  const intact = drawnIntact(thread);
  const old = intact ? drawnThread.blocks : threadBlocks(thread);
  const oldKeys = intact ? drawnThread.keys : old.map(/** @returns {BlockKey | null} */ () => null);
  const kept = (/** @type {number} */ at, /** @type {BlockKey | null} */ key) => sameBlockKey(oldKeys[at], key);
  let head = 0;
  while (head < old.length && head < keys.length && kept(head, keys[head])) head++;
  let tail = 0;
  while (tail < old.length - head && tail < keys.length - head && kept(old.length - 1 - tail, keys[keys.length - 1 - tail])) tail++;
  // A kept block at the start keeps its place; one at the end moves when the count changed.
  if (keys.length !== old.length) for (let i = 0; i < tail; i++) setBlockIndex(old[old.length - 1 - i], keys.length - 1 - i);
  for (const block of old.slice(head, old.length - tail)) {
    unwatchBlock(block);
    block.remove();
  }
  for (const run of [...thread.children]) if (!run.firstElementChild) run.remove();
  const fresh = [];
  for (let i = head; i < keys.length - tail; i++) fresh.push(renderMessage(state.messages[i], i));
  if (fresh.length === 0) {
    drawnThread.blocks = old.slice(0, head).concat(old.slice(old.length - tail));
    drawnThread.keys = keys;
    return;
  }
  const blocks = parseBlocks(fresh);
  drawnThread.blocks = [...old.slice(0, head), ...blocks, ...old.slice(old.length - tail)];
  drawnThread.keys = keys;
  placeBlocks(thread, blocks, head > 0 ? old[head - 1] : null, tail > 0 ? old[old.length - tail] : null);
}

// Whether the thread holds the blocks as last drawn: not emptied or filled otherwise since.
/**
 * @param {HTMLElement} thread
 * @returns {boolean}
 */
function drawnIntact(thread) {
  const drawn = drawnThread.blocks;
  const inThread = (/** @type {Element} */ block) => block.parentElement !== null && block.parentElement.parentElement === thread;
  return drawn.length > 0 && drawn.length === drawnThread.keys.length && inThread(drawn[0]) && inThread(drawn[drawn.length - 1]);
}

// The blocks of the given markup, their buttons bound.
/**
 * @param {string[]} markup
 * @returns {Element[]}
 */
function parseBlocks(markup) {
  const template = document.createElement("template");
  template.innerHTML = markup.join("");
  const blocks = [...template.content.children];
  for (const block of blocks) {
    bindBlockButtons(block);
    watchBlock(block);
  }
  return blocks;
}

// Binds the machine-decision buttons inside a part of the transcript.
/**
 * @param {Element} element
 */
function bindBlockButtons(element) {
  bindMachineDecisions(element);
}

// The answers' copy buttons share one listener on the thread: a button copies the content of the
// message at its index when it is pressed, and no block keeps a function of its own.
function bindCopyButtons() {
  $("thread").addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    const button = /** @type {HTMLElement | null} */ (target.closest("[data-copy]"));
    const message = button ? state.messages[Number(button.dataset.copy)] : undefined;
    if (button && message) copyAnswer(button, message.content);
  });
}

// Draws the one message a live event changed: the message at `at`, added at the end of the
// messages or put in place of the one there, nothing else having changed. Only its block is
// drawn (the thread is then what renderThread draws); the whole transcript when the thread is not
// as last drawn or the message is a machine confirmation.
/**
 * @param {number} at
 * @param {boolean} added
 */
function renderMessageChange(at, added) {
  const thread = $("thread");
  const message = state.messages[at];
  const blocks = drawnThread.blocks;
  const key = state.chatId !== null && drawnIntact(thread) ? blockKey(message) : null;
  const fits = added ? at === blocks.length && at === state.messages.length - 1 : at < blocks.length && blocks.length === state.messages.length;
  if (key === null || !fits) {
    renderThread();
    return;
  }
  renderHistoryControl();
  if (!added && sameBlockKey(drawnThread.keys[at], key)) return;
  const [block] = parseBlocks([renderMessage(message, at)]);
  if (added) {
    placeBlocks(thread, [block], blocks[at - 1], null);
  } else {
    unwatchBlock(blocks[at]);
    blocks[at].replaceWith(block);
  }
  blocks[at] = block;
  drawnThread.keys[at] = key;
}

// The thread's blocks, in order.
/**
 * @param {HTMLElement} thread
 * @returns {Element[]}
 */
function threadBlocks(thread) {
  const blocks = [];
  for (const run of thread.children) if (run.classList.contains("thread-run")) blocks.push(...run.children);
  return blocks;
}

// The blocks sit in runs of up to RUN_BLOCKS. A run other than the last one is, once it has been
// laid out, neither laid out nor painted while it is out of view (content-visibility), and stands
// in with the height it was measured at; so a live message or a page of history into a long chat
// lays out and paints what is near the view, not every message. The last run, where new messages
// land and the reader usually is, is always drawn, so the scroll to the end is exact.
const RUN_BLOCKS = 50;
// Blocks placed at the end of the thread (a chat's first page, a re-read) are drawn at once only
// for the newest DRAWN_AT_ONCE; the runs above them, of ESTIMATED_RUN_BLOCKS each, stand in at an
// estimated height until they come near the view, so opening a long chat lays out what the reader
// sees. Only where the browser keeps the view in place while content above it changes height
// (scroll anchoring): elsewhere a run drawn above the view for the first time would move what the
// reader is looking at, and every run is drawn.
const DRAWN_AT_ONCE = 20;
const ESTIMATED_RUN_BLOCKS = 10;
const ESTIMATED_BLOCK_PX = 120;
const ANCHORS_SCROLL = typeof CSS !== "undefined" && typeof CSS.supports === "function" && CSS.supports("overflow-anchor", "auto");
/** @type {ResizeObserver | null} */
let runMeasurer = null;

// Places new blocks between the kept block `before` and the kept block `after` (either null at an
// end of the thread): in after's run when both are kept, else filling the last run and then in new
// runs at the end, or in new runs at the start.
/**
 * @param {HTMLElement} thread
 * @param {Element[]} blocks
 * @param {Element | null} before
 * @param {Element | null} after
 */
function placeBlocks(thread, blocks, before, after) {
  if (before && after) {
    after.before(...blocks);
    return;
  }
  let at = 0;
  if (before) {
    const last = before.parentElement;
    at = Math.min(blocks.length, Math.max(0, RUN_BLOCKS - last.childElementCount));
    last.append(...blocks.slice(0, at));
    if (at < blocks.length) measureRun(last);
  }
  const runs = [];
  const drawnFrom = after || !ANCHORS_SCROLL ? at : Math.max(at, blocks.length - DRAWN_AT_ONCE);
  for (let from = at; from < drawnFrom; from += ESTIMATED_RUN_BLOCKS) {
    const part = blocks.slice(from, Math.min(from + ESTIMATED_RUN_BLOCKS, drawnFrom));
    const run = newThreadRun(part);
    run.classList.add("measured");
    run.style.containIntrinsicBlockSize = `auto ${part.length * ESTIMATED_BLOCK_PX}px`;
    runs.push(run);
  }
  for (let from = drawnFrom; from < blocks.length; from += RUN_BLOCKS) runs.push(newThreadRun(blocks.slice(from, from + RUN_BLOCKS)));
  if (after) after.parentElement.before(...runs);
  else thread.append(...runs);
  runs.forEach(measureRun);
}

/**
 * @param {Element[]} blocks
 * @returns {HTMLElement}
 */
function newThreadRun(blocks) {
  const run = document.createElement("div");
  run.className = "thread-run";
  run.append(...blocks);
  return run;
}

// Measures the run once the browser has laid it out (a resize observer's first report comes after
// layout, forcing none), and from then on lets it be skipped out of view at that height; the last
// run is measured again when a run is placed after it.
/**
 * @param {Element} run
 */
function measureRun(run) {
  if (typeof ResizeObserver !== "function") return;
  if (!runMeasurer) {
    runMeasurer = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const measured = entry.target;
        if (!measured.isConnected || !measured.nextElementSibling) continue;
        const size = entry.borderBoxSize && entry.borderBoxSize[0];
        const height = size ? size.blockSize : entry.contentRect.height;
        const standIn = `auto ${Math.ceil(height)}px`;
        if (measured.style.containIntrinsicBlockSize !== standIn) measured.style.containIntrinsicBlockSize = standIn;
        measured.classList.add("measured");
        runMeasurer.unobserve(measured);
      }
    });
  }
  runMeasurer.unobserve(run);
  runMeasurer.observe(run);
}

/**
 * @param {Element} block
 * @param {number} index
 */
function setBlockIndex(block, index) {
  const text = String(index);
  if (block.dataset.index === text) return;
  block.dataset.index = text;
  const copy = block.querySelector(":scope > .msg-actions > [data-copy]");
  if (copy) copy.dataset.copy = text;
}

// A long message far out of view gives its content back: its block stays in the thread, empty, at
// the height it was laid out at, and is drawn again from its message as it comes near the view.
// So an hour of long answers keeps in the document what is near the view, not every node of every
// answer. Only blocks of PARK_MIN_CHARS or more of content are watched (a short block costs little
// and watching every block of a long chat would cost more), and only a finished block drawn from
// its message is emptied: not one that holds the focus or the reader's selection.
const PARK_MIN_CHARS = 4096;
// How far from the view a block is emptied and drawn again, as a share of the view's height.
const PARK_MARGIN = "300% 0px";
/** @type {IntersectionObserver | null} */
let blockParker = null;

/**
 * @param {Element} block
 */
function watchBlock(block) {
  if (typeof IntersectionObserver !== "function" || !(block instanceof HTMLElement)) return;
  const message = state.messages[Number(block.dataset.index)];
  if (!message || String(message.content || "").length < PARK_MIN_CHARS) return;
  if (!blockParker) {
    blockParker = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        const target = /** @type {HTMLElement} */ (entry.target);
        if (!target.isConnected) blockParker?.unobserve(target);
        else if (entry.isIntersecting) fillParkedBlock(target);
        else parkBlock(target, entry.boundingClientRect.height);
      }
    }, { root: $("transcript"), rootMargin: PARK_MARGIN, threshold: 0 });
  }
  blockParker.observe(block);
}

/**
 * @param {Element} block
 */
function unwatchBlock(block) {
  if (blockParker) blockParker.unobserve(block);
}

function unwatchBlocks() {
  if (blockParker) blockParker.disconnect();
}

// The message a block of the thread was drawn from and still shows, or null.
/**
 * @param {HTMLElement} block
 * @returns {ChatMessage | null}
 */
function drawnMessageOf(block) {
  const index = Number(block.dataset.index);
  const message = state.messages[index];
  const key = drawnThread.keys[index];
  return message && drawnThread.blocks[index] === block && key && sameBlockKey(key, blockKey(message)) ? message : null;
}

/**
 * @param {HTMLElement} block
 * @param {number} height
 */
function parkBlock(block, height) {
  if (block.classList.contains("parked") || !(height > 0)) return;
  const message = drawnMessageOf(block);
  if (!message || message.status === "streaming") return;
  const selection = document.getSelection();
  if (block.contains(document.activeElement) || (selection && selection.rangeCount > 0 && selection.containsNode(block, true))) return;
  block.replaceChildren();
  block.style.height = `${height}px`;
  block.classList.add("parked");
}

/**
 * @param {HTMLElement} block
 */
function fillParkedBlock(block) {
  if (!block.classList.contains("parked")) return;
  const message = drawnMessageOf(block);
  block.classList.remove("parked");
  block.style.removeProperty("height");
  if (!message) return;
  const template = document.createElement("template");
  template.innerHTML = renderMessage(message, Number(block.dataset.index));
  const fresh = /** @type {Element} */ (template.content.firstElementChild);
  copyAttributes(fresh, block);
  block.replaceChildren(...fresh.childNodes);
  bindBlockButtons(block);
}

/**
 * @param {HTMLElement} button
 * @param {string} content
 */
async function copyAnswer(button, content) {
  // A press ends the last press's "Copied": its reset would otherwise take back what this one says.
  clearTimeout(copiedResets.get(button));
  try {
    await navigator.clipboard.writeText(content);
    button.textContent = "Copied";
  } catch {
    button.textContent = "Use copy";
    return;
  }
  copiedResets.set(button, setTimeout(() => {
    if (button.isConnected) button.textContent = "Copy";
  }, COPIED_MS));
}

function atBottom() {
  const transcript = $("transcript");
  return transcript.scrollHeight - transcript.scrollTop - transcript.clientHeight < AT_BOTTOM_PX;
}

// The scroll is instant whatever the transcript's own scroll behaviour: while a smooth scroll is
// under way the transcript is short of its end, and the next check would take the reader for one
// who scrolled away.
function scrollDown(force = false) {
  const transcript = $("transcript");
  if (force || atBottom()) transcript.scrollTo({ top: transcript.scrollHeight, behavior: "instant" });
}

// Redraws of the streamed answer: in an animation frame, and at most one per
// STREAMING_REDRAW_MS. Each one costs the browser a layout and a paint of the growing answer,
// whatever it changed, so an answer arriving in many small pieces is drawn a few pieces at a time.
// Text that arrives fast is drawn sooner, once STREAMING_REDRAW_CHARS of it wait: the browser
// styles and lays out every new block in the frame that draws it, and a frame that draws a tenth
// of a second of a fast answer takes too long.
const STREAMING_REDRAW_MS = 100;
const STREAMING_REDRAW_CHARS = 1024;
let streamingFrame = 0;
let streamingTimer = 0;
let streamingDrawnAt = -Infinity;
/** @type {ChatMessage | null} */
let streamingAnswer = null;
// The answer last drawn and the length of its content then.
/** @type {{ answer: ChatMessage | null, length: number }} */
let streamingDrawn = { answer: null, length: 0 };

/**
 * @param {ChatMessage} answer
 */
function updateStreaming(answer) {
  streamingAnswer = answer;
  if (streamingFrame) return;
  const waiting = String(answer.content || "").length - (streamingDrawn.answer === answer ? streamingDrawn.length : 0);
  if (streamingTimer && waiting < STREAMING_REDRAW_CHARS) return;
  clearTimeout(streamingTimer);
  const wait = streamingDrawnAt + STREAMING_REDRAW_MS - performance.now();
  if (wait > 0 && waiting < STREAMING_REDRAW_CHARS) streamingTimer = setTimeout(requestStreamingFrame, wait);
  else requestStreamingFrame();
}

function requestStreamingFrame() {
  streamingTimer = 0;
  streamingFrame = requestAnimationFrame(() => {
    streamingFrame = 0;
    streamingDrawnAt = performance.now();
    const target = streamingAnswer;
    streamingAnswer = null;
    if (!target) return;
    streamingDrawn = { answer: target, length: String(target.content || "").length };
    drawStreamingAnswer(target);
  });
}

function cancelStreamingRedraw() {
  if (streamingFrame) cancelAnimationFrame(streamingFrame);
  clearTimeout(streamingTimer);
  streamingFrame = 0;
  streamingTimer = 0;
  streamingAnswer = null;
  streamingDrawn = { answer: null, length: 0 };
  followingAnswer = false;
}

// A reader at the bottom follows the streamed answer. Whether the reader is at the bottom is
// measured once per frame, before the answer's block changes; the scroll to the end then waits
// until the browser has laid the change out (a resize observer of the thread runs after layout
// and before paint), so no script forces a layout of its own while the answer streams. When the
// thread kept its size in that frame, the scroll follows once the frame is done, with the layout
// already made.
let followingAnswer = false;
/** @type {ResizeObserver | null} */
let answerFollower = null;

function followAnswer() {
  if (typeof ResizeObserver !== "function") {
    scrollDown(true);
    return;
  }
  if (!answerFollower) {
    answerFollower = new ResizeObserver(() => {
      if (!followingAnswer) return;
      followingAnswer = false;
      scrollDown(true);
    });
    answerFollower.observe($("thread"));
  }
  followingAnswer = true;
  requestAnimationFrame(() => setTimeout(() => {
    if (!followingAnswer) return;
    followingAnswer = false;
    scrollDown(true);
  }));
}

// Replaces the body and activity of the streamed answer's block, found at the answer's current
// position in the transcript; the whole transcript is drawn only when that block is missing.
/**
 * @param {ChatMessage} answer
 */
function drawStreamingAnswer(answer) {
  const index = state.messages.indexOf(answer);
  if (index < 0) return;
  const follow = atBottom();
  followingAnswer = false;
  const block = $("thread").querySelector(`.msg[data-index="${index}"]`);
  const body = block && block.querySelector(":scope > .msg-body");
  const activity = block && block.querySelector(":scope > .machine-activity");
  if (!body || !activity) {
    renderThread();
  } else {
    forgetBlock(block);
    if (answer.content) {
      const drawn = drawnBodies.get(body);
      drawAnswerBody(body, String(answer.content));
      // Text drawn afresh may start in another direction.
      if (drawnBodies.get(body) !== drawn && body.getAttribute("dir") !== "auto") body.setAttribute("dir", "auto");
      holdDirection(body);
    } else {
      drawnBodies.delete(body);
      patchTail(body, body.firstChild, markupFragment(`<p class="msg-thinking">${esc(answer.progress || "Thinking…")}</p>`, ""));
    }
    drawActivity(activity, renderMachineActivity(answer));
  }
  if (follow) followAnswer();
}

// The first strong character of a text, when it shows without a table of every character's
// direction: the characters before it are ASCII, and it is a Latin, Cyrillic, Japanese or Chinese
// letter (left to right) or a Hebrew or Arabic one (right to left).
const ASCII_NEUTRALS = /^[\0-@[-`{-\x7f]*/;
const LEFT_TO_RIGHT_LETTER = /[A-Za-z\u00c0-\u00d6\u00d8-\u00f6\u00f8-\u00ff\u0410-\u044f\u3041-\u3096\u30a1-\u30fa\u4e00-\u9fff]/;
const RIGHT_TO_LEFT_LETTER = /[\u05d0-\u05ea\u0627-\u063a\u0641-\u064a]/;

/**
 * @param {string} text
 * @returns {string | null}
 */
function leadingDirection(text) {
  const first = text[text.match(ASCII_NEUTRALS)[0].length];
  if (first === undefined) return null;
  if (LEFT_TO_RIGHT_LETTER.test(first)) return "ltr";
  return RIGHT_TO_LEFT_LETTER.test(first) ? "rtl" : "";
}

// The direction a body of dir="auto" would take from the text of `html` (markup of the page's own
// making: tags, and entities that stand for ASCII), where leadingDirection tells it; else "auto".
/**
 * @param {string} html
 * @returns {string}
 */
function markupDirection(html) {
  for (let at = 0; at < html.length; at++) {
    const char = html[at];
    if (char === "<" || char === "&") {
      const end = html.indexOf(char === "<" ? ">" : ";", at);
      if (end < 0) return "auto";
      at = end;
    } else if (char > "\x7f" || /[A-Za-z]/.test(char)) {
      return leadingDirection(char) || "auto";
    }
  }
  return "auto";
}

// The same for a drawn body, from its text.
/**
 * @param {Element} body
 * @returns {string}
 */
function drawnDirection(body) {
  const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const direction = leadingDirection(/** @type {Text} */ (node).data);
    if (direction !== null) return direction || "auto";
  }
  return "auto";
}

// A body of dir="auto" takes the direction of the first strong character of its text, which the
// browser looks for again at every child added to it: over a long answer that costs more than
// the rest of the redraw. So once the settled start of a streamed answer shows that character,
// the body holds the direction it gives; a finished answer's body is drawn with the same
// direction where leadingDirection tells it (markupDirection), so the end of a stream changes no
// attribute of a long body, which would make the browser style all of it again. A start whose
// character leadingDirection cannot tell stays "auto".
/**
 * @param {Element} body
 */
function holdDirection(body) {
  const drawn = drawnBodies.get(body);
  if (!drawn || !drawn.last || body.getAttribute("dir") !== "auto") return;
  let text = "";
  for (let node = body.firstChild; node; node = node.nextSibling) {
    text += node.textContent;
    const direction = leadingDirection(text);
    if (direction === "") return;
    if (direction) {
      body.setAttribute("dir", direction);
      return;
    }
    if (node === drawn.last) return;
  }
}

// Replaces an answer's activity element when its markup changed. An unchanged one stays: a new
// element beside the body would make the browser style the whole answer again.
const drawnActivities = new WeakMap();

/**
 * @param {Element} activity
 * @param {string} html
 */
function drawActivity(activity, html) {
  if (drawnActivities.get(activity) === html) return;
  const template = document.createElement("template");
  template.innerHTML = html;
  const fresh = template.content.firstElementChild;
  drawnActivities.set(fresh, html);
  activity.replaceWith(fresh);
  bindMachineDecisions(fresh);
}

// What a body element shows of a streamed answer: `text`, the settled start of the content,
// drawn as the children up to `last` (null: none); `carry`, the text that ends the settled
// part's markup, which the markup after it continues (a browser joins the two into one text
// node).
/** @type {WeakMap<Element, { text: string, last: ChildNode | null, carry: string }>} */
const drawnBodies = new WeakMap();

// Draws the content into the answer body. The settled start of the content (markdownSettle: no
// later text can change its markup) is drawn once and kept; only the rest is drawn again, and of
// that only the children that changed are replaced, so a frame costs the markdown of the last
// few lines, not of the whole answer. The children are exactly those of markdown(content) set as
// the body's markup. A body drawn by anything else, or content that no longer starts with the
// settled text, is drawn afresh.
/**
 * @param {Element} body
 * @param {string} content
 */
function drawAnswerBody(body, content) {
  let drawn = drawnBodies.get(body);
  if (!drawn || !content.startsWith(drawn.text)) {
    body.replaceChildren();
    drawn = { text: "", last: null, carry: "" };
    drawnBodies.set(body, drawn);
  }
  const settled = markdownSettle(content, drawn.text.length);
  if (settled.end > drawn.text.length) {
    removeFrom(drawn.last ? drawn.last.nextSibling : body.firstChild);
    const part = markupFragment(settled.html, drawn.carry);
    drawn.carry = "";
    if (part.lastChild && part.lastChild.nodeType === Node.TEXT_NODE) {
      drawn.carry = part.lastChild.data;
      part.lastChild.remove();
    }
    if (part.lastChild) drawn.last = part.lastChild;
    drawn.text = content.slice(0, settled.end);
    body.append(part);
  }
  const rest = markupFragment(markdown(content.slice(drawn.text.length)), drawn.carry);
  patchTail(body, drawn.last ? drawn.last.nextSibling : body.firstChild, rest);
}

// Makes the children of `parent` from `from` on equal to the children of `fresh`, which move
// over. Equal leading children are kept; of the first pair that differ, a text that grew at its
// end is extended and an element of the same tag and attributes is patched the same way, so a
// block that grows keeps the nodes it had and only its new end is styled; the rest is replaced.
/**
 * @param {ParentNode} parent
 * @param {ChildNode | null} from
 * @param {ParentNode} fresh
 */
function patchTail(parent, from, fresh) {
  let node = from;
  while (node && fresh.firstChild && node.isEqualNode(fresh.firstChild)) {
    node = node.nextSibling;
    fresh.firstChild.remove();
  }
  const next = fresh.firstChild;
  if (node && next && node.nodeType === next.nodeType) {
    if (node.nodeType === Node.TEXT_NODE && next.data.startsWith(node.data)) {
      /** @type {Text} */ (node).appendData(next.data.slice(node.data.length));
      node = node.nextSibling;
      next.remove();
    } else if (node.nodeType === Node.ELEMENT_NODE && sameShell(/** @type {Element} */ (node), /** @type {Element} */ (next))) {
      patchTail(/** @type {Element} */ (node), node.firstChild, /** @type {Element} */ (next));
      node = node.nextSibling;
      next.remove();
    }
  }
  removeFrom(node);
  parent.append(...fresh.childNodes);
}

// Whether two elements have the same tag and the same attributes.
/**
 * @param {Element} a
 * @param {Element} b
 * @returns {boolean}
 */
function sameShell(a, b) {
  if (a.tagName !== b.tagName || a.attributes.length !== b.attributes.length) return false;
  for (const { name, value } of a.attributes) if (b.getAttribute(name) !== value) return false;
  return true;
}

/**
 * @param {ChildNode | null} node
 */
function removeFrom(node) {
  while (node) {
    const next = node.nextSibling;
    node.remove();
    node = next;
  }
}

// The nodes of the markup, the leading text joined to the given text before it.
/**
 * @param {string} html
 * @param {string} before
 * @returns {DocumentFragment}
 */
function markupFragment(html, before) {
  const template = document.createElement("template");
  template.innerHTML = html;
  const part = template.content;
  if (before) {
    if (part.firstChild && part.firstChild.nodeType === Node.TEXT_NODE) part.firstChild.data = before + part.firstChild.data;
    else part.prepend(before);
  }
  return part;
}

/* ------------------------------------------------------------------------------------------ */
/* 18. Sending and streamed answers   send, the answer-stream reader, stop, credit line       */
/* ------------------------------------------------------------------------------------------ */

const FROZEN_TEXT = "You have used all 15 included answer credits. Subscriptions are not available yet.";
const SAVED_QUESTION_TEXT = "Your question is saved. You have used all 15 included answer credits, and subscriptions are not available yet.";
const ANSWER_CUT_OFF = "The answer stopped before it finished.";
const LOST_CONNECTION = "Lost connection.";
const SEND_FAILED = "Couldn't send that.";

// A failure of the desktop run that carries its own sentence, shown as it is.
class DesktopRunError extends Error {
  /**
   * @param {string} message
   */
  constructor(message) {
    super(message);
    this.name = "DesktopRunError";
  }
}

// The event object of one frame, or null when the frame does not count.
/**
 * @param {string} frame
 * @returns {Record<string, any> | null} the event's object, unchecked
 */
function framePayload(frame) {
  const trimmed = frame.trim();
  if (!trimmed.startsWith("data:")) return null;
  const payload = trimmed.slice(5).trim();
  if (!payload || payload === "[DONE]") return null;
  const event = parseJson(payload);
  return isPlainObject(event) ? event : null;
}

const COUNCIL_PHASES = [
  [["assembling", "starting"], "Corvel is preparing eight specialist roles"],
  [["proposals", "deliberating"], "Corvel’s eight roles are thinking in parallel"],
  [["draft", "drafting"], "Corvel is combining all eight proposals"],
  [["review", "reviewing", "rating", "ratings"], "Corvel’s eight roles are reviewing and rating one shared draft"],
  [["revising", "finalizing"], "Corvel is applying the reviews and writing the final answer"],
];

/**
 * @param {any} event the progress event, unchecked
 * @returns {string}
 */
function councilProgress(event) {
  const phase = isPlainObject(event) && event.phase !== undefined && event.phase !== null ? String(event.phase).toLowerCase() : "";
  const found = COUNCIL_PHASES.find(([phases]) => phases.includes(phase));
  let line = found ? found[1] : "Corvel is completing its eight-role review";
  const total = isPlainObject(event) ? event.total : undefined;
  const completed = isPlainObject(event) ? event.completed : undefined;
  if (Number.isInteger(total) && total >= 1 && total <= 8 && Number.isInteger(completed) && completed >= 0 && completed <= total) {
    line += " · " + completed + "/" + total + " finished";
  }
  return line + "…";
}

/**
 * @param {any} council the answer's council result, unchecked
 * @returns {string | null}
 */
function councilResultLabel(council) {
  if (!isPlainObject(council) || council.requested !== true) return null;
  const parts = ["Corvel review"];
  const eighths = (/** @type {any} */ n) => Number.isInteger(n) && n >= 0 && n <= 8;
  if (eighths(council.participants)) parts.push(council.participants + "/8 proposals");
  if (eighths(council.reviewParticipants)) parts.push(council.reviewParticipants + "/8 reviews");
  const rating = council.draftAverageRating;
  if (typeof rating === "number" && Number.isFinite(rating) && rating >= 0 && rating <= 10) parts.push("shared draft " + rating.toFixed(1) + "/10 avg");
  return parts.join(" · ");
}

function renderQuota() {
  const button = $("quota");
  const entitlement = state.entitlement;
  if (!isPlainObject(entitlement) || entitlement.isPro === true) {
    button.classList.add("hidden");
    button.innerHTML = "";
    return;
  }
  button.classList.remove("hidden");
  if (entitlement.frozen === true) {
    button.innerHTML = `<strong>Your chats are paused</strong><span>Everything you wrote is saved. Subscriptions are not available yet.</span>`;
    return;
  }
  const n = entitlement.freeMessagesRemaining;
  const head = n + (n === 1 ? " included answer credit left" : " included answer credits left");
  button.innerHTML = `<strong>${esc(head)}</strong><span>One completed Corvel answer uses one credit. Subscriptions are not available yet.</span>`;
}

/**
 * @param {unknown} sending
 */
function setSending(sending) {
  const button = $("send");
  button.classList.toggle("stopping", Boolean(sending));
  if (sending) {
    button.innerHTML = iconSvg("circle-stop");
    button.title = "Stop";
    const label = state.activeMachineControl ? "Stop Corvel and virtual machine"
      : state.activeDesktopControl ? "Stop Corvel and desktop work" : "Stop generating";
    button.setAttribute("aria-label", label);
  } else {
    button.innerHTML = iconSvg("arrow-up");
    button.title = "Send";
    button.setAttribute("aria-label", "Send message");
  }
  button.disabled = !sending && !state.capabilitiesReady;
}

// The answer under way: the chat it belongs to, whichever chat is open meanwhile, the send that
// owns it (its chat, its text, its question and its answer), and whether a send is starting (its
// chat is being created), so there is one send at a time from the first keypress on.
/** @type {{ chatId: Id | null, starting: boolean, send: OwnSend | null }} */
const activeAnswer = { chatId: null, starting: false, send: null };

// A sign-out ends the answer work of the session at once; the send's own ending is dropped, but a
// question it could not hand over is kept for its user (holdUnnamedQuestion).
function endAnswerWork() {
  if (activeAnswer.send) holdUnnamedQuestion(activeAnswer.send);
  cancelStreamingRedraw();
  activeAnswer.chatId = null;
  activeAnswer.starting = false;
  activeAnswer.send = null;
  newChatInFlight = null;
  setSending(false);
  renderAnswerElsewhere();
}

// A sign-out ends the answer under way silently and empties the composer's error line.
onSessionEnd(() => {
  if (state.abort) state.abort.abort();
  state.abort = null;
  state.sending = false;
  state.activeMachineControl = false;
  state.activeDesktopControl = false;
  endAnswerWork();
  $("chat-error").textContent = "";
  announce("");
});

// Whether the chat on screen is the one a send writes to: its stream changes the transcript
// only then.
/**
 * @param {OwnSend} own
 * @returns {boolean}
 */
function sendShown(own) {
  return state.chatId !== null && String(state.chatId) === String(own.chatId);
}

/**
 * A send: its chat, user and text, its question and its answer; `accepted` once the service
 * answered the request, `kept` once the service keeps the question whatever follows, `stop` the
 * cause of a stop (cancelActiveAnswer), `run` once its desktop run began.
 * @typedef {{ chatId: Id, userId: Id | null, content: string, question: ChatMessage,
 *   answer: ChatMessage, accepted: boolean, kept: boolean, stop: string | null, run: boolean }} OwnSend
 */

// Puts the send's `fresh` form of a message where its `old` form stands in the open chat (after
// everything when it stands nowhere); any other copy with the same id, such as the service's copy
// in a page read meanwhile, leaves. Gives whether the transcript changed.
/**
 * @param {OwnSend} own
 * @param {ChatMessage} old
 * @param {ChatMessage} fresh
 * @returns {boolean}
 */
function placeOwnMessage(own, old, fresh) {
  return sendShown(own) && placeMessage(old, fresh);
}

// The opening page of the send's chat with the send's live question and answer in it: each in
// place of the service's copy of it (matched by the id the stream gave it), or after the rest.
/**
 * @param {ChatMessage[]} messages
 * @param {Id} chatId
 * @returns {ChatMessage[]}
 */
function withOwnSend(messages, chatId) {
  const own = activeAnswer.send;
  if (!own || String(own.chatId) !== String(chatId)) return messages;
  let merged = messages;
  for (const mine of [own.question, own.answer]) {
    if (merged.includes(mine)) continue;
    const at = merged.findIndex((/** @type {ChatMessage} */ m) => sameId(m, mine));
    merged = at >= 0 ? [...merged.slice(0, at), mine, ...merged.slice(at + 1).filter((/** @type {ChatMessage} */ m) => !sameId(m, mine))] : [...merged, mine];
  }
  return merged;
}

// The composer's line while an answer runs in a chat that is not on screen: one answer at a
// time, so it says where the answer is and offers to go there.
function renderAnswerElsewhere() {
  const elsewhere = state.sending && activeAnswer.chatId !== null && String(activeAnswer.chatId) !== String(state.chatId);
  $("answer-elsewhere").classList.toggle("hidden", !elsewhere);
}

function goToActiveAnswer() {
  if (state.sending && activeAnswer.chatId !== null) openChat(activeAnswer.chatId);
}

// `cause`: "person" (the stop button), "outage" (the service became unreachable) or "deleted"
// (the answer's chat was deleted); the first one is the send's.
function cancelActiveAnswer(cause = "person") {
  if (!state.sending) return;
  if (activeAnswer.send && !activeAnswer.send.stop) activeAnswer.send.stop = cause;
  if (state.activeMachineControl && activeAnswer.chatId !== null) {
    request("/machines/agent/cancel", { method: "POST", body: { chatId: activeAnswer.chatId } }).catch(() => {});
  }
  if (state.activeDesktopControl && state.activeDesktopRunId) {
    request("/desktop-agent/runs/" + encodeURIComponent(state.activeDesktopRunId) + "/cancel", { method: "POST", body: {} }).catch(() => {});
    nativeInvoke("desktop_control_stop").catch(() => {});
  }
  if (state.abort) state.abort.abort();
}

// The send's question named by the service: its copy replaces the send's own question.
/**
 * @param {OwnSend} own
 * @param {ChatMessage} message
 * @returns {boolean}
 */
function nameQuestion(own, message) {
  const old = own.question;
  own.question = message;
  return placeOwnMessage(own, old, message);
}

/* Questions a send could not hand over ---------------------------------------------------------
 * A send that ends without the service naming its question, and without an answer to show, leaves
 * the question here with its chat and its user, one per chat (the chat's latest send), until a
 * read of that chat settles it:
 *   "unsent"  the service did not take the request (no answer came, or a failure): the transcript
 *             marks the question "Not sent." (it keeps its placeholder id) and its text is given
 *             back to an empty composer, only while its chat is open and only for its user;
 *   "asked"   the service took the request (the answer's stream had begun) and the send was
 *             stopped before the service named the question: a read of the chat tells whether the
 *             service holds it, and it becomes "unsent" when it does not.
 * The service's copy of the question in a read of its chat ends it, and its given-back text leaves
 * the composer unless the person has changed it. A resend of the text replaces the unsent copy. */
/**
 * @typedef {{ userId: Id | null, chatId: string, content: string, question: ChatMessage, fate: string }} HeldQuestion
 *   a question a send could not hand over, with its chat and its user
 */
/** @type {Map<string, HeldQuestion>} */
const heldQuestions = new Map();
// The held question whose text the page put into the composer.
/** @type {HeldQuestion | null} */
let composerGivenBack = null;

/**
 * @param {OwnSend} own
 * @returns {HeldQuestion | null}
 */
function holdUnnamedQuestion(own) {
  const answered = Boolean(own.answer.content) || (Array.isArray(own.answer.machineActions) && own.answer.machineActions.length > 0);
  if (own.question.id !== "tmp-u" || own.kept || answered || own.answer.status === "complete") return null;
  const entry = { userId: own.userId, chatId: String(own.chatId), content: own.content, question: own.question, fate: own.accepted ? "asked" : "unsent" };
  if (entry.fate === "unsent") own.question.status = "unsent";
  heldQuestions.set(entry.chatId, entry);
  return entry;
}

// The held question of a chat, for the signed-in user; those of any other user are dropped.
/**
 * @param {Id | null} chatId
 * @returns {HeldQuestion | null}
 */
function heldQuestionOf(chatId) {
  const userId = signedInUserId();
  if (userId === null) return null;
  for (const [key, entry] of heldQuestions) if (entry.userId !== userId) heldQuestions.delete(key);
  return chatId === null ? null : heldQuestions.get(String(chatId)) ?? null;
}

/**
 * @param {HeldQuestion} entry
 */
function giveBack(entry) {
  const input = $("input");
  if (input.value.trim() !== "") return;
  input.value = entry.content;
  composerGivenBack = entry;
}

// The open chat is left: its given-back text stays with it, unless the person has changed it.
function leaveChat() {
  const entry = composerGivenBack;
  composerGivenBack = null;
  if (entry && $("input").value === entry.content) {
    $("input").value = "";
    $("input").style.height = "";
  }
}

/**
 * @param {HeldQuestion} entry
 */
function forgetHeldQuestion(entry) {
  heldQuestions.delete(entry.chatId);
  if (composerGivenBack === entry) leaveChat();
}

// A read of a chat's newest page (`after`, what the transcript holds once it is merged into
// `before`) settles the chat's held question: the service holds it when the merge took its copy
// in place of the question, or, for a question the transcript did not hold, when the page's
// newest question has its text. Otherwise it is shown at the end, marked, and given back.
// Gives the messages to show.
/**
 * @param {Id} chatId
 * @param {ChatMessage[]} before
 * @param {ChatMessage[]} after
 * @returns {ChatMessage[]}
 */
function withHeldQuestion(chatId, before, after) {
  const entry = heldQuestionOf(chatId);
  if (!entry) return after;
  const question = entry.question;
  const newest = after.findLast((/** @type {ChatMessage} */ m) => isPlainObject(m) && m.role === "user");
  const named = before.includes(question) ? !after.includes(question) : Boolean(newest) && newest !== question && newest.content === entry.content;
  if (named) {
    forgetHeldQuestion(entry);
    return after;
  }
  entry.fate = "unsent";
  question.status = "unsent";
  giveBack(entry);
  return after.includes(question) ? after : [...after, question];
}

// A send ends: a question it could not hand over is held; on screen, an unsent one's text is
// given back, and the chat is read again for one the service may hold.
/**
 * @param {OwnSend} own
 */
function settleUnnamedQuestion(own) {
  const entry = holdUnnamedQuestion(own);
  if (!entry || !sendShown(own)) return;
  if (entry.fate === "unsent") giveBack(entry);
  else rereadOnceReachable();
}

// A send takes its chat's held question: the same text sent again replaces its unsent copy.
/**
 * @param {Id} chatId
 * @param {string} content
 */
function takeHeldQuestion(chatId, content) {
  const entry = heldQuestionOf(chatId);
  if (!entry) return;
  forgetHeldQuestion(entry);
  if (entry.fate === "unsent" && entry.content === content) removeMessage(entry.question);
}

// Keeps what arrived of an answer that ended early; an answer with nothing to show is removed.
/**
 * @param {ChatMessage} answer
 * @param {boolean} stopped
 */
function settleInterrupted(answer, stopped) {
  answer.progress = null;
  answer.machineConfirmation = null;
  for (const action of Array.isArray(answer.machineActions) ? answer.machineActions : []) {
    if (isPlainObject(action) && (action.state === "running" || action.state === "waiting_confirmation")) action.state = "cancelled";
  }
  const hasActions = Array.isArray(answer.machineActions) && answer.machineActions.length > 0;
  if (answer.content || hasActions) {
    answer.status = stopped ? "cancelled" : "error";
  } else {
    removeMessage(answer);
  }
}

/**
 * @param {string} content
 * @param {boolean} webSearch
 * @param {boolean} machineControl
 */
function messageBody(content, webSearch, machineControl) {
  return { content, modeId: state.modeId ?? null, webSearch, machineControl, council: true };
}

// Sends a question; gives the answer whose body streams the answer events.
/**
 * @param {Id} chatId
 * @param {string} content
 * @param {boolean} webSearch
 * @param {boolean} machineControl
 * @param {AbortSignal} signal
 * @param {SessionScope} scope
 * @returns {Promise<Response>}
 */
function postChatMessage(chatId, content, webSearch, machineControl, signal, scope) {
  return callApi("/chats/" + encodeURIComponent(chatId) + "/messages", {
    method: "POST", body: messageBody(content, webSearch, machineControl), signal, scope,
  });
}

// Applies one answer event to the send's own question and answer; gives "done", "error" or null.
/**
 * @param {Record<string, any>} event
 * @param {OwnSend} own
 * @param {() => boolean} stopped
 * @returns {"done" | "error" | null}
 */
function applyAnswerEvent(event, own, stopped) {
  const answer = own.answer;
  switch (event.type) {
    case "user_message":
      if (isPlainObject(event.message) && nameQuestion(own, event.message)) renderThread();
      return null;
    case "assistant_start":
      if (event.messageId !== undefined && event.messageId !== null) {
        answer.id = event.messageId;
        if (placeOwnMessage(own, answer, answer)) renderThread();
      }
      return null;
    case "delta":
      if (typeof event.text === "string" && event.text !== "") {
        answer.content += event.text;
        updateStreaming(answer);
      }
      return null;
    case "council_status":
      answer.progress = councilProgress(event);
      updateStreaming(answer);
      return null;
    case "machine_action_start":
    case "machine_action_output":
    case "machine_action_result":
    case "machine_confirmation":
      applyMachineEvent(answer, event);
      updateStreaming(answer);
      return null;
    case "done":
      answer.status = "complete";
      answer.council = isPlainObject(event.council) ? event.council : null;
      answer.progress = null;
      applyMachineEvent(answer, event);
      if ("entitlement" in event) setEntitlement(event.entitlement);
      announce("Corvel's answer is ready.");
      return "done";
    case "error":
      settleInterrupted(answer, stopped());
      $("chat-error").textContent = publicErrorMessage(event.message, GENERIC_FAILURE);
      checkCorvelService();
      return "error";
    default:
      return null;
  }
}

/**
 * @param {Response} response
 * @param {OwnSend} own
 * @param {() => boolean} stopped
 * @param {SessionScope} [scope]
 * @returns {Promise<"done" | "error" | null>}
 */
async function readAnswerStream(response, own, stopped, scope = sessionScope()) {
  const body = createFrameReader(response);
  let terminal = null;
  for (;;) {
    const { frames, done } = await body.read();
    if (!scope.live) {
      body.cancel();
      throw new SessionEndedError();
    }
    for (const frame of frames) {
      const event = framePayload(frame);
      if (event === null) continue;
      const outcome = scope.apply(() => applyAnswerEvent(event, own, stopped));
      if (outcome && !terminal) terminal = outcome;
    }
    if (done) return terminal;
  }
}

async function send() {
  const input = $("input");
  const content = input.value.trim();
  if (state.sending || activeAnswer.starting || !state.capabilitiesReady || !content) return;
  if (isPlainObject(state.entitlement) && state.entitlement.frozen === true) {
    $("chat-error").textContent = FROZEN_TEXT;
    return;
  }
  const scope = sessionScope();
  if (state.chatId === null) {
    activeAnswer.starting = true;
    try {
      await newChat();
    } catch (err) {
      // The composer keeps the text. An unreachable service the API client reports itself;
      // any other failure is said as a failed send says it.
      scope.apply(() => {
        if (!isAbort(err) && !(err instanceof ServiceUnavailableError)) $("chat-error").textContent = failureText(err, SEND_FAILED);
      });
      return;
    } finally {
      scope.apply(() => {
        activeAnswer.starting = false;
      });
    }
    if (!scope.live) return;
  }
  const chatId = state.chatId;
  const webSearch = tools.webSearch;
  const machineControl = tools.machineControl;
  const desktopControlOn = IS_DESKTOP && tools.desktopControl;
  tools.webSearch = false;
  tools.machineControl = false;
  tools.desktopControl = false;
  renderMachineControl();
  renderDesktopControlChip();
  closePlus();

  state.sending = true;
  activeAnswer.chatId = chatId;
  state.activeMachineControl = machineControl;
  state.activeDesktopControl = desktopControlOn;
  $("send").disabled = true;
  $("chat-error").textContent = "";
  lastingChatError = "";
  takeHeldQuestion(chatId, content);
  input.value = "";
  input.style.height = "";

  /** @type {ChatMessage} */
  const answer = { id: "tmp-a", role: "assistant", content: "", status: "streaming", machineActions: [], machineConfirmation: null };
  // The send: its chat, user and text, its question and its answer; `accepted` once the service
  // answered the request, `kept` once the service keeps the question whatever follows, `stop`
  // the cause of a stop (cancelActiveAnswer), `run` once its desktop run began.
  /** @type {OwnSend} */
  const own = {
    chatId, userId: signedInUserId(), content, question: { id: "tmp-u", role: "user", content, status: "complete" }, answer,
    accepted: false, kept: false, stop: null, run: false,
  };
  activeAnswer.send = own;
  addMessages([own.question, answer]);
  scrollDown(true);

  // A sign-out stops the answer like the stop button, and drops everything after.
  const abort = new PageAction(scope);
  state.abort = abort;
  setSending(true);
  const stopped = () => abort.signal.aborted;
  const inScope = () => {
    if (!scope.live) throw new SessionEndedError();
  };
  try {
    let response;
    try {
      response = await postChatMessage(chatId, content, webSearch, machineControl, abort.signal, scope);
      own.accepted = true;
    } catch (err) {
      if (!(err instanceof ApiError)) throw err;
      const error = err;
      const details = isPlainObject(error.details) ? error.details : {};
      if (error.code === "upgrade_required") {
        if ("entitlement" in details) setEntitlement(details.entitlement);
        removeMessage(answer);
        if (isPlainObject(details.savedMessage)) nameQuestion(own, details.savedMessage);
        // The service keeps the question either way.
        own.kept = true;
        $("chat-error").textContent = SAVED_QUESTION_TEXT;
        renderThread();
        return;
      }
      if (error.code === "email_unverified") {
        removeMessage(answer);
        setUser({ ...(isPlainObject(state.user) ? state.user : {}), emailVerified: false });
        route();
        return;
      }
      throw new ApiError(error.status, error.code, failureText(error, SEND_FAILED), error.details);
    }
    const terminal = await readAnswerStream(response, own, stopped, scope);
    inScope();
    if (!terminal) {
      if (stopped()) throw new DOMException("The answer was stopped.", "AbortError");
      settleInterrupted(answer, false);
      $("chat-error").textContent = ANSWER_CUT_OFF;
      rereadOnceReachable();
    } else if (terminal === "done" && desktopControlOn) {
      own.run = true;
      await runNativeDesktopAgent(chatId, answer, abort.signal);
      inScope();
    }
    renderQuota();
    await loadChats(scope);
  } catch (err) {
    scope.apply(() => {
      if (answer.status === "streaming") settleInterrupted(answer, stopped());
      if (own.run && (own.stop === "outage" || (err instanceof ServiceUnavailableError && !(err.cause instanceof ApiError)))) {
        // A desktop run that the outage ended says so, and still says so once the service is back.
        // A "not now" that the service itself answered is its own word, said below.
        sayLasting(DESKTOP_RUN_STOPPED_EARLY);
      } else if (stopped() || isAbort(err)) {
        // Stopped: whatever arrived stays, nothing alarming is shown.
      } else if (err instanceof ServiceUnavailableError) {
        unavailableFor(err);
        rereadOnceReachable();
      } else if (err instanceof ApiError || err instanceof DesktopRunError) {
        $("chat-error").textContent = err.message;
      } else {
        $("chat-error").textContent = LOST_CONNECTION;
        rereadOnceReachable();
      }
    });
  } finally {
    abort.end();
    // After a sign-out the next session owns these; the sign-out has ended this answer's work.
    scope.apply(() => {
      cancelStreamingRedraw();
      state.sending = false;
      state.abort = null;
      activeAnswer.chatId = null;
      activeAnswer.send = null;
      settleUnnamedQuestion(own);
      renderAnswerElsewhere();
      state.activeMachineControl = false;
      state.activeDesktopControl = false;
      state.activeDesktopRunId = null;
      setSending(false);
      // Whether the reader follows the answer is measured before its block takes its final form:
      // the review line and "Copy" added below it must not count as scrolling away.
      // The scroll to the end waits until the browser has laid the final form out
      // (followAnswer), so no script forces a layout of the whole answer here.
      const follow = atBottom();
      redrawAfterAnswer(answer);
      if (follow) followAnswer();
    });
  }
}

// Gives `to` exactly the attributes of `from`, changing only those that differ.
/**
 * @param {Element} from
 * @param {Element} to
 */
function copyAttributes(from, to) {
  for (const name of to.getAttributeNames()) if (!from.hasAttribute(name)) to.removeAttribute(name);
  for (const name of from.getAttributeNames()) {
    if (to.getAttribute(name) !== from.getAttribute(name)) to.setAttribute(name, from.getAttribute(name));
  }
}

// The transcript once an answer has ended. While the answer's block is where the answer is and
// its body was drawn while streaming, the block is brought to its final form in place: the body
// keeps its nodes (drawn once more, so they are exactly those of the full markdown) and the rest
// of the block is drawn afresh, so a long answer is not parsed and laid out a second time.
// Otherwise the whole transcript is drawn.
/**
 * @param {ChatMessage} answer
 */
function redrawAfterAnswer(answer) {
  const index = state.messages.indexOf(answer);
  const thread = $("thread");
  const block = index >= 0 && answer.content ? thread.querySelector(`:scope > .thread-run > .msg[data-index="${index}"]`) : null;
  const body = block && block.querySelector(":scope > .msg-body");
  if (!body || !drawnBodies.has(body) || threadBlocks(thread).length !== state.messages.length) {
    renderThread();
    return;
  }
  renderHistoryControl();
  forgetBlock(block);
  drawAnswerBody(body, String(answer.content));
  // The block as renderMessage draws it, with a stand-in content whose markdown is empty, and
  // the direction the whole content gives its body.
  const template = document.createElement("template");
  template.innerHTML = renderMessage({ ...answer, content: " " }, index);
  const fresh = template.content.firstElementChild;
  const freshBody = fresh.querySelector(":scope > .msg-body");
  if (answer.status !== "streaming") freshBody.setAttribute("dir", drawnDirection(body));
  copyAttributes(fresh, block);
  copyAttributes(freshBody, body);
  // What stands before the body is kept when unchanged: a new element there would make the
  // browser style the whole answer again. What follows it is drawn afresh.
  const children = [...block.childNodes];
  const freshChildren = [...fresh.childNodes];
  const before = children.slice(0, children.indexOf(body));
  const freshBefore = freshChildren.slice(0, freshChildren.indexOf(freshBody));
  const placed = freshChildren.slice(freshBefore.length + 1);
  removeFrom(body.nextSibling);
  block.append(...placed);
  if (before.length !== freshBefore.length || before.some((child, at) => !child.isEqualNode(freshBefore[at]))) {
    for (const child of before) child.remove();
    body.before(...freshBefore);
    placed.push(...freshBefore);
  }
  for (const child of placed) if (child.nodeType === Node.ELEMENT_NODE) bindBlockButtons(/** @type {Element} */ (child));
  // The block is now what renderMessage draws for the answer, so a later redraw or the service's
  // copy of the same answer keeps it; what its streaming left to go on from goes.
  drawnBodies.delete(body);
  if (drawnThread.blocks[index] === block) drawnThread.keys[index] = blockKey(answer);
  watchBlock(block);
}

/* ------------------------------------------------------------------------------------------ */
/* 19. Machine activity in answers   action cards, the permission box, the user's decision    */
/* ------------------------------------------------------------------------------------------ */

// Actions the hosted service reports while it answers: "command" runs a command in the virtual
// machine, "computer" operates the machine's desktop. The desktop agent loop adds "visual" cards
// of its own (section 20). Every text of an action is cleaned and cut before it is stored, and
// escaped when it is drawn.
const MACHINE_ACTION_KINDS = new Set(["computer", "command"]);
const MACHINE_ACTION_RESULTS = new Set(["complete", "failed", "cancelled"]);
const MACHINE_CARD_KINDS = new Set(["computer", "command", "visual"]);
const MACHINE_CARD_STATES = new Set(["running", "waiting_confirmation", "complete", "failed", "cancelled"]);
const MACHINE_CARD_LIMIT = 24;
const MACHINE_OUTPUT_LIMIT = 8000;
const MACHINE_DECISION_EXPIRED = "That permission request expired. Ask Corvel to try the step again.";
// Control characters other than tab, line feed and carriage return.
const MACHINE_CONTROL_CHARS = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g;

/**
 * @param {unknown} value
 * @returns {string | null}
 */
function safeMachineActionId(value) {
  if (typeof value !== "string") return null;
  const id = value.trim();
  return /^[A-Za-z0-9_-]{8,160}$/.test(id) ? id : null;
}

onSessionEnd(() => {
  state.machineDecision = null;
});

// Text without control characters, trimmed unless white space is kept, at most `max` string
// units (a longer text keeps its first max - 1 and ends with "…"); the fallback when empty.
/**
 * @param {unknown} value
 * @param {string} [fallback]
 * @param {number} [max]
 * @param {boolean} [keepWhitespace]
 * @returns {string}
 */
function safeMachineText(value, fallback = "", max = 240, keepWhitespace = false) {
  if (typeof value !== "string") return fallback;
  let text = value.replace(MACHINE_CONTROL_CHARS, "");
  if (!keepWhitespace) text = text.trim();
  if (text === "") return fallback;
  return text.length > max ? text.slice(0, max - 1) + "…" : text;
}

/**
 * @param {any} step unchecked
 * @param {any} total unchecked
 * @returns {{ step: number | null, total: number | null }}
 */
function machinePlanPosition(step, total) {
  const safeTotal = Number.isInteger(total) && total >= 1 && total <= 100 ? total : null;
  const safeStep = Number.isInteger(step) && step >= 1 && step <= (safeTotal ?? 100) ? step : null;
  return { step: safeStep, total: safeTotal };
}

/**
 * @param {unknown} kind
 * @param {unknown} command
 * @returns {string}
 */
function machineCommandText(kind, command) {
  return kind === "command" ? safeMachineText(command, "", 500) : "";
}

/**
 * @typedef {{ id: string, kind: string, state: string, title: string, command: string, stdout: string, stderr: string,
 *   step: number | null, total: number | null, exitCode: number | null, summary: string }} MachineAction
 *   an action card of an answer (a command or a desktop step) as the page draws it
 */
/**
 * @typedef {{ actionId: string, kind: string, title: string, explanation: string, command: string }} MachineConfirmation
 *   a permission request of an answer (machineConfirmationFromEvent)
 */
// The card of a "machine_action_start" event, or null when its id or kind does not pass.
/**
 * @param {any} event the stream event, unchecked
 * @returns {MachineAction | null}
 */
function machineActionStarted(event) {
  const id = safeMachineActionId(event && event.actionId);
  if (!id || !MACHINE_ACTION_KINDS.has(event.kind)) return null;
  return {
    id,
    kind: event.kind,
    state: "running",
    title: safeMachineText(event.title, event.kind === "command" ? "Running a command" : "Using the desktop", 120),
    command: machineCommandText(event.kind, event.command),
    stdout: "",
    stderr: "",
    ...machinePlanPosition(event.step, event.total),
    exitCode: null,
    summary: "",
  };
}

// The permission request of a "machine_confirmation" event, or null.
/**
 * @param {any} event the stream event, unchecked
 * @returns {MachineConfirmation | null}
 */
function machineConfirmationFromEvent(event) {
  const actionId = safeMachineActionId(event && event.actionId);
  if (!actionId || !MACHINE_ACTION_KINDS.has(event.kind)) return null;
  return {
    actionId,
    kind: event.kind,
    title: safeMachineText(event.title, "Corvel needs your permission", 120),
    explanation: safeMachineText(event.explanation, "Review this step before Corvel continues.", 800),
    command: machineCommandText(event.kind, event.command),
  };
}

// A new list with the card replaced in place (same id) or appended, holding the last `limit`.
/**
 * @param {unknown} list the message's cards as held
 * @param {MachineAction} record
 * @param {number} [limit]
 * @returns {any[]}
 */
function upsertMachineAction(list, record, limit = MACHINE_CARD_LIMIT) {
  const cards = Array.isArray(list) ? [...list] : [];
  const at = cards.findIndex((card) => isPlainObject(card) && card.id === record.id);
  if (at >= 0) cards[at] = record;
  else cards.push(record);
  const keep = Math.max(1, Math.floor(limit) || 1);
  return cards.length > keep ? cards.slice(cards.length - keep) : cards;
}

// A new list with the output chunk added to its card's stream; a full stream keeps its
// beginning and its closing "…", so later output is dropped.
/**
 * @param {unknown} list the message's cards as held
 * @param {any} event the stream event, unchecked
 * @returns {any[]}
 */
function appendMachineActionOutput(list, event) {
  const cards = Array.isArray(list) ? list : [];
  const id = safeMachineActionId(event && event.actionId);
  const stream = event && event.stream;
  if (!id || (stream !== "stdout" && stream !== "stderr")) return [...cards];
  const chunk = safeMachineText(event.text, "", MACHINE_OUTPUT_LIMIT, true);
  if (chunk === "") return [...cards];
  return cards.map((card) => {
    if (!isPlainObject(card) || card.id !== id) return card;
    const before = typeof card[stream] === "string" ? card[stream] : "";
    // A stream that holds exactly the limit gets its "…" with the first chunk past it.
    return { ...card, [stream]: safeMachineText(before + chunk, "", MACHINE_OUTPUT_LIMIT, true) };
  });
}

// A new list with the card ended. An end without a summary keeps the summary the card had.
/**
 * @param {unknown} list the message's cards as held
 * @param {any} event the stream event, unchecked
 * @returns {any[]}
 */
function finishMachineAction(list, event) {
  const cards = Array.isArray(list) ? list : [];
  const id = safeMachineActionId(event && event.actionId);
  if (!id || !MACHINE_ACTION_RESULTS.has(event.status)) return [...cards];
  const exitCode = event.exitCode;
  const exitKnown = exitCode === null || (Number.isInteger(exitCode) && exitCode >= -1 && exitCode <= 255);
  return cards.map((card) => {
    if (!isPlainObject(card) || card.id !== id) return card;
    return {
      ...card,
      state: event.status,
      exitCode: exitKnown ? exitCode : card.exitCode ?? null,
      summary: safeMachineText(event.summary, typeof card.summary === "string" ? card.summary : "", 500),
    };
  });
}

// A card as it may be drawn: records loaded with a message pass the same checks as streamed
// ones (the state becomes a class name), or give null.
/**
 * @param {any} raw a card as a message holds it
 * @returns {MachineAction | null}
 */
function drawableMachineAction(raw) {
  if (!isPlainObject(raw)) return null;
  const id = safeMachineActionId(raw.id);
  if (!id || !MACHINE_CARD_KINDS.has(raw.kind) || !MACHINE_CARD_STATES.has(raw.state)) return null;
  const exitCode = Number.isInteger(raw.exitCode) && raw.exitCode >= -1 && raw.exitCode <= 255 ? raw.exitCode : null;
  return {
    id,
    kind: raw.kind,
    state: raw.state,
    title: safeMachineText(raw.title, raw.kind === "command" ? "Running a command" : "Using the desktop", 120),
    command: machineCommandText(raw.kind, raw.command),
    stdout: safeMachineText(raw.stdout, "", MACHINE_OUTPUT_LIMIT, true),
    stderr: safeMachineText(raw.stderr, "", MACHINE_OUTPUT_LIMIT, true),
    ...machinePlanPosition(raw.step, raw.total),
    exitCode,
    summary: safeMachineText(raw.summary, "", 500),
  };
}

/**
 * @param {any} message
 * @returns {MachineAction[]}
 */
function machineActionsOf(message) {
  const list = isPlainObject(message) && Array.isArray(message.machineActions) ? message.machineActions : [];
  const cards = list.map(drawableMachineAction).filter(Boolean);
  return cards.length > MACHINE_CARD_LIMIT ? cards.slice(cards.length - MACHINE_CARD_LIMIT) : cards;
}

/**
 * @param {any} message
 * @returns {MachineConfirmation | null}
 */
function machineConfirmationOf(message) {
  if (!isPlainObject(message) || !isPlainObject(message.machineConfirmation)) return null;
  return machineConfirmationFromEvent(message.machineConfirmation);
}

// Applies one machine event of the answer stream (and the machine part of "done").
/**
 * @param {ChatMessage} answer
 * @param {Record<string, any>} event the stream event, unchecked
 */
function applyMachineEvent(answer, event) {
  const cards = Array.isArray(answer.machineActions) ? answer.machineActions : [];
  switch (event.type) {
    case "machine_action_start": {
      const card = machineActionStarted(event);
      if (!card) return;
      answer.machineActions = upsertMachineAction(cards, card);
      answer.progress = card.kind === "command" ? "Running a command in your workspace…" : "Using your virtual machine…";
      return;
    }
    case "machine_action_output":
      answer.machineActions = appendMachineActionOutput(cards, event);
      return;
    case "machine_action_result": {
      answer.machineActions = finishMachineAction(cards, event);
      const id = safeMachineActionId(event.actionId);
      if (id && isPlainObject(answer.machineConfirmation) && answer.machineConfirmation.actionId === id) answer.machineConfirmation = null;
      return;
    }
    case "machine_confirmation": {
      const confirmation = machineConfirmationFromEvent(event);
      if (!confirmation) return;
      answer.machineConfirmation = confirmation;
      const existing = cards.find((/** @type {any} */ held) => isPlainObject(held) && held.id === confirmation.actionId);
      const card = existing
        ? { ...existing, state: "waiting_confirmation" }
        : {
          id: confirmation.actionId, kind: confirmation.kind, state: "waiting_confirmation", title: confirmation.title,
          command: confirmation.command, stdout: "", stderr: "", step: null, total: null, exitCode: null, summary: "",
        };
      answer.machineActions = upsertMachineAction(cards, card);
      answer.progress = "Waiting for your permission…";
      return;
    }
    case "done": {
      const finished = isPlainObject(event.machineAction) ? event.machineAction : {};
      if (finished.status !== "waiting_confirmation") answer.machineConfirmation = null;
      answer.machineActions = finishMachineAction(cards, { actionId: finished.actionId, status: finished.status });
      return;
    }
    default:
      return;
  }
}

/**
 * @param {MachineAction} action
 * @returns {string}
 */
function machineActionStateLabel(action) {
  switch (action.state) {
    case "running": return "Working";
    case "waiting_confirmation": return "Waiting for you";
    case "cancelled": return "Stopped";
    case "failed": return "Didn't finish";
    default:
      if (action.kind === "command" && Number.isInteger(action.exitCode)) {
        return action.exitCode === 0 ? "Finished" : "Finished with code " + action.exitCode;
      }
      return "Finished";
  }
}

/**
 * @param {MachineAction} action
 * @returns {string}
 */
function renderMachineActionCard(action) {
  const label = machineActionStateLabel(action);
  const step = action.step !== null && action.total !== null
    ? `<span class="machine-card-step">Step ${action.step} of ${action.total}</span>` : "";
  const dot = action.state === "running" ? `<span class="machine-state-dot" aria-hidden="true"></span>` : "";
  const part = (/** @type {string} */ name, /** @type {string} */ text, extra = "") => (text
    ? `<p class="machine-card-label">${name}</p><pre class="machine-output${extra}">${esc(text)}</pre>` : "");
  return `<div class="machine-card ${action.state}" role="group" aria-label="${esc(action.title + ". " + label)}">`
    + `<div class="machine-card-head"><span class="machine-card-icon">${iconSvg(action.kind === "command" ? "terminal" : "monitor")}</span>`
    + `<span class="machine-card-title"><b dir="auto">${esc(action.title)}</b>${step}</span>`
    + `<span class="machine-state">${dot}${esc(label)}</span></div>`
    + part("Command", action.command)
    + part("Output", action.stdout)
    + part("Warnings and errors", action.stderr, " stderr")
    + (action.summary ? `<p class="machine-card-summary" dir="auto">${esc(action.summary)}</p>` : "")
    + `</div>`;
}

/**
 * @param {MachineConfirmation} confirmation
 * @param {number} index
 * @returns {string}
 */
function renderMachineConfirmation(confirmation, index) {
  const sending = state.machineDecision === confirmation.actionId;
  const disabled = sending ? " disabled" : "";
  const button = (/** @type {string} */ decision, /** @type {string} */ cls, /** @type {string} */ text) => `<button type="button" class="${cls}" data-machine-index="${index}"`
    + ` data-machine-action="${esc(confirmation.actionId)}" data-machine-decision="${decision}"${disabled}>${text}</button>`;
  const command = confirmation.kind === "command" && confirmation.command
    ? `<p class="machine-card-label">Corvel would run</p><pre class="machine-output">${esc(confirmation.command)}</pre>` : "";
  return `<div class="machine-confirm" role="alert">`
    + `<div class="machine-card-head"><span class="machine-confirm-icon">${iconSvg("shield-check")}</span>`
    + `<span class="machine-card-title"><span class="machine-confirm-kicker">Your permission is needed</span><b dir="auto">${esc(confirmation.title)}</b></span></div>`
    + `<p dir="auto">${esc(confirmation.explanation)}</p>`
    + command
    + `<p>This permission is for this step only and expires shortly.</p>`
    + `<div class="approval-actions">${button("reject", "btn secondary", "Don’t allow")}${button("approve", "btn", sending ? "Sending…" : "Allow this step")}</div>`
    + `</div>`;
}

// The cards and the permission box of an answer, in one block that stands between the answer's
// label and its text; an empty hidden block when there is neither, so a redraw always finds it.
/**
 * @param {ChatMessage} message
 * @returns {string}
 */
function renderMachineActivity(message) {
  const cards = machineActionsOf(message);
  const confirmation = machineConfirmationOf(message);
  if (cards.length === 0 && !confirmation) return '<div class="machine-activity hidden"></div>';
  const index = state.messages.indexOf(message);
  return `<div class="machine-activity">${cards.map(renderMachineActionCard).join("")}`
    + `${confirmation ? renderMachineConfirmation(confirmation, index) : ""}</div>`;
}

/**
 * @param {ParentNode} root
 */
function bindMachineDecisions(root) {
  root.querySelectorAll("[data-machine-decision]").forEach((/** @type {HTMLElement} */ button) => {
    button.addEventListener("click", () => {
      decideMachineAction(Number(button.dataset.machineIndex), button.dataset.machineAction, button.dataset.machineDecision === "approve");
    });
  });
}

// Sends the user's allow or refuse for the step that waits; one decision at a time.
/**
 * @param {number} index
 * @param {string} actionId
 * @param {boolean} approved
 */
async function decideMachineAction(index, actionId, approved) {
  const id = safeMachineActionId(actionId);
  const message = Number.isInteger(index) ? state.messages[index] : undefined;
  const confirmation = machineConfirmationOf(message);
  if (!id || !confirmation || confirmation.actionId !== id || state.machineDecision !== null) return;
  const chatId = state.chatId;
  const scope = sessionScope();
  state.machineDecision = id;
  $("chat-error").textContent = "";
  renderThread();
  const settle = (/** @type {MachineAction} */ card) => card.id === id;
  try {
    const path = "/chats/" + encodeURIComponent(chatId) + "/machine-actions/" + encodeURIComponent(id) + (approved ? "/approve" : "/reject");
    await request(path, { method: "POST", body: {}, scope });
    if (!scope.live || state.chatId !== chatId) return;
    message.machineConfirmation = null;
    message.machineActions = machineActionsOf(message).map((card) => (settle(card) && card.state === "waiting_confirmation"
      ? { ...card, state: approved ? "running" : "cancelled" } : card));
    if (message.status === "streaming") message.progress = approved ? "Continuing in your virtual machine…" : "Stopping this workspace task…";
  } catch (err) {
    if (!scope.live || state.chatId !== chatId) return;
    if (err instanceof ApiError && err.status === 409) {
      message.machineConfirmation = null;
      message.machineActions = machineActionsOf(message).map((card) => (settle(card) ? { ...card, state: "cancelled" } : card));
    }
    $("chat-error").textContent = failureText(err, MACHINE_DECISION_EXPIRED);
  } finally {
    scope.apply(() => {
      state.machineDecision = null;
      renderThread();
      scrollDown();
    });
  }
}

/* ------------------------------------------------------------------------------------------ */
/* 20. Desktop agent loop   the bounded run on this computer after an answer                  */
/* ------------------------------------------------------------------------------------------ */

// After an answer sent with the desktop tool on, the hosted service proposes one action at a time;
// the desktop program prepares it, the user approves that exact action once in a native dialog,
// the desktop program carries it out, and the result goes back to the service. The service's
// action id names its proposal (the card and the posted result); the native action id names the
// one-time approval and comes only from the desktop program's own prepare answer, so no
// identifier from the service ever reaches a native command.
const DESKTOP_AGENT_MAX_STEPS = 8;
const DESKTOP_POLL_MS = 700;
const DESKTOP_COMMAND_PARTS = 32;
const DESKTOP_COMMAND_TIMEOUT_MS = 15000;
const DESKTOP_CLOSING_TEXT_LIMIT = 12000;
const DESKTOP_FAILURE_TEXT_LIMIT = 2000;

const DESKTOP_ACCESS_ENDED = "Desktop access ended before Corvel could use it.";
const DESKTOP_NO_ANSWER_ID = "Corvel couldn't identify the answer for this desktop task.";
const DESKTOP_RUN_STOPPED_EARLY = "Corvel's desktop task stopped before it finished.";
const DESKTOP_STEP_LIMIT = "Corvel reached the desktop step limit and stopped safely.";
const DESKTOP_INVALID_ACTION = "Corvel proposed an invalid desktop action.";
const DESKTOP_INVALID_COMMAND = "Corvel proposed an invalid desktop command.";
const DESKTOP_INVALID_VISUAL = "Corvel proposed an invalid visual action.";
const DESKTOP_NOT_PREPARED = "The local approval could not be prepared.";
const DESKTOP_COMMAND_NOT_APPROVED = "The command was not approved.";
const DESKTOP_VISUAL_NOT_APPROVED = "The desktop action was not approved.";
const DESKTOP_ACTION_DECLINED = "Desktop action wasn't approved.";
const DESKTOP_RUN_CANCELLED = "Desktop control was stopped.";
const DESKTOP_RUN_FAILED = "Desktop control couldn't finish that request.";
const DESKTOP_TIME_LIMIT = "The approved command reached its time limit.";
const DESKTOP_PERMISSION_HINT = " Open Settings → Desktop access to review permissions.";
const DESKTOP_FINISHED = "Corvel finished the approved desktop work.";

const DESKTOP_VISUAL_KINDS = ["capture_screen", "mouse_move", "mouse_click", "scroll", "type_text", "key_press"];
const DESKTOP_VISUAL_KEYS = [
  "return", "enter", "tab", "space", "escape", "esc", "backspace", "delete", "forward_delete", "left", "left_arrow",
  "right", "right_arrow", "up", "up_arrow", "down", "down_arrow", "home", "end", "page_up", "page_down",
];
const DESKTOP_VISUAL_MODIFIERS = ["command", "control", "option", "shift"];
// Invisible, line-separating and direction-changing characters.
const DESKTOP_VISUAL_DECEPTIVE = /[\u0000-\u001F\u007F\u200B-\u200F\u2028-\u202E\u2060-\u206F\uFEFF]/;
/** @type {Record<string, string[]>} */
const DESKTOP_VISUAL_KEYS_OF = {
  capture_screen: ["kind", "max_width", "max_height"],
  mouse_move: ["kind", "x", "y"],
  mouse_click: ["kind", "x", "y", "button", "click_count"],
  scroll: ["kind", "delta_x", "delta_y"],
  type_text: ["kind", "text"],
  key_press: ["kind", "key", "modifiers"],
};
/** @type {Record<string, string>} */
const DESKTOP_VISUAL_TITLES = {
  capture_screen: "View the visible screen",
  mouse_move: "Move the pointer",
  mouse_click: "Click the visible screen",
  scroll: "Scroll the visible screen",
  type_text: "Type visible text",
  key_press: "Press a key",
};

/**
 * @param {string} kind
 * @returns {string}
 */
function desktopVisualActionTitle(kind) {
  return Object.hasOwn(DESKTOP_VISUAL_TITLES, kind) ? DESKTOP_VISUAL_TITLES[kind] : "Use the desktop";
}

/**
 * @param {string} kind
 * @returns {string}
 */
function desktopVisualActionSummary(kind) {
  return kind === "capture_screen"
    ? "Only this visible-screen image will be shared for the next step; Corvel will not save it."
    : "This one visible action needs a separate native approval.";
}

/**
 * @typedef {{ kind: string, max_width?: number, max_height?: number, x?: number, y?: number, button?: string,
 *   click_count?: number, delta_x?: number, delta_y?: number, text?: string, key?: string, modifiers?: string[] }} DesktopVisualRequest
 *   a visual action of a desktop run as the desktop program takes it
 */
// The visual request to hand to the desktop program, or null. Only the keys of its kind; a key
// present with null is present and fails its rule; numbers must be numbers.
/**
 * @param {any} raw the proposal's request, unchecked
 * @returns {DesktopVisualRequest | null}
 */
function normalizeDesktopVisualRequest(raw) {
  if (!isPlainObject(raw) || typeof raw.kind !== "string" || !DESKTOP_VISUAL_KINDS.includes(raw.kind)) return null;
  const kind = raw.kind;
  const allowed = DESKTOP_VISUAL_KEYS_OF[kind];
  if (Object.keys(raw).some((key) => !allowed.includes(key))) return null;
  const has = (/** @type {string} */ key) => Object.hasOwn(raw, key);
  const integerIn = (/** @type {any} */ value, /** @type {number} */ low, /** @type {number} */ high) => Number.isInteger(value) && value >= low && value <= high;
  const coordinate = (/** @type {unknown} */ value) => typeof value === "number" && Number.isFinite(value) && Math.abs(value) <= 100000;
  switch (kind) {
    case "capture_screen": {
      if (has("max_width") && !integerIn(raw.max_width, 160, 1440)) return null;
      if (has("max_height") && !integerIn(raw.max_height, 160, 1000)) return null;
      const width = has("max_width") ? raw.max_width : 1440;
      const height = has("max_height") ? raw.max_height : 1000;
      if (width * height > 1440000) return null;
      /** @type {DesktopVisualRequest} */
      const visual = { kind };
      if (has("max_width")) visual.max_width = raw.max_width;
      if (has("max_height")) visual.max_height = raw.max_height;
      return visual;
    }
    case "mouse_move":
      return coordinate(raw.x) && coordinate(raw.y) ? { kind, x: raw.x, y: raw.y } : null;
    case "mouse_click": {
      if (!coordinate(raw.x) || !coordinate(raw.y) || !["left", "right", "center"].includes(raw.button)) return null;
      if (has("click_count") && raw.click_count !== 1 && raw.click_count !== 2) return null;
      /** @type {DesktopVisualRequest} */
      const visual = { kind, x: raw.x, y: raw.y, button: raw.button };
      if (has("click_count")) visual.click_count = raw.click_count;
      return visual;
    }
    case "scroll": {
      if (!integerIn(raw.delta_x, -2000, 2000) || !integerIn(raw.delta_y, -2000, 2000)) return null;
      if (raw.delta_x === 0 && raw.delta_y === 0) return null;
      return { kind, delta_x: raw.delta_x, delta_y: raw.delta_y };
    }
    case "type_text": {
      const text = raw.text;
      if (typeof text !== "string" || text === "" || DESKTOP_VISUAL_DECEPTIVE.test(text)) return null;
      if ([...text].length > 512 || new TextEncoder().encode(text).length > 1024) return null;
      return { kind, text };
    }
    case "key_press": {
      if (typeof raw.key !== "string" || !Array.isArray(raw.modifiers) || raw.modifiers.length > 4) return null;
      const key = raw.key.trim().toLowerCase();
      if (!DESKTOP_VISUAL_KEYS.includes(key) && !/^[a-z0-9]$/.test(key)) return null;
      const modifiers = raw.modifiers;
      if (!modifiers.every((/** @type {unknown} */ m) => typeof m === "string" && DESKTOP_VISUAL_MODIFIERS.includes(m))) return null;
      if (new Set(modifiers).size !== modifiers.length) return null;
      return { kind, key, modifiers: [...modifiers] };
    }
    default:
      return null;
  }
}

// The proposal's command parts: its text entries, in order, at most the first 32.
/**
 * @param {unknown} argv
 * @returns {string[]}
 */
function desktopCommandParts(argv) {
  return Array.isArray(argv) ? argv.filter((part) => typeof part === "string").slice(0, DESKTOP_COMMAND_PARTS) : [];
}

// The command as the card shows it: a part holding white space is shown as a JSON string.
/**
 * @param {string[]} parts
 * @returns {string}
 */
function desktopShownCommand(parts) {
  return parts.map((part) => (/\s/.test(part) ? JSON.stringify(part) : part)).join(" ");
}

function desktopStopped() {
  return new DOMException("Stopped", "AbortError");
}

// Waits between polls of a thinking run; a stop ends the wait at once.
/**
 * @param {AbortSignal} signal
 * @param {number} [ms]
 * @returns {Promise<void>}
 */
function waitForDesktopPoll(signal, ms = DESKTOP_POLL_MS) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(desktopStopped());
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(desktopStopped());
    };
    const timer = setTimeout(() => {
      if (signal) signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    if (signal) signal.addEventListener("abort", onAbort, { once: true });
  });
}

// A native command of the run. A stop ends the wait at once (the approval dialog may still be
// open); the answer that comes later is dropped.
/**
 * @param {string} command
 * @param {object} args
 * @param {AbortSignal} signal
 * @returns {Promise<any>} the command's answer, unchecked
 */
function desktopNativeCall(command, args, signal) {
  if (signal.aborted) return Promise.reject(desktopStopped());
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(desktopStopped());
    signal.addEventListener("abort", onAbort, { once: true });
    nativeInvoke(command, args).then((value) => {
      signal.removeEventListener("abort", onAbort);
      if (signal.aborted) reject(desktopStopped());
      else resolve(value);
    }, (error) => {
      signal.removeEventListener("abort", onAbort);
      reject(signal.aborted ? desktopStopped() : error);
    });
  });
}

// The text of a failed native call for the card and the chat error line.
/**
 * @param {any} err
 * @param {string} fallback
 * @returns {string}
 */
function desktopFailureText(err, fallback) {
  const raw = typeof err === "string" ? err : err && typeof err.message === "string" ? err.message : "";
  return publicErrorMessage(safeMachineText(raw, "", DESKTOP_FAILURE_TEXT_LIMIT), fallback);
}

/**
 * @param {string} runId
 * @param {string} [tail]
 * @returns {string}
 */
function desktopRunPath(runId, tail = "") {
  return "/desktop-agent/runs/" + encodeURIComponent(runId) + tail;
}

// The answer message as the transcript holds it now (a re-read of the chat may have put another
// object in its place), else the one the run was started for.
/**
 * @param {ChatMessage} assistant
 * @returns {ChatMessage}
 */
function desktopAnswerOf(assistant) {
  return state.messages.find((message) => isPlainObject(message) && message.role === "assistant" && message.id === assistant.id) || assistant;
}

/**
 * @param {ChatMessage} assistant
 * @param {string} line
 */
function showDesktopProgress(assistant, line) {
  const answer = desktopAnswerOf(assistant);
  answer.progress = line;
  updateStreaming(answer);
}

/**
 * @param {ChatMessage} assistant
 * @param {MachineAction} card
 */
function putDesktopCard(assistant, card) {
  const answer = desktopAnswerOf(assistant);
  answer.machineActions = upsertMachineAction(answer.machineActions, card);
  updateStreaming(answer);
}

/**
 * @param {ChatMessage} assistant
 * @param {(cards: any[]) => any[]} change
 */
function changeDesktopCard(assistant, change) {
  const answer = desktopAnswerOf(assistant);
  answer.machineActions = change(Array.isArray(answer.machineActions) ? answer.machineActions : []);
  updateStreaming(answer);
}

/**
 * @param {ChatMessage} assistant
 * @param {string} actionId
 * @param {string} cardState
 */
function setDesktopCardState(assistant, actionId, cardState) {
  changeDesktopCard(assistant, (cards) => cards.map((/** @type {any} */ card) => (isPlainObject(card) && card.id === actionId ? { ...card, state: cardState } : card)));
}

// The cancels of runs that did not reach the service because it could not be reached: sent again
// once it answers (whenServiceAnswers), while their session lasts, so that no run this page began
// stays open on the service.
/** @type {Map<string, SessionScope>} */
const unreachedRunCancels = new Map();

onSessionEnd(() => {
  state.activeDesktopRunId = null;
  unreachedRunCancels.clear();
});

// Ends a run on the service; gives whether the service took the cancel. One that could not reach
// the service is kept for later; an answer that refused it is taken as it is.
/**
 * @param {string} runId
 * @param {SessionScope} scope
 * @param {{ quiet?: boolean }} [how]
 * @returns {Promise<boolean>}
 */
async function cancelRunOnService(runId, scope, { quiet = false } = {}) {
  if (!scope.live) return false;
  unreachedRunCancels.delete(runId);
  try {
    await request(desktopRunPath(runId, "/cancel"), { method: "POST", scope, quiet });
    return true;
  } catch (err) {
    if (err instanceof ServiceUnavailableError && scope.live) {
      unreachedRunCancels.set(runId, scope);
      whenServiceAnswers(deliverRunCancels, err);
    }
    return false;
  }
}

function deliverRunCancels() {
  for (const [runId, scope] of [...unreachedRunCancels]) cancelRunOnService(runId, scope, { quiet: true });
}

/**
 * @typedef {{ id: string | null, ended: boolean, steps: number, scope: SessionScope }} DesktopRun
 *   a desktop run on the service: its id once it has one, whether it ended there, its steps, its session scope
 */
/**
 * @typedef {{ run: DesktopRun, proposal: Record<string, any>, actionId: string, n: number, assistant: ChatMessage,
 *   signal: AbortSignal }} DesktopStep one proposed action of a run; `proposal` as the service gave it, unchecked
 */
// Ends the run on the service after a refusal; when that fails, the loop's clean-up sends the
// cancel again.
/**
 * @param {DesktopRun} run
 */
async function cancelDesktopRun(run) {
  if (await cancelRunOnService(run.id, run.scope)) run.ended = true;
  run.scope.apply(() => {
    state.activeDesktopRunId = null;
  });
}

// Runs the desktop run for the answer `assistant` of chat `chatId`; resolves when the run
// completed, rejects otherwise (its own sentences as DesktopRunError, the service's and the
// refusals as ApiError, a stop as an abort error). The run belongs to the session it started in:
// a sign-out ends it with the answer (`signal` is the answer's, which the sign-out aborts), and
// nothing of it (no native call, result or cancel) goes out or lands afterwards.
/**
 * @param {Id} chatId
 * @param {ChatMessage} assistant
 * @param {AbortSignal} signal
 * @returns {Promise<void>}
 */
async function runNativeDesktopAgent(chatId, assistant, signal) {
  if (!IS_DESKTOP || !desktopSessionActive()) throw new DesktopRunError(DESKTOP_ACCESS_ENDED);
  const answerId = safeMachineActionId(assistant.id);
  if (!answerId) throw new DesktopRunError(DESKTOP_NO_ANSWER_ID);
  const scope = sessionScope();
  /** @type {DesktopRun} */
  const run = { id: null, ended: false, steps: 0, scope };
  try {
    let record = await request("/desktop-agent/runs", { method: "POST", body: { chatId, assistantMessageId: answerId }, signal, scope });
    for (;;) {
      if (!isPlainObject(record)) throw new DesktopRunError(DESKTOP_RUN_STOPPED_EARLY);
      const runId = safeMachineActionId(record.runId);
      if (runId) {
        run.id = runId;
        state.activeDesktopRunId = runId;
      }
      const status = record.status;
      if (status === "complete") {
        run.ended = true;
        finishDesktopRun(assistant, record.text);
        return;
      }
      if (status === "cancelled") {
        run.ended = true;
        if (signal.aborted) throw desktopStopped();
        throw new ApiError(409, "desktop_run_cancelled", DESKTOP_RUN_CANCELLED);
      }
      if (status === "failed") {
        run.ended = true;
        throw new ApiError(503, "desktop_agent_failed", publicErrorMessage(record.error, DESKTOP_RUN_FAILED));
      }
      if ((status !== "thinking" && status !== "action_required") || !runId) throw new DesktopRunError(DESKTOP_RUN_STOPPED_EARLY);
      if (status === "thinking") {
        showDesktopProgress(assistant, run.steps === 0 ? "Corvel is preparing the first desktop action…" : "Corvel is checking the approved result…");
        await waitForDesktopPoll(signal);
        record = await request(desktopRunPath(runId), { signal, scope });
        continue;
      }
      if (run.steps >= DESKTOP_AGENT_MAX_STEPS) throw new DesktopRunError(DESKTOP_STEP_LIMIT);
      const proposal = isPlainObject(record.action) ? record.action : {};
      const actionId = safeMachineActionId(proposal.actionId);
      if ((proposal.type !== "terminal" && proposal.type !== "visual") || !actionId) throw new DesktopRunError(DESKTOP_INVALID_ACTION);
      run.steps += 1;
      const step = { run, proposal, actionId, n: run.steps, assistant, signal };
      record = proposal.type === "terminal" ? await runDesktopInspection(step) : await runDesktopVisualAction(step);
    }
  } catch (err) {
    scope.apply(() => settleDesktopCards(assistant));
    throw err;
  } finally {
    if (run.id && !run.ended) await cancelRunOnService(run.id, scope);
    scope.apply(() => {
      state.activeDesktopRunId = null;
    });
  }
}

// The closing text of a completed run, added to the answer unless it already ends with it.
/**
 * @param {ChatMessage} assistant
 * @param {unknown} closing
 */
function finishDesktopRun(assistant, closing) {
  const text = safeMachineText(closing, "", DESKTOP_CLOSING_TEXT_LIMIT, true);
  const answer = desktopAnswerOf(assistant);
  const content = typeof answer.content === "string" ? answer.content : "";
  if (text !== "" && !content.trimEnd().endsWith(text.trim())) answer.content = content ? content + "\n\n" + text : text;
  answer.progress = null;
  updateStreaming(answer);
  announce(DESKTOP_FINISHED);
}

// A run that ends early leaves no card running or waiting and no status line.
/**
 * @param {ChatMessage} assistant
 */
function settleDesktopCards(assistant) {
  const answer = desktopAnswerOf(assistant);
  answer.progress = null;
  if (Array.isArray(answer.machineActions)) {
    answer.machineActions = answer.machineActions.map((card) => (isPlainObject(card) && (card.state === "running" || card.state === "waiting_confirmation")
      ? { ...card, state: "cancelled" } : card));
  }
  updateStreaming(answer);
}

// One proposed inspection: prepare, the native approval, run, and the result posted.
/**
 * @param {DesktopStep} step
 * @returns {Promise<any>} the run's next record, unchecked
 */
async function runDesktopInspection({ run, proposal, actionId, n, assistant, signal }) {
  const parts = desktopCommandParts(proposal.argv);
  if (parts.length === 0) throw new DesktopRunError(DESKTOP_INVALID_COMMAND);
  putDesktopCard(assistant, {
    id: actionId, kind: "command", state: "waiting_confirmation",
    title: safeMachineText(proposal.title, "Inspect the selected project", 120),
    command: safeMachineText(desktopShownCommand(parts), "", 500),
    stdout: "", stderr: "", step: n, total: DESKTOP_AGENT_MAX_STEPS, exitCode: null, summary: "",
  });
  showDesktopProgress(assistant, "Waiting for your native approval…");
  let result;
  try {
    const prepared = await desktopNativeCall("desktop_control_prepare_terminal", {
      request: { argv: parts, workingDirectory: proposal.workingDirectory ?? null, timeoutMs: proposal.timeoutMs ?? DESKTOP_COMMAND_TIMEOUT_MS },
    }, signal);
    const nativeId = safeMachineActionId(isPlainObject(prepared) ? prepared.actionId : null);
    if (!nativeId) throw DESKTOP_NOT_PREPARED;
    const confirmation = await desktopNativeCall("desktop_control_confirm_terminal", { actionId: nativeId }, signal);
    const token = isPlainObject(confirmation) ? confirmation.confirmationToken : null;
    if (typeof token !== "string") throw DESKTOP_COMMAND_NOT_APPROVED;
    setDesktopCardState(assistant, actionId, "running");
    showDesktopProgress(assistant, "Inspecting the selected project…");
    const ran = await desktopNativeCall("desktop_control_run_terminal", { actionId: nativeId, confirmationToken: token }, signal);
    result = isPlainObject(ran) ? ran : {};
  } catch (err) {
    if (isAbort(err)) throw err;
    result = {
      exitCode: null, stdout: "", stderr: desktopFailureText(err, DESKTOP_COMMAND_NOT_APPROVED),
      truncated: false, timedOut: false, cancelled: true,
    };
  }
  const posted = {
    actionId,
    exitCode: Number.isInteger(result.exitCode) ? result.exitCode : null,
    stdout: typeof result.stdout === "string" ? result.stdout : "",
    stderr: typeof result.stderr === "string" ? result.stderr : "",
    truncated: result.truncated === true,
    timedOut: result.timedOut === true,
    cancelled: result.cancelled === true,
  };
  const ending = posted.cancelled ? "cancelled"
    : posted.timedOut || (posted.exitCode !== null && posted.exitCode !== 0) ? "failed" : "complete";
  changeDesktopCard(assistant, (cards) => {
    let next = appendMachineActionOutput(cards, { actionId, stream: "stdout", text: posted.stdout });
    next = appendMachineActionOutput(next, { actionId, stream: "stderr", text: posted.stderr });
    return finishMachineAction(next, { actionId, status: ending, exitCode: posted.exitCode, summary: posted.timedOut ? DESKTOP_TIME_LIMIT : "" });
  });
  if (posted.cancelled) {
    await cancelDesktopRun(run);
    throw new ApiError(409, "desktop_action_declined", DESKTOP_ACTION_DECLINED);
  }
  return request(desktopRunPath(run.id, "/results"), { method: "POST", body: posted, signal, scope: run.scope });
}

// One proposed visual action. The screenshot of a capture goes only into the results request.
/**
 * @param {DesktopStep} step
 * @returns {Promise<any>} the run's next record, unchecked
 */
async function runDesktopVisualAction({ run, proposal, actionId, n, assistant, signal }) {
  const visual = normalizeDesktopVisualRequest(proposal.request);
  if (!visual) throw new DesktopRunError(DESKTOP_INVALID_VISUAL);
  putDesktopCard(assistant, {
    id: actionId, kind: "visual", state: "waiting_confirmation",
    title: safeMachineText(proposal.title, desktopVisualActionTitle(visual.kind), 120), command: "",
    stdout: "", stderr: "", step: n, total: DESKTOP_AGENT_MAX_STEPS, exitCode: null, summary: desktopVisualActionSummary(visual.kind),
  });
  showDesktopProgress(assistant, "Waiting for your native approval…");
  let failure = DESKTOP_VISUAL_NOT_APPROVED;
  let cancelled = false;
  /** @type {Record<string, any>} the native result, unchecked */
  let result = {};
  try {
    const prepared = await desktopNativeCall("desktop_control_prepare_visual", { request: visual }, signal);
    const nativeId = safeMachineActionId(isPlainObject(prepared) ? prepared.actionId : null);
    if (!nativeId) throw DESKTOP_NOT_PREPARED;
    const confirmation = await desktopNativeCall("desktop_control_confirm_visual", { actionId: nativeId }, signal);
    const token = isPlainObject(confirmation) ? confirmation.confirmationToken : null;
    if (typeof token !== "string") throw DESKTOP_VISUAL_NOT_APPROVED;
    setDesktopCardState(assistant, actionId, "running");
    showDesktopProgress(assistant, visual.kind === "capture_screen" ? "Observing the visible screen…" : "Completing the approved desktop action…");
    const ran = await desktopNativeCall("desktop_control_run_visual", { actionId: nativeId, confirmationToken: token }, signal);
    result = isPlainObject(ran) ? ran : {};
  } catch (err) {
    if (isAbort(err)) throw err;
    failure = desktopFailureText(err, DESKTOP_VISUAL_NOT_APPROVED);
    if (/screen recording|accessibility|permission/i.test(failure)) failure += DESKTOP_PERMISSION_HINT;
    cancelled = true;
    try {
      desktopControl.permissions = await desktopNativeCall("desktop_control_permissions", {}, signal);
      renderDesktopPermissions();
    } catch (again) {
      if (isAbort(again)) throw again;
    }
  }
  const summary = typeof result.summary === "string" ? result.summary : "";
  if (cancelled || result.kind !== visual.kind || summary.trim() === "") {
    changeDesktopCard(assistant, (cards) => finishMachineAction(cards, { actionId, status: "cancelled", summary: failure }));
    await cancelDesktopRun(run);
    throw new ApiError(409, "desktop_action_declined", failure);
  }
  changeDesktopCard(assistant, (cards) => finishMachineAction(cards, {
    actionId, status: "complete", summary: safeMachineText(summary, "Desktop action completed.", 500),
  }));
  /** @type {{ actionId: string, kind: unknown, summary: string, screenshot?: unknown }} */
  const posted = { actionId, kind: result.kind, summary };
  if (visual.kind === "capture_screen") posted.screenshot = result.screenshot;
  return request(desktopRunPath(run.id, "/results"), { method: "POST", body: posted, signal, scope: run.scope });
}

/* ------------------------------------------------------------------------------------------ */
/* 21. Answer modes          loadModes, renderModeBar                                         */
/* ------------------------------------------------------------------------------------------ */

async function loadModes(scope = sessionScope(), sent = requestAhead("/modes", scope)) {
  let modes = [];
  try {
    const answer = await takeAnswer(sent, scope);
    modes = isPlainObject(answer) && Array.isArray(answer.modes)
      ? answer.modes.filter((/** @type {any} */ mode) => isPlainObject(mode) && modeIdOf(mode) !== null) : [];
  } catch {
    // No modes offered: the default only.
  }
  scope.apply(() => {
    state.modes = modes;
    renderModeBar();
  });
}

// A mode's id as the service gave it (a non-empty text or a finite number), else null: a mode
// without one cannot be chosen.
/**
 * @param {any} mode a mode as the service gave it
 * @returns {Id | null}
 */
function modeIdOf(mode) {
  const id = mode.id;
  return (typeof id === "string" && id !== "") || (typeof id === "number" && Number.isFinite(id)) ? id : null;
}

function renderModeBar() {
  const bar = $("mode-bar");
  if (state.modes.length === 0) {
    bar.classList.add("hidden");
    bar.innerHTML = "";
    return;
  }
  bar.classList.remove("hidden");
  const pill = (/** @type {Id | null} */ id, /** @type {string} */ name, /** @type {string | null} */ description) => {
    const on = state.modeId === id;
    const title = description === null ? "" : ` title="${esc(description)}"`;
    return `<button type="button" class="modepill${on ? " on" : ""}" aria-pressed="${on ? "true" : "false"}" data-mode="${esc(id ?? "")}"${title}>${esc(name)}</button>`;
  };
  const ids = [null, ...state.modes.map(modeIdOf)];
  bar.innerHTML = pill(null, "Default", null)
    + state.modes.map((mode, i) => pill(ids[i + 1], mode.name ?? "", mode.description ?? "")).join("");
  bar.querySelectorAll(".modepill").forEach((button, i) => {
    // The id goes with the next message as the service gave it (a number stays a number).
    button.addEventListener("click", () => {
      state.modeId = ids[i];
      renderModeBar();
    });
  });
}

/* ------------------------------------------------------------------------------------------ */
/* 22. Virtual machine panel   the pass, the machine, its next step, the checkout return      */
/* ------------------------------------------------------------------------------------------ */

const MACHINE_CHECKOUT_RECOVERY_STORE = "corvel.machine.checkout.recovery.v1";
const MACHINE_CHECKOUT_SESSION_MAX = 300;
const MACHINE_WAITING_REFRESH_MS = 10000;
const MACHINE_DEFAULT_PRICE = "$9.99 one time";
const MACHINE_CHECKOUT_UNVERIFIED = "Corvel couldn't verify this checkout yet. Reload this page to try again.";
const MACHINE_PASS_LABELS = {
  active: "Pass active", pending: "Verifying purchase", expired: "Pass ended", refunded: "Pass refunded", revoked: "Pass revoked",
};
const MACHINE_STATUS_LABELS = {
  creating: "Preparing", running: "Ready", suspended: "Asleep", failed: "Needs attention", deleted: "Files erased",
};

// Only one checkout return is handled at a time.
let machineCheckoutBusy = false;
// The user for whom the checkout result in the address was first read: it is theirs alone, so
// after a sign-out the next user's returns leave it alone.
/** @type {Id | null} */
let machineCheckoutAddressUser = null;
// Raised by every load: an answer that a newer load has overtaken is dropped.
let machineLoadSeq = 0;
// The buttons whose request is under way: a redraw draws them disabled, and a click does nothing.
const machineRequestsRunning = new Set();

function machinePanelOpen() {
  return !$("machine").classList.contains("hidden");
}

// A service value read as a count or a number of hours: a finite number of at least 0, else the fallback.
/**
 * @param {unknown} value
 * @param {number} fallback
 * @returns {number}
 */
function machineCount(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : fallback;
}

// A service address that the page may open: it must parse and be https, else there is none.
/**
 * @param {unknown} value
 * @returns {string | null}
 */
function machineServiceUrl(value) {
  if (typeof value !== "string" || value.trim() === "") return null;
  try {
    const url = new URL(value);
    return url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}

/**
 * @param {unknown} value
 * @returns {string}
 */
function machineDate(value) {
  if (!((typeof value === "string" && value.trim() !== "") || (typeof value === "number" && Number.isFinite(value)))) return "—";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "—";
  return date.toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" });
}

/**
 * @param {unknown} value
 * @returns {string}
 */
function machineHours(value) {
  const hours = machineCount(value, 0);
  return hours >= 10 ? hours.toFixed(0) : hours.toFixed(1);
}

/**
 * @param {any} license the record's pass, unchecked
 * @returns {string | null}
 */
function machinePassLabel(license) {
  if (!isPlainObject(license) || license.purchased === false) return null;
  return ownTag(MACHINE_PASS_LABELS, license.status) || "Pass unavailable";
}

/**
 * @param {any} machine the record's machine, unchecked
 * @returns {string}
 */
function machineStatusLabel(machine) {
  return (isPlainObject(machine) && ownTag(MACHINE_STATUS_LABELS, machine.state)) || "Not created";
}

// What a machine record means for the panel: the derived values its drawing and rules read.
/**
 * @param {any} record the machine record, unchecked
 */
function machineFacts(record) {
  const answer = isPlainObject(record) ? record : {};
  const license = isPlainObject(answer.license) ? answer.license : null;
  const offer = isPlainObject(answer.offer) ? answer.offer : {};
  const machine = isPlainObject(answer.machine) ? answer.machine : null;
  const actions = isPlainObject(answer.actions) ? answer.actions : {};
  const limit = machineCount(license && license.activeHours, machineCount(offer.activeHours, 0));
  const used = machineCount(license && license.activeHoursUsed, 0);
  const remaining = numberOr(license && license.activeHoursRemaining, limit - used);
  const left = Math.max(0, remaining);
  const price = typeof offer.priceLabel === "string" && offer.priceLabel.trim() !== "" ? offer.priceLabel : MACHINE_DEFAULT_PRICE;
  return {
    license, offer, machine,
    allowed: (/** @type {string} */ name) => actions[name] === true,
    hasPurchase: license !== null && license.purchased !== false,
    entitled: answer.entitled === true || (license !== null && license.entitled === true),
    included: answer.entitled === true && license === null,
    purchasePending: answer.purchasePending === true,
    hoursLeft: left,
    usedPercent: limit > 0 ? Math.min(100, Math.max(0, (used / limit) * 100)) : 0,
    price,
  };
}

/** @typedef {ReturnType<typeof machineFacts>} MachineFacts what a machine record means for the panel */
/**
 * @typedef {{ rule: number, items: { id: string | null, label: string }[], note: string | null }} MachineStep
 *   the next step the panel offers: its rule's number, its buttons (one without an id only informs), its note
 */
// The next step that the panel offers for a machine record: the first rule that applies. Each
// item is a button; one with an id does the operation of that id, one without only informs.
/**
 * @param {any} record the machine record, unchecked
 * @returns {MachineStep}
 */
function machineNextStep(record) {
  const f = machineFacts(record);
  const machineState = f.machine ? f.machine.state : null;
  const step = (/** @type {number} */ rule, /** @type {MachineStep["items"]} */ items, /** @type {string | null} */ note = null) => ({ rule, items, note });
  const item = (/** @type {string | null} */ id, /** @type {string} */ label) => ({ id, label });
  const sleep = f.allowed("suspend") ? [item("vm-suspend", "Put machine to sleep")] : [];
  if (f.entitled && !f.machine) {
    return step(1, [f.allowed("provision") ? item("vm-provision", "Create my machine") : item(null, "Machine capacity is paused")]);
  }
  if (f.entitled && machineState === "running") {
    return step(2, [f.allowed("open") ? item("vm-open", "Open machine") : item(null, "Secure screen is not ready"), ...sleep]);
  }
  if (f.entitled && machineState === "suspended") {
    return step(3, [f.allowed("provision") ? item("vm-provision", "Wake machine") : item(null, "Machine capacity is paused")]);
  }
  if (f.entitled && machineState === "failed") {
    return step(4, [f.allowed("provision") ? item("vm-provision", "Try preparing again") : item(null, "Machine setup is paused"), ...sleep]);
  }
  if (f.entitled && machineState === "creating") return step(5, [item(null, "Preparing your machine…")]);
  if (f.license && f.license.status === "pending") return step(6, [item(null, "Purchase verification is pending")]);
  if (f.purchasePending && f.allowed("resumePurchase")) {
    return step(7, [item("vm-buy", "Continue secure checkout")], "This reopens the same checkout. Corvel will not create a second payment.");
  }
  if (f.purchasePending) {
    return step(8, [item(null, "VM pass purchase in progress")],
      "Corvel will not open a second payment. App Store approvals stay reserved for up to 72 hours, then clear automatically if Apple does not complete them.");
  }
  if (f.allowed("suspend") && f.machine) {
    return step(9, [item("vm-suspend", "Put machine to sleep")], "The current machine must be safely asleep before a new pass can start.");
  }
  const web = isPlainObject(f.offer.providers) && f.offer.providers.web === true;
  if (f.allowed("purchase") && f.offer.purchasable === true && web) {
    return step(10, [item("vm-buy", (f.hasPurchase ? "Get another pass · " : "Get the pass · ") + f.price)]);
  }
  if (!f.hasPurchase) return step(11, [item(null, "Purchases opening soon")], "Corvel will only take payment after the secure purchase provider is active.");
  return step(12, [item(null, "This pass has ended")], "Another pass can be purchased when a verified provider is available.");
}

// The note of the "Manage virtual machine" row of the + menu, from the stored record (if any).
function machineMenuNote() {
  const f = machineFacts(state.machine);
  const machineState = f.machine ? f.machine.state : null;
  if (machineState === "running") return "Your private desktop is ready";
  if (machineState === "suspended") return "Your desktop is asleep";
  if (machineState === "creating") return "Your desktop is being prepared";
  if (f.purchasePending) return "VM pass purchase in progress";
  if (f.license && f.license.status === "active") return "Your machine pass is active";
  return "One private desktop · fixed one-time pass";
}

// A record in which the panel waits for the service: the 10-second refresh runs only then.
/**
 * @param {any} record the machine record, unchecked
 * @returns {boolean}
 */
function machineWaiting(record) {
  if (!isPlainObject(record)) return false;
  const f = machineFacts(record);
  return f.purchasePending || (f.license !== null && f.license.status === "pending") || (f.machine !== null && f.machine.state === "creating");
}

/**
 * @param {any} machine the record's machine, unchecked
 * @returns {string}
 */
function machineRegion(machine) {
  const region = isPlainObject(machine) && typeof machine.region === "string" ? machine.region.trim() : "";
  return region ? region.toUpperCase() : "Assigned at creation";
}

/**
 * @param {[string, unknown][]} rows
 * @returns {string}
 */
function machineRows(rows) {
  return '<div class="vm-rows">' + rows.map(([name, value]) => `<div class="row"><span>${esc(name)}</span><span>${esc(value)}</span></div>`).join("") + "</div>";
}

/**
 * @param {MachineFacts} f
 * @returns {string}
 */
function machineCardMarkup(f) {
  const status = machineStatusLabel(f.machine);
  if (f.included) {
    return '<div class="vm-card"><div class="vm-head"><strong>Account access</strong><span class="vm-head-value">Full access</span></div>'
      + machineRows([["Access", "Included with this account"], ["Separate pass", "Not required"], ["Machine status", status], ["Region", machineRegion(f.machine)]])
      + "</div>";
  }
  if (f.hasPurchase) {
    const percent = Math.round(f.usedPercent);
    return `<div class="vm-card"><div class="vm-head"><strong>Pass usage</strong><span class="vm-head-value">${esc(machineHours(f.hoursLeft))} hours left</span></div>`
      + `<div class="progress vm-meter" role="meter" aria-label="Machine compute used" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${percent}">`
      + '<span class="progress-fill"></span></div>'
      + machineRows([["Access ends", machineDate(f.license.expiresAt)], ["Files retained until", machineDate(f.license.retentionUntil)],
        ["Machine status", status], ["Region", machineRegion(f.machine)]])
      + "</div>";
  }
  const days = machineCount(f.offer.accessDays, 30);
  const hours = machineCount(f.offer.activeHours, 40);
  const kept = machineCount(f.offer.retentionDays, 30);
  return '<div class="vm-card vm-explain"><p><b>This is a fixed pass, not lifetime hosting.</b></p>'
    + `<p>Access ends after ${esc(days)} days or ${esc(hours)} active hours, whichever comes first.</p>`
    + `<p>Your workspace is kept for ${esc(kept)} more days after access ends, then erased. The pass does not include unlimited AI answers.</p></div>`;
}

/**
 * @param {MachineStep} step
 * @returns {string}
 */
function machineStepMarkup(step) {
  const buttons = step.items.map((item, i) => (item.id
    ? `<button type="button" class="btn${i > 0 ? " secondary" : ""}" id="${item.id}">${esc(item.label)}</button>`
    : `<button type="button" class="btn secondary" disabled>${esc(item.label)}</button>`)).join("");
  return `<div class="vm-step"><div class="action-row">${buttons}</div>${step.note ? `<p class="vm-note">${esc(step.note)}</p>` : ""}</div>`;
}

function renderMachine() {
  const body = $("vm-body");
  const record = state.machine;
  if (!isPlainObject(record)) {
    body.innerHTML = '<p class="loading-row">Checking your machine…</p>';
    return;
  }
  const f = machineFacts(record);
  const tag = f.included ? "Full access · included" : machinePassLabel(f.license) || f.price;
  const name = typeof f.offer.name === "string" && f.offer.name.trim() !== "" ? f.offer.name : "Corvel VM Pass";
  const lead = f.included
    ? "Virtual-machine access is included with this Corvel account. No separate pass or purchase is required."
    : "One account-bound private Linux desktop. It sleeps automatically when you stop using it.";
  let html = `<div class="vm-hero"><span class="vm-hero-icon">${iconSvg("monitor")}</span><div class="vm-hero-text">`
    + `<span class="status-tag ${f.entitled ? "success" : "brand"}">${esc(tag)}</span>`
    + `<h3>${esc(f.included ? "Your private virtual machine" : name)}</h3><p>${esc(lead)}</p></div></div>`;
  if (!f.included) {
    const limit = (/** @type {number} */ value, /** @type {string} */ unit, /** @type {string} */ what) => `<div class="vm-limit"><b>${esc(value)} ${unit}</b><span>${what}</span></div>`;
    html += '<div class="vm-limits" role="group" aria-label="Machine pass limits">'
      + limit(machineCount(f.offer.accessDays, 30), "days", "calendar access")
      + limit(machineCount(f.offer.activeHours, 40), "hours", "active compute")
      + limit(machineCount(f.offer.storageGb, 5), "GB", "private workspace") + "</div>";
  }
  html += machineCardMarkup(f) + machineStepMarkup(machineNextStep(record))
    + '<p class="vm-rules">No public ports. No mining, spam, or unattended workloads. Account access and machine safety rules are enforced by Corvel, not by this screen.</p>';
  body.innerHTML = html;
  const fill = body.querySelector(".vm-meter > .progress-fill");
  if (fill) fill.style.width = f.usedPercent.toFixed(2) + "%";
  const bind = (/** @type {string} */ id, /** @type {() => void} */ work) => {
    const button = $(id);
    if (!button || !body.contains(button)) return;
    button.disabled = machineRequestsRunning.has(id);
    button.addEventListener("click", work);
  };
  bind("vm-buy", buyMachinePass);
  bind("vm-provision", provisionMachine);
  bind("vm-open", openMachineSession);
  bind("vm-suspend", suspendMachine);
}

// Loads the machine record and draws it; resolves to whether the load succeeded.
/**
 * @param {SessionScope} [scope]
 * @returns {Promise<boolean>}
 */
async function loadMachine(scope = sessionScope()) {
  const seq = ++machineLoadSeq;
  try {
    const record = await request("/machines", { scope });
    if (seq !== machineLoadSeq || !scope.live) return false;
    state.machine = isPlainObject(record) ? record : null;
    if (state.machine === null) throw new Error("");
    renderMachine();
    return true;
  } catch (err) {
    if (seq !== machineLoadSeq || !scope.live) return false;
    $("vm-error").textContent = failureText(err, "Couldn't check your machine right now.");
    $("vm-body").innerHTML = '<div class="vm-unavailable"><p><b>Machine status is unavailable.</b></p>'
      + "<p>Corvel couldn't safely confirm this account's pass or machine.</p>"
      + '<button type="button" class="btn secondary" id="vm-retry">Try again</button></div>';
    $("vm-body").querySelector("#vm-retry").addEventListener("click", () => {
      $("vm-error").textContent = "";
      loadMachine();
    });
    return false;
  }
}

function openMachine() {
  openModal("machine");
  $("vm-error").textContent = "";
  state.machine = null;
  renderMachine();
  return loadMachine();
}

// Forgets the machine record and empties the panel; a load still on its way is dropped.
function forgetMachinePanel() {
  machineLoadSeq += 1;
  state.machine = null;
  $("vm-error").textContent = "";
  renderMachine();
}

function closeMachine() {
  closeModal("machine");
}

// A refusal ("ok" exactly false) fails with the service's reason, else the given sentence.
/**
 * @param {any} answer the service's answer, unchecked
 * @param {string} fallback
 * @returns {any}
 */
function requireMachineSuccess(answer, fallback) {
  if (isPlainObject(answer) && answer.ok === false) throw new Error(publicErrorMessage(answer.reason, fallback));
  return answer;
}

// One request of the panel: its button is disabled while it runs; resolves to whether it succeeded.
// The work gets the session scope it runs in; after a sign-out its outcome shows nowhere.
/**
 * @param {string} buttonId
 * @param {(scope: SessionScope) => Promise<unknown>} work
 * @returns {Promise<boolean>}
 */
async function machineAction(buttonId, work) {
  if (machineRequestsRunning.has(buttonId)) return false;
  machineRequestsRunning.add(buttonId);
  const scope = sessionScope();
  const initial = $(buttonId);
  if (initial) initial.disabled = true;
  $("vm-error").textContent = "";
  try {
    await work(scope);
    return scope.live;
  } catch (err) {
    scope.apply(() => {
      $("vm-error").textContent = failureText(err, "Corvel couldn't complete that machine request.");
    });
    return false;
  } finally {
    machineRequestsRunning.delete(buttonId);
    // The button as drawn now: a redraw meanwhile may have replaced it.
    scope.apply(() => {
      const button = $(buttonId);
      if (button) button.disabled = false;
    });
  }
}

function buyMachinePass() {
  return machineAction("vm-buy", async (scope) => {
    const answer = await request("/machines/checkout", { method: "POST", body: {}, scope });
    const url = machineServiceUrl(isPlainObject(answer) ? answer.url : null);
    if (!url) throw new Error("Secure checkout did not open.");
    if (IS_DESKTOP) await nativeInvoke("open_external_url", { url });
    else location.assign(url);
  });
}

function provisionMachine() {
  return machineAction("vm-provision", async (scope) => {
    const answer = requireMachineSuccess(await request("/machines", { method: "POST", body: {}, scope }),
      "Corvel couldn't prepare this machine. Please try again.");
    if (isPlainObject(answer) && isPlainObject(answer.machine) && isPlainObject(state.machine)) {
      state.machine = { ...state.machine, machine: answer.machine };
    }
    await loadMachine(scope);
  });
}

function suspendMachine() {
  return machineAction("vm-suspend", async (scope) => {
    requireMachineSuccess(await request("/machines/suspend", { method: "POST", body: {}, scope }),
      "Corvel couldn't put this machine to sleep. Please try again.");
    await loadMachine(scope);
  });
}

function openMachineSession() {
  if (machineRequestsRunning.has("vm-open")) return Promise.resolve(false);
  // In a browser the window opens before the request, as a direct result of the click.
  let screen = null;
  if (!IS_DESKTOP) {
    screen = window.open("", "_blank");
    if (!screen) {
      $("vm-error").textContent = "Allow pop-ups to open your machine screen.";
      return Promise.resolve(false);
    }
    screen.opener = null;
  }
  return machineAction("vm-open", async (scope) => {
    try {
      const answer = await request("/machines/session", { method: "POST", body: {}, scope });
      const url = machineServiceUrl(isPlainObject(answer) ? answer.url : null);
      if (!url) throw new Error("The secure machine screen is not available yet.");
      if (IS_DESKTOP) await nativeInvoke("open_external_url", { url });
      else screen.location.replace(url);
    } catch (err) {
      if (screen) screen.close();
      throw err;
    }
  });
}

// Checkout memory: one entry in web storage, owned by one signed-in user.

/**
 * @param {unknown} value
 * @returns {string | null}
 */
function validMachineCheckoutSession(value) {
  if (value === null || value === undefined) return null;
  const text = String(value).trim();
  return text !== "" && text.length <= MACHINE_CHECKOUT_SESSION_MAX ? text : null;
}

/**
 * @returns {Id | null}
 */
function signedInUserId() {
  if (!state.access || !isPlainObject(state.user)) return null;
  const id = state.user.id;
  return (typeof id === "string" && id !== "") || (typeof id === "number" && Number.isFinite(id)) ? id : null;
}

/**
 * @param {unknown} sessionId
 */
function rememberMachineCheckout(sessionId) {
  const userId = signedInUserId();
  const valid = validMachineCheckoutSession(sessionId);
  if (userId === null || valid === null) return;
  try {
    localStorage.setItem(MACHINE_CHECKOUT_RECOVERY_STORE, JSON.stringify({ userId, sessionId: valid, savedAt: new Date().toISOString() }));
  } catch {
    // The page address still holds the result.
  }
}

/**
 * @returns {{ userId: Id, sessionId: string, savedAt: unknown } | null}
 */
function rememberedMachineCheckout() {
  const userId = signedInUserId();
  if (userId === null) return null;
  let entry;
  try {
    entry = JSON.parse(localStorage.getItem(MACHINE_CHECKOUT_RECOVERY_STORE) ?? "null");
  } catch {
    return null;
  }
  if (!isPlainObject(entry) || entry.userId !== userId) return null;
  const sessionId = validMachineCheckoutSession(typeof entry.sessionId === "string" ? entry.sessionId : null);
  return sessionId === null ? null : { userId, sessionId, savedAt: entry.savedAt };
}

// Given a session id, forgets the entry only when it remembers that checkout; given none, whatever it holds.
/**
 * @param {string | null} [sessionId]
 */
function forgetMachineCheckout(sessionId = null) {
  try {
    if (sessionId !== null) {
      const remembered = rememberedMachineCheckout();
      if (!remembered || remembered.sessionId !== sessionId) return;
    }
    localStorage.removeItem(MACHINE_CHECKOUT_RECOVERY_STORE);
  } catch {
    // The service's state is authoritative once synchronised.
  }
}

// Removes the checkout result from the address in place; path, other parameters and fragment stay.
function clearMachineCheckoutUrl() {
  const url = new URL(location.href);
  url.searchParams.delete("machine_checkout");
  url.searchParams.delete("session_id");
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
}

// After sign-in and on every return to the page: confirms a finished checkout with the service
// until that succeeds, from the address or from the remembered copy.
async function handleMachineCheckoutReturn() {
  const userId = signedInUserId();
  if (machineCheckoutBusy || userId === null) return;
  const params = new URLSearchParams(location.search);
  if (params.has("machine_checkout") && machineCheckoutAddressUser === null) machineCheckoutAddressUser = userId;
  const result = machineCheckoutAddressUser === userId ? params.get("machine_checkout") : null;
  const returned = result === "success" ? validMachineCheckoutSession(params.get("session_id")) : null;
  if (returned) rememberMachineCheckout(returned);
  const remembered = rememberedMachineCheckout();
  const sessionId = returned || (remembered ? remembered.sessionId : null);
  if (result !== "success" && result !== "cancel" && !sessionId) return;
  machineCheckoutBusy = true;
  // The return belongs to the user signed in when it was read; after a sign-out it is left for
  // that user's next return.
  const scope = sessionScope();
  try {
    await openMachine();
    if (!scope.live) return;
    if (result === "cancel") {
      // Only this user's remembered checkout is forgotten; another user's entry stays theirs.
      if (sessionId) forgetMachineCheckout(sessionId);
      clearMachineCheckoutUrl();
      return;
    }
    if (!sessionId) {
      $("vm-error").textContent = MACHINE_CHECKOUT_UNVERIFIED;
      return;
    }
    const synced = await machineAction("vm-buy", async (actionScope) => {
      requireMachineSuccess(await request("/machines/checkout/sync", { method: "POST", body: { sessionId }, scope: actionScope }), MACHINE_CHECKOUT_UNVERIFIED);
      await loadMachine(actionScope);
    });
    if (synced) {
      forgetMachineCheckout(sessionId);
      if (result === "success") clearMachineCheckoutUrl();
    }
  } finally {
    machineCheckoutBusy = false;
  }
}

// A purchase approval or a machine start can finish without any event reaching the page.
function refreshWaitingMachine() {
  if (machinePanelOpen() && machineWaiting(state.machine)) loadMachine();
}

function bindMachinePanel() {
  $("machine").addEventListener("click", (event) => {
    if (event.target === $("machine")) closeMachine();
  });
  setInterval(refreshWaitingMachine, MACHINE_WAITING_REFRESH_MS);
}

/* ------------------------------------------------------------------------------------------ */
/* 23. Tools menu and composer   the + menu, the tool chips, attachments, composer keys       */
/* ------------------------------------------------------------------------------------------ */

const ATTACH_LIMIT_BYTES = 200000;
const COMPOSER_MAX_PX = 180;
const DEFAULT_PLACEHOLDER = "Ask Corvel anything…";

function renderToolChips() {
  renderMachineControl();
  renderDesktopControlChip();
}

// A sign-out turns the tools off and empties the composer.
onSessionEnd(() => {
  tools.webSearch = false;
  tools.machineControl = false;
  tools.desktopControl = false;
  renderToolChips();
  $("input").value = "";
  $("input").style.height = "";
  closePlus();
});

function renderMachineControl() {
  const chip = $("machine-control-chip");
  chip.classList.toggle("hidden", !tools.machineControl);
  chip.setAttribute("aria-pressed", tools.machineControl ? "true" : "false");
  $("input").placeholder = tools.machineControl ? "Tell Corvel what to do in your virtual machine…" : DEFAULT_PLACEHOLDER;
}

function renderDesktopControlChip() {
  const chip = $("desktop-control-chip");
  chip.classList.toggle("hidden", !tools.desktopControl);
  chip.setAttribute("aria-pressed", tools.desktopControl ? "true" : "false");
  if (tools.desktopControl) $("input").placeholder = "Ask Corvel to inspect or help on this computer…";
  else if (!tools.machineControl) $("input").placeholder = DEFAULT_PLACEHOLDER;
}

function plusMenuOpen() {
  return !$("plus-menu").classList.contains("hidden");
}

async function toggleDesktopControl() {
  if (!IS_DESKTOP) return;
  if (tools.desktopControl) {
    tools.desktopControl = false;
    renderDesktopControlChip();
    if (plusMenuOpen()) renderPlus({ focusKey: "desktopControl" });
    return;
  }
  $("chat-error").textContent = "";
  const scope = sessionScope();
  await refreshDesktopControl();
  if (!scope.live) return;
  if (!desktopSessionActive()) await startDesktopControl();
  if (!scope.live || !desktopSessionActive()) return;
  tools.machineControl = false;
  renderMachineControl();
  tools.desktopControl = true;
  renderDesktopControlChip();
  if (plusMenuOpen()) renderPlus({ focusKey: "desktopControl" });
}

function desktopSessionActive() {
  return isPlainObject(desktopControl.status) && desktopControl.status.active === true;
}

async function toggleMachineControl() {
  if (tools.machineControl) {
    tools.machineControl = false;
    renderMachineControl();
    if (plusMenuOpen()) renderPlus({ focusKey: "machineControl" });
    return;
  }
  $("chat-error").textContent = "";
  const scope = sessionScope();
  let machine;
  try {
    machine = await request("/machines", { scope });
  } catch (err) {
    scope.apply(() => {
      $("chat-error").textContent = err instanceof ApiError || err instanceof ServiceUnavailableError
        ? failureText(err, "Couldn't connect your virtual machine.")
        : publicErrorMessage(err && err.message, "Couldn't connect your virtual machine.");
    });
    return;
  }
  scope.apply(() => {
    state.machine = machine;
    const record = isPlainObject(machine) ? machine : {};
    if (record.enabled !== true || record.entitled !== true) {
      closePlus();
      openMachine();
      return;
    }
    const agent = isPlainObject(record.agent) ? record.agent : {};
    if (agent.enabled !== true || agent.confirmations !== true) {
      $("chat-error").textContent = "Corvel can't use your virtual machine from chat right now.";
      return;
    }
    tools.desktopControl = false;
    renderDesktopControlChip();
    tools.machineControl = true;
    renderMachineControl();
    if (plusMenuOpen()) renderPlus({ focusKey: "machineControl" });
  });
}

function plusRows() {
  const ready = state.capabilitiesReady;
  const rows = [];
  if (ready && state.webSearchAvailable) {
    rows.push({ key: "webSearch", icon: "search", name: "Search the web", toggle: true, on: tools.webSearch,
      note: tools.webSearch ? "On for your next message" : "Look things up while answering" });
  }
  if (ready) rows.push({ key: "file", icon: "paperclip", name: "Attach a text file", note: "Drops the contents into your message" });
  if (IS_DESKTOP && ready) {
    let note = "Choose one project; approve every exact action";
    if (tools.desktopControl) note = "On for your next message";
    else if (desktopSessionActive()) note = "Selected project · " + desktopMinutes(desktopControl.status.remainingSeconds) + " left";
    rows.push({ key: "desktopControl", icon: "laptop", name: "Use this computer", toggle: true, on: tools.desktopControl, note });
  }
  if (ready) {
    rows.push({ key: "machineControl", icon: "monitor", name: "Use virtual machine", toggle: true, on: tools.machineControl,
      note: tools.machineControl ? "On for your next message" : "Let Corvel see and operate your workspace" });
  }
  rows.push({ key: "machine", icon: "server", name: "Manage virtual machine", note: machineMenuNote() });
  return rows;
}

function plusRowButtons() {
  return [...$("plus-menu").querySelectorAll(".plus-row")];
}

/**
 * @param {string} which "first" or "last"
 */
function focusPlusRow(which) {
  const rows = plusRowButtons();
  if (rows.length === 0) return;
  (which === "last" ? rows[rows.length - 1] : rows[0]).focus();
}

/** @param {{ focusKey?: string }} [options] */
function renderPlus({ focusKey } = {}) {
  const menu = $("plus-menu");
  const focused = document.activeElement;
  const keep = focusKey || (focused && menu.contains(focused) && focused.dataset ? focused.dataset.key : null);
  const rows = plusRows();
  menu.innerHTML = `<p class="plus-title">${state.capabilitiesReady ? "Tools" : "Workspace"}</p>`
    + rows.map((row) => {
      const role = row.toggle ? `role="menuitemcheckbox" aria-checked="${row.on ? "true" : "false"}"` : `role="menuitem"`;
      const toggle = row.toggle ? `<span class="plus-switch${row.on ? " on" : ""}" aria-hidden="true"></span>` : "";
      return `<button type="button" class="plus-row" data-key="${row.key}" tabindex="-1" ${role}>`
        + `<span class="plus-row-icon">${iconSvg(row.icon)}</span>`
        + `<span class="plus-row-text"><b>${esc(row.name)}</b><small>${esc(row.note)}</small></span>${toggle}</button>`;
    }).join("");
  for (const button of plusRowButtons()) button.addEventListener("click", () => choosePlusRow(button.dataset.key));
  if (!plusMenuOpen()) return;
  const target = plusRowButtons().find((button) => button.dataset.key === keep);
  if (target) target.focus();
  else if (keep) focusPlusRow("first");
}

/**
 * @param {string} key
 */
function choosePlusRow(key) {
  if (key === "webSearch") {
    tools.webSearch = !tools.webSearch;
    renderPlus({ focusKey: "webSearch" });
  } else if (key === "machineControl") {
    toggleMachineControl();
  } else if (key === "desktopControl") {
    toggleDesktopControl();
  } else if (key === "file") {
    closePlus();
    $("plus-file").click();
  } else if (key === "machine") {
    closePlus();
    openMachine();
  }
}

/** @param {{ focus?: string }} [options] */
function openPlus({ focus } = {}) {
  if (plusMenuOpen()) {
    if (focus) focusPlusRow(focus);
    return;
  }
  const button = $("plus");
  $("plus-menu").classList.remove("hidden");
  renderPlus();
  button.classList.add("open");
  button.setAttribute("aria-expanded", "true");
  button.setAttribute("aria-label", "Close tools");
  if (focus) focusPlusRow(focus);
}

function closePlus({ restoreFocus = false } = {}) {
  const button = $("plus");
  $("plus-menu").classList.add("hidden");
  button.classList.remove("open");
  button.setAttribute("aria-expanded", "false");
  button.setAttribute("aria-label", "Open tools");
  if (restoreFocus && !button.disabled) button.focus();
}

function togglePlus() {
  if (plusMenuOpen()) closePlus();
  else openPlus({ focus: "first" });
}

// The names the core's service health and sign-out call.
function renderPlusMenu() {
  renderPlus();
}

function closePlusMenu() {
  closePlus();
}

/**
 * @param {KeyboardEvent} event
 */
function onPlusButtonKeydown(event) {
  if (event.key === "Escape" && plusMenuOpen()) {
    event.preventDefault();
    event.stopPropagation();
    closePlus({ restoreFocus: true });
  } else if (event.key === "ArrowDown") {
    event.preventDefault();
    openPlus({ focus: "first" });
  } else if (event.key === "ArrowUp") {
    event.preventDefault();
    openPlus({ focus: "last" });
  }
}

/**
 * @param {KeyboardEvent} event
 */
function onPlusMenuKeydown(event) {
  const rows = plusRowButtons();
  const at = rows.indexOf(document.activeElement);
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    closePlus({ restoreFocus: true });
  } else if (event.key === "Tab") {
    closePlus();
  } else if (event.key === "ArrowDown" && rows.length) {
    event.preventDefault();
    rows[at < 0 ? 0 : (at + 1) % rows.length].focus();
  } else if (event.key === "ArrowUp" && rows.length) {
    event.preventDefault();
    rows[at < 0 ? rows.length - 1 : (at - 1 + rows.length) % rows.length].focus();
  } else if (event.key === "Home" && rows.length) {
    event.preventDefault();
    rows[0].focus();
  } else if (event.key === "End" && rows.length) {
    event.preventDefault();
    rows[rows.length - 1].focus();
  }
}

async function attachFile() {
  const picker = $("plus-file");
  const file = picker.files && picker.files[0];
  picker.value = "";
  if (!file) return;
  if (file.size > ATTACH_LIMIT_BYTES) {
    $("chat-error").textContent = "That file is too big — 200 KB is the limit.";
    return;
  }
  const text = await file.text();
  const input = $("input");
  input.value = (input.value + "\n\n" + file.name + ":\n```\n" + text + "\n```").trim();
  growComposer();
  input.focus();
}

function growComposer() {
  const input = $("input");
  input.style.height = "auto";
  input.style.height = Math.min(input.scrollHeight, COMPOSER_MAX_PX) + "px";
}

const coarsePointer = window.matchMedia("(pointer: coarse)");

/**
 * @param {KeyboardEvent} event
 */
function onComposerKeydown(event) {
  if (event.key !== "Enter" || event.shiftKey || event.isComposing || coarsePointer.matches) return;
  event.preventDefault();
  send();
}

function bindComposer() {
  $("plus").addEventListener("click", (event) => {
    event.stopPropagation();
    togglePlus();
  });
  $("plus").addEventListener("keydown", onPlusButtonKeydown);
  $("plus-menu").addEventListener("keydown", onPlusMenuKeydown);
  document.addEventListener("click", (event) => {
    if (!plusMenuOpen()) return;
    const wrap = document.querySelector(".plus-wrap");
    if (wrap && event.target instanceof Node && wrap.contains(event.target)) return;
    closePlus();
  }, true);
  $("machine-control-chip").addEventListener("click", () => {
    tools.machineControl = false;
    renderMachineControl();
  });
  $("desktop-control-chip").addEventListener("click", () => {
    tools.desktopControl = false;
    renderDesktopControlChip();
  });
  $("plus-file").addEventListener("change", () => {
    attachFile().catch(() => {
      $("chat-error").textContent = GENERIC_FAILURE;
    });
  });
  $("input").addEventListener("input", growComposer);
  $("input").addEventListener("keydown", onComposerKeydown);
  $("send").addEventListener("click", () => {
    if (state.sending) cancelActiveAnswer();
    else send();
  });
  $("quota").addEventListener("click", () => openSettings("usage"));
}

/* ------------------------------------------------------------------------------------------ */
/* 24. Settings   the account, usage and security pages, device approval                      */
/* ------------------------------------------------------------------------------------------ */

const SETTINGS_PAGES = IS_DESKTOP ? ["account", "usage", "security", "desktop"] : ["account", "usage", "security"];
let settingsPage = "account";
// The recovery codes on the card, kept for the copy button only (never stored).
/** @type {string[]} */
let shownRecoveryCodes = [];
// The recovery codes of a "Turn on" that landed after its security page was left: the service
// shows them only once, so the page shows them when the user comes back to the security page.
/** @type {string[]} */
let unseenRecoveryCodes = [];

onSessionEnd(() => {
  state.usage = null;
  state.mfa = null;
  state.mfaEnrollment = null;
  state.deviceRequest = null;
  leaveSecurityPage();
  unseenRecoveryCodes = [];
});

/**
 * @param {any} value
 * @returns {string}
 */
function usageDate(value) {
  const date = new Date(value);
  if (value === null || value === undefined || value === "" || Number.isNaN(date.getTime())) return "";
  return date.toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}

/**
 * @param {string} [page]
 */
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

/**
 * @param {{ restoreFocus?: boolean }} [options]
 */
function closeSettings(options) {
  leaveSecurityPage();
  closeModal("settings", options);
}

/**
 * @param {string} page
 * @param {{ focus?: boolean }} [how]
 */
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
  // In the narrow layout the tabs are a row that scrolls: the chosen one is brought into it (once
  // the dialog is shown, when it opens with this page).
  const chosenTab = $("s-tab-" + page);
  requestAnimationFrame(() => chosenTab.scrollIntoView({ block: "nearest", inline: "nearest" }));
  if (page === "usage") loadUsage();
  else if (page === "security") {
    loadMfaStatus();
    if (unseenRecoveryCodes.length) {
      showRecoveryCodes(unseenRecoveryCodes);
      unseenRecoveryCodes = [];
    }
  }
  else if (page === "desktop") refreshDesktopControl();
}

/**
 * @param {KeyboardEvent} event
 */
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
/**
 * @param {unknown} err
 * @param {string} fallback
 * @returns {string}
 */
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
    if (isSessionEnded(err)) return;
    // No report to show: the error line stands alone, without the loading line above it.
    if (!isPlainObject(state.usage) || !isPlainObject(state.usage.credits)) $("s-usage-summary").innerHTML = "";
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
  const rows = (Array.isArray(usage.activity) ? usage.activity : []).filter(isPlainObject).map((/** @type {any} */ row) => {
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
  if (!state.mfa) renderMfa();
  try {
    const status = await request("/auth/mfa/status");
    state.mfa = isPlainObject(status) ? status : null;
    renderMfa();
  } catch (err) {
    if (isSessionEnded(err)) return;
    if (!state.mfa) $("s-mfa-status").innerHTML = "";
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
/**
 * @param {unknown} codes
 * @returns {string[]}
 */
function usableCodes(codes) {
  return (Array.isArray(codes) ? codes : []).filter((code) => typeof code === "string" && code !== "");
}

/**
 * @param {unknown} codes
 */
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

/**
 * @param {string} title
 * @param {string} message
 * @returns {Promise<any>} the entered password; undefined for an account without one, null when dismissed
 */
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
    if (isSessionEnded(err)) return;
    $("s-mfa-error").textContent = failureText(err, "Couldn't start authenticator setup.");
  } finally {
    button.disabled = false;
  }
}

/**
 * @param {Event} event
 */
async function enableMfa(event) {
  if (event) event.preventDefault();
  if (!state.mfaEnrollment) return;
  const button = $("s-mfa-enable");
  const enrollment = state.mfaEnrollment;
  button.disabled = true;
  $("s-mfa-error").textContent = "";
  const securityShown = () => settingsPage === "security" && isShown($("settings"));
  try {
    const answer = await request("/auth/mfa/enable", { method: "POST", body: { code: $("s-mfa-code").value.trim() } });
    const result = isPlainObject(answer) ? answer : {};
    // A complete new session is adopted; a partial one is not, yet the codes are shown, once.
    if (result.accessToken && isSessionAnswer(result)) adopt(result);
    const codes = usableCodes(result.recoveryCodes);
    if (state.mfaEnrollment === enrollment) endMfaSetup();
    state.mfa = { ...(state.mfa || {}), available: true, enabled: true, recoveryCodesRemaining: codes.length, currentSessionVerified: true };
    renderMfa();
    if (securityShown()) showRecoveryCodes(codes);
    else unseenRecoveryCodes = codes;
    announce("Authenticator security turned on.");
  } catch (err) {
    // A setup left meanwhile shows nothing of its failure.
    if (isSessionEnded(err) || state.mfaEnrollment !== enrollment || !securityShown()) return;
    $("s-mfa-error").textContent = settingsFailure(err, "That code didn't work. Try the current code.");
    $("s-mfa-code").select();
  } finally {
    button.disabled = false;
  }
}

/**
 * @param {HTMLElement} button
 * @param {string} text
 */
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
    if (isSessionEnded(err)) return;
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
    /** @type {{ code: string, password?: string }} */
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
    if (isSessionEnded(err)) return;
    $("s-mfa-error").textContent = settingsFailure(err, "Couldn't remove authenticator security.");
  }
}

// Account page

async function saveDisplayName() {
  $("s-error").textContent = "";
  const opening = modalOpening("settings");
  try {
    const answer = await request("/auth/me", { method: "PATCH", body: { displayName: $("s-name").value.trim() } });
    if (!isPlainObject(answer) || !isPlainObject(answer.user)) throw new ApiError(200, "invalid_account", GENERIC_FAILURE, undefined, false);
    setUser(answer.user);
    if (isOpening("settings", opening)) closeSettings();
  } catch (err) {
    if (isSessionEnded(err)) return;
    if (isOpening("settings", opening)) $("s-error").textContent = failureText(err);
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
    if (isSessionEnded(err)) return;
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
    `<div><strong dir="auto">${esc(req.deviceName || client)}</strong>` +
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
    if (isSessionEnded(err)) return;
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
  $("device-mfa-code").value = "";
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
/* 25. Administration   accounts, reports, models, answer modes, service health               */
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

/** @type {string | null} */
let acctId = null;
// The account whose data the account panel shows (its user record and id), null until drawn;
// its actions work only on that account.
/** @typedef {{ id: string, user: Record<string, any> }} ShownAccount an account the account panel draws, its user record unchecked */
/** @type {ShownAccount | null} */
let acctShown = null;
// Raised by every load of the account panel's body: an answer for an older load is dropped.
let acctLoad = 0;

/**
 * @param {Record<string, string>} table
 * @param {unknown} key
 * @returns {string}
 */
function ownTag(table, key) {
  return typeof key === "string" && Object.hasOwn(table, key) ? table[key] : "";
}

/**
 * @param {unknown} text
 * @param {string} [kind]
 * @returns {string}
 */
function statusTag(text, kind = "") {
  return `<span class="status-tag${kind ? " " + kind : ""}">${esc(text)}</span>`;
}

// A short age of a date text (markup).
/**
 * @param {any} value
 * @returns {string}
 */
function timeAgo(value) {
  const time = value ? new Date(value).getTime() : NaN;
  if (Number.isNaN(time)) return statusTag("never");
  const minutes = Math.floor((Date.now() - time) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return minutes + "m";
  if (minutes < 1440) return Math.floor(minutes / 60) + "h";
  return Math.floor(minutes / 1440) + "d";
}

/**
 * @param {unknown} reason
 * @returns {string}
 */
function reportReasonLabel(reason) {
  return ownTag(REPORT_REASON_LABELS, reason) || "Reported answer";
}

/**
 * @param {unknown} value
 * @returns {Record<string, any>[]} its objects, unchecked
 */
function listOf(value) {
  return (Array.isArray(value) ? value : []).filter(isPlainObject);
}

/**
 * @param {number} count
 * @param {string} word
 * @returns {string}
 */
function plural(count, word) {
  return count + " " + word + (count === 1 ? "" : "s");
}

/**
 * @param {unknown} err
 * @returns {string}
 */
function adminFailure(err) {
  return failureText(err);
}

// The record a panel expects: an answer that is not an object is that panel's failure.
/**
 * @param {unknown} answer
 * @returns {Record<string, any>} the answer, an object but otherwise unchecked
 */
function adminRecord(answer) {
  if (!isPlainObject(answer)) throw new ApiError(0, "invalid_answer", GENERIC_FAILURE, undefined, false);
  return answer;
}

// All accounts

async function openAdmin() {
  openModal("admin");
  $("a-error").textContent = "";
  $("a-list").innerHTML = '<p class="loading-row">Loading accounts…</p>';
  try {
    const answer = adminRecord(await request("/auth/admin/accounts"));
    const stats = isPlainObject(answer.stats) ? answer.stats : {};
    $("a-stats").textContent = numberOr(stats.total) + " accounts · " + numberOr(stats.verified) + " verified · " +
      numberOr(stats.pro) + " with full access · " + numberOr(stats.activeToday) + " active today · " +
      numberOr(stats.activeThisWeek) + " this week";
    const rows = listOf(answer.accounts).map((a) => {
      const tags = (a.isAdmin === true ? " " + statusTag("admin", "brand") : "") +
        (a.banned === true ? " " + statusTag("banned", "danger") : "") +
        (a.emailVerified === true ? "" : " " + statusTag("unverified", "warning"));
      const reports = numberOr(a.openReports);
      return `<tr><td><button type="button" class="linkbtn acct" data-user="${esc(a.id)}">${esc(a.email || "—")}</button>${tags}</td>` +
        `<td>${a.plan === "pro" ? statusTag("Full access", "success") : "Free"}</td>` +
        `<td>${esc(a.signIn)}</td><td>${esc(numberOr(a.chats))}</td><td>${esc(numberOr(a.messages))}</td>` +
        `<td>${reports > 0 ? statusTag(reports + " open", "danger") : statusTag("none")}</td>` +
        `<td>${timeAgo(a.lastActive)}</td><td>${timeAgo(a.joined)}</td></tr>`;
    });
    $("a-list").innerHTML = '<div class="admin-table-wrap"><table class="admin-table"><thead><tr>' +
      ["Email", "Plan", "Sign-in", "Chats", "Msgs", "Reports", "Last active", "Joined"].map((c) => `<th>${c}</th>`).join("") +
      `</tr></thead><tbody>${rows.join("")}</tbody></table></div>`;
  } catch (err) {
    if (isSessionEnded(err)) return;
    $("a-stats").textContent = "";
    $("a-list").innerHTML = "";
    $("a-error").textContent = adminFailure(err);
  }
}

// One account

// The header and the actions of the account panel: those of the account drawn, or a bare header
// with the actions held while no account's data is shown.
/**
 * @param {ShownAccount | null} shown
 * @param {number} [chatCount]
 */
function drawAccountHeader(shown, chatCount = 0) {
  acctShown = shown;
  const user = shown ? shown.user : {};
  $("ac-title").textContent = user.email || "Account";
  $("ac-meta").innerHTML = shown ? esc(plural(chatCount, "chat")) + " · joined " + timeAgo(user.createdAt) +
    (user.displayName ? " · <bdi>" + esc(user.displayName) + "</bdi>" : "") : "";
  $("ac-ban").textContent = "Ban account";
  for (const id of ["ac-summary", "ac-ban", "ac-kill"]) $(id).disabled = !shown;
}

// The current account panel load, still wanted when no newer load began and the account is open.
/**
 * @param {number} ticket
 * @param {string} userId
 * @returns {boolean}
 */
function accountLoadCurrent(ticket, userId) {
  return ticket === acctLoad && acctId === userId;
}

/**
 * @param {string} userId
 */
async function openAccount(userId) {
  acctId = userId;
  const ticket = ++acctLoad;
  closeModal("admin", { restoreFocus: false });
  openModal("account");
  $("ac-error").textContent = "";
  if (!acctShown || acctShown.id !== userId) drawAccountHeader(null);
  $("ac-body").innerHTML = '<p class="loading-row">Loading account…</p>';
  try {
    const answer = adminRecord(await request("/auth/admin/accounts/" + encodeURIComponent(userId) + "/chats"));
    if (!accountLoadCurrent(ticket, userId)) return;
    const user = isPlainObject(answer.user) ? answer.user : {};
    const chats = listOf(answer.chats);
    drawAccountHeader({ id: userId, user }, chats.length);
    $("ac-body").innerHTML = chats.length === 0 ? "<p>No chats on this account.</p>" : chats.map((c) => {
      const reports = numberOr(c.reports);
      return `<button type="button" class="chatline" data-chat="${esc(c.id)}"><b dir="auto">${esc(c.title || "New chat")}</b>` +
        `<span>${esc(numberOr(c.messages))} messages · ${timeAgo(c.updated_at)}${reports > 0 ? " · " + esc(plural(reports, "open report")) : ""}</span></button>`;
    }).join("");
  } catch (err) {
    if (isSessionEnded(err)) return;
    if (!accountLoadCurrent(ticket, userId)) return;
    drawAccountHeader(null);
    $("ac-body").innerHTML = "";
    $("ac-error").textContent = adminFailure(err);
  }
}

// Empties the administration panels and forgets the open account.
function forgetAdministration() {
  acctId = null;
  acctLoad += 1;
  drawAccountHeader(null);
  for (const id of ["a-stats", "a-error", "ac-error", "md-status", "md-error", "h-status", "h-error"]) $(id).textContent = "";
  for (const id of ["a-list", "ac-body", "md-body", "h-body"]) $(id).innerHTML = "";
  delete $("ac-body").dataset.chat;
}

// Back to all accounts; the account dialog shown without an account (never from the list) just closes.
function backToAccounts() {
  const wasOpen = acctId !== null;
  closeModal("account", { restoreFocus: false });
  acctId = null;
  acctLoad += 1;
  drawAccountHeader(null);
  if (wasOpen) openAdmin();
}

/**
 * @param {string} userId
 * @param {string} chatId
 */
async function openUserChat(userId, chatId) {
  const ticket = ++acctLoad;
  const body = $("ac-body");
  const before = body.innerHTML;
  body.innerHTML = '<p class="loading-row">Loading conversation…</p>';
  try {
    const answer = adminRecord(await request("/auth/admin/accounts/" + encodeURIComponent(userId) + "/chats/" + encodeURIComponent(chatId)));
    if (!accountLoadCurrent(ticket, userId)) return;
    const messages = listOf(answer.messages).map((m) => {
      const role = m.role === "user" ? "user" : "assistant";
      const reported = Boolean(m.report_id);
      const open = m.report_status === "open";
      let html = `<div class="admin-message ${role}"><div class="admin-message-head">${esc(m.role)} · ${timeAgo(m.created_at)}` +
        (reported ? " · " + statusTag(String(m.report_status ?? "") + " report", open ? "danger" : "success") : "") + "</div>" +
        `<div class="admin-message-text" dir="auto">${esc(m.content)}</div>`;
      if (reported) {
        html += `<p><b>${esc(reportReasonLabel(m.report_reason))}</b>${m.report_details ? " · <bdi>" + esc(m.report_details) + "</bdi>" : ""}</p>`;
        if (open) html += `<button type="button" class="btn secondary report-resolve" data-report="${esc(m.report_id)}">Mark resolved</button>`;
      }
      return html + "</div>";
    });
    body.innerHTML = `<button type="button" class="linkbtn" id="ac-back-list">${iconSvg("arrow-left")} All chats</button>` + messages.join("");
    body.dataset.chat = chatId;
  } catch (err) {
    if (isSessionEnded(err)) return;
    if (!accountLoadCurrent(ticket, userId)) return;
    body.innerHTML = before;
    $("ac-error").textContent = adminFailure(err);
  }
}

/**
 * @param {HTMLElement} button
 */
async function resolveReport(button) {
  const userId = acctId;
  const chatId = $("ac-body").dataset.chat;
  button.disabled = true;
  try {
    await request("/auth/admin/reports/" + encodeURIComponent(button.dataset.report), { method: "PATCH", body: { status: "resolved" } });
  } catch (err) {
    if (isSessionEnded(err)) return;
    button.disabled = false;
    if (acctId === userId) $("ac-error").textContent = adminFailure(err);
    return;
  }
  if (acctId === userId) await openUserChat(userId, chatId);
}

async function summariseAccount() {
  if (!acctShown) return;
  const userId = acctShown.id;
  const ticket = ++acctLoad;
  $("ac-error").textContent = "";
  $("ac-body").innerHTML = '<p class="loading-row">Reading and summarising…</p>';
  try {
    const s = adminRecord(await request("/auth/admin/accounts/" + encodeURIComponent(userId) + "/summary", { method: "POST", body: {} }));
    if (!accountLoadCurrent(ticket, userId)) return;
    $("ac-body").innerHTML = `<div class="summary-card"><b>Summary of ${esc(numberOr(s.messageCount))} messages</b>` +
      `<p dir="auto">${esc(s.summary)}</p><small>${esc(s.model || "")}</small></div>` +
      `<button type="button" class="linkbtn" id="ac-back-list">${iconSvg("arrow-left")} All chats</button>`;
  } catch (err) {
    if (isSessionEnded(err)) return;
    if (!accountLoadCurrent(ticket, userId)) return;
    $("ac-error").textContent = adminFailure(err);
    $("ac-body").innerHTML = "";
  }
}

// The account still shown under the given id.
/**
 * @param {string} userId
 * @returns {boolean}
 */
function accountStillShown(userId) {
  return acctShown !== null && acctShown.id === userId && acctId === userId;
}

async function banAccount() {
  if (!acctShown) return;
  const userId = acctShown.id;
  const reason = await askUser({
    title: "Ban this account?",
    message: "The account will be signed out everywhere and cannot be used again. The reason is private to the operator log.",
    label: "Reason for the ban", placeholder: "Why is this account being banned?", type: "text",
    confirmText: "Ban account", danger: true,
  });
  if (reason === null || !accountStillShown(userId)) return;
  try {
    await request("/auth/admin/accounts/" + encodeURIComponent(userId) + "/ban", { method: "POST", body: { reason } });
    if (!accountStillShown(userId)) return;
    $("ac-error").textContent = "";
    $("ac-ban").textContent = "Banned";
  } catch (err) {
    if (isSessionEnded(err)) return;
    if (accountStillShown(userId)) $("ac-error").textContent = adminFailure(err);
  }
}

async function terminateAccount() {
  if (!acctShown) return;
  const userId = acctShown.id;
  const named = acctShown.user.email || acctShown.user.displayName || String(userId);
  const typed = await askUser({
    title: "Terminate this account?",
    message: "This permanently deletes the account " + named + ", every chat, and every message. There is no undo.",
    label: "Type TERMINATE to confirm", placeholder: "TERMINATE", type: "text", requiredValue: "TERMINATE",
    confirmText: "Terminate permanently", danger: true,
  });
  if (typed !== "TERMINATE" || !accountStillShown(userId)) return;
  try {
    await request("/auth/admin/accounts/" + encodeURIComponent(userId), { method: "DELETE", body: { reason: "terminated by admin" } });
  } catch (err) {
    if (isSessionEnded(err)) return;
    if (accountStillShown(userId)) $("ac-error").textContent = adminFailure(err);
    return;
  }
  if (accountStillShown(userId)) backToAccounts();
}

// Models

/**
 * @param {any} readiness
 * @returns {string}
 */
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

// Shows the loading line in an admin panel's body, then reads the panel's record; a failure (an
// answer that is not an object among them) empties the body and the status line, shows why and
// gives null.
/**
 * @param {string} bodyId
 * @param {string} statusId
 * @param {string} errorId
 * @param {string} loadingText
 * @param {string} path
 * @returns {Promise<Record<string, any> | null | undefined>} the record; null after a failure, undefined once the session ended
 */
async function readAdminPanel(bodyId, statusId, errorId, loadingText, path) {
  $(bodyId).innerHTML = `<p class="loading-row">${loadingText}</p>`;
  try {
    return adminRecord(await request(path));
  } catch (err) {
    if (isSessionEnded(err)) return;
    $(bodyId).innerHTML = "";
    $(statusId).textContent = "";
    $(errorId).textContent = adminFailure(err);
    return null;
  }
}

async function loadModels() {
  const info = await readAdminPanel("md-body", "md-status", "md-error", "Loading models…", "/auth/admin/models");
  if (!info) return;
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
    // Release and retirement name the model by its modelId; a row without one offers neither.
    const actionable = typeof m.modelId === "string" && m.modelId !== "";
    let html = `<div class="model-row"><div><b>${id}</b> ${statusTag(m.status, ownTag(MODEL_STATUS_TAGS, m.status))}`;
    if (m.winRate !== undefined && m.winRate !== null) html += " " + statusTag(numberOr(m.winRate) + "% wins", "council");
    if (actionable && m.status === "proposed") html += ` <button type="button" class="linkbtn model-release" data-model="${esc(m.modelId)}">Release</button>`;
    if (actionable && (m.status === "proposed" || m.status === "released")) html += ` <button type="button" class="linkbtn model-retire" data-model="${esc(m.modelId)}">Retire</button>`;
    html += `</div><p>trained on ${esc(numberOr(m.trainingExamples))} swarm answers${m.incumbent ? " · versus " + esc(m.incumbent) : ""}</p>`;
    if (typeof m.verdict === "string" && m.verdict && !m.verdict.startsWith("{")) html += `<p>${esc(m.verdict)}</p>`;
    if (m.error) html += `<p class="inline-error">${esc(m.error)}</p>`;
    return html + "</div>";
  }).join("");
}

// A release or retirement that fails shows its message in the panel's error line.
/**
 * @param {string} modelId
 */
async function releaseModel(modelId) {
  const confirmed = await askUser({
    title: "Release this model?", message: "Every answer in Corvel will come from this model until another one is released.",
    confirmText: "Release model", danger: true,
  });
  if (confirmed !== true) return;
  await modelAction(modelId, "release");
}

// One release or retirement at a time: a second click while one is under way does nothing.
let modelActionBusy = false;

/**
 * @param {string} modelId
 * @param {string} action
 */
async function modelAction(modelId, action) {
  if (modelActionBusy) return;
  modelActionBusy = true;
  $("md-error").textContent = "";
  try {
    await request("/auth/admin/models/" + encodeURIComponent(modelId) + "/" + action, { method: "POST", body: {} });
    await loadModels();
  } catch (err) {
    if (isSessionEnded(err)) return;
    $("md-error").textContent = adminFailure(err);
  } finally {
    modelActionBusy = false;
  }
}

async function trainModel() {
  const button = $("md-run");
  button.disabled = true;
  button.textContent = "Checking readiness…";
  $("md-error").textContent = "";
  const scope = sessionScope();
  try {
    const answer = await request("/auth/admin/models/train", { method: "POST", body: {} });
    await loadModels();
    if (!scope.live) return;
    if (!isPlainObject(answer) || answer.started !== true) {
      $("md-error").textContent = isPlainObject(answer) && typeof answer.reason === "string" && answer.reason ? answer.reason : "Training did not start.";
    }
  } catch (err) {
    if (isSessionEnded(err)) return;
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
  const info = await readAdminPanel("h-body", "h-status", "h-error", "Loading site health…", "/auth/admin/sentinel");
  if (!info) return;
  const assessment = isPlainObject(info.lastAssessment) ? info.lastAssessment : null;
  if (info.running) {
    const level = assessment && typeof assessment.status === "string" && assessment.status ? assessment.status : "ok";
    $("h-status").innerHTML = statusTag(level.toUpperCase(), ownTag(HEALTH_STATUS_TAGS, level)) + " · watching for " +
      timeAgo(info.startedAt) + " · " + esc(numberOr(info.cycles)) + " checks · every " + esc(numberOr(info.intervalSeconds)) + "s";
  } else {
    $("h-status").innerHTML = statusTag("Not running", "danger");
  }
  let html = "";
  if (assessment) {
    html += `<div class="summary-card"><b>Analyst assessment</b><p>${esc(assessment.summary)}</p>` +
      listOf(assessment.concerns).map((c) => `<p><b>${esc(c.title)}</b> ${esc(c.why)} Recommended: ${esc(c.action)}</p>`).join("") +
      `<small>${esc(assessment.model || "")} · ${timeAgo(assessment.at)}</small></div>`;
  }
  const report = isPlainObject(info.lastReport) ? info.lastReport : null;
  const metrics = report && isPlainObject(report.metrics) ? report.metrics : null;
  if (metrics) {
    const liveInfo = isPlainObject(report.live) ? report.live : {};
    const card = (/** @type {unknown} */ value, /** @type {string} */ label, error = false) => `<div class="metric-card${error ? " error" : ""}"><b>${esc(value)}</b><span>${esc(label)}</span></div>`;
    const errors = numberOr(metrics.errors5xx);
    html += '<div class="metric-grid">' + card(numberOr(metrics.requests), "requests / " + numberOr(metrics.windowMinutes) + "min") +
      card(numberOr(metrics.p95Ms) + "ms", "p95 latency") + card(errors, "server errors", errors !== 0) +
      card(numberOr(metrics.rateLimited429), "rate limited") + card(numberOr(liveInfo.connections), "live connections") + "</div>";
  }
  const open = listOf(info.findings).filter((f) => !f.resolved_at);
  html += "<h3>Open findings</h3>" + (open.length === 0 ? "<p>Nothing wrong right now.</p>" : open.map((f) =>
    `<div class="finding-row"><b>${esc(f.title)}</b> ${statusTag(f.severity, ownTag(FINDING_SEVERITY_TAGS, f.severity))}` +
    ` · ${esc(f.area)} · since ${timeAgo(f.first_seen)}<p>${esc(f.detail)}</p></div>`).join(""));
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
    if (resolve) resolveReport(/** @type {HTMLElement} */ (resolve));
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
/* 26. Desktop update panel   the signed self-update card on the account page, its badge      */
/* ------------------------------------------------------------------------------------------ */

const UPDATE_PROGRESS_EVENT = "corvel://update-progress";
const UPDATE_NOTES_FALLBACK = "This update includes improvements to Corvel’s installed workspace.";

// A byte count as the update card shows it: at least "1 KB", one decimal below 10 MB and for GB.
/**
 * @param {number} value
 * @returns {string}
 */
function formatUpdateBytes(value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "";
  const kib = 1024;
  const mib = 1024 * kib;
  const gib = 1024 * mib;
  if (value < mib) return Math.max(1, Math.round(value / kib)) + " KB";
  if (value < gib) {
    const mb = value / mib;
    return (value < 10 * mib ? mb.toFixed(1) : String(Math.round(mb))) + " MB";
  }
  return (value / gib).toFixed(1) + " GB";
}

// The manual download page: the build's https address, else the link's own.
function manualDownloadAddress() {
  try {
    const url = new URL(String(CONFIG.manualDownloadUrl ?? ""));
    if (url.protocol === "https:") return url;
  } catch {
    // Not an address: keep the link's own.
  }
  try {
    return new URL($("s-update-manual").href);
  } catch {
    return null;
  }
}

function knownUpdate() {
  return isPlainObject(desktopUpdates.info) ? desktopUpdates.info : null;
}

/**
 * @param {any} update the native check's update record, read defensively
 * @returns {string}
 */
function updateTitle(update) {
  if (desktopUpdates.installing) return "Installing Corvel update";
  if (update) return "Corvel " + String(update.version ?? "") + " is ready";
  if (desktopUpdates.checking) return "Checking for updates";
  if (desktopUpdates.status === "current") return "Corvel is up to date";
  if (desktopUpdates.status === "error") return "Update status unavailable";
  return "Updates are checked automatically";
}

function renderDesktopUpdate() {
  if (!IS_DESKTOP) return;
  const u = desktopUpdates;
  const update = knownUpdate();
  $("s-update-section").classList.remove("hidden");
  $("update-available-badge").classList.toggle("hidden", !update || u.installing);
  $("s-update-version").textContent = "Current version " + u.currentVersion + (u.distribution ? " · " + u.distribution : "");
  $("s-update-title").textContent = updateTitle(update);

  const check = $("s-update-check");
  check.disabled = u.checking || u.installing;
  check.textContent = u.checking ? "Checking…" : update ? "Check again" : u.status === "error" ? "Retry" : "Check";

  $("s-update-details").classList.toggle("hidden", !update && !u.installing);
  if (update) {
    $("s-update-available").textContent = "Version " + String(update.version ?? "");
    const notes = typeof update.notes === "string" ? update.notes.trim() : "";
    $("s-update-notes").textContent = notes || UPDATE_NOTES_FALLBACK;
  }

  const automatic = u.automatic === true;
  const install = $("s-update-install");
  install.classList.toggle("hidden", !automatic);
  install.disabled = u.installing || !update;
  install.textContent = u.installing ? "Installing…" : "Download and install";
  $("s-update-manual").classList.toggle("hidden", automatic || !update);
  $("local-engine-retry").disabled = u.installing || retryRunning;

  const manual = manualDownloadAddress();
  $("s-update-warning").textContent = automatic
    ? "Corvel verifies every signed update before installing it. Keep the app open while the update finishes."
    : "This package format is updated manually. Download the latest signed package from "
      + (manual ? manual.hostname : "") + ", then install it over your current copy.";
}

/**
 * @param {any} progress
 */
function renderDesktopUpdateProgress(progress) {
  if (!IS_DESKTOP) return;
  const event = isPlainObject(progress) ? progress : {};
  const phase = String(event.phase ?? "");
  const downloaded = Number(event.downloaded);
  const total = Number(event.total);
  const percent = Number.isFinite(total) && total > 0 && Number.isFinite(downloaded)
    ? Math.min(100, Math.max(0, (downloaded / total) * 100))
    : null;
  const bar = $("s-update-progress");
  const fill = $("s-update-progress-bar");
  const label = $("s-update-progress-label");
  bar.classList.toggle("hidden", phase === "error");
  bar.classList.toggle("indeterminate", percent === null && phase !== "error");
  if (percent === null) {
    bar.removeAttribute("aria-valuenow");
    fill.style.width = "";
  } else {
    bar.setAttribute("aria-valuenow", String(Math.round(percent)));
    fill.style.width = Math.round(percent) + "%";
  }
  label.classList.remove("hidden");
  if (phase === "downloading") {
    label.textContent = percent === null
      ? "Downloading " + formatUpdateBytes(downloaded)
      : "Downloading " + formatUpdateBytes(downloaded) + " of " + formatUpdateBytes(total) + " · " + Math.round(percent) + "%";
  } else if (phase === "installing") {
    label.textContent = "Update verified. Installing and restarting Corvel…";
  } else if (phase === "error") {
    label.textContent = "The update did not finish. Your current app is unchanged.";
  } else {
    label.textContent = "Preparing the signed update…";
  }
}

function hideUpdateProgress() {
  $("s-update-progress").classList.add("hidden");
  $("s-update-progress-label").classList.add("hidden");
}

async function checkDesktopUpdate({ background = false } = {}) {
  if (!IS_DESKTOP) return;
  const u = desktopUpdates;
  if (u.checking || u.installing) return;
  u.checking = true;
  u.status = "checking";
  if (!background) $("s-update-error").textContent = "";
  // What an earlier installation showed belongs to its update, not to the next check's.
  hideUpdateProgress();
  renderDesktopUpdate();
  try {
    const answer = await nativeInvoke("desktop_update_check");
    // Nothing means up to date; an answer that is not an update record is a failed check.
    if (answer !== null && answer !== undefined && !(isPlainObject(answer) && typeof answer.version === "string" && answer.version !== "")) {
      throw new Error("");
    }
    u.info = isPlainObject(answer) ? answer : null;
    u.status = u.info ? "available" : "current";
    if (u.info && typeof u.info.currentVersion === "string" && u.info.currentVersion) u.currentVersion = u.info.currentVersion;
    if (!u.info) {
      $("s-update-details").classList.add("hidden");
      hideUpdateProgress();
    }
  } catch (err) {
    u.info = null;
    u.status = "error";
    if (!background) $("s-update-error").textContent = failureText(err, "Corvel couldn’t check for updates right now. Try again shortly.");
  } finally {
    u.checking = false;
    renderDesktopUpdate();
  }
}

async function installDesktopUpdate() {
  if (!IS_DESKTOP) return;
  const u = desktopUpdates;
  if (u.automatic !== true || !knownUpdate() || u.installing) return;
  u.installing = true;
  $("s-update-error").textContent = "";
  renderDesktopUpdate();
  renderDesktopUpdateProgress({ phase: "started", downloaded: 0, total: null });
  try {
    // On success the desktop program installs the update and restarts: nothing more to do here.
    await nativeInvoke("desktop_update_install");
  } catch (err) {
    u.installing = false;
    // The check's update is used up: a new check must come before another installation.
    u.info = null;
    u.status = "error";
    $("s-update-error").textContent = failureText(err, "Corvel couldn’t install the update. Your current app is unchanged.");
    renderDesktopUpdate();
    $("s-update-progress-label").textContent = "Update not installed · current app unchanged";
  }
}

/**
 * @param {any} event the native event, unchecked
 */
function onUpdateProgress(event) {
  const payload = isPlainObject(event) && isPlainObject(event.payload) ? event.payload : {};
  if (payload.phase === "error") desktopUpdates.installing = false;
  renderDesktopUpdateProgress(payload);
  renderDesktopUpdate();
}

async function initializeDesktopUpdates() {
  const u = desktopUpdates;
  if (!IS_DESKTOP || u.initialized) return;
  u.initialized = true;
  bindDesktopUpdates();
  $("s-update-section").classList.remove("hidden");
  const manual = manualDownloadAddress();
  if (manual) $("s-update-manual").setAttribute("href", manual.href);
  try {
    const answer = await nativeInvoke("desktop_update_capabilities");
    const caps = isPlainObject(answer) ? answer : {};
    u.automatic = caps.automatic === true;
    u.distribution = caps.distribution === undefined || caps.distribution === null ? "" : String(caps.distribution);
    if (typeof caps.currentVersion === "string" && caps.currentVersion) u.currentVersion = caps.currentVersion;
  } catch {
    // Without confirmed capabilities a self-installing update is never offered.
    u.automatic = false;
  }
  const bridge = globalThis[SHELL_BRIDGE];
  if (bridge && bridge.app && typeof bridge.app.getVersion === "function") {
    try {
      const version = await bridge.app.getVersion();
      if (typeof version === "string" && version) u.currentVersion = version;
    } catch {
      // The capabilities' version (or the default) stays.
    }
  }
  try {
    u.unlisten = await nativeListen(UPDATE_PROGRESS_EVENT, onUpdateProgress);
  } catch {
    // The install call's own rejection still reports a failed installation.
  }
  renderDesktopUpdate();
  if (!u.checkedInBackground) {
    u.checkedInBackground = true;
    checkDesktopUpdate({ background: true });
  }
}

function bindDesktopUpdates() {
  $("update-available-badge").addEventListener("click", () => openSettings("account"));
  $("s-update-check").addEventListener("click", () => checkDesktopUpdate());
  $("s-update-install").addEventListener("click", () => installDesktopUpdate());
}

/* ------------------------------------------------------------------------------------------ */
/* 27. Desktop access panel   the settings page "desktop": one leased session on a project    */
/* ------------------------------------------------------------------------------------------ */

const DESKTOP_STATUS_EVENT = "corvel://desktop-control-status";
const DESKTOP_LEASE_SECONDS = 900;
// The error line's text from the last failed status check, cleared by the next one that succeeds.
let desktopStatusError = "";
// Rows of the permission grid: the name shown and the entry of the permissions report.
const DESKTOP_PERMISSION_ROWS = [
  ["Read-only project inspection", "projectProcesses"],
  ["Keep awake", "keepAwake"],
  ["Screen viewing", "screen"],
  ["Mouse & keyboard", "input"],
];

// The time left of a session: seconds below a minute, else whole minutes, both rounded up.
/**
 * @param {unknown} value
 * @returns {string}
 */
function desktopMinutes(value) {
  const seconds = typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
  return seconds < 60 ? Math.ceil(seconds) + " sec" : Math.ceil(seconds / 60) + " min";
}

// A native text that is a non-empty string, else empty text.
/**
 * @param {unknown} value
 * @returns {string}
 */
function desktopText(value) {
  return typeof value === "string" && value !== "" ? value : "";
}

// The plain text of a native rejection: its message when it has one, else the rejection itself.
/**
 * @param {any} err
 * @returns {string}
 */
function desktopRejectionText(err) {
  if (typeof err === "string") return err;
  return err && typeof err.message === "string" ? err.message : "";
}

/**
 * @param {string} key
 * @returns {Record<string, any>} the report's entry, unchecked
 */
function desktopPermissionEntry(key) {
  const report = isPlainObject(desktopControl.permissions) ? desktopControl.permissions : {};
  return isPlainObject(report[key]) ? report[key] : {};
}

function renderDesktopPermissions() {
  if (!IS_DESKTOP) return;
  $("s-desktop-permissions").innerHTML = DESKTOP_PERMISSION_ROWS.map(([name, key]) => {
    const entry = desktopPermissionEntry(key);
    const available = entry.implemented === true;
    const detail = desktopText(entry.detail) || (available ? "Available during an approved lease." : "Not available in this release.");
    return `<div class="permission-entry${available ? " available" : ""}"><span class="permission-dot"></span>`
      + `<span class="permission-name">${esc(name)}</span><span class="permission-detail">${esc(detail)}</span></div>`;
  }).join("");
  const active = desktopSessionActive();
  for (const [id, key] of [["s-desktop-screen-permission", "screen"], ["s-desktop-input-permission", "input"]]) {
    const entry = desktopPermissionEntry(key);
    $(id).classList.toggle("hidden", !(active && entry.implemented === true && entry.status !== "granted"));
  }
}

function renderDesktopControl() {
  if (!IS_DESKTOP) return;
  const status = isPlainObject(desktopControl.status) ? desktopControl.status : {};
  const active = status.active === true;
  // The stop of a signed-out user's session is not the next user's doing: its message is not
  // shown until a session is on again.
  if (active) desktopControl.quietStop = false;
  const message = active
    ? desktopText(status.projectRoot) || "One project is selected."
    : (desktopControl.quietStop ? "" : desktopText(status.message)) || "Desktop access is off. Corvel cannot inspect or control this computer.";
  const facts = active
    ? `<p class="desktop-status-meta">${esc(desktopMinutes(status.remainingSeconds) + " remaining")} · Approval required every time · `
      + `${status.keepAwakeActive === true ? "Staying awake" : "Normal sleep settings"}</p>`
    : "";
  $("s-desktop-status").innerHTML = `<div class="desktop-status-card${active ? " active" : ""}">`
    + `<div class="desktop-status-head">${iconSvg(active ? "circle-check" : "laptop")}`
    + `<span>${active ? "Desktop access is on" : "Desktop access is off"}</span></div>`
    + `<p class="desktop-status-meta">${esc(message)}</p>${facts}</div>`;
  $("s-desktop-start").classList.toggle("hidden", active);
  $("s-desktop-stop").classList.toggle("hidden", !active);
  // A session that has ended cannot serve the next message.
  if (!active && tools.desktopControl) {
    tools.desktopControl = false;
    renderDesktopControlChip();
  }
  renderDesktopPermissions();
}

async function refreshDesktopControl() {
  if (!IS_DESKTOP) return null;
  const scope = sessionScope();
  try {
    const status = await nativeInvoke("desktop_control_status");
    if (!scope.live) return null;
    desktopControl.status = isPlainObject(status) ? status : null;
    if (desktopStatusError !== "" && $("s-desktop-error").textContent === desktopStatusError) $("s-desktop-error").textContent = "";
    desktopStatusError = "";
    renderDesktopControl();
    return desktopControl.status;
  } catch (err) {
    if (!scope.live) return null;
    desktopStatusError = failureText(err, "Couldn't check desktop access.");
    $("s-desktop-error").textContent = desktopStatusError;
    return null;
  }
}

// Starts a session (the desktop program asks for the project folder first). A permissions report
// that cannot be read after a successful start does not undo the start: the session runs, so
// its status is kept, drawn and given, and the report's failure shows on its own.
// The starts still waiting for the desktop program (its folder picker may be open), each with the
// session scope it began in.
const desktopStartsPending = new Set();

// Whether a start of a signed-out user is still waiting: until it answers (and is stopped), the
// status events of its session are not the current user's.
function lateDesktopStartPending() {
  return [...desktopStartsPending].some((start) => !start.scope.live);
}

async function startDesktopControl() {
  if (!IS_DESKTOP) return null;
  const button = $("s-desktop-start");
  button.disabled = true;
  $("s-desktop-error").textContent = "";
  const start = { scope: sessionScope() };
  desktopStartsPending.add(start);
  const current = () => start.scope.live;
  try {
    let status;
    try {
      status = await nativeInvoke("desktop_control_start", { leaseSeconds: DESKTOP_LEASE_SECONDS });
    } catch (err) {
      // A closed folder picker is the user's choice, not an error.
      if (current() && !/no project folder was selected/i.test(desktopRejectionText(err))) {
        $("s-desktop-error").textContent = failureText(err, "Desktop access didn't start.");
      }
      return null;
    } finally {
      desktopStartsPending.delete(start);
    }
    if (!current()) {
      // Started for a user who has signed out since: ended at once, never drawn or used.
      nativeInvoke("desktop_control_stop").catch(() => {});
      return null;
    }
    desktopControl.status = isPlainObject(status) ? status : null;
    try {
      const permissions = await nativeInvoke("desktop_control_permissions");
      if (!current()) return null;
      desktopControl.permissions = isPlainObject(permissions) ? permissions : null;
    } catch (err) {
      if (!current()) return null;
      $("s-desktop-error").textContent = failureText(err, "Couldn't check desktop access.");
    }
    renderDesktopControl();
    return desktopControl.status;
  } finally {
    button.disabled = false;
  }
}

/**
 * @param {string} kind "screen" or "input"
 */
async function requestDesktopPermission(kind) {
  if (!IS_DESKTOP || (kind !== "screen" && kind !== "input") || !desktopSessionActive()) return;
  const screen = kind === "screen";
  const button = $(screen ? "s-desktop-screen-permission" : "s-desktop-input-permission");
  button.disabled = true;
  $("s-desktop-error").textContent = "";
  try {
    const report = await nativeInvoke(screen ? "desktop_control_request_screen_permission" : "desktop_control_request_input_permission");
    desktopControl.permissions = isPlainObject(report) ? report : null;
  } catch (err) {
    $("s-desktop-error").textContent = failureText(err, screen ? "Couldn't request screen permission." : "Couldn't request mouse and keyboard permission.");
  } finally {
    button.disabled = false;
    renderDesktopPermissions();
  }
}

async function stopDesktopControl() {
  if (!IS_DESKTOP) return;
  const button = $("s-desktop-stop");
  button.disabled = true;
  $("s-desktop-error").textContent = "";
  try {
    const status = await nativeInvoke("desktop_control_stop");
    desktopControl.status = isPlainObject(status) ? status : null;
  } catch (err) {
    $("s-desktop-error").textContent = failureText(err, "Desktop access didn't stop cleanly.");
  } finally {
    button.disabled = false;
  }
  tools.desktopControl = false;
  renderDesktopControlChip();
  renderDesktopControl();
}

// At sign-out (which stops the desktop session) the panel forgets the signed-out user's status,
// and the stop's own message is not the next user's.
function forgetDesktopControl() {
  desktopControl.status = null;
  desktopControl.quietStop = true;
  renderDesktopControl();
}
onSessionEnd(() => {
  if (IS_DESKTOP) nativeInvoke("desktop_control_stop").catch(() => {});
});
onSessionEnd(forgetDesktopControl);

/**
 * @param {any} event the native event, unchecked
 */
function onDesktopControlStatus(event) {
  const payload = isPlainObject(event) ? event.payload : null;
  if (isPlainObject(payload) && payload.active === true && lateDesktopStartPending()) return;
  desktopControl.status = isPlainObject(payload) ? payload : null;
  renderDesktopControl();
}

async function initializeDesktopControl() {
  if (!IS_DESKTOP || desktopControl.initialized) return;
  desktopControl.initialized = true;
  bindDesktopControl();
  $("s-tab-desktop").classList.remove("hidden");
  try {
    const [permissions, status] = await Promise.all([nativeInvoke("desktop_control_permissions"), nativeInvoke("desktop_control_status")]);
    desktopControl.permissions = isPlainObject(permissions) ? permissions : null;
    desktopControl.status = isPlainObject(status) ? status : null;
  } catch (err) {
    $("s-desktop-error").textContent = failureText(err, "Native desktop access is unavailable.");
  }
  try {
    desktopControl.unlisten = await nativeListen(DESKTOP_STATUS_EVENT, onDesktopControlStatus);
  } catch {
    // Explicit status calls still keep the panel right.
  }
  renderDesktopControl();
}

function bindDesktopControl() {
  $("s-desktop-start").addEventListener("click", () => startDesktopControl());
  $("s-desktop-stop").addEventListener("click", () => stopDesktopControl());
  $("s-desktop-screen-permission").addEventListener("click", () => requestDesktopPermission("screen"));
  $("s-desktop-input-permission").addEventListener("click", () => requestDesktopPermission("input"));
}

/* ------------------------------------------------------------------------------------------ */
/* 28. Wiring and script evaluation                                                           */
/* ------------------------------------------------------------------------------------------ */

// Registered last: once every section has reset at a sign-out, the page shows the signed-out view.
onSessionEnd(() => route());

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
  watchChatRuns();
  bindCopyButtons();
  $("open-drawer").addEventListener("click", () => setDrawerOpen(true));
  $("backdrop").addEventListener("click", () => setDrawerOpen(false));
  $("new-chat").addEventListener("click", () => {
    const scope = sessionScope();
    Promise.resolve().then(newChat).catch((err) => scope.apply(() => {
      $("chat-error").textContent = failureText(err);
    }));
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
bindSignIn();
watchSignInLines();
bindChats();
bindMachinePanel();
bindComposer();
bindSettings();
bindAdministration();
bindLiveTriggers();
window.addEventListener("storage", onStoredSessionChange);
document.addEventListener("keydown", onDocumentKeydown);
drawerQuery.addEventListener("change", syncDrawer);
syncDrawer();
setInterval(monitorCorvelService, HEALTH_PROBE_INTERVAL_MS);
bootApplication();
