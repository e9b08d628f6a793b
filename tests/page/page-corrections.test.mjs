// Over the fake bridge: the list of corrections (read, edited, kept, made in the
// history's open job), the subtitle settings, and several history jobs exported at once.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, chooseAudio, openPage, putJob, run, shoot } from './harness.mjs';

const LIBRARY = {
  jobs: [
    {
      id: 4,
      file: '图像协议.wav',
      path: '/home/用户/录音/图像协议.wav',
      bytes: 1000,
      created: Date.UTC(2024, 4, 17),
      started: Date.UTC(2024, 4, 17),
      ended: Date.UTC(2024, 4, 17) + 60_000,
      stage: 'ended',
      outcome: 'completed',
      cause: null,
      chars: 20,
      current: false,
      resumed: false,
      duration_ms: 4000,
      resumable: false,
      excerpt: '',
    },
  ],
  texts: {
    4: {
      text: '我们用 AAAF 协议。AAAF 很好用。',
      sentences: [
        { bg: 0, ed: 2000, text: '我们用 AAAF 协议。' },
        { bg: 2000, ed: 4000, text: 'AAAF 很好用。' },
      ],
    },
  },
  corrections: [{ wrong: '会仪', right: '会议' }],
  info: { read_only: false, set_aside: null, picked_up: 0 },
};

async function openJob(t) {
  const page = await openPage(t, { jobs: true, library: LIBRARY });
  await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
  await page.click('#tab-history');
  await page.click('.history-row >> nth=0');
  await page.waitForFunction(() => document.getElementById('history-text').value.includes('AAAF'));
  return page;
}

describe('Corrections', () => {
  test('TheListIsReadEditedKeptAndMadeInTheOpenJob', async (t) => {
    const page = await openJob(t);
    await page.click('#corrections-open');
    await page.waitForFunction(() => document.getElementById('corrections').open);
    assert.equal(await page.locator('#corrections-list').inputValue(), '会仪 → 会议');
    await page.fill('#corrections-list', '会仪 → 会议\n\nAAAF\tIIIF\n');
    await page.click('#corrections-save');
    await page.waitForFunction(() => !document.getElementById('corrections-note').hidden);
    assert.equal(await page.locator('#corrections-note').textContent(), '已保存 2 条纠错');
    assert.deepEqual(await callsOf(page, 'set_corrections'), [
      [JSON.stringify([{ wrong: '会仪', right: '会议' }, { wrong: 'AAAF', right: 'IIIF' }])],
    ]);
    await shoot(page, 'corrections');

    await page.click('#corrections-apply');
    await page.waitForFunction(() => document.getElementById('corrections-note').textContent === '已替换 2 句');
    assert.deepEqual(await callsOf(page, 'apply_corrections'), [['4']]);
    await page.click('#corrections-close');
    await page.waitForFunction(() => document.getElementById('history-text').value === '我们用 IIIF 协议。IIIF 很好用。');
  });

  test('ALineWithoutItsPairIsNamedAndNothingIsKept', async (t) => {
    const page = await openJob(t);
    await page.click('#corrections-open');
    await page.waitForFunction(() => document.getElementById('corrections').open);
    await page.fill('#corrections-list', 'AAAF → IIIF\nAAAF');
    await page.click('#corrections-save');
    await page.waitForFunction(() => !document.getElementById('corrections-note').hidden);
    assert.equal(await page.locator('#corrections-note').textContent(), '第 2 行应为“错误写法 → 正确写法”');
    assert.deepEqual(await callsOf(page, 'set_corrections'), []);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('corrections').open), false);
  });
});

