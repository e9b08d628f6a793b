// Following jobs through transfer_status: which job the page's start became,
// which statement belongs to which job, and when to ask again.
import { callJson, offers } from './native.js';
import { setBusy } from './busy.js';
import { offerStopped, showJobEnd } from './job-end.js';
import { renderProgress } from './progress.js';
import { actOnStatement } from './statement-meaning.js';
import { baseName } from './format.js';
import { JOBS_CHANGED_EVENT, JOB_PUSHED_EVENT, TOLD, followedWatch, jobOf, state, tell } from './state.js';

const STATUS_POLL_MS = 500;
// While the service processes, nothing changes before the native side's
// next progress call, so the page asks again just after that call is due.
// Each status costs the web process a script run and a paint. A job's end still shows at once, since
// its statements ask for the status straight away.
const NEXT_POLL_SLACK_MS = 300;
const QUIET_POLL_MAX_MS = 10000;
// A statement whose job the status list does not show yet waits this many polls.
const HINT_POLLS = 4;
// Slack between the page's clock and the job start the native side records.
const START_SLACK_MS = 2000;

export function followsJobs() {
  return offers('transfer_status') && !state.statusBroken;
}

function makeWatch(path) {
  return {
    path,
    file: path ? baseName(path) : '',
    after: state.maxJobId,
    at: Date.now(),
    jobId: null,
    stopped: false,
    settled: false,
    done: false,
    speed: [],
    lastPollAt: null,
    polls: 0,
  };
}

// Statements left from before belong to no job the new start can have.
export function watchNewJob(path) {
  const watch = makeWatch(path);
  state.hints = [];
  state.loadingOff = false;
  state.watches.push(watch);
  requestPoll();
  return watch;
}

function claimJobs(jobs) {
  const claimed = new Set(state.watches.map((watch) => watch.jobId));
  const oldestFirst = [...jobs].sort((a, b) => a.id - b.id);
  for (const watch of state.watches) {
    if (watch.jobId !== null || watch.done) continue;
    const job = oldestFirst.find(
      (candidate) =>
        !claimed.has(candidate.id) &&
        candidate.id > watch.after &&
        (!watch.path || candidate.path === watch.path) &&
        (typeof candidate.started !== 'number' || candidate.started >= watch.at - START_SLACK_MS)
    );
    if (!job) continue;
    watch.jobId = job.id;
    watch.file = job.file || watch.file;
    claimed.add(job.id);
  }
}

// Jobs already running when the page loads belong to an earlier page, and jobs taken up
// again from the library to none: offered when done, the latter even when done already.
function adoptRunningJobs(jobs, resumedOnly) {
  const claimed = new Set(state.watches.map((watch) => watch.jobId));
  for (const job of jobs) {
    const doneUnseen = !resumedOnly && job.resumed;
    if ((job.ended !== null && !doneUnseen) || claimed.has(job.id) || (resumedOnly && !job.resumed)) continue;
    state.watches.push({ ...makeWatch(job.path), jobId: job.id, file: job.file, stopped: true });
  }
}

export function requestPoll() {
  const polling = state.polling;
  if (!followsJobs()) return;
  if (polling.inFlight) {
    polling.again = true;
    return;
  }
  clearTimeout(polling.timer);
  polling.timer = null;
  polling.inFlight = true;
  callJson('transfer_status').then(onStatus, onStatusFailed).finally(() => {
    polling.inFlight = false;
    if (polling.again) {
      polling.again = false;
      requestPoll();
    } else if (needsPolling()) {
      polling.timer = setTimeout(requestPoll, pollDelay());
    }
  });
}

function pollDelay() {
  if (state.watches.some((watch) => watch.jobId === null && !watch.done)) return STATUS_POLL_MS;
  const now = Date.now() + state.clockOffset;
  let delay = QUIET_POLL_MAX_MS;
  for (const job of state.jobs.values()) {
    if (job.ended !== null) continue;
    const waiting = job.stage === 'processing' && typeof job.next_poll === 'number' && job.next_poll > now;
    delay = Math.min(delay, waiting ? job.next_poll - now + NEXT_POLL_SLACK_MS : STATUS_POLL_MS);
  }
  return Math.max(STATUS_POLL_MS, delay);
}

