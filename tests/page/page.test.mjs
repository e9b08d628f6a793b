// The page in headless Chromium against a fake bridge.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  AUDIO_PATH,
  SHOTS,
  TRANSCRIPT,
  TRANSCRIPT_CHARACTERS,
  answer,
  assertFits,
  callsOf,
  chooseAudio,
  noticeKind,
  noticeText,
  openPage,
  run,
  showResult,
} from './harness.mjs';

// Walks the tab order from the top of the window, noting each focused
// control and whether its focus ring is drawn.
async function tabOrder(page, steps) {
  await page.mouse.click(4, 4);
  const order = [];
  for (let i = 0; i < steps; i++) {
    await page.keyboard.press('Tab');
    order.push(
      await page.evaluate(() => {
        const focused = document.activeElement;
        return { id: focused.id, ring: getComputedStyle(focused).outlineStyle };
      })
    );
  }
  return order;
}

const ids = (order) => order.map((step) => step.id);

describe('App', () => {
  test('DefinesTheSixMembersTheNativeSideDrives', async (t) => {
    const page = await openPage(t);
    const members = await page.evaluate(() => {
      const loading = Object.getOwnPropertyDescriptor(window.app, 'loading');
      return {
        loading: typeof loading.set === 'function' && typeof loading.get === 'function',
        functions: ['starterror', 'openError', 'setData', 'transferError', 'openSuccess'].map(
          (name) => typeof window.app[name]
        ),
      };
    });
    assert.deepEqual(members, { loading: true, functions: Array(5).fill('function') });
  });

  test('LoadingShowsAndHidesTheBusyStateWithAMovingElapsedTime', async (t) => {
    const page = await openPage(t, { fakeClock: true });
    assert.equal(await page.locator('#busy').isVisible(), false);

    await run(page, 'app.loading=true;');
    assert.equal(await page.evaluate(() => app.loading), true);
    assert.equal(await page.locator('#busy').isVisible(), true);
    assert.equal(await page.locator('#result').getAttribute('aria-busy'), 'true');
    const before = await page.locator('#elapsed').textContent();
    await page.clock.runFor(65_000);
    const later = await page.locator('#elapsed').textContent();
    assert.notEqual(later, before);
    assert.match(later, /^\d\d:\d\d$/);

    await run(page, 'app.loading=false;');
    assert.equal(await page.evaluate(() => app.loading), false);
    assert.equal(await page.locator('#busy').isVisible(), false);
  });

  test('StartIsDisabledWithNoFileAndWhileBusy', async (t) => {
    const page = await openPage(t);
    assert.equal(await page.locator('#start').isDisabled(), true);
    await chooseAudio(page);
    assert.equal(await page.locator('#start').isDisabled(), false);
    await run(page, 'app.loading=true;');
    assert.equal(await page.locator('#start').isDisabled(), true);
    assert.equal(await page.locator('#stop').isDisabled(), false);
    await run(page, 'app.loading=false;');
    assert.equal(await page.locator('#start').isDisabled(), false);
    assert.equal(await page.locator('#stop').isDisabled(), true);
  });

  test('SetDataFetchesThroughReturnDataAndShowsTextAndCount', async (t) => {
    const page = await openPage(t);
    await answer(page, 'return_data', { value: TRANSCRIPT });
    await run(page, 'app.setData();');
    await page.waitForFunction((text) => document.getElementById('transcript').value === text, TRANSCRIPT);
    assert.deepEqual(await callsOf(page, 'return_data'), [[]]);
    assert.equal(await page.locator('#count').textContent(), `共 ${TRANSCRIPT_CHARACTERS} 字`);
    assert.equal(await page.locator('#transcript').getAttribute('readonly'), '');
    assert.equal(await page.locator('#copy').isDisabled(), false);
  });

  test('AFailedReturnDataShowsANotice', async (t) => {
    const page = await openPage(t);
    await answer(page, 'return_data', { error: 'failed' });
    await run(page, 'app.setData();');
    await page.waitForFunction(() => document.getElementById('notice').dataset.kind === 'error');
    assert.match(await noticeText(page), /无法读取转写结果/);
  });
});

