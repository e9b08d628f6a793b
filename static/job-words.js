// A job's state in a few words, the same wherever a job is shown: one of this
// run, one taken up again, one of the command line's.
import { percentText } from './format.js';
import { texts } from './texts.js';

// The text the native side keeps as a failed job's result: its own, in Chinese.
const FIXED_FAILURE_TEXT = '音频解析错误，请重新上传';

// Only a number or a numeric text counts: the service's other values are not ours to convert.
export function share(value) {
  const numeric = typeof value === 'number' || (typeof value === 'string' && value.trim() !== '');
  const number = numeric ? Number(value) : NaN;
  if (!Number.isFinite(number) || number <= 0) return 0;
  return Math.min(1, number > 1 ? number / 100 : number);
}

// How far a running job has come, 0 when nothing says.
export function jobFraction(job) {
  if (job.stage === 'uploading') return job.bytes > 0 ? Math.min(1, (job.bytes_sent || 0) / job.bytes) : 0;
  if (job.stage === 'processing' && job.service && typeof job.service === 'object') return share(job.service.done);
  return 0;
}

// A completed job that has no text: the recording held no speech the service heard.
const isSilent = (job) => job.outcome === 'completed' && !job.cause && job.chars === 0;

// Its stage and, once something moved, its percent.
function runningWords(job) {
  const stage = texts.queue.stages[job.stage] || texts.history.running;
  const fraction = jobFraction(job);
  return fraction > 0 ? `${stage} ${percentText(fraction)}` : stage;
}

export function outcomeText(job) {
  if (job.outcome === null) return runningWords(job);
  if (isSilent(job)) return texts.history.silent;
  if (job.outcome === 'completed' && !job.cause) return texts.history.completed;
  return texts.causeWords[job.cause] || texts.history.unfinished;
}

export function outcomeKind(job) {
  if (job.outcome === null) return 'running';
  return job.outcome === 'completed' && !job.cause ? 'done' : 'failed';
}

// A kept text as the page shows it: the fixed failure text in the page's language.
export const shownKeptText = (text) => (text === FIXED_FAILURE_TEXT ? texts.transcript.failedText : text);
