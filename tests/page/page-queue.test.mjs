// The queue of many files over the fake bridge: choosing or dropping several
// files queues them, the waiting ones list with a way out, the running one
// shows its progress on top, and each that ends joins the history.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, callsOf, noticeText, openPage, putJob, run, shoot } from './harness.mjs';

const FOLDER = '/home/用户/录音';
const paths = (...names) => names.map((name) => `${FOLDER}/${name}`);
const THREE = paths('第一次访谈.mp3', '第二次访谈.wav', 'interview-3.m4a');

const rowFiles = (page) => page.locator('.queue-row .queue-name').allTextContents();
const text = (page, selector) => page.locator(selector).textContent();

async function openQueue(t, options = {}) {
  return openPage(t, { jobs: true, library: { jobs: [] }, queue: true, ...options });
}

async function chooseSeveral(page, chosen) {
  await answer(page, 'openFiles', { value: JSON.stringify(chosen) });
  await page.click('#choose');
}

async function waitForRows(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('.queue-row').length === n, count);
}

describe('Queue', () => {
  test('ChoosingSeveralFilesQueuesThemAndListsThemWaiting', async (t) => {
    const page = await openQueue(t);
    assert.equal(await page.locator('#queue').isVisible(), false);
    await chooseSeveral(page, THREE);
    await waitForRows(page, 3);
    assert.deepEqual(await callsOf(page, 'enqueue'), [[JSON.stringify(THREE)]]);
    assert.deepEqual(await rowFiles(page), ['第一次访谈.mp3', '第二次访谈.wav', 'interview-3.m4a']);
    assert.deepEqual(await page.locator('.queue-row .queue-state').allTextContents(), ['等待中', '等待中', '等待中']);
    assert.equal(await text(page, '.queue-counts'), '等待 3 个');
    assert.equal(await noticeText(page), '已加入队列：3 个文件，将依次转写。');
    assert.deepEqual(await callsOf(page, 'openFile'), []);
    await shoot(page, 'queue-waiting');
  });

  test('ChoosingOneFileStillChoosesItForStarting', async (t) => {
    const page = await openQueue(t);
    await chooseSeveral(page, THREE.slice(0, 1));
    await page.waitForFunction(() => document.getElementById('file-name').textContent === '第一次访谈.mp3');
    assert.deepEqual(await callsOf(page, 'enqueue'), []);
    assert.equal(await page.locator('#start').isDisabled(), false);
  });

  test('ACancelledDialogQueuesNothingAndSaysNothing', async (t) => {
    const page = await openQueue(t);
    await page.click('#choose');
    await page.waitForFunction(() => window.__fake.callsOf('openFiles').length === 1);
    await page.waitForTimeout(100);
    assert.deepEqual(await callsOf(page, 'enqueue'), []);
    assert.equal(await noticeText(page), '');
  });

  test('TheRunningJobShowsOnTopAndEachThatEndsJoinsTheHistory', async (t) => {
    const page = await openQueue(t);
    await chooseSeveral(page, THREE);
    await waitForRows(page, 3);
    const infoCalls = (await callsOf(page, 'library_info')).length;
    const first = await page.evaluate(() => window.__fake.startNext({ bytes: 1000, bytes_sent: 400 }));
    await page.waitForFunction(() => !document.querySelector('.queue-current').hidden);
    await waitForRows(page, 2);
    assert.equal(await text(page, '.queue-current .queue-name'), '第一次访谈.mp3');
    assert.equal(await text(page, '.queue-current .queue-stage'), '正在上传');
    assert.equal(await text(page, '.queue-current .queue-figure'), '40%');
    assert.equal(await text(page, '#status-idle'), '正在转写队列');
    await shoot(page, 'queue-running');

    // The first ends and the second starts: one more in the history.
    await page.evaluate((id) => {
      window.__fake.library.jobs.unshift({ id, file: '第一次访谈.mp3', path: '', created: Date.now(), outcome: 'completed', cause: null });
      window.__fake.putJob({ id, ended: Date.now(), stage: 'ended', outcome: 'completed' });
      window.__fake.startNext({ stage: 'processing', polls: 2 });
    }, first);
    await page.waitForFunction(() => document.querySelector('.queue-current .queue-name').textContent === '第二次访谈.wav');
    await waitForRows(page, 1);
    assert.equal(await text(page, '.queue-counts'), '等待 1 个 · 已完成 1 个');
    assert.equal(await text(page, '.queue-current .queue-figure'), '已查询 2 次');
    await page.waitForFunction(() => document.getElementById('history-count').textContent === '(1)');
    assert.ok((await callsOf(page, 'library_info')).length > infoCalls);
    // The transcription view's own progress stays with the page's own jobs.
    assert.equal(await page.locator('#progress').isVisible(), false);
    assert.equal(await page.locator('#busy').isVisible(), false);
  });

  test('APushForTheRunningJobAsksForTheStatusOnce', async (t) => {
    const page = await openQueue(t);
    await chooseSeveral(page, THREE);
    await waitForRows(page, 3);
    // The service is not due for a while: nothing asks on its own meanwhile.
    const first = await page.evaluate(() => window.__fake.startNext({ stage: 'processing', next_poll: Date.now() + 60_000 }));
    await page.waitForFunction(() => !document.querySelector('.queue-current').hidden);
    await page.waitForTimeout(300);
    const before = (await callsOf(page, 'transfer_status')).length;
    await run(page, `app.jobChanged(${first});`);
    await page.waitForFunction((n) => window.__fake.callsOf('transfer_status').length > n, before);
    await page.waitForTimeout(400);
    assert.equal((await callsOf(page, 'transfer_status')).length - before, 1);
  });

  test('RemovingAWaitingFileTakesItOutOfTheQueue', async (t) => {
    const page = await openQueue(t);
    await chooseSeveral(page, THREE);
    await waitForRows(page, 3);
    await page.click('.queue-row >> nth=1 >> .queue-remove');
    await waitForRows(page, 2);
    const [[id]] = await callsOf(page, 'library_delete');
    assert.equal(id, '101');
    assert.deepEqual(await rowFiles(page), ['第一次访谈.mp3', 'interview-3.m4a']);
    assert.equal(await page.locator('.queue-row >> nth=0 >> .queue-remove').getAttribute('aria-label'), '把 第一次访谈.mp3 移出队列');
  });

  test('DroppingSeveralFilesQueuesTheAudioAmongThem', async (t) => {
    const page = await openQueue(t);
    await run(page, `app.filesDropped(${JSON.stringify([...THREE.slice(0, 2), `${FOLDER}/notes.txt`])})`);
    await waitForRows(page, 2);
    assert.deepEqual(await callsOf(page, 'enqueue'), [[JSON.stringify(THREE.slice(0, 2))]]);
    assert.equal(await noticeText(page), '已加入队列：2 个文件，将依次转写。已跳过 1 个不是音频的文件。');
  });

  // The page sets up its queue once it knows its language; a drop before that waits for it.
  test('FilesDroppedBeforeTheQueueIsSetUpAreQueuedOnceItIs', async (t) => {
    const page = await openQueue(t, { language: 'zh', holdLanguage: true });
    await page.waitForFunction(() => typeof window.__releaseLanguage === 'function');
    await run(page, `app.filesDropped(${JSON.stringify(THREE)})`);
    await page.evaluate(() => window.__releaseLanguage());
    await waitForRows(page, 3);
    assert.deepEqual(await callsOf(page, 'enqueue'), [[JSON.stringify(THREE)]]);
    assert.equal(await noticeText(page), '已加入队列：3 个文件，将依次转写。');
  });

  test('WithoutCredentialsTheQueueSaysWhatToDo', async (t) => {
    const page = await openQueue(t, { credentials: { appid: '', has_secret: false, source: 'none' } });
    await chooseSeveral(page, THREE);
    await page.waitForFunction(() => document.getElementById('notice').textContent.includes('凭证'));
    assert.equal(await noticeText(page), '需要接口凭证：请先在左侧填写并保存，再加入队列。');
    assert.equal(await page.locator('#queue').isVisible(), false);
  });

  test('AThousandWaitingFilesDrawOnlyTheRowsInView', async (t) => {
    const page = await openQueue(t);
    const many = Array.from({ length: 1000 }, (_, i) => `${FOLDER}/访谈-${i + 1}.mp3`);
    await chooseSeveral(page, many);
    await page.waitForFunction(() => document.querySelector('.queue-counts').textContent === '等待 1000 个');
    const drawn = await page.locator('.queue-row').count();
    assert.ok(drawn > 3 && drawn < 20, `${drawn} rows drawn`);
    await page.locator('.queue-list').evaluate((list) => (list.scrollTop = list.scrollHeight));
    await page.waitForFunction(() =>
      [...document.querySelectorAll('.queue-row .queue-name')].some((name) => name.textContent === '访谈-1000.mp3'));
    const asked = (await callsOf(page, 'queue_list')).map(([offset]) => offset);
    assert.ok(asked.includes('950'), asked.join());
    assert.ok(!asked.includes('500'), 'pages out of view are never asked for');
  });

  test('JobsLeftWaitingByTheLastRunShowAtTheStart', async (t) => {
    const page = await openQueue(t);
    await page.addInitScript((chosen) => {
      chosen.forEach((path, i) =>
        window.__fake.queue.waiting.push({ id: 200 + i, path, file: path.split('/').pop(), bytes: 1, created: 0, stage: 'queued' }));
    }, THREE);
    await page.reload();
    await waitForRows(page, 3);
    assert.equal(await text(page, '.queue-counts'), '等待 3 个');
    assert.deepEqual(await callsOf(page, 'enqueue'), []);
  });
});
