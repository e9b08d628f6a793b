// The page following jobs through the status operations of a fake bridge:
// progress, causes, stopped jobs, credentials, saving and the wording of counts.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  AUDIO_PATH,
  TIME_ZONE,
  TRANSCRIPT,
  answer,
  callsOf,
  chooseAudio,
  noticeKind,
  noticeText,
  openPage,
  putJob,
  run,
  sentenceRows,
  shoot,
  showResult,
} from './harness.mjs';

const MIB = 1024 * 1024;
const LONG_PATH = '/home/用户/录音/long.wav';
const OTHER_PATH = '/home/用户/录音/other.mp3';
const SENTENCES = [
  { bg: 0, ed: 2400, text: '大家好，今天的会议主要讨论三件事。' },
  { bg: 2400, ed: 65_000, text: '第一，预算。' },
];
const SUCCESS = 'app.setData();app.loading=false;app.openSuccess();';
const FAILURE = 'app.setData();app.loading=false;app.transferError();';
const ERROR = 'app.starterror()';

const text = (page, selector) => page.locator(selector).textContent();
const visible = (page, selector) => page.locator(selector).isVisible();
const disabled = (page, selector) => page.locator(selector).isDisabled();
const transcript = (page) => page.locator('#transcript').inputValue();
const pageNow = (page) => page.evaluate(() => Date.now());

function clock(ms) {
  return new Date(ms).toLocaleTimeString('en-GB', { timeZone: TIME_ZONE, hour12: false });
}

// Waits for an element's text to equal a string or match a pattern.
async function waitText(page, selector, expected) {
  const pattern = expected instanceof RegExp ? expected.source : null;
  await page.waitForFunction(
    ([s, e, p]) => {
      const shown = document.querySelector(s).textContent;
      return p === null ? shown === e : new RegExp(p).test(shown);
    },
    [selector, expected, pattern]
  );
}

// Clicks start for the chosen file and lets the fake list the job as the native side would.
async function startJob(page, id, filePath = AUDIO_PATH, fields = {}) {
  await chooseAudio(page, filePath);
  await page.click('#start');
  await putJob(page, { id, path: filePath, stage: 'uploading', bytes: 40 * MIB, ...fields });
  await run(page, 'app.loading=true;');
  await page.waitForFunction(() => !document.getElementById('progress').hidden);
}

async function endJob(page, id, { outcome = 'completed', cause = null, result, statement = SUCCESS }) {
  const ended = await pageNow(page);
  if (result) await page.evaluate(([i, r]) => (window.__fake.results[i] = r), [String(id), result]);
  await putJob(page, { id, stage: 'ended', ended, outcome, cause, current: outcome === 'completed' });
  await run(page, statement);
  return ended;
}

async function barState(page) {
  return page.evaluate(() => {
    const bar = document.getElementById('bar');
    return { mode: bar.dataset.mode, value: bar.getAttribute('aria-valuenow') };
  });
}

async function assertEmptyResult(page) {
  assert.equal(await transcript(page), '');
  assert.equal(await disabled(page, '#copy'), true);
  assert.equal(await disabled(page, '#save-as'), true);
  assert.equal(await text(page, '#count'), '共 0 字');
}

