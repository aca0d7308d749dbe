// A stand-in for the hosted service, for trying the window on a machine without it: the page
// tests' fake API (tests/web/lib/fake-api.mjs) on 127.0.0.1 with a small scripted conversation.
// Any e-mail and password sign in (or sign up); every message is answered with a streamed
// markdown text; projects, the usage report, the authenticator settings, the password reset (its
// code is shown on the page and printed here, as no e-mail is sent) and the desktop's Google and
// Apple sign-in (a device flow) answer as the hosted service would. A device sign-in waits until
// it is approved here: a line on standard input (Enter in the terminal of scripts/try.sh) or a
// POST of /try/approve approves every waiting request. Everything lives in memory and is gone
// when the process ends.
//
//   node scripts/try-service.mjs <port>      (0: any free port; "ready" names the one taken)
//
// Prints "ready <origin>" once it listens, or "in-use <port>" when another process holds the
// port; ends on SIGINT or SIGTERM.
import { createInterface } from "node:readline";
import { FakeApi } from "../tests/web/lib/fake-api.mjs";

const port = Number(process.argv[2]);
if (process.argv.length !== 3 || !Number.isInteger(port) || port < 0 || port > 65535) {
  console.error("usage: node scripts/try-service.mjs <port> (0: any free port)");
  process.exit(2);
}

const ACCESS = "try-access";
const REFRESH = "try-refresh";
let user = null;
const GRANTED = 15;
let credits = GRANTED;
const activity = [];
const chats = [];
const messages = new Map();
const projects = [];
let mfa = { available: true, enabled: false, recoveryCodesRemaining: 0, currentSessionVerified: true };
let mfaSetup = false;
const deviceRequests = new Map();
let nextId = 1;
const startedAt = new Date().toISOString();

const signedIn = (entry) => user && entry.headers.authorization === "Bearer " + ACCESS;
const unauthorized = { status: 401, body: { error: { code: "unauthorized", message: "Sign in again." } } };
const refused = (code, message) => ({ status: 400, body: { error: { code, message } } });
const bodyOf = (entry) => (entry.body && typeof entry.body === "object" ? entry.body : {});
const text = (value) => (typeof value === "string" ? value.trim() : "");
// A route that needs the session.
const authed = (handler) => (entry) => (signedIn(entry) ? handler(entry, bodyOf(entry)) : unauthorized);
const entitlement = () => ({ isPro: false, freeMessagesRemaining: credits });
const session = () => ({ status: 200, body: { accessToken: ACCESS, refreshToken: REFRESH, user, entitlement: entitlement() } });
const now = () => new Date().toISOString();

function signIn(entry) {
  const body = bodyOf(entry);
  const email = text(body.email) || "you@example.com";
  const displayName = text(body.displayName) || email.split("@")[0];
  user = { id: "u_try", email, emailVerified: true, displayName, isAdmin: false, hasPassword: true };
  return session();
}

function answerText(question) {
  return [
    "## Trying Corvel",
    "",
    `You asked: *${question.replace(/[*\n]/g, " ").slice(0, 120)}*. This answer comes from a stand-in service on this machine, streamed piece by piece as the hosted service would send it.`,
    "",
    "1. Sign in with **any** e-mail and password.",
    "",
    "2. Ask anything: each message gets this same answer.",
    "",
    "3. Open the settings with the gear icon to look around.",
    "",
    "Inline `code`, a block of code and a [link](https://example.com/) render too:",
    "",
    "```sh",
    "scripts/try.sh",
    "```",
    "",
  ].join("\n");
}

// The answer as server-sent frames: the user message, then the text in small pieces.
function streamAnswer(chatId, question) {
  const userMessage = { id: "m" + nextId++, role: "user", content: question, status: "complete", createdAt: now() };
  const answerId = "m" + nextId++;
  const text = answerText(question);
  const frame = (event) => ({ data: "data: " + JSON.stringify(event) + "\n\n", delay: 30 });
  const pieces = [frame({ type: "user_message", message: userMessage }), frame({ type: "assistant_start", messageId: answerId })];
  for (let at = 0; at < text.length; at += 12) pieces.push(frame({ type: "delta", text: text.slice(at, at + 12) }));
  if (credits > 0) {
    credits -= 1;
    activity.unshift({ amount: -1, reason: "Answer", kind: "message", createdAt: now() });
  }
  const council = { requested: true, participants: 8, reviewParticipants: 8, draftAverageRating: 9.1 };
  pieces.push(frame({ type: "done", council, entitlement: entitlement() }));
  const list = messages.get(chatId);
  list.push(userMessage, { id: answerId, role: "assistant", content: text, status: "complete", council, createdAt: now() });
  const chat = chats.find((c) => c.id === chatId);
  chat.preview = "Trying Corvel";
  if (!chat.title) chat.title = question.slice(0, 60);
  return { status: 200, headers: { "content-type": "text/event-stream" }, stream: pieces };
}

