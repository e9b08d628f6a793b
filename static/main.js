// The page half of the desktop tool. The native side drives it by running
// short statements against `app`; the page reaches the native side through
// the injected `API`, whose every method returns a Promise.
//
// A native side that also offers transfer_status lets the page follow each
// job by id: progress while it runs, its own result and the cause of its end.
// Without it the page goes by the statements alone.
import { bridge, call, offers, whenBridgeMissing } from './native.js';
import { NOTICES, showNotice } from './notices.js';
import { renderControls } from './busy.js';
import { loadCredentialState, renderCredentialForm, setUpCredentials } from './credentials.js';
import { setUpCorrections } from './corrections.js';
import { setUpDrop } from './drop.js';
import { setUpEditor } from './editor.js';
import { setUpHistory, startHistory } from './history.js';
import { setUpHistorySelect } from './history-select.js';
import { setUpJobEnd } from './job-end.js';
import { setUpPlayer } from './player.js';
import { setUpReplace } from './replace.js';
import { setUpSubtitleSettings } from './subtitle-settings.js';
import { offersQueue, setUpQueue } from './queue.js';
import { requestPoll } from './jobs.js';
import { app } from './statements.js';
import { useLanguage } from './texts.js';
import { setUpTranscript, setUpTranscriptPlayer, showResult } from './transcript.js';
import { setUpTransfer } from './transfer.js';

// The desktop's language as the native side tells it; Chinese without one.
function askLanguage() {
  if (!offers('page_language')) return Promise.resolve('zh');
  return call('page_language').catch(() => 'zh');
}

// What the page first shows, and the first questions it asks, in its language.
function start(language) {
  useLanguage(language);
  renderCredentialForm();
  showResult(null);
  renderControls();
  if (!bridge()) showNotice(NOTICES.noBridge);
  loadCredentialState();
  // One look at the jobs of this run; polling goes on only while one runs.
  requestPoll();
  // Built in the page's language; the player draws the sentence list the editor works on.
  setUpPlayer();
  setUpEditor();
  setUpTranscriptPlayer();
  setUpQueue(app);
  startHistory();
  setUpCorrections();
  setUpSubtitleSettings();
  setUpHistorySelect();
  setUpReplace();
}

window.app = app;
whenBridgeMissing(() => showNotice(NOTICES.noBridge));
setUpCredentials();
setUpTransfer(app);
setUpTranscript();
setUpJobEnd();
setUpHistory();
setUpDrop(app, offersQueue());
askLanguage().then(start);
