// Corrections to the chosen job's transcript in the history view: each
// sentence edited in place and kept in the library, Ctrl+Z within a
// sentence, the service's originals brought back, and names for speakers.
// The player draws the sentences and has each dressed here.
import { call, offers } from './native.js';
import { EDITED_EVENT, RESTORED_EVENT } from './state.js';
import { texts } from './texts.js';

let editor = null;

// Dresses a sentence row: a speaker label to rename and a text to edit.
export function dressSentence(row, sentences, index) {
  if (editor) editor.dress(row, sentences, index);
}

// The job on show, or null.
export function showEditor(chosen) {
  if (editor) editor.show(chosen);
}

// The job's name for a speaker, else the page's word for "speaker N".
export function speakerName(speaker) {
  return editor ? editor.speakerName(speaker) : texts.editor.speaker(speaker);
}

// After the player, whose sentence list it works on.
export function setUpEditor() {
  editor = makeEditor();
}

function makeEditor() {

  // A pause in typing this long saves, so that a save lands within a second
  // of the last keystroke.
  const SAVE_PAUSE_MS = 600;
  // Made after the page has its language.
  const TEXTS = texts.editor;

  const list = document.getElementById('history-sentences');
  const actions = document.querySelector('.history-actions');
  const note = document.getElementById('history-note');
  if (!list || !actions) return null;

  const restore = document.createElement('button');
  restore.type = 'button';
  restore.className = 'btn btn-quiet';
  restore.id = 'history-restore';
  restore.textContent = TEXTS.restore;
  restore.title = TEXTS.restoreTitle;
  restore.hidden = true;
  actions.prepend(restore);

  const state = {
    chosen: null, // { job, text, sentences, speakers }, shared with the history view
    timers: new Map(), // sentence index → pending save
    saved: new Map(), // sentence index → the text the library holds
    undo: null, // { index, values } of the sentence being edited
  };

  const editable = () => offers('edit_sentence');

  function speakerName(speaker) {
    const names = (state.chosen && state.chosen.speakers) || {};
    return names[speaker] || texts.editor.speaker(speaker);
  }

  function textOf(node) {
    return node.textContent.replace(/[\r\n]+/g, ' ');
  }

  function indexOf(node) {
    const row = node.closest('.sentence');
    return row ? Number(row.dataset.index) : -1;
  }

  function tell(name) {
    window.dispatchEvent(new CustomEvent(name, { detail: { id: state.chosen.job.id } }));
  }

  function showRestore() {
    restore.hidden = !(state.chosen && state.chosen.job.edited && editable());
  }

  // ---- Sentences

  function changed(index, value) {
    const chosen = state.chosen;
    chosen.sentences.setText(index, value);
    chosen.job.edited = true;
    showRestore();
    tell(EDITED_EVENT);
  }

  function save(index) {
    clearTimeout(state.timers.get(index));
    state.timers.delete(index);
    const chosen = state.chosen;
    const value = chosen.sentences.text(index);
    if (state.saved.get(index) === value) return;
    state.saved.set(index, value);
    call('edit_sentence', String(chosen.job.id), String(index), value).catch(() => {
      state.saved.delete(index);
      if (note) {
        note.textContent = TEXTS.saveFailed;
        note.dataset.kind = 'error';
        note.hidden = false;
      }
    });
  }

  function saveSoon(index) {
    clearTimeout(state.timers.get(index));
    state.timers.set(index, setTimeout(() => save(index), SAVE_PAUSE_MS));
  }

  function saveAll() {
    for (const index of [...state.timers.keys()]) save(index);
  }

  function undo(node, index) {
    const history = state.undo;
    if (!history || history.index !== index || history.values.length < 2) return;
    history.values.pop();
    const value = history.values[history.values.length - 1];
    node.textContent = value;
    changed(index, value);
    saveSoon(index);
  }

  list.addEventListener('focusin', (event) => {
    const node = event.target.closest('.sentence-text');
    if (!node) return;
    const index = indexOf(node);
    state.undo = { index, values: [textOf(node)] };
    if (!state.saved.has(index)) state.saved.set(index, state.chosen.sentences.text(index));
  });

  list.addEventListener('input', (event) => {
    const node = event.target.closest('.sentence-text');
    if (!node) return;
    const index = indexOf(node);
    const value = textOf(node);
    if (state.undo && state.undo.index === index) state.undo.values.push(value);
    changed(index, value);
    saveSoon(index);
  });

  list.addEventListener('focusout', (event) => {
    const node = event.target.closest('.sentence-text');
    if (node) save(indexOf(node));
  });

  list.addEventListener('keydown', (event) => {
    const node = event.target.closest('.sentence-text');
    if (!node) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      node.blur();
    } else if ((event.ctrlKey || event.metaKey) && !event.shiftKey && event.key.toLowerCase() === 'z') {
      // The engine's own undo spans every sentence and the redraws between.
      event.preventDefault();
      undo(node, indexOf(node));
    }
  });

  // ---- Speakers

  function relabel(speaker) {
    for (const label of list.querySelectorAll('.sentence-speaker')) {
      if (label.dataset.speaker === speaker) label.textContent = speakerName(speaker);
    }
  }

  function rename(label) {
    const speaker = label.dataset.speaker;
    const field = document.createElement('input');
    field.className = 'speaker-field';
    field.value = speakerName(speaker);
    field.setAttribute('aria-label', TEXTS.speakerLabel);
    label.replaceWith(field);
    field.select();
    let done = false;
    const finish = (keep) => {
      if (done) return;
      done = true;
      field.replaceWith(label);
      const name = field.value.trim();
      if (!keep || name === speakerName(speaker)) return;
      const chosen = state.chosen;
      chosen.speakers = { ...(chosen.speakers || {}), [speaker]: name };
      if (name === '') delete chosen.speakers[speaker];
      relabel(speaker);
      tell(EDITED_EVENT);
      call('name_speaker', String(chosen.job.id), speaker, name).catch(() => {});
    };
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') finish(true);
      else if (event.key === 'Escape') finish(false);
    });
    field.addEventListener('blur', () => finish(true));
  }

  list.addEventListener('click', (event) => {
    const label = event.target.closest('.sentence-speaker');
    if (label && editable()) rename(label);
  });

  restore.addEventListener('click', () => {
    const id = state.chosen.job.id;
    saveAll();
    call('restore_originals', String(id)).then(
      () => window.dispatchEvent(new CustomEvent(RESTORED_EVENT, { detail: { id } })),
      () => {}
    );
  });

  return {
    // Dresses a sentence row that player.js draws: a speaker label to rename
    // and a text to edit.
    dress(row, sentences, index) {
      row.dataset.index = String(index);
      const words = row.querySelector('.sentence-text');
      if (editable()) {
        words.contentEditable = 'plaintext-only';
        words.spellcheck = false;
      }
      const speaker = sentences.speaker(index);
      if (speaker) {
        const label = document.createElement('button');
        label.type = 'button';
        label.className = 'sentence-speaker';
        label.dataset.speaker = speaker;
        label.textContent = speakerName(speaker);
        label.title = TEXTS.speakerTitle;
        words.before(label);
      }
    },
    // The job on show, or null.
    show(chosen) {
      if (!chosen || !state.chosen || chosen.job.id !== state.chosen.job.id) saveAll();
      if (chosen !== state.chosen) {
        state.saved = new Map();
        state.undo = null;
      }
      state.chosen = chosen;
      showRestore();
    },
    speakerName,
  };
}
