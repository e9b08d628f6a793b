// A list of sentences that draws only the rows in view, whatever its length:
// every row has the same height, a spacer gives the list its full height, and
// scrolling redraws at most once a frame.
import { NO_SENTENCES } from './sentences.js';

// Two lines of text; a longer sentence shows whole in its title.
const ROW_HEIGHT = 44;
// Rows drawn above and below those in view, so scrolling shows no gap.
const OVERSCAN_ROWS = 8;

// `container` scrolls; `line(sentences, index)` gives a row's { time, text }
// from the sentences that show() was given (as sentences.js keeps them).
// `options.dress(row, sentences, index)` finishes each row as it is drawn;
// `options.timeTitle` makes each time a button with that title.
export function createSentenceList(container, line, options = {}) {
  const spacer = document.createElement('div');
  spacer.className = 'sentence-spacer';
  container.replaceChildren(spacer);
  let sentences = NO_SENTENCES;
  // index → drawn row; rows still in view are kept, so a row being edited keeps its focus.
  let drawn = new Map();
  let marked = -1;
  let frame = 0;

  function timeOf(time, index) {
    const playable = options.timeTitle !== undefined;
    const when = document.createElement(playable ? 'button' : 'span');
    when.className = 'sentence-time';
    when.textContent = time;
    if (playable) {
      when.type = 'button';
      when.dataset.index = String(index);
      when.title = options.timeTitle;
    }
    return when;
  }

  function row(index) {
    const { time, text } = line(sentences, index);
    const element = document.createElement('div');
    element.className = 'sentence';
    element.setAttribute('role', 'listitem');
    element.style.top = `${index * ROW_HEIGHT}px`;
    element.dataset.index = String(index);
    element.classList.toggle('playing', index === marked);
    const words = document.createElement('span');
    words.className = 'sentence-text';
    words.textContent = text;
    words.title = text;
    element.append(timeOf(time, index), ' ', words);
    if (options.dress) options.dress(element, sentences, index);
    return element;
  }

  function draw() {
    frame = 0;
    const top = container.scrollTop;
    const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN_ROWS);
    const last = Math.min(sentences.length, Math.ceil((top + container.clientHeight) / ROW_HEIGHT) + OVERSCAN_ROWS);
    for (const [index, element] of drawn) {
      if (index >= first && index < last) continue;
      element.remove();
      drawn.delete(index);
    }
    for (let index = first; index < last; index++) {
      if (drawn.has(index)) continue;
      const element = row(index);
      drawn.set(index, element);
      spacer.append(element);
    }
  }

  function clear() {
    drawn = new Map();
    spacer.replaceChildren();
  }

  container.addEventListener('scroll', () => {
    if (frame === 0) frame = requestAnimationFrame(draw);
  }, { passive: true });

  return {
    show(list) {
      sentences = list;
      marked = -1;
      clear();
      spacer.style.height = `${list.length * ROW_HEIGHT}px`;
      container.scrollTop = 0;
      draw();
    },
    // The rows in view, drawn again: after the list was hidden, or its words changed.
    redraw() {
      clear();
      draw();
    },
    // Marks one row as playing (-1 for none), drawn or not.
    mark(index) {
      drawn.get(marked)?.classList.remove('playing');
      marked = index;
      drawn.get(index)?.classList.add('playing');
    },
    // Keeps row `index` in the middle third of the list: the sentences before and after it stay in view.
    keepInMiddle(index) {
      const top = index * ROW_HEIGHT;
      const height = container.clientHeight;
      const third = height / 3;
      if (top >= container.scrollTop + third && top + ROW_HEIGHT <= container.scrollTop + height - third) return;
      container.scrollTop = Math.max(0, top - third);
    },
    // Scrolls just enough to bring row `index` into view.
    reveal(index) {
      const top = index * ROW_HEIGHT;
      if (top < container.scrollTop) container.scrollTop = top;
      else if (top + ROW_HEIGHT > container.scrollTop + container.clientHeight) {
        container.scrollTop = top + ROW_HEIGHT - container.clientHeight;
      }
    },
  };
}
