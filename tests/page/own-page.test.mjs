// The page as its own guard, and dropping onto it, in headless Chromium
// against the fake bridge.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const STATIC = path.join(HERE, '..', '..', 'static');
const FAKE_API = path.join(HERE, 'fake-api.js');
const SHOTS = process.env.RUVASTO_PAGE_SHOTS || os.tmpdir();

// Markup and script that must only ever be shown as text.
const HOSTILE = '<img src=x onerror="window.__ran=\'img\'"></textarea><script>window.__ran=\'script\'</script>';
const HOSTILE_PATH = `/home/u/${HOSTILE.replace(/\//g, '_')}.mp3`;

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    // The page's parts are modules, which a file page loads only with the first.
    args: [
      '--allow-file-access-from-files',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
    ],
  });
});

after(async () => {
  await browser?.close();
});

// How Chromium names a request its content policy stopped, by version.
const BLOCKED_BY_POLICY = ['csp', 'net::ERR_BLOCKED_BY_CSP'];

// The page in a fresh context with the fake bridge. Script errors fail the
// test; so does any request beyond the local files that the policy let go.
async function open(t, pageUrl = pathToFileURL(path.join(STATIC, 'index.html')).href) {
  const context = await browser.newContext({ viewport: { width: 890, height: 620 } });
  const page = await context.newPage();
  const problems = [];
  const local = (request) => request.url().startsWith('file:');
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfinished', (request) => {
    if (!local(request)) problems.push(`request: ${request.url()}`);
  });
  page.on('requestfailed', (request) => {
    if (!local(request) && !BLOCKED_BY_POLICY.includes(request.failure()?.errorText))
      problems.push(`request: ${request.url()} ${request.failure()?.errorText}`);
  });
  await page.addInitScript({ path: FAKE_API });
  await page.goto(pageUrl);
  t.after(async () => {
    await context.close();
    assert.deepEqual(problems, []);
  });
  return page;
}

// The statement the program runs when a file is dropped.
const fileDropped = (page, file) =>
  page.evaluate(`window.app && app.fileDropped && app.fileDropped(${JSON.stringify(file)})`);

// Fires a drag event at the page as the engine would, carrying `files`
// (names) or, with none, a plain text.
function drag(page, type, files) {
  return page.evaluate(
    ([eventType, names]) => {
      const transfer = new DataTransfer();
      if (names.length === 0) transfer.setData('text/plain', 'https://example.com/talk.mp3');
      for (const name of names) transfer.items.add(new File(['ID3'], name, { type: 'audio/mpeg' }));
      const event = new DragEvent(eventType, { bubbles: true, cancelable: true, dataTransfer: transfer });
      document.querySelector('.card').dispatchEvent(event);
      return event.defaultPrevented;
    },
    [type, files]
  );
}

// Shown means covering the page, not merely present.
const zoneShown = (page) =>
  page.evaluate(() => {
    const zone = document.querySelector('.drop-zone');
    const box = zone.getBoundingClientRect();
    return !zone.hidden && box.width > window.innerWidth / 2 && box.height > window.innerHeight / 2;
  });
const notice = (page) =>
  page.evaluate(() => ({
    kind: document.getElementById('notice').dataset.kind || '',
    text: document.getElementById('notice').textContent,
  }));

// Whatever was given as text made no element and ran nothing.
async function assertNothingRan(page) {
  const found = await page.evaluate(() => ({
    ran: window.__ran ?? null,
    images: document.images.length,
    scripts: [...document.scripts].map((script) => script.getAttribute('src')),
  }));
  assert.deepEqual(found, { ran: null, images: 0, scripts: ['main.js'] });
}

describe('Drop', () => {
  test('FileDroppedChoosesTheFileReadyToStart', async (t) => {
    const page = await open(t);
    assert.equal(await page.locator('#start').isDisabled(), true);
    await fileDropped(page, '/home/用户/录音/第一次 "会议".mp3');
    assert.equal(await page.locator('#start').isDisabled(), false);
    assert.equal(await page.locator('#file-name').textContent(), '第一次 "会议".mp3');
    await page.click('#start');
    assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('start_transfer')), [
      ['/home/用户/录音/第一次 "会议".mp3'],
    ]);
  });

  test('TheDropZoneShowsWhileSomethingIsDraggedOverAndHidesAfter', async (t) => {
    const page = await open(t);
    assert.equal(await zoneShown(page), false);
    assert.equal(await drag(page, 'dragenter', ['talk.mp3']), true);
    assert.equal(await zoneShown(page), true);
    await page.screenshot({ path: path.join(SHOTS, 'drop-zone.png') });
    assert.equal(await drag(page, 'dragover', ['talk.mp3']), true, 'the engine would open the file');
    await drag(page, 'dragleave', ['talk.mp3']);
    assert.equal(await zoneShown(page), false);

    await drag(page, 'dragenter', ['talk.mp3']);
    await fileDropped(page, '/home/u/talk.mp3');
    assert.equal(await drag(page, 'drop', ['talk.mp3']), true, 'the engine would open the file');
    assert.equal(await zoneShown(page), false);
    assert.deepEqual(await notice(page), { kind: '', text: '' });
    assert.equal(await page.locator('#file-name').textContent(), 'talk.mp3');
  });

  test('ADropThatChoseNoFileIsRefusedWithANotice', async (t) => {
    const page = await open(t);
    const cases = [
      { files: ['a.mp3', 'b.mp3'], says: /没有能读取的音频文件/ },
      { files: [], says: /只能拖入音频文件/ },
      // The desktop engine shows the page no files even for a single one.
      { files: ['folder-or-file'], says: /只能拖入音频文件/ },
    ];
    for (const { files, says } of cases) {
      await drag(page, 'dragenter', files);
      await drag(page, 'drop', files);
      const shown = await notice(page);
      assert.equal(shown.kind, 'error', files.join());
      assert.match(shown.text, says, files.join());
    }
    assert.equal(await page.locator('#start').isDisabled(), true);
  });
});

