// A stand-in for the hosted service, for trying the window on a machine without it: the page
// tests' fake API (tests/web/lib/fake-api.mjs) on 127.0.0.1 with a small scripted conversation.
// Any e-mail and password sign in (or sign up); every message is answered with a streamed
// markdown text. Everything lives in memory and is gone when the process ends.
//
//   node scripts/try-service.mjs <port>
//
// Prints "ready <origin>" once it listens; ends on SIGINT or SIGTERM.
import { FakeApi } from "../tests/web/lib/fake-api.mjs";

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port < 1 || port > 65535) {
  console.error("usage: node scripts/try-service.mjs <port>");
  process.exit(2);
}

const ACCESS = "try-access";
const REFRESH = "try-refresh";
let user = null;
let credits = 15;
const chats = [];
const messages = new Map();
let nextId = 1;

const signedIn = (entry) => user && entry.headers.authorization === "Bearer " + ACCESS;
const unauthorized = { status: 401, body: { error: { code: "unauthorized", message: "Sign in again." } } };
const entitlement = () => ({ isPro: false, freeMessagesRemaining: credits });
const session = () => ({ status: 200, body: { accessToken: ACCESS, refreshToken: REFRESH, user, entitlement: entitlement() } });
const now = () => new Date().toISOString();

function signIn(entry) {
  const body = entry.body && typeof entry.body === "object" ? entry.body : {};
  const email = typeof body.email === "string" && body.email.trim() ? body.email.trim() : "you@example.com";
  const displayName = typeof body.displayName === "string" && body.displayName.trim() ? body.displayName.trim() : email.split("@")[0];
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
  credits = Math.max(0, credits - 1);
  const council = { requested: true, participants: 8, reviewParticipants: 8, draftAverageRating: 9.1 };
  pieces.push(frame({ type: "done", council, entitlement: entitlement() }));
  const list = messages.get(chatId);
  list.push(userMessage, { id: answerId, role: "assistant", content: text, status: "complete", council, createdAt: now() });
  const chat = chats.find((c) => c.id === chatId);
  chat.preview = "Trying Corvel";
  if (!chat.title) chat.title = question.slice(0, 60);
  return { status: 200, headers: { "content-type": "text/event-stream" }, stream: pieces };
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
  return chat;
}

const api = new FakeApi();
api.on("POST /auth/email/login", signIn);
api.on("POST /auth/email/signup", signIn);
api.on("GET /auth/me", (entry) => (signedIn(entry) ? { status: 200, body: { user, entitlement: entitlement() } } : unauthorized));
api.on("POST /auth/refresh", (entry) => (user && entry.body && entry.body.refreshToken === REFRESH ? session() : unauthorized));
api.on("POST /auth/logout", () => { user = null; return { status: 204 }; });
api.on("GET /chats", (entry) => (signedIn(entry) ? { status: 200, body: { chats } } : unauthorized));
api.on("POST /chats", (entry) => (signedIn(entry) ? { status: 200, body: { chat: addChat(entry.body && entry.body.projectId) } } : unauthorized));

await api.start(port);
console.log("ready " + api.origin);
const stop = async () => {
  await api.stop();
  process.exit(0);
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
