// The user's list of corrections (wrong → right), kept in the library: the
// native side makes it in every job as it completes; here it is edited, and
// made in the open job of the history on the user's word.
import { $ } from './dom.js';
import { call, callJson, offers } from './native.js';
import { CORRECTED_EVENT } from './state.js';
import { chosenJob } from './job-store.js';
import { texts } from './texts.js';

const ARROW = ' → ';

// One pair a line, "wrong → right" (a tab does as well); blank lines are passed over.
function parseCorrections(text) {
  const pairs = [];
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i].replace(/\r$/, '');
    if (line.trim() === '') continue;
    const match = /^(.*?)\s*(?:→|\t)\s*(.*)$/.exec(line);
    if (!match || match[1].trim() === '') return { error: i + 1 };
    pairs.push({ wrong: match[1].trim(), right: match[2].trim() });
  }
  return { pairs };
}

function correctionsText(pairs) {
  return pairs.map((pair) => `${pair.wrong}${ARROW}${pair.right}`).join('\n');
}

// The history's open job; none when nothing is open.
const openJob = () => String(chosenJob()?.job.id ?? '');

export function setUpCorrections() {
  const opener = $('corrections-open');
  const dialog = $('corrections');
  const list = $('corrections-list');
  const note = $('corrections-note');
  if (!offers('corrections') || !offers('set_corrections')) return;
  opener.hidden = false;

  const say = (words) => {
    note.textContent = words;
    note.hidden = false;
  };

  opener.addEventListener('click', () => {
    note.hidden = true;
    $('corrections-apply').hidden = !offers('apply_corrections') || openJob() === '';
    callJson('corrections').then(
      (pairs) => {
        list.value = correctionsText(pairs);
        dialog.showModal();
        list.focus();
      },
      () => say(texts.corrections.failed)
    );
  });

  // Kept first, so that what is made is what the user sees.
  const save = () => {
    const read = parseCorrections(list.value);
    if (read.error) {
      say(texts.corrections.badLine(read.error));
      return Promise.reject(new Error('bad line'));
    }
    return call('set_corrections', JSON.stringify(read.pairs)).then(
      () => read.pairs.length,
      (error) => {
        say(texts.corrections.failed);
        throw error;
      }
    );
  };

  $('corrections-save').addEventListener('click', () => {
    save().then((count) => say(texts.corrections.saved(count)), () => {});
  });

  $('corrections-apply').addEventListener('click', () => {
    const id = openJob();
    save()
      .then(() => callJson('apply_corrections', id))
      .then(
        (reply) => {
          say(texts.corrections.applied(reply.changed));
          if (reply.changed) window.dispatchEvent(new CustomEvent(CORRECTED_EVENT, { detail: { id: Number(id) } }));
        },
        () => {}
      );
  });

  $('corrections-close').addEventListener('click', () => dialog.close());
}
