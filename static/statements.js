// The global `app` the native side drives with its statements, and what each
// statement means to the page.
import { call } from './native.js';
import { NOTICES, noticeOnFailure, showCause, showNotice } from './notices.js';
import { setBusy } from './busy.js';
import { hasCredentials } from './credentials.js';
import { followedWatch, followsJobs, requestPoll, watchNewJob } from './jobs.js';
import { fetchResult, renderMeta, showCompleted, showResult } from './transcript.js';
import { NO_SENTENCES } from './sentences.js';
import { selectFile } from './transfer.js';
import { state } from './state.js';

// What a statement means when the page cannot tell jobs apart.
export function actOnStatement(name) {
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
      showCompleted({ id: null, file, ended: Date.now(), text: value, sentences: NO_SENTENCES });
    }, noticeOnFailure(NOTICES.readFailed));
  } else {
    showResult(null);
  }
}

export function onStatement(name) {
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

export const app = {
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
  // Hooks for the page's other parts.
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
