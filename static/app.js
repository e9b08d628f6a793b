'use strict';

// The page half of the desktop tool. The native side drives it by running
// short statements against `app`; the page reaches the native side through
// the injected `API`, whose every method returns a Promise.
//
// A native side that also offers transfer_status lets the page follow each
// job by id: progress while it runs, its own result and the cause of its end.
// Without it the page goes by the statements alone.
(function () {
  const ELAPSED_TICK_MS = 1000;
  const SPINNER_STEPS = 4;
  const SUBTITLE_FORMATS = ['srt', 'vtt'];
  // Told to the page's other scripts when a job appears or ends.
  const JOBS_CHANGED_EVENT = 'ruvasto:jobs-changed';
  const STATUS_POLL_MS = 500;
  // While the service processes, nothing changes before the native side's
  // next progress call, and the countdown runs on the page's own clock: the
  // page asks again just after that call is due. Each status costs the web
  // process a script run and a paint. A job's end still shows at once, since
  // its statements ask for the status straight away.
  const NEXT_POLL_SLACK_MS = 300;
  const QUIET_POLL_MAX_MS = 10000;
  // The client asks the service for progress at this interval.
  const SERVICE_POLL_MS = 10000;
  // Spread over which the upload speed is averaged.
  const SPEED_WINDOW_MS = 3000;
  // A statement whose job the status list does not show yet waits this many polls.
  const HINT_POLLS = 4;
  // Slack between the page's clock and the job start the native side records.
  const START_SLACK_MS = 2000;
  // Characters of a file name kept beside its extension when the middle is cut.
  const NAME_TAIL_CHARS = 6;
  // Longest name put whole into a notice.
  const NAME_TEXT_CHARS = 28;
  const MIB = 1024 * 1024;

  const NOTICES = {
    busy: { kind: 'info', text: '正在转写，请稍候。完成后结果会显示在下方。' },
    starterror: { kind: 'error', text: '无法开始转写，或转写意外中断。请检查凭证、网络和音频文件后重试。' },
    openError: { kind: 'error', text: '没有指定音频文件，请先选择一个音频文件。' },
    transferError: { kind: 'error', text: '转写失败：服务未能识别这段音频，请重新上传。' },
    openSuccess: { kind: 'success', text: '转写完成。' },
    nothingRecognised: {
      kind: 'info',
      text: '转写完成，但没有识别出任何文字。请确认音频里有清晰的人声后再试。',
    },
    saved: { kind: 'success', text: '凭证已保存，之后的转写将使用新凭证。' },
    saveFailed: { kind: 'error', text: '凭证保存失败：无法写入凭证文件。新凭证仅在本次运行中有效。' },
    readFailed: { kind: 'error', text: '无法读取转写结果，请重试。' },
    copied: { kind: 'success', text: '已复制转写结果。' },
    copyFailed: { kind: 'error', text: '复制失败，请选中文字后手动复制。' },
    resultSaveFailed: { kind: 'error', text: '保存失败：无法写入所选位置，请换一个文件夹或文件名再试。' },
    noBridge: { kind: 'error', text: '未连接桌面程序：在普通浏览器中打开时无法保存凭证、选择文件或转写。' },
  };

  // One text per cause a job can end with, each naming what to do about it.
  const CAUSES = {
    missing_credentials: '缺少接口凭证：请在左侧填写 App ID 和密钥并保存，然后重新开始转写。',
    missing_file: '找不到这个音频文件：它可能已被移动、改名或删除。请重新选择文件。',
    prepare_refused: '服务拒绝了转写请求：请检查 App ID 和密钥是否正确，保存后重新开始转写。',
    slice_refused: '服务拒绝了上传的音频：请检查网络连接和凭证后重新开始转写。',
    progress_refused: '服务拒绝了进度查询：请检查 App ID 和密钥后重新开始转写。',
    task_failed: '服务未能转写这段音频：请确认文件是可以播放的 MP3、WAV、FLAC、M4A 或 Opus 音频后重试。',
    result_refused: '服务拒绝了取回转写结果：任务已经完成，但结果没能取回，请重新开始转写。',
    service_unreachable: '无法连接转写服务：请确认服务正在运行、网络可用，然后重新开始转写。',
    stalled: '转写服务长时间没有响应：请检查网络和服务状态，然后重新开始转写。',
    reply_malformed: '转写服务的应答无法识别：请确认连接的是正确的转写服务，或稍后重试。',
    file_unreadable: '无法读取这个音频文件：它可能已被移动、删除或没有读取权限。请重新选择文件。',
    result_too_large: '转写服务返回的结果太大，无法显示。',
    service_too_slow: '转写服务过了一整天仍未完成这个任务：请稍后重新开始转写，或向服务方查询。',
  };

  const STAGES = {
    preparing: '正在登记转写任务…',
    uploading: '正在上传音频',
    merging: '正在合并上传的音频…',
    processing: '服务处理中',
    fetching: '正在取回转写结果…',
  };

  // Marks a call that never reached the native side, so callers do not
  // stack a second notice on top of the one already shown.
  const BRIDGE_MISSING = new Error('bridge missing');
  // The text the native side fails a save with when the file could not be
  // written; any other failure is a cancelled dialog.
  const SAVE_FAILED_TEXT = '保存失败';

  const state = {
    busy: false,
    startedAt: 0,
    timer: null,
    path: '',
    starting: false,
    runningFile: '',
    saving: false,
    resultRequest: 0,
    notice: null,
    credentials: null,
    // What the transcript area shows: { id, file, ended, text, sentences }.
    result: null,
    bySentence: false,
    // Jobs as the last transfer_status gave them, and the page's own view of them.
    jobs: new Map(),
    maxJobId: 0,
    statusBroken: false,
    polling: { timer: null, inFlight: false, again: false },
    watches: [],
    hints: [],
    loadingOff: false,
    returnData: null,
    lastStatusNow: 0,
    // The native clock less the page's, as of the last status.
    clockOffset: 0,
  };

  const $ = (id) => document.getElementById(id);
  const view = {
    busy: $('busy'),
    idle: $('status-idle'),
    elapsed: $('elapsed'),
    spinner: document.querySelector('#busy .spinner'),
    form: $('credentials'),
    credentialState: $('credential-state'),
    credentialsHint: $('credentials-hint'),
    formError: $('form-error'),
    appid: $('appid'),
    secret: $('secret'),
    toggleSecret: $('toggle-secret'),
    choose: $('choose'),
    file: $('file'),
    fileName: $('file-name'),
    fileDir: $('file-dir'),
    start: $('start'),
    stop: $('stop'),
    startWhy: $('start-why'),
    result: $('result'),
    count: $('count'),
    bySentence: $('by-sentence'),
    copy: $('copy'),
    saveArea: $('save-area'),
    saveAs: $('save-as'),
    saveMenu: $('save-menu'),
    saveNote: $('save-note'),
    notice: $('notice'),
    offers: $('offers'),
    progress: $('progress'),
    progressLabel: $('progress-label'),
    progressFigure: $('progress-figure'),
    bar: $('bar'),
    barFill: $('bar-fill'),
    progressSub: $('progress-sub'),
    resultMeta: $('result-meta'),
    transcript: $('transcript'),
  };

  // ---- Bridge

  // The native side may define the bridge as a global binding or as a
  // property of window; either way it is reached by name.
  function bridge() {
    const api = typeof API === 'undefined' ? window.API : API;
    return api && typeof api === 'object' ? api : null;
  }

  function offers(name) {
    const api = bridge();
    return Boolean(api) && typeof api[name] === 'function';
  }

  function call(name, ...args) {
    const api = bridge();
    if (!api || typeof api[name] !== 'function') {
      showNotice(NOTICES.noBridge);
      return Promise.reject(BRIDGE_MISSING);
    }
    return new Promise((resolve) => resolve(api[name](...args)));
  }

  // The newer operations answer with JSON text.
  function callJson(name, ...args) {
    return call(name, ...args).then((reply) => (typeof reply === 'string' ? JSON.parse(reply) : reply));
  }

  function followsJobs() {
    return offers('transfer_status') && !state.statusBroken;
  }

  function noticeOnFailure(notice) {
    return (error) => {
      if (error !== BRIDGE_MISSING) showNotice(notice);
    };
  }

  // ---- Small views

  // A fresh node per notice lets screen readers announce a repeated text.
  function showNotice(notice) {
    state.notice = notice;
    view.notice.dataset.kind = notice.kind;
    view.notice.replaceChildren(document.createTextNode(notice.text));
  }

  function clearNotice() {
    state.notice = null;
    delete view.notice.dataset.kind;
    view.notice.replaceChildren();
  }

  const two = (n) => String(n).padStart(2, '0');

  function formatElapsed(ms) {
    const total = Math.max(0, Math.floor(ms / 1000));
    const hours = Math.floor(total / 3600);
    const clock = `${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
    return hours > 0 ? `${hours}:${clock}` : clock;
  }

  function formatClock(ms) {
    const date = new Date(ms);
    return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
  }

  function formatMiB(bytes) {
    return (bytes / MIB).toFixed(1);
  }

  function baseName(path) {
    const parts = path.split(/[\\/]/).filter((part) => part !== '');
    return parts.length > 0 ? parts[parts.length - 1] : path;
  }

  // Splits a name so the style sheet can cut its middle: the head shrinks
  // with an ellipsis, the tail with the extension always shows.
  function nameLabel(name, className = 'name') {
    const chars = Array.from(name);
    const dot = name.lastIndexOf('.');
    const extension = dot > 0 ? Array.from(name.slice(dot)).length : 0;
    const cut = Math.max(0, chars.length - extension - NAME_TAIL_CHARS);
    const label = document.createElement('span');
    label.className = className;
    label.title = name;
    const head = document.createElement('span');
    head.className = 'name-head';
    head.textContent = chars.slice(0, cut).join('');
    const tail = document.createElement('span');
    tail.className = 'name-tail';
    tail.textContent = chars.slice(cut).join('');
    label.append(head, tail);
    return label;
  }

  // For names inside running text, where the style sheet cannot cut them.
  function shortName(name) {
    const chars = Array.from(name);
    if (chars.length <= NAME_TEXT_CHARS) return name;
    const tail = Math.floor(NAME_TEXT_CHARS / 2);
    return `${chars.slice(0, NAME_TEXT_CHARS - tail - 1).join('')}…${chars.slice(-tail).join('')}`;
  }

  function setNameLabel(element, name) {
    element.replaceChildren(...nameLabel(name).childNodes);
  }

  // Chinese (and other ideographic) text counts by character, Latin script by word.
  const IDEOGRAPH = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/gu;
  const LATIN_WORD = /[\p{Script=Latin}\p{Nd}]+(?:['’-][\p{Script=Latin}\p{Nd}]+)*/gu;
  const LATIN_LETTER = /\p{Script=Latin}/u;

  function countText(text) {
    const characters = (text.match(IDEOGRAPH) || []).length;
    const words = (text.match(LATIN_WORD) || []).filter(
      (word) => characters === 0 || LATIN_LETTER.test(word)
    ).length;
    const number = (n) => n.toLocaleString('zh-CN');
    if (characters > 0 && words > 0) return `共 ${number(characters)} 字 · ${number(words)} 词`;
    if (words > 0) return `共 ${number(words)} 词`;
    return `共 ${number(characters)} 字`;
  }

  // ---- Busy state and controls

  // The spinner turns one step with each tick of the clock beside it: a
  // continuous animation repaints the window sixty times a second for a whole
  // job, and a transform would put the engine in its costly compositing mode.
  function renderElapsed() {
    const elapsed = Date.now() - state.startedAt;
    setText(view.elapsed, formatElapsed(elapsed));
    const step = Math.floor(elapsed / ELAPSED_TICK_MS) % SPINNER_STEPS;
    if (view.spinner) setDataset(view.spinner, 'step', String(step));
    const watch = followedWatch();
    const job = watch ? jobOf(watch) : null;
    if (job && job.stage === 'processing') renderProgress(Date.now() + state.clockOffset);
  }

  // Writing a value the page already shows still makes the engine lay out and
  // paint again; these write only what changed.
  function setText(element, text) {
    if (element && element.textContent !== text) element.textContent = text;
  }

  function setStyle(element, property, value) {
    if (element.style[property] !== value) element.style[property] = value;
  }

  function setDataset(element, name, value) {
    if (element.dataset[name] !== value) element.dataset[name] = value;
  }

  function setAttribute(element, name, value) {
    if (element.getAttribute(name) !== value) element.setAttribute(name, value);
  }

  function hasCredentials() {
    const known = state.credentials;
    return known === null || (known.appid !== '' && known.has_secret === true);
  }

  // Keeps keyboard users in place when the control they are on gets disabled.
  function moveFocusOffDisabled(active) {
    if (active === view.start && view.start.disabled && !view.stop.disabled) {
      view.stop.focus();
    } else if (active === view.stop && view.stop.disabled) {
      (view.start.disabled ? view.choose : view.start).focus();
    }
  }

  function renderControls() {
    const active = document.activeElement;
    const credentials = hasCredentials();
    view.start.disabled = state.busy || state.path === '' || !credentials;
    view.startWhy.hidden = credentials || state.busy;
    view.stop.disabled = !state.busy;
    view.busy.hidden = !state.busy;
    view.idle.hidden = state.busy;
    view.result.setAttribute('aria-busy', String(state.busy));
    moveFocusOffDisabled(active);
  }

  function setBusy(value) {
    const busy = Boolean(value);
    state.starting = false;
    if (busy === state.busy) return;
    state.busy = busy;
    clearInterval(state.timer);
    state.timer = null;
    if (busy) {
      state.startedAt = Date.now();
      renderElapsed();
      state.timer = setInterval(renderElapsed, ELAPSED_TICK_MS);
      showNotice(NOTICES.busy);
    } else {
      if (state.notice === NOTICES.busy) clearNotice();
      view.progress.hidden = true;
    }
    renderControls();
  }

  // ---- The transcript area

  function sentenceLines(sentences) {
    return sentences.map((s) => `[${formatElapsed(Number(s.bg) || 0)}] ${s.text}`).join('\n');
  }

  function renderTranscript() {
    const result = state.result;
    const text = result ? result.text : '';
    const sentences = result ? result.sentences : [];
    const bySentence = state.bySentence && sentences.length > 0;
    view.transcript.value = bySentence ? sentenceLines(sentences) : text;
    view.count.textContent = countText(text);
    view.copy.disabled = text === '';
    view.saveAs.disabled = text === '' || !result || result.id === null;
    view.bySentence.hidden = sentences.length === 0;
    view.bySentence.setAttribute('aria-pressed', String(bySentence));
    view.bySentence.textContent = bySentence ? '整段显示' : '按句显示';
  }

  // Heads the transcript area with the job's file and what became of it.
  function renderMeta(file, when) {
    if (!file) {
      view.resultMeta.hidden = true;
      view.resultMeta.replaceChildren();
      return;
    }
    const after = document.createElement('span');
    after.className = 'meta-when';
    after.textContent = ` · ${when}`;
    view.resultMeta.replaceChildren(nameLabel(file, 'name meta-name'), after);
    view.resultMeta.hidden = false;
  }

  function showResult(result) {
    closeSaveMenu();
    state.result = result;
    renderTranscript();
    view.transcript.scrollTop = 0;
    if (result) renderMeta(result.file, `完成于 ${formatClock(result.ended)}`);
    else renderMeta('');
  }

  // A finished transcript stays until the user picks another; the new job's progress shows above it.
  function clearForJob(path) {
    if (!state.result || state.result.text === '') {
      showResult(null);
      renderMeta(baseName(path), '转写中');
    }
  }

  // Only the latest request may fill the area, whatever order the answers come in.
  function fetchResult() {
    const request = ++state.resultRequest;
    const file = state.runningFile || '';
    call('return_data').then(
      (text) => {
        if (request !== state.resultRequest) return;
        const value = text == null ? '' : String(text);
        showResult({ id: null, file: value === '' ? '' : file, ended: Date.now(), text: value, sentences: [] });
        if (value.trim() === '' && state.notice === NOTICES.openSuccess) showNotice(NOTICES.nothingRecognised);
      },
      (error) => {
        if (request === state.resultRequest) noticeOnFailure(NOTICES.readFailed)(error);
      }
    );
  }

  // ---- Files

  function selectFile(path) {
    const name = baseName(path);
    state.path = path;
    view.file.classList.add('chosen');
    view.file.title = path;
    setNameLabel(view.fileName, name);
    view.fileDir.textContent = path.slice(0, path.length - name.length) || path;
    renderControls();
  }

  function chooseFile() {
    // A rejection means the dialog was cancelled: no file chosen, nothing to report.
    call('openFile').then(
      (path) => {
        if (typeof path === 'string' && path !== '') selectFile(path);
      },
      () => {}
    );
  }

  // ---- Starting and stopping

  function startTransfer() {
    if (state.busy || state.starting || state.path === '' || !hasCredentials()) return;
    // Guards against a second click before the native side answers.
    state.starting = true;
    state.runningFile = baseName(state.path);
    clearForJob(state.path);
    const watch = followsJobs() ? watchNewJob(state.path) : null;
    // The promise settles only when the whole job has ended; the page
    // follows the statements the native side runs meanwhile.
    call('start_transfer', state.path)
      .then(
        () => {
          state.starting = false;
        },
        (error) => {
          state.starting = false;
          if (error !== BRIDGE_MISSING && !watch) app.starterror();
          if (error !== BRIDGE_MISSING && watch) state.hints.push({ name: 'starterror', polls: 0 });
        }
      )
      .finally(() => {
        if (!watch) return;
        watch.settled = true;
        requestPoll();
      });
  }

  function stopTransfer() {
    const watch = followsJobs() ? followedWatch() : null;
    if (watch) watch.stopped = true;
    if (state.busy || watch) {
      const name = shortName((watch && watch.file) || state.runningFile || '');
      const goesOn = watch ? '服务端的转写任务仍在继续，完成后会在这里提示。' : '服务端的转写任务仍在继续。';
      showNotice({ kind: 'info', text: `已停止等待${name ? ` ${name}` : ''}。${goesOn}` });
      renderMeta('');
    }
    call('stop_search').catch(() => {});
  }

  // ---- Credentials

  function showSecret(visible) {
    view.secret.type = visible ? 'text' : 'password';
    view.toggleSecret.textContent = visible ? '隐藏' : '显示';
    view.toggleSecret.setAttribute('aria-label', visible ? '隐藏密钥' : '显示密钥');
  }

  function markInvalid(input, invalid) {
    if (invalid) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
  }

  // The error takes the hint's place, so the form keeps its height.
  function showFormError(text) {
    view.formError.textContent = text;
    view.formError.hidden = text === '';
    view.credentialsHint.hidden = text !== '';
  }

  function onCredentialInput(input) {
    markInvalid(input, false);
    showFormError('');
  }

  function maskedAppId(appid) {
    const chars = Array.from(appid);
    return chars.length <= 8 ? appid : `${chars.slice(0, 4).join('')}…${chars.slice(-4).join('')}`;
  }

  function renderCredentials() {
    const known = state.credentials;
    if (known === null) {
      view.credentialState.hidden = true;
      return;
    }
    const loaded = known.appid !== '' && known.has_secret === true;
    let text = '未设置';
    if (loaded) text = `${known.source === 'page' ? '已保存' : '已载入'} · ${maskedAppId(known.appid)}`;
    else if (known.appid !== '') text = `缺少密钥 · ${maskedAppId(known.appid)}`;
    view.credentialState.textContent = text;
    view.credentialState.dataset.loaded = String(loaded);
    view.credentialState.title = loaded
      ? known.source === 'page'
        ? '本次运行中保存的凭证'
        : '程序启动时从凭证文件载入'
      : '还没有可用的凭证';
    view.credentialState.hidden = false;
    view.credentialsHint.textContent = loaded
      ? '密钥不会显示。保存后将替换当前凭证。'
      : '填写 App ID 和密钥，保存后即可开始转写。';
    renderControls();
  }

  function loadCredentialState() {
    if (!offers('credential_state')) return Promise.resolve();
    return callJson('credential_state').then(
      (known) => {
        if (!known || typeof known !== 'object') return;
        state.credentials = {
          appid: typeof known.appid === 'string' ? known.appid : '',
          has_secret: known.has_secret === true,
          source: known.source,
        };
        renderCredentials();
      },
      () => {}
    );
  }

  function saveCredentials(event) {
    event.preventDefault();
    if (state.saving) return;
    const appid = view.appid.value.trim();
    const secret = view.secret.value.trim();
    markInvalid(view.appid, appid === '');
    markInvalid(view.secret, secret === '');
    if (appid === '' || secret === '') {
      showFormError(appid === '' && secret === '' ? '请填写 App ID 和密钥后再保存。'
        : appid === '' ? '请填写 App ID 后再保存。' : '请填写密钥后再保存。');
      (appid === '' ? view.appid : view.secret).focus();
      return;
    }
    showFormError('');
    state.saving = true;
    call('apiconfiguration', appid, secret)
      .then(() => {
        showSecret(false);
        showNotice(NOTICES.saved);
      }, noticeOnFailure(NOTICES.saveFailed))
      .then(loadCredentialState)
      .finally(() => {
        state.saving = false;
      });
  }

  // ---- Copy and save

  function copyBySelection(text) {
    const returnTo = document.activeElement;
    const shown = view.transcript.value;
    view.transcript.value = text;
    view.transcript.focus();
    view.transcript.select();
    try {
      return document.execCommand('copy');
    } catch {
      return false;
    } finally {
      view.transcript.value = shown;
      if (returnTo && returnTo !== view.transcript) returnTo.focus();
    }
  }

  function copyTranscript() {
    const text = state.result ? state.result.text : '';
    if (text === '') return;
    const clipboard = navigator.clipboard;
    new Promise((resolve) => resolve(clipboard.writeText(text)))
      .catch(() => {
        if (!copyBySelection(text)) throw new Error('copy failed');
      })
      .then(
        () => showNotice(NOTICES.copied),
        () => showNotice(NOTICES.copyFailed)
      );
  }

  function openSaveMenu() {
    if (view.saveArea.hidden || view.saveAs.disabled) return;
    const timed = state.result.sentences.length > 0;
    for (const item of view.saveMenu.querySelectorAll('.save-format')) {
      item.disabled = SUBTITLE_FORMATS.includes(item.dataset.format) && !timed;
    }
    view.saveNote.hidden = timed;
    view.saveMenu.hidden = false;
    view.saveAs.setAttribute('aria-expanded', 'true');
    view.saveMenu.querySelector('.save-format').focus();
  }

  function closeSaveMenu() {
    if (view.saveMenu.hidden) return;
    const inside = view.saveMenu.contains(document.activeElement);
    view.saveMenu.hidden = true;
    view.saveAs.setAttribute('aria-expanded', 'false');
    if (inside) view.saveAs.focus();
  }

  function saveResult(format) {
    const result = state.result;
    closeSaveMenu();
    if (!result || result.id === null) return;
    call('save_result', String(result.id), format).then(
      (path) => showNotice({ kind: 'success', text: `已保存到 ${path}` }),
      (error) => {
        if (error && error.message === SAVE_FAILED_TEXT) showNotice(NOTICES.resultSaveFailed);
      }
    );
  }

  function onKey(event) {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      if (view.saveMenu.hidden) openSaveMenu();
    } else if (event.key === 'Escape') {
      closeSaveMenu();
    }
  }

  // ---- Following jobs through transfer_status

  function makeWatch(path) {
    return {
      path,
      file: path ? baseName(path) : '',
      after: state.maxJobId,
      at: Date.now(),
      jobId: null,
      stopped: false,
      settled: false,
      done: false,
      speed: [],
      lastPollAt: null,
      polls: 0,
    };
  }

  // Statements left from before belong to no job the new start can have.
  function watchNewJob(path) {
    const watch = makeWatch(path);
    state.hints = [];
    state.loadingOff = false;
    state.watches.push(watch);
    requestPoll();
    return watch;
  }

  function followedWatch() {
    return state.watches.find((watch) => !watch.stopped && !watch.done) || null;
  }

  function jobOf(watch) {
    return watch.jobId === null ? null : state.jobs.get(watch.jobId) || null;
  }

  function claimJobs(jobs) {
    const claimed = new Set(state.watches.map((watch) => watch.jobId));
    const oldestFirst = [...jobs].sort((a, b) => a.id - b.id);
    for (const watch of state.watches) {
      if (watch.jobId !== null || watch.done) continue;
      const job = oldestFirst.find(
        (candidate) =>
          !claimed.has(candidate.id) &&
          candidate.id > watch.after &&
          (!watch.path || candidate.path === watch.path) &&
          (typeof candidate.started !== 'number' || candidate.started >= watch.at - START_SLACK_MS)
      );
      if (!job) continue;
      watch.jobId = job.id;
      watch.file = job.file || watch.file;
      claimed.add(job.id);
    }
  }

  // Jobs already running when the page loads belong to an earlier page, and jobs taken up
  // again from the library to none: offered when done, the latter even when done already.
  function adoptRunningJobs(jobs, resumedOnly) {
    const claimed = new Set(state.watches.map((watch) => watch.jobId));
    for (const job of jobs) {
      const doneUnseen = !resumedOnly && job.resumed;
      if ((job.ended !== null && !doneUnseen) || claimed.has(job.id) || (resumedOnly && !job.resumed)) continue;
      state.watches.push({ ...makeWatch(job.path), jobId: job.id, file: job.file, stopped: true });
    }
  }

  function requestPoll() {
    const polling = state.polling;
    if (!followsJobs()) return;
    if (polling.inFlight) {
      polling.again = true;
      return;
    }
    clearTimeout(polling.timer);
    polling.timer = null;
    polling.inFlight = true;
    callJson('transfer_status').then(onStatus, onStatusFailed).finally(() => {
      polling.inFlight = false;
      if (polling.again) {
        polling.again = false;
        requestPoll();
      } else if (needsPolling()) {
        polling.timer = setTimeout(requestPoll, pollDelay());
      }
    });
  }

  function pollDelay() {
    if (state.watches.some((watch) => watch.jobId === null && !watch.done)) return STATUS_POLL_MS;
    const now = Date.now() + state.clockOffset;
    let delay = QUIET_POLL_MAX_MS;
    for (const job of state.jobs.values()) {
      if (job.ended !== null) continue;
      const waiting = job.stage === 'processing' && typeof job.next_poll === 'number' && job.next_poll > now;
      delay = Math.min(delay, waiting ? job.next_poll - now + NEXT_POLL_SLACK_MS : STATUS_POLL_MS);
    }
    return Math.max(STATUS_POLL_MS, delay);
  }

  function needsPolling() {
    if (!followsJobs()) return false;
    if ([...state.jobs.values()].some((job) => job.ended === null)) return true;
    return state.watches.some((watch) => !watch.done && (watch.jobId === null ? !watch.settled : true));
  }

  function onStatus(status) {
    const jobs = status && Array.isArray(status.jobs) ? status.jobs : [];
    const first = state.lastStatusNow === 0;
    state.lastStatusNow = status && typeof status.now === 'number' ? status.now : Date.now();
    state.clockOffset = state.lastStatusNow - Date.now();
    state.jobs = new Map(jobs.map((job) => [job.id, job]));
    const newestBefore = state.maxJobId;
    state.maxJobId = jobs.reduce((max, job) => Math.max(max, job.id), state.maxJobId);
    claimJobs(jobs.filter((job) => !job.resumed));
    adoptRunningJobs(jobs, !first);
    const endedNow = settleEndedJobs();
    if (endedNow > 0 || state.maxJobId > newestBefore) window.dispatchEvent(new Event(JOBS_CHANGED_EVENT));
    settleHints(endedNow);
    settleUnclaimed();
    settleLoadingOff(endedNow);
    state.watches = state.watches.filter((watch) => !watch.done);
    renderProgress();
  }

  // Without the status the page falls back to what the statements say.
  function onStatusFailed() {
    state.statusBroken = true;
    for (const hint of state.hints.splice(0)) actOnStatement(hint.name);
    for (const watch of state.watches) watch.done = true;
    if (state.loadingOff) {
      state.loadingOff = false;
      setBusy(false);
    }
  }

  function settleEndedJobs() {
    let endedNow = 0;
    for (const watch of state.watches) {
      const job = jobOf(watch);
      if (watch.done || !job || job.ended === null) continue;
      watch.done = true;
      endedNow += 1;
      if (watch.stopped) offerStopped(job);
      else showJobEnd(job);
    }
    return endedNow;
  }

  // The page's start that the status never shows a job for ends as the
  // statements say, the way a page without the status would see it.
  function endUnclaimed(watch) {
    watch.done = true;
    const hints = state.hints.splice(0);
    for (const hint of hints) actOnStatement(hint.name);
    if (hints.length === 0 && !watch.stopped) setBusy(false);
  }

  // A statement belongs to a job that has just ended. One that refuses a
  // start comes with no job at all; the others wait a few polls for theirs.
  function settleHints(endedNow) {
    if (endedNow > 0) {
      state.hints = [];
      return;
    }
    for (const hint of state.hints) hint.polls += 1;
    const followed = followedWatch();
    if (!followed || followed.jobId !== null) {
      state.hints = state.hints.filter((hint) => hint.polls < HINT_POLLS);
      return;
    }
    const refusal = state.hints.some((hint) => ['starterror', 'openError'].includes(hint.name));
    const overdue = state.hints.some((hint) => hint.polls >= HINT_POLLS);
    if (refusal || overdue) endUnclaimed(followed);
  }

  function settleUnclaimed() {
    for (const watch of state.watches) {
      if (!watch.done && watch.jobId === null && watch.settled) endUnclaimed(watch);
    }
  }

  // `loading` going false belongs to the followed job only when no other job has just ended.
  function settleLoadingOff(endedNow) {
    if (!state.loadingOff) return;
    const followed = followedWatch();
    const job = followed ? jobOf(followed) : null;
    if (followed && (job === null || job.ended === null)) {
      if (endedNow > 0) state.loadingOff = false;
      return;
    }
    state.loadingOff = false;
    setBusy(false);
  }

  function showCause(cause) {
    showNotice({ kind: 'error', text: CAUSES[cause] || NOTICES.starterror.text });
  }

  function resultOf(job) {
    if (offers('transfer_result')) {
      return callJson('transfer_result', String(job.id)).then((reply) => {
        const sentences = Array.isArray(reply.sentences) ? reply.sentences : [];
        // The program sends the text once: alone, or as the sentences that make it up.
        const joined = () => sentences.map((s) => (typeof s.text === 'string' ? s.text : '')).join('');
        return { text: typeof reply.text === 'string' ? reply.text : joined(), sentences };
      });
    }
    // Without per-job results only the current job's text can be had.
    const text = job.current ? state.returnData || call('return_data') : Promise.reject(new Error('gone'));
    return Promise.resolve(text).then((value) => ({ text: value == null ? '' : String(value), sentences: [] }));
  }

  function showJobEnd(job) {
    setBusy(false);
    view.progress.hidden = true;
    const failed = job.outcome !== 'completed' || job.cause === 'result_refused';
    if (failed) {
      if (!state.result || state.result.text === '') {
        showResult(null);
        renderMeta(job.file, `未完成 · ${formatClock(job.ended)}`);
      }
      showCause(job.cause);
      return;
    }
    showJobResult(job);
  }

  function showCompleted(result) {
    showResult(result);
    showNotice(result.text.trim() === '' ? NOTICES.nothingRecognised : NOTICES.openSuccess);
  }

  // Only the latest request may fill the area, whatever order the answers come in.
  function showJobResult(job) {
    const request = ++state.resultRequest;
    resultOf(job).then(
      ({ text, sentences }) => {
        if (request === state.resultRequest) {
          showCompleted({ id: job.id, file: job.file, ended: job.ended, text, sentences });
        }
      },
      (error) => {
        if (request === state.resultRequest) noticeOnFailure(NOTICES.readFailed)(error);
      }
    );
  }

  function offerStopped(job) {
    if (job.outcome !== 'completed' || job.cause === 'result_refused') return;
    const offer = document.createElement('div');
    offer.className = 'offer';
    const look = document.createElement('button');
    look.type = 'button';
    look.className = 'btn-link';
    look.textContent = '查看';
    look.addEventListener('click', () => {
      offer.remove();
      showJobResult(job);
    });
    offer.append(job.resumed ? '已恢复的 ' : '已停止等待的 ', nameLabel(job.file, 'name offer-name'), ' 已完成：', look);
    view.offers.append(offer);
  }

  // ---- Progress of the followed job

  function uploadSpeed(watch, job, now) {
    watch.speed.push({ now, bytes: job.bytes_sent });
    while (watch.speed.length > 2 && now - watch.speed[1].now >= SPEED_WINDOW_MS) watch.speed.shift();
    const first = watch.speed[0];
    const span = now - first.now;
    return span > 0 ? ((job.bytes_sent - first.bytes) / span) * 1000 : null;
  }

  // Only a number or a numeric text counts: the service's other values are not ours to convert.
  function share(value) {
    const numeric = typeof value === 'number' || (typeof value === 'string' && value.trim() !== '');
    const number = numeric ? Number(value) : NaN;
    if (!Number.isFinite(number) || number <= 0) return 0;
    return Math.min(1, number > 1 ? number / 100 : number);
  }

  function percentText(fraction) {
    const percent = fraction * 100;
    return `${percent < 10 ? percent.toFixed(1) : Math.floor(percent)}%`;
  }

  // A bar never sits at 0 %: until something moves it runs as indeterminate.
  function setBar(fraction) {
    if (fraction > 0) {
      setDataset(view.bar, 'mode', 'determinate');
      setAttribute(view.bar, 'aria-valuenow', String(Math.round(fraction * 100)));
      setAttribute(view.bar, 'aria-valuemin', '0');
      setAttribute(view.bar, 'aria-valuemax', '100');
      setStyle(view.barFill, 'width', `${(fraction * 100).toFixed(2)}%`);
    } else {
      setDataset(view.bar, 'mode', 'indeterminate');
      if (view.bar.hasAttribute('aria-valuenow')) view.bar.removeAttribute('aria-valuenow');
      setStyle(view.barFill, 'width', '');
    }
  }

  function pollLine(watch, job, now) {
    if (job.polls !== watch.polls) {
      watch.lastPollAt =
        watch.polls === 0 && job.polls > 0 && typeof job.next_poll === 'number'
          ? Math.min(now, job.next_poll - SERVICE_POLL_MS)
          : now;
      watch.polls = job.polls;
    }
    if (typeof job.next_poll !== 'number') return watch.lastPollAt ? `上次查询 ${formatClock(watch.lastPollAt)} · 正在查询` : '';
    const seconds = Math.max(0, Math.ceil((job.next_poll - now) / 1000));
    if (watch.lastPollAt === null) return `${seconds} 秒后查询进度`;
    return `上次查询 ${formatClock(watch.lastPollAt)} · ${seconds} 秒后再次查询`;
  }

  // The stage the local service names, in the page's words; null for a stage
  // the page does not know, whose desc is shown instead.
  function serviceStageLabel(service, fraction) {
    switch (service.stage) {
      case 'queued':
        return Number.isInteger(service.ahead) ? `排队中，前面还有 ${service.ahead} 个任务` : '排队中';
      case 'decoding':
        return '正在解码音频';
      case 'recognising':
        return `正在识别 ${Math.floor(fraction * 100)}%`;
      case 'finished':
        return '识别完成';
      case 'failed':
        return '识别失败';
      default:
        return null;
    }
  }

  function describeStage(watch, job, now) {
    if (job.stage === 'uploading') {
      const total = job.bytes || 0;
      const sent = job.bytes_sent || 0;
      const speed = uploadSpeed(watch, job, now);
      const fraction = total > 0 ? sent / total : 0;
      return {
        label: STAGES.uploading,
        figure: fraction > 0 ? `${percentText(fraction)} · ${speed === null ? '—' : (speed / MIB).toFixed(1)} MiB/s` : '',
        fraction,
        sub: `${formatMiB(sent)} / ${formatMiB(total)} MiB · 分片 ${job.slices_sent || 0}/${job.slices_total || 0}`,
      };
    }
    if (job.stage === 'processing') {
      const service = job.service && typeof job.service === 'object' ? job.service : null;
      const fraction = service ? share(service.done) : 0;
      let label = '等待服务开始处理…';
      const staged = service ? serviceStageLabel(service, fraction) : null;
      if (staged) label = staged;
      else if (service && typeof service.desc === 'string' && service.desc !== '') label = service.desc;
      else if (service && typeof service.status === 'number') label = `${STAGES.processing} · 状态 ${service.status}`;
      return { label, figure: fraction > 0 ? percentText(fraction) : '', fraction, sub: pollLine(watch, job, now) };
    }
    return { label: STAGES[job.stage] || STAGES.preparing, figure: '', fraction: 0, sub: '' };
  }

  function renderProgress(now = state.lastStatusNow) {
    const watch = followedWatch();
    const job = watch ? jobOf(watch) : null;
    if (!watch || !job || job.ended !== null || !state.busy) {
      if (!view.progress.hidden) view.progress.hidden = true;
      return;
    }
    const shown = describeStage(watch, job, now);
    setDataset(view.progress, 'stage', job.stage);
    setText(view.progressLabel, shown.label);
    setText(view.progressFigure, shown.figure);
    setText(view.progressSub, shown.sub);
    setBar(shown.fraction);
    if (view.progress.hidden) view.progress.hidden = false;
  }

  // ---- Statements

  // What a statement means when the page cannot tell jobs apart.
  function actOnStatement(name) {
    if (name === 'starterror') {
      setBusy(false);
      if (!state.result) renderMeta('');
      if (state.credentials !== null && !hasCredentials()) showCause('missing_credentials');
      else showNotice(NOTICES.starterror);
    } else if (name === 'openError') {
      state.starting = false;
      if (!state.result) renderMeta('');
      showNotice(NOTICES.openError);
    } else if (name === 'transferError') {
      showResult(null);
      showNotice(NOTICES.transferError);
    } else if (name === 'openSuccess') {
      const file = state.runningFile || '';
      Promise.resolve(state.returnData).then((text) => {
        const value = text == null ? '' : String(text);
        showCompleted({ id: null, file, ended: Date.now(), text: value, sentences: [] });
      }, noticeOnFailure(NOTICES.readFailed));
    } else {
      showResult(null);
    }
  }

  function onStatement(name) {
    if (!followsJobs()) {
      if (name === 'starterror') setBusy(false);
      if (name === 'openError') state.starting = false;
      if ((name === 'starterror' || name === 'openError') && !state.result) renderMeta('');
      showNotice(NOTICES[name]);
      return;
    }
    state.hints.push({ name, polls: 0 });
    requestPoll();
  }

  function onLoading(value) {
    if (!followsJobs()) {
      setBusy(value);
      return;
    }
    if (value) {
      state.loadingOff = false;
      if (!followedWatch()) watchNewJob(state.path);
      setBusy(true);
      requestPoll();
      return;
    }
    state.loadingOff = true;
    requestPoll();
  }

  const app = {
    get loading() {
      return state.busy;
    },
    set loading(value) {
      onLoading(value);
    },
    // The native side leaves `loading` as it was after an error, so the page leaves it here.
    starterror() {
      onStatement('starterror');
    },
    openError() {
      onStatement('openError');
    },
    setData() {
      if (!followsJobs()) {
        fetchResult();
        return;
      }
      // Asked for as the contract says; which job it belongs to comes from the status.
      state.returnData = call('return_data').catch(() => '');
      requestPoll();
    },
    transferError() {
      onStatement('transferError');
    },
    openSuccess() {
      onStatement('openSuccess');
    },
    // Hooks for the page's other scripts.
    useFile(path) {
      if (typeof path === 'string' && path !== '') selectFile(path);
    },
    notify(kind, text) {
      showNotice({ kind: kind === 'error' ? 'error' : 'info', text: String(text) });
    },
    // A job taken up again from the history: follow it, to offer its result when done.
    watchJobs() {
      requestPoll();
    },
  };
  window.app = app;

  view.form.addEventListener('submit', saveCredentials);
  view.appid.addEventListener('input', () => onCredentialInput(view.appid));
  view.secret.addEventListener('input', () => onCredentialInput(view.secret));
  view.toggleSecret.addEventListener('click', () => showSecret(view.secret.type === 'password'));
  view.choose.addEventListener('click', chooseFile);
  view.start.addEventListener('click', startTransfer);
  view.stop.addEventListener('click', stopTransfer);
  view.copy.addEventListener('click', copyTranscript);
  view.bySentence.addEventListener('click', () => {
    state.bySentence = !state.bySentence;
    renderTranscript();
  });
  view.saveAs.addEventListener('click', () => (view.saveMenu.hidden ? openSaveMenu() : closeSaveMenu()));
  for (const item of view.saveMenu.querySelectorAll('.save-format')) {
    item.addEventListener('click', () => saveResult(item.dataset.format));
  }
  document.addEventListener('keydown', onKey);
  view.saveArea.addEventListener('focusout', (event) => {
    if (!view.saveArea.contains(event.relatedTarget)) closeSaveMenu();
  });
  document.addEventListener('click', (event) => {
    if (!view.saveArea.contains(event.target)) closeSaveMenu();
  });

  view.saveArea.hidden = !(offers('save_result') && offers('transfer_status'));
  showResult(null);
  renderControls();
  if (!bridge()) showNotice(NOTICES.noBridge);
  loadCredentialState();
  // One look at the jobs of this run; polling goes on only while one runs.
  requestPoll();
})();
