// Stands in for the bridge the desktop program injects before any page script:
// records every call and answers from a table the test can change.
(() => {
  const calls = [];
  const answers = {
    start_transfer: { hold: true },
    return_data: { value: '' },
    apiconfiguration: { value: null },
    stop_search: { value: null },
    openFile: { error: 'cancelled' },
  };

  function answer(name, args) {
    calls.push({ name, args });
    const planned = answers[name];
    if (planned.hold) return new Promise(() => {});
    if ('error' in planned) return Promise.reject(new Error(planned.error));
    return Promise.resolve(planned.value);
  }

  window.__fake = {
    calls,
    answers,
    callsOf: (name) => calls.filter((call) => call.name === name).map((call) => call.args),
  };
  window.API = {
    start_transfer: (...args) => answer('start_transfer', args),
    return_data: (...args) => answer('return_data', args),
    apiconfiguration: (...args) => answer('apiconfiguration', args),
    stop_search: (...args) => answer('stop_search', args),
    openFile: (...args) => answer('openFile', args),
  };
})();
