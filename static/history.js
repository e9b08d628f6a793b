// The job library on the page: the two views in the header, the history
// list with its search, the chosen job's transcript beside it, and the
// notices of what the program found at its start. It talks to the native
// side only through the library operations and leaves the transcription
// view to the modules of that view.
import { $, pagedRowsInView, rowsInView } from './dom.js';
import { historyRow } from './history-row.js';
import { formatDate, formatLength } from './format.js';
import { call, callJson, offers } from './native.js';
import { requestPoll } from './jobs.js';
import {
  CORRECTED_EVENT, EDITED_EVENT, JOBS_CHANGED_EVENT, JOB_PUSHED_EVENT, RESTORED_EVENT, SHOW_JOB_EVENT,
  keepBySentence, keptBySentence,
} from './state.js';
import { startNotices } from './history-banner.js';
import {
  askForJob, chosenFromSearch, chosenJob, closeJob, forgetSearchOfOpenJob, historyJobs, isChosen, isLatestAsk, openJob,
} from './job-store.js';
import { outcomeText, shownKeptText } from './job-words.js';
import { hasText, keptJob, sentenceLines } from './kept-job.js';
import { findInPlayer, showPlayer } from './player.js';
import { createFormatMenu, saveJob } from './format-menu.js';
import { texts } from './texts.js';

// A row's height is fixed, so the list draws only the rows in view.
const ROW_HEIGHT = 64;
const PAGE_SIZE = 50;
// Rows drawn above and below those in view, so scrolling shows no gap.
const OVERSCAN_ROWS = 4;
// Typing pauses this long before the search runs.
const SEARCH_PAUSE_MS = 150;
// A job taken up again shows as running once the native side has it.
const RESUME_LOOK_MS = 300;
// Up to this many sentences, their lines stand in the hidden text area too.
const MIRRORED_SENTENCES = 2000;

const view = {
  tabs: document.querySelectorAll('.view-tab'),
  transcribeTab: $('tab-transcribe'),
  historyTab: $('tab-history'),
  historyCount: $('history-count'),
  layout: $('layout'),
  history: $('history'),
  search: $('history-search'),
  total: $('history-total'),
  list: $('history-list'),
  spacer: $('history-spacer'),
  empty: $('history-empty'),
  pane: $('history-pane'),
  title: $('history-title'),
  meta: $('history-meta'),
  text: $('history-text'),
  sentences: $('history-sentences'),
  note: $('history-note'),
  copy: $('history-copy'),
  bySentence: $('history-by-sentence'),
  saveArea: $('history-save-area'),
  saveAs: $('history-save-as'),
  saveMenu: $('history-save-menu'),
  resume: $('history-resume'),
  remove: $('history-delete'),
  confirm: $('history-confirm'),
  confirmYes: $('history-confirm-yes'),
  confirmNo: $('history-confirm-no'),
};

// The list's jobs and the open one are in the job store; this is the view's own.
const state = {
  query: '',
  bySentence: keptBySentence(),
  count: null,
  searchTimer: null,
  readOnly: false,
};

const hasLibrary = () => offers('library_list');
// Made once the history is set up.
let saveMenu = null;

// ---- The list: only the rows in view are drawn

function resetList() {
  historyJobs.reset();
  view.list.scrollTop = 0;
  askPage(0);
}

function askPage(page) {
  if (!hasLibrary()) return;
  const generation = historyJobs.claim(page);
  if (generation === null) return;
  callJson('library_list', state.query, String(page * PAGE_SIZE), String(PAGE_SIZE)).then(
    (reply) => {
      if (!historyJobs.take(generation, page, PAGE_SIZE, reply)) return;
      if (page === 0) closeFilteredOut(reply);
      renderList();
    },
    () => historyJobs.release(page)
  );
}

// A search that leaves out the chosen job closes it: the first page tells
// when it is all the answer, the library when the answer runs on.
function closeFilteredOut(reply) {
  const chosen = chosenJob();
  if (!chosen || state.query === '') return;
  const { id } = chosen.job;
  if (reply.jobs.some((job) => job.id === id)) return;
  if (reply.total <= PAGE_SIZE) {
    letGoOfChosen();
    return;
  }
  if (!offers('library_finds')) return;
  const query = state.query;
  callJson('library_finds', query, String(id)).then((found) => {
    if (!found && state.query === query && isChosen(id)) letGoOfChosen();
  }, () => {});
}

function letGoOfChosen() {
  closeJob();
  hideConfirm();
  view.note.hidden = true;
  renderChosen();
}

// The rows in view, asked for again in place: the list keeps its scroll.
function reloadList() {
  const shown = rowsInView(view.list, view.list.clientHeight,
    { total: historyJobs.total, rowHeight: ROW_HEIGHT, overscan: OVERSCAN_ROWS });
  for (const page of historyJobs.renew(shown.first, shown.last, PAGE_SIZE)) askPage(page);
}

