// The page's side of the bridge, run before any page script. The program calls
// this function with the bridge it serves: {channel, settle, invalidCallText,
// unavailableText, operations: [{name, arity}]}. Each operation posts
// {id, name, args} on the channel and returns a promise that the program
// settles through window[settle](id, ok, value).
(function (bridge) {
    'use strict';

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
        window[bridge.channel].postMessage(JSON.stringify(message));
    }

    function call(name, args) {
        return new Promise(function (resolve, reject) {
            if (!args.every(acceptable)) {
                reject(new Error(bridge.invalidCallText));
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
                reject(new Error(bridge.unavailableText));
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

    // Arguments beyond an operation's own are not sent.
    function operation(name, arity) {
        return function () {
            var args = [];
            for (var i = 0; i < arity; i++) {
                args.push(arguments[i]);
            }
            return call(name, args);
        };
    }

    var api = {};
    bridge.operations.forEach(function (op) {
        api[op.name] = operation(op.name, op.arity);
    });
    Object.freeze(api);

    // The web engine (WebKitGTK 2.50) comes down on a clicked window.open
    // before the program is asked about the new window; the page needs none.
    Object.defineProperty(window, 'open', { value: function () { return null; } });

    Object.defineProperty(window, bridge.settle, { value: settle });
    Object.defineProperty(window, 'API', { value: api, enumerable: true });
})
