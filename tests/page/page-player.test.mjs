// The chosen job's player in the history view: its controls, the keys, the
// sentence being played, playing from a sentence's time, and a file that is gone.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, openPage, shoot } from './harness.mjs';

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
    assert.equal(await page.locator('.player-clock').textContent(), '00:00 / 00:12');
    await page.click('.player-play');
    await page.waitForFunction(() => !window.ruvastoPlayer.audio.paused);
    assert.equal(await page.locator('.player-play').textContent(), '暂停');
    await page.click('.player-play');
    assert.equal(await page.evaluate(() => window.ruvastoPlayer.audio.paused), true);

    const steps = [
      { act: () => page.click('.player-step >> nth=1'), at: 5 },
      { act: () => page.keyboard.press('ArrowRight'), at: 10 },
      { act: () => page.keyboard.press('ArrowRight'), at: SECONDS },
      { act: () => page.keyboard.press('ArrowLeft'), at: SECONDS - 5 },
      { act: () => page.click('.player-step >> nth=0'), at: SECONDS - 10 },
      { act: () => page.keyboard.press('ArrowLeft'), at: 0 },
    ];
    for (const step of steps) {
      const before = await time(page);
      await step.act();
      assert.ok(Math.abs((await time(page)) - step.at) < 0.2, `from ${before} to ${step.at}`);
    }
    await page.locator('.player-step').first().blur();
    await page.keyboard.press('Space');
    await page.waitForFunction(() => !window.ruvastoPlayer.audio.paused);
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => window.ruvastoPlayer.audio.paused), true);

    await page.selectOption('.player-speed', '1.5');
    assert.equal(await page.evaluate(() => window.ruvastoPlayer.audio.playbackRate), 1.5);
    const speeds = await page.locator('.player-speed option').evaluateAll((o) => o.map((x) => x.value));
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
