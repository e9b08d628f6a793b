// Stands in for the bridge the desktop program injects before any page script:
// records every call and answers from a table the test can change.
// With window.__fakeJobs set beforehand it also offers the operations that
// report jobs, credentials and saving, answering from state the test sets;
// window.__fakeWithout names those of them to leave out. With
// window.__fakeLanguage set it tells the page that language.
(() => {
  const calls = [];
  const answers = {
    start_transfer: { hold: true },
    return_data: { value: '' },
    apiconfiguration: { value: null },
    stop_search: { value: null },
    openFile: { error: 'cancelled' },
    save_result: { value: '/home/用户/录音/saved.txt' },
  };
  const jobs = [];
  const results = {};
  const credentials = { appid: '5f8a21c9d0e4', has_secret: true, source: 'file' };

  function record(name, args) {
    calls.push({ name, args, at: Date.now() });
  }

  function answer(name, args) {
    record(name, args);
    const planned = answers[name];
    if (planned.hold) return new Promise(() => {});
    if ('error' in planned) return Promise.reject(new Error(planned.error));
    return Promise.resolve(planned.value);
  }

  const JOB_DEFAULTS = {
    bytes: 0,
    ended: null,
    stage: 'preparing',
    slices_sent: 0,
    slices_total: 0,
    bytes_sent: 0,
    service: null,
    polls: 0,
    next_poll: null,
    outcome: null,
    cause: null,
    chars: 0,
    current: false,
  };

  function putJob(fields) {
    const found = jobs.find((job) => job.id === fields.id);
    if (found) {
      Object.assign(found, fields);
      return;
    }
    const path = fields.path || '';
    const file = path.split(/[\\/]/).pop();
    jobs.unshift({ ...JOB_DEFAULTS, file, started: Date.now(), ...fields });
  }

  const textOnly = (args) => args.every((arg) => typeof arg === 'string');
  const rejectBadArgs = () => Promise.reject(new Error('无效的调用'));

  window.__fake = {
    calls,
    answers,
    jobs,
    results,
    credentials,
    putJob,
    callsOf: (name) => calls.filter((call) => call.name === name).map((call) => call.args),
  };
  window.API = {
    start_transfer: (...args) => answer('start_transfer', args),
    return_data: (...args) => answer('return_data', args),
    apiconfiguration: (...args) => answer('apiconfiguration', args),
    stop_search: (...args) => answer('stop_search', args),
    openFile: (...args) => answer('openFile', args),
  };
  if (window.__fakeLanguage) {
    window.API.page_language = (...args) => {
      record('page_language', args);
      return Promise.resolve(window.__fakeLanguage);
    };
  }
  if (!window.__fakeJobs) return;

  Object.assign(window.API, {
    transfer_status: (...args) => {
      record('transfer_status', args);
      if (window.__fake.statusFails) return Promise.reject(new Error('操作失败'));
      return Promise.resolve(JSON.stringify({ now: Date.now(), jobs }));
    },
    transfer_result: (...args) => {
      record('transfer_result', args);
      if (!textOnly(args) || !(args[0] in results)) return rejectBadArgs();
      return Promise.resolve(JSON.stringify(results[args[0]]));
    },
    credential_state: (...args) => {
      record('credential_state', args);
      return Promise.resolve(JSON.stringify(credentials));
    },
    save_result: (...args) => (textOnly(args) ? answer('save_result', args) : rejectBadArgs()),
  });
  // With window.__fakeLibrary set as well, the job library's operations, from
  // window.__fake.library: kept jobs newest first, their texts and what the start found.
  if (window.__fakeLibrary) {
    const library = { jobs: [], texts: {}, info: { read_only: false, set_aside: null, picked_up: 0 } };
    window.__fake.library = library;
    const holds = (job, query) => {
      const wanted = query.toLowerCase();
      const text = (library.texts[job.id] || {}).text || '';
      return job.file.toLowerCase().includes(wanted) || text.toLowerCase().includes(wanted);
    };
    const json = (value) => Promise.resolve(JSON.stringify(value));
    Object.assign(window.API, {
      library_list: (...args) => {
        record('library_list', args);
        const [query, offset, limit] = args;
        const found = library.jobs.filter((job) => query === '' || holds(job, query));
        return json({ total: found.length, jobs: found.slice(Number(offset), Number(offset) + Number(limit)) });
      },
      library_job: (...args) => {
        record('library_job', args);
        const job = library.jobs.find((kept) => String(kept.id) === args[0]);
        if (!job) return rejectBadArgs();
        return json({ job, text: '', sentences: [], ...library.texts[job.id] });
      },
      library_delete: (...args) => {
        record('library_delete', args);
        const at = library.jobs.findIndex((kept) => String(kept.id) === args[0]);
        if (at < 0 || library.jobs[at].outcome === null) return rejectBadArgs();
        library.jobs.splice(at, 1);
        return Promise.resolve(null);
      },
      library_info: (...args) => {
        record('library_info', args);
        return json({ jobs: library.jobs.length, bytes: 4096, ...library.info });
      },
      resume_job: (...args) => answer('resume_job', args),
    });
    answers.resume_job = { hold: true };
  }
  // A native side may offer only some of them.
  for (const name of window.__fakeWithout || []) delete window.API[name];
})();