describe('Progress', () => {
  const stages = [
    { name: 'preparing', job: { stage: 'preparing' }, label: '正在登记转写任务…', mode: 'indeterminate' },
    { name: 'nothing sent yet', job: { stage: 'uploading', bytes_sent: 0 }, label: '正在上传音频', mode: 'indeterminate' },
    {
      name: 'a quarter sent',
      job: { stage: 'uploading', bytes_sent: 10 * MIB, slices_sent: 1, slices_total: 4 },
      label: '正在上传音频',
      figure: /^25% · (—|[\d.]+) MiB\/s$/,
      sub: '10.0 / 40.0 MiB · 分片 1/4',
      mode: 'determinate',
      value: '25',
    },
    { name: 'merging', job: { stage: 'merging' }, label: '正在合并上传的音频…', mode: 'indeterminate' },
    {
      name: 'before the first poll',
      job: { stage: 'processing', service: null, polls: 0, next: 3000 },
      label: '等待服务开始处理…',
      sub: /^将于 \d\d:\d\d:\d\d 查询进度$/,
      mode: 'indeterminate',
    },
    {
      name: 'status alone',
      job: { stage: 'processing', service: { status: 3 }, polls: 1, next: 3000 },
      label: '服务处理中 · 状态 3',
      sub: /^上次查询 \d\d:\d\d:\d\d · 下次查询 \d\d:\d\d:\d\d$/,
      mode: 'indeterminate',
    },
    {
      name: 'desc and done',
      job: { stage: 'processing', service: { status: 3, desc: '音频转写中', done: 0.42 }, polls: 2, next: 3000 },
      label: '音频转写中',
      figure: '42%',
      sub: /^上次查询 \d\d:\d\d:\d\d · 下次查询 \d\d:\d\d:\d\d$/,
      mode: 'determinate',
      value: '42',
    },
    {
      name: 'queued behind one',
      job: { stage: 'processing', service: { status: 2, desc: 'queued', stage: 'queued', ahead: 1 }, polls: 4, next: 9000 },
      label: '排队中，前面还有 1 个任务',
      mode: 'indeterminate',
    },
    {
      name: 'decoding',
      job: { stage: 'processing', service: { status: 3, desc: 'decoding', stage: 'decoding', done: 0 }, polls: 5, next: 9000 },
      label: '正在解码音频',
      mode: 'indeterminate',
    },
    {
      name: 'recognising',
      job: { stage: 'processing', service: { status: 4, desc: 'recognising', stage: 'recognising', done: 0.56 }, polls: 6, next: 9000 },
      label: '正在识别 56%',
      figure: '56%',
      mode: 'determinate',
      value: '56',
    },
    {
      name: 'a stage the page does not know',
      job: { stage: 'processing', service: { status: 5, desc: '正在复核', stage: 'reviewing' }, polls: 7, next: 9000 },
      label: '正在复核',
      mode: 'indeterminate',
    },
    {
      name: 'done still 0',
      job: { stage: 'processing', service: { status: 3, done: 0 }, polls: 3, next: 3000 },
      label: '服务处理中 · 状态 3',
      mode: 'indeterminate',
    },
    { name: 'fetching', job: { stage: 'fetching', next_poll: null }, label: '正在取回转写结果…', mode: 'indeterminate' },
  ];

  test('EveryStageShowsWhatIsHappeningAndNoBarSitsAtZero', async (t) => {
    const page = await openPage(t, { jobs: true });
    await startJob(page, 1);
    for (const { name, job, label, figure = '', sub, mode, value } of stages) {
      const { next, ...fields } = job;
      if (next) fields.next_poll = (await pageNow(page)) + next;
      await putJob(page, { id: 1, ...fields });
      await waitText(page, '#progress-label', label);
      await waitText(page, '#progress-figure', figure);
      if (sub) await waitText(page, '#progress-sub', sub);
      assert.deepEqual(await barState(page), { mode, value: value ?? null }, name);
      if (name === 'desc and done') await shoot(page, 'processing');
    }
  });

  // The native side passes only scalars on, but the page must not trust that.
  const serviceValues = [
    { name: 'number', done: 0.5, desc: 7, label: '服务处理中 · 状态 3', figure: '50%' },
    { name: 'numeric text', done: '0.25', desc: '转写中', label: '转写中', figure: '25%' },
    { name: 'other text', done: 'half', desc: '', label: '服务处理中 · 状态 3', figure: '' },
    { name: 'object', done: { toString: 1 }, desc: { toString: 1 }, label: '服务处理中 · 状态 3', figure: '' },
    { name: 'array', done: [0.5], desc: ['a'], label: '服务处理中 · 状态 3', figure: '' },
    { name: 'boolean', done: true, desc: false, label: '服务处理中 · 状态 3', figure: '' },
    { name: 'null', done: null, desc: null, label: '服务处理中 · 状态 3', figure: '' },
    { name: 'infinite', done: 'Infinity', desc: 'x', label: 'x', figure: '' },
  ];

  test('DoneAndDescOfEveryJsonTypeShowSensiblyWithoutAPageError', async (t) => {
    const page = await openPage(t, { jobs: true });
    await startJob(page, 1);
    for (const { name, done, desc, label, figure } of serviceValues) {
      const next_poll = (await pageNow(page)) + 9000;
      await putJob(page, { id: 1, stage: 'processing', service: { status: 3, done, desc }, polls: 1, next_poll });
      await waitText(page, '#progress-label', label);
      await waitText(page, '#progress-figure', figure);
      assert.equal(await visible(page, '#progress'), true, name);
    }
  });

  test('UploadShowsItsSpeedFromTheRisingBytes', async (t) => {
    const page = await openPage(t, { jobs: true });
    await startJob(page, 1, AUDIO_PATH, { bytes: 100 * MIB, bytes_sent: 2 * MIB, slices_total: 10 });
    await page.waitForTimeout(1000);
    await putJob(page, { id: 1, bytes_sent: 6 * MIB });
    await waitText(page, '#progress-figure', /^6\.0% · [\d.]+ MiB\/s$/);
    const speed = Number((await text(page, '#progress-figure')).match(/· ([\d.]+) MiB/)[1]);
    assert.ok(speed > 1 && speed < 8, `${speed} MiB/s`);
    await shoot(page, 'uploading');
  });

  test('PollsEveryHalfSecondOnlyWhileAJobRuns', async (t) => {
    const page = await openPage(t, { jobs: true, fakeClock: true });
    await page.clock.runFor(5000);
    assert.ok((await callsOf(page, 'transfer_status')).length <= 1, 'an idle page keeps polling');

    await startJob(page, 1);
    const before = (await callsOf(page, 'transfer_status')).length;
    await page.clock.runFor(5000);
    const during = (await callsOf(page, 'transfer_status')).length - before;
    assert.ok(during >= 8 && during <= 12, `${during} polls in 5 s`);

    await endJob(page, 1, { result: { text: TRANSCRIPT, sentences: [] } });
    await page.clock.runFor(1000);
    await page.waitForFunction(() => document.getElementById('progress').hidden);
    const after = (await callsOf(page, 'transfer_status')).length;
    await page.clock.runFor(5000);
    assert.equal((await callsOf(page, 'transfer_status')).length, after);
  });

  // A card that changed every second repainted much of the window for the whole job.
  test('WhileTheServiceProcessesTheProgressCardStaysStillBetweenCalls', async (t) => {
    const page = await openPage(t, { jobs: true, fakeClock: true });
    await startJob(page, 1);
    const next = (await pageNow(page)) + 9000;
    const service = { status: 3, desc: '音频转写中', done: 0.42 };
    await putJob(page, { id: 1, stage: 'processing', service, polls: 1, next_poll: next });
    await page.clock.runFor(1000);
    await waitText(page, '#progress-figure', '42%');
    await page.evaluate(() => {
      window.progressChanges = [];
      new MutationObserver((changes) => window.progressChanges.push(...changes.map((c) => c.type))).observe(
        document.getElementById('progress'),
        { subtree: true, childList: true, characterData: true, attributes: true }
      );
    });
    for (let second = 0; second < 7; second++) await page.clock.runFor(1000);
    assert.deepEqual(await page.evaluate(() => window.progressChanges), []);
  });

  // Nothing changes before the native side's next progress call, so the page waits for it.
  test('WhileTheServiceProcessesAsksAgainJustAfterTheNextProgressCall', async (t) => {
    const page = await openPage(t, { jobs: true, fakeClock: true });
    await startJob(page, 1);
    const next = (await pageNow(page)) + 9000;
    await putJob(page, { id: 1, stage: 'processing', service: { status: 3 }, polls: 1, next_poll: next });
    await page.clock.runFor(1000);
    await waitText(page, '#progress-label', '服务处理中 · 状态 3');
    const before = (await callsOf(page, 'transfer_status')).length;
    // A second at a time, so that each answer settles before the next timer.
    for (let second = 0; second < 7; second++) await page.clock.runFor(1000);
    assert.equal((await callsOf(page, 'transfer_status')).length, before, 'polled before the call was due');
    const nextClock = await page.evaluate((ms) => new Date(ms).toTimeString().slice(0, 8), next);
    await waitText(page, '#progress-sub', new RegExp(`· 下次查询 ${nextClock}$`));
    for (let step = 0; step < 5; step++) await page.clock.runFor(500);
    assert.ok((await callsOf(page, 'transfer_status')).length > before, 'no poll once the call was due');
  });
});

