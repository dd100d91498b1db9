// The page inside a stand-in for the window shell's bridge: polling,
// commands, the toast, the code box and the Help sheet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, clean, screenOf, visibleText, textOf, waitScreen, shoot, SITE, PHONE } from './browser.mjs';

const { open } = useBrowser();

// A stand-in for the window shell's bridge whose state the test sets.
const FAKE_SHELL = {
  arg: null,
  script: (options) => {
    if (options && options.hidden) {
      window.__hidden = true;
      Object.defineProperty(Document.prototype, 'hidden', { get: () => window.__hidden, configurable: true });
    }
    window.__calls = [];
    window.__rejects = {};
    window.__certs = [];
    window.__state = {
      version: '0.1.11', apiError: null,
      signIn: { state: 'signedOut', email: null, message: null, phoneNumbers: [], codeSentBySms: false },
      rememberedAppleId: null, devices: [], jobs: [], usbDriver: 'ok',
      velto: { account: 'mia@example.com', autoUpdate: true, startWithComputer: true, updater: {} },
      connect: { state: 'idle', code: null, message: null },
    };
    window.__ZOZEVADIR_SHELL__ = {
      core: {
        invoke(command, args) {
          window.__calls.push([command, args]);
          if (window.__rejects[command]) return Promise.reject(window.__rejects[command]);
          if (command === 'get_state') {
            const copy = JSON.parse(JSON.stringify(window.__state));
            if (window.__slow) return new Promise((resolve) => setTimeout(() => resolve(copy), window.__slow));
            return Promise.resolve(copy);
          }
          if (command === 'list_certificates') return Promise.resolve(window.__certs);
          return Promise.resolve(null);
        },
      },
    };
  },
};
const setState = (page, patch) => page.evaluate((p) => Object.assign(window.__state, p), patch);
const callsOf = (page, command) => page.evaluate((c) => window.__calls.filter((x) => x[0] === c).map((x) => x[1]), command);
const signedIn = { state: 'signedIn', email: 'mia@example.com', message: null, phoneNumbers: [], codeSentBySms: false };
const iphone = (over) => ({
  udid: '00008120-001C4D2A0E91801E', name: "Mia's iPhone", productType: 'iPhone17,1', connection: 'usb',
  trusted: true, trustLost: false, developerModeRequired: true, developerModeEnabled: true, ...over,
});

test('inside the window shell the preview stays off and the page talks to the core', async () => {
  const o = await open('?preview=devmode', { shell: FAKE_SHELL });
  const { page } = o;
  await setState(page, { rememberedAppleId: 'mia@example.com' });
  await waitScreen(page, 'signin');
  assert.equal(await page.evaluate(() => typeof window.__ZOZEVADIR_PREVIEW__), 'undefined');
  await page.waitForFunction(() => document.getElementById('email').value === 'mia@example.com');
  await page.evaluate(() => { window.__rejects.sign_in = 'That Apple ID email or password is not right, so check both and try again.'; });
  await page.fill('#email', 'mia@example.com');
  await page.fill('#password', 'secret');
  await page.click('button[form="signin-form"]');
  await page.waitForSelector('#notice:not([hidden])');
  assert.equal(await page.locator('#notice .toast-text').innerText(),
    'That Apple ID email or password is not right, so check both and try again.');
  assert.equal(await page.inputValue('#password'), '');
  assert.deepEqual(await callsOf(page, 'sign_in'), [{ email: 'mia@example.com', password: 'secret', remember: true }]);
  assert.deepEqual(await callsOf(page, 'set_status_line'), [{ line: 'Sign in with Apple' }]);

  // Outside texts go in as text, never as markup.
  const markup = '<img src="x" id="injected"> Mac';
  await setState(page, { computerName: markup, velto: { account: null, autoUpdate: true, startWithComputer: true, updater: {} } });
  await waitScreen(page, 'welcome');
  await page.click('#welcome-start');
  await waitScreen(page, 'connect');
  assert.equal(await textOf(page, 'connect-computer'), markup);
  assert.equal(await page.locator('#injected').count(), 0);
  assert.deepEqual((await callsOf(page, 'set_status_line')).map((c) => c.line),
    ['Sign in with Apple', "Let's get your apps on your iPhone", 'Link your Velto account']);
  await clean(o);
  await page.close();
});

