// The chosen job's player in the history view: its controls, the keys, the
// sentence being played, playing from a sentence's time, and a file that is gone.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { AUDIO_PATH, callsOf, chooseAudio, openPage, putJob, run, shoot } from './harness.mjs';

const SECONDS = 12;
const SENTENCES = [
  { bg: 0, ed: 3000, text: '第一句，开场。', speaker: '1' },
  { bg: 3000, ed: 7000, text: '第二句，预算。' },
  { bg: 7000, ed: 12000, text: '第三句，收尾。' },
];

function keptJob(id, file) {
  return {
    id, file, path: `/home/用户/录音/${file}`, bytes: 1000, created: Date.UTC(2024, 4, 17) + id,
    started: Date.UTC(2024, 4, 17), ended: Date.UTC(2024, 4, 17) + 60_000, stage: 'ended',
    outcome: 'completed', cause: null, chars: 10, current: false, resumed: false,
    duration_ms: 12_000, resumable: false, excerpt: '',
  };
}

const LIBRARY = {
  jobs: [keptJob(2, '会议.wav'), keptJob(1, '旧录音.mp3')],
  texts: {
    2: { text: '第一句，开场。第二句，预算。第三句，收尾。', sentences: SENTENCES },
    1: { text: '旧的。', sentences: [{ bg: 0, ed: 1000, text: '旧的。' }] },
  },
  audio: { 2: SECONDS }, // job 1's file is gone
};

const time = (page) => page.evaluate(() => window.ruvastoPlayer.audio.currentTime);
const playing = (page) => page.locator('.sentence.playing .sentence-text').allTextContents();

async function openJob(t, row = 0) {
  const page = await openPage(t, { jobs: true, library: LIBRARY, bypassCSP: true });
  await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
  await page.click('#tab-history');
  await page.waitForFunction(() => document.querySelectorAll('.history-row').length > 0);
  await page.click(`.history-row >> nth=${row}`);
  return page;
}

async function whenReady(page) {
  await page.waitForFunction(() => !document.getElementById('history-player').hidden &&
    window.ruvastoPlayer.audio.readyState >= 1);
}

describe('Player', () => {
  test('PlaysTheJobsRecordingWithItsControlsAndKeys', async (t) => {
    const page = await openJob(t);
    await whenReady(page);
    assert.deepEqual(await callsOf(page, 'job_audio'), [['2']]);
    assert.equal(await page.locator('#history-player .player-clock').textContent(), '00:00 / 00:12');
    await page.click('#history-player .player-play');
    await page.waitForFunction(() => !window.ruvastoPlayer.audio.paused);
    assert.equal(await page.locator('#history-player .player-play').textContent(), '暂停');
    await page.click('#history-player .player-play');
    assert.equal(await page.evaluate(() => window.ruvastoPlayer.audio.paused), true);

    const steps = [
      { act: () => page.click('#history-player .player-step >> nth=1'), at: 5 },
      { act: () => page.keyboard.press('ArrowRight'), at: 10 },
      { act: () => page.keyboard.press('ArrowRight'), at: SECONDS },
      { act: () => page.keyboard.press('ArrowLeft'), at: SECONDS - 5 },
      { act: () => page.click('#history-player .player-step >> nth=0'), at: SECONDS - 10 },
      { act: () => page.keyboard.press('ArrowLeft'), at: 0 },
    ];
    for (const step of steps) {
      const before = await time(page);
      await step.act();
      assert.ok(Math.abs((await time(page)) - step.at) < 0.2, `from ${before} to ${step.at}`);
    }
    await page.locator('#history-player .player-step').first().blur();
    await page.keyboard.press('Space');
    await page.waitForFunction(() => !window.ruvastoPlayer.audio.paused);
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => window.ruvastoPlayer.audio.paused), true);

    await page.selectOption('#history-player .player-speed', '1.5');
    assert.equal(await page.evaluate(() => window.ruvastoPlayer.audio.playbackRate), 1.5);
    const speeds = await page.locator('#history-player .player-speed option').evaluateAll((o) => o.map((x) => x.value));
    assert.deepEqual(speeds, ['0.75', '1', '1.25', '1.5', '1.75', '2']);

    // Typing in the search field moves nothing.
    const still = await time(page);
    await page.click('#history-search');
    await page.keyboard.press('ArrowRight');
    assert.equal(await time(page), still);
  });

  test('HighlightsTheSentenceBeingPlayedAndPlaysFromASentencesTime', async (t) => {
    const page = await openJob(t);
    await whenReady(page);
    await page.click('#history-by-sentence');
    assert.equal(await page.locator('#history-text').isVisible(), false);
    assert.deepEqual(await page.locator('.sentence-time').allTextContents(), ['00:00', '00:03', '00:07']);
    assert.deepEqual(await playing(page), ['第一句，开场。']);
    await page.click('.sentence-time >> nth=2');
    await page.waitForFunction(() => !window.ruvastoPlayer.audio.paused);
    assert.ok((await time(page)) >= 7);
    assert.deepEqual(await playing(page), ['第三句，收尾。']);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelector('.sentence.playing .sentence-text')?.textContent === '第二句，预算。');
    await page.evaluate(() => window.ruvastoPlayer.audio.pause());
    await shoot(page, 'history-player');
    // The whole text again: the text area, the list put away.
    await page.click('#history-by-sentence');
    assert.equal(await page.locator('#history-sentences').isVisible(), false);
    assert.equal(await page.locator('#history-text').isVisible(), true);
  });

  test('SaysSoWhenTheFileIsGone', async (t) => {
    const page = await openJob(t, 1);
    await page.waitForFunction(() => !document.getElementById('history-audio-gone').hidden);
    assert.match(await page.locator('#history-audio-gone').textContent(), /音频文件已不在原处或已改动/);
    assert.equal(await page.locator('#history-player').isVisible(), false);
    await shoot(page, 'history-audio-gone');
    // Choosing a job with its file brings the player back.
    await page.click('.history-row >> nth=0');
    await whenReady(page);
    assert.equal(await page.locator('#history-audio-gone').isVisible(), false);
  });
});

