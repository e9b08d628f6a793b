// Dragging onto the window. The program reads what a drop names and, for a
// single file, calls app.fileDropped with its path (for several,
// app.filesDropped with theirs, which go to the page's queue) before the page sees
// the drop itself; the page shows where to drop, keeps the web engine from
// opening what is dropped, and refuses a drop that chose no file.
import { droppedEarly } from './state.js';
import { texts } from './texts.js';

function isDirectory(item) {
  const entry = item && typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
  return Boolean(entry && entry.isDirectory);
}

function refusal(transfer) {
  const files = transfer ? Array.from(transfer.files) : [];
  if (files.length > 1) return texts.drop.several;
  const items = transfer ? Array.from(transfer.items).filter((item) => item.kind === 'file') : [];
  return items.length === 1 && isDirectory(items[0]) ? texts.drop.folder : texts.drop.other;
}

function makeZone() {
  const zone = document.createElement('div');
  zone.className = 'drop-zone';
  zone.hidden = true;
  const label = document.createElement('span');
  label.className = 'drop-zone-text';
  zone.append(label);
  document.body.append(zone);
  return zone;
}

// `app` offers useFile and notify, and queueFiles where the page has a queue
// (`queueComing`: one that is set up later); it gains fileDropped and
// filesDropped, which the program calls.
export function setUpDrop(app, queueComing = false) {
  const zone = makeZone();
  // dragenter and dragleave come for every element crossed, so the zone
  // follows how deep the pointer is rather than the last event.
  let depth = 0;
  let chosen = false;

  window.addEventListener('dragenter', (event) => {
    event.preventDefault();
    if (depth === 0) chosen = false;
    depth += 1;
    // Worded when shown, so it speaks the language the page took after its start.
    const items = event.dataTransfer ? event.dataTransfer.items.length : 0;
    zone.firstChild.textContent = items > 1 ? texts.drop.zoneMany(items) : texts.drop.zone;
    zone.hidden = false;
  });
  window.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
  });
  window.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) zone.hidden = true;
  });
  window.addEventListener('drop', (event) => {
    event.preventDefault();
    depth = 0;
    zone.hidden = true;
    if (!chosen) app.notify('error', refusal(event.dataTransfer));
    chosen = false;
  });

  app.filesDropped = (paths) => {
    const queued = typeof app.queueFiles === 'function';
    if (!Array.isArray(paths) || !(queued || queueComing)) return;
    chosen = true;
    if (queued) app.queueFiles(paths);
    else droppedEarly.push(...paths);
  };

  app.fileDropped = (path) => {
    if (typeof path !== 'string' || path === '') return;
    chosen = true;
    app.useFile(path);
  };
}