describe('Outcome', () => {
  const causes = [
    { cause: 'missing_credentials', statement: ERROR, loading: false, says: /填写 App ID 和密钥并保存/ },
    { cause: 'missing_file', statement: ERROR, says: /找不到.*重新选择文件/ },
    { cause: 'prepare_refused', statement: FAILURE, says: /检查 App ID 和密钥/ },
    { cause: 'slice_refused', statement: ERROR, says: /上传.*检查网络/ },
    { cause: 'progress_refused', statement: ERROR, says: /进度查询.*检查 App ID 和密钥/ },
    { cause: 'task_failed', statement: FAILURE, says: /可以播放的/ },
    { cause: 'result_refused', statement: SUCCESS, outcome: 'completed', says: /结果没能取回/ },
    { cause: 'service_unreachable', statement: ERROR, says: /服务正在运行/ },
    { cause: 'stalled', statement: ERROR, says: /长时间没有响应/ },
    { cause: 'reply_malformed', statement: ERROR, says: /应答无法识别/ },
    { cause: 'file_unreadable', statement: ERROR, says: /可能已被移动/ },
    { cause: 'service_too_slow', statement: ERROR, says: /一整天仍未完成/ },
    { cause: 'result_too_large', statement: ERROR, says: /结果太大，无法显示/ },
  ];

  // One job after another on one page, each ending with its cause.
  test('EveryFailureIsOnlyANoticeThatNamesTheFixForItsCause', async (t) => {
    const page = await openPage(t, { jobs: true });
    await answer(page, 'return_data', { value: '音频解析错误，请重新上传' });
    const shown = new Set();
    let id = 0;
    for (const { cause, statement, loading = true, outcome = 'failed', says } of causes) {
      id += 1;
      await chooseAudio(page);
      await page.click('#start');
      await putJob(page, { id, path: AUDIO_PATH, stage: 'uploading' });
      if (loading) await run(page, 'app.loading=true;');
      await endJob(page, id, { outcome, cause, statement, result: { text: '音频文件解析错误', sentences: [] } });
      await waitText(page, '#notice', says);
      assert.equal(await noticeKind(page), 'error', cause);
      shown.add(await noticeText(page));
      await assertEmptyResult(page);
      assert.equal(await page.evaluate(() => app.loading), false, cause);
      if (cause === 'prepare_refused') await shoot(page, 'failed');
    }
    assert.equal(shown.size, causes.length, 'each cause has its own text');
  });

  test('ARefusedStartThatListsNoJobGoesByTheStatement', async (t) => {
    const page = await openPage(t, { jobs: true });
    await chooseAudio(page);
    await page.click('#start');
    await run(page, ERROR);
    await page.waitForFunction(() => document.getElementById('notice').dataset.kind === 'error');
    assert.match(await noticeText(page), /无法开始转写/);
    assert.equal(await visible(page, '#result-meta'), false);
    assert.equal(await disabled(page, '#start'), false);
  });

  test('ACompletedJobIsHeadedByItsFileAndFinishTime', async (t) => {
    const page = await openPage(t, { jobs: true });
    await startJob(page, 1, LONG_PATH);
    assert.equal(await text(page, '#result-meta'), 'long.wav · 转写中');
    const ended = await endJob(page, 1, { result: { text: TRANSCRIPT, sentences: SENTENCES } });
    await page.waitForFunction((t) => document.getElementById('transcript').value === t, TRANSCRIPT);
    assert.equal(await text(page, '#result-meta'), `long.wav · 完成于 ${clock(ended)}`);
    assert.equal(await noticeKind(page), 'success');
    assert.equal(await visible(page, '#progress'), false);
    assert.equal(await visible(page, '#busy'), false);
    assert.deepEqual(await callsOf(page, 'transfer_result'), [['1']]);
    assert.deepEqual(await callsOf(page, 'return_data'), [[]]);
  });

  test('ACompletedJobWithNoTextSaysNothingWasRecognised', async (t) => {
    const page = await openPage(t, { jobs: true });
    await startJob(page, 1);
    await endJob(page, 1, { result: { text: '', sentences: [] } });
    await waitText(page, '#notice', /没有识别出任何文字/);
    await assertEmptyResult(page);
  });

  test('AFinishedTranscriptStaysWhileANewJobRunsAndWhenItFails', async (t) => {
    const page = await openPage(t, { jobs: true });
    await startJob(page, 1);
    await endJob(page, 1, { result: { text: TRANSCRIPT, sentences: [] } });
    await page.waitForFunction(() => document.getElementById('transcript').value !== '');
    await startJob(page, 2, OTHER_PATH);
    assert.equal(await transcript(page), TRANSCRIPT);
    assert.equal(await visible(page, '#progress'), true);
    await endJob(page, 2, { outcome: 'failed', cause: 'service_unreachable', statement: ERROR });
    await waitText(page, '#notice', /无法连接转写服务/);
    assert.equal(await transcript(page), TRANSCRIPT);
    assert.match(await text(page, '#result-meta'), /第一次会议/);
  });
});

