// Ctrl+F in the history view: a text found in the chosen job's sentences,
// edited words included, counted, stepped through with wrap-around, the
// match brought into view and marked; the player's keys left alone.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chooseAudio, keepNumberedSentences, openPage, putJob, run, shoot } from './harness.mjs';

const SENTENCES = [
  { bg: 0, ed: 3000, text: '大家好，今天讨论预算。' },
  { bg: 3000, ed: 7000, text: 'The budget is due in May.' },
  { bg: 7000, ed: 12000, text: '预算下周再定。' },
  { bg: 12000, ed: 16000, text: 'BUDGET review, then the budget again.' },
];

function keptJob(id, file, seconds) {
  return {
    id, file, path: `/home/用户/录音/${file}`, bytes: 1000, created: Date.UTC(2024, 4, 17) + id,
    started: Date.UTC(2024, 4, 17), ended: Date.UTC(2024, 4, 17) + 60_000, stage: 'ended',
    outcome: 'completed', cause: null, chars: 10, current: false, resumed: false,
    duration_ms: seconds * 1000, resumable: false, excerpt: '', edited: false,
  };
}

const library = () => ({
  jobs: [keptJob(2, '会议.wav', 16)],
  texts: { 2: { text: SENTENCES.map((s) => s.text).join(''), sentences: SENTENCES, speakers: {} } },
  audio: { 2: 16 },
});

async function openJob(t, options = {}) {
  const page = await openPage(t, { jobs: true, library: library(), bypassCSP: true, ...options });
  await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
  await page.click('#tab-history');
  await page.click('.history-row >> nth=0');
  await page.waitForFunction(() => !document.getElementById('history-by-sentence').hidden);
  return page;
}

// What the bar and the list show: the count, the marked sentence, the match picked out in it.
const shown = (page, pane = '#history-pane') => page.evaluate(async (within) => {
  await new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(painted)));
  const current = CSS.highlights.get('ruvasto-match-current');
  const all = CSS.highlights.get('ruvasto-match');
  const root = document.querySelector(within);
  return {
    count: root.querySelector('.find-count').textContent,
    marked: [...root.querySelectorAll('.sentence.found .sentence-text')].map((n) => n.textContent),
    current: current ? [...current].map((range) => range.toString()) : [],
    others: all ? all.size : 0,
  };
}, pane);

const countIs = (page, text) =>
  page.waitForFunction((c) => document.querySelector('#history-pane .find-count').textContent === c, text);

// Ctrl+F and the query put in at once, then the first count.
async function find(page, query, pane = '#history-pane') {
  await page.keyboard.press('Control+f');
  await page.waitForFunction(() => document.activeElement?.classList.contains('find-field'));
  await page.fill(`${pane} .find-field`, query);
  await page.waitForFunction((p) => document.querySelector(`${p} .find-count`).textContent !== '', pane);
}

const CASES = [
  {
    name: 'AChineseWordWrapsAroundAfterItsLastMatch', query: '预算', keys: ['Enter', 'Enter'],
    count: '1 / 2', marked: ['大家好，今天讨论预算。'], current: ['预算'], others: 1,
  },
  {
    name: 'AnEnglishWordIsFoundWhateverItsCase', query: 'budget', keys: ['Enter'],
    count: '2 / 3', marked: ['BUDGET review, then the budget again.'], current: ['BUDGET'], others: 2,
  },
  {
    name: 'ShiftEnterGoesBackAndWrapsToTheLast', query: 'budget', keys: ['Shift+Enter'],
    count: '3 / 3', marked: ['BUDGET review, then the budget again.'], current: ['budget'], others: 2,
  },
  {
    name: 'NoMatchSaysSo', query: '会计', keys: ['Enter'],
    count: '无结果', marked: [], current: [], others: 0,
  },
  {
    name: 'NoMatchInEnglish', query: 'invoice', keys: [], language: 'en',
    count: 'No matches', marked: [], current: [], others: 0,
  },
  {
    name: 'AnEditedWordIsFound', query: '已核对', keys: [], edit: { index: 2, typed: '已核对' },
    count: '1 / 1', marked: ['预算下周再定。已核对'], current: ['已核对'], others: 0,
  },
];