function chatCount(projectId) {
  return chats.filter((chat) => chat.projectId === projectId).length;
}

function addChat(projectId = null) {
  const chat = { id: "try-" + nextId++, title: null, preview: null, projectId, updatedAt: now() };
  chats.unshift(chat);
  messages.set(chat.id, []);
  api.on(`GET /chats/${chat.id}/messages`, (entry) => (signedIn(entry)
    ? { status: 200, body: { messages: messages.get(chat.id), page: { before: null, hasMore: false } } }
    : unauthorized));
  api.on(`POST /chats/${chat.id}/messages`, (entry) => {
    if (!signedIn(entry)) return unauthorized;
    const content = entry.body && typeof entry.body.content === "string" ? entry.body.content : "";
    return streamAnswer(chat.id, content.trim() || "(an empty message)");
  });
  const project = projects.find((p) => p.id === projectId);
  if (project) project.chatCount = chatCount(projectId);
  return chat;
}

const COLORS = ["blue", "violet", "teal", "amber", "rose", "slate"];

function projectFields(body) {
  const name = text(body.name);
  if (!name) return null;
  return {
    name: name.slice(0, 80),
    description: text(body.description) || null,
    instructions: text(body.instructions) || null,
    color: COLORS.includes(body.color) ? body.color : "blue",
  };
}

function addProject(body) {
  const fields = projectFields(body);
  if (!fields) return refused("invalid_project", "Give the project a name.");
  const project = { id: "p-" + nextId++, ...fields, chatCount: 0, archived: false, updatedAt: now() };
  projects.unshift(project);
  api.on(`PATCH /projects/${project.id}`, authed((entry, changes) => {
    const changed = projectFields(changes);
    if (!changed) return refused("invalid_project", "Give the project a name.");
    Object.assign(project, changed, { updatedAt: now() });
    return { status: 200, body: { project } };
  }));
  api.on(`DELETE /projects/${project.id}`, authed(() => {
    const at = projects.indexOf(project);
    if (at >= 0) projects.splice(at, 1);
    for (const chat of chats) if (chat.projectId === project.id) chat.projectId = null;
    return { status: 204 };
  }));
  return { status: 200, body: { project } };
}

function usage() {
  return {
    credits: { unit: "answer", unlimited: false, balance: credits, granted: GRANTED, spent: GRANTED - credits, purchasable: false },
    activity: [...activity, { amount: GRANTED, reason: "Included answer credits", kind: "grant", createdAt: startedAt }],
  };
}

// The authenticator: any six digits count as the current code.
const sixDigits = (value) => /^\d{6}$/.test(text(value));
const recoveryCodes = () => Array.from({ length: 8 }, (_, i) => `try-${String(i + 1).padStart(2, "0")}-${String(nextId++).padStart(4, "0")}`);
const wrongCode = refused("invalid_code", "That code didn't work. Any six digits work in the try-out.");

function mfaRoutes() {
  api.on("GET /auth/mfa/status", authed(() => ({ status: 200, body: mfa })));
  api.on("POST /auth/mfa/setup", authed(() => {
    mfaSetup = true;
    return { status: 200, body: { secret: "TRYOUT2345ABCDEF", otpauthUrl: "otpauth://totp/Corvel:try?secret=TRYOUT2345ABCDEF" } };
  }));
  api.on("POST /auth/mfa/enable", authed((entry, body) => {
    if (!mfaSetup || !sixDigits(body.code)) return wrongCode;
    mfaSetup = false;
    const codes = recoveryCodes();
    mfa = { available: true, enabled: true, recoveryCodesRemaining: codes.length, currentSessionVerified: true };
    return { status: 200, body: { recoveryCodes: codes } };
  }));
  api.on("POST /auth/mfa/recovery-codes", authed((entry, body) => {
    if (!mfa.enabled || !sixDigits(body.code)) return wrongCode;
    const codes = recoveryCodes();
    mfa = { ...mfa, recoveryCodesRemaining: codes.length };
    return { status: 200, body: { recoveryCodes: codes } };
  }));
  api.on("POST /auth/mfa/disable", authed((entry, body) => {
    if (!mfa.enabled || !text(body.code)) return wrongCode;
    mfa = { available: true, enabled: false, recoveryCodesRemaining: 0, currentSessionVerified: true };
    return { status: 200, body: { ok: true } };
  }));
}

