// Stand-in for the shell's bridge script (platform/shell/bridge.js), used only while that file is
// not in the tree. Same protocol: the page posts a JSON text {cmd, origin, args} to the WebKit
// script-message handler "corvel", whose promise resolves with a JSON envelope text
// {ok: true, value} / {ok: false, error}; a listener is registered with the command
// "event:listen" {event} (answered with a handler id) and receives {event, id, payload} when the
// shell calls __CORVEL_INTERNALS__.deliver(event, ids).
(() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__CORVEL_INTERNALS__")) return;
  const DROPPED = "The command ended without an answer.";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvel;
  const origin = String(window.origin);
  const listeners = new Map();

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!handler) { reject(DROPPED); return; }
      const text = JSON.stringify({ cmd: String(cmd), origin, args: args === undefined ? {} : args });
      handler.postMessage(text).then((reply) => {
        let envelope;
        try { envelope = JSON.parse(reply); } catch { reject(DROPPED); return; }
        if (envelope && envelope.ok === true && "value" in envelope) resolve(envelope.value);
        else if (envelope && envelope.ok === false && "error" in envelope) reject(envelope.error);
        else reject(DROPPED);
      }, () => reject(DROPPED));
    });
  }

  function listen(event, callback) {
    if (typeof callback !== "function") return Promise.reject("An event listener must be a function.");
    return invoke("event:listen", { event: String(event) }).then((id) => {
      listeners.set(id, callback);
      return () => {
        listeners.delete(id);
        return invoke("event:unlisten", { event: String(event), handler: id });
      };
    });
  }

  function deliver(event, ids) {
    for (const id of ids) {
      const callback = listeners.get(id);
      if (!callback) continue;
      try { callback({ event: event.event, id: event.id, payload: event.payload }); } catch (error) { setTimeout(() => { throw error; }, 0); }
    }
  }

  Object.defineProperty(window, "__CORVEL_INTERNALS__", { value: Object.freeze({ invoke, deliver, origin }) });
  Object.defineProperty(window, "__CORVEL__", {
    enumerable: true,
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      app: Object.freeze({ getVersion: () => invoke("app:version", {}) }),
    }),
  });
})();