describe('SubtitleSettings', () => {
  test('TheRulesAreToldAtTheStartChangedInTheirRangesAndKeptForTheNextRun', async (t) => {
    const page = await openPage(t, { jobs: true });
    await page.waitForFunction(() => window.__fake.callsOf('set_subtitle_rules').length === 1);
    assert.deepEqual(await callsOf(page, 'set_subtitle_rules'), [[JSON.stringify({ max_line: 0, max_lines: 2, max_cue: 7 })]]);
    await page.evaluate(() => document.getElementById('subtitle-settings-open').click());
    await page.waitForFunction(() => document.getElementById('subtitle-settings').open);
    assert.equal(await page.locator('#subtitle-max-lines').inputValue(), '2');
    await page.fill('#subtitle-max-line', '30');
    await page.fill('#subtitle-max-lines', '0');
    await page.click('#subtitle-save');
    await page.waitForFunction(() => !document.getElementById('subtitle-note').hidden);
    assert.equal(await page.locator('#subtitle-note').textContent(), '请填写范围内的数字');
    await page.fill('#subtitle-max-lines', '1');
    await page.fill('#subtitle-max-cue', '4.5');
    await page.click('#subtitle-save');
    await page.waitForFunction(() => document.getElementById('subtitle-note').textContent === '字幕设置已保存');
    const chosen = JSON.stringify({ max_line: 30, max_lines: 1, max_cue: 4.5 });
    assert.deepEqual((await callsOf(page, 'set_subtitle_rules')).at(-1), [chosen]);
    await shoot(page, 'subtitle-settings');

    await page.reload();
    await page.waitForFunction(() => window.__fake.callsOf('set_subtitle_rules').length === 1);
    assert.deepEqual(await callsOf(page, 'set_subtitle_rules'), [[chosen]]);
    await page.evaluate(() => document.getElementById('subtitle-settings-open').click());
    await page.click('#subtitle-defaults');
    assert.equal(await page.locator('#subtitle-max-line').inputValue(), '0');
  });
});

describe('HistorySelection', () => {
  test('CtrlAndShiftClicksChooseSeveralJobsThatGoIntoOneFolder', async (t) => {
    const job = LIBRARY.jobs[0];
    const library = {
      ...LIBRARY,
      jobs: [3, 2, 1].map((id) => ({ ...job, id, file: `会议${id}.wav`, path: `/home/用户/录音/会议${id}.wav` })),
      texts: { 3: LIBRARY.texts[4], 2: LIBRARY.texts[4], 1: LIBRARY.texts[4] },
    };
    const page = await openPage(t, { jobs: true, library });
    await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
    await page.click('#tab-history');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 3);
    assert.equal(await page.locator('#history-selection').isVisible(), false);
    await page.click('.history-row >> nth=0', { modifiers: ['Control'] });
    await page.click('.history-row >> nth=2', { modifiers: ['Shift'] });
    assert.equal(await page.locator('#history-selected').textContent(), '已选 3 项');
    assert.equal(await page.locator('.history-row.selected').count(), 3);
    await page.click('.history-row >> nth=1', { modifiers: ['Control'] });
    assert.equal(await page.locator('#history-selected').textContent(), '已选 2 项');
    assert.deepEqual(await callsOf(page, 'library_job'), [], 'a modified click opens nothing');

    await page.click('#history-export');
    await page.uncheck('#export-formats input[value="txt"]');
    await page.check('#export-formats input[value="srt"]');
    await page.click('#export-go');
    await page.waitForFunction(() => !document.getElementById('export-note').hidden);
    assert.equal(await page.locator('#export-note').textContent(), '已导出 4 个文件');
    assert.deepEqual(await callsOf(page, 'export_jobs'), [[JSON.stringify(['3', '1']), JSON.stringify(['docx', 'srt'])]]);
    await shoot(page, 'history-export');
    await page.click('#export-close');
    await page.click('#history-unselect');
    assert.equal(await page.locator('#history-selection').isVisible(), false);
    await page.click('.history-row >> nth=1');
    await page.waitForFunction(() => window.__fake.callsOf('library_job').length === 1);
  });
  test('AShiftClickTakesTheRangeFromARowScrolledOutOfView', async (t) => {
    const job = LIBRARY.jobs[0];
    const jobs = Array.from({ length: 60 }, (_, i) => ({ ...job, id: 60 - i, file: `会议${60 - i}.wav` }));
    const page = await openPage(t, { jobs: true, library: { ...LIBRARY, jobs } });
    await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
    await page.click('#tab-history');
    await page.waitForSelector('.history-row');
    await page.click('.history-row >> nth=0 >> .row-check');
    await page.evaluate(() => { const list = document.getElementById('history-list'); list.scrollTop = list.scrollHeight; });
    const last = page.locator('.history-row', { hasText: '会议1.wav' });
    await last.waitFor();
    await last.locator('.row-check').click({ modifiers: ['Shift'] });
    assert.equal(await page.locator('#history-selected').textContent(), '已选 60 项');
    // Back up, the rows drawn anew show they are chosen.
    await page.evaluate(() => { document.getElementById('history-list').scrollTop = 0; });
    await page.locator('.history-row', { hasText: '会议60.wav' }).waitFor();
    assert.equal(await page.locator('.history-row:not(.selected)').count(), 0);
    await page.click('#history-export');
    await page.click('#export-go');
    await page.waitForFunction(() => !document.getElementById('export-note').hidden);
    const [[ids]] = await callsOf(page, 'export_jobs');
    assert.deepEqual(JSON.parse(ids), jobs.map((one) => String(one.id)));
  });
});

