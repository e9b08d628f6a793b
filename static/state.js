// What the transcription view knows, in one plain object; its views redraw from it.
export const state = {
  busy: false,
  startedAt: 0,
  timer: null,
  path: '',
  starting: false,
  runningFile: '',
  saving: false,
  resultRequest: 0,
  notice: null,
  credentials: null,
  // What the transcript area shows: { id, file, ended, text, sentences }.
  result: null,
  bySentence: false,
  // Jobs as the last transfer_status gave them, and the page's own view of them.
  jobs: new Map(),
  maxJobId: 0,
  statusBroken: false,
  polling: { timer: null, inFlight: false, again: false },
  watches: [],
  hints: [],
  loadingOff: false,
  returnData: null,
  lastStatusNow: 0,
  // The native clock less the page's, as of the last status.
  clockOffset: 0,
};

// Without the state operation the page cannot know, and lets the native side refuse.
export function hasCredentials() {
  const known = state.credentials;
  return known === null || (known.appid !== '' && known.has_secret === true);
}

// The page's own start that it still follows, if any.
export function followedWatch() {
  return state.watches.find((watch) => !watch.stopped && !watch.done) || null;
}

export function jobOf(watch) {
  return watch.jobId === null ? null : state.jobs.get(watch.jobId) || null;
}

// Files dropped before the queue is set up, which waits for the page's
// language: kept for it, not lost.
export const droppedEarly = [];

// How the views tell one another what changed without knowing one another:
// a view tells, and the views that show it follow, in the order they listen.
const listeners = new Map();

export function on(name, handler) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(handler);
}

export function tell(name, detail) {
  for (const handler of listeners.get(name) || []) handler(detail);
}

// What the views tell one another.
export const TOLD = {
  // The controls' state may have changed: the credentials, the file, the busy state.
  controls: 'controls',
  // The busy state ended.
  idle: 'idle',
  // The page's own start of a job on detail, the path.
  starting: 'starting',
  // The page no longer waits for its job.
  stopped: 'stopped',
  // A new status of this run's jobs is in state.jobs.
  status: 'status',
};

// Told to the page's other parts when a job appears or ends.
export const JOBS_CHANGED_EVENT = 'ruvasto:jobs-changed';

// Job detail.id's transcript was edited in place in the history, or its
// originals came back.
export const EDITED_EVENT = 'ruvasto:transcript-edited';
export const RESTORED_EVENT = 'ruvasto:transcript-restored';
// The corrections list, or a replace, changed job detail.id's sentences.
export const CORRECTED_EVENT = 'ruvasto:transcript-corrected';

// Whether the views list a job's sentences rather than its paragraph: the
// user's last choice, kept by the page across jobs and runs.
const VIEW_KEY = 'ruvasto.bySentence';

export function keptBySentence() {
  try {
    return window.localStorage.getItem(VIEW_KEY) === 'true';
  } catch {
    return false;
  }
}

export function keepBySentence(bySentence) {
  try {
    window.localStorage.setItem(VIEW_KEY, String(bySentence));
  } catch {
    // A page without storage keeps the choice for this run only.
  }
}

// Asked of the history: show job detail.id there, chosen.
export const SHOW_JOB_EVENT = 'ruvasto:show-job';

export function showJobInHistory(id) {
  window.dispatchEvent(new CustomEvent(SHOW_JOB_EVENT, { detail: { id } }));
}

// Told to every part when the native side says a job has moved on: detail.id
// is the job's, or 0 when another program changed the library.
export const JOB_PUSHED_EVENT = 'ruvasto:job-pushed';

// Pushes that come close together reach the parts as one, naming every job they named.
const PUSH_GATHER_MS = 60;
let pushed = null;

export function tellJobPushed(id) {
  if (pushed === null) {
    pushed = new Set();
    setTimeout(() => {
      const ids = pushed;
      pushed = null;
      window.dispatchEvent(new CustomEvent(JOB_PUSHED_EVENT, { detail: { ids } }));
    }, PUSH_GATHER_MS);
  }
  pushed.add(Number.isSafeInteger(id) ? id : 0);
}
