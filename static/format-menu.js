// A button that opens a short menu of the formats to save in: opened by a
// click, closed by a choice, Escape, a click elsewhere or the focus leaving.
// The button's tooltip steps aside while the menu is open, not to stand over it.
import { call } from './native.js';

// Subtitles need the sentences' times.
const SUBTITLE_FORMATS = ['srt', 'vtt'];
// The text the native side fails a save with when the file could not be
// written; any other failure is a cancelled dialog.
const SAVE_FAILED_TEXT = '保存失败';

// Saves job `id` as `format`: `saved(path)` once written, `failed()` when the place could not be written.
export function saveJob(id, format, saved, failed) {
  call('save_result', String(id), format).then(saved, (error) => {
    if (error && error.message === SAVE_FAILED_TEXT) failed();
  });
}

// `area` holds `button` and `menu`; `choose(format)` gets the format picked;
// `beforeOpen()` readies the items each time the menu opens.
export function createFormatMenu(area, button, menu, choose, beforeOpen = () => {}) {
  const items = () => menu.querySelectorAll('.save-format');
  let title = '';

  function open() {
    if (button.disabled || area.hidden || !menu.hidden) return;
    beforeOpen();
    menu.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    title = button.getAttribute('title') || '';
    button.removeAttribute('title');
    [...items()].find((item) => !item.disabled)?.focus();
  }

  function close() {
    if (menu.hidden) return;
    const inside = menu.contains(document.activeElement);
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    if (title) button.title = title;
    if (inside) button.focus();
  }

  button.addEventListener('click', () => (menu.hidden ? open() : close()));
  for (const item of items()) {
    item.addEventListener('click', () => {
      close();
      choose(item.dataset.format);
    });
  }
  area.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });
  area.addEventListener('focusout', (event) => {
    if (!area.contains(event.relatedTarget)) close();
  });
  document.addEventListener('click', (event) => {
    if (!area.contains(event.target)) close();
  });

  return {
    open,
    close,
    // Which formats can be had: the subtitles only from a job with its sentences' times.
    offer(timed) {
      for (const item of items()) item.disabled = !timed && SUBTITLE_FORMATS.includes(item.dataset.format);
    },
  };
}
