// Ctrl+F in the chosen job's sentences: a small bar that finds a text in the
// job's data (edited words included), counts the matches, steps through them
// and has the sentence list bring each into view. Only the rows drawn are
// touched, so a job of any length finds at once.
import { offsetsIn } from './dom.js';
import { EDITED_EVENT } from './state.js';
import { texts } from './texts.js';

// Typing pauses this long before the search runs.
const FIND_PAUSE_MS = 120;
// Names of the style sheet's ::highlight() rules.
const ALL_MATCHES = 'ruvasto-match';
const CURRENT_MATCH = 'ruvasto-match-current';
// The page has one set of highlights; the bar that drew them last owns them.
let highlightsOwner = null;

// Matches are kept as little as they can be, one sentence index each, so that
// a short text found a million times is still found at once.
const FIRST_ROOM = 1024;

// The sentence of each match, in order.
function findIn(sentences, wanted) {
  let found = new Int32Array(FIRST_ROOM);
  let count = 0;
  if (wanted.trim() === '') return found.subarray(0, 0);
  for (let index = 0; index < sentences.length; index++) {
    const words = String(sentences.text(index)).toLocaleLowerCase();
    for (let at = words.indexOf(wanted); at >= 0; at = words.indexOf(wanted, at + wanted.length)) {
      if (count === found.length) {
        const grown = new Int32Array(count * 2);
        grown.set(found);
        found = grown;
      }
      found[count++] = index;
    }
  }
  return found.subarray(0, count);
}

// The first match in sentence `index` or after it, else the first of all.
function firstFrom(found, index) {
  let low = 0;
  let high = found.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (found[middle] < index) low = middle + 1;
    else high = middle;
  }
  return low < found.length ? low : 0;
}

function button(className, text, title) {
  const node = document.createElement('button');
  node.type = 'button';
  node.className = `btn btn-quiet ${className}`;
  node.textContent = text;
  node.title = title;
  node.setAttribute('aria-label', title);
  return node;
}