function needsPolling() {
  if (!followsJobs()) return false;
  if ([...state.jobs.values()].some((job) => job.ended === null)) return true;
  return state.watches.some((watch) => !watch.done && (watch.jobId === null ? !watch.settled : true));
}

function onStatus(status) {
  const jobs = status && Array.isArray(status.jobs) ? status.jobs : [];
  const first = state.lastStatusNow === 0;
  state.lastStatusNow = status && typeof status.now === 'number' ? status.now : Date.now();
  state.clockOffset = state.lastStatusNow - Date.now();
  state.jobs = new Map(jobs.map((job) => [job.id, job]));
  const newestBefore = state.maxJobId;
  state.maxJobId = jobs.reduce((max, job) => Math.max(max, job.id), state.maxJobId);
  // The queue's jobs are queue.js's to follow.
  const own = jobs.filter((job) => !job.queued);
  claimJobs(own.filter((job) => !job.resumed));
  adoptRunningJobs(own, !first);
  const endedNow = settleEndedJobs();
  if (endedNow > 0 || state.maxJobId > newestBefore) window.dispatchEvent(new Event(JOBS_CHANGED_EVENT));
  settleHints(endedNow);
  settleUnclaimed();
  settleLoadingOff(endedNow);
  state.watches = state.watches.filter((watch) => !watch.done);
  renderProgress();
  tell(TOLD.status);
}

// Without the status the page falls back to what the statements say.
function onStatusFailed() {
  state.statusBroken = true;
  for (const hint of state.hints.splice(0)) actOnStatement(hint.name);
  for (const watch of state.watches) watch.done = true;
  if (state.loadingOff) {
    state.loadingOff = false;
    setBusy(false);
  }
}

function settleEndedJobs() {
  let endedNow = 0;
  for (const watch of state.watches) {
    const job = jobOf(watch);
    if (watch.done || !job || job.ended === null) continue;
    watch.done = true;
    endedNow += 1;
    if (watch.stopped) offerStopped(job);
    else showJobEnd(job);
  }
  return endedNow;
}

// The page's start that the status never shows a job for ends as the
// statements say, the way a page without the status would see it.
function endUnclaimed(watch) {
  watch.done = true;
  const hints = state.hints.splice(0);
  for (const hint of hints) actOnStatement(hint.name);
  if (hints.length === 0 && !watch.stopped) setBusy(false);
}

// A statement belongs to a job that has just ended. One that refuses a
// start comes with no job at all; the others wait a few polls for theirs.
function settleHints(endedNow) {
  if (endedNow > 0) {
    state.hints = [];
    return;
  }
  for (const hint of state.hints) hint.polls += 1;
  const followed = followedWatch();
  if (!followed || followed.jobId !== null) {
    state.hints = state.hints.filter((hint) => hint.polls < HINT_POLLS);
    return;
  }
  const refusal = state.hints.some((hint) => ['starterror', 'openError'].includes(hint.name));
  const overdue = state.hints.some((hint) => hint.polls >= HINT_POLLS);
  if (refusal || overdue) endUnclaimed(followed);
}

function settleUnclaimed() {
  for (const watch of state.watches) {
    if (!watch.done && watch.jobId === null && watch.settled) endUnclaimed(watch);
  }
}

// `loading` going false belongs to the followed job only when no other job has just ended.
function settleLoadingOff(endedNow) {
  if (!state.loadingOff) return;
  const followed = followedWatch();
  const job = followed ? jobOf(followed) : null;
  if (followed && (job === null || job.ended === null)) {
    if (endedNow > 0) state.loadingOff = false;
    return;
  }
  state.loadingOff = false;
  setBusy(false);
}

// A job of this run that moved on is in the next status at once.
window.addEventListener(JOB_PUSHED_EVENT, (event) => {
  if ([...event.detail.ids].some((id) => id !== 0)) requestPoll();
});
