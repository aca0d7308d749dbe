// How long any wait of the harness and the tests may take before it gives up: far above any real
// wait (a busy 2-core machine included), so that only a condition that never comes fails a test,
// and then with what it waited for.
import { setTimeout as delay } from "node:timers/promises";

export const WAIT_LIMIT_MS = 120000;

// Polls `condition` every `pollMs` until it answers a truthy value, which it resolves with.
export async function waitUntil(condition, what, { pollMs = 20, limitMs = WAIT_LIMIT_MS } = {}) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out after ${limitMs} ms waiting for ${what}`);
    await delay(pollMs);
  }
}
