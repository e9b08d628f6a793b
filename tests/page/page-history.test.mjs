// The history view over the fake bridge's job library: list, search, the
// chosen transcript, resume, delete, and the notices of the program's start.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  AUDIO_PATH,
  TRANSCRIPT,
  callsOf,
  chooseAudio,
  openPage,
  putJob,
  run,
  shoot,
} from './harness.mjs';

const DAY = 24 * 3600 * 1000;
const CREATED = Date.UTC(2024, 4, 17, 2, 30);
const SENTENCES = [
  { bg: 0, ed: 2400, text: '大家好，今天的会议主要讨论三件事。', speaker: '1' },
  { bg: 2400, ed: 65_000, text: '第一，预算。' },
];

function keptJob(id, file, fields = {}) {
  return {
    id,
    file,
    path: `/home/用户/录音/${file}`,
    bytes: 1000,
    created: CREATED + id * DAY,
    started: CREATED + id * DAY,
    ended: CREATED + id * DAY + 60_000,
    stage: 'ended',
    outcome: 'completed',
    cause: null,
    chars: 10,
    current: false,
    resumed: false,
    duration_ms: 65_000,
    resumable: false,
    excerpt: '',
    ...fields,
  };
}

const LIBRARY = {
  jobs: [
    keptJob(3, '第一次会议.mp3', { excerpt: '大家好，今天的会议主要讨论三件事。' }),
    keptJob(2, 'Standup.wav', { outcome: 'failed', cause: 'service_unreachable', resumable: true, duration_ms: null, excerpt: '' }),
    keptJob(1, 'interview.m4a', { excerpt: 'Quarterly numbers look good.' }),
  ],
  texts: {
    3: { text: TRANSCRIPT, sentences: SENTENCES },
    2: { text: '', sentences: [] },
    1: { text: 'Quarterly numbers look good.', sentences: [] },
  },
  info: { read_only: false, set_aside: null, picked_up: 0 },
};

const text = (page, selector) => page.locator(selector).textContent();
const visible = (page, selector) => page.locator(selector).isVisible();
const rows = (page) => page.locator('.history-row .row-file').allTextContents();

async function openHistory(t, library = LIBRARY) {
  const page = await openPage(t, { jobs: true, library });
  await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
  await page.click('#tab-history');
  await page.waitForFunction(() => document.querySelectorAll('.history-row').length > 0 ||
    !document.getElementById('history-empty').hidden);
  return page;
}

async function search(page, query) {
  await page.fill('#history-search', query);
  await page.waitForFunction(
    (q) => window.__fake.callsOf('library_list').some((args) => args[0] === q),
    query
  );
  await page.waitForTimeout(50);
}

describe('History', () => {
  test('ListsKeptJobsNewestFirstAndShowsTheChosenTranscript', async (t) => {
    const page = await openHistory(t);
    assert.equal(await text(page, '#tab-history'), '历史记录 (3)');
    assert.deepEqual(await rows(page), ['第一次会议.mp3', 'Standup.wav', 'interview.m4a']);
    assert.deepEqual(await page.locator('.row-outcome').allTextContents(), ['已完成', '连接中断', '已完成']);
    assert.match(await page.locator('.history-row').first().textContent(), /01:05/);
    await page.click('.history-row >> nth=0');
    await page.waitForFunction((t) => document.getElementById('history-text').value === t, TRANSCRIPT);
    assert.equal(await text(page, '#history-title'), '第一次会议.mp3');
    assert.equal(await text(page, '#history-resume'), '重新转写');
    await page.click('#history-by-sentence');
    assert.equal(
      await page.locator('#history-text').inputValue(),
      '[00:00] 说话人 1：大家好，今天的会议主要讨论三件事。\n[00:02] 第一，预算。'
    );
    await shoot(page, 'history');
  });

  test('SearchesAsYouTypeAndSaysWhenNothingMatches', async (t) => {
    const page = await openHistory(t);
    const cases = [
      { query: '会议', files: ['第一次会议.mp3'] },
      { query: 'QUARTERLY', files: ['interview.m4a'] },
      { query: 'standup', files: ['Standup.wav'] },
      { query: '没有这个词', files: [] },
    ];
    for (const c of cases) {
      await search(page, c.query);
      assert.deepEqual(await rows(page), c.files, c.query);
    }
    assert.equal(await visible(page, '#history-empty'), true);
    assert.match(await text(page, '#history-empty'), /没有找到包含“没有这个词”的转写记录/);
    await shoot(page, 'history-no-match');
    await page.fill('#history-search', '');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 3);
  });

  test('AnEmptyLibrarySaysHowToFillIt', async (t) => {
    const page = await openHistory(t, { ...LIBRARY, jobs: [] });
    assert.equal(await text(page, '#tab-history'), '历史记录 (0)');
    assert.match(await text(page, '#history-empty'), /还没有转写记录/);
  });

  test('ContinuesAResumableJobAndTranscribesOthersAgain', async (t) => {
    const page = await openHistory(t);
    await page.click('.history-row >> nth=1');
    await page.waitForFunction(() => document.getElementById('history-title').textContent === 'Standup.wav');
    assert.equal(await text(page, '#history-resume'), '继续');
    await page.click('#history-resume');
    assert.deepEqual(await callsOf(page, 'resume_job'), [['2']]);
    await page.click('.history-row >> nth=2');
    await page.waitForFunction(() => document.getElementById('history-title').textContent === 'interview.m4a');
    assert.equal(await text(page, '#history-resume'), '重新转写');
  });

  test('DeletesOnlyAfterConfirmation', async (t) => {
    const page = await openHistory(t);
    await page.click('.history-row >> nth=2');
    await page.waitForFunction(() => !document.getElementById('history-delete').hidden);
    await page.click('#history-delete');
    assert.equal(await visible(page, '#history-confirm'), true);
    await shoot(page, 'history-delete');
    await page.click('#history-confirm-no');
    assert.deepEqual(await callsOf(page, 'library_delete'), []);
    await page.click('#history-delete');
    await page.click('#history-confirm-yes');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 2);
    assert.deepEqual(await callsOf(page, 'library_delete'), [['1']]);
    await page.waitForFunction(() => document.getElementById('history-count').textContent === '(2)');
  });
});

