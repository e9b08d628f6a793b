// The busy state: the header's clock and spinner, and which controls a job leaves usable.
import { $, setDataset, setText } from './dom.js';
import { formatElapsed } from './format.js';
import { NOTICES, clearNotice, showNotice } from './notices.js';
import { TOLD, hasCredentials, on, state, tell } from './state.js';
import { texts } from './texts.js';

const ELAPSED_TICK_MS = 1000;
const SPINNER_STEPS = 4;

const view = {
  busy: $('busy'),
  idle: $('status-idle'),
  elapsed: $('elapsed'),
  spinner: document.querySelector('#busy .spinner'),
  choose: $('choose'),
  start: $('start'),
  stop: $('stop'),
  startWhy: $('start-why'),
  result: $('result'),
};

// The spinner turns one step with each tick of the clock beside it: a
// continuous animation repaints the window sixty times a second for a whole
// job, and a transform would put the engine in its costly compositing mode.
function renderElapsed() {
  const elapsed = Date.now() - state.startedAt;
  setText(view.elapsed, formatElapsed(elapsed));
  const step = Math.floor(elapsed / ELAPSED_TICK_MS) % SPINNER_STEPS;
  if (view.spinner) setDataset(view.spinner, 'step', String(step));
}

// Keeps keyboard users in place when the control they are on gets disabled.
function moveFocusOffDisabled(active) {
  if (active === view.start && view.start.disabled && !view.stop.disabled) {
    view.stop.focus();
  } else if (active === view.stop && view.stop.disabled) {
    (view.start.disabled ? view.choose : view.start).focus();
  }
}

export function renderControls() {
  const active = document.activeElement;
  const credentials = hasCredentials();
  view.start.disabled = state.busy || state.path === '' || !credentials;
  view.startWhy.hidden = credentials || state.busy;
  view.stop.disabled = !state.busy;
  view.busy.hidden = !state.busy;
  view.idle.hidden = state.busy;
  view.result.setAttribute('aria-busy', String(state.busy));
  moveFocusOffDisabled(active);
}

export function setBusy(value) {
  const busy = Boolean(value);
  state.starting = false;
  if (busy === state.busy) return;
  state.busy = busy;
  clearInterval(state.timer);
  state.timer = null;
  if (busy) {
    state.startedAt = Date.now();
    renderElapsed();
    state.timer = setInterval(renderElapsed, ELAPSED_TICK_MS);
    showNotice(NOTICES.busy);
  } else {
    if (state.notice === NOTICES.busy) clearNotice();
    tell(TOLD.idle);
  }
  renderControls();
}

on(TOLD.controls, renderControls);

// The header's word while no job of the page's own runs: the queue's job
// that runs, or one taken up again from the last run, is working, not ready.
function renderIdleWord() {
  const running = [...state.jobs.values()].filter((job) => job.ended === null);
  let name = 'idle';
  if (running.some((job) => job.queued)) name = 'queueWorking';
  else if (running.some((job) => job.resumed)) name = 'takenUpWorking';
  if (view.idle.dataset.text === name) return;
  view.idle.dataset.text = name;
  setText(view.idle, texts.page[name]);
}

on(TOLD.status, renderIdleWord);
