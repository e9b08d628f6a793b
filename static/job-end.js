// What the page shows when a job it follows ends: its text, or why it failed;
// a job it stopped waiting for is offered instead.
import { $, nameLabel } from './dom.js';
import { formatClock } from './format.js';
import { call, callJson, offers } from './native.js';
import { NOTICES, noticeOnFailure, showCause } from './notices.js';
import { setBusy } from './busy.js';
import { hideProgress } from './progress.js';
import { NO_SENTENCES, sentencesOf } from './sentences.js';
import { renderMeta, showCompleted, showResult } from './transcript.js';
import { CORRECTED_EVENT, RESTORED_EVENT, state } from './state.js';
import { texts } from './texts.js';

const offersLine = $('offers');

// The library's copy first: it says whether the user's corrections changed the
// job as it completed. A job the library could not keep is read as this run has it.
function resultOf(job) {
  if (offers('library_job')) {
    return callJson('library_job', String(job.id)).then(
      (reply) => {
        const text = typeof reply.text === 'string' ? reply.text : '';
        return { text, sentences: sentencesOf(text, reply.sentences), edited: Boolean(reply.job && reply.job.edited) };
      },
      () => resultOfThisRun(job)
    );
  }
  return resultOfThisRun(job);
}

function resultOfThisRun(job) {
  if (offers('transfer_result')) {
    return callJson('transfer_result', String(job.id)).then((reply) => {
      const text = typeof reply.text === 'string' ? reply.text : '';
      return { text, sentences: sentencesOf(text, reply.sentences) };
    });
  }
  // Without per-job results only the current job's text can be had.
  const text = job.current ? state.returnData || call('return_data') : Promise.reject(new Error('gone'));
  return Promise.resolve(text).then((value) => ({ text: value == null ? '' : String(value), sentences: NO_SENTENCES }));
}

export function showJobEnd(job) {
  setBusy(false);
  hideProgress();
  const failed = job.outcome !== 'completed' || job.cause === 'result_refused';
  if (failed) {
    if (!state.result || state.result.text === '') {
      showResult(null);
      renderMeta(job.file, texts.transcript.unfinishedAt(formatClock(job.ended)));
    }
    showCause(job.cause);
    return;
  }
  showJobResult(job);
}

// Only the latest request may fill the area, whatever order the answers come in.
function showJobResult(job) {
  const request = ++state.resultRequest;
  resultOf(job).then(
    ({ text, sentences, edited = false }) => {
      if (request === state.resultRequest) {
        showCompleted({ id: job.id, file: job.file, ended: job.ended, text, sentences, edited });
      }
    },
    (error) => {
      if (request === state.resultRequest) noticeOnFailure(NOTICES.readFailed)(error);
    }
  );
}

export function offerStopped(job) {
  if (job.outcome !== 'completed' || job.cause === 'result_refused') return;
  const offer = document.createElement('div');
  offer.className = 'offer';
  const look = document.createElement('button');
  look.type = 'button';
  look.className = 'btn-link';
  look.textContent = texts.transcript.look;
  look.addEventListener('click', () => {
    offer.remove();
    showJobResult(job);
  });
  const [before, after] = job.resumed ? texts.transcript.offerResumed : texts.transcript.offerStopped;
  offer.append(before, nameLabel(job.file, 'name offer-name'), after, look);
  offersLine.append(offer);
}

// The job on show read again, as the library now holds it; no notice, as nothing ended.
function reloadShown(id) {
  const shown = state.result;
  if (!shown || shown.id === null || shown.id !== id) return;
  const request = ++state.resultRequest;
  resultOf(shown).then(
    ({ text, sentences, edited = false }) => {
      if (request === state.resultRequest) showResult({ ...shown, text, sentences, edited });
    },
    (error) => {
      if (request === state.resultRequest) noticeOnFailure(NOTICES.readFailed)(error);
    }
  );
}

// The service's words brought back to the job just finished, as the history's
// restore does; either view's changes to the job show in the other.
export function setUpJobEnd() {
  $('result-meta').addEventListener('click', (event) => {
    const shown = state.result;
    if (!event.target.closest('#result-restore') || !shown || shown.id === null) return;
    const { id } = shown;
    call('restore_originals', String(id)).then(
      () => window.dispatchEvent(new CustomEvent(RESTORED_EVENT, { detail: { id } })),
      (error) => noticeOnFailure(NOTICES.readFailed)(error)
    );
  });
  for (const name of [RESTORED_EVENT, CORRECTED_EVENT]) window.addEventListener(name, (e) => reloadShown(e.detail.id));
}
