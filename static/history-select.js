// Several jobs of the history at once: a row's checkbox or Ctrl-click (or ⌘)
// adds or takes away one, Shift-click on either takes those from the last one
// clicked; the chosen go into one folder in the formats asked for. The
// history's own click, which opens a job, is left to plain clicks on the row.
import { $ } from './dom.js';
import { callJson, offers } from './native.js';
import { texts } from './texts.js';

export function setUpHistorySelect() {
  if (!offers('export_jobs')) return;
  const list = $('history-list');
  const bar = $('history-selection');
  const dialog = $('export-jobs');
  const note = $('export-note');
  const chosen = new Set();
  let anchor = null;
  list.classList.add('choosable');

  const rows = () => [...list.querySelectorAll('.history-row')];
  const mark = () => {
    for (const row of rows()) {
      const on = chosen.has(row.dataset.id);
      row.classList.toggle('selected', on);
      row.querySelector('.row-check')?.setAttribute('aria-checked', String(on));
    }
    bar.hidden = chosen.size === 0;
    $('history-selected').textContent = texts.selection.count(chosen.size);
  };

  // Before the row's own listener: a modified click chooses instead of opening.
  list.addEventListener(
    'click',
    (event) => {
      const row = event.target.closest('.history-row');
      const checked = event.target.closest('.row-check') !== null;
      if (!row || !(checked || event.ctrlKey || event.metaKey || event.shiftKey)) return;
      event.stopPropagation();
      event.preventDefault();
      const id = row.dataset.id;
      if (event.shiftKey && anchor !== null) {
        const ids = rows().map((r) => r.dataset.id);
        const [from, to] = [ids.indexOf(anchor), ids.indexOf(id)].sort((a, b) => a - b);
        if (from >= 0) for (const each of ids.slice(from, to + 1)) chosen.add(each);
        else chosen.add(id);
      } else if (chosen.has(id)) chosen.delete(id);
      else chosen.add(id);
      anchor = id;
      mark();
    },
    true
  );
  // The list draws its rows as they scroll into view: each new one shows whether it is chosen.
  new MutationObserver(mark).observe(list, { childList: true, subtree: true });

  $('history-unselect').addEventListener('click', () => {
    chosen.clear();
    anchor = null;
    mark();
  });
  $('history-export').addEventListener('click', () => {
    note.hidden = true;
    dialog.showModal();
  });
  $('export-close').addEventListener('click', () => dialog.close());
  $('export-go').addEventListener('click', () => {
    const formats = [...$('export-formats').querySelectorAll('input:checked')].map((box) => box.value);
    const say = (words) => {
      note.textContent = words;
      note.hidden = false;
    };
    if (formats.length === 0) {
      say(texts.selection.noFormat);
      return;
    }
    callJson('export_jobs', JSON.stringify([...chosen]), JSON.stringify(formats)).then(
      (done) => say(texts.selection.done(done.written.length, done.kept.length)),
      (error) => {
        if (!error || error.message !== '未选择文件') say(texts.selection.failed);
      }
    );
  });
}
