// The agent routes of the fake hosted API: the user's decision on a virtual-machine step, the
// stop of a virtual-machine answer, the desktop-agent run calls, and builders for the machine
// events of an answer stream and for run records.
import { frame } from "./chat-routes.mjs";

export const AGENT_DEFAULTS = {
  "POST /machines/agent/cancel": { status: 200, body: { ok: true } },
};

// "POST /chats/{chatId}/machine-actions/{actionId}/approve" (or "reject"), ids encoded.
export function decisionRoute(chatId, actionId, decision) {
  return `POST /chats/${encodeURIComponent(chatId)}/machine-actions/${encodeURIComponent(actionId)}/${decision}`;
}

export const START_RUN = "POST /desktop-agent/runs";

// A route of one run: "GET" for the poll, "POST" with "/results" or "/cancel".
export function runRoute(runId, tail = "", method = tail ? "POST" : "GET") {
  return `${method} /desktop-agent/runs/${encodeURIComponent(runId)}${tail}`;
}

// Machine events of the answer stream.
export const machine = {
  start: (actionId, patch = {}) => ({ type: "machine_action_start", actionId, kind: "command", title: "List files", command: "ls -la", ...patch }),
  output: (actionId, text, stream = "stdout") => ({ type: "machine_action_output", actionId, stream, text }),
  result: (actionId, status, patch = {}) => ({ type: "machine_action_result", actionId, status, ...patch }),
  confirm: (actionId, patch = {}) => ({ type: "machine_confirmation", actionId, kind: "command", title: "Delete the cache", explanation: "It frees space.", command: "rm -rf cache", ...patch }),
};

export function machineFrames(events) {
  return events.map(frame).join("");
}

// Run records of the desktop-agent run calls.
export const run = {
  thinking: (runId) => ({ status: 200, body: { runId, status: "thinking" } }),
  terminal: (runId, actionId, argv, patch = {}) => ({ status: 200, body: { runId, status: "action_required", action: { type: "terminal", actionId, title: "Search the project", argv, ...patch } } }),
  visual: (runId, actionId, request, patch = {}) => ({ status: 200, body: { runId, status: "action_required", action: { type: "visual", actionId, request, ...patch } } }),
  complete: (runId, text) => ({ status: 200, body: { runId, status: "complete", text } }),
  cancelled: (runId) => ({ status: 200, body: { runId, status: "cancelled" } }),
  failed: (runId, error) => ({ status: 200, body: { runId, status: "failed", error } }),
  body: (body) => ({ status: 200, body }),
};
