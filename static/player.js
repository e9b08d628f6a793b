// A job's recording beside its transcript: a small player tied to its
// sentences, one in the history (with the editor) and one under the job just
// finished. The speed and the keys are the same in both.
import { call, offers } from './native.js';
import { showEditor, dressSentence } from './editor.js';
import { createFind } from './find.js';
import { createSentenceList } from './sentence-list.js';
import { NO_SENTENCES } from './sentences.js';
import { texts } from './texts.js';

let player = null;

// The history's job on show, or null; its sentences listed when `bySentence`.
export function showPlayer(chosen, bySentence) {
  if (player) player.show(chosen, bySentence);
}

// Marks `text` in the history's sentences, as its search found it.
export function findInPlayer(text) {
  if (player) player.find(text);
}

// Builds the history's player above and instead of its text area.
export function setUpPlayer() {
  player = createPlayer({
    text: document.getElementById('history-text'),
    list: document.getElementById('history-sentences'),
    name: 'history',
    edits: true,
    showList: () => document.getElementById('history-by-sentence')?.click(),
  });
  window.ruvastoPlayer = player;
}

const STEP_S = 5;
const SPEEDS = [0.75, 1, 1.25, 1.5, 1.75, 2];
// The speed the user chose last, kept by the page across jobs and runs.
const SPEED_KEY = 'ruvasto.speed';
const players = new Set();

function keptSpeed() {
  try {
    const rate = Number(window.localStorage.getItem(SPEED_KEY));
    return SPEEDS.includes(rate) ? rate : 1;
  } catch {
    return 1;
  }
}

function keepSpeed(rate) {
  try {
    window.localStorage.setItem(SPEED_KEY, String(rate));
  } catch {
    // A page without storage keeps the speed for this run only.
  }
  for (const each of players) each.useSpeed(rate);
}

