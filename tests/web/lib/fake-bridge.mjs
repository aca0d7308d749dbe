// The desktop bridge for page tests: the shell's real bridge script (platform/shell/bridge.js)
// over a stub transport, so the page meets exactly what the window gives it.
//
// The stub transport is the WebKit script-message handler "corvel": it answers the shell's own
// event registrations in the page, and hands every other command to node, where the test's
// `answer(cmd, args)` gives {ok: true, value} or {ok: false, error}.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { TOP } from "./assets.mjs";

const REAL_BRIDGE = join(TOP, "platform/shell/bridge.js");

export function bridgeScript() {
  return readFileSync(REAL_BRIDGE, "utf8");
}

const TRANSPORT = `(() => {
  const listeners = new Map();
  let nextHandler = 1;
  let nextEvent = 1;
  const reply = (envelope) => Promise.resolve(JSON.stringify(envelope));
  function postMessage(text) {
    const call = JSON.parse(text);
    if (call.cmd === "event:listen") {
      const id = nextHandler++;
      if (!listeners.has(call.args.event)) listeners.set(call.args.event, new Set());
      listeners.get(call.args.event).add(id);
      return reply({ ok: true, value: id });
    }
    if (call.cmd === "event:unlisten") {
      const ids = listeners.get(call.args.event);
      if (ids) ids.delete(call.args.handler);
      return reply({ ok: true, value: null });
    }
    return window.__corvelTestBridge({ cmd: call.cmd, args: call.args }).then((envelope) => JSON.stringify(envelope));
  }
  window.webkit = { messageHandlers: { corvel: { postMessage } } };
  // A native event as the shell sends it, for the listeners registered for it.
  window.__corvelTestEmit = (event, payload) => {
    const ids = [...(listeners.get(event) || [])];
    window.__CORVEL_INTERNALS__.deliver({ event, id: nextEvent++, payload }, ids);
    return ids.length;
  };
})();`;

// Installs the bridge on every page of the context; returns the list of calls it receives.
export async function installFakeBridge(context, answer = () => ({ ok: true, value: null })) {
  const calls = [];
  await context.exposeFunction("__corvelTestBridge", async (message) => {
    calls.push({ cmd: message.cmd, args: message.args });
    return answer(message.cmd, message.args);
  });
  await context.addInitScript({ content: TRANSPORT + "\n" + bridgeScript() });
  return calls;
}

// Sends a native event to the page; resolves to the number of listeners that received it.
export function emitNative(page, event, payload) {
  return page.evaluate(([name, value]) => window.__corvelTestEmit(name, value), [event, payload]);
}