describe('Controls', () => {
  test('SaveCallsApiconfigurationWithAppIdAndSecret', async (t) => {
    const page = await openPage(t);
    await page.fill('#appid', ' 5f8a21 ');
    await page.fill('#secret', 'k"e\\y密钥');
    await page.click('#save');
    await page.waitForFunction(() => document.getElementById('notice').dataset.kind === 'success');
    assert.deepEqual(await callsOf(page, 'apiconfiguration'), [['5f8a21', 'k"e\\y密钥']]);
    assert.match(await noticeText(page), /凭证已保存/);
  });

  test('SaveWithAnEmptyFieldAsksForItBesideTheFormAndCallsNothing', async (t) => {
    const page = await openPage(t);
    await page.fill('#appid', '5f8a21');
    await page.click('#save');
    assert.deepEqual(await callsOf(page, 'apiconfiguration'), []);
    assert.equal(await page.locator('#secret').getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'secret');
    assert.match(await page.locator('#credentials #form-error').textContent(), /请填写密钥/);
    assert.equal(await page.locator('#form-error').isVisible(), true);

    await page.keyboard.type('s');
    assert.equal(await page.locator('#form-error').isVisible(), false);
    assert.equal(await page.locator('#secret').getAttribute('aria-invalid'), null);
  });

  test('AFailedSaveShowsAClearNotice', async (t) => {
    const page = await openPage(t);
    await answer(page, 'apiconfiguration', { error: 'save failed' });
    await page.fill('#appid', '5f8a21');
    await page.fill('#secret', 'secret');
    await page.click('#save');
    await page.waitForFunction(() => document.getElementById('notice').dataset.kind === 'error');
    assert.match(await noticeText(page), /凭证保存失败/);
  });

  test('ShowHideTogglesTheSecret', async (t) => {
    const page = await openPage(t);
    assert.equal(await page.locator('#secret').getAttribute('type'), 'password');
    await page.click('#toggle-secret');
    assert.equal(await page.locator('#secret').getAttribute('type'), 'text');
    assert.equal(await page.locator('#toggle-secret').getAttribute('aria-label'), '隐藏密钥');
    await page.click('#toggle-secret');
    assert.equal(await page.locator('#secret').getAttribute('type'), 'password');
  });

  test('ChooseCallsOpenFileAndShowsNameWithFullPathOnHover', async (t) => {
    const page = await openPage(t);
    await chooseAudio(page);
    assert.deepEqual(await callsOf(page, 'openFile'), [[]]);
    assert.equal(await page.locator('#file-name').textContent(), '第一次会议 2024-05-17.mp3');
    assert.equal(await page.locator('#file').getAttribute('title'), AUDIO_PATH);
  });

  test('ChooseShowsTheNameOfAWindowsPath', async (t) => {
    const page = await openPage(t);
    await chooseAudio(page, 'C:\\Users\\李\\audio.wav');
    assert.equal(await page.locator('#file-name').textContent(), 'audio.wav');
  });

  test('ARejectedOpenFileShowsNoErrorAndKeepsTheChoice', async (t) => {
    const page = await openPage(t);
    await chooseAudio(page);
    await answer(page, 'openFile', { error: 'cancelled' });
    await page.click('#choose');
    await page.waitForFunction(() => window.__fake.callsOf('openFile').length === 2);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await noticeKind(page), null);
    assert.equal(await page.locator('#file').getAttribute('title'), AUDIO_PATH);
    assert.equal(await page.locator('#start').isDisabled(), false);
  });

  test('StartCallsStartTransferWithThePathOnce', async (t) => {
    const page = await openPage(t);
    await chooseAudio(page);
    await page.click('#start');
    await page.click('#start');
    assert.deepEqual(await callsOf(page, 'start_transfer'), [[AUDIO_PATH]]);
    assert.equal(await noticeKind(page), null);
  });

  test('StopCallsStopSearch', async (t) => {
    const page = await openPage(t);
    await chooseAudio(page);
    await page.click('#start');
    await run(page, 'app.loading=true;');
    await page.click('#stop');
    assert.deepEqual(await callsOf(page, 'stop_search'), [[]]);
  });

  test('CopyUsesTheClipboard', async (t) => {
    const page = await openPage(t);
    await showResult(page, TRANSCRIPT);
    await page.click('#copy');
    await page.waitForFunction(() => document.getElementById('notice').textContent.includes('已复制'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), TRANSCRIPT);
  });

  test('CopyFallsBackToSelectionWithoutTheClipboard', async (t) => {
    const page = await openPage(t, { clipboard: false });
    await showResult(page, TRANSCRIPT);
    await page.click('#copy');
    await page.waitForFunction(() => document.getElementById('notice').textContent.includes('复制'));
    assert.deepEqual(await page.evaluate(() => window.__copied), [TRANSCRIPT]);
    assert.match(await noticeText(page), /已复制/);
  });
});

