// The page in the desktop's language: Chinese by default, English when the
// native side says so, every view in each, with a picture of each.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chooseAudio, openPage, putJob, run, shoot } from './harness.mjs';

const MIB = 1024 * 1024;
const SUCCESS = 'app.setData();app.loading=false;app.openSuccess();';
const FAILURE = 'app.setData();app.loading=false;app.transferError();';
const HAN = /\p{Script=Han}/u;
const CREATED = Date.UTC(2024, 4, 17, 2, 30);

// Names and words of the user's own, all Latin, so that any Chinese on an
// English page is the page's.
const SENTENCES = [
  { bg: 0, ed: 2400, text: 'Good morning, everyone.' },
  { bg: 2400, ed: 65_000, text: 'Three things today.' },
];

function keptJob(id, file, fields = {}) {
  return {
    id,
    file,
    path: `/home/user/recordings/${file}`,
    bytes: 1000,
    created: CREATED + id * 60_000,
    started: CREATED + id * 60_000,
    ended: CREATED + id * 60_000 + 30_000,
    stage: 'ended',
    outcome: 'completed',
    cause: null,
    chars: 10,
    current: false,
    resumed: false,
    duration_ms: 65_000,
    resumable: false,
    excerpt: 'Good morning, everyone.',
    ...fields,
  };
}

const LIBRARY = {
  jobs: [
    keptJob(2, 'standup.wav', { outcome: 'failed', cause: 'service_unreachable', resumable: true, excerpt: '' }),
    keptJob(1, 'interview.m4a'),
  ],
  texts: {
    2: { text: '', sentences: [] },
    1: { text: 'Good morning, everyone. Three things today.', sentences: SENTENCES },
  },
  info: { read_only: false, set_aside: null, picked_up: 1 },
};

// Chinese in what the page shows: visible text, and the words its visible
// elements give as title, placeholder or label or put before themselves.
function shownChinese(page) {
  return page.evaluate((hanSource) => {
    const han = new RegExp(hanSource, 'u');
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (han.test(node.data) && node.parentElement.checkVisibility()) found.push(node.data.trim());
    }
    for (const element of document.querySelectorAll('*')) {
      if (!element.checkVisibility()) continue;
      const before = getComputedStyle(element, '::before').content;
      if (han.test(before)) found.push(`::before: ${before}`);
      for (const name of ['title', 'placeholder', 'aria-label']) {
        const value = element.getAttribute(name);
        if (value && han.test(value)) found.push(`${name}: ${value}`);
      }
    }
    return found;
  }, HAN.source);
}

const pageNow = (page) => page.evaluate(() => Date.now());

async function startJob(page, id, file) {
  await chooseAudio(page, `/home/user/recordings/${file}`);
  await page.click('#start');
  await putJob(page, { id, path: `/home/user/recordings/${file}`, stage: 'uploading', bytes: 40 * MIB });
  await run(page, 'app.loading=true;');
  await page.waitForFunction(() => !document.getElementById('progress').hidden);
}

async function endJob(page, id, fields, statement = SUCCESS) {
  await putJob(page, { id, stage: 'ended', ended: await pageNow(page), ...fields });
  await run(page, statement);
}

function drag(page, type) {
  return page.evaluate((eventType) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['ID3'], 'talk.mp3', { type: 'audio/mpeg' }));
    document.querySelector('.card').dispatchEvent(new DragEvent(eventType, { bubbles: true, dataTransfer: transfer }));
  }, type);
}

// Walks every view the page has and pictures each; on an English page none shows Chinese.
async function everyView(page, language) {
  const seen = {};
  const look = async (name) => {
    seen[name] = await shownChinese(page);
    await shoot(page, `${language}-${name}`);
  };
  await page.waitForFunction(() => !document.getElementById('credential-state').hidden);
  await page.waitForFunction(() => !document.getElementById('library-banner').hidden);
  await look('idle');
  await page.click('.banner-close');
  await page.click('#save');
  await look('credentials-missing');

  await startJob(page, 1, 'meeting.wav');
  await putJob(page, { id: 1, bytes_sent: 10 * MIB, slices_sent: 1, slices_total: 4 });
  await page.waitForFunction(() => document.getElementById('bar').dataset.mode === 'determinate');
  await look('uploading');
  const service = { status: 2, desc: 'queued', stage: 'queued', ahead: 2 };
  await putJob(page, { id: 1, stage: 'processing', service, polls: 1, next_poll: (await pageNow(page)) + 5000 });
  await page.waitForFunction(() => document.getElementById('progress').dataset.stage === 'processing');
  await look('queued');

  await page.evaluate((s) => (window.__fake.results['1'] = { sentences: s }), SENTENCES);
  await endJob(page, 1, { outcome: 'completed', current: true });
  await page.waitForFunction(() => !document.getElementById('by-sentence').hidden);
  await page.click('#by-sentence');
  await page.click('#save-as');
  await look('result');
  await page.keyboard.press('Escape');

  await startJob(page, 2, 'lecture.mp3');
  await endJob(page, 2, { outcome: 'failed', cause: 'service_unreachable' }, FAILURE);
  await page.waitForFunction(() => document.getElementById('notice').dataset.kind === 'error');
  await look('failed');

  await startJob(page, 3, 'call.opus');
  await page.click('#stop');
  await endJob(page, 3, { outcome: 'completed' });
  await page.waitForFunction(() => document.querySelector('#offers .offer') !== null);
  await look('stopped');

  await drag(page, 'dragenter');
  await look('drop');
  await drag(page, 'dragleave');

  await page.click('#tab-history');
  await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 2);
  await page.click('.history-row[data-id="1"]');
  await page.waitForFunction(() => document.getElementById('history-text').value !== '');
  await page.click('#history-by-sentence');
  await look('history');
  await page.click('.history-row[data-id="2"]');
  await page.waitForFunction(() => !document.getElementById('history-resume').hidden);
  await page.click('#history-delete');
  await look('history-delete');
  await page.fill('#history-search', 'nothing like it');
  await page.waitForFunction(() => !document.getElementById('history-empty').hidden);
  await look('history-no-match');
  return seen;
}

