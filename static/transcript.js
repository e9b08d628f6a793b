// The transcript area of the transcription view: the text or its sentences,
// the count, copying and saving.
import { $, nameLabel } from './dom.js';
import { baseName, countText, formatClock, formatElapsed } from './format.js';
import { call, offers } from './native.js';
import { NOTICES, noticeOnFailure, showNotice } from './notices.js';
import { createPlayer } from './player.js';
import { createFormatMenu, saveJob } from './format-menu.js';
import { NO_SENTENCES } from './sentences.js';
import { TOLD, keepBySentence, keptBySentence, on, state } from './state.js';
import { texts } from './texts.js';

const view = {
  count: $('count'),
  bySentence: $('by-sentence'),
  copy: $('copy'),
  saveArea: $('save-area'),
  saveAs: $('save-as'),
  saveMenu: $('save-menu'),
  saveNote: $('save-note'),
  resultMeta: $('result-meta'),
  transcript: $('transcript'),
  sentences: $('sentences'),
};

// The job's recording and its sentences, as in the history; made once the
// page has its language (setUpTranscriptPlayer).
let player = null;
// True while a newer job runs: the result on screen is then the one before it.
let previous = false;

function renderTranscript() {
  const result = state.result;
  const text = result ? result.text : '';
  const sentences = result ? result.sentences : NO_SENTENCES;
  const bySentence = state.bySentence && sentences.length > 0;
  if (view.transcript.value !== text) view.transcript.value = text;
  // The player shows the list or the text area, and plays the job's recording.
  if (player) player.show(result ? { job: { id: result.id }, sentences } : null, bySentence);
  view.count.textContent = countText(text);
  view.copy.disabled = text === '' || previous;
  view.saveAs.disabled = text === '' || !result || result.id === null || previous;
  view.transcript.dataset.previous = String(previous);
  view.sentences.dataset.previous = String(previous);
  view.bySentence.hidden = sentences.length === 0;
  view.bySentence.setAttribute('aria-pressed', String(bySentence));
  view.bySentence.textContent = bySentence ? texts.transcript.asParagraph : texts.transcript.bySentence;
}

// Heads the transcript area with the job's file and what became of it.
export function renderMeta(file, when) {
  if (!file) {
    view.resultMeta.hidden = true;
    view.resultMeta.replaceChildren();
    return;
  }
  const after = document.createElement('span');
  after.className = 'meta-when';
  after.textContent = ` · ${when}`;
  view.resultMeta.replaceChildren(nameLabel(file, 'name meta-name'), after);
  if (previous) {
    const before = document.createElement('span');
    before.className = 'meta-previous';
    before.textContent = `${texts.transcript.previous} · `;
    view.resultMeta.prepend(before);
  }
  view.resultMeta.hidden = false;
}

function renderResultMeta(result) {
  if (!result) renderMeta('');
  else if (result.id !== null && result.text === '') renderMeta(result.file, texts.history.silent);
  else renderMeta(result.file, texts.transcript.finishedAt(formatClock(result.ended)));
  if (result && result.edited && result.file) markEdited();
}

// The user's corrections made in the job as it completed, as the history marks
// them; the restore itself is job-end.js's.
function markEdited() {
  const mark = document.createElement('span');
  mark.className = 'meta-edited';
  mark.textContent = ` · ${texts.editor.edited}`;
  view.resultMeta.append(mark);
  if (!offers('restore_originals')) return;
  const restore = document.createElement('button');
  restore.type = 'button';
  restore.id = 'result-restore';
  restore.className = 'btn-link meta-restore';
  restore.textContent = texts.editor.restore;
  restore.title = texts.editor.restoreTitle;
  view.resultMeta.append(restore);
}

// A job of this run that runs now, or started after the result on screen ended, makes that result the previous one.
function markPrevious(value) {
  const result = state.result;
  const now = value && result !== null && result.text !== '';
  if (now === previous) return;
  previous = now;
  renderTranscript();
  renderResultMeta(result);
}

function followJobs() {
  const result = state.result;
  if (!result) return;
  const newer = [...state.jobs.values()].some((job) => job.ended === null && job.id !== result.id);
  markPrevious(newer || (state.busy && previous));
}

export function showResult(result) {
  closeSaveMenu();
  state.result = result;
  previous = false;
  renderTranscript();
  view.transcript.scrollTop = 0;
  renderResultMeta(result);
}

// A finished transcript stays, marked as the previous one, while the new job runs above it.
function clearForJob(path) {
  if (!state.result || state.result.text === '') {
    showResult(null);
    renderMeta(baseName(path), texts.transcript.running);
  } else {
    markPrevious(true);
  }
}

export function showCompleted(result) {
  showResult(result);
  showNotice(result.text.trim() === '' ? NOTICES.nothingRecognised : NOTICES.openSuccess);
}

// Only the latest request may fill the area, whatever order the answers come in.
export function fetchResult() {
  const request = ++state.resultRequest;
  const file = state.runningFile || '';
  call('return_data').then(
    (text) => {
      if (request !== state.resultRequest) return;
      const value = text == null ? '' : String(text);
      showResult({ id: null, file: value === '' ? '' : file, ended: Date.now(), text: value, sentences: NO_SENTENCES });
      if (value.trim() === '' && state.notice === NOTICES.openSuccess) showNotice(NOTICES.nothingRecognised);
    },
    (error) => {
      if (request === state.resultRequest) noticeOnFailure(NOTICES.readFailed)(error);
    }
  );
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

// Subtitles need the sentences' times.
function readySaveMenu() {
  const timed = state.result !== null && state.result.sentences.length > 0;
  saveMenu.offer(timed);
  view.saveNote.hidden = timed;
}

const saveMenu = createFormatMenu(view.saveArea, view.saveAs, view.saveMenu, saveResult, readySaveMenu);

function closeSaveMenu() {
  saveMenu.close();
}

function saveResult(format) {
  const result = state.result;
  if (!result || result.id === null) return;
  saveJob(result.id, format, (path) => showNotice({ kind: 'success', text: texts.notices.savedTo(path) }),
    () => showNotice(NOTICES.resultSaveFailed));
}

function onKey(event) {
  if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
    event.preventDefault();
    saveMenu.open();
  } else if (event.key === 'Escape') {
    closeSaveMenu();
  }
}

// The player and Ctrl+F in the result's sentences, in the page's language.
export function setUpTranscriptPlayer() {
  player = createPlayer({
    text: view.transcript,
    list: view.sentences,
    name: 'transcript',
    showList: () => view.bySentence.click(),
    time: (ms) => `[${formatElapsed(ms)}]`,
  });
  renderTranscript();
}

export function setUpTranscript() {
  state.bySentence = keptBySentence();
  on(TOLD.starting, clearForJob);
  on(TOLD.stopped, () => renderMeta(''));
  // Each status, as it comes: a job taken up again appears in one without changing the jobs' count.
  on(TOLD.status, followJobs);
  view.copy.addEventListener('click', copyTranscript);
  view.bySentence.addEventListener('click', () => {
    state.bySentence = !state.bySentence;
    keepBySentence(state.bySentence);
    renderTranscript();
  });
  document.addEventListener('keydown', onKey);
  view.saveArea.hidden = !(offers('save_result') && offers('transfer_status'));
}
