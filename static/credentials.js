// The credentials form and the badge that says what the native side holds.
import { $ } from './dom.js';
import { call, callJson, offers } from './native.js';
import { NOTICES, noticeOnFailure, showNotice } from './notices.js';
import { TOLD, state, tell } from './state.js';
import { texts } from './texts.js';

const view = {
  form: $('credentials'),
  state: $('credential-state'),
  hint: $('credentials-hint'),
  error: $('form-error'),
  appid: $('appid'),
  secret: $('secret'),
  toggleSecret: $('toggle-secret'),
};

function showSecret(visible) {
  view.secret.type = visible ? 'text' : 'password';
  const words = texts.credentials;
  view.toggleSecret.textContent = visible ? words.hide : words.show;
  view.toggleSecret.setAttribute('aria-label', visible ? words.hideLabel : words.showLabel);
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
  const words = texts.credentials;
  const loaded = known.appid !== '' && known.has_secret === true;
  const fromPage = known.source === 'page';
  const appid = maskedAppId(known.appid);
  let text = words.unset;
  if (loaded) text = fromPage ? words.savedBadge(appid) : words.loadedBadge(appid);
  else if (known.appid !== '') text = words.noSecretBadge(appid);
  view.state.textContent = text;
  view.state.dataset.loaded = String(loaded);
  if (loaded) view.state.title = fromPage ? words.savedTitle : words.loadedTitle;
  else view.state.title = words.noneTitle;
  view.state.hidden = false;
  view.hint.textContent = loaded ? words.hintLoaded : words.hintNone;
  tell(TOLD.controls);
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
    const words = texts.credentials;
    showFormError(appid === '' && secret === '' ? words.fillBoth : appid === '' ? words.fillAppId : words.fillSecret);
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

// The form's own words, once the page knows its language.
export function renderCredentialForm() {
  showSecret(view.secret.type !== 'password');
}
