// The credentials form and the badge that says what the native side holds.
import { $ } from './dom.js';
import { call, callJson, offers } from './native.js';
import { NOTICES, noticeOnFailure, showNotice } from './notices.js';
import { renderControls } from './busy.js';
import { state } from './state.js';

const view = {
  form: $('credentials'),
  state: $('credential-state'),
  hint: $('credentials-hint'),
  error: $('form-error'),
  appid: $('appid'),
  secret: $('secret'),
  toggleSecret: $('toggle-secret'),
};

// Without the state operation the page cannot know, and lets the native side refuse.
export function hasCredentials() {
  const known = state.credentials;
  return known === null || (known.appid !== '' && known.has_secret === true);
}

function showSecret(visible) {
  view.secret.type = visible ? 'text' : 'password';
  view.toggleSecret.textContent = visible ? '隐藏' : '显示';
  view.toggleSecret.setAttribute('aria-label', visible ? '隐藏密钥' : '显示密钥');
}

function markInvalid(input, invalid) {
  if (invalid) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

// The error takes the hint's place, so the form keeps its height.
function showFormError(text) {
  view.error.textContent = text;
  view.error.hidden = text === '';
  view.hint.hidden = text !== '';
}

function onCredentialInput(input) {
  markInvalid(input, false);
  showFormError('');
}

function maskedAppId(appid) {
  const chars = Array.from(appid);
  return chars.length <= 8 ? appid : `${chars.slice(0, 4).join('')}…${chars.slice(-4).join('')}`;
}

function renderCredentials() {
  const known = state.credentials;
  if (known === null) {
    view.state.hidden = true;
    return;
  }
  const loaded = known.appid !== '' && known.has_secret === true;
  let text = '未设置';
  if (loaded) text = `${known.source === 'page' ? '已保存' : '已载入'} · ${maskedAppId(known.appid)}`;
  else if (known.appid !== '') text = `缺少密钥 · ${maskedAppId(known.appid)}`;
  view.state.textContent = text;
  view.state.dataset.loaded = String(loaded);
  view.state.title = loaded
    ? known.source === 'page'
      ? '本次运行中保存的凭证'
      : '程序启动时从凭证文件载入'
    : '还没有可用的凭证';
  view.state.hidden = false;
  view.hint.textContent = loaded
    ? '密钥不会显示。保存后将替换当前凭证。'
    : '填写 App ID 和密钥，保存后即可开始转写。';
  renderControls();
}

export function loadCredentialState() {
  if (!offers('credential_state')) return Promise.resolve();
  return callJson('credential_state').then(
    (known) => {
      if (!known || typeof known !== 'object') return;
      state.credentials = {
        appid: typeof known.appid === 'string' ? known.appid : '',
        has_secret: known.has_secret === true,
        source: known.source,
      };
      renderCredentials();
    },
    () => {}
  );
}

function saveCredentials(event) {
  event.preventDefault();
  if (state.saving) return;
  const appid = view.appid.value.trim();
  const secret = view.secret.value.trim();
  markInvalid(view.appid, appid === '');
  markInvalid(view.secret, secret === '');
  if (appid === '' || secret === '') {
    showFormError(appid === '' && secret === '' ? '请填写 App ID 和密钥后再保存。'
      : appid === '' ? '请填写 App ID 后再保存。' : '请填写密钥后再保存。');
    (appid === '' ? view.appid : view.secret).focus();
    return;
  }
  showFormError('');
  state.saving = true;
  call('apiconfiguration', appid, secret)
    .then(() => {
      showSecret(false);
      showNotice(NOTICES.saved);
    }, noticeOnFailure(NOTICES.saveFailed))
    .then(loadCredentialState)
    .finally(() => {
      state.saving = false;
    });
}

export function setUpCredentials() {
  view.form.addEventListener('submit', saveCredentials);
  view.appid.addEventListener('input', () => onCredentialInput(view.appid));
  view.secret.addEventListener('input', () => onCredentialInput(view.secret));
  view.toggleSecret.addEventListener('click', () => showSecret(view.secret.type === 'password'));
}