describe('StatusAndStatements', () => {
  test('StatementsAheadOfTheStatusWaitForIt', async (t) => {
    const page = await openPage(t, { jobs: true });
    await startJob(page, 1);
    await page.evaluate((t) => (window.__fake.results['1'] = { text: t, sentences: [] }), TRANSCRIPT);
    await run(page, SUCCESS);
    await page.waitForTimeout(700);
    assert.equal(await visible(page, '#busy'), true);
    assert.equal(await transcript(page), '');
    await putJob(page, { id: 1, stage: 'ended', ended: await pageNow(page), outcome: 'completed', current: true });
    await page.waitForFunction((t) => document.getElementById('transcript').value === t, TRANSCRIPT);
    assert.equal(await visible(page, '#busy'), false);
    assert.equal(await noticeKind(page), 'success');
  });

  test('WithoutPerJobResultsTheCurrentJobsTextComesFromReturnData', async (t) => {
    const page = await openPage(t, { jobs: true, without: ['transfer_result', 'credential_state'] });
    assert.equal(await page.evaluate(() => typeof API.transfer_result), 'undefined');
    await startJob(page, 1);
    await answer(page, 'return_data', { value: TRANSCRIPT });
    await endJob(page, 1, {});
    await page.waitForFunction((t) => document.getElementById('transcript').value === t, TRANSCRIPT);
    assert.equal(await visible(page, '#credential-state'), false);
    assert.equal(await noticeKind(page), 'success');
  });

  test('AFailingStatusFallsBackToTheStatements', async (t) => {
    const page = await openPage(t, { jobs: true });
    await startJob(page, 1);
    await page.evaluate(() => (window.__fake.statusFails = true));
    await answer(page, 'return_data', { value: TRANSCRIPT });
    await run(page, SUCCESS);
    await page.waitForFunction((t) => document.getElementById('transcript').value === t, TRANSCRIPT);
    assert.equal(await page.evaluate(() => app.loading), false);
    assert.equal(await noticeKind(page), 'success');
  });
});

