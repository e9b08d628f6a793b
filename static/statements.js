// The global `app` the native side drives with its statements, and what each
// statement means to the page.
import { call } from './native.js';
import { NOTICES, showNotice } from './notices.js';
import { setBusy } from './busy.js';
import { followsJobs, requestPoll, watchNewJob } from './jobs.js';
import { fetchResult, renderMeta } from './transcript.js';
import { followedWatch, state, tellJobPushed } from './state.js';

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
  // The transcription view puts its own in place (setUpTransfer).
  useFile() {},
  notify(kind, text) {
    showNotice({ kind: kind === 'error' ? 'error' : 'info', text: String(text) });
  },
  // A job taken up again from the history: follow it, to offer its result when done.
  watchJobs() {
    requestPoll();
  },
  // The native side's word that the journal recorded a step or the end of a job,
  // or that another program changed the library.
  jobChanged(id) {
    tellJobPushed(Number(id));
  },
  libraryChanged() {
    tellJobPushed(0);
  },
};
