// Each view shows its job as it is now: the native side's word that a job
// moved on reaches the open pane, the list and the transcription view; a
// search lets go of the job it filtered out; silent and failed jobs say so in
// the page's language.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { AUDIO_PATH, TRANSCRIPT, callsOf, chooseAudio, openPage, putJob, run, shoot } from './harness.mjs';

const CREATED = Date.UTC(2024, 4, 17, 2, 30);
const FAILURE_TEXT = '音频解析错误，请重新上传';

function keptJob(id, file, fields = {}) {
  return {
    id, file, path: `/home/用户/录音/${file}`, bytes: 1000, created: CREATED + id * 60_000,
    started: CREATED + id * 60_000, ended: CREATED + id * 60_000 + 30_000, stage: 'ended',
    outcome: 'completed', cause: null, chars: 10, current: false, resumed: false, duration_ms: 65_000,
    resumable: false, excerpt: '', edited: false, bytes_sent: 1000, service: {}, ...fields,
  };
}

const running = (id, file, fields = {}) =>
  keptJob(id, file, { ended: null, stage: 'processing', outcome: null, chars: 0, duration_ms: null, ...fields });

function library(jobs, texts = {}) {
  return { jobs, texts, info: { read_only: false, set_aside: null, picked_up: 0 } };
}

const text = (page, selector) => page.locator(selector).textContent();
const rows = (page) => page.locator('.history-row .row-file').allTextContents();

async function openHistory(t, kept, options = {}) {
  const page = await openPage(t, { jobs: true, library: kept, ...options });
  await page.waitForFunction(() => document.getElementById('history-count').textContent !== '');
  await page.click('#tab-history');
  await page.waitForFunction(() => document.querySelectorAll('.history-row').length > 0);
  return page;
}

async function chooseRow(page, index, title) {
  await page.click(`.history-row >> nth=${index}`);
  await page.waitForFunction((t) => document.getElementById('history-title').textContent === t, title);
}

// Changes a kept job, as another part of the program or another program would.
const changeKept = (page, id, fields, kept) =>
  page.evaluate(([i, f, k]) => {
    const jobs = window.__fake.library.jobs;
    Object.assign(jobs.find((job) => job.id === i), f);
    if (k) window.__fake.library.texts[i] = k;
  }, [id, fields, kept]);