describe('TextOnly', () => {
  test('ATranscriptHoldingMarkupShowsAsTextAndRunsNothing', async (t) => {
    const page = await open(t);
    await page.evaluate((text) => (window.__fake.answers.return_data = { value: text }), HOSTILE);
    await page.evaluate('app.setData();app.loading=false;app.openSuccess();');
    await page.waitForFunction((text) => document.getElementById('transcript').value === text, HOSTILE);
    await page.waitForTimeout(200);
    await assertNothingRan(page);
  });

  test('AFileNameHoldingMarkupShowsAsTextAndRunsNothing', async (t) => {
    const page = await open(t);
    await fileDropped(page, HOSTILE_PATH);
    assert.equal(await page.locator('#file-name').textContent(), path.posix.basename(HOSTILE_PATH));
    await page.evaluate((file) => (window.__fake.answers.openFile = { value: file }), `${HOSTILE_PATH}.wav`);
    await page.click('#choose');
    await page.waitForFunction(
      (name) => document.getElementById('file-name').textContent === name,
      `${path.posix.basename(HOSTILE_PATH)}.wav`
    );
    await page.waitForTimeout(200);
    await assertNothingRan(page);
  });

  test('ANoticeHoldingMarkupShowsAsText', async (t) => {
    const page = await open(t);
    await page.evaluate((text) => app.notify('error', text), HOSTILE);
    assert.deepEqual(await notice(page), { kind: 'error', text: HOSTILE });
    await page.waitForTimeout(200);
    await assertNothingRan(page);
  });
});

describe('ContentPolicy', () => {
  // A copy of the page with scripts of the test's own in it: an inline one,
  // and one of its own files that tries to build code from text.
  function pageWithTestScripts(t) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ruvasto-policy-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.cpSync(STATIC, dir, { recursive: true });
    fs.writeFileSync(
      path.join(dir, 'probe.js'),
      `const attempt = (build) => { try { return build(); } catch (error) { return error.name; } };
window.__eval = attempt(() => eval('"ran"'));
window.__function = attempt(() => new Function('return "ran"')());`
    );
    const index = path.join(dir, 'index.html');
    const html = fs.readFileSync(index, 'utf8');
    assert.match(html, /<\/body>/);
    fs.writeFileSync(
      index,
      html.replace('</body>', '<script>window.__inline = true;</script><script src="probe.js"></script></body>')
    );
    return pathToFileURL(index).href;
  }

  test('AnInlineScriptAndEvalDoNotRunWhileThePagesOwnFilesDo', async (t) => {
    const page = await open(t, pageWithTestScripts(t));
    await page.waitForFunction(() => window.__eval !== undefined);
    const state = await page.evaluate(() => ({
      inline: window.__inline ?? null,
      eval: window.__eval,
      function: window.__function,
      app: typeof window.app,
      fileDropped: typeof window.app.fileDropped,
      styled: getComputedStyle(document.querySelector('.topbar')).display,
    }));
    assert.deepEqual(state, {
      inline: null,
      eval: 'EvalError',
      function: 'EvalError',
      app: 'object',
      fileDropped: 'function',
      styled: 'flex',
    });
  });

  test('ThePolicyRefusesAddedScriptsAndRemoteOrigins', async (t) => {
    const page = await open(t);
    const outcome = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (event) =>
        violations.push(event.effectiveDirective)
      );
      const added = document.createElement('script');
      added.textContent = 'window.__added = true;';
      document.body.append(added);
      const remote = document.createElement('script');
      remote.src = 'http://127.0.0.1:9/remote.js';
      document.body.append(remote);
      const image = new Image();
      image.src = 'http://127.0.0.1:9/pixel.png';
      document.body.append(image);
      // Recordings come from the program's loopback server only.
      const sound = new Audio('http://192.0.2.1/talk.mp3');
      sound.play().catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 300));
      added.remove();
      remote.remove();
      image.remove();
      sound.removeAttribute('src');
      return { added: window.__added ?? null, violations: [...new Set(violations)].sort() };
    });
    assert.deepEqual(outcome, { added: null, violations: ['img-src', 'media-src', 'script-src-elem'] });
  });
});
