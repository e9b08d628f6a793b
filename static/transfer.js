// Choosing the audio file, starting a transfer and no longer waiting for it.
import { $, setNameLabel } from './dom.js';
import { baseName, shortName } from './format.js';
import { BRIDGE_MISSING, call, callJson, offers } from './native.js';
import { showNotice } from './notices.js';
import { followsJobs, requestPoll, watchNewJob } from './jobs.js';
import { onStatement } from './statements.js';
import { TOLD, followedWatch, hasCredentials, state, tell } from './state.js';
import { texts } from './texts.js';

const view = {
  choose: $('choose'),
  file: $('file'),
  fileName: $('file-name'),
  fileDir: $('file-dir'),
  start: $('start'),
  stop: $('stop'),
};

function selectFile(path) {
  const name = baseName(path);
  state.path = path;
  view.file.classList.add('chosen');
  view.file.title = path;
  setNameLabel(view.fileName, name);
  view.fileDir.textContent = path.slice(0, path.length - name.length) || path;
  tell(TOLD.controls);
}

// The page's `app`, where the queue puts queueFiles once it is set up.
let page = {};

// One file is chosen for starting; several go to the queue.
function chooseFile() {
  // A rejection means the dialog was cancelled: no file chosen, nothing to report.
  if (typeof page.queueFiles === 'function' && offers('openFiles')) {
    callJson('openFiles').then((paths) => (paths.length === 1 ? selectFile(paths[0]) : page.queueFiles(paths)), () => {});
    return;
  }
  call('openFile').then(
    (path) => {
      if (typeof path === 'string' && path !== '') selectFile(path);
    },
    () => {}
  );
}

function startTransfer() {
  if (state.busy || state.starting || state.path === '' || !hasCredentials()) return;
  // Guards against a second click before the native side answers.
  state.starting = true;
  state.runningFile = baseName(state.path);
  tell(TOLD.starting, state.path);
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
        if (error !== BRIDGE_MISSING && !watch) onStatement('starterror');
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
    showNotice({ kind: 'info', text: texts.notices.stopped(name, Boolean(watch)) });
    tell(TOLD.stopped);
  }
  call('stop_search').catch(() => {});
}

export function setUpTransfer(app) {
  page = app;
  app.useFile = (path) => {
    if (typeof path === 'string' && path !== '') selectFile(path);
  };
  view.choose.addEventListener('click', chooseFile);
  view.start.addEventListener('click', startTransfer);
  view.stop.addEventListener('click', stopTransfer);
}