describe('PushedChanges', () => {
  test('ATakenUpJobShowsItsStageAndPercentAndItsTextOnceTheNativeSideSaysItEnded', async (t) => {
    const page = await openHistory(t, library([
      running(5, 'taken-up.mp3', { resumed: true, service: { done: '40' } }),
      keptJob(4, 'earlier.mp3'),
    ]));
    await chooseRow(page, 0, 'taken-up.mp3');
    assert.match(await text(page, '#history-meta'), /服务处理中 40%/);
    assert.match(await text(page, '.history-row >> nth=0'), /服务处理中 40%/);
    await changeKept(page, 5, { ended: Date.now(), stage: 'ended', outcome: 'completed', chars: 20, duration_ms: 65_000 },
      { text: TRANSCRIPT, sentences: [] });
    const pushedAt = Date.now();
    await run(page, 'app.jobChanged(5);');
    await page.waitForFunction((t) => document.getElementById('history-text').value === t, TRANSCRIPT, { timeout: 2000 });
    assert.ok(Date.now() - pushedAt < 1000, 'the pane followed within a second');
    assert.match(await text(page, '#history-meta'), /已完成/);
    assert.match(await text(page, '.history-row >> nth=0'), /已完成/);
  });

  // The real window offers the queue too, whose own word must not cover this one.
  for (const queue of [false, true]) {
    test(`WhileAJobTakenUpAgainRunsTheHeaderDoesNotSayReady_${queue ? 'WithTheQueue' : 'Alone'}`, async (t) => {
      const page = await openPage(t, { jobs: true, queue });
      await page.waitForFunction(() => document.getElementById('status-idle').textContent === '就绪');
      await putJob(page, { id: 7, path: AUDIO_PATH, stage: 'processing', bytes: 1000, resumed: true });
      await run(page, 'app.jobChanged(7);');
      await page.waitForFunction(() => document.getElementById('status-idle').textContent === '正在继续未完成的任务', null, { timeout: 2000 });
      await putJob(page, { id: 7, stage: 'ended', ended: Date.now(), outcome: 'completed' });
      await run(page, 'app.jobChanged(7);');
      await page.waitForFunction(() => document.getElementById('status-idle').textContent === '就绪', null, { timeout: 2000 });
    });
  }

  test('AJobAnotherProgramAddsAppearsInTheHistoryWhenTheLibraryChanges', async (t) => {
    const page = await openHistory(t, library([keptJob(4, 'earlier.mp3')]));
    await page.evaluate((job) => window.__fake.library.jobs.unshift(job), running(6, 'from-cli.wav', { stage: 'uploading', bytes_sent: 250 }));
    await run(page, 'app.libraryChanged();');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 2, null, { timeout: 2000 });
    assert.deepEqual(await rows(page), ['from-cli.wav', 'earlier.mp3']);
    assert.match(await text(page, '.history-row >> nth=0'), /正在上传 25%/);
    assert.equal(await text(page, '#tab-history'), '历史记录 (2)');
  });

  test('APushAfterALongScrollAsksAgainOnlyForThePagesInViewAndKeepsTheScroll', async (t) => {
    const many = Array.from({ length: 400 }, (_, i) => keptJob(400 - i, `job-${400 - i}.mp3`));
    const page = await openHistory(t, library(many));
    // Down the whole list, a page of fifty rows at a time.
    for (let row = 60; row < 400; row += 50) {
      await page.evaluate((r) => { document.getElementById('history-list').scrollTop = r * 64; }, row);
      await page.waitForFunction((r) => [...document.querySelectorAll('.history-row .row-file')]
        .some((file) => file.textContent === `job-${400 - r}.mp3`), row);
    }
    const scrolled = await page.evaluate(() => document.getElementById('history-list').scrollTop);
    const before = (await callsOf(page, 'library_list')).length;
    await run(page, 'app.jobChanged(3);');
    await page.waitForFunction((n) => window.__fake.callsOf('library_list').length > n, before);
    await page.waitForTimeout(300);
    const asked = (await callsOf(page, 'library_list')).slice(before).map(([, offset]) => offset);
    assert.deepEqual(asked, ['350']);
    assert.equal(await page.evaluate(() => document.getElementById('history-list').scrollTop), scrolled);
    assert.ok((await rows(page)).includes('job-40.mp3'));
  });

  test('APushThatChangesNothingShownLeavesThePaneAsItWas', async (t) => {
    const page = await openHistory(t, library([keptJob(4, 'earlier.mp3')], { 4: { text: TRANSCRIPT, sentences: [] } }));
    await chooseRow(page, 0, 'earlier.mp3');
    await page.evaluate(() => (document.getElementById('history-text').dataset.mark = 'kept'));
    await run(page, 'app.jobChanged(4);');
    await page.waitForFunction(() => window.__fake.callsOf('library_job').length === 2);
    await page.waitForTimeout(100);
    assert.equal(await page.locator('#history-text').getAttribute('data-mark'), 'kept');
  });
});