test('a found phone holds the plug screen, then the page moves on', async (t) => {
  // Only the test moves the page's time, so a busy machine cannot end the hold early.
  const o = await open('', { shell: FAKE_SHELL, paused: true });
  const { page } = o;
  t.after(() => page.clock.resume().catch(() => {}));
  await setState(page, { signIn: signedIn });
  await page.clock.runFor(1600);
  await waitScreen(page, 'plug');
  await setState(page, { devices: [iphone({ trusted: false, developerModeEnabled: null, name: '' })] });
  await page.clock.runFor(1600);
  // The answer lands a moment after the poll: wait for it, not for a time.
  await page.waitForSelector('#plug-found', { state: 'visible', timeout: 30000 });
  assert.equal(await screenOf(page), 'plug');
  assert.equal(await textOf(page, 'plug-found-name'), 'Found your iPhone');
  assert.equal(await page.locator('#plug-waiting').isVisible(), false);
  await page.clock.runFor(2000);
  await waitScreen(page, 'trust');
  assert.equal(await textOf(page, 'trust-lead'), 'Unlock it first.');
  await page.clock.runFor(3200);
  assert.equal(await screenOf(page), 'trust', 'no second hold');
  await clean(o);
  await page.close();
});

test('a hidden window is asked only while something runs', async (t) => {
  // Only the test moves the page's time, so the count of polls is exact.
  const o = await open('', { shell: { ...FAKE_SHELL, arg: { hidden: true } }, paused: true });
  const { page } = o;
  t.after(() => page.clock.resume().catch(() => {}));
  const asked = async () => (await callsOf(page, 'get_state')).length;
  await page.clock.runFor(100);
  assert.equal(await asked(), 1, 'asked once at start');
  await page.clock.runFor(6000);
  assert.equal(await asked(), 1, 'hidden and idle: not asked');
  await setState(page, { jobs: [{ id: 'j', state: 'downloading', deviceUdid: null, appName: 'Habit' }] });
  await page.evaluate(() => { window.__hidden = false; });
  await page.clock.runFor(1600);
  await page.evaluate(() => { window.__hidden = true; });
  const before = await asked();
  await page.clock.runFor(4600);
  assert.equal(await asked(), before + 3, 'a job downloading: asked every 1,500 ms');
  await setState(page, { jobs: [], signIn: { ...signedIn, state: 'signingIn' } });
  await page.clock.runFor(1600);
  const signing = await asked();
  await page.clock.runFor(3100);
  assert.equal(await asked(), signing + 2, 'a sign-in under way: asked');
  await clean(o);
  await page.close();
});

test('two refreshes within one call ask the core once', async (t) => {
  const o = await open('', { shell: FAKE_SHELL, paused: true });
  const { page } = o;
  t.after(() => page.clock.resume().catch(() => {}));
  await setState(page, { signIn: signedIn });
  await page.clock.runFor(1600);
  await waitScreen(page, 'plug');
  await page.evaluate(() => { window.__slow = 1000; });
  const before = (await callsOf(page, 'get_state')).length;
  await page.evaluate(() => { document.getElementById('signout').click(); document.getElementById('signout').click(); });
  await page.clock.runFor(900);
  assert.equal((await callsOf(page, 'sign_out')).length, 2);
  assert.equal((await callsOf(page, 'get_state')).length, before + 1);
  await clean(o);
  await page.close();
});

test('the toast stays as long as its words ask, and while the pointer rests on it', async (t) => {
  const o = await open('', { shell: FAKE_SHELL, clock: true, reducedMotion: true });
  const { page } = o;
  await setState(page, { signIn: signedIn, velto: { account: null, autoUpdate: true, startWithComputer: true, updater: {} } });
  await page.clock.runFor(1600);
  await waitScreen(page, 'welcome');
  await page.click('#welcome-start');
  await waitScreen(page, 'connect');
  // From here only the test moves the clock, so a slow machine cannot let a
  // toast's time run out between two steps. The clock is the whole context's.
  t.after(() => page.clock.resume().catch(() => {}));
  for (let tries = 0; ; tries++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 500);
      break;
    } catch (e) {
      // The running clock passed the mark first: try again from its new time.
      if (tries >= 5) throw e;
    }
  }
  const toast = page.locator('#notice');
  // Lengths count characters: 120 faces stay as long as 120 letters.
  for (const [text, stays] of [['x'.repeat(50), 6000], ['x'.repeat(120), 7200], ['\u{1F600}'.repeat(120), 7200], ['x'.repeat(200), 9000]]) {
    const length = [...text].length;
    await page.evaluate((t) => { window.__rejects.connect_velto = t; }, text);
    await page.click('#connect-primary');
    await page.waitForSelector('#notice:not([hidden])');
    await page.clock.runFor(stays - 100);
    assert.equal(await toast.isVisible(), true, `${length} characters still up`);
    await page.clock.runFor(200);
    assert.equal(await toast.isVisible(), false, `${length} characters gone after ${stays} ms`);
  }
  await page.click('#connect-primary');
  await page.waitForSelector('#notice:not([hidden])');
  await toast.hover();
  await page.clock.runFor(20000);
  assert.equal(await toast.isVisible(), true, 'held under the pointer');
  await page.mouse.move(5, 5);
  await page.clock.runFor(2400);
  assert.equal(await toast.isVisible(), true);
  await page.clock.runFor(200);
  assert.equal(await toast.isVisible(), false, 'gone 2,500 ms after the pointer left');
  await page.clock.resume();
  await clean(o);
  await page.close();
});

