// The desktop program behind the fake bridge (fake-bridge.mjs): the native side the page's
// commands reach. Its commands are answered from a table, changeable between steps; each entry
// is an envelope, a function of the call's arguments giving one, or HOLD, which keeps the call
// open until release(). A command without an entry answers {ok: true, value: null}.

import { waitUntil } from "./wait.mjs";

// The table entry that keeps a call open until the test releases it.
export const HOLD = Symbol("hold");

export function desktopProgram(answers = {}) {
  const held = new Map();
  return {
    answers,
    // The envelope for one call, as the bridge hands it on (pass as `bridge` to openPage).
    answer(cmd, args) {
      const script = answers[cmd];
      if (script === HOLD) return new Promise((resolve) => { held.set(cmd, [...(held.get(cmd) || []), resolve]); });
      if (typeof script === "function") return script(args);
      return script ?? { ok: true, value: null };
    },
    // How many calls of `cmd` are being held open.
    held: (cmd) => (held.get(cmd) || []).length,
    // Answers every held call of `cmd` with `envelope`, once one is held: a call the page shows it
    // is making may not have reached this side yet.
    async release(cmd, envelope) {
      await waitUntil(() => (held.get(cmd) || []).length, "a held call of " + cmd);
      for (const resolve of held.get(cmd) || []) resolve(envelope);
      held.delete(cmd);
    },
  };
}
