// Corrections in the history view: a sentence edited in place and saved, Ctrl+Z
// within it, copy and the whole text using the edit, the originals brought
// back, and a speaker renamed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, openPage, shoot } from './harness.mjs';

const SENTENCES = [
  { bg: 0, ed: 3000, text: '第一句，开场。', speaker: '1' },
  { bg: 3000, ed: 7000, text: '第二句，预算。', speaker: '2' },
  { bg: 7000, ed: 12000, text: '第三句，收尾。', speaker: '1' },
];

function keptJob(id, file) {
  return {
    id, file, path: `/home/用户/录音/${file}`, bytes: 1000, created: Date.UTC(2024, 4, 17) + id,
    started: Date.UTC(2024, 4, 17), ended: Date.UTC(2024, 4, 17) + 60_000, stage: 'ended',
    outcome: 'completed', cause: null, chars: 10, current: false, resumed: false,
    duration_ms: 12_000, resumable: false, excerpt: '', edited: false,
  };
}

const library = () => ({
  jobs: [keptJob(2, '会议.wav')],
  texts: { 2: { text: SENTENCES.map((s) => s.text).join(''), sentences: SENTENCES, speakers: {} } },
  audio: { 2: 12 },
});

async function openSentences(t, kept = library()) {
  const page = await openPage(t, { jobs: true, library: kept, bypassCSP: true });
  await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
  await page.click('#tab-history');
  await page.click('.history-row >> nth=0');
  await page.waitForFunction(() => !document.getElementById('history-by-sentence').hidden);
  await page.click('#history-by-sentence');
  await page.waitForSelector('.sentence-text[contenteditable]');
  return page;
}

const texts = (page) => page.locator('.sentence-text').allTextContents();
const now = (page) => page.evaluate(() => Date.now());