describe('StoppedJobs', () => {
  test('StopSaysTheTaskGoesOnAndALateResultIsOfferedNotShown', async (t) => {
    const page = await openPage(t, { jobs: true });
    assert.equal(await text(page, '#stop'), '停止等待');
    await startJob(page, 1, LONG_PATH);
    await page.click('#stop');
    assert.deepEqual(await callsOf(page, 'stop_search'), [[]]);
    assert.match(await noticeText(page), /^已停止等待 long\.wav。服务端的转写任务仍在继续/);
    await run(page, 'app.loading=false;');
    await page.waitForFunction(() => !app.loading);

    await startJob(page, 2, OTHER_PATH);
    await endJob(page, 1, { result: { text: '长文件的结果', sentences: [] } });
    await waitText(page, '#offers', '已停止等待的 long.wav 已完成：查看');
    assert.equal(await transcript(page), '');
    assert.equal(await visible(page, '#busy'), true, 'the other job still runs');
    assert.equal(await page.evaluate(() => app.loading), true);

    const ended = await endJob(page, 2, { result: { text: TRANSCRIPT, sentences: [] } });
    await page.waitForFunction((t) => document.getElementById('transcript').value === t, TRANSCRIPT);
    assert.equal(await text(page, '#result-meta'), `other.mp3 · 完成于 ${clock(ended)}`);
    assert.equal(await text(page, '#offers'), '已停止等待的 long.wav 已完成：查看');
    await shoot(page, 'offer');

    await page.click('#offers button');
    await page.waitForFunction(() => document.getElementById('transcript').value === '长文件的结果');
    assert.match(await text(page, '#result-meta'), /^long\.wav · 完成于 /);
    assert.equal(await text(page, '#offers'), '');
  });

  test('AStoppedJobThatFailsLaterChangesNothing', async (t) => {
    const page = await openPage(t, { jobs: true });
    await startJob(page, 1, LONG_PATH);
    await endJob(page, 1, { result: { text: TRANSCRIPT, sentences: [] } });
    await page.waitForFunction((t) => document.getElementById('transcript').value === t, TRANSCRIPT);
    await startJob(page, 2, OTHER_PATH);
    await page.click('#stop');
    await run(page, 'app.loading=false;');
    const before = await noticeText(page);
    await endJob(page, 2, { outcome: 'failed', cause: 'task_failed', statement: FAILURE });
    await page.waitForFunction(() => window.__fake.callsOf('transfer_status').length > 0);
    await page.waitForTimeout(1200);
    assert.equal(await noticeText(page), before);
    assert.equal(await text(page, '#offers'), '');
  });

  test('AJobRunningWhenThePageLoadsIsOfferedWhenItEnds', async (t) => {
    const page = await openPage(t, { jobs: true });
    await page.addInitScript((p) => window.__fake.putJob({ id: 7, path: p, stage: 'processing' }), LONG_PATH);
    await page.reload();
    await page.waitForFunction(() => window.__fake.callsOf('transfer_status').length > 1);
    await endJob(page, 7, { result: { text: '结果', sentences: [] } });
    await waitText(page, '#offers', '已停止等待的 long.wav 已完成：查看');
    assert.equal(await transcript(page), '');
  });
});

