// The page's side of the bridge, run before any page script. Each operation
// posts {id, name, args} on the message channel and returns a promise that the
// program settles through window.__ruvastoSettle(id, ok, value).
(function () {
  'use strict';

  const channelName = 'ruvasto';
  const invalidCallText = '无效的调用';
  const unavailableText = '桥接不可用';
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
    window[channelName].postMessage(JSON.stringify(message));
  }

  function call(name, args) {
    return new Promise((resolve, reject) => {
      if (!args.every(acceptable)) {
        reject(new Error(invalidCallText));
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post({ id, name, args: args.map((a) => a === undefined ? null : a) });
      } catch {
        pending.delete(id);
        reject(new Error(unavailableText));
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

  const api = Object.freeze({
    start_transfer(path) { return call('start_transfer', [path]); },
    return_data() { return call('return_data', []); },
    apiconfiguration(appid, secret) {
      return call('apiconfiguration', [appid, secret]);
    },
    stop_search() { return call('stop_search', []); },
    openFile() { return call('openFile', []); },
    // These four answer with JSON text; a job id travels as its decimal text.
    transfer_status() { return call('transfer_status', []); },
    transfer_result(id) { return call('transfer_result', [id]); },
    credential_state() { return call('credential_state', []); },
    save_result(id, format) { return call('save_result', [id, format]); },
  });

  // The web engine (WebKitGTK 2.50) comes down on a clicked window.open
  // before the program is asked about the new window; the page needs none.
  Object.defineProperty(window, 'open', { value() { return null; } });

  Object.defineProperty(window, '__ruvastoSettle', { value: settle });
  Object.defineProperty(window, 'API', { value: api, enumerable: true });
})();
