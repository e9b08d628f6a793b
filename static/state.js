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

// Told to the page's other parts when a job appears or ends.
export const JOBS_CHANGED_EVENT = 'ruvasto:jobs-changed';
