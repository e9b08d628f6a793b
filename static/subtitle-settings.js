// The rules subtitles keep (characters a line, lines a cue, seconds a cue),
// set beside the save menu and kept across runs in the page's storage; the
// native side is told them at the start and whenever they change.
import { $ } from './dom.js';
import { call, offers } from './native.js';
import { texts } from './texts.js';

const STORAGE_KEY = 'ruvasto.subtitleRules';
// 0 characters a line: by the text's script, 42 Latin or 16 Chinese.
const DEFAULT_RULES = { max_line: 0, max_lines: 2, max_cue: 7 };
const LIMITS = { max_line: [0, 1000], max_lines: [1, 20], max_cue: [1, 3600] };

// The rules in range, or null.
function checkedRules(rules) {
  const checked = {};
  for (const [name, [low, high]] of Object.entries(LIMITS)) {
    const value = Number(rules[name]);
    const whole = name !== 'max_cue';
    if (!Number.isFinite(value) || value < low || value > high || (whole && !Number.isInteger(value))) return null;
    checked[name] = value;
  }
  return checked;
}

function keptRules() {
  try {
    return checkedRules(JSON.parse(window.localStorage.getItem(STORAGE_KEY))) || DEFAULT_RULES;
  } catch {
    return DEFAULT_RULES;
  }
}

function keep(rules) {
  try {
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify(rules));
  } catch {
    // A page without storage keeps them for the run only.
  }
}

export function setUpSubtitleSettings() {
  if (!offers('set_subtitle_rules')) return;
  const opener = $('subtitle-settings-open');
  const dialog = $('subtitle-settings');
  const note = $('subtitle-note');
  const fields = { max_line: $('subtitle-max-line'), max_lines: $('subtitle-max-lines'), max_cue: $('subtitle-max-cue') };
  opener.hidden = false;
  let rules = keptRules();
  call('set_subtitle_rules', JSON.stringify(rules)).catch(() => {});

  const show = (shown) => {
    for (const [name, field] of Object.entries(fields)) field.value = String(shown[name]);
  };
  opener.addEventListener('click', () => {
    note.hidden = true;
    show(rules);
    dialog.showModal();
    fields.max_line.focus();
  });
  $('subtitle-defaults').addEventListener('click', () => show(DEFAULT_RULES));
  $('subtitle-save').addEventListener('click', () => {
    const asked = checkedRules(Object.fromEntries(Object.entries(fields).map(([name, field]) => [name, field.value])));
    if (!asked) {
      note.textContent = texts.subtitles.bad;
      note.hidden = false;
      return;
    }
    call('set_subtitle_rules', JSON.stringify(asked)).then(
      () => {
        rules = asked;
        keep(asked);
        note.textContent = texts.subtitles.saved;
        note.hidden = false;
      },
      () => {
        note.textContent = texts.corrections.failed;
        note.hidden = false;
      }
    );
  });
  $('subtitle-close').addEventListener('click', () => dialog.close());
}
