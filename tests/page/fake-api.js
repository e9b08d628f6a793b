// Stands in for the bridge the desktop program injects before any page script:
// records every call and answers from a table the test can change.
// With window.__fakeJobs set beforehand it also offers the operations that
// report jobs, credentials and saving, answering from state the test sets;
// window.__fakeWithout names those of them to leave out. With
// window.__fakeLanguage set it tells the page that language, when
// window.__fakeLanguageHeld is set only once the test calls __releaseLanguage.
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
  // A result as the program sends it: its text, and its sentences as parallel
  // arrays whose words are sliced from that text when they make it up.
  function reading({ text, sentences = [] }) {
    const joined = sentences.map((s) => s.text).join('');
    const whole = typeof text === 'string' ? text : joined;
    const columns = { bg: sentences.map((s) => s.bg), ed: sentences.map((s) => s.ed) };
    if (joined === whole) columns.length = sentences.map((s) => s.text.length);
    else columns.text = sentences.map((s) => s.text);
    if (sentences.some((s) => s.speaker)) columns.speaker = sentences.map((s) => (s.speaker ? String(s.speaker) : ''));
    return { text: whole, sentences: columns };
  }
  // A quiet tone of 8 kHz, 16-bit mono samples.
  function wavOf(seconds) {
    const rate = 8000;
    const samples = Math.round(seconds * rate);
    const view = new DataView(new ArrayBuffer(44 + samples * 2));
    const put = (at, text) => [...text].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
    put(0, 'RIFF');
    view.setUint32(4, 36 + samples * 2, true);
    put(8, 'WAVEfmt ');
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, 1, true);
    view.setUint32(24, rate, true);
    view.setUint32(28, rate * 2, true);
    view.setUint16(32, 2, true);
    view.setUint16(34, 16, true);
    put(36, 'data');
    view.setUint32(40, samples * 2, true);
    for (let i = 0; i < samples; i += 1) view.setInt16(44 + i * 2, Math.round(800 * Math.sin(i / 4)), true);
    return new Blob([view.buffer], { type: 'audio/wav' });
  }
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
      // Held, with window.__fakeLanguageHeld, until the test releases it.
      if (window.__fakeLanguageHeld) {
        return new Promise((resolve) => {
          window.__releaseLanguage = () => resolve(window.__fakeLanguage);
        });
      }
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
      return Promise.resolve(JSON.stringify(reading(results[args[0]])));
    },
    credential_state: (...args) => {
      record('credential_state', args);
      return Promise.resolve(JSON.stringify(credentials));
    },
    save_result: (...args) => (textOnly(args) ? answer('save_result', args) : rejectBadArgs()),
    set_subtitle_rules: (...args) => {
      record('set_subtitle_rules', args);
      const rules = JSON.parse(args[0]);
      if (!(rules.max_lines >= 1 && rules.max_line >= 0 && rules.max_cue >= 1)) return rejectBadArgs();
      return Promise.resolve(null);
    },
  });
  // With window.__fakeLibrary set as well, the job library's operations, from
  // window.__fake.library: kept jobs newest first, their texts and what the start found.
  if (window.__fakeLibrary) {
    // audio: seconds of a generated recording by job id; a job without one has lost its file.
    const library = { jobs: [], texts: {}, audio: {}, info: { read_only: false, set_aside: null, picked_up: 0 } };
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
      library_finds: (...args) => {
        record('library_finds', args);
        const [query, id] = args;
        const job = library.jobs.find((kept) => String(kept.id) === id);
        return json(Boolean(job) && (query === '' || holds(job, query)));
      },
      library_job: (...args) => {
        record('library_job', args);
        const job = library.jobs.find((kept) => String(kept.id) === args[0]);
        if (!job) return rejectBadArgs();
        const kept = library.texts[job.id] || {};
        return json({ job, speakers: kept.speakers || {}, ...reading(kept) });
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
      // Another program lets go of the library once the test puts library.afterRetry in place.
      library_retry: (...args) => {
        record('library_retry', args);
        const after = library.afterRetry || library.retry;
        if (after) Object.assign(library.info, after);
        return json({ jobs: library.jobs.length, bytes: 4096, ...library.info });
      },
      // Corrections change the kept texts, the service's own kept beside them.
      edit_sentence: (...args) => {
        record('edit_sentence', args);
        const [id, index, text] = args;
        const kept = library.texts[id];
        if (!textOnly(args) || !kept || !kept.sentences[Number(index)]) return rejectBadArgs();
        kept.originals = kept.originals || kept.sentences.map((s) => s.text);
        kept.sentences = kept.sentences.map((s, i) => (i === Number(index) ? { ...s, text } : s));
        kept.text = kept.sentences.map((s) => s.text).join('');
        library.jobs.find((job) => String(job.id) === id).edited = true;
        return Promise.resolve(null);
      },
      restore_originals: (...args) => {
        record('restore_originals', args);
        const kept = library.texts[args[0]];
        if (!kept) return rejectBadArgs();
        if (kept.originals) {
          kept.sentences = kept.sentences.map((s, i) => ({ ...s, text: kept.originals[i] }));
          kept.text = kept.originals.join('');
          delete kept.originals;
        }
        library.jobs.find((job) => String(job.id) === args[0]).edited = false;
        return Promise.resolve(null);
      },
      name_speaker: (...args) => {
        record('name_speaker', args);
        const kept = library.texts[args[0]];
        if (!kept) return rejectBadArgs();
        kept.speakers = { ...(kept.speakers || {}), [args[1]]: args[2] };
        return Promise.resolve(null);
      },
      export_jobs: (...args) => {
        record('export_jobs', args);
        const ids = JSON.parse(args[0]);
        const formats = JSON.parse(args[1]);
        if (!ids.length || !formats.length) return rejectBadArgs();
        const names = ids.flatMap((id) => formats.map((format) => `${id}.${format}`));
        return json({ folder: '/home/用户/导出', written: names, kept: [], skipped: [] });
      },
      // The list of corrections, made in a kept job's sentences as edits.
      corrections: (...args) => {
        record('corrections', args);
        return json(library.corrections || []);
      },
      set_corrections: (...args) => {
        record('set_corrections', args);
        const pairs = JSON.parse(args[0]);
        if (!Array.isArray(pairs) || pairs.some((pair) => !pair.wrong)) return rejectBadArgs();
        library.corrections = pairs;
        return Promise.resolve(null);
      },
      apply_corrections: (...args) => {
        record('apply_corrections', args);
        const kept = library.texts[args[0]];
        if (!kept) return rejectBadArgs();
        const fixed = (text) => (library.corrections || []).reduce((t, c) => t.split(c.wrong).join(c.right), text);
        const changed = kept.sentences.filter((s) => fixed(s.text) !== s.text).length;
        if (changed) {
          kept.originals = kept.originals || kept.sentences.map((s) => s.text);
          kept.sentences = kept.sentences.map((s) => ({ ...s, text: fixed(s.text) }));
          kept.text = kept.sentences.map((s) => s.text).join('');
          library.jobs.find((job) => String(job.id) === args[0]).edited = true;
        }
        return json({ changed });
      },
      job_audio: (...args) => {
        record('job_audio', args);
        if (!textOnly(args) || !library.jobs.some((kept) => String(kept.id) === args[0])) return rejectBadArgs();
        const seconds = library.audio[args[0]];
        return Promise.resolve(seconds ? URL.createObjectURL(wavOf(seconds)) : null);
      },
    });
    answers.resume_job = { hold: true };
  }
  // With window.__fakeQueue set as well, the queue's operations, from
  // window.__fake.queue: the waiting jobs oldest first; startNext() moves the
  // oldest into the status list as the queue's running job.
  if (window.__fakeQueue) {
    const queue = { waiting: [], nextId: 100 };
    window.__fake.queue = queue;
    answers.openFiles = { error: '未选择文件' };
    const json = (value) => Promise.resolve(JSON.stringify(value));
    const deleteKept = window.API.library_delete;
    Object.assign(window.API, {
      openFiles: (...args) => answer('openFiles', args),
      enqueue: (...args) => {
        record('enqueue', args);
        const paths = JSON.parse(args[0]);
        if (!Array.isArray(paths) || paths.length < 1 || paths.length > 1000) return rejectBadArgs();
        if (!credentials.has_secret) return Promise.reject(new Error('操作失败'));
        const ids = paths.map((path) => {
          const id = queue.nextId++;
          queue.waiting.push({ id, path, file: path.split('/').pop(), bytes: 2048, created: Date.now(), stage: 'queued' });
          return id;
        });
        return json(ids);
      },
      queue_list: (...args) => {
        record('queue_list', args);
        const [offset, limit] = args.map(Number);
        return json({ total: queue.waiting.length, jobs: queue.waiting.slice(offset, offset + limit) });
      },
      library_delete: (...args) => {
        const at = queue.waiting.findIndex((job) => String(job.id) === args[0]);
        if (at < 0) return deleteKept ? deleteKept(...args) : rejectBadArgs();
        record('library_delete', args);
        queue.waiting.splice(at, 1);
        return Promise.resolve(null);
      },
    });
    window.__fake.startNext = (fields = {}) => {
      const job = queue.waiting.shift();
      putJob({ id: job.id, path: job.path, bytes: job.bytes, queued: true, resumed: false, stage: 'uploading', ...fields });
      return job.id;
    };
  }
  // A native side may offer only some of them.
  for (const name of window.__fakeWithout || []) delete window.API[name];
})();
