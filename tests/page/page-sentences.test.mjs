// Long results: the sentence list draws only the rows in view, in both views.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chooseAudio, keepNumberedSentences, openPage, putJob, run, shoot } from './harness.mjs';

const SUCCESS = 'app.setData();app.loading=false;app.openSuccess();';

const drawnRows = (page, list) =>
  page.evaluate((l) => [...document.querySelectorAll(`${l} .sentence`)].map((row) => row.textContent), list);

async function scrollToEnd(page, list) {
  await page.evaluate((l) => {
    const element = document.querySelector(l);
    element.scrollTop = element.scrollHeight;
  }, list);
  await page.waitForFunction(
    (l) => {
      const rows = document.querySelectorAll(`${l} .sentence`);
      return rows.length > 0 && rows[rows.length - 1].querySelector('.sentence-text').textContent.endsWith('句。') &&
        document.querySelector(l).scrollTop > 0 && rows[0].dataset.index !== '0';
    },
    list
  );
}

// Each result holds `count` sentences of two seconds, every one saying its own number.
describe('SentenceList', () => {
  for (const count of [20_000, 200_000]) {
    test(`ATranscriptOf${count}SentencesDrawsOnlyTheRowsInView`, async (t) => {
      const page = await openPage(t, { jobs: true });
      await chooseAudio(page, '/home/u/long.wav');
      await page.click('#start');
      await putJob(page, { id: 1, path: '/home/u/long.wav', stage: 'uploading' });
      await run(page, 'app.loading=true;');
      await page.evaluate((n) => {
        const sentences = Array.from({ length: n }, (_, i) => ({ bg: i * 2000, ed: i * 2000 + 1500, text: `第 ${i + 1} 句。` }));
        window.__fake.results['1'] = { sentences };
      }, count);
      await putJob(page, { id: 1, stage: 'ended', ended: Date.now(), outcome: 'completed', current: true });
      await run(page, SUCCESS);
      await page.waitForFunction(() => !document.getElementById('by-sentence').hidden);
      await page.click('#by-sentence');
      const first = await drawnRows(page, '#sentences');
      assert.ok(first.length > 0 && first.length < 60, `${first.length} rows drawn`);
      assert.equal(first[0], '[00:00] 第 1 句。');
      await scrollToEnd(page, '#sentences');
      const last = await drawnRows(page, '#sentences');
      assert.ok(last.length < 60, `${last.length} rows drawn at the end`);
      const end = (count - 1) * 2;
      const clock = `${Math.floor(end / 3600)}:${String(Math.floor(end / 60) % 60).padStart(2, '0')}:${String(end % 60).padStart(2, '0')}`;
      assert.equal(last[last.length - 1], `[${clock}] 第 ${count} 句。`);
      await shoot(page, `sentences-${count}`);
    });
  }

  // The program sends a text and each sentence's length in it, in UTF-16 code units.
  test('SlicesEachSentencesWordsFromTheTextAndJoinsThemAgainAfterAnEdit', async (t) => {
    const sentences = [
      { bg: 0, ed: 1000, text: '表情😀在前，', speaker: '1' },
      { bg: 1000, ed: 2000, text: '"引号"与\\反斜杠𠀋。' },
      { bg: 2000, ed: 3000, text: '' },
      { bg: 3000, ed: 4000, text: '最后一句。', speaker: '2' },
    ];
    const job = {
      id: 1, file: 'a.wav', path: '/home/u/a.wav', bytes: 1, created: 0, started: 0, ended: 1, stage: 'ended',
      outcome: 'completed', cause: null, chars: 10, current: false, resumed: false, duration_ms: 4000,
      resumable: false, excerpt: '',
    };
    const page = await openPage(t, { jobs: true, library: { jobs: [job], texts: {} } });
    await page.evaluate((s) => {
      window.__fake.library.texts[1] = { text: s.map((x) => x.text).join(''), sentences: s };
    }, sentences);
    await page.click('#tab-history');
    await page.click('.history-row');
    await page.waitForFunction(() => document.getElementById('history-text').value !== '');
    assert.equal(await page.inputValue('#history-text'), sentences.map((s) => s.text).join(''));
    await page.click('#history-by-sentence');
    const words = () => page.locator('#history-sentences .sentence-text').allTextContents();
    assert.deepEqual(await words(), sentences.map((s) => s.text));
    await page.click('#history-sentences .sentence-text >> nth=1');
    await page.keyboard.press('End');
    await page.keyboard.type('改');
    await page.keyboard.press('Enter');
    await page.click('#history-by-sentence');
    assert.equal(await page.inputValue('#history-text'), '表情😀在前，"引号"与\\反斜杠𠀋。改最后一句。');
  });

  test('TheHistoryShowsAKeptJobOfManySentencesTheSameWay', async (t) => {
    const count = 200_000;
    const job = {
      id: 1, file: 'long.wav', path: '/home/u/long.wav', bytes: 1000, created: 0, started: 0, ended: 1,
      stage: 'ended', outcome: 'completed', cause: null, chars: 10, current: false, resumed: false,
      duration_ms: count * 2000, resumable: false, excerpt: '',
    };
    const page = await openPage(t, { jobs: true, library: { jobs: [job], texts: {} } });
    await keepNumberedSentences(page, count);
    await page.click('#tab-history');
    await page.click('.history-row');
    await page.waitForFunction(() => !document.getElementById('history-by-sentence').hidden);
    await page.click('#history-by-sentence');
    const first = await drawnRows(page, '#history-sentences');
    assert.ok(first.length > 0 && first.length < 60, `${first.length} rows drawn`);
    await scrollToEnd(page, '#history-sentences');
    const last = await drawnRows(page, '#history-sentences');
    assert.match(last[last.length - 1], new RegExp(`第 ${count} 句。$`));
    await shoot(page, 'history-sentences');
  });
});