const CHECKBOX_CASES = [
  { language: 'zh', three: '已选 3 项', two: '已选 2 项' },
  { language: 'en', three: '3 chosen', two: '2 chosen' },
];

describe('HistoryCheckboxes', () => {
  for (const one of CHECKBOX_CASES) {
    test(`ChooseAndShiftClickARangeThenExportThem_${one.language}`, async (t) => {
      const job = LIBRARY.jobs[0];
      const library = {
        ...LIBRARY,
        jobs: [4, 3, 2, 1].map((id) => ({ ...job, id, file: `会议 recording ${id}.wav`, path: `/home/用户/录音/会议${id}.wav` })),
        texts: { 4: LIBRARY.texts[4], 3: LIBRARY.texts[4], 2: LIBRARY.texts[4], 1: LIBRARY.texts[4] },
      };
      const page = await openPage(t, { jobs: true, library, language: one.language });
      await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
      await page.click('#tab-history');
      await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 4);
      const checked = () => page.$$eval('.history-row .row-check', (boxes) => boxes.map((b) => b.getAttribute('aria-checked')));
      assert.deepEqual(await checked(), ['false', 'false', 'false', 'false']);
      await page.click('.history-row >> nth=0 >> .row-check');
      await page.click('.history-row >> nth=2 >> .row-check', { modifiers: ['Shift'] });
      assert.equal(await page.locator('#history-selected').textContent(), one.three);
      assert.deepEqual(await checked(), ['true', 'true', 'true', 'false']);
      await page.click('.history-row >> nth=1 >> .row-check');
      assert.equal(await page.locator('#history-selected').textContent(), one.two);
      assert.deepEqual(await checked(), ['true', 'false', 'true', 'false']);
      assert.deepEqual(await callsOf(page, 'library_job'), [], 'a checkbox opens nothing');
      // The toolbar keeps to one line: each of its parts starts above the bottom of every other.
      const line = await page.$$eval('#history-selection > *', (parts) => {
        const boxes = parts.map((p) => p.getBoundingClientRect());
        return { lowestTop: Math.max(...boxes.map((b) => b.top)), highestBottom: Math.min(...boxes.map((b) => b.bottom)) };
      });
      assert.ok(line.lowestTop < line.highestBottom, `the toolbar wraps: ${JSON.stringify(line)}`);
      await shoot(page, `history-checkboxes-${one.language}`);

      await page.click('#history-export');
      await page.click('#export-go');
      await page.waitForFunction(() => !document.getElementById('export-note').hidden);
      assert.deepEqual(await callsOf(page, 'export_jobs'), [[JSON.stringify(['4', '2']), JSON.stringify(['txt', 'docx'])]]);
      await page.click('#export-close');
      // A plain click on the row still opens it.
      await page.click('.history-row >> nth=3 >> .row-file');
      await page.waitForFunction(() => window.__fake.callsOf('library_job').length === 1);
      assert.deepEqual(await checked(), ['true', 'false', 'true', 'false']);
    });
  }
});