describe('Credentials', () => {
  const states = [
    { state: { appid: '5f8a21c9d0e4', has_secret: true, source: 'file' }, badge: '已载入 · 5f8a…d0e4', start: true },
    { state: { appid: '5f8a21c9d0e4', has_secret: true, source: 'page' }, badge: '已保存 · 5f8a…d0e4', start: true },
    { state: { appid: 'ab12cd', has_secret: true, source: 'file' }, badge: '已载入 · ab12cd', start: true },
    { state: { appid: '5f8a21c9d0e4', has_secret: false, source: 'file' }, badge: '缺少密钥 · 5f8a…d0e4', start: false },
    { state: { appid: '', has_secret: false, source: 'none' }, badge: '未设置', start: false },
  ];
  for (const { state, badge, start } of states) {
    test(`ShowsTheState ${badge}`, async (t) => {
      const page = await openPage(t, { jobs: true, credentials: state });
      await answer(page, 'openFile', { value: AUDIO_PATH });
      await page.click('#choose');
      await waitText(page, '#credential-state', badge);
      await page.waitForFunction(() => document.getElementById('file').classList.contains('chosen'));
      assert.equal(await disabled(page, '#start'), !start);
      assert.equal(await visible(page, '#start-why'), !start);
      if (!start) assert.match(await text(page, '#start-why'), /需要接口凭证/);
      if (state.source !== 'none') return;
      await page.click('#save');
      assert.equal(await visible(page, '#form-error'), true);
      await shoot(page, 'no-credentials');
    });
  }

  test('SavingReadsTheStateAgain', async (t) => {
    const page = await openPage(t, { jobs: true, credentials: { appid: '', has_secret: false, source: 'none' } });
    await waitText(page, '#credential-state', '未设置');
    await page.evaluate(() =>
      Object.assign(window.__fake.credentials, { appid: 'abcd1234wxyz', has_secret: true, source: 'page' })
    );
    await page.fill('#appid', 'abcd1234wxyz');
    await page.fill('#secret', 'secret');
    await page.click('#save');
    await waitText(page, '#credential-state', '已保存 · abcd…wxyz');
  });
});

