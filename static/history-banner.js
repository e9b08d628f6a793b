// What the program found in the library at its start, in a banner over the history.
import { $ } from './dom.js';
import { callJson, offers } from './native.js';
import { texts } from './texts.js';

const banner = $('library-banner');

// Tells `readOnly` whether the library is only read.
export function startNotices(readOnly) {
  if (!offers('library_list')) return;
  callJson('library_info').then((info) => {
    readOnly(info.read_only === true);
    const notices = [];
    if (info.picked_up > 0) notices.push({ kind: 'info', text: texts.history.pickedUp(info.picked_up) });
    if (info.set_aside) notices.push({ kind: 'warn', text: texts.history.setAside(info.set_aside) });
    if (info.read_only) notices.push({ kind: 'warn', text: texts.history.readOnly });
    if (notices.length === 0) return;
    banner.replaceChildren(
      ...notices.map((notice) => {
        const line = document.createElement('p');
        line.className = 'banner-line';
        line.dataset.kind = notice.kind;
        line.textContent = notice.text;
        return line;
      })
    );
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn btn-quiet banner-close';
    close.textContent = texts.history.understood;
    close.addEventListener('click', () => (banner.hidden = true));
    banner.append(close);
    banner.hidden = false;
  }, () => {});
}
