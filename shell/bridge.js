// The page's side of the bridge, run before any page script. Each operation
// posts {id, name, args} on the message channel and returns a promise that the
// program settles through window.__ruvastoSettle(id, ok, value).
(function () {
    'use strict';

    var channelName = 'ruvasto';
    var invalidCallText = '无效的调用';
    var unavailableText = '桥接不可用';
    var pending = new Map();
    // A reloaded page starts its ids afresh, far from those that calls of the
    // page before it may still settle.
    var nextId = 1 + Math.floor(Math.random() * 1e15);

    // Only texts travel; a missing argument counts as an empty text.
    function acceptable(value) {
        return typeof value === 'string' || value === undefined || value === null;
    }

    function post(message) {
        // The channel object appears when the program registers it, so look it up per call.
        window[channelName].postMessage(JSON.stringify(message));
    }

    function call(name, args) {
        return new Promise(function (resolve, reject) {
            if (!args.every(acceptable)) {
                reject(new Error(invalidCallText));
                return;
            }
            var id = nextId++;
            pending.set(id, { resolve: resolve, reject: reject });
            try {
                post({ id: id, name: name, args: args.map(function (a) {
                    return a === undefined ? null : a;
                }) });
            } catch (e) {
                pending.delete(id);
                reject(new Error(unavailableText));
            }
        });
    }

    function settle(id, ok, value) {
        var waiting = pending.get(id);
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

    var api = Object.freeze({
        start_transfer: function (path) { return call('start_transfer', [path]); },
        return_data: function () { return call('return_data', []); },
        apiconfiguration: function (appid, secret) {
            return call('apiconfiguration', [appid, secret]);
        },
        stop_search: function () { return call('stop_search', []); },
        openFile: function () { return call('openFile', []); },
        // These four answer with JSON text; a job id travels as its decimal text.
        transfer_status: function () { return call('transfer_status', []); },
        transfer_result: function (id) { return call('transfer_result', [id]); },
        credential_state: function () { return call('credential_state', []); },
        save_result: function (id, format) { return call('save_result', [id, format]); }
    });

    // The web engine (WebKitGTK 2.50) comes down on a clicked window.open
    // before the program is asked about the new window; the page needs none.
    Object.defineProperty(window, 'open', { value: function () { return null; } });

    Object.defineProperty(window, '__ruvastoSettle', { value: settle });
    Object.defineProperty(window, 'API', { value: api, enumerable: true });
})();