// The password reset: the code that an e-mail would bring comes back in the answer (the page
// shows it) and is printed here; the new password is any, as every password signs in.
const resetCodes = new Map();
function resetRoutes() {
  api.on("POST /auth/password/forgot", (entry) => {
    const email = text(bodyOf(entry).email).toLowerCase();
    if (!email) return refused("invalid_email", "Enter your email.");
    const code = String(100000 + nextId++);
    resetCodes.set(email, code);
    console.log(`password reset code for ${email}: ${code}`);
    return { status: 200, body: { ok: true, devCode: code } };
  });
  api.on("POST /auth/password/reset", (entry) => {
    const body = bodyOf(entry);
    const email = text(body.email).toLowerCase();
    if (!resetCodes.has(email) || resetCodes.get(email) !== text(body.code)) {
      return refused("invalid_code", "That code didn't work. Use the code shown above.");
    }
    if (!text(body.password)) return refused("invalid_password", "Choose a new password.");
    resetCodes.delete(email);
    return { status: 200, body: { ok: true } };
  });
}

// The desktop's browser sign-in: the window opens the approval address in the browser (the
// try-out has no approval page there) and polls until the request is approved here.
function deviceRoutes() {
  api.on("POST /auth/device/start", (entry) => {
    const requestId = "try-request-" + nextId++;
    const deviceSecret = "try-secret-" + nextId++;
    deviceRequests.set(requestId, { deviceSecret, approved: false });
    console.log(`device sign-in ${requestId} waits for approval: ${approvalHint()}`);
    return {
      status: 200,
      body: { requestId, deviceSecret, verificationUrl: `${api.origin.replace(/^http:/, "https:")}/try/device?request=${requestId}`, expiresIn: 600, pollInterval: 2 },
    };
  });
  api.on("POST /auth/device/token", (entry) => {
    const body = bodyOf(entry);
    const request = deviceRequests.get(body.requestId);
    if (!request || request.deviceSecret !== body.deviceSecret || !text(body.codeVerifier)) {
      return refused("invalid_request", "This sign-in request is not known. Try again.");
    }
    if (!request.approved) return { status: 202, body: { status: "pending" } };
    deviceRequests.delete(body.requestId);
    user = { id: "u_try", email: "browser@example.com", emailVerified: true, displayName: "Browser sign-in", isAdmin: false, hasPassword: false };
    return session();
  });
  api.on("POST /try/approve", () => ({ status: 200, body: { approved: approveWaiting() } }));
}

function approveWaiting() {
  let approved = 0;
  for (const [id, request] of deviceRequests) {
    if (request.approved) continue;
    request.approved = true;
    approved += 1;
    console.log(`device sign-in ${id} approved`);
  }
  return approved;
}

const api = new FakeApi();
api.on("POST /auth/email/login", signIn);
api.on("POST /auth/email/signup", signIn);
api.on("GET /auth/me", (entry) => (signedIn(entry) ? { status: 200, body: { user, entitlement: entitlement() } } : unauthorized));
api.on("POST /auth/refresh", (entry) => (user && entry.body && entry.body.refreshToken === REFRESH ? session() : unauthorized));
api.on("POST /auth/logout", () => { user = null; return { status: 204 }; });
api.on("GET /chats", (entry) => (signedIn(entry) ? { status: 200, body: { chats } } : unauthorized));
api.on("POST /chats", authed((entry, body) => ({ status: 200, body: { chat: addChat(typeof body.projectId === "string" ? body.projectId : null) } })));
api.on("GET /projects", authed(() => ({ status: 200, body: { projects } })));
api.on("POST /projects", authed((entry, body) => addProject(body)));
api.on("PATCH /auth/me", authed((entry, body) => {
  user = { ...user, displayName: text(body.displayName) || user.displayName };
  return { status: 200, body: { user } };
}));
api.on("DELETE /auth/me", authed(() => {
  user = null;
  return { status: 204 };
}));
api.on("GET /billing/usage", authed(() => ({ status: 200, body: usage() })));
mfaRoutes();
resetRoutes();
deviceRoutes();

const approvalHint = () => (process.stdin.isTTY
  ? "press Enter in this terminal to approve it"
  : `approve it with: curl -X POST ${api.origin}/try/approve`);

try {
  await api.start(port);
} catch (error) {
  console.log(error.code === "EADDRINUSE" ? "in-use " + port : "error " + error.message);
  process.exit(1);
}
console.log("ready " + api.origin);
createInterface({ input: process.stdin }).on("line", () => {
  if (!approveWaiting()) console.log("no device sign-in waits for approval");
});
const stop = async () => {
  await api.stop();
  process.exit(0);
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
