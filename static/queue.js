// The queue of many files in the transcription view. Choosing or dropping several
// audio files queues them; the native side runs them one at a time, oldest
// first, and the page follows them through its one transfer_status: the running
// job's progress on top, the waiting ones below, each with a way out. Each
// job that ends joins the history. Talks to the native side through enqueue,
// queue_list, transfer_status and library_delete, and to the other parts
// through queueFiles and the jobs-changed event.
import { pagedRowsInView } from './dom.js';
import { call, callJson, offers } from './native.js';
import { JOBS_CHANGED_EVENT, TOLD, droppedEarly, on, state as pageState, showJobInHistory } from './state.js';
import { requestPoll } from './jobs.js';
import { queueBatch, queueIdle, queueJobs, runningQueued, startBatchIfIdle, takeQueueStatus } from './job-store.js';
import { jobFraction } from './job-words.js';
import { texts } from './texts.js';

// A row's height is fixed, so the list draws only the rows in view.
const ROW_HEIGHT = 30;
const PAGE_SIZE = 50;
const OVERSCAN_ROWS = 3;
// One enqueue call takes at most this many paths.
const MOST_AT_ONCE = 1000;
// While a job uploads the page asks often; while the service processes,
// just after the native side's next progress call is due.
const STATUS_POLL_MS = 1000;
const NEXT_POLL_SLACK_MS = 300;
const QUIET_POLL_MAX_MS = 10000;
const AUDIO_EXTENSIONS = ['mp3', 'wav', 'flac', 'm4a', 'opus'];

// The queue needs both of its own operations; a native side without them has none.
export const offersQueue = () => offers('enqueue') && offers('queue_list');

let notify = () => {};

// The queue's jobs are in the job store; this is the panel's own.
const state = {
  queuedNote: false, // the notice shows this batch's count
  timer: null,
};

// ---- The panel, above the transcript

const el = (tag, className, text) => {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
};

const panel = el('section', 'queue');
panel.id = 'queue';
panel.hidden = true;
const head = el('div', 'queue-head');
const title = el('h3', 'queue-title');
const counts = el('span', 'queue-counts');
const toHistory = el('button', 'btn btn-quiet queue-to-history');
toHistory.type = 'button';
toHistory.hidden = true;
head.append(title, counts, toHistory);

const current = el('div', 'queue-current');
current.hidden = true;
const currentLine = el('div', 'queue-current-line');
const currentName = el('span', 'queue-name');
const currentStage = el('span', 'queue-stage');
const currentFigure = el('span', 'queue-figure');
currentLine.append(currentName, currentStage, currentFigure);
const bar = el('div', 'bar queue-bar');
bar.setAttribute('role', 'progressbar');
const barFill = el('div', 'bar-fill');
bar.append(barFill);
current.append(currentLine, bar);

const list = el('div', 'queue-list');
list.setAttribute('role', 'list');
const spacer = el('div', 'queue-spacer');
list.append(spacer);
panel.append(head, current, list);

// ---- Drawing

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function rowOf(job, index) {
  const row = el('div', 'queue-row');
  row.setAttribute('role', 'listitem');
  row.style.top = `${index * ROW_HEIGHT}px`;
  // On the name alone: a tooltip on the row would stay over the next one's button once it goes.
  const name = el('span', 'queue-name', job.file);
  name.title = job.path;
  const stage = el('span', 'queue-state', texts.queue.waiting);
  const remove = el('button', 'btn btn-quiet queue-remove', texts.queue.remove);
  remove.type = 'button';
  remove.setAttribute('aria-label', texts.queue.removeLabel(job.file));
  remove.addEventListener('click', () => withdraw(job));
  row.append(name, stage, remove);
  return row;
}

function renderList() {
  spacer.style.height = `${queueJobs.total * ROW_HEIGHT}px`;
  list.hidden = queueJobs.total === 0;
  const rows = pagedRowsInView(list, list.clientHeight || ROW_HEIGHT * 4, {
    total: queueJobs.total, rows: queueJobs.rows, rowHeight: ROW_HEIGHT, overscan: OVERSCAN_ROWS,
    pageSize: PAGE_SIZE, askPage, draw: rowOf,
  });
  spacer.replaceChildren(...rows);
}

function stageOf(job) {
  const label = texts.queue.stages[job.stage] || texts.queue.stages.preparing;
  const fraction = jobFraction(job);
  if ((job.stage === 'uploading' && job.bytes > 0) || (job.stage === 'processing' && fraction > 0)) {
    return { label, figure: `${Math.floor(fraction * 100)}%`, fraction, determinate: true };
  }
  if (job.stage === 'processing' && job.polls > 0) {
    return { label, figure: texts.queue.polls(job.polls), fraction: 1, determinate: false };
  }
  return { label, figure: '', fraction: 1, determinate: false };
}

function renderCurrent() {
  const job = runningQueued();
  current.hidden = !job;
  if (!job) return;
  const shown = stageOf(job);
  setText(currentName, job.file);
  currentName.title = job.path;
  setText(currentStage, shown.label);
  setText(currentFigure, shown.figure);
  const mode = shown.determinate ? 'determinate' : 'indeterminate';
  if (bar.dataset.mode !== mode) bar.dataset.mode = mode;
  barFill.style.width = shown.determinate ? `${Math.round(shown.fraction * 100)}%` : '';
  if (shown.determinate) bar.setAttribute('aria-valuenow', String(Math.round(shown.fraction * 100)));
  else bar.removeAttribute('aria-valuenow');
}

