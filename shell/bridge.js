// The page's side of the bridge, run before any page script. The program calls
// this function with the bridge it serves: {channel, settle, invalidCallText,
// unavailableText, operations: [{name, arity}]}. Each operation posts
// {id, name, args} on the channel and returns a promise that the program
// settles through window[settle](id, ok, value).
(function (bridge) {
  'use strict';

  const pending = new Map();
  // A reloaded page starts its ids afresh, far from those that calls of the
  // page before it may still settle.
  let nextId = 1 + Math.floor(Math.random() * 1e15);

  // Only texts travel; a missing argument counts as an empty text.
  function acceptable(value) {
    return typeof value === 'string' || value === undefined || value === null;
  }

  function post(message) {
    // The channel object appears when the program registers it, so look it up per call.
    window[bridge.channel].postMessage(JSON.stringify(message));
  }

  function call(name, args) {
    return new Promise((resolve, reject) => {
      if (!args.every(acceptable)) {
        reject(new Error(bridge.invalidCallText));
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post({ id, name, args: args.map((a) => a === undefined ? null : a) });
      } catch {
        pending.delete(id);
        reject(new Error(bridge.unavailableText));
      }
    });
  }

  function settle(id, ok, value) {
    const waiting = pending.get(id);
    if (!waiting) {
      return;
    }
    pending.delete(id);
    if (ok) {
      waiting.resolve(value);
    } else {
      waiting.reject(new Error(value));
    }
  }

  // Arguments beyond an operation's own are not sent.
  function operation(name, arity) {
    return function () {
      const args = [];
      for (let i = 0; i < arity; i++) {
        args.push(arguments[i]);
      }
      return call(name, args);
    };
  }

  const api = {};
  bridge.operations.forEach((op) => {
    api[op.name] = operation(op.name, op.arity);
  });
  Object.freeze(api);

  // The web engine (WebKitGTK 2.50) comes down on a clicked window.open
  // before the program is asked about the new window; the page needs none.
  Object.defineProperty(window, 'open', { value() { return null; } });

  Object.defineProperty(window, bridge.settle, { value: settle });
  Object.defineProperty(window, 'API', { value: api, enumerable: true });
}) // eslint-disable-line @stylistic/semi -- the program calls it with its bridge