describe('Search', () => {
  const kept = library([
    keptJob(3, '第一次会议.mp3', { excerpt: '大家好，今天的会议主要讨论三件事。' }),
    keptJob(1, 'interview.m4a', { excerpt: 'the replay that you run before the screenplay' }),
  ], {
    3: { text: TRANSCRIPT, sentences: [] },
    1: { text: 'In the first part we discuss the replay that you run before the screenplay', sentences: [] },
  });

  test('ASearchThatFiltersOutTheOpenJobClosesItInThePane', async (t) => {
    const page = await openHistory(t, kept);
    await chooseRow(page, 0, '第一次会议.mp3');
    await page.fill('#history-search', 'replay');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 1);
    await page.waitForFunction(() => document.getElementById('history-pane').dataset.chosen === 'false');
    assert.equal(await page.locator('#history-text').inputValue(), '');
    assert.equal(await text(page, '#history-meta'), '在左侧选择一条记录，查看它的转写文字。');
  });

  // More matches than one page of the list: whether the open job is among them is the library's word.
  const manyMatches = Array.from({ length: 60 }, (_, i) => keptJob(100 + i, `replay-${i}.mp3`));
  const searchCases = [
    { name: 'LeftOut', open: keptJob(3, '第一次会议.mp3'), first: true, closes: true },
    { name: 'OnALaterPage', open: keptJob(1, 'old-replay.m4a'), first: false, closes: false },
  ];
  for (const { name, open, first, closes } of searchCases) {
    test(`ASearchOfManyPagesClosesTheOpenJobOnlyIfItIsLeftOut_${name}`, async (t) => {
      const jobs = first ? [open, ...manyMatches] : [...manyMatches, open];
      const page = await openHistory(t, library(jobs, { [open.id]: { text: TRANSCRIPT, sentences: [] } }));
      await page.evaluate((rows) => { document.getElementById('history-list').scrollTop = rows * 64; }, jobs.indexOf(open));
      await page.locator('.history-row .row-file', { hasText: open.file }).click();
      await page.waitForFunction((f) => document.getElementById('history-title').textContent === f, open.file);
      await page.fill('#history-search', 'replay');
      await page.waitForFunction(() => window.__fake.callsOf('library_finds').length === 1);
      await page.waitForFunction(
        (c) => document.getElementById('history-pane').dataset.chosen === String(!c), closes, { timeout: 2000 });
      await page.waitForTimeout(200);
      assert.equal(await page.locator('#history-pane').getAttribute('data-chosen'), String(!closes));
      assert.equal(await page.locator('#history-text').inputValue(), closes ? '' : TRANSCRIPT);
    });
  }

  test('AJobOpenedFromASearchShowsItsSentencesWithTheMatchMarked', async (t) => {
    const sentences = [
      { bg: 0, ed: 2000, text: 'In the first part we discuss' },
      { bg: 2000, ed: 4000, text: ' the replay that you run before the screenplay' },
    ];
    const found = { ...kept, texts: { ...kept.texts, 1: { ...kept.texts[1], sentences } } };
    const page = await openHistory(t, found);
    await page.fill('#history-search', 'replay');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 1);
    await page.click('.history-row >> nth=0');
    await page.waitForFunction(() => document.querySelector('#history-sentences .sentence.found') !== null);
    assert.equal(await page.locator('#history-sentences').isVisible(), true);
    assert.equal(await page.locator('#history-sentences .sentence.found').getAttribute('data-index'), '1');
    assert.equal(await page.locator('#history-pane .find-field').inputValue(), 'replay');
    // The find bar does not take the focus from where the user left it.
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('find-field')), false);
    await shoot(page, 'history-search-opened');
  });

  test('TheSearchedWordsAreMarkedInTheExcerpt', async (t) => {
    const page = await openHistory(t, kept);
    await page.fill('#history-search', 'REPLAY');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 1);
    assert.deepEqual(await page.locator('.row-excerpt mark').allTextContents(), ['replay']);
    assert.equal(await text(page, '.row-excerpt'), 'the replay that you run before the screenplay');
    await shoot(page, 'history-search-marked');
  });
});