describe('Editor', () => {
  test('SavesAnEditWithinASecondAndOnLeavingTheSentence', async (t) => {
    const page = await openSentences(t);
    await page.click('.sentence-text >> nth=1');
    await page.keyboard.press('End');
    await page.keyboard.type('已核对');
    const typed = await now(page);
    await page.waitForFunction(() => window.__fake.callsOf('edit_sentence').length > 0);
    const saved = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === 'edit_sentence'));
    assert.deepEqual(saved.at(-1).args, ['2', '1', '第二句，预算。已核对']);
    assert.ok(saved.at(-1).at - typed <= 1000, `saved ${saved.at(-1).at - typed} ms after the last key`);

    // Ctrl+Z takes back a keystroke at a time, within this sentence only.
    await page.keyboard.press('Control+z');
    await page.keyboard.press('Control+z');
    assert.deepEqual(await texts(page), ['第一句，开场。', '第二句，预算。已', '第三句，收尾。']);
    const before = (await callsOf(page, 'edit_sentence')).length;
    await page.click('.sentence-text >> nth=2');
    const left = await callsOf(page, 'edit_sentence');
    assert.deepEqual(left.slice(before), [['2', '1', '第二句，预算。已']]);

    assert.match(await page.locator('.history-row').textContent(), /已编辑/);
    await page.click('#history-copy');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /说话人 2：第二句，预算。已$/m);
    await page.click('#history-by-sentence');
    assert.equal(await page.inputValue('#history-text'), '第一句，开场。第二句，预算。已第三句，收尾。');
    await page.click('#history-copy');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '第一句，开场。第二句，预算。已第三句，收尾。');
    await shoot(page, 'history-edited');
  });

  test('BringsBackTheOriginals', async (t) => {
    const page = await openSentences(t);
    assert.equal(await page.locator('#history-restore').isVisible(), false);
    await page.click('.sentence-text >> nth=0');
    await page.keyboard.press('End');
    await page.keyboard.type('改');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.callsOf('edit_sentence').length === 1);
    await page.click('#history-restore');
    await page.waitForFunction(() => window.__fake.callsOf('restore_originals').length === 1);
    await page.waitForFunction(() => document.querySelector('.sentence-text')?.textContent === '第一句，开场。');
    assert.deepEqual(await callsOf(page, 'restore_originals'), [['2']]);
    assert.deepEqual(await texts(page), SENTENCES.map((s) => s.text));
    assert.equal(await page.locator('#history-restore').isVisible(), false);
    assert.doesNotMatch(await page.locator('.history-row').textContent(), /已编辑/);
  });

  test('BringingBackTheOriginalsKeepsTheListWhereItWasScrolled', async (t) => {
    const others = Array.from({ length: 100 }, (_, i) => keptJob(300 - i, `其他-${i}.wav`));
    const page = await openPage(t, { jobs: true, library: { ...library(), jobs: [...others, keptJob(2, '会议.wav')] }, bypassCSP: true });
    await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
    await page.click('#tab-history');
    await page.waitForSelector('.history-row');
    await page.evaluate(() => { document.getElementById('history-list').scrollTop = 96 * 64; });
    await page.locator('.history-row .row-file', { hasText: '会议.wav' }).click();
    await page.waitForFunction(() => !document.getElementById('history-by-sentence').hidden);
    await page.click('#history-by-sentence');
    await page.waitForSelector('.sentence-text[contenteditable]');
    const scrolled = await page.evaluate(() => document.getElementById('history-list').scrollTop);
    await page.click('.sentence-text >> nth=0');
    await page.keyboard.press('End');
    await page.keyboard.type('改');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.callsOf('edit_sentence').length === 1);
    await page.click('#history-restore');
    await page.waitForFunction(() => window.__fake.callsOf('library_job').length === 2);
    await page.waitForFunction(() => document.querySelector('.sentence-text')?.textContent === '第一句，开场。');
    await page.waitForTimeout(200);
    assert.ok(scrolled > 0);
    assert.equal(await page.evaluate(() => document.getElementById('history-list').scrollTop), scrolled);
    assert.equal(await page.locator('#history-title').textContent(), '会议.wav');
    assert.doesNotMatch(await page.locator('.history-row', { hasText: '会议.wav' }).textContent(), /已编辑/);
  });

  test('RenamesASpeakerForTheJob', async (t) => {
    const page = await openSentences(t);
    const labels = () => page.locator('.sentence-speaker').allTextContents();
    assert.deepEqual(await labels(), ['说话人 1', '说话人 2', '说话人 1']);
    await page.click('.sentence-speaker >> nth=0');
    await page.keyboard.type('王经理');
    await page.keyboard.press('Enter');
    assert.deepEqual(await labels(), ['王经理', '说话人 2', '王经理']);
    assert.deepEqual(await callsOf(page, 'name_speaker'), [['2', '1', '王经理']]);
    await page.click('#history-by-sentence');
    await page.click('#history-by-sentence');
    assert.match(await page.inputValue('#history-text'), /^\[00:00\] 王经理：第一句，开场。$/m);
    await shoot(page, 'history-speaker-named');
  });

  // The service's text has blanks between its sentences that no sentence holds, or that one begins with.
  const latin = [
    { name: 'between', text: 'It was the age of computers. It was seen as a turn.', words: ['It was the age of computers.', 'It was seen as a turn.'] },
    { name: 'leading', text: 'It was the age of computers. It was seen as a turn.', words: ['It was the age of computers.', ' It was seen as a turn.'] },
  ];
  for (const { name, text, words } of latin) {
    test(`AnEditKeepsTheBlankThatJoinsItsSentenceToTheNext_${name}`, async (t) => {
      const sentences = words.map((w, i) => ({ bg: i * 3000, ed: i * 3000 + 2500, text: w, speaker: '' }));
      const page = await openSentences(t, { ...library(), texts: { 2: { text, sentences, speakers: {} } } });
      for (const [index, edited] of [[1, 'It was seen as a shift.'], [0, 'It was the age of the computer.']]) {
        await page.click(`.sentence-text >> nth=${index}`);
        await page.keyboard.press('Control+a');
        await page.keyboard.type(edited);
      }
      await page.click('#history-by-sentence');
      assert.equal(await page.inputValue('#history-text'), 'It was the age of the computer. It was seen as a shift.');
    });
  }
});
