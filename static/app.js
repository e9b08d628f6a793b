'use strict';

// The page half of the desktop tool. The native side drives it by running
// short statements against `app`; the page reaches the native side through
// the injected `API`, whose every method returns a Promise.
(function () {
  const ELAPSED_TICK_MS = 1000;

  const NOTICES = {
    busy: { kind: 'info', text: '正在转写，请稍候。完成后结果会显示在下方。' },
    starterror: { kind: 'error', text: '无法开始转写，或转写意外中断。请检查凭证、网络和音频文件后重试。' },
    openError: { kind: 'error', text: '没有指定音频文件，请先选择一个音频文件。' },
    transferError: { kind: 'error', text: '转写失败：服务未能识别这段音频，请重新上传。' },
    openSuccess: { kind: 'success', text: '转写完成。' },
    saved: { kind: 'success', text: '凭证已保存，之后的转写将使用新凭证。' },
    saveFailed: { kind: 'error', text: '凭证保存失败：无法写入凭证文件。新凭证仅在本次运行中有效。' },
    missingCredentials: { kind: 'error', text: '请填写 App ID 和密钥后再保存。' },
    readFailed: { kind: 'error', text: '无法读取转写结果，请重试。' },
    copied: { kind: 'success', text: '已复制转写结果。' },
    copyFailed: { kind: 'error', text: '复制失败，请选中文字后手动复制。' },
    noBridge: { kind: 'error', text: '未连接桌面程序：在普通浏览器中打开时无法保存凭证、选择文件或转写。' },
  };

  // Marks a call that never reached the native side, so callers do not
  // stack a second notice on top of the one already shown.
  const BRIDGE_MISSING = new Error('bridge missing');

  const state = {
    busy: false,
    startedAt: 0,
    timer: null,
    path: '',
    starting: false,
    saving: false,
    resultRequest: 0,
    notice: null,
  };

  const $ = (id) => document.getElementById(id);
  const view = {
    busy: $('busy'),
    idle: $('status-idle'),
    elapsed: $('elapsed'),
    form: $('credentials'),
    appid: $('appid'),
    secret: $('secret'),
    toggleSecret: $('toggle-secret'),
    choose: $('choose'),
    file: $('file'),
    fileName: $('file-name'),
    fileDir: $('file-dir'),
    start: $('start'),
    stop: $('stop'),
    result: $('result'),
    count: $('count'),
    copy: $('copy'),
    notice: $('notice'),
    transcript: $('transcript'),
  };

  // The native side may define the bridge as a global binding or as a
  // property of window; either way it is reached by name.
  function bridge() {
    const api = typeof API === 'undefined' ? window.API : API;
    return api && typeof api === 'object' ? api : null;
  }

  function call(name, ...args) {
    const api = bridge();
    if (!api || typeof api[name] !== 'function') {
      showNotice(NOTICES.noBridge);
      return Promise.reject(BRIDGE_MISSING);
    }
    return new Promise((resolve) => resolve(api[name](...args)));
  }

  function noticeOnFailure(notice) {
    return (error) => {
      if (error !== BRIDGE_MISSING) showNotice(notice);
    };
  }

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

  function formatElapsed(ms) {
    const total = Math.max(0, Math.floor(ms / 1000));
    const two = (n) => String(n).padStart(2, '0');
    const hours = Math.floor(total / 3600);
    const clock = `${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
    return hours > 0 ? `${hours}:${clock}` : clock;
  }

  function renderElapsed() {
    const text = formatElapsed(Date.now() - state.startedAt);
    if (view.elapsed.textContent !== text) view.elapsed.textContent = text;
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
    view.start.disabled = state.busy || state.path === '';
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
    } else if (state.notice === NOTICES.busy) {
      clearNotice();
    }
    renderControls();
  }

  function characterCount(text) {
    return Array.from(text).length;
  }

  function showTranscript(text) {
    view.transcript.value = text;
    view.transcript.scrollTop = 0;
    view.count.textContent = `共 ${characterCount(text).toLocaleString('zh-CN')} 字`;
    view.copy.disabled = text === '';
  }

  // Only the latest request may fill the area, whatever order the answers come in.
  function fetchResult() {
    const request = ++state.resultRequest;
    call('return_data').then(
      (text) => {
        if (request === state.resultRequest) showTranscript(text == null ? '' : String(text));
      },
      (error) => {
        if (request === state.resultRequest) noticeOnFailure(NOTICES.readFailed)(error);
      }
    );
  }

  function baseName(path) {
    const parts = path.split(/[\\/]/).filter((part) => part !== '');
    return parts.length > 0 ? parts[parts.length - 1] : path;
  }

  function selectFile(path) {
    const name = baseName(path);
    state.path = path;
    view.file.classList.add('chosen');
    view.file.title = path;
    view.fileName.textContent = name;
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

  function startTransfer() {
    if (state.busy || state.starting || state.path === '') return;
    // Guards against a second click before the native side answers.
    state.starting = true;
    // The promise settles only when the whole job has ended; the page
    // follows the statements the native side runs meanwhile.
    call('start_transfer', state.path).then(
      () => {
        state.starting = false;
      },
      (error) => {
        state.starting = false;
        if (error !== BRIDGE_MISSING) app.starterror();
      }
    );
  }

  function stopTransfer() {
    call('stop_search').catch(() => {});
  }

  function showSecret(visible) {
    view.secret.type = visible ? 'text' : 'password';
    view.toggleSecret.textContent = visible ? '隐藏' : '显示';
    view.toggleSecret.setAttribute('aria-label', visible ? '隐藏密钥' : '显示密钥');
  }

  function markInvalid(input, invalid) {
    if (invalid) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
  }

  function saveCredentials(event) {
    event.preventDefault();
    if (state.saving) return;
    const appid = view.appid.value.trim();
    const secret = view.secret.value.trim();
    markInvalid(view.appid, appid === '');
    markInvalid(view.secret, secret === '');
    if (appid === '' || secret === '') {
      showNotice(NOTICES.missingCredentials);
      (appid === '' ? view.appid : view.secret).focus();
      return;
    }
    state.saving = true;
    call('apiconfiguration', appid, secret)
      .then(() => {
        showSecret(false);
        showNotice(NOTICES.saved);
      }, noticeOnFailure(NOTICES.saveFailed))
      .finally(() => {
        state.saving = false;
      });
  }

  function copyBySelection() {
    const returnTo = document.activeElement;
    view.transcript.focus();
    view.transcript.select();
    try {
      return document.execCommand('copy');
    } catch (error) {
      return false;
    } finally {
      if (returnTo && returnTo !== view.transcript) returnTo.focus();
    }
  }

  function copyTranscript() {
    const text = view.transcript.value;
    if (text === '') return;
    const clipboard = navigator.clipboard;
    new Promise((resolve) => resolve(clipboard.writeText(text)))
      .catch(() => {
        if (!copyBySelection()) throw new Error('copy failed');
      })
      .then(
        () => showNotice(NOTICES.copied),
        () => showNotice(NOTICES.copyFailed)
      );
  }

  const app = {
    get loading() {
      return state.busy;
    },
    set loading(value) {
      setBusy(value);
    },
    // The native side leaves `loading` as it was after an error, so the page leaves it here.
    starterror() {
      setBusy(false);
      showNotice(NOTICES.starterror);
    },
    openError() {
      state.starting = false;
      showNotice(NOTICES.openError);
    },
    setData() {
      fetchResult();
    },
    transferError() {
      showNotice(NOTICES.transferError);
    },
    openSuccess() {
      showNotice(NOTICES.openSuccess);
    },
    // Hooks for the page's other scripts (drop.js).
    useFile(path) {
      if (typeof path === 'string' && path !== '') selectFile(path);
    },
    notify(kind, text) {
      showNotice({ kind: kind === 'error' ? 'error' : 'info', text: String(text) });
    },
  };
  window.app = app;

  view.form.addEventListener('submit', saveCredentials);
  view.appid.addEventListener('input', () => markInvalid(view.appid, false));
  view.secret.addEventListener('input', () => markInvalid(view.secret, false));
  view.toggleSecret.addEventListener('click', () => showSecret(view.secret.type === 'password'));
  view.choose.addEventListener('click', chooseFile);
  view.start.addEventListener('click', startTransfer);
  view.stop.addEventListener('click', stopTransfer);
  view.copy.addEventListener('click', copyTranscript);

  showTranscript('');
  renderControls();
  if (!bridge()) showNotice(NOTICES.noBridge);
})();
