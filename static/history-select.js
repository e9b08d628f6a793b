// Several jobs of the history at once: a row's checkbox or Ctrl-click (or ⌘)
// adds or takes away one, Shift-click on either takes those from the last one
// clicked; the chosen go into one folder in the formats asked for. The
// history's own click, which opens a job, is left to plain clicks on the row.
import { $ } from './dom.js';
import { callJson, offers } from './native.js';
import { isPicked, pickJob, pickedJobs, unpickAll } from './job-store.js';
import { texts } from './texts.js';

export function setUpHistorySelect() {
  if (!offers('export_jobs')) return;
  const list = $('history-list');
  const bar = $('history-selection');
  const dialog = $('export-jobs');
  const note = $('export-note');
  list.classList.add('choosable');

  // The rows drawn now; those drawn later draw themselves from the job store.
  const mark = () => {
    for (const row of list.querySelectorAll('.history-row')) {
      const on = isPicked(row.dataset.id);
      row.classList.toggle('selected', on);
      row.querySelector('.row-check')?.setAttribute('aria-checked', String(on));
    }
    bar.hidden = pickedJobs().length === 0;
    $('history-selected').textContent = texts.selection.count(pickedJobs().length);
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
      pickJob(Number(row.dataset.index), row.dataset.id, event.shiftKey);
      mark();
    },
    true
  );

  $('history-unselect').addEventListener('click', () => {
    unpickAll();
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
    callJson('export_jobs', JSON.stringify(pickedJobs()), JSON.stringify(formats)).then(
      (done) => say(texts.selection.done(done.written.length, done.kept.length)),
      (error) => {
        if (!error || error.message !== '未选择文件') say(texts.selection.failed);
      }
    );
  });
}
