// Ctrl+H over the history's open job: replaces a text in every sentence, each
// changed sentence an edit as the editor makes it (marked, its original
// restorable), and takes the whole replace back in one undo.
import { $ } from './dom.js';
import { call, callJson, offers } from './native.js';
import { keptJob } from './kept-job.js';
import { CORRECTED_EVENT } from './corrections.js';
import { texts } from './texts.js';

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// `text` with every `wanted` replaced; null when there is none.
export function replaced(text, wanted, by, matchCase) {
  const pattern = new RegExp(escaped(wanted), matchCase ? 'gu' : 'giu');
  const result = text.replace(pattern, () => by);
  return result === text ? null : result;
}

export function setUpReplace() {
  if (!offers('edit_sentence') || !offers('library_job')) return;
  const bar = $('replace-bar');
  const wanted = $('replace-find');
  const by = $('replace-with');
  const undo = $('replace-undo');
  const note = $('history-note');
  let last = null; // { id, before: [[index, text]...] } of the last replace

  const openJob = () => $('history-pane').dataset.job || '';
  const say = (words) => {
    note.textContent = words;
    note.hidden = false;
  };
  const rewrite = (id, changes) =>
    Promise.all(changes.map(([index, text]) => call('edit_sentence', id, String(index), text))).then(() =>
      window.dispatchEvent(new CustomEvent(CORRECTED_EVENT, { detail: { id: Number(id) } }))
    );

  document.addEventListener('keydown', (event) => {
    const ctrlH = (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === 'h';
    if (ctrlH && openJob() !== '' && !$('history').hidden) {
      event.preventDefault();
      bar.hidden = false;
      wanted.focus();
      wanted.select();
    }
  });
  $('replace-close').addEventListener('click', () => (bar.hidden = true));
  bar.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') bar.hidden = true;
  });

  $('replace-all').addEventListener('click', () => {
    const id = openJob();
    if (wanted.value === '' || id === '') return;
    callJson('library_job', id)
      .then((reply) => {
        const { sentences } = keptJob(reply);
        const before = [];
        const after = [];
        for (let i = 0; i < sentences.length; i++) {
          const text = sentences.text(i);
          const changed = replaced(text, wanted.value, by.value, $('replace-case').checked);
          if (changed === null) continue;
          before.push([i, text]);
          after.push([i, changed]);
        }
        return rewrite(id, after).then(() => before);
      })
      .then(
        (before) => {
          last = before.length ? { id, before } : null;
          undo.hidden = last === null;
          say(texts.replace.done(before.length));
        },
        () => say(texts.replace.failed)
      );
  });

  undo.addEventListener('click', () => {
    if (!last) return;
    const { id, before } = last;
    last = null;
    undo.hidden = true;
    rewrite(id, before).then(
      () => say(texts.replace.undone),
      () => say(texts.replace.failed)
    );
  });
}