describe('Truth', () => {
  const cases = [
    { language: 'zh', silent: '未识别到文字', failed: FAILURE_TEXT },
    { language: 'en', silent: 'No speech was recognised', failed: 'The audio could not be transcribed; please upload it again.' },
  ];
  for (const { language, silent, failed } of cases) {
    test(`SilentAndFailedJobsSayWhatTheyAre_${language}`, async (t) => {
      const page = await openHistory(t, library([
        keptJob(2, 'silence.wav', { chars: 0 }),
        keptJob(1, 'broken.mp3', { outcome: 'failed', cause: 'task_failed', chars: 12 }),
      ], { 2: { text: '', sentences: [] }, 1: { text: FAILURE_TEXT, sentences: [] } }), { language });
      assert.equal(await page.evaluate(() => document.documentElement.lang), language === 'en' ? 'en' : 'zh-CN');
      assert.equal(await text(page, '.history-row >> nth=0 >> .row-outcome'), silent);
      await chooseRow(page, 0, 'silence.wav');
      assert.match(await text(page, '#history-meta'), new RegExp(silent));
      await chooseRow(page, 1, 'broken.mp3');
      assert.equal(await page.locator('#history-text').inputValue(), failed);
      await shoot(page, `history-failed-${language}`);
    });
  }

  test('ASilentJobJustFinishedIsMarkedInTheTranscriptionView', async (t) => {
    const page = await openPage(t, { jobs: true });
    await chooseAudio(page);
    await page.click('#start');
    await putJob(page, { id: 1, path: AUDIO_PATH, stage: 'uploading', bytes: 1000 });
    await run(page, 'app.loading=true;');
    await page.evaluate(() => (window.__fake.results['1'] = { text: '', sentences: [] }));
    await putJob(page, { id: 1, stage: 'ended', ended: Date.now(), outcome: 'completed', cause: null, current: true });
    await run(page, 'app.setData();app.loading=false;app.openSuccess();');
    await page.waitForFunction(() => /未识别到文字/.test(document.getElementById('result-meta').textContent));
  });

  // A job of the queue starts, or one of the last run is taken up again: no click of this view began it.
  const newerJobs = [
    { name: 'OfTheQueue', job: { id: 6, path: '/home/用户/录音/next.mp3', stage: 'uploading', bytes: 1000, queued: true } },
    { name: 'TakenUpAgain', job: { id: 3, path: '/home/用户/录音/older.mp3', stage: 'processing', bytes: 1000, resumed: true } },
  ];
  for (const { name, job } of newerJobs) {
    test(`WhileANewJobRunsTheLastResultIsMarkedAsThePreviousOne_${name}`, async (t) => {
      const page = await openPage(t, { jobs: true });
      await chooseAudio(page);
      await page.click('#start');
      await putJob(page, { id: 5, path: AUDIO_PATH, stage: 'uploading', bytes: 1000 });
      await run(page, 'app.loading=true;');
      await page.evaluate((r) => (window.__fake.results['5'] = r), { text: TRANSCRIPT, sentences: [] });
      await putJob(page, { id: 5, stage: 'ended', ended: Date.now(), outcome: 'completed', cause: null, current: true });
      await run(page, 'app.setData();app.loading=false;app.openSuccess();');
      await page.waitForFunction((t) => document.getElementById('transcript').value === t, TRANSCRIPT);
      assert.equal(await page.locator('#copy').isDisabled(), false);
      await putJob(page, job);
      await run(page, `app.jobChanged(${job.id});`);
      await page.waitForFunction(() => /^上一个结果 · /.test(document.getElementById('result-meta').textContent), null, { timeout: 2000 });
      assert.match(await text(page, '#result-meta'), /第一次会议/);
      assert.equal(await page.locator('#copy').isDisabled(), true);
      assert.equal(await page.locator('#save-as').isDisabled(), true);
      if (name === 'OfTheQueue') await shoot(page, 'previous-result');
    });
  }
});