describe('Save', () => {
  async function finished(t, sentences) {
    const page = await openPage(t, { jobs: true });
    await startJob(page, 3);
    await endJob(page, 3, { result: { text: TRANSCRIPT, sentences } });
    await page.waitForFunction((t) => document.getElementById('transcript').value === t, TRANSCRIPT);
    return page;
  }

  const formats = async (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('#save-menu .save-format')].map((item) => [item.dataset.format, !item.disabled])
    );

  test('WithSentencesEveryFormatSavesAndTheLinesShowTheirStart', async (t) => {
    const page = await finished(t, SENTENCES);
    await page.keyboard.press('Control+s');
    assert.equal(await visible(page, '#save-menu'), true);
    assert.deepEqual(await formats(page), [['txt', true], ['srt', true], ['vtt', true], ['json', true], ['docx', true], ['md', true]]);
    // No tooltip of the button stands over its open menu; it comes back once the menu closes.
    assert.equal(await page.locator('#save-as').getAttribute('title'), null);
    await shoot(page, 'save-menu');
    for (const format of ['txt', 'srt', 'vtt', 'json', 'docx', 'md']) {
      if (!(await visible(page, '#save-menu'))) await page.click('#save-as');
      await page.click(`#save-menu .save-format[data-format="${format}"]`);
      await waitText(page, '#notice', '已保存到 /home/用户/录音/saved.txt');
    }
    assert.equal(await page.locator('#save-as').getAttribute('title'), '另存为 (Ctrl+S)');
    assert.deepEqual(await callsOf(page, 'save_result'), [
      ['3', 'txt'],
      ['3', 'srt'],
      ['3', 'vtt'],
      ['3', 'json'],
      ['3', 'docx'],
      ['3', 'md'],
    ]);

    await page.click('#by-sentence');
    assert.equal(await sentenceRows(page, '#sentences'), '[00:00] 大家好，今天的会议主要讨论三件事。\n[00:02] 第一，预算。');
    assert.equal(await text(page, '#by-sentence'), '整段显示');
    await shoot(page, 'sentences');
    await page.click('#copy');
    await page.waitForFunction(() => document.getElementById('notice').textContent.includes('已复制'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), TRANSCRIPT);
  });

  test('WithoutSentencesOnlyTxtAndNoSentenceView', async (t) => {
    const page = await finished(t, []);
    assert.equal(await visible(page, '#by-sentence'), false);
    await page.click('#save-as');
    assert.deepEqual(await formats(page), [['txt', true], ['srt', false], ['vtt', false], ['json', true], ['docx', true], ['md', true]]);
    assert.equal(await visible(page, '#save-note'), true);
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#save-menu'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'save-as');

    await page.keyboard.press('Control+s');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.format), 'txt');
    for (const format of ['json', 'docx', 'md']) {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.format), format);
    }
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'subtitle-settings-open');
    await page.keyboard.press('Tab');
    assert.equal(await visible(page, '#save-menu'), false, 'focus left the menu');
  });

  test('ACancelledDialogSaysNothingAndAFailedWriteSaysSo', async (t) => {
    const page = await finished(t, []);
    const before = await noticeText(page);
    await answer(page, 'save_result', { error: '操作失败' });
    await page.click('#save-as');
    await page.click('#save-menu .save-format[data-format="txt"]');
    await page.waitForFunction(() => window.__fake.callsOf('save_result').length === 1);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await noticeText(page), before);
    await answer(page, 'save_result', { error: '保存失败' });
    await page.click('#save-as');
    await page.click('#save-menu .save-format[data-format="txt"]');
    await waitText(page, '#notice', /保存失败：无法写入所选位置/);
  });

  test('ANativeSideWithoutTheNewOperationsOffersNoSave', async (t) => {
    const page = await openPage(t);
    await showResult(page, TRANSCRIPT);
    assert.equal(await visible(page, '#save-as'), false);
    await page.keyboard.press('Control+s');
    assert.equal(await visible(page, '#save-menu'), false);
  });
});

