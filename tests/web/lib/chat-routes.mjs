// The chat service's routes on the fake hosted API: the standing answers of a signed-in page
// with nothing in it yet (loaded into the fake API's defaults), and helpers that script chats,
// message pages and answer streams for one test.
export const CHAT_DEFAULTS = {
  "GET /chats": { status: 200, body: { chats: [] } },
  "GET /projects": { status: 200, body: { projects: [] } },
  "GET /modes": { status: 200, body: { modes: [] } },
};

// One server-sent frame of an answer event.
export function frame(event) {
  return "data: " + (typeof event === "string" ? event : JSON.stringify(event)) + "\n\n";
}

// A stream script: the frames of the events, each piece `delay` ms after the previous one.
export function answerStream(events, { delay = 0, status = 200 } = {}) {
  return { status, stream: events.map((event) => ({ data: frame(event), delay })) };
}

// The bytes of a text cut into pieces at the given byte offsets (which may split a character).
export function splitBytes(text, offsets) {
  const bytes = Buffer.from(text, "utf8");
  const cuts = [0, ...offsets.filter((n) => n > 0 && n < bytes.length).sort((a, b) => a - b), bytes.length];
  const pieces = [];
  for (let i = 0; i + 1 < cuts.length; i++) if (cuts[i + 1] > cuts[i]) pieces.push(bytes.subarray(cuts[i], cuts[i + 1]));
  return pieces;
}

export function chatRecord(id, patch = {}) {
  return { id, title: "Chat " + id, preview: null, projectId: null, ...patch };
}

export function projectRecord(id, patch = {}) {
  return { id, name: "Project " + id, description: null, instructions: null, color: "blue", archived: false, updatedAt: "2026-01-01T00:00:00Z", ...patch };
}

export function messagePage(messages, page = { before: null, hasMore: false }, extra = {}) {
  return { status: 200, body: { messages, page, ...extra } };
}

// A chat of twelve messages, every other one a long answer (48 short paragraphs and a code block,
// over 4 KiB each), for the transcript's handling of answers far out of view.
export function longAnswer(n) {
  return Array.from({ length: 48 }, (_, i) => `Paragraph ${i} of answer ${n}, with **words** and \`code\` enough to fill a line or two of the transcript.`)
    .join("\n\n") + "\n\n```js\nconst answer = " + n + ";\n```";
}
export const LONG_ANSWERS_CHAT = Array.from({ length: 12 }, (_, i) => ({ id: "m" + i, role: i % 2 ? "assistant" : "user", content: i % 2 ? longAnswer(i) : `Question ${i}`, status: "complete" }));