describe('PlayerEverywhere', () => {
  test('TheJobJustFinishedGetsTheSamePlayerAndSentenceListAsTheHistory', async (t) => {
    const page = await openPage(t, { jobs: true, library: LIBRARY, bypassCSP: true });
    await chooseAudio(page);
    await page.click('#start');
    await putJob(page, { id: 2, path: AUDIO_PATH, stage: 'uploading', bytes: 1000 });
    await run(page, 'app.loading=true;');
    await page.evaluate((s) => (window.__fake.results['2'] = { text: s.map((x) => x.text).join(''), sentences: s }), SENTENCES);
    await putJob(page, { id: 2, stage: 'ended', ended: Date.now(), outcome: 'completed', cause: null, current: true });
    await run(page, 'app.setData();app.loading=false;app.openSuccess();');
    await page.waitForFunction(() => !document.getElementById('transcript-player').hidden);
    assert.deepEqual(await callsOf(page, 'job_audio'), [['2']]);
    assert.equal(await page.locator('#transcript-player .player-keys').textContent(), '空格 ← →');
    await page.click('#by-sentence');
    assert.deepEqual(await page.locator('#sentences .sentence-time').allTextContents(), ['[00:00]', '[00:03]', '[00:07]']);
    await page.click('#sentences .sentence-time >> nth=1');
    await page.waitForFunction(() => document.querySelector('#sentences .sentence.playing .sentence-text')?.textContent === '第二句，预算。');
    await shoot(page, 'transcript-player');
  });

  test('TheViewAndTheSpeedAreKeptAcrossJobsAndRuns', async (t) => {
    const page = await openJob(t);
    await whenReady(page);
    await page.selectOption('#history-player .player-speed', '1.5');
    await page.click('#history-by-sentence');
    await page.click('.history-row >> nth=1');
    await page.waitForFunction(() => document.getElementById('history-title').textContent === '旧录音.mp3');
    assert.equal(await page.locator('#history-sentences').isVisible(), true);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
    await page.click('#tab-history');
    await page.click('.history-row >> nth=0');
    await whenReady(page);
    assert.equal(await page.locator('#history-player .player-speed').inputValue(), '1.5');
    assert.equal(await page.evaluate(() => window.ruvastoPlayer.audio.playbackRate), 1.5);
    assert.equal(await page.locator('#history-sentences').isVisible(), true);
  });

  test('ASentenceStaysMarkedUntilTheNextBeginsAndTheCurrentOneSitsInTheMiddleThird', async (t) => {
    // Sixty sentences of 0.1 s, one every 0.2 s: between two, nothing is said.
    const many = Array.from({ length: 60 }, (_, i) => ({ bg: i * 200, ed: i * 200 + 100, text: `第 ${i + 1} 句。` }));
    const kept = { ...LIBRARY, texts: { ...LIBRARY.texts, 2: { text: many.map((x) => x.text).join(''), sentences: many } } };
    const page = await openPage(t, { jobs: true, library: kept, bypassCSP: true });
    await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
    await page.click('#tab-history');
    await page.click('.history-row >> nth=0');
    await whenReady(page);
    await page.click('#history-by-sentence');
    for (const seconds of [0.15, 8.15, 2.15]) {
      await page.evaluate((s) => (window.ruvastoPlayer.audio.currentTime = s), seconds);
      const index = Math.floor(seconds / 0.2);
      await page.waitForFunction((i) => document.querySelector('.sentence.playing')?.dataset.index === String(i), index);
      const place = await page.evaluate(() => {
        const list = document.getElementById('history-sentences');
        const row = list.querySelector('.sentence.playing');
        return { top: row.offsetTop - list.scrollTop, bottom: row.offsetTop + row.offsetHeight - list.scrollTop, height: list.clientHeight, scroll: list.scrollTop };
      });
      if (place.scroll > 0) {
        assert.ok(place.top >= place.height / 3 - 1 && place.bottom <= (place.height * 2) / 3 + 1, `${seconds} s: ${JSON.stringify(place)}`);
      }
    }
  });
});