function renderHead() {
  const batch = queueBatch();
  let text = texts.queue.counts(queueJobs.total);
  if (batch.ended > 0) text += ` · ${texts.queue.ended(batch.ended)}`;
  if (batch.failed > 0) text += texts.queue.failed(batch.failed);
  setText(counts, text);
  toHistory.hidden = batch.ended + batch.failed === 0;
}

function render() {
  const batch = queueBatch();
  panel.hidden = queueIdle() && batch.ended + batch.failed === 0;
  renderHead();
  renderCurrent();
  renderList();
}

// ---- The waiting jobs, a page at a time

function resetList() {
  queueJobs.reset();
  askPage(Math.floor(list.scrollTop / ROW_HEIGHT / PAGE_SIZE));
}

function askPage(page) {
  const generation = queueJobs.claim(page);
  if (generation === null) return;
  callJson('queue_list', String(page * PAGE_SIZE), String(PAGE_SIZE)).then(
    (reply) => {
      if (!queueJobs.take(generation, page, PAGE_SIZE, reply)) return;
      render();
      schedulePoll();
    },
    () => queueJobs.release(page)
  );
}

// ---- Following the queue's jobs

// The status is the one the page keeps of this run's jobs: the queued among them are the queue's.
function onStatus() {
  const jobs = [...pageState.jobs.values()].filter((job) => job.queued);
  const { startedNext, endedNow } = takeQueueStatus(jobs);
  // A job that starts has left the waiting; one that ends is history now.
  if (startedNext) resetList();
  if (startedNext || endedNow) {
    window.dispatchEvent(new CustomEvent(JOBS_CHANGED_EVENT, { detail: { ended: endedNow } }));
  }
  render();
  schedulePoll();
}

function pollDelay() {
  const job = runningQueued();
  if (!job) return STATUS_POLL_MS;
  const now = Date.now();
  if (job.stage === 'processing' && typeof job.next_poll === 'number' && job.next_poll > now) {
    return Math.min(QUIET_POLL_MAX_MS, job.next_poll - now + NEXT_POLL_SLACK_MS);
  }
  return STATUS_POLL_MS;
}

// Asks for the page's one status now; its answer reaches onStatus.
function poll() {
  clearTimeout(state.timer);
  state.timer = null;
  requestPoll();
}

// Between two queued jobs no job of the run may be running, so the page's
// status would rest: the queue asks on while it has work, and an idle page
// wakes for nothing.
function schedulePoll() {
  if (state.timer !== null || queueIdle()) return;
  state.timer = setTimeout(poll, pollDelay());
}

// ---- Queuing and taking out

const isAudio = (path) => AUDIO_EXTENSIONS.includes(path.slice(path.lastIndexOf('.') + 1).toLowerCase());

function enqueueAll(paths) {
  let done = Promise.resolve(0);
  for (let from = 0; from < paths.length; from += MOST_AT_ONCE) {
    const chunk = paths.slice(from, from + MOST_AT_ONCE);
    done = done.then((count) => callJson('enqueue', JSON.stringify(chunk)).then((ids) => count + ids.length));
  }
  return done;
}

function explainFailure() {
  callJson('credential_state').then(
    (credentials) => {
      const missing = !credentials.appid || !credentials.has_secret;
      notify('error', missing ? texts.queue.noCredentials : texts.queue.queueFailed);
    },
    () => notify('error', texts.queue.queueFailed)
  );
}

// Queues the audio files among `given`, in order; settles with how many were queued.
export function queueFiles(given) {
  const paths = (Array.isArray(given) ? given : []).filter((path) => typeof path === 'string' && path !== '');
  const audio = paths.filter(isAudio);
  const skipped = paths.length - audio.length;
  if (audio.length === 0) {
    if (skipped > 0) notify('error', texts.queue.skipped(skipped));
    return Promise.resolve(0);
  }
  startBatchIfIdle();
  return enqueueAll(audio).then(
    (count) => {
      const notes = [texts.queue.queued(count), ...(skipped > 0 ? [texts.queue.skipped(skipped)] : [])];
      const note = notes.join(texts.queue.between);
      notify('info', note);
      state.queuedNote = true;
      resetList();
      poll();
      return count;
    },
    () => {
      resetList();
      explainFailure();
      return 0;
    }
  );
}

function withdraw(job) {
  call('library_delete', String(job.id)).then(
    () => {
      // The notice of the batch spoke of a file that is no longer in it.
      if (state.queuedNote) notify('info', texts.queue.removed(job.file, Math.max(0, queueJobs.total - 1)));
      resetList();
    },
    () => {
      notify('error', texts.queue.removeFailed);
      resetList();
      poll();
    }
  );
}

// Puts the panel above the transcript and takes up the jobs left waiting by
// the last run. `app` offers notify, and gains queueFiles.
export function setUpQueue(app) {
  if (!offersQueue()) return;
  panel.setAttribute('aria-label', texts.queue.title);
  title.textContent = texts.queue.title;
  toHistory.textContent = texts.queue.toHistory;
  notify = (kind, text) => app.notify(kind, text);
  app.queueFiles = queueFiles;
  const anchor = document.getElementById('progress');
  if (anchor) anchor.after(panel);
  else (document.getElementById('result') || document.body).append(panel);
  list.addEventListener('scroll', renderList, { passive: true });
  on(TOLD.status, onStatus);
  toHistory.addEventListener('click', () => {
    const last = queueBatch().lastEnded;
    if (last !== null) showJobInHistory(last.id);
  });
  // The native side's word that the running job moved on brings the status at once: jobs.js asks for it.
  resetList();
  poll();
  const early = droppedEarly.splice(0);
  if (early.length > 0) queueFiles(early);
}
