'use strict';

// Dragging onto the window. The program reads what a drop names and, for a
// single file, calls app.fileDropped with its path before the page sees the
// drop itself; the page shows where to drop, keeps the web engine from
// opening what is dropped, and refuses a drop that chose no file.
(function () {
  const REFUSALS = {
    several: '一次只能拖入一个文件，请只拖入一个音频文件。',
    folder: '不能拖入文件夹，请拖入一个音频文件。',
    // The desktop engine shows the page no dropped files at all, so most
    // refusals cannot say more than this.
    other: '只能拖入一个音频文件，不能拖入文件夹、多个文件、链接或文字。',
  };
  const ZONE_TEXT = '松开鼠标，选择这个音频文件';

  const zone = document.createElement('div');
  zone.className = 'drop-zone';
  zone.hidden = true;
  const label = document.createElement('span');
  label.className = 'drop-zone-text';
  label.textContent = ZONE_TEXT;
  zone.append(label);
  document.body.append(zone);

  // dragenter and dragleave come for every element crossed, so the zone
  // follows how deep the pointer is rather than the last event.
  let depth = 0;
  let chosen = false;

  function showZone(visible) {
    zone.hidden = !visible;
  }

  function isDirectory(item) {
    const entry = item && typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
    return Boolean(entry && entry.isDirectory);
  }

  function refusal(transfer) {
    const files = transfer ? Array.from(transfer.files) : [];
    if (files.length > 1) return REFUSALS.several;
    const items = transfer ? Array.from(transfer.items).filter((item) => item.kind === 'file') : [];
    return items.length === 1 && isDirectory(items[0]) ? REFUSALS.folder : REFUSALS.other;
  }

  window.addEventListener('dragenter', (event) => {
    event.preventDefault();
    if (depth === 0) chosen = false;
    depth += 1;
    showZone(true);
  });
  window.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
  });
  window.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) showZone(false);
  });
  window.addEventListener('drop', (event) => {
    event.preventDefault();
    depth = 0;
    showZone(false);
    if (!chosen) window.app.notify('error', refusal(event.dataTransfer));
    chosen = false;
  });

  window.app.fileDropped = (path) => {
    if (typeof path !== 'string' || path === '') return;
    chosen = true;
    window.app.useFile(path);
  };
})();