describe('Language', () => {
  test('AnEnglishDesktopGetsEveryViewInEnglish', async (t) => {
    const page = await openPage(t, { jobs: true, library: LIBRARY, language: 'en' });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    const seen = await everyView(page, 'en');
    for (const [view, chinese] of Object.entries(seen)) assert.deepEqual(chinese, [], view);
  });

  test('AChineseDesktopGetsEveryViewInChinese', async (t) => {
    const page = await openPage(t, { jobs: true, library: LIBRARY, language: 'zh' });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    await everyView(page, 'zh');
    assert.equal(await page.locator('#tab-transcribe').textContent(), '转写');
  });

  test('ANativeSideThatNamesNoLanguageGetsChinese', async (t) => {
    for (const language of [null, 'de']) {
      const page = await openPage(t, { language });
      await page.waitForFunction(() => document.documentElement.dataset.language !== undefined);
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
      assert.equal(await page.locator('#start').textContent(), '开始转写');
    }
  });

  test('TheTwoTablesNameTheSameTexts', async (t) => {
    const page = await openPage(t);
    const differences = await page.evaluate(async () => {
      const [{ zh }, { en }] = await Promise.all([import('./texts-zh.js'), import('./texts-en.js')]);
      const found = [];
      const compare = (a, b, at) => {
        for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
          const [x, y] = [a[key], b[key]];
          const kind = (v) => (Array.isArray(v) ? `array of ${v.length}` : typeof v);
          if (kind(x) !== kind(y)) found.push(`${at}${key}: ${kind(x)} / ${kind(y)}`);
          else if (typeof x === 'function' && x.length !== y.length) found.push(`${at}${key}: arguments`);
          else if (kind(x) === 'object') compare(x, y, `${at}${key}.`);
        }
      };
      compare(zh, en, '');
      return found;
    });
    assert.deepEqual(differences, []);
  });

  test('TheLocalServicesStagesAreThePagesOwnWordsInEnglish', async (t) => {
    const cases = [
      { service: { stage: 'queued', ahead: 2, desc: 'queued' }, label: 'Queued, 2 jobs ahead' },
      { service: { stage: 'queued', ahead: 1, desc: 'queued' }, label: 'Queued, 1 job ahead' },
      { service: { stage: 'queued', desc: 'queued' }, label: 'Queued' },
      { service: { stage: 'decoding', desc: '解码中', done: 0 }, label: 'Decoding audio' },
      { service: { stage: 'recognising', desc: 'recognising', done: 0.56 }, label: 'Recognising 56%' },
      { service: { stage: 'finished', desc: 'finished', done: 1 }, label: 'Recognition done' },
      { service: { stage: 'reviewing', desc: 'checking the words' }, label: 'checking the words' },
      { service: { status: 3 }, label: 'Service processing · status 3' },
      { service: null, label: 'Waiting for the service to start…' },
    ];
    const page = await openPage(t, { jobs: true, language: 'en' });
    await startJob(page, 1, 'meeting.wav');
    for (const [polls, { service, label }] of cases.entries()) {
      const next = (await pageNow(page)) + 5000;
      await putJob(page, { id: 1, stage: 'processing', service, polls: polls + 1, next_poll: next });
      await run(page, 'app.loading=true;');
      await page
        .waitForFunction((l) => document.getElementById('progress-label').textContent === l, label, { timeout: 5000 })
        .catch(() => {});
      assert.equal(await page.locator('#progress-label').textContent(), label);
    }
  });
});
