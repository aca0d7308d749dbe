// The desktop bridge for page tests: the shell's real bridge script over a stub transport, so
// the page meets exactly what the window gives it. Until the shell's script exists, a stand-in
// of the same shape is loaded instead (bridge-stand-in.js).
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { TOP } from "./assets.mjs";

const REAL_BRIDGE = join(TOP, "platform/shell/bridge.js");
const STAND_IN = new URL("./bridge-stand-in.js", import.meta.url);

export function bridgeScript() {
  return existsSync(REAL_BRIDGE) ? readFileSync(REAL_BRIDGE, "utf8") : readFileSync(STAND_IN, "utf8");
}

// Stub transport: the WebKit script-message handler, answered by node through an exposed
// function. `answer(cmd, args)` returns {ok: true, value} or {ok: false, error}.
const TRANSPORT = `(() => {
  const post = (message) => window.__corvelTestBridge(message);
  window.webkit = { messageHandlers: { corvel: { postMessage: post } } };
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
