// The live event stream and the provider and device sign-in routes on the fake hosted API.
// GET /events answers by default with an open stream that says nothing (a signed-in page that
// is connected and quiet); a test pushes frames to it with `api.push(EVENTS, liveFrame(...))`,
// cuts it with `api.drop(EVENTS)` and ends it with `api.end(EVENTS)`.
export const EVENTS = "GET /events";

export const LIVE_DEFAULTS = {
  [EVENTS]: { status: 200, open: true, stream: [] },
};

// A stream script that stays open after the given frames.
export function openStream(frames = []) {
  return { status: 200, open: true, stream: frames.map((data) => ({ data })) };
}

// One frame of the live stream: "id:", "event:" and "data:" lines, then an empty line.
export function liveFrame({ id, event, data }) {
  const lines = [];
  if (id !== undefined) lines.push("id: " + id);
  if (event !== undefined) lines.push("event: " + event);
  if (data !== undefined) lines.push("data: " + (typeof data === "string" ? data : JSON.stringify(data)));
  return lines.join("\n") + "\n\n";
}

// The answer of POST /auth/device/start.
export function deviceStart(patch = {}) {
  return {
    status: 200,
    body: { requestId: "req_1", deviceSecret: "secret_1", verificationUrl: "https://corvel.test/device/approve?request=req_1", ...patch },
  };
}

export const DEVICE_PENDING = { status: 202, body: { status: "pending" } };
