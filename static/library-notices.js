// The notices of what the program found of its job library at its start: a
// file it set aside or cannot write, jobs it took up again, and a file it
// does not use (another user's, another program's while it waits), with a
// way to try a held file again.
import { $ } from './dom.js';
import { callJson } from './native.js';
import { texts } from './texts.js';

const banner = $('library-banner');

// How often the page asks again for a library another program holds.
const libraryRetryMs = 2000;

let seen = () => {};
let libraryBack = () => {};

// Shows what the program found of its library at the start; `onInfo` hears
// each library_info, `onBack` that a library waited for is now in use.
export function startLibraryNotices(onInfo, onBack) {
  seen = onInfo;
  libraryBack = onBack;
  callJson('library_info').then(showNotices, () => {});
}

// A library another program holds is asked for again while the program waits;
// after that, a lasting banner offers to try again.
function retryLibrary() {
  callJson('library_retry').then((info) => {
    showNotices(info);
    if (!info.waiting && info.unusable === null) libraryBack();
  }, () => {});
}

function showNotices(info) {
  seen(info);
  const notices = [];
  if (info.waiting) notices.push({ kind: 'warn', text: texts.history.libraryWaiting });
  if (info.unusable) notices.push({ kind: 'warn', text: texts.history.unusable(info.unusable.file, info.unusable.reason) });
  if (info.picked_up > 0) notices.push({ kind: 'info', text: texts.history.pickedUp(info.picked_up) });
  if (info.set_aside) notices.push({ kind: 'warn', text: texts.history.setAside(info.set_aside) });
  if (info.read_only) notices.push({ kind: 'warn', text: texts.history.readOnly });
  if (info.waiting) setTimeout(retryLibrary, libraryRetryMs);
  if (notices.length === 0) {
    banner.hidden = true;
    return;
  }
  banner.replaceChildren(
    ...notices.map((notice) => {
      const line = document.createElement('p');
      line.className = 'banner-line';
      line.dataset.kind = notice.kind;
      line.textContent = notice.text;
      return line;
    })
  );
  const lasting = info.waiting || Boolean(info.unusable);
  if (info.unusable && info.unusable.reason === 'locked') {
    const retry = document.createElement('button');
    retry.type = 'button';
    retry.className = 'btn btn-quiet banner-retry';
    retry.textContent = texts.history.libraryRetry;
    retry.addEventListener('click', () => {
      retry.disabled = true;
      retryLibrary();
    });
    banner.append(retry);
  }
  if (!lasting) {
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn btn-quiet banner-close';
    close.textContent = texts.history.understood;
    close.addEventListener('click', () => (banner.hidden = true));
    banner.append(close);
  }
  banner.hidden = false;
}
