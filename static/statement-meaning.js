// What a statement means when the page cannot tell jobs apart.
import { NOTICES, noticeOnFailure, showCause, showNotice } from './notices.js';
import { setBusy } from './busy.js';
import { renderMeta, showCompleted, showResult } from './transcript.js';
import { NO_SENTENCES } from './sentences.js';
import { hasCredentials, state } from './state.js';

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
