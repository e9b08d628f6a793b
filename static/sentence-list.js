// A list of sentences that draws only the rows in view, whatever its length:
// every row has the same height, a spacer gives the list its full height, and
// scrolling redraws at most once a frame.

// Two lines of text; a longer sentence shows whole in its title.
const ROW_HEIGHT = 44;
// Rows drawn above and below those in view, so scrolling shows no gap.
const OVERSCAN_ROWS = 8;

// `container` scrolls; `line(sentence)` gives a row's { time, text }.
export function createSentenceList(container, line) {
  const spacer = document.createElement('div');
  spacer.className = 'sentence-spacer';
  container.replaceChildren(spacer);
  let sentences = [];
  let drawn = { first: 0, last: 0 };
  let frame = 0;

  function row(index) {
    const { time, text } = line(sentences[index]);
    const element = document.createElement('div');
    element.className = 'sentence';
    element.setAttribute('role', 'listitem');
    element.style.top = `${index * ROW_HEIGHT}px`;
    element.dataset.index = String(index);
    const when = document.createElement('span');
    when.className = 'sentence-time';
    when.textContent = time;
    const words = document.createElement('span');
    words.className = 'sentence-text';
    words.textContent = text;
    words.title = text;
    element.append(when, ' ', words);
    return element;
  }

  function draw() {
    frame = 0;
    const top = container.scrollTop;
    const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN_ROWS);
    const last = Math.min(sentences.length, Math.ceil((top + container.clientHeight) / ROW_HEIGHT) + OVERSCAN_ROWS);
    if (first === drawn.first && last === drawn.last) return;
    drawn = { first, last };
    const rows = [];
    for (let index = first; index < last; index++) rows.push(row(index));
    spacer.replaceChildren(...rows);
  }

  container.addEventListener('scroll', () => {
    if (frame === 0) frame = requestAnimationFrame(draw);
  }, { passive: true });

  return {
    show(list) {
      sentences = list;
      drawn = { first: 0, last: 0 };
      spacer.style.height = `${list.length * ROW_HEIGHT}px`;
      container.scrollTop = 0;
      draw();
    },
    // The rows in view, drawn again: after the list was hidden, or its words changed.
    redraw() {
      drawn = { first: 0, last: 0 };
      draw();
    },
  };
}