// `list` is the sentence list's element, `rows` its handle (reveal);
// `sentences()` gives the job's sentences as they are now; `available()`
// says whether there is a job to find in; `showList()` puts the list in view.
// Returns `{ dress(row, index), reset() }`.
export function createFind(list, rows, { sentences, available, showList }) {
  const say = texts.find;
  const bar = document.createElement('div');
  bar.className = 'find';
  bar.setAttribute('role', 'search');
  bar.hidden = true;
  const field = document.createElement('input');
  Object.assign(field, { type: 'search', className: 'find-field', placeholder: say.placeholder });
  Object.assign(field, { autocomplete: 'off', spellcheck: false });
  field.setAttribute('aria-label', say.label);
  const count = document.createElement('span');
  count.className = 'find-count';
  count.setAttribute('aria-live', 'polite');
  const previous = button('find-previous', '↑', say.previous);
  const next = button('find-next', '↓', say.next);
  const close = button('find-close', '×', say.close);
  bar.append(field, count, previous, next, close);
  list.before(bar);

  const state = {
    found: findIn([], ''),
    wanted: '', // the text the matches are of, in lower case
    current: -1, // index into the matches
    timer: null,
    returnTo: null,
  };
  const canHighlight = typeof Highlight === 'function' && typeof CSS !== 'undefined' && 'highlights' in CSS;
  let painting = 0;

  // ---- What the rows show

  function currentSentence() {
    return state.current >= 0 ? state.found[state.current] : -1;
  }

  // The text node and offset `at` characters into `element`'s text; edits may split it into several nodes.
  function pointAt(element, at) {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    let left = at;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (left <= node.length) return [node, left];
      left -= node.length;
    }
    return null;
  }

  function rangeIn(row, offset, length) {
    const words = row.querySelector('.sentence-text');
    const start = words && pointAt(words, offset);
    const end = words && pointAt(words, offset + length);
    if (!start || !end) return null;
    const range = new Range();
    range.setStart(...start);
    range.setEnd(...end);
    return range;
  }

  // Every match in the rows drawn, the current one apart.
  function paintRanges() {
    painting = 0;
    if (!canHighlight || (bar.hidden && highlightsOwner !== bar)) return;
    highlightsOwner = bar;
    const all = new Highlight();
    const current = new Highlight();
    const { found, wanted } = state;
    const held = sentences();
    for (const row of bar.hidden ? [] : list.querySelectorAll('.sentence')) {
      const index = Number(row.dataset.index);
      const first = firstFrom(found, index);
      if (found[first] !== index) continue;
      offsetsIn(held.text(index), wanted).forEach((offset, nth) => {
        const range = rangeIn(row, offset, wanted.length);
        if (range) (first + nth === state.current ? current : all).add(range);
      });
    }
    CSS.highlights.set(ALL_MATCHES, all);
    CSS.highlights.set(CURRENT_MATCH, current);
  }

  function paintSoon() {
    if (painting === 0) painting = requestAnimationFrame(paintRanges);
  }

  function markRows() {
    const marked = bar.hidden ? -1 : currentSentence();
    for (const row of list.querySelectorAll('.sentence.found')) row.classList.remove('found');
    list.querySelector(`.sentence[data-index="${marked}"]`)?.classList.add('found');
    paintSoon();
  }

  function showCount() {
    const total = state.found.length;
    if (field.value.trim() === '') count.textContent = '';
    else count.textContent = total === 0 ? say.none : say.count(state.current + 1, total);
    bar.dataset.found = String(total > 0);
    previous.disabled = total === 0;
    next.disabled = total === 0;
  }

  // ---- Finding and stepping

  function goTo(match, reveal = true) {
    state.current = match;
    showCount();
    if (match >= 0 && reveal) rows.reveal(state.found[match]);
    markRows();
  }

  // From the sentence found last, so that typing on keeps the place; a
  // sentence being edited is not scrolled away from.
  function search(reveal = true) {
    clearTimeout(state.timer);
    state.timer = null;
    const from = Math.max(0, currentSentence());
    state.wanted = field.value.toLocaleLowerCase();
    state.found = findIn(sentences(), state.wanted);
    goTo(state.found.length > 0 ? firstFrom(state.found, from) : -1, reveal);
  }

  function step(by) {
    if (state.timer !== null) search();
    const total = state.found.length;
    if (total === 0) return;
    goTo((state.current + by + total) % total);
  }

  function open() {
    if (!bar.contains(document.activeElement)) state.returnTo = document.activeElement;
    showList();
    bar.hidden = false;
    field.focus();
    field.select();
    if (field.value !== '') search();
  }

  function hide() {
    clearTimeout(state.timer);
    state.timer = null;
    bar.hidden = true;
    state.returnTo = null;
    markRows();
  }

  function shut() {
    if (bar.hidden) return;
    const back = state.returnTo;
    hide();
    if (back && back.isConnected && back !== document.body) back.focus();
    else list.focus();
  }

  field.addEventListener('input', () => {
    clearTimeout(state.timer);
    state.timer = setTimeout(search, FIND_PAUSE_MS);
  });
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') step(event.shiftKey ? -1 : 1);
    else if (event.key === 'Escape') shut();
    else return;
    event.preventDefault();
    event.stopPropagation();
  });
  previous.addEventListener('click', () => step(-1));
  next.addEventListener('click', () => step(1));
  close.addEventListener('click', shut);
  document.addEventListener('keydown', (event) => {
    const ctrlF = (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey &&
      event.key.toLowerCase() === 'f';
    if (ctrlF && available()) {
      event.preventDefault();
      open();
    } else if (event.key === 'Escape' && !bar.hidden && bar.contains(document.activeElement)) {
      shut();
    }
  });

  window.addEventListener(EDITED_EVENT, () => {
    if (!bar.hidden) search(false);
  });

  return {
    // Marks a row the list has just drawn.
    dress(row, index) {
      if (bar.hidden) return;
      row.classList.toggle('found', index === currentSentence());
      paintSoon();
    },
    // Finds `text` as a search elsewhere found it, leaving the focus where it is.
    show(text) {
      if (!available() || list.hidden) return;
      field.value = text;
      bar.hidden = false;
      search();
    },
    // Another job, or none, or the list put away.
    reset() {
      state.current = -1;
      if (bar.hidden) return;
      if (available() && !list.hidden) search();
      else hide();
    },
  };
}