test('the code box, the toast and the Help sheet', async () => {
  const o = await open('', { shell: FAKE_SHELL, reducedMotion: true });
  const { page } = o;
  await setState(page, {
    signIn: { state: 'needsCode', email: 'mia@example.com', message: null, codeSentBySms: false,
      phoneNumbers: [{ id: 2, number: '+49 ••• •• 42' }] },
  });
  await page.waitForFunction(() => document.body.dataset.screen === 'code');
  assert.equal(await page.locator('#phones .chip').innerText(), 'Text +49 ••• •• 42');
  await page.click('#phones .chip');
  await page.fill('#code', '123 456');
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'submit_code'));
  assert.deepEqual(await callsOf(page, 'submit_code'), [{ code: '123456' }]);
  assert.deepEqual(await callsOf(page, 'send_code_by_sms'), [{ phoneId: 2 }]);
  assert.equal(await page.inputValue('#code'), '');
  await page.fill('#code', '123456');
  await page.waitForFunction(() => window.__calls.filter((c) => c[0] === 'submit_code').length === 2);
  await page.fill('#code', '12');
  await page.evaluate(() => { window.__rejects.submit_code = 'Enter the 6-digit code.'; });
  await page.click('button[form="code-form"]');
  await page.waitForSelector('#notice:not([hidden])');
  assert.equal(await page.locator('#notice .toast-text').innerText(), 'Enter the 6-digit code.');
  assert.deepEqual((await callsOf(page, 'submit_code')).at(-1), { code: '12' });
  await setState(page, { signIn: { ...signedIn } });

  await page.click('#help-open');
  await page.waitForSelector('#sheet:not([hidden])');
  assert.equal(await page.evaluate(() => document.body.classList.contains('sheet-open')), true);
  assert.equal(await page.evaluate(() => document.getElementById('sheet').contains(document.activeElement)), true);
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.getElementById('sheet').contains(document.activeElement)), true);
  }
  await page.waitForFunction(() => !document.getElementById('signed-in').hidden);
  await shoot(page, 'help-sheet');
  assert.equal(await textOf(page, 'signed-in-email'), 'mia@example.com');
  assert.equal(await textOf(page, 'avatar'), 'M');
  assert.equal(await textOf(page, 'velto-email'), 'mia@example.com');
  assert.equal(await textOf(page, 'auto-update-note'),
    'New versions install while Zozevadir is open and your iPhone is on the same Wi-Fi.');
  await page.click('label[for="auto-update"]');
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'set_auto_update'));
  assert.deepEqual(await callsOf(page, 'set_auto_update'), [{ on: false }]);

  await page.evaluate(() => {
    window.__certs = [{ machineName: '<i>Mac</i>', madeByZozevadir: true, serialNumber: 'AB12' }, { machineName: '', madeByZozevadir: false }];
  });
  await page.click('#advanced summary');
  await page.click('#load-certs');
  await page.waitForSelector('#certs .cert');
  assert.deepEqual(await page.locator('#certs .cert-text').allInnerTexts(), ['<i>Mac</i>\nMade by Zozevadir', 'Certificate\nMade elsewhere']);
  assert.equal(await page.locator('#certs .chip').count(), 1);
  page.once('dialog', (d) => d.accept());
  await page.click('#certs .chip');
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'revoke_certificate'));
  assert.deepEqual(await callsOf(page, 'revoke_certificate'), [{ serialNumber: 'AB12' }]);
  await page.evaluate(() => { window.__rejects.list_certificates = 'Zozevadir could not reach Apple.'; });
  await page.click('#load-certs');
  await page.waitForSelector('#certs .list-line.bad');
  assert.equal(await page.locator('#certs').innerText(), 'Zozevadir could not reach Apple.');

  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#sheet').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'help-open');
  await clean(o);
  await page.close();
});
