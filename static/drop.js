'use strict';

// Dragging onto the window. The program reads what a drop names and passes a
// single dropped file's path to app.fileDropped; the page shows where to drop,
// keeps the web engine from opening what is dropped, and says why a drop that
// is not one file cannot be used.
(function () {
  const REFUSALS = {
    notAFile: '只能拖入文件：请从文件管理器拖入一个音频文件。',
    several: '一次只能拖入一个文件，请只拖入一个音频文件。',
    folder: '不能拖入文件夹，请拖入一个音频文件。',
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

  function showZone(visible) {
    zone.hidden = !visible;
  }

  function isDirectory(item) {
    const entry = item && typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
    return Boolean(entry && entry.isDirectory);
  }

  function refusal(transfer) {
    const files = transfer ? transfer.files : null;
    if (!files || files.length === 0) return REFUSALS.notAFile;
    if (files.length > 1) return REFUSALS.several;
    const items = transfer.items ? Array.from(transfer.items).filter((item) => item.kind === 'file') : [];
    return isDirectory(items[0]) ? REFUSALS.folder : null;
  }

  window.addEventListener('dragenter', (event) => {
    event.preventDefault();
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
    const refused = refusal(event.dataTransfer);
    if (refused) window.app.notify('error', refused);
  });

  window.app.fileDropped = (path) => {
    if (typeof path === 'string' && path !== '') window.app.useFile(path);
  };
})();
