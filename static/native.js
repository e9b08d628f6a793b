// The one module that talks to the native side. The program injects `API`
// before any page script; every operation returns a Promise.

// Marks a call that never reached the native side, so callers do not
// stack a second notice on top of the one already shown.
export const BRIDGE_MISSING = new Error('bridge missing');

let onMissing = () => {};

// What the page does when a call finds no bridge to go to.
export function whenBridgeMissing(handler) {
  onMissing = handler;
}

// The native side may define the bridge as a global binding or as a
// property of window; either way it is reached by name.
export function bridge() {
  const api = typeof API === 'undefined' ? window.API : API;
  return api && typeof api === 'object' ? api : null;
}

export function offers(name) {
  const api = bridge();
  return Boolean(api) && typeof api[name] === 'function';
}

export function call(name, ...args) {
  const api = bridge();
  if (!api || typeof api[name] !== 'function') {
    onMissing();
    return Promise.reject(BRIDGE_MISSING);
  }
  return new Promise((resolve) => resolve(api[name](...args)));
}

// The newer operations answer with JSON text.
export function callJson(name, ...args) {
  return call(name, ...args).then((reply) => (typeof reply === 'string' ? JSON.parse(reply) : reply));
}