function renderList() {
  const total = historyJobs.total;
  view.spacer.style.height = `${total * ROW_HEIGHT}px`;
  view.total.textContent = state.query === '' ? texts.history.total(total) : texts.history.found(total);
  const nothing = total === 0;
  view.empty.hidden = !nothing;
  view.empty.textContent = state.query === '' ? texts.history.empty : texts.history.noMatch(state.query);
  const rows = pagedRowsInView(view.list, view.list.clientHeight, {
    total, rows: historyJobs.rows, rowHeight: ROW_HEIGHT, overscan: OVERSCAN_ROWS,
    pageSize: PAGE_SIZE, askPage,
    draw: (job, index) => historyRow(job, index, index * ROW_HEIGHT, {
      chosen: isChosen(job.id), query: state.query, choose,
    }),
  });
  view.spacer.replaceChildren(...rows);
}

// ---- The chosen job

// What of a job its pane shows; a push that changes none of it leaves the pane, and its player, be.
const shownState = (job) => JSON.stringify([job.outcome, job.cause, job.stage, job.bytes_sent, job.service,
  job.ended, job.chars, job.edited, job.duration_ms, job.resumable]);

// With `again`, the chosen job is asked for anew and shown only if it moved on.
function choose(id, again = false) {
  if (!again) hideConfirm();
  const request = askForJob();
  callJson('library_job', String(id)).then(
    (reply) => {
      if (!isLatestAsk(request)) return;
      const before = chosenJob();
      const chosen = keptJob(reply);
      if (again && (!before || before.job.id !== chosen.job.id)) return;
      if (again && shownState(before.job) === shownState(chosen.job)) return;
      openJob(chosen, again ? undefined : state.query);
      renderChosen();
      renderList();
    },
    () => {
      if (isLatestAsk(request) && !again) showNote(texts.history.readFailed, 'error');
    }
  );
}

// The native side says jobs moved on: the open one, the list and the count follow.
function followPush(event) {
  const ids = event.detail.ids;
  const chosen = chosenJob();
  if (chosen && (ids.has(chosen.job.id) || (ids.has(0) && chosen.job.outcome === null))) choose(chosen.job.id, true);
  if (!view.history.hidden) reloadList();
  updateCount();
}

const listed = () => (state.bySentence || chosenFromSearch() !== '') && chosenJob().sentences.length > 0;

// What the view shows as text: the sentence lines or the paragraph.
function shownText() {
  const chosen = chosenJob();
  return listed() ? sentenceLines(chosen.sentences) : shownKeptText(chosen.text);
}

// The text area holds what the view shows; behind a long list it stays
// empty, for the lines would cost more than the list, and copying makes them.
function fillText() {
  view.text.value = !listed() || chosenJob().sentences.length <= MIRRORED_SENTENCES ? shownText() : '';
}

function renderChosen() {
  const chosen = chosenJob();
  view.pane.dataset.chosen = String(Boolean(chosen));
  if (!chosen) {
    view.title.textContent = '';
    view.meta.textContent = texts.history.choose;
    view.text.value = '';
    for (const button of [view.copy, view.bySentence, view.resume, view.remove]) button.hidden = true;
    view.saveArea.hidden = true;
    showPlayer(null, false);
    return;
  }
  const { job, sentences } = chosen;
  const bySentence = listed();
  const completed = job.outcome === 'completed' && !job.cause;
  view.title.textContent = job.file || texts.history.noFile;
  view.title.title = job.path;
  view.meta.textContent = `${formatDate(job.created)} · ${outcomeText(job)}${job.duration_ms ? ` · ${formatLength(job.duration_ms)}` : ''}${job.edited ? ` · ${texts.editor.edited}` : ''}`;
  fillText();
  view.copy.hidden = !hasText(chosen);
  view.bySentence.hidden = sentences.length === 0;
  view.bySentence.textContent = bySentence ? texts.transcript.asParagraph : texts.transcript.bySentence;
  view.bySentence.setAttribute('aria-pressed', String(bySentence));
  view.saveArea.hidden = !completed;
  saveMenu?.close();
  saveMenu?.offer(sentences.length > 0);
  view.resume.hidden = job.outcome === null || !job.path;
  view.resume.textContent = job.resumable ? texts.history.resume : texts.history.restart;
  view.resume.title = job.resumable ? texts.history.resumeTitle : texts.history.restartTitle;
  // A newer program's library is only read.
  view.remove.hidden = job.outcome === null || state.readOnly;
  showPlayer(chosen, bySentence);
  if (bySentence && chosenFromSearch() !== '') findInPlayer(chosenFromSearch());
}

// The editor changed the chosen job in place: its text, its mark in the list.
function followEdits(event) {
  const chosen = chosenJob();
  if (!chosen || chosen.job.id !== event.detail.id) return;
  fillText();
  historyJobs.update(chosen.job.id, { edited: chosen.job.edited });
  renderList();
}

