// Small helpers for drawing. Writing a value the page already shows still
// makes the engine lay out and paint again; these write only what changed.

// Characters of a file name kept beside its extension when the middle is cut.
const NAME_TAIL_CHARS = 6;

export const $ = (id) => document.getElementById(id);

export function setText(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

export function setStyle(element, property, value) {
  if (element.style[property] !== value) element.style[property] = value;
}

export function setDataset(element, name, value) {
  if (element.dataset[name] !== value) element.dataset[name] = value;
}

export function setAttribute(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

export function setHidden(element, hidden) {
  if (element.hidden !== hidden) element.hidden = hidden;
}

// Splits a name so the style sheet can cut its middle: the head shrinks
// with an ellipsis, the tail with the extension always shows.
export function nameLabel(name, className = 'name') {
  const chars = Array.from(name);
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 ? Array.from(name.slice(dot)).length : 0;
  const cut = Math.max(0, chars.length - extension - NAME_TAIL_CHARS);
  const label = document.createElement('span');
  label.className = className;
  label.title = name;
  const head = document.createElement('span');
  head.className = 'name-head';
  head.textContent = chars.slice(0, cut).join('');
  const tail = document.createElement('span');
  tail.className = 'name-tail';
  tail.textContent = chars.slice(cut).join('');
  label.append(head, tail);
  return label;
}

export function setNameLabel(element, name) {
  element.replaceChildren(...nameLabel(name).childNodes);
}

// The indexes of a paged list's rows that stand in view, and a few either side: first to last, less last.
export function rowsInView(list, height, { total, rowHeight, overscan }) {
  const first = Math.max(0, Math.floor(list.scrollTop / rowHeight) - overscan);
  return { first, last: Math.min(total, first + Math.ceil(height / rowHeight) + 2 * overscan) };
}

// Those rows, each drawn by `draw`, or its page asked for while it is not yet loaded.
export function pagedRowsInView(list, height, { total, rows, rowHeight, overscan, pageSize, askPage, draw }) {
  const { first, last } = rowsInView(list, height, { total, rowHeight, overscan });
  const drawn = [];
  for (let index = first; index < last; index++) {
    const row = rows.get(index);
    if (row) drawn.push(draw(row, index));
    else askPage(Math.floor(index / pageSize));
  }
  return drawn;
}

// Where `wanted` (in lower case) starts in `text`, each time.
export function offsetsIn(text, wanted) {
  const words = String(text).toLocaleLowerCase();
  const offsets = [];
  for (let at = words.indexOf(wanted); at >= 0; at = words.indexOf(wanted, at + wanted.length)) offsets.push(at);
  return offsets;
}

// The text with each occurrence of the query marked, as nodes.
export function markedNodes(text, query) {
  if (query === '') return [text];
  const nodes = [];
  const wanted = query.toLocaleLowerCase();
  let from = 0;
  for (const at of offsetsIn(text, wanted)) {
    if (at > from) nodes.push(text.slice(from, at));
    const mark = document.createElement('mark');
    mark.textContent = text.slice(at, at + wanted.length);
    nodes.push(mark);
    from = at + wanted.length;
  }
  if (from < text.length) nodes.push(text.slice(from));
  return nodes;
}
