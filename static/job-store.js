// What the page knows of the library's jobs beyond this run's status: the
// history's list and its open job, the queue's waiting jobs, the one it runs
// and its batch. The views draw from here and change it only through these
// functions, so two views never hold two copies of one job.

// A list the native side gives a page at a time: the pages asked for under
// the list's current generation, the jobs they held by index, and the total.
function pagedJobs() {
  const list = {
    total: 0,
    rows: new Map(), // index in the list → job
    asked: new Set(), // pages asked for under this generation
    generation: 0, // bumps with each new list, so late answers are dropped
    // Drops what the list held: the pages are asked for anew.
    reset() {
      list.generation += 1;
      list.rows = new Map();
      list.asked = new Set();
    },
    // Keeps rows `first` to `last` (less last), those in view, while their pages are asked
    // for again, and gives those pages; the other rows go, to be asked for once in view.
    renew(first, last, pageSize) {
      list.generation += 1;
      list.asked = new Set();
      const pages = new Set([Math.floor(first / pageSize)]);
      for (let index = first; index < last; index++) pages.add(Math.floor(index / pageSize));
      for (const index of list.rows.keys()) if (!pages.has(Math.floor(index / pageSize))) list.rows.delete(index);
      return [...pages];
    },
    // The generation to hand back with the page's answer, or null when it is asked for already.
    claim(page) {
      if (list.asked.has(page)) return null;
      list.asked.add(page);
      return list.generation;
    },
    // An answer to a page of `generation`: false when a newer list dropped it.
    take(generation, page, pageSize, reply) {
      if (generation !== list.generation) return false;
      list.total = reply.total;
      reply.jobs.forEach((job, i) => list.rows.set(page * pageSize + i, job));
      return true;
    },
    // A page whose answer did not come may be asked for again.
    release(page) {
      list.asked.delete(page);
    },
    // The fields of job `id` wherever the list holds it.
    update(id, fields) {
      for (const job of list.rows.values()) if (job.id === id) Object.assign(job, fields);
    },
  };
  return list;
}

export const historyJobs = pagedJobs();
export const queueJobs = pagedJobs();

// ---- The job open in the history's pane

const open = {
  chosen: null, // { job, text, sentences, speakers }, as keptJob makes it
  request: 0, // bumps with each ask for a job, so only the latest answer shows
  fromSearch: '', // the query the chosen job was found by: its sentences show it marked
};

export const chosenJob = () => open.chosen;
export const chosenFromSearch = () => open.fromSearch;
export const isChosen = (id) => open.chosen !== null && open.chosen.job.id === id;

// A new ask for a job: answers to the ones before it are no longer shown.
export function askForJob() {
  open.request += 1;
  return open.request;
}

export const isLatestAsk = (request) => request === open.request;

// `fromSearch`, when given, is the query the job was found by.
export function openJob(chosen, fromSearch) {
  open.chosen = chosen;
  if (fromSearch !== undefined) open.fromSearch = fromSearch;
}

// The pane lets its job go; an answer still on its way is not shown.
export function closeJob() {
  open.chosen = null;
  open.request += 1;
}

export function forgetSearchOfOpenJob() {
  open.fromSearch = '';
}

// ---- The queue's running job and its batch

const queue = {
  running: null, // the queued job that runs, as the last status gave it
  seenEnded: new Set(), // queued jobs whose end the page has counted
  // This batch's: a batch begins when files are queued to an idle queue.
  ended: 0,
  failed: 0,
  lastEnded: null, // { id, ended } of the batch's job that ended last
};

export const runningQueued = () => queue.running;
export const queueBatch = () => ({ ended: queue.ended, failed: queue.failed, lastEnded: queue.lastEnded });
export const queueIdle = () => queueJobs.total === 0 && queue.running === null;

// Files queued to an idle queue start a batch of their own: its counts start again.
export function startBatchIfIdle() {
  if (!queueIdle()) return;
  queue.ended = 0;
  queue.failed = 0;
  queue.lastEnded = null;
}

// A status of the queued jobs: gives whether another job runs now and whether one ended since the last.
export function takeQueueStatus(jobs) {
  const running = jobs.find((job) => job.ended === null) || null;
  const startedNext = (running && running.id) !== (queue.running && queue.running.id);
  let endedNow = false;
  for (const job of jobs) {
    if (job.ended === null || queue.seenEnded.has(job.id)) continue;
    queue.seenEnded.add(job.id);
    endedNow = true;
    const last = queue.lastEnded;
    if (last === null || job.ended >= last.ended) queue.lastEnded = { id: job.id, ended: job.ended };
    if (job.outcome === 'completed' && !job.cause) queue.ended += 1;
    else queue.failed += 1;
  }
  queue.running = running;
  return { startedNext, endedNow };
}

// ---- The history's jobs chosen together (history-select.js)

const picked = {
  ids: new Set(), // the chosen jobs' ids, as the rows name them
  anchor: null, // index in the list of the row clicked last
};

export const pickedJobs = () => [...picked.ids];
export const isPicked = (id) => picked.ids.has(String(id));

// A click on row `index`, job `id`: alone it adds or takes away the job; with
// `range`, the jobs the list holds from the row clicked last to this one.
export function pickJob(index, id, range) {
  if (range && picked.anchor !== null) {
    const [from, to] = [picked.anchor, index].sort((a, b) => a - b);
    for (let at = from; at <= to; at++) {
      const job = historyJobs.rows.get(at);
      if (job) picked.ids.add(String(job.id));
    }
    picked.ids.add(id);
  } else if (picked.ids.has(id)) picked.ids.delete(id);
  else picked.ids.add(id);
  picked.anchor = index;
}

export function unpickAll() {
  picked.ids.clear();
  picked.anchor = null;
}