describe('Find', () => {
  for (const one of CASES) {
    test(one.name, async (t) => {
      const page = await openJob(t, one.language ? { language: one.language } : {});
      if (one.edit) {
        await page.click('#history-by-sentence');
        await page.click(`.sentence-text >> nth=${one.edit.index}`);
        await page.keyboard.press('End');
        await page.keyboard.type(one.edit.typed);
      }
      await find(page, one.query);
      for (const key of one.keys) await page.keyboard.press(key);
      assert.deepEqual(await shown(page), {
        count: one.count, marked: one.marked, current: one.current, others: one.others,
      });
      assert.equal(await page.locator('#history-pane .find-next').isDisabled(), one.count === '无结果' || one.count === 'No matches');
    });
  }

  test('OpensOnTheSentencesAndLeavesThePlayersKeysAlone', async (t) => {
    const page = await openJob(t);
    await page.waitForFunction(() => window.ruvastoPlayer.audio.readyState >= 1);
    assert.equal(await page.locator('#history-pane .find').isVisible(), false);
    // From the whole text, Ctrl+F shows the sentences to find in.
    await find(page, '预算');
    assert.equal(await page.locator('#history-sentences').isVisible(), true);
    assert.equal((await shown(page)).count, '1 / 2');
    await page.keyboard.press('Space');
    await countIs(page, '无结果');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Backspace');
    await countIs(page, '1 / 2');
    const player = await page.evaluate(() => ({
      paused: window.ruvastoPlayer.audio.paused, at: window.ruvastoPlayer.audio.currentTime,
    }));
    assert.deepEqual(player, { paused: true, at: 0 });
    await page.click('#history-pane .find-next');
    assert.equal((await shown(page)).count, '2 / 2');
    await page.click('#history-pane .find-previous');
    assert.equal((await shown(page)).count, '1 / 2');
    await shoot(page, 'history-find');
    // Ctrl+F again in the bar keeps where Escape goes back to.
    await page.locator('#history-sentences').focus();
    await page.keyboard.press('Control+f');
    await page.keyboard.press('Control+f');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#history-pane .find').isVisible(), false);
    assert.deepEqual((await shown(page)).marked, []);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'history-sentences');
    // Closed, the player's keys work again.
    await page.keyboard.press('ArrowRight');
    assert.ok(await page.evaluate(() => window.ruvastoPlayer.audio.currentTime) > 4);
  });

  test('FindsInTwoHundredThousandSentencesAndBringsTheLastIntoView', async (t) => {
    const count = 200_000;
    const page = await openPage(t, { jobs: true, library: { jobs: [keptJob(1, 'long.wav', count * 2)], texts: {} } });
    await keepNumberedSentences(page, count);
    await page.click('#tab-history');
    await page.click('.history-row');
    await page.waitForFunction(() => !document.getElementById('history-by-sentence').hidden);
    await find(page, '句。');
    assert.equal((await shown(page)).count, '1 / 200,000');
    await page.keyboard.press('Shift+Enter');
    await page.waitForFunction(() => document.querySelector('#history-pane .sentence.found') !== null);
    const last = await shown(page);
    assert.deepEqual({ count: last.count, marked: last.marked, current: last.current },
      { count: '200,000 / 200,000', marked: [`第 ${count} 句。`], current: ['句。'] });
    await page.fill('#history-pane .find-field', '第 199999 句');
    await countIs(page, '1 / 1');
    await page.waitForFunction(() =>
      document.querySelector('#history-pane .sentence.found .sentence-text')?.textContent === '第 199999 句。');
    assert.ok(await page.locator('#history-pane .sentence.found').isVisible());
  });

  test('FindsInTheSentencesOfAResultJustDone', async (t) => {
    const page = await openPage(t, { jobs: true });
    await chooseAudio(page, '/home/u/会议.wav');
    await page.click('#start');
    await putJob(page, { id: 1, path: '/home/u/会议.wav', stage: 'uploading' });
    await run(page, 'app.loading=true;');
    await page.evaluate((sentences) => (window.__fake.results['1'] = { sentences }), SENTENCES);
    await putJob(page, { id: 1, stage: 'ended', ended: Date.now(), outcome: 'completed', current: true });
    await run(page, 'app.setData();app.loading=false;app.openSuccess();');
    await page.waitForFunction(() => !document.getElementById('by-sentence').hidden);
    await page.locator('#transcript').focus();
    await find(page, 'Budget', '#result');
    await page.keyboard.press('Shift+Enter');
    assert.deepEqual(await shown(page, '#result'), {
      count: '3 / 3', marked: ['BUDGET review, then the budget again.'], current: ['budget'], others: 2,
    });
    assert.equal(await page.locator('#sentences').isVisible(), true);
    assert.equal(await page.locator('#history-pane .find').isVisible(), false);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#result .find').isVisible(), false);
  });
});
