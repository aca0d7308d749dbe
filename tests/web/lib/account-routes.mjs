// Answers of the hosted API's account, security, device and administration endpoints, scripted
// onto a FakeApi; a test overrides any of them with on()/once().
import { USER } from "./fake-api.mjs";
import { chatRecord, messagePage } from "./chat-routes.mjs";

export const ADMIN = { ...USER, id: "u_admin", email: "root@example.com", isAdmin: true };

export const USAGE = {
  credits: { unit: "answer", unlimited: false, balance: 12, granted: 20, spent: 8, purchasable: false },
  activity: [
    { amount: 20, reason: "Welcome grant", kind: "grant", createdAt: "2026-12-01T09:05:00Z" },
    { amount: -1, reason: "", kind: "answer", createdAt: "2026-12-02T10:30:00Z" },
  ],
};

export const MFA_OFF = { available: true, enabled: false, recoveryCodesRemaining: 0, currentSessionVerified: false };
export const MFA_ON = { available: true, enabled: true, recoveryCodesRemaining: 8, currentSessionVerified: true };

const minutesAgo = (m) => new Date(Date.now() - m * 60000).toISOString();

export function adminAccounts() {
  return {
    stats: { total: 3, verified: 2, pro: 1, activeToday: 1, activeThisWeek: 2 },
    accounts: [
      { id: "u_1", email: "ada@example.com", isAdmin: false, banned: false, emailVerified: true, plan: "pro", signIn: "email", chats: 4, messages: 31, openReports: 1, lastActive: minutesAgo(59), joined: minutesAgo(1440 * 3) },
      { id: "u_2", email: "", isAdmin: false, banned: true, emailVerified: true, plan: "free", signIn: "google", chats: 0, messages: 0, openReports: 0, lastActive: null, joined: minutesAgo(60) },
      { id: "u_3", email: "boss@example.com", isAdmin: true, banned: false, emailVerified: false, plan: "free", signIn: "email", chats: 1, messages: 2, openReports: 0, lastActive: minutesAgo(1439), joined: "not a date" },
    ],
  };
}

export function accountChats() {
  return {
    user: { email: "ada@example.com", createdAt: minutesAgo(1440 * 3), displayName: "Ada" },
    chats: [
      { id: "c_1", title: "Travel plans", messages: 6, updated_at: minutesAgo(5), reports: 1 },
      { id: "c_2", title: "", messages: 1, updated_at: minutesAgo(0), reports: 0 },
    ],
  };
}

export function accountChat(reportStatus = "open") {
  return {
    messages: [
      { role: "user", created_at: minutesAgo(6), content: "How do I **pack** <b>light</b>?" },
      { role: "assistant", created_at: minutesAgo(5), content: "Roll your clothes.", report_id: "r_9", report_status: reportStatus, report_reason: "privacy", report_details: "Mentions my address" },
    ],
  };
}

export function models(patch = {}) {
  return {
    serving: "corvel-base", enabled: true, pollMinutes: 30, winThreshold: 55, readiness: { have: 3, need: 10 },
    models: [
      { id: "m1", modelId: "cv-7", baseModel: "base-a", status: "proposed", winRate: 61, incumbent: "corvel-base", trainingExamples: 900, verdict: "Clearer and shorter.", error: null },
      { id: "m2", modelId: "cv-6", baseModel: "base-a", status: "released", winRate: null, incumbent: null, trainingExamples: 700, verdict: "{\"raw\":1}", error: null },
      { id: "m3", modelId: "", baseModel: "base-b", status: "failed", trainingExamples: "x", error: "Out of <memory>" },
    ],
    ...patch,
  };
}

export function sentinel() {
  return {
    running: true, startedAt: minutesAgo(120), cycles: 48, intervalSeconds: 150,
    lastAssessment: { status: "watch", summary: "Latency is creeping up.", concerns: [{ title: "Slow answers", why: "p95 doubled.", action: "Add a worker." }], model: "analyst-1", at: minutesAgo(3) },
    lastReport: { metrics: { requests: 1200, windowMinutes: 15, p95Ms: 840, errors5xx: 2, rateLimited429: 0 }, live: { connections: 17 } },
    findings: [
      { title: "Disk filling", severity: "critical", area: "storage", first_seen: minutesAgo(30), detail: "82% used", resolved_at: null },
      { title: "Old warning", severity: "warn", area: "api", first_seen: minutesAgo(300), detail: "gone", resolved_at: minutesAgo(10) },
    ],
  };
}

// A signed-in account (USER unless given) with the standing answers of these endpoints.
export function scriptAccount(api, { user = USER, entitlement = { isPro: false, freeMessagesRemaining: 9 }, mfa = MFA_OFF } = {}) {
  api.on("GET /auth/me", { status: 200, body: { user, entitlement } });
  api.on("GET /billing/usage", { status: 200, body: USAGE });
  api.on("GET /auth/mfa/status", { status: 200, body: mfa });
  api.on("GET /auth/admin/accounts", { status: 200, body: adminAccounts() });
  api.on("GET /auth/admin/accounts/u_1/chats", { status: 200, body: accountChats() });
  api.on("GET /auth/admin/accounts/u_1/chats/c_1", { status: 200, body: accountChat() });
  api.on("GET /auth/admin/models", { status: 200, body: models() });
  api.on("GET /auth/admin/sentinel", { status: 200, body: sentinel() });
}

// The bearer token a logged request carried, or null.
export const tokenOf = (entry) => (entry.headers.authorization || "").replace(/^Bearer /, "") || null;

// Answers for each account, told apart by the bearer token: tokens maps a token to its user, who
// has one chat of their own; any other token is refused.
export function scriptAccounts(api, tokens) {
  const userOf = (entry) => tokens[tokenOf(entry)];
  const refused = { status: 401, body: { error: { code: "unauthorized", message: "Sign in again." } } };
  api.on("GET /auth/me", (entry) => (userOf(entry) ? { status: 200, body: { user: userOf(entry), entitlement: { freeMessagesRemaining: 9 } } } : refused));
  api.on("GET /chats", (entry) => (userOf(entry)
    ? { status: 200, body: { chats: [chatRecord("c_" + userOf(entry).id, { title: userOf(entry).displayName + " plans" })] } }
    : refused));
  for (const user of Object.values(tokens)) api.on(`GET /chats/c_${user.id}/messages`, messagePage([]));
}