// A job of this run ends; the library kept it with the corrections made, or none to make.
const JUST_DONE_CASES = [
  { name: 'ItsCorrectedSentencesAreMarkedAndTheOriginalIsRestored', edited: true },
  { name: 'WithoutCorrectionsNothingIsMarked', edited: false },
];

describe('JustFinished', () => {
  for (const one of JUST_DONE_CASES) {
    test(one.name, async (t) => {
      const page = await openPage(t, { jobs: true, library: { ...LIBRARY, jobs: [] } });
      await chooseAudio(page, '/home/用户/录音/图像协议.wav');
      await page.click('#start');
      await putJob(page, { id: 4, path: '/home/用户/录音/图像协议.wav', stage: 'uploading' });
      await run(page, 'app.loading=true;');
      await page.evaluate((edited) => {
        const library = window.__fake.library;
        const original = library.texts[4];
        window.__fake.results['4'] = original;
        if (edited) {
          library.texts[4] = {
            text: '我们用 IIIF 协议。IIIF 很好用。',
            sentences: original.sentences.map((s) => ({ ...s, text: s.text.replace('AAAF', 'IIIF') })),
            originals: original.sentences.map((s) => s.text),
          };
        }
        library.jobs.push({ id: 4, file: '图像协议.wav', path: '/home/用户/录音/图像协议.wav',
          bytes: 1000, created: Date.now(), started: Date.now(), ended: Date.now(), stage: 'ended', outcome: 'completed',
          cause: null, chars: 20, current: true, resumed: false, duration_ms: 4000, resumable: false, excerpt: '', edited });
      }, one.edited);
      await putJob(page, { id: 4, stage: 'ended', ended: Date.now(), outcome: 'completed', current: true });
      await run(page, 'app.setData();app.loading=false;app.openSuccess();');
      const shown = one.edited ? '我们用 IIIF 协议。IIIF 很好用。' : '我们用 AAAF 协议。AAAF 很好用。';
      await page.waitForFunction((text) => document.getElementById('transcript').value === text, shown);
      await page.waitForFunction(() => document.getElementById('result-meta').textContent.includes('完成'));
      assert.equal(await page.locator('#result-meta .meta-edited').count(), one.edited ? 1 : 0);
      assert.equal(await page.locator('#result-restore').count(), one.edited ? 1 : 0);
      if (!one.edited) return;
      assert.match(await page.locator('#result-meta').textContent(), / · 已编辑恢复原文$/);
      await page.click('#by-sentence');
      await page.waitForFunction(() => document.querySelectorAll('#sentences .sentence').length === 2);
      await shoot(page, 'just-finished-corrected');

      await page.click('#result-restore');
      await page.waitForFunction(() => document.getElementById('transcript').value === '我们用 AAAF 协议。AAAF 很好用。');
      assert.deepEqual(await callsOf(page, 'restore_originals'), [['4']]);
      await page.waitForFunction(() => document.querySelector('#result-meta .meta-edited') === null);
      assert.equal(await page.locator('#result-restore').count(), 0);
      assert.match(await page.locator('#sentences').textContent(), /AAAF 很好用。/);
      // The history hears of it: its row is no longer marked.
      await page.click('#tab-history');
      await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 1);
      assert.equal(await page.locator('.history-row .row-edited').count(), 0);
    });
  }
});

