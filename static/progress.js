// The followed job's progress: its stage, its bar and the line under it.
import { $, setAttribute, setDataset, setHidden, setStyle, setText } from './dom.js';
import { formatClock, formatMiB, percentText, toMiB } from './format.js';
import { share } from './job-words.js';
import { texts } from './texts.js';
import { TOLD, followedWatch, jobOf, on, state } from './state.js';

// The client asks the service for progress at this interval.
const SERVICE_POLL_MS = 10000;
// Spread over which the upload speed is averaged.
const SPEED_WINDOW_MS = 3000;

const view = {
  progress: $('progress'),
  label: $('progress-label'),
  figure: $('progress-figure'),
  bar: $('bar'),
  barFill: $('bar-fill'),
  sub: $('progress-sub'),
};

function uploadSpeed(watch, job, now) {
  watch.speed.push({ now, bytes: job.bytes_sent });
  while (watch.speed.length > 2 && now - watch.speed[1].now >= SPEED_WINDOW_MS) watch.speed.shift();
  const first = watch.speed[0];
  const span = now - first.now;
  return span > 0 ? ((job.bytes_sent - first.bytes) / span) * 1000 : null;
}

// A bar never sits at 0 %: until something moves it runs as indeterminate.
function setBar(fraction) {
  if (fraction > 0) {
    setDataset(view.bar, 'mode', 'determinate');
    setAttribute(view.bar, 'aria-valuenow', String(Math.round(fraction * 100)));
    setAttribute(view.bar, 'aria-valuemin', '0');
    setAttribute(view.bar, 'aria-valuemax', '100');
    setStyle(view.barFill, 'width', `${(fraction * 100).toFixed(2)}%`);
  } else {
    setDataset(view.bar, 'mode', 'indeterminate');
    if (view.bar.hasAttribute('aria-valuenow')) view.bar.removeAttribute('aria-valuenow');
    setStyle(view.barFill, 'width', '');
  }
}

function pollLine(watch, job, now) {
  if (job.polls !== watch.polls) {
    watch.lastPollAt =
      watch.polls === 0 && job.polls > 0 && typeof job.next_poll === 'number'
        ? Math.min(now, job.next_poll - SERVICE_POLL_MS)
        : now;
    watch.polls = job.polls;
  }
  const words = texts.stages;
  if (typeof job.next_poll !== 'number') return watch.lastPollAt ? words.polling(formatClock(watch.lastPollAt)) : '';
  // The next call's time, not a countdown: a line that changed every second
  // would repaint the window every second for the whole job.
  const next = formatClock(job.next_poll);
  if (watch.lastPollAt === null) return words.firstPollAt(next);
  return words.nextPollAt(formatClock(watch.lastPollAt), next);
}

// The stage the local service names, in the page's words; null for a stage
// the page does not know, whose desc is shown instead.
function serviceStageLabel(service, fraction) {
  const words = texts.serviceStages;
  if (typeof service.stage !== 'string' || !Object.hasOwn(words, service.stage)) return null;
  if (service.stage === 'queued') return words.queued(Number.isInteger(service.ahead) ? service.ahead : null);
  return words[service.stage](Math.floor(fraction * 100));
}

function describeUpload(watch, job, now) {
  const total = job.bytes || 0;
  const sent = job.bytes_sent || 0;
  const speed = uploadSpeed(watch, job, now);
  const fraction = total > 0 ? sent / total : 0;
  return {
    label: texts.stages.uploading,
    figure: fraction > 0 ? `${percentText(fraction)} · ${speed === null ? '—' : toMiB(speed).toFixed(1)} MiB/s` : '',
    fraction,
    sub: texts.stages.uploaded(formatMiB(sent), formatMiB(total), job.slices_sent || 0, job.slices_total || 0),
  };
}

function describeProcessing(watch, job, now) {
  const service = job.service && typeof job.service === 'object' ? job.service : null;
  const fraction = service ? share(service.done) : 0;
  let label = texts.stages.waitingForService;
  const staged = service ? serviceStageLabel(service, fraction) : null;
  if (staged) label = staged;
  else if (service && typeof service.desc === 'string' && service.desc !== '') label = service.desc;
  else if (service && typeof service.status === 'number') label = texts.stages.serviceStatus(service.status);
  return { label, figure: fraction > 0 ? percentText(fraction) : '', fraction, sub: pollLine(watch, job, now) };
}

function describeStage(watch, job, now) {
  if (job.stage === 'uploading') return describeUpload(watch, job, now);
  if (job.stage === 'processing') return describeProcessing(watch, job, now);
  return { label: texts.stages[job.stage] || texts.stages.preparing, figure: '', fraction: 0, sub: '' };
}

// While the service does not answer, the line under the bar says when the next try is.
function described(watch, job, now) {
  const shown = describeStage(watch, job, now);
  if (typeof job.away_until === 'number') shown.sub = texts.stages.awayUntil(formatClock(job.away_until));
  return shown;
}

export function hideProgress() {
  setHidden(view.progress, true);
}

export function renderProgress(now = state.lastStatusNow) {
  const watch = followedWatch();
  const job = watch ? jobOf(watch) : null;
  if (!watch || !job || job.ended !== null || !state.busy) {
    hideProgress();
    return;
  }
  const shown = described(watch, job, now);
  setDataset(view.progress, 'stage', job.stage);
  setText(view.label, shown.label);
  setText(view.figure, shown.figure);
  setText(view.sub, shown.sub);
  setBar(shown.fraction);
  setHidden(view.progress, false);
}

on(TOLD.idle, hideProgress);