describe('QueueBatches', () => {
  const FOLDER = '/home/用户/录音';
  const three = ['第一次访谈.mp3', '第二次访谈.wav', 'interview-3.m4a'].map((name) => `${FOLDER}/${name}`);

  async function queueFiles(page, files) {
    await page.evaluate((f) => (window.__fake.answers.openFiles = { value: JSON.stringify(f) }), files);
    await page.click('#choose');
    await page.waitForFunction((n) => document.querySelectorAll('.queue-row').length === n, files.length);
  }

  // The queue's running job ends, kept in the library as the history would list it.
  const endRunning = (page, id) =>
    page.evaluate((i) => {
      const job = window.__fake.jobs.find((j) => j.id === i);
      window.__fake.library.jobs.unshift({ ...job, created: Date.now(), ended: Date.now(), stage: 'ended',
        outcome: 'completed', cause: null, chars: 8, excerpt: '', edited: false, duration_ms: 1000, resumable: false });
      window.__fake.library.texts[i] = { text: `第 ${i} 个文件的文字`, sentences: [] };
      window.__fake.putJob({ id: i, ended: Date.now(), stage: 'ended', outcome: 'completed', current: false });
    }, id);

  test('RemovingAFileSaysSoAndItsTooltipGoesWithIt', async (t) => {
    const page = await openPage(t, { jobs: true, library: library([]), queue: true });
    await queueFiles(page, three);
    assert.equal(await text(page, '#notice'), '已加入队列：3 个文件，将依次转写。');
    await page.click('.queue-row >> nth=0 >> .queue-remove');
    await page.waitForFunction(() => document.querySelectorAll('.queue-row').length === 2);
    assert.equal(await text(page, '#notice'), '已移出队列：第一次访谈.mp3。还有 2 个文件等待转写。');
    assert.equal(await page.locator('.queue-row >> nth=0').getAttribute('title'), null);
    assert.equal(await page.locator('.queue-row >> nth=0 >> .queue-name').getAttribute('title'), three[1]);
  });

  test('TheRunningJobShowsTheServicesPercent', async (t) => {
    const page = await openPage(t, { jobs: true, library: library([]), queue: true });
    await queueFiles(page, three);
    await page.evaluate(() => window.__fake.startNext({ stage: 'processing', polls: 2, service: { status: 3, done: 62 } }));
    await page.waitForFunction(() => document.querySelector('.queue-current .queue-figure')?.textContent === '62%');
  });

  // The oldest waiting file runs and ends; the native side says so.
  async function runOne(page) {
    const id = await page.evaluate(() => window.__fake.startNext({ bytes: 1000, bytes_sent: 1000 }));
    await page.waitForFunction((i) => document.querySelector('.queue-current .queue-name')?.textContent !== '' &&
      !document.querySelector('.queue-current').hidden, id);
    await endRunning(page, id);
    await run(page, `app.jobChanged(${id});`);
    return id;
  }

  const countsAre = (page, counts) =>
    page.waitForFunction((c) => document.querySelector('.queue-counts').textContent === c, counts);

  test('EachBatchCountsItsOwnAndOpensItsOwnLastJobInTheHistory', async (t) => {
    const page = await openPage(t, { jobs: true, library: library([]), queue: true });
    await queueFiles(page, three.slice(0, 2));
    await runOne(page);
    const first = await runOne(page);
    await countsAre(page, '等待 0 个 · 已完成 2 个');
    await page.click('.queue-to-history');
    await page.waitForFunction((i) => document.getElementById('history-text').value === `第 ${i} 个文件的文字`, first);
    // A note of this job's own, such as where it was saved, belongs to it alone.
    await page.evaluate(() => Object.assign(document.getElementById('history-note'), { hidden: false, textContent: '已保存到 /tmp/a.txt' }));

    await page.click('#tab-transcribe');
    await queueFiles(page, [three[2], `${FOLDER}/四.wav`]);
    assert.equal(await text(page, '.queue-counts'), '等待 2 个');
    const second = await runOne(page);
    await countsAre(page, '等待 1 个 · 已完成 1 个');
    await page.click('.queue-to-history');
    await page.waitForFunction((i) => document.getElementById('history-text').value === `第 ${i} 个文件的文字`, second);
    assert.equal(await page.locator('#history-note').isVisible(), false);
    assert.equal(await page.locator('.history-row.chosen .row-file').textContent(), 'interview-3.m4a');
  });

  test('DraggingSeveralFilesSaysTheyWillBeQueued', async (t) => {
    const page = await openPage(t, { jobs: true, library: library([]), queue: true });
    await page.waitForFunction(() => document.documentElement.dataset.language === 'zh');
    const zone = await page.evaluate(() => {
      const data = new DataTransfer();
      for (const name of ['a.mp3', 'b.mp3', 'c.mp3']) data.items.add(new File(['x'], name));
      window.dispatchEvent(new DragEvent('dragenter', { dataTransfer: data }));
      return document.querySelector('.drop-zone').textContent;
    });
    assert.equal(zone, '松开鼠标，把这 3 个文件加入队列');
  });
});

describe('ServiceAway', () => {
  for (const language of ['zh', 'en']) {
    test(`WhileTheServiceDoesNotAnswerTheProgressSaysWhenTheNextTryIs_${language}`, async (t) => {
      const page = await openPage(t, { jobs: true, language });
      await chooseAudio(page);
      await page.click('#start');
      const away = Date.UTC(2024, 4, 17, 2, 30, 5); // 10:30:05 in the page's time zone
      await putJob(page, { id: 1, path: AUDIO_PATH, stage: 'processing', bytes: 1000, polls: 3, next_poll: null, away_until: away });
      await run(page, 'app.loading=true;');
      await page.waitForFunction(() => !document.getElementById('progress').hidden);
      const expected = language === 'zh' ? '转写服务暂时无法连接，10:30:05 再次尝试' : 'The service is not answering; trying again at 10:30:05';
      await page.waitForFunction((e) => document.getElementById('progress-sub').textContent === e, expected);
      await shoot(page, `service-away-${language}`);
    });
  }
});