describe('Replace', () => {
  test('CtrlHReplacesInEverySentenceAsEditsAndOneUndoTakesItAllBack', async (t) => {
    const page = await openJob(t);
    await page.keyboard.press('Control+h');
    await page.waitForFunction(() => !document.getElementById('replace-bar').hidden);
    await page.fill('#replace-find', 'aaaf');
    await page.fill('#replace-with', 'IIIF');
    await page.check('#replace-case');
    await page.click('#replace-all');
    await page.waitForFunction(() => document.getElementById('history-note').textContent === '没有找到');
    assert.deepEqual(await callsOf(page, 'edit_sentence'), []);

    await page.uncheck('#replace-case');
    await page.click('#replace-all');
    await page.waitForFunction(() => document.getElementById('history-text').value === '我们用 IIIF 协议。IIIF 很好用。');
    assert.equal(await page.locator('#history-note').textContent(), '已替换 2 句');
    assert.deepEqual(await callsOf(page, 'edit_sentence'), [
      ['4', '0', '我们用 IIIF 协议。'],
      ['4', '1', 'IIIF 很好用。'],
    ]);
    await shoot(page, 'replace');
    await page.click('#replace-undo');
    await page.waitForFunction(() => document.getElementById('history-text').value === '我们用 AAAF 协议。AAAF 很好用。');
    assert.equal(await page.locator('#replace-undo').isVisible(), false);
    assert.deepEqual((await callsOf(page, 'edit_sentence')).slice(2), [
      ['4', '0', '我们用 AAAF 协议。'],
      ['4', '1', 'AAAF 很好用。'],
    ]);
    await page.focus('#replace-find');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#replace-bar').isVisible(), false);
  });

  test('ReplaceThisChangesOneMatchAtATimeWrapsRoundAndIsUndoneAlone', async (t) => {
    const page = await openJob(t);
    await page.evaluate(() => {
      const kept = window.__fake.library.texts[4];
      kept.sentences = [
        { bg: 0, ed: 2000, text: 'AAAF 和 aaaf 协议。' },
        { bg: 2000, ed: 4000, text: 'AAAF 很好用。' },
      ];
      kept.text = kept.sentences.map((s) => s.text).join('');
    });
    await page.keyboard.press('Control+h');
    await page.fill('#replace-find', 'aaaf');
    await page.fill('#replace-with', 'IIIF');
    await page.check('#replace-case');
    const texts = () => page.evaluate(() => window.__fake.library.texts[4].sentences.map((s) => s.text));
    const replaceThis = async (calls) => {
      await page.click('#replace-this');
      await page.waitForFunction((n) => window.__fake.callsOf('library_job').length >= n, calls);
      await page.waitForFunction(() => !document.getElementById('history-note').hidden);
    };
    // Matching case, only the one written so.
    await replaceThis(2);
    await page.waitForFunction(() => window.__fake.callsOf('edit_sentence').length === 1);
    assert.deepEqual(await texts(), ['AAAF 和 IIIF 协议。', 'AAAF 很好用。']);
    await page.uncheck('#replace-case');
    // Not matching case: on after the match replaced, then round to the start.
    const steps = [
      ['AAAF 和 IIIF 协议。', 'IIIF 很好用。'],
      ['IIIF 和 IIIF 协议。', 'IIIF 很好用。'],
    ];
    for (const [n, expected] of steps.entries()) {
      await page.evaluate(() => (document.getElementById('history-note').hidden = true));
      await replaceThis(3 + n * 2);
      await page.waitForFunction((c) => window.__fake.callsOf('edit_sentence').length === c, n + 2);
      assert.deepEqual(await texts(), expected);
    }
    assert.equal(await page.locator('#history-note').textContent(), '已替换 1 句');
    assert.deepEqual(await callsOf(page, 'edit_sentence'), [
      ['4', '0', 'AAAF 和 IIIF 协议。'],
      ['4', '1', 'IIIF 很好用。'],
      ['4', '0', 'IIIF 和 IIIF 协议。'],
    ]);
    await page.click('#replace-undo');
    await page.waitForFunction(() => window.__fake.callsOf('edit_sentence').length === 4);
    assert.deepEqual(await texts(), ['AAAF 和 IIIF 协议。', 'IIIF 很好用。']);
    await page.evaluate(() => (document.getElementById('history-note').hidden = true));
    await replaceThis(0);
    await page.waitForFunction(() => window.__fake.callsOf('edit_sentence').length === 5);
    await page.evaluate(() => (document.getElementById('history-note').hidden = true));
    await replaceThis(0);
    await page.waitForFunction(() => document.getElementById('history-note').textContent === '没有找到');
    assert.equal(await page.locator('#replace-undo').isVisible(), false);
  });
});
