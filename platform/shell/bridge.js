// The page side of Corvel's command bridge. The shell injects this script into the top frame of
// every page before any page script runs (no frame inside a page gets it). It defines
//   window.__CORVEL_INTERNALS__  the internal object whose presence tells a page that it runs
//                                in the desktop program;
//   window.__CORVEL__            the bridge: core.invoke(name, args), event.listen(name, handler)
//                                and app.getVersion().
// Every promise settles exactly once: invoke resolves with the command's answer or rejects with
// the rejection value itself (for this program always a plain string).
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__CORVEL_INTERNALS__')) return;

  var DROPPED = 'The command ended without an answer.';
  var handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.corvel;
  var post = handler ? handler.postMessage.bind(handler) : null;
  var origin = String(window.origin);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var listeners = new Map();  // handler id (given by the shell) -> function

  function message(name, args) {
    var call = { cmd: String(name), origin: origin };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var view = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      call.bytes = Array.prototype.slice.call(view);
    } else {
      call.args = args === undefined ? {} : args;
    }
    return stringify(call);
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = message(name, args);
      } catch (error) {
        reject('The command arguments cannot be sent: ' + String(error && error.message || error));
        return;
      }
      if (!post) {
        reject(DROPPED);
        return;
      }
      post(text).then(function (reply) {
        var envelope;
        try {
          envelope = parse(reply);
        } catch (error) {
          reject(DROPPED);
          return;
        }
        if (envelope && envelope.ok === true && 'value' in envelope) resolve(envelope.value);
        else if (envelope && envelope.ok === false && 'error' in envelope) reject(envelope.error);
        else reject(DROPPED);
      }, function () {
        reject(DROPPED);
      });
    });
  }

  // Resolves to a function that removes the listener (it returns the unlisten call's promise).
  // The listener receives {event, id, payload}.
  function listen(event, callback) {
    if (typeof callback !== 'function') {
      return Promise.reject('An event listener must be a function.');
    }
    return invoke('event:listen', { event: String(event) }).then(function (id) {
      listeners.set(id, callback);
      return function unlisten() {
        listeners.delete(id);
        return invoke('event:unlisten', { event: String(event), handler: id });
      };
    });
  }

  // Called by the shell: one native event for the listeners with these ids.
  function deliver(event, ids) {
    for (var i = 0; i < ids.length; i += 1) {
      var callback = listeners.get(ids[i]);
      if (!callback) continue;
      try {
        callback({ event: event.event, id: event.id, payload: event.payload });
      } catch (error) {
        setTimeout(function () { throw error; }, 0);
      }
    }
  }

  function getVersion() {
    return invoke('app:version', {});
  }

  Object.defineProperty(window, '__CORVEL_INTERNALS__', {
    value: Object.freeze({ invoke: invoke, deliver: deliver, origin: origin }),
    writable: false, enumerable: false, configurable: false
  });
  Object.defineProperty(window, '__CORVEL__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen }),
      app: Object.freeze({ getVersion: getVersion })
    }),
    writable: false, enumerable: true, configurable: false
  });
})();