describe('StartNotices', () => {
  const cases = [
    { name: 'picked up', info: { picked_up: 2 }, text: /已恢复 2 个未完成的任务/ },
    { name: 'set aside', info: { set_aside: '/home/用户/.config/ruvasto/ruvasto.db.damaged-20240517-103000' }, text: /已损坏，已移到 .*damaged-20240517-103000/ },
    { name: 'read only', info: { read_only: true }, text: /只能查看/ },
    {
      name: 'another owner',
      info: { unusable: { file: 'ruvasto.db', reason: 'other_owner' } },
      text: /ruvasto\.db 属于其他用户，未使用；本次的任务不会保存/,
    },
  ];
  for (const c of cases) {
    test(`Says what the start found: ${c.name}`, async (t) => {
      const info = { read_only: false, set_aside: null, picked_up: 0, ...c.info };
      const page = await openPage(t, { jobs: true, library: { ...LIBRARY, info } });
      await page.waitForFunction(() => !document.getElementById('library-banner').hidden);
      assert.match(await text(page, '#library-banner'), c.text);
      if (c.name === 'read only') {
        await page.click('#tab-history');
        await page.click('.history-row >> nth=0');
        await page.waitForFunction(() => document.getElementById('history-title').textContent !== '');
        assert.equal(await visible(page, '#history-delete'), false);
      }
      if (c.name === 'picked up') await shoot(page, 'history-picked-up');
    });
  }

  test('AHeldLibraryIsWaitedForWithANoticeThatGoesOnceItIsHad', async (t) => {
    const info = { read_only: false, set_aside: null, picked_up: 0, waiting: true, unusable: null };
    const page = await openPage(t, { jobs: true, library: { ...LIBRARY, info } });
    await page.waitForFunction(() => !document.getElementById('library-banner').hidden);
    assert.match(await text(page, '#library-banner'), /任务库正被其他程序占用，正在等待/);
    assert.equal(await visible(page, '.banner-close'), false);
    await page.evaluate(() => (window.__fake.library.retry = { waiting: false }));
    await page.waitForFunction(() => document.getElementById('library-banner').hidden, null, { timeout: 10000 });
    assert.ok((await callsOf(page, 'library_retry')).length >= 1);
  });

  test('ALibraryStillHeldLeavesALastingBannerWithAWayToTryAgain', async (t) => {
    const unusable = { file: 'ruvasto.db', reason: 'locked' };
    const info = { read_only: false, set_aside: null, picked_up: 0, waiting: false, unusable };
    const page = await openPage(t, { jobs: true, library: { ...LIBRARY, info } });
    await page.waitForFunction(() => !document.getElementById('library-banner').hidden);
    assert.match(await text(page, '#library-banner'), /ruvasto\.db 正被其他程序占用，未使用；本次的任务不会保存/);
    assert.equal(await visible(page, '.banner-close'), false);
    await page.evaluate(() => (window.__fake.library.retry = { unusable: null }));
    await page.click('.banner-retry');
    await page.waitForFunction(() => document.getElementById('library-banner').hidden);
    assert.deepEqual(await callsOf(page, 'library_retry'), [[]]);
  });

  test('ATakenUpJobIsOfferedWhenDoneAndLeavesTheShownTranscript', async (t) => {
    const page = await openPage(t, { jobs: true, library: LIBRARY });
    await chooseAudio(page);
    await page.click('#start');
    await putJob(page, { id: 6, path: AUDIO_PATH, stage: 'uploading', bytes: 1000 });
    await run(page, 'app.loading=true;');
    await page.evaluate((t) => (window.__fake.results['6'] = { text: t, sentences: [] }), TRANSCRIPT);
    await putJob(page, { id: 6, stage: 'ended', ended: Date.now(), outcome: 'completed', current: true });
    await run(page, 'app.setData();app.loading=false;app.openSuccess();');
    await page.waitForFunction((t) => document.getElementById('transcript').value === t, TRANSCRIPT);
    await putJob(page, { id: 7, path: '/home/用户/录音/long.wav', stage: 'processing', resumed: true });
    await run(page, 'window.__fake.results["7"] = { text: "恢复后的文字", sentences: [] }');
    await run(page, 'app.watchJobs()');
    await page.waitForTimeout(700);
    await putJob(page, { id: 7, stage: 'ended', ended: Date.now(), outcome: 'completed' });
    await page.waitForFunction(() => document.getElementById('offers').textContent !== '');
    assert.equal(await text(page, '#offers'), '已恢复的 long.wav 已完成：查看');
    assert.equal(await page.locator('#transcript').inputValue(), TRANSCRIPT);
  });
});