describe('HistorySave', () => {
  const sentences = [{ bg: 0, ed: 1000, text: 'Good morning.' }, { bg: 1000, ed: 2000, text: ' Three things.' }];
  const kept = library([keptJob(2, 'timed.wav'), keptJob(1, 'plain.wav')],
    { 2: { text: 'Good morning. Three things.', sentences }, 1: { text: 'Plain text.', sentences: [] } });
  const offered = (page) => page.evaluate(() =>
    [...document.querySelectorAll('#history-save-menu .save-format')].map((item) => [item.dataset.format, !item.disabled]));

  for (const language of ['zh', 'en']) {
    test(`EveryFormatSavesFromOneMenuThatFitsTheToolbar_${language}`, async (t) => {
      const page = await openHistory(t, kept, { language });
      await page.evaluate(() => (window.__fake.answers.save_result = { value: '/home/用户/录音/timed.docx' }));
      await chooseRow(page, 0, 'timed.wav');
      await page.click('#history-save-as');
      assert.deepEqual(await offered(page), [['txt', true], ['srt', true], ['vtt', true], ['json', true], ['docx', true], ['md', true]]);
      assert.equal(await page.locator('#history-save-as').getAttribute('title'), null);
      await shoot(page, `history-save-menu-${language}`);
      await page.click('#history-save-menu .save-format[data-format="docx"]');
      await page.waitForFunction(() => window.__fake.callsOf('save_result').length === 1);
      assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('save_result')), [['2', 'docx']]);
      assert.equal(await page.locator('#history-save-menu').isVisible(), false);
      await chooseRow(page, 1, 'plain.wav');
      await page.click('#history-save-as');
      assert.deepEqual(await offered(page), [['txt', true], ['srt', false], ['vtt', false], ['json', true], ['docx', true], ['md', true]]);
      // One line of buttons, beside the name or under it.
      const tops = await page.evaluate(() => new Set([...document.querySelectorAll('.history-tools > *:not([hidden])')].map((el) => el.getBoundingClientRect().top)).size);
      assert.equal(tops, 1);
    });
  }
});

describe('LibraryFile', () => {
  test('ALibraryHeldByAnotherProgramIsWaitedForAndTheHistoryFillsOnceItIsHad', async (t) => {
    const kept = { ...library([keptJob(4, 'earlier.mp3')]), info: { read_only: false, set_aside: null, picked_up: 0, waiting: true, unusable: null } };
    const page = await openPage(t, { jobs: true, library: kept });
    await page.waitForFunction(() => !document.getElementById('library-banner').hidden);
    assert.equal(await text(page, '#library-banner .banner-line'), '任务库正被其他程序占用，正在等待');
    assert.equal(await page.locator('#library-banner .banner-close').count(), 0);
    await page.evaluate(() => (window.__fake.library.afterRetry = { waiting: false }));
    await page.waitForFunction(() => document.getElementById('library-banner').hidden, null, { timeout: 5000 });
    assert.ok((await page.evaluate(() => window.__fake.callsOf('library_retry').length)) >= 1);
  });

  const reasons = [
    { language: 'zh', reason: 'other_owner', says: 'ruvasto.db 属于其他用户，未使用；本次的任务不会保存' },
    { language: 'en', reason: 'symlink', says: 'ruvasto.db is a symbolic link, so it is not used; the jobs of this run are not kept' },
    { language: 'zh', reason: 'locked', says: 'ruvasto.db 正被其他程序占用，未使用；本次的任务不会保存', retry: '重试' },
  ];
  for (const { language, reason, says, retry } of reasons) {
    test(`ALibraryFileNotUsedSaysWhyForAsLongAsItLasts_${reason}`, async (t) => {
      const kept = { ...library([]), info: { read_only: false, set_aside: null, picked_up: 0, waiting: false, unusable: { file: 'ruvasto.db', reason } } };
      const page = await openPage(t, { jobs: true, library: kept, language });
      await page.waitForFunction(() => !document.getElementById('library-banner').hidden);
      assert.equal(await text(page, '#library-banner .banner-line'), says);
      assert.equal(await page.locator('#library-banner .banner-close').count(), 0);
      assert.equal(await page.locator('#library-banner .banner-retry').count(), retry ? 1 : 0);
      if (!retry) return;
      assert.equal(await text(page, '#library-banner .banner-retry'), retry);
      await page.evaluate(() => (window.__fake.library.afterRetry = { unusable: null }));
      await page.click('#library-banner .banner-retry');
      await page.waitForFunction(() => document.getElementById('library-banner').hidden);
    });
  }
});
