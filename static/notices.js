// The notice line above the transcript: one notice at a time.
import { $ } from './dom.js';
import { BRIDGE_MISSING } from './native.js';
import { texts } from './texts.js';
import { state } from './state.js';

const KINDS = {
  busy: 'info',
  starterror: 'error',
  openError: 'error',
  transferError: 'error',
  openSuccess: 'success',
  nothingRecognised: 'info',
  saved: 'success',
  saveFailed: 'error',
  readFailed: 'error',
  copied: 'success',
  copyFailed: 'error',
  resultSaveFailed: 'error',
  noBridge: 'error',
};

// One object per notice, so the page can tell which one is showing; each
// reads its text in the page's language.
export const NOTICES = Object.fromEntries(
  Object.entries(KINDS).map(([name, kind]) => [
    name,
    {
      kind,
      get text() {
        return texts.notices[name];
      },
    },
  ])
);

const line = $('notice');

// A fresh node per notice lets screen readers announce a repeated text.
export function showNotice(notice) {
  state.notice = notice;
  line.dataset.kind = notice.kind;
  line.replaceChildren(document.createTextNode(notice.text));
}

export function clearNotice() {
  state.notice = null;
  delete line.dataset.kind;
  line.replaceChildren();
}

export function noticeOnFailure(notice) {
  return (error) => {
    if (error !== BRIDGE_MISSING) showNotice(notice);
  };
}

export function showCause(cause) {
  showNotice({ kind: 'error', text: texts.causes[cause] || NOTICES.starterror.text });
}