describe('Wording', () => {
  const counts = [
    { text: '', count: '共 0 字' },
    { text: TRANSCRIPT, count: '共 31 字' },
    { text: 'Hello world, it’s a well-known test.', count: '共 6 词' },
    { text: '我们讨论 API 设计，2024 年上线。', count: '共 9 字 · 1 词' },
    { text: 'Meeting on 17 May 2024', count: '共 5 词' },
  ];
  test('CountsChineseByCharacterAndLatinScriptByWord', async (t) => {
    const page = await openPage(t);
    for (const { text: shown, count } of counts) {
      await showResult(page, shown);
      assert.equal(await text(page, '#count'), count, shown);
    }
  });

  test('ALongFileNameKeepsItsExtensionInView', async (t) => {
    const page = await openPage(t, { jobs: true });
    const name = `${'很长的会议录音文件名'.repeat(6)}.flac`;
    await startJob(page, 1, `/home/用户/${name}`);
    for (const selector of ['#file-name', '#result-meta .name']) {
      const shape = await page.evaluate((s) => {
        const label = document.querySelector(s);
        const head = label.querySelector('.name-head');
        const tail = label.querySelector('.name-tail');
        const box = label.parentElement.getBoundingClientRect();
        const end = tail.getBoundingClientRect();
        return {
          whole: label.textContent,
          tail: tail.textContent,
          cut: head.scrollWidth > head.clientWidth,
          tailInside: end.left >= box.left && end.right <= box.right + 0.5,
          ellipsis: getComputedStyle(head).textOverflow,
        };
      }, selector);
      assert.deepEqual(shape, { whole: name, tail: '议录音文件名.flac', cut: true, tailInside: true, ellipsis: 'ellipsis' }, selector);
    }
    await shoot(page, 'long-name');
  });
});

describe('Hooks', () => {
  test('UseFileMakesThePathReadyToStart', async (t) => {
    const page = await openPage(t, { jobs: true });
    await page.evaluate((p) => app.useFile(p), LONG_PATH);
    assert.equal(await text(page, '#file-name'), 'long.wav');
    assert.equal(await disabled(page, '#start'), false);
    await page.click('#start');
    assert.deepEqual(await callsOf(page, 'start_transfer'), [[LONG_PATH]]);
  });

  test('NotifyShowsTextAsTextOfEitherKind', async (t) => {
    const page = await openPage(t);
    for (const kind of ['error', 'info']) {
      await page.evaluate((k) => app.notify(k, '<b>不是标记</b>'), kind);
      assert.equal(await noticeKind(page), kind);
      assert.equal(await noticeText(page), '<b>不是标记</b>');
    }
    assert.equal(await page.locator('#notice b').count(), 0);
  });

  test('TextsFromTheServiceNeverBecomeMarkup', async (t) => {
    const page = await openPage(t, { jobs: true });
    const markup = '<img src=x id=injected>';
    await startJob(page, 1, `/tmp/${markup}.wav`);
    await endJob(page, 1, { result: { text: markup, sentences: [{ bg: 0, ed: 1, text: markup }] } });
    await page.waitForFunction((m) => document.getElementById('transcript').value === m, markup);
    await page.click('#by-sentence');
    assert.equal(await page.locator('#injected').count(), 0);
    assert.match(await text(page, '#result-meta'), /<img src=x id=injected>\.wav/);
  });
});
