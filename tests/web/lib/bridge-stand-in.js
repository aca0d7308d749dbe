// Stand-in for the shell's bridge script, written against its documented shape, used only until
// platform/shell/bridge.js exists. It talks to the native side through the WebKit script-message
// handler "corvel" (postMessage resolves with the reply envelope {ok, value} / {ok: false, error})
// and defines the internal object that the page detects plus the bridge object it calls.
(() => {
  const handler = window.webkit.messageHandlers.corvel;
  const listeners = new Map();
  let nextListener = 1;

  function invoke(cmd, args = {}) {
    return Promise.resolve()
      .then(() => handler.postMessage({ kind: "invoke", cmd, args }))
      .then((reply) => {
        if (reply && reply.ok === true) return reply.value;
        if (reply && reply.ok === false) throw reply.error;
        throw "The command was not answered.";
      });
  }

  function listen(event, callback) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return Promise.resolve(() => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    });
  }

  const internals = Object.freeze({
    emit(event, payload) {
      for (const callback of [...(listeners.get(event)?.values() || [])]) {
        try { callback({ event, id: 0, payload }); } catch (err) { setTimeout(() => { throw err; }); }
      }
    },
  });

  Object.defineProperty(window, "__CORVEL_INTERNALS__", { value: internals });
  Object.defineProperty(window, "__CORVEL__", {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      app: Object.freeze({ getVersion: () => invoke("plugin:app|version") }),
    }),
  });
})();
