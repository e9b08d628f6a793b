// What the program found in the library, in a banner over the history: what
// its start took up or set aside, once; and, for as long as it lasts, a
// library file held by another program or not used at all.
import { $ } from './dom.js';
import { callJson, offers } from './native.js';
import { texts } from './texts.js';

// While another program holds the library, the page asks again this often.
const WAITING_RETRY_MS = 2000;

const banner = $('library-banner');
let retryTimer = null;

function line(kind, text) {
  const node = document.createElement('p');
  node.className = 'banner-line';
  node.dataset.kind = kind;
  node.textContent = text;
  return node;
}

function button(className, text, act) {
  const node = document.createElement('button');
  node.type = 'button';
  node.className = `btn btn-quiet ${className}`;
  node.textContent = text;
  node.addEventListener('click', act);
  return node;
}

// `back()` runs once a library another program held is had after all.
function retry(back) {
  clearTimeout(retryTimer);
  retryTimer = null;
  callJson('library_retry').then((info) => {
    show(info, back, false);
    if (info.waiting !== true && !info.unusable) back();
  }, () => {});
}

function show(info, back, first) {
  const unusable = info.unusable && typeof info.unusable === 'object' ? info.unusable : null;
  const lasting = [];
  if (info.waiting === true) lasting.push(line('warn', texts.history.libraryWaiting));
  if (unusable) lasting.push(line('warn', texts.history.unusable(unusable.file, unusable.reason)));
  const found = [];
  if (first && info.picked_up > 0) found.push(line('info', texts.history.pickedUp(info.picked_up)));
  if (first && info.set_aside) found.push(line('warn', texts.history.setAside(info.set_aside)));
  if (first && info.read_only) found.push(line('warn', texts.history.readOnly));
  if (lasting.length === 0 && found.length === 0) {
    if (!first) banner.hidden = true;
    return;
  }
  const canRetry = offers('library_retry');
  const parts = [...lasting, ...found];
  if (unusable && unusable.reason === 'locked' && canRetry) {
    parts.push(button('banner-retry', texts.history.libraryRetry, () => retry(back)));
  }
  // What lasts stays in view until it is over; what the start found can be put away.
  if (lasting.length === 0) parts.push(button('banner-close', texts.history.understood, () => (banner.hidden = true)));
  banner.replaceChildren(...parts);
  banner.hidden = false;
  if (info.waiting === true && canRetry) retryTimer = setTimeout(() => retry(back), WAITING_RETRY_MS);
}

// Tells `readOnly` whether the library is only read.
export function startNotices(readOnly, back = () => {}) {
  if (!offers('library_list')) return;
  callJson('library_info').then((info) => {
    readOnly(info.read_only === true);
    show(info, back, true);
  }, () => {});
}
