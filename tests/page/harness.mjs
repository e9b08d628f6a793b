// Shared by the page's test files: one headless Chromium per file, a fresh
// context per test, the fake bridge and a few helpers.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  // The page's parts are modules, which a file page may load only with this,
  // as the program's own view allows them.
  '--allow-file-access-from-files',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const WINDOW = { width: 890, height: 620 };
const HERE = path.dirname(fileURLToPath(import.meta.url));
const PAGE_URL = pathToFileURL(path.join(HERE, '..', '..', 'static', 'index.html')).href;
const FAKE_API = path.join(HERE, 'fake-api.js');
export const SHOTS = process.env.RUVASTO_PAGE_SHOTS || os.tmpdir();
export const TIME_ZONE = 'Asia/Shanghai';

export const AUDIO_PATH = '/home/用户/录音/第一次会议 2024-05-17.mp3';
export const TRANSCRIPT = '大家好，今天的会议主要讨论三件事。\n第一，预算。"引号"与\\反斜杠也要原样显示。';
// Its Chinese characters, without punctuation, quotes and the line break.
export const TRANSCRIPT_CHARACTERS = 31;

let browser;

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
});

// Opens the page in a fresh context and fails the test on any script error
// or any request that leaves the local files.
export async function openPage(
  t,
  {
    fakeApi = true,
    clipboard = true,
    fakeClock = false,
    jobs = false,
    library = null,
    queue = false,
    without = [],
    credentials = null,
    // The page's policy lets media come only from the program's loopback
    // server; the player's tests play a blob instead.
    bypassCSP = false,
    language = null,
    holdLanguage = false,
  } = {}
) {
  const context = await browser.newContext({
    bypassCSP,
    viewport: WINDOW,
    deviceScaleFactor: 1,
    timezoneId: TIME_ZONE,
  });
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('request', (request) => {
    // A blob is the page's own bytes.
    if (!/^(file|blob):/.test(request.url())) problems.push(`remote request: ${request.url()}`);
  });
  if (jobs) {
    await page.addInitScript((w) => Object.assign(window, { __fakeJobs: true, __fakeWithout: w }), without);
  }
  if (library) await page.addInitScript(() => Object.assign(window, { __fakeLibrary: true }));
  if (queue) await page.addInitScript(() => Object.assign(window, { __fakeQueue: true }));
  if (language) await page.addInitScript((l) => Object.assign(window, { __fakeLanguage: l }), language);
  if (holdLanguage) await page.addInitScript(() => Object.assign(window, { __fakeLanguageHeld: true }));
  if (fakeApi) await page.addInitScript({ path: FAKE_API });
  if (library) await page.addInitScript((l) => Object.assign(window.__fake.library, l), library);
  if (credentials) {
    await page.addInitScript((c) => Object.assign(window.__fake.credentials, c), credentials);
  }
  if (!clipboard) {
    await page.addInitScript(() => {
      Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
      window.__copied = [];
      const execCommand = document.execCommand.bind(document);
      document.execCommand = (command, ...rest) => {
        const area = document.activeElement;
        window.__copied.push(
          command === 'copy' ? area.value.slice(area.selectionStart, area.selectionEnd) : command
        );
        return execCommand(command, ...rest);
      };
    });
  }
  if (fakeClock) await page.clock.install();
  await page.goto(PAGE_URL);
  t.after(async () => {
    await context.close();
    assert.deepEqual(problems, []);
  });
  return page;
}

export const run = (page, statement) => page.evaluate(statement);
export const callsOf = (page, name) => page.evaluate((n) => window.__fake.callsOf(n), name);
export const answer = (page, name, planned) =>
  page.evaluate(([n, p]) => (window.__fake.answers[n] = p), [name, planned]);
export const noticeText = (page) => page.locator('#notice').textContent();
export const noticeKind = (page) => page.locator('#notice').getAttribute('data-kind');

export async function chooseAudio(page, file = AUDIO_PATH) {
  await answer(page, 'openFile', { value: file });
  await page.click('#choose');
  await page.waitForFunction(() => !document.getElementById('start').disabled);
}

export async function showResult(page, text) {
  await answer(page, 'return_data', { value: text });
  await run(page, 'app.setData();app.loading=false;app.openSuccess();');
  await page.waitForFunction((t) => document.getElementById('transcript').value === t, text);
}

export async function assertFits(page) {
  const size = await page.evaluate(() => ({
    width: document.documentElement.scrollWidth,
    height: document.documentElement.scrollHeight,
    viewWidth: window.innerWidth,
    viewHeight: window.innerHeight,
    clipped: [...document.querySelectorAll('.card, .side, .layout')]
      .filter((el) => el.scrollHeight > el.clientHeight || el.scrollWidth > el.clientWidth)
      .map((el) => el.className),
  }));
  assert.ok(size.width <= size.viewWidth, `page is ${size.width} px wide`);
  assert.ok(size.height <= size.viewHeight, `page is ${size.height} px high`);
  assert.deepEqual(size.clipped, []);
}

// The rows a sentence list has drawn, one line each.
export const sentenceRows = (page, list) =>
  page.evaluate((l) => [...document.querySelectorAll(`${l} .sentence`)].map((row) => row.textContent).join('\n'), list);

// Adds a job to the fake status list, or changes the one with that id.
// Library job 1 holds `count` sentences, 第 1 句。 to 第 count 句。, two seconds apart.
export const keepNumberedSentences = (page, count) =>
  page.evaluate((n) => {
    const sentences = Array.from({ length: n }, (_, i) => ({ bg: i * 2000, ed: i * 2000 + 1500, text: `第 ${i + 1} 句。` }));
    window.__fake.library.texts[1] = { text: sentences.map((s) => s.text).join(''), sentences };
  }, count);
export const putJob = (page, fields) => page.evaluate((f) => window.__fake.putJob(f), fields);

export async function shoot(page, name) {
  await assertFits(page);
  const file = path.join(SHOTS, `page-${name}-890x620.png`);
  await page.screenshot({ path: file });
  return file;
}
