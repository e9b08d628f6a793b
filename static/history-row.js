// One row of the history list: the job's name, what became of it, when, and
// the excerpt with the search's words marked.
import { markedNodes } from './dom.js';
import { formatDate, formatLength } from './format.js';
import { isPicked } from './job-store.js';
import { outcomeKind, outcomeText } from './job-words.js';
import { texts } from './texts.js';

export function historyRow(job, index, top, { chosen, query, choose }) {
  const row = document.createElement('button');
  row.type = 'button';
  row.className = 'history-row';
  row.style.top = `${top}px`;
  row.dataset.id = String(job.id);
  row.dataset.index = String(index);
  if (chosen) row.classList.add('chosen');
  if (isPicked(job.id)) row.classList.add('selected');
  const head = document.createElement('span');
  head.className = 'row-head';
  // Drawn on every row; the list shows them where several jobs can be chosen (history-select.js).
  const check = document.createElement('span');
  check.className = 'row-check';
  check.setAttribute('role', 'checkbox');
  check.setAttribute('aria-checked', String(isPicked(job.id)));
  check.setAttribute('aria-label', texts.selection.choose);
  check.title = texts.selection.choose;
  const name = document.createElement('span');
  name.className = 'row-file';
  name.textContent = job.file || texts.history.noFile;
  name.title = job.path;
  const outcome = document.createElement('span');
  outcome.className = `row-outcome ${outcomeKind(job)}`;
  outcome.textContent = outcomeText(job);
  head.append(check, name, outcome);
  if (job.edited) {
    const edited = document.createElement('span');
    edited.className = 'row-edited';
    edited.textContent = texts.editor.edited;
    outcome.before(edited);
  }
  const sub = document.createElement('span');
  sub.className = 'row-sub';
  const length = formatLength(job.duration_ms);
  sub.textContent = `${formatDate(job.created)}${length ? ` · ${length}` : ''}`;
  const excerpt = document.createElement('span');
  excerpt.className = 'row-excerpt';
  excerpt.append(...markedNodes(job.excerpt || '', query));
  row.append(head, sub, excerpt);
  row.addEventListener('click', () => choose(job.id));
  return row;
}