// `text` is the view's text area and `list` the element its sentences list in;
// `name` names the player's parts; `edits` dresses the rows for the editor;
// `showList()` switches the view to its sentences; `time(ms)` writes a
// sentence's start as the view writes it. Null without a text area.
export function createPlayer({ text, list, name, edits = false, showList, time = null }) {
  // Made after the page has its language.
  const say = texts.player;

  const two = (n) => String(n).padStart(2, '0');
  function clockText(seconds) {
    const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
    const h = Math.floor(s / 3600);
    const rest = `${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
    return h > 0 ? `${h}:${rest}` : rest;
  }

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  // ---- The parts, made once and placed above and instead of the text area

  if (!text || !list) return null;
  const audio = new Audio();
  // Fetched whole as soon as the job is chosen: the engine finds a far point of
  // a file without an index by reading up to it, so a seek waits for what it
  // has not fetched yet.
  audio.preload = 'metadata';
  const bar = make('div', 'player');
  bar.id = `${name}-player`;
  bar.hidden = true;
  const play = make('button', 'btn btn-quiet player-play', say.play);
  const back = make('button', 'btn btn-quiet player-step', say.back(STEP_S));
  const ahead = make('button', 'btn btn-quiet player-step', say.ahead(STEP_S));
  const seek = make('input', 'player-seek');
  Object.assign(seek, { type: 'range', min: '0', max: '0', step: '0.1', value: '0' });
  seek.setAttribute('aria-label', say.position);
  const clock = make('span', 'player-clock', '00:00 / 00:00');
  const speed = make('select', 'player-speed');
  speed.setAttribute('aria-label', say.speed);
  for (const rate of SPEEDS) {
    const option = make('option', null, `${rate}×`);
    option.value = String(rate);
    option.selected = rate === keptSpeed();
    speed.append(option);
  }
  for (const button of [play, back, ahead]) button.type = 'button';
  const keys = make('span', 'player-keys', say.keys);
  keys.title = say.keysTitle(STEP_S);
  bar.append(play, back, ahead, seek, clock, speed, keys);
  const gone = make('p', 'player-gone', say.gone);
  gone.id = `${name}-audio-gone`;
  gone.hidden = true;
  list.hidden = true;
  text.before(bar, gone);
  // Only the rows in view are drawn, so a job of any length shows at once.
  let finder = null;
  const rows = createSentenceList(
    list,
    (sentences, i) => ({
      time: time ? time(sentences.bg(i)) : clockText(sentences.bg(i) / 1000),
      text: sentences.text(i),
    }),
    {
      timeTitle: say.playFromHere,
      dress: (row, sentences, index) => {
        if (edits) dressSentence(row, sentences, index);
        finder.dress(row, index);
      },
    }
  );

  const state = {
    jobId: null,
    generation: 0,
    ready: false,
    sentences: NO_SENTENCES,
    playing: -1, // index of the highlighted sentence
  };
  // Finding reads the sentences as edited, and shows them to find in.
  finder = createFind(list, rows, {
    sentences: () => state.sentences,
    available: () => state.sentences.length > 0 && (list.offsetParent !== null || text.offsetParent !== null),
    showList: () => {
      if (list.hidden) showList();
    },
  });

  // ---- The recording of a job

  function load(jobId) {
    state.generation += 1;
    const generation = state.generation;
    state.jobId = jobId;
    state.ready = false;
    audio.pause();
    audio.removeAttribute('src');
    audio.load();
    bar.hidden = true;
    gone.hidden = true;
    if (jobId == null || !offers('job_audio')) return;
    call('job_audio', String(jobId)).then((address) => {
      if (generation !== state.generation) return;
      if (!address) {
        gone.textContent = say.gone;
        gone.hidden = false;
        return;
      }
      audio.src = address;
      audio.playbackRate = Number(speed.value);
      state.ready = true;
      bar.hidden = false;
      showTime();
    }, () => {});
  }

  function toggle() {
    if (!state.ready) return;
    if (audio.paused) audio.play().catch(() => {});
    else audio.pause();
  }

  function moveTo(seconds) {
    if (!state.ready) return;
    const end = Number.isFinite(audio.duration) ? audio.duration : Infinity;
    audio.currentTime = Math.min(Math.max(0, seconds), end);
    showTime();
  }

  function showTime() {
    const length = Number.isFinite(audio.duration) ? audio.duration : 0;
    clock.textContent = `${clockText(audio.currentTime)} / ${clockText(length)}`;
    seek.max = String(length);
    seek.value = String(audio.currentTime);
    play.textContent = audio.paused ? say.play : say.pause;
    play.setAttribute('aria-pressed', String(!audio.paused));
    highlight(audio.currentTime * 1000);
  }

  // ---- The sentences, each with its time to play from

  // The last sentence that starts at or before `ms`: it stays marked until the next begins.
  function sentenceAt(ms) {
    const sentences = state.sentences;
    let low = 0;
    let high = sentences.length - 1;
    let found = -1;
    while (low <= high) {
      const middle = (low + high) >> 1;
      if (sentences.bg(middle) <= ms) {
        found = middle;
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
    return found;
  }

  function highlight(ms) {
    const index = list.hidden ? -1 : sentenceAt(ms);
    if (index === state.playing) return;
    state.playing = index;
    rows.mark(index);
    // A sentence being edited stays where the user put it.
    if (index >= 0 && !list.contains(document.activeElement)) rows.keepInMiddle(index);
  }

  function showSentences(sentences, bySentence) {
    const wanted = bySentence && sentences.length > 0;
    const shown = !list.hidden;
    list.hidden = !wanted;
    text.hidden = wanted;
    // Drawn while in view: a hidden list has no height to fill.
    if (sentences !== state.sentences) {
      state.sentences = sentences;
      rows.show(sentences);
      finder.reset();
    } else if (wanted !== shown) {
      if (wanted) rows.redraw();
      finder.reset();
    }
    state.playing = -1;
    rows.mark(-1);
    if (state.ready) highlight(audio.currentTime * 1000);
  }

  // ---- What the user does

  play.addEventListener('click', toggle);
  back.addEventListener('click', () => moveTo(audio.currentTime - STEP_S));
  ahead.addEventListener('click', () => moveTo(audio.currentTime + STEP_S));
  seek.addEventListener('input', () => moveTo(Number(seek.value)));
  speed.addEventListener('change', () => keepSpeed(Number(speed.value)));
  list.addEventListener('click', (event) => {
    const time = event.target.closest('.sentence-time');
    if (!time || !state.ready) return;
    moveTo(state.sentences.bg(Number(time.dataset.index)) / 1000);
    audio.play().catch(() => {});
  });
  for (const name of ['timeupdate', 'durationchange', 'loadedmetadata', 'play', 'pause', 'ended', 'seeked']) {
    audio.addEventListener(name, showTime);
  }
  audio.addEventListener('error', () => {
    if (!state.ready) return;
    state.ready = false;
    bar.hidden = true;
    gone.textContent = say.unplayable;
    gone.hidden = false;
  });

  function inTextField(node) {
    if (!node) return false;
    if (node.isContentEditable || node.tagName === 'SELECT') return true;
    if (node.tagName === 'TEXTAREA') return !node.readOnly;
    return node.tagName === 'INPUT' && !['range', 'button', 'checkbox', 'radio'].includes(node.type);
  }

  document.addEventListener('keydown', (event) => {
    if (!state.ready || bar.offsetParent === null || event.ctrlKey || event.altKey || event.metaKey) return;
    if (inTextField(document.activeElement)) return;
    if (event.key === ' ') toggle();
    else if (event.key === 'ArrowLeft') moveTo(audio.currentTime - STEP_S);
    else if (event.key === 'ArrowRight') moveTo(audio.currentTime + STEP_S);
    else return;
    event.preventDefault();
  });

  const made = {
    // The job on show, or null; its sentences listed when `bySentence`.
    show(chosen, bySentence) {
      const jobId = chosen ? chosen.job.id : null;
      if (jobId !== state.jobId) load(jobId);
      if (edits) showEditor(chosen);
      showSentences(chosen ? chosen.sentences : NO_SENTENCES, bySentence);
    },
    find(wanted) {
      finder.show(wanted);
    },
    useSpeed(rate) {
      speed.value = String(rate);
      audio.playbackRate = rate;
    },
    audio,
  };
  players.add(made);
  return made;
}