function showNote(text, kind = 'info') {
  view.note.textContent = text;
  view.note.dataset.kind = kind;
  view.note.hidden = false;
}

function copyChosen() {
  // What the view shows, sentence by sentence or as one paragraph.
  const text = shownText();
  const done = () => showNote(texts.history.copied, 'success');
  const bySelection = () => {
    if (view.text.value !== text) view.text.value = text;
    view.text.select();
    if (document.execCommand('copy')) done();
  };
  if (navigator.clipboard) navigator.clipboard.writeText(text).then(done, bySelection);
  else bySelection();
}

function saveChosen(format) {
  saveJob(chosenJob().job.id, format, (path) => showNote(texts.history.saved(path), 'success'),
    () => showNote(texts.history.saveFailed, 'error'));
}

function resumeChosen() {
  const job = chosenJob().job;
  showNote(texts.history.resumed);
  // Settles when the job ends; the list shows it running meanwhile.
  call('resume_job', String(job.id)).then(
    () => refresh(job.id),
    () => {
      showNote(texts.history.resumeFailed, 'error');
      refresh(job.id);
    }
  );
  setTimeout(() => {
    refresh(job.id);
    requestPoll();
  }, RESUME_LOOK_MS);
}

function refresh(id) {
  reloadList();
  if (isChosen(id)) choose(id);
  updateCount();
}

function showConfirm() {
  view.confirm.hidden = false;
  view.confirmNo.focus();
}

function hideConfirm() {
  view.confirm.hidden = true;
}

function deleteChosen() {
  const id = chosenJob().job.id;
  hideConfirm();
  call('library_delete', String(id)).then(
    () => {
      closeJob();
      view.note.hidden = true;
      renderChosen();
      resetList();
      updateCount();
    },
    () => showNote(texts.history.deleteFailed, 'error')
  );
}

// ---- Views and the count in the header

function showView(name) {
  const history = name === 'history';
  view.layout.hidden = history;
  view.history.hidden = !history;
  view.transcribeTab.setAttribute('aria-selected', String(!history));
  view.historyTab.setAttribute('aria-selected', String(history));
  if (history) {
    resetList();
    view.search.focus();
  }
}

// A job that ended changes a row, if not the count.
function updateCount(event) {
  if (!hasLibrary()) return;
  const ended = Boolean(event && event.detail && event.detail.ended);
  callJson('library_info').then((info) => {
    if (info.jobs === state.count && !ended) return;
    const first = state.count === null;
    state.count = info.jobs;
    view.historyCount.textContent = texts.history.count(info.jobs);
    if (!first && !view.history.hidden && state.query === '') resetList();
  }, () => {});
}

export function setUpHistory() {
  if (!hasLibrary()) {
    for (const tab of view.tabs) tab.hidden = true;
    return;
  }
  view.transcribeTab.addEventListener('click', () => showView('transcribe'));
  view.historyTab.addEventListener('click', () => showView('history'));
  view.search.addEventListener('input', () => {
    clearTimeout(state.searchTimer);
    state.searchTimer = setTimeout(() => {
      state.query = view.search.value.trim();
      resetList();
    }, SEARCH_PAUSE_MS);
  });
  view.list.addEventListener('scroll', renderList, { passive: true });
  view.copy.addEventListener('click', copyChosen);
  view.bySentence.addEventListener('click', () => {
    state.bySentence = !listed();
    forgetSearchOfOpenJob();
    keepBySentence(state.bySentence);
    renderChosen();
  });
  saveMenu = createFormatMenu(view.saveArea, view.saveAs, view.saveMenu, saveChosen);
  view.resume.addEventListener('click', resumeChosen);
  view.remove.addEventListener('click', showConfirm);
  view.confirmYes.addEventListener('click', deleteChosen);
  view.confirmNo.addEventListener('click', hideConfirm);
  window.addEventListener(JOBS_CHANGED_EVENT, updateCount);
  window.addEventListener(JOB_PUSHED_EVENT, followPush);
  // Another view's word to show a job here: the view opens on it, with no note of another's.
  window.addEventListener(SHOW_JOB_EVENT, (event) => {
    view.note.hidden = true;
    view.search.value = '';
    state.query = '';
    showView('history');
    choose(event.detail.id);
  });
}

// The first look at the library, once the page knows its language.
export function startHistory() {
  if (!hasLibrary()) return;
  renderChosen();
  startNotices((readOnly) => (state.readOnly = readOnly), () => {
    updateCount();
    if (!view.history.hidden) reloadList();
  });
  updateCount();
  window.addEventListener(EDITED_EVENT, followEdits);
  for (const name of [RESTORED_EVENT, CORRECTED_EVENT]) window.addEventListener(name, (e) => refresh(e.detail.id));
}
