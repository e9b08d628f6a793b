// Ctrl+H over the history's open job: replaces a text in one sentence at a
// time or in every sentence, each changed sentence an edit as the editor makes
// it (marked, its original restorable), and takes the whole replace back in
// one undo.
import { $ } from './dom.js';
import { call, callJson, offers } from './native.js';
import { keptJob } from './kept-job.js';
import { CORRECTED_EVENT } from './state.js';
import { chosenJob } from './job-store.js';
import { texts } from './texts.js';

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const patternOf = (wanted, matchCase, flags) => new RegExp(escaped(wanted), `${flags}${matchCase ? '' : 'i'}u`);

// `text` with every `wanted` replaced; null when there is none.
function replaced(text, wanted, by, matchCase) {
  const result = text.replace(patternOf(wanted, matchCase, 'g'), () => by);
  return result === text ? null : result;
}

// The first match in the sentences from sentence `index`, `at` characters in,
// wrapping round to the first sentence: { index, at, length }, or null.
function nextMatch(sentences, wanted, matchCase, { index, at }) {
  const pattern = patternOf(wanted, matchCase, 'g');
  const count = sentences.length;
  for (let step = 0; step <= count; step++) {
    const i = (index + step) % count;
    pattern.lastIndex = step === 0 ? at : 0;
    const found = pattern.exec(sentences.text(i));
    // Round again to the start sentence only for what lies before `at`.
    if (found && !(step === count && found.index >= at)) return { index: i, at: found.index, length: found[0].length };
  }
  return null;
}

export function setUpReplace() {
  if (!offers('edit_sentence') || !offers('library_job')) return;
  const bar = $('replace-bar');
  const wanted = $('replace-find');
  const by = $('replace-with');
  const undo = $('replace-undo');
  const note = $('history-note');
  let last = null; // { id, before: [[index, text]...] } of the last replace
  let from = { id: '', index: 0, at: 0 }; // where "replace this" looks next

  const openJob = () => String(chosenJob()?.job.id ?? '');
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

  // `change(sentences)` gives [[index, before, after]...]; the replace is made and kept for its undo.
  const replaceWith = (change) => {
    const id = openJob();
    if (wanted.value === '' || id === '') return;
    if (from.id !== id) from = { id, index: 0, at: 0 };
    callJson('library_job', id)
      .then((reply) => {
        const changes = change(keptJob(reply).sentences);
        return rewrite(id, changes.map(([index, , text]) => [index, text])).then(() => changes);
      })
      .then(
        (changes) => {
          last = changes.length ? { id, before: changes.map(([index, text]) => [index, text]) } : null;
          undo.hidden = last === null;
          say(texts.replace.done(changes.length));
        },
        () => say(texts.replace.failed)
      );
  };

  $('replace-all').addEventListener('click', () =>
    replaceWith((sentences) => {
      const changes = [];
      for (let i = 0; i < sentences.length; i++) {
        const text = sentences.text(i);
        const changed = replaced(text, wanted.value, by.value, $('replace-case').checked);
        if (changed !== null) changes.push([i, text, changed]);
      }
      return changes;
    })
  );

  // The match after the one replaced last, then on past the words put in.
  $('replace-this').addEventListener('click', () =>
    replaceWith((sentences) => {
      const found = sentences.length ? nextMatch(sentences, wanted.value, $('replace-case').checked, from) : null;
      if (!found) return [];
      const text = sentences.text(found.index);
      from = { ...from, index: found.index, at: found.at + by.value.length };
      return [[found.index, text, `${text.slice(0, found.at)}${by.value}${text.slice(found.at + found.length)}`]];
    })
  );
  // Another text to find starts again from the top.
  wanted.addEventListener('input', () => (from = { id: '', index: 0, at: 0 }));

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