describe('Notices', () => {
  const cases = [
    { statement: 'app.starterror()', kind: 'error', text: /无法开始转写/, result: '' },
    { statement: 'app.openError();', kind: 'error', text: /没有指定音频文件/, result: '' },
    {
      statement: 'app.setData();app.loading=false;app.transferError();',
      kind: 'error',
      text: /转写失败/,
      result: '音频解析错误，请重新上传',
    },
    {
      statement: 'app.setData();app.loading=false;app.openSuccess();',
      kind: 'success',
      text: /转写完成/,
      result: TRANSCRIPT,
    },
  ];
  for (const { statement, kind, text, result } of cases) {
    test(`ShowsInTheLiveRegionAfter ${statement}`, async (t) => {
      const page = await openPage(t);
      await answer(page, 'return_data', { value: result });
      await run(page, 'app.loading=true;');
      await run(page, statement);
      const notice = page.locator('#notice');
      assert.equal(await notice.getAttribute('aria-live'), 'polite');
      assert.equal(await notice.getAttribute('role'), 'status');
      assert.equal(await notice.getAttribute('data-kind'), kind);
      assert.match(await notice.textContent(), text);
      assert.equal(await page.evaluate(() => app.loading), statement === 'app.openError();');
      await page.waitForFunction((r) => document.getElementById('transcript').value === r, result);
    });
  }

  test('StopAfterAStartLeavesBusyAndClearsTheBusyNotice', async (t) => {
    const page = await openPage(t);
    await run(page, 'app.loading=true;');
    assert.equal(await noticeKind(page), 'info');
    await run(page, 'app.loading=false;');
    assert.equal(await noticeKind(page), null);
  });

  test('WithoutTheBridgeShowsANoticeInsteadOfThrowing', async (t) => {
    const page = await openPage(t, { fakeApi: false });
    assert.match(await noticeText(page), /未连接桌面程序/);
    await page.fill('#appid', 'a');
    await page.fill('#secret', 'b');
    await page.click('#save');
    await page.evaluate(() => app.setData());
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.match(await noticeText(page), /未连接桌面程序/);
  });
});

describe('Keyboard', () => {
  test('TabReachesEveryControlInOrderWhenIdle', async (t) => {
    const page = await openPage(t);
    await chooseAudio(page);
    await showResult(page, TRANSCRIPT);
    assert.deepEqual(ids(await tabOrder(page, 8)), [
      'appid', 'secret', 'toggle-secret', 'save', 'choose', 'start', 'copy', 'transcript',
    ]);
  });

  test('TabReachesStopWhileBusy', async (t) => {
    const page = await openPage(t);
    await chooseAudio(page);
    await run(page, 'app.loading=true;');
    assert.deepEqual(ids(await tabOrder(page, 6)), [
      'appid', 'secret', 'toggle-secret', 'save', 'choose', 'stop',
    ]);
  });

  test('FocusIsVisibleOnEveryControl', async (t) => {
    const page = await openPage(t);
    await chooseAudio(page);
    await showResult(page, TRANSCRIPT);
    const rings = (await tabOrder(page, 8)).map((step) => step.ring);
    assert.deepEqual(rings, Array(8).fill('solid'));
  });

  test('EnterSubmitsTheCredentialForm', async (t) => {
    const page = await openPage(t);
    await page.focus('#appid');
    await page.keyboard.type('5f8a21');
    await page.keyboard.press('Tab');
    await page.keyboard.type('secret');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.callsOf('apiconfiguration').length === 1);
    assert.deepEqual(await callsOf(page, 'apiconfiguration'), [['5f8a21', 'secret']]);
  });

  test('EveryButtonWorksFromTheKeyboard', async (t) => {
    const page = await openPage(t);
    await answer(page, 'openFile', { value: AUDIO_PATH });
    await page.focus('#toggle-secret');
    await page.keyboard.press('Space');
    assert.equal(await page.locator('#secret').getAttribute('type'), 'text');

    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('start').disabled);

    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.deepEqual(await callsOf(page, 'start_transfer'), [[AUDIO_PATH]]);

    // The native side answers a start with the busy statement; focus moves on to stop.
    await run(page, 'app.loading=true;');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'stop');
    await page.keyboard.press('Enter');
    assert.deepEqual(await callsOf(page, 'stop_search'), [[]]);
    await run(page, 'app.loading=false;');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'start');

    await showResult(page, TRANSCRIPT);
    await page.focus('#copy');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('notice').textContent.includes('已复制'));
  });
});

describe('Layout', () => {
  test('FitsTheWindowWithoutScrollBarsInEveryState', async (t) => {
    const page = await openPage(t);
    await assertFits(page);
    await page.screenshot({ path: path.join(SHOTS, 'page-idle-890x620.png') });

    await chooseAudio(page, `/home/用户/${'很长的文件夹名称/'.repeat(12)}${'长文件名'.repeat(20)}.flac`);
    await run(page, 'app.loading=true;');
    await assertFits(page);
    await page.screenshot({ path: path.join(SHOTS, 'page-busy-890x620.png') });

    await run(page, 'app.starterror()');
    await assertFits(page);
    await page.screenshot({ path: path.join(SHOTS, 'page-error-890x620.png') });

    await showResult(page, `${TRANSCRIPT}\n`.repeat(200));
    await assertFits(page);
    await page.screenshot({ path: path.join(SHOTS, 'page-done-890x620.png') });
  });
});
