// The page in a real browser: Debian's Chromium, driven by Playwright, against
// the page served on 127.0.0.1 with the shell's Content-Security-Policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from './serve.mjs';
import { breaksRule } from './plain-words.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const UI = process.env.VZ_UI_DIR || path.resolve(HERE, '../../ui');
const FONTS = process.env.VZ_UI_FONT_DIR || '';
const GEN = process.env.VZ_UI_GEN_DIR || '';
const SHOTS = process.env.VZ_UI_SHOT_DIR || mkdtempSync(path.join(tmpdir(), 'vz-ui-shots-'));
const { chromium } = createRequire(path.join(UI, 'package.json'))('playwright-core');

const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const SITE = 'velto.app';
const PHONE = "Mia's iPhone";

let site;
let profile;
let context;

before(async () => {
  site = await serve(path.join(UI, 'src'), FONTS, GEN);
  profile = mkdtempSync(path.join(tmpdir(), 'vz-ui-profile-'));
  mkdirSync(SHOTS, { recursive: true });
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: ARGS, viewport: { width: 480, height: 760 },
  });
});

after(async () => {
  if (context) await context.close();
  if (site) site.server.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// A page that records console errors, page errors and policy violations.
// With `paused`, the page's clock stands still between runFor calls, so only
// the test moves its time (the page's own motions still run in real time).
async function open(query, { clock, paused, reducedMotion, shell } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('requestfailed', (r) => problems.push('request failed: ' + r.url()));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (shell) await page.addInitScript(shell.script, shell.arg);
  await page.emulateMedia({ reducedMotion: reducedMotion ? 'reduce' : 'no-preference' });
  if (clock || paused) {
    const start = Date.now();
    await page.clock.install({ time: start });
    if (paused) await page.clock.pauseAt(start + 1000);
  }
  await page.goto(site.url + query);
  return { page, problems };
}

async function clean({ page, problems }) {
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(problems, [], 'no console error');
  assert.deepEqual(violations, [], 'no policy violation');
}

const screenOf = (page) => page.evaluate(() => document.body.dataset.screen);
const visibleText = (page, sel) => page.locator(`section.screen:not([hidden]):not(.ghost) ${sel}`).first().innerText();
const textOf = (page, id) => page.locator('#' + id).innerText();

async function waitScreen(page, screen) {
  await page.waitForFunction((s) => document.body.dataset.screen === s, screen, { timeout: 30000 });
}

// Lets running transitions settle (real time) before the picture.
async function shoot(page, name) {
  await page.waitForTimeout(500);
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

// scene: screen, title, line, and more checks
const SCENES = {
  welcome: ['welcome', "Let's get your apps\non your iPhone", 'Two minutes, and only once.'],
  connect: ['connect', 'Link your Velto account', `One tap on ${SITE}.`],
  connecting: ['connect', 'Link your Velto account', `One tap on ${SITE}.`],
  signin: ['signin', 'Sign in with Apple', 'A free Apple ID works.'],
  plug: ['plug', 'Connect your iPhone', 'With a cable, just this once.'],
  devmode: ['devmode', 'Allow your own apps', 'Turn on Developer Mode.\nThe guide shows you how.'],
  trust: ['trust', 'Tap Trust on your iPhone', 'Unlock it first.'],
  waiting: ['plug', 'Connect your iPhone', 'With a cable, just this once.'],
  opening: ['allset', 'All set', `${PHONE} is set up.\nInstall your apps from ${SITE}.`],
  done: ['allset', 'All set', `${PHONE} is set up.\nInstall your apps from ${SITE}.`],
  untrusted: ['untrusted', 'Trust your Apple ID once', null],
  allset: ['allset', "You're all set", `Install your apps from ${SITE}.\nYou won't need this window again.`],
  reopen: ['allset', 'All set', `${PHONE} is set up.\nInstall your apps from ${SITE}.`],
  veltoapp: ['allset', 'All set', `${PHONE} is set up.\nInstall your apps from ${SITE}.`],
  quelbo: ['allset', 'All set', `${PHONE} is set up.\nInstall your apps from ${SITE}.`],
};

test('every preview scene shows its screen and words, cleanly', async () => {
  // The scenes `done` and `untrusted` set the page's shared storage, and
  // `allset` stands the shared clock still so its countdown cannot hide it
  // under load; they run one after the other, the rest side by side.
  const shared = ['done', 'untrusted', 'allset'];
  const check = async ([scene, [screen, title, lead]]) => {
    const opened = await open(`?preview=${scene}`, { paused: scene === 'allset' });
    const { page } = opened;
    await waitScreen(page, screen);
    await page.waitForTimeout(700);
    assert.equal(await visibleText(page, '.title'), title, `${scene} title`);
    if (lead !== null) assert.equal(await visibleText(page, '.lead'), lead, `${scene} line`);
    const words = await page.locator('#stage').innerText();
    assert.deepEqual(breaksRule(words), [], `${scene}: ${JSON.stringify(words)}`);
    assert.match(await page.locator('.preview-label').innerText(), new RegExp(`^Preview: ${scene} · Play again$`));
    await shoot(page, 'scene-' + scene);
    await clean(opened);
    if (scene === 'allset') await page.clock.resume();
    await page.close();
  };
  const scenes = Object.entries(SCENES);
  await Promise.all(scenes.filter(([name]) => !shared.includes(name)).map(check));
  for (const entry of scenes.filter(([name]) => shared.includes(name))) await check(entry);
});

test('scene details: waiting lines, dots, countdown and the untrusted steps', async () => {
  let o = await open('?preview=connecting');
  await waitScreen(o.page, 'connect');
  assert.equal(await o.page.locator('#connect-primary').isVisible(), false);
  assert.equal(await textOf(o.page, 'connect-waiting'), `Waiting for you on ${SITE}`);
  assert.equal(await o.page.locator('#connect-cancel').isVisible(), true);
  assert.equal(await o.page.locator('#setup-dots span').count(), 6);
  assert.equal(await textOf(o.page, 'setup-once'), 'One-time setup');
  await o.page.close();

  o = await open('?preview=welcome');
  await waitScreen(o.page, 'welcome');
  assert.equal(await textOf(o.page, 'setup-once'), '');
  await o.page.click('#welcome-start');
  await waitScreen(o.page, 'connect');
  assert.equal(await o.page.locator('#connect-primary').innerText(), 'Continue');
  await clean(o);
  await o.page.close();

  o = await open('?preview=allset', { clock: true });
  await waitScreen(o.page, 'allset');
  assert.match(await textOf(o.page, 'setup-once'), /^Closes in [1-5] s$/);
  // Once the window has hidden itself, the scene's fresh end is used up.
  await o.page.clock.runFor(8000);
  assert.equal(await textOf(o.page, 'allset-title'), 'All set');
  assert.equal(await textOf(o.page, 'setup-once'), '');
  await o.page.close();

  o = await open('?preview=reopen');
  await waitScreen(o.page, 'allset');
  await o.page.waitForTimeout(1200);
  assert.equal(await textOf(o.page, 'setup-once'), '');
  await o.page.close();

  o = await open('?preview=quelbo');
  await waitScreen(o.page, 'allset');
  assert.equal(await textOf(o.page, 'setup-once'), `${PHONE} isn't nearby right now`);
  assert.equal(await o.page.locator('#setup-dots span').count(), 0);
  await o.page.close();

  o = await open('?preview=untrusted');
  await waitScreen(o.page, 'untrusted');
  await o.page.waitForFunction(() => document.getElementById('untrusted-caption').textContent !== '');
  assert.equal(await textOf(o.page, 'untrusted-caption'), 'Your app says Untrusted Developer the first time.');
  assert.equal(await o.page.locator('#done-phone [data-k="mine"] .ios-app-name').innerText(), 'Habit Garden');
  await o.page.click('#untrusted-ok');
  await waitScreen(o.page, 'allset');
  const seen = await o.page.evaluate(() => localStorage.getItem('velto:untrusted-seen'));
  assert.deepEqual(JSON.parse(seen), ['mia.jensen@example.com']);
  await clean(o);
  await o.page.close();
});

test('the devmode scene walks the whole guide on a controlled clock', async (t) => {
  const o = await open('?preview=devmode', { paused: true });
  const { page } = o;
  // The clock belongs to the whole browser context: let it run again for the next tests.
  t.after(() => page.clock.resume());
  const title = () => page.locator('#devmode-title').innerText();
  const at = async (ms) => page.clock.runFor(ms);
  await waitScreen(page, 'devmode');
  assert.equal(await title(), 'Allow your own apps');
  assert.equal(await page.locator('#devmode-show').isVisible(), true);
  assert.equal(await page.locator('#devmode-over').isVisible(), false);
  await shoot(page, 'devmode-steps');
  await at(16000);
  assert.equal(await title(), 'Your iPhone is restarting');
  assert.equal(await textOf(page, 'devmode-lead'), 'It comes back by itself.');
  assert.equal(await page.locator('#devmode-show').isVisible(), false);
  await shoot(page, 'devmode-restarting');
  await at(7000);
  assert.equal(await title(), 'Almost there');
  assert.equal(await textOf(page, 'devmode-lead'), 'Unlock it, then tap Turn On.');
  assert.equal(await page.locator('#devmode-over').isVisible(), true);
  await shoot(page, 'devmode-unlock');
  await at(14000);
  assert.equal(await title(), 'Developer Mode is on');
  assert.equal(await page.locator('#devmode-lead').isVisible(), false);
  await at(300);
  await page.waitForTimeout(1000);
  await shoot(page, 'devmode-success');
  await at(3500);
  await waitScreen(page, 'allset');
  assert.equal(await textOf(page, 'allset-title'), "You're all set");
  assert.match(await textOf(page, 'setup-once'), /^Closes in [1-5] s$/);
  await page.waitForTimeout(600);
  await shoot(page, 'devmode-allset');
  await at(6000);
  assert.equal(await textOf(page, 'allset-title'), 'All set');
  await clean(o);
  await page.close();
});

test('reduced motion lands every animation in its end state', async () => {
  const o = await open('?preview=welcome', { reducedMotion: true });
  const { page } = o;
  await waitScreen(page, 'welcome');
  await page.click('#welcome-start');
  assert.equal(await page.locator('.ghost, .flyer').count(), 0, 'no leaving copy, no flight');
  await page.waitForTimeout(300);
  const state = await page.evaluate(() => {
    const running = document.getAnimations().filter((a) => a.playState === 'running')
      .map((a) => ({ name: a.animationName || 'script', timing: a.effect.getComputedTiming() }))
      .filter((a) => a.timing.iterations === Infinity || a.timing.duration > 1);
    const kids = [...document.querySelector('section.screen:not([hidden])').children]
      .map((c) => getComputedStyle(c)).map((s) => [s.opacity, s.transform]);
    return { running, kids };
  });
  assert.deepEqual(state.running, []);
  for (const [opacity, transform] of state.kids) {
    assert.equal(opacity, '1');
    assert.ok(transform === 'none' || transform === 'matrix(1, 0, 0, 1, 0, 0)', transform);
  }
  await clean(o);
  await page.close();

  const t = await open('?preview=trust', { reducedMotion: true });
  await waitScreen(t.page, 'trust');
  await t.page.waitForTimeout(1500);
  const slow = await t.page.evaluate(() => document.getAnimations()
    .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().duration > 1).length);
  assert.equal(slow, 0, 'the drawn phone moves in 1 ms steps');
  await shoot(t.page, 'reduced-trust');
  await clean(t);
  await t.page.close();
});

test('the drawn phone renders in its three frames', async () => {
  const cases = [
    ['iPhone12,8', 'home', [375, 667]],
    ['iPhone13,2', 'notch', [393, 852]],
    ['', 'island', [393, 852]],
  ];
  await Promise.all(cases.map(async ([model, frame, [w, h]]) => {
    const o = await open(`?preview=trust${model ? '&model=' + model : ''}`);
    const { page } = o;
    await waitScreen(page, 'trust');
    await page.waitForSelector('#trust-phone .iph-wrap');
    const got = await page.evaluate(() => {
      const wrap = document.querySelector('#trust-phone .iph-wrap');
      const screen = wrap.querySelector('.iph-screen');
      return {
        frame: wrap.dataset.frame, w: screen.offsetWidth, h: screen.offsetHeight,
        homeButton: !!wrap.querySelector('.iph-homebtn'), island: !!wrap.querySelector('.iph-island'),
        indicator: !!wrap.querySelector('.ios-indicator'), hidden: wrap.getAttribute('aria-hidden'),
      };
    });
    assert.deepEqual(got, {
      frame, w, h, homeButton: frame === 'home', island: frame !== 'home', indicator: frame !== 'home', hidden: 'true',
    }, model || 'no model');
    await page.waitForTimeout(1500);
    await shoot(page, 'phone-' + frame);
    await clean(o);
    await page.close();
  }));
});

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

test('a hidden window is asked only while something runs', async () => {
  const o = await open('', { shell: { ...FAKE_SHELL, arg: { hidden: true } }, clock: true });
  const { page } = o;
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

test('two refreshes within one call ask the core once', async () => {
  const o = await open('', { shell: FAKE_SHELL, clock: true });
  const { page } = o;
  await setState(page, { signIn: signedIn });
  await page.clock.runFor(100);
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

test('drawn-phone screens and the player', async () => {
  const o = await open('?preview=plug', { reducedMotion: true, clock: true });
  const { page } = o;
  await waitScreen(page, 'plug');
  const views = await page.evaluate(() => {
    const V = window.PhoneViews;
    const tileOf = (name) => V.homeView({ name }).querySelector('[data-k="mine"] .ios-tile').style.background;
    const alertButtons = (n) => V.alertView('T', null, Array.from({ length: n }, (_, i) => ({ label: 'b' + i, key: 'k' + i })));
    const pass = V.passcodeView('Enter Passcode');
    const rows = V.devModePage(true);
    const general = V.generalPage();
    const profile = V.profilePage('mia@example.com', '');
    return {
      abc: tileOf('abc'), yours: tileOf('Your app'), empty: tileOf(''),
      emptyLetter: V.homeView({ name: '' }).querySelector('.ios-apptile-letter').textContent,
      two: alertButtons(2).classList.contains('stacked'), three: alertButtons(3).classList.contains('stacked'),
      message: alertButtons(1).querySelector('.ios-alert-message'),
      keys: [...pass.querySelectorAll('.ios-key')].map((k) => k.getAttribute('data-key')),
      sub: pass.querySelector('.ios-passcode-sub'),
      sw: rows.querySelector('[data-k="dm-switch"]').classList.contains('on'),
      swValue: rows.querySelector('[data-k="dm"] .ios-row-value, [data-k="dm"] .ios-chev'),
      shutDown: [...general.querySelectorAll('.ios-row')].at(-1).querySelector('.ios-chev'),
      trust: profile.querySelector('[data-k="trust"]').textContent,
      owner: V.settingsRoot('Your Name', 'A').querySelector('.ios-row.tall').textContent,
      glyphs: [V.glyph('gear').childElementCount, V.glyph('nothing').childNodes.length, V.glyph('toString').childNodes.length],
    };
  });
  assert.deepEqual(views, {
    abc: 'linear-gradient(160deg, rgb(91, 141, 239), rgb(47, 97, 172))',
    yours: 'linear-gradient(160deg, rgb(79, 209, 139), rgb(31, 157, 92))',
    empty: 'linear-gradient(160deg, rgb(91, 141, 239), rgb(47, 97, 172))',
    emptyLetter: 'A', two: false, three: true, message: null,
    keys: ['1', '2', '3', '4', '5', '6', '7', '8', '9', null, '0', null], sub: null,
    sw: true, swValue: null, shutDown: null,
    trust: 'Trust \u201cApple Development: mia@example.com\u201d',
    owner: 'AYour NameApple Account, iCloud and more',
    glyphs: [2, 0, 0],
  });

  // The install pie fills smoothly and keeps its end value once its motion ends.
  const pie = await page.evaluate(async () => {
    const host = document.createElement('div');
    document.body.append(host);
    const p = window.PhoneGuide.create(host, {});
    const probe = document.createElement('div');
    probe.className = 'ios-pie';
    host.querySelector('.iph-screen').append(probe);
    const half = probe.animate([{ '--pie': '0' }, { '--pie': '1' }], { duration: 1000 });
    half.pause();
    half.currentTime = 500;
    const mid = Number(getComputedStyle(probe).getPropertyValue('--pie'));
    half.cancel();
    await p.move(probe, [{ '--pie': '0' }, { '--pie': '1' }], { duration: 1 });
    const end = getComputedStyle(probe).getPropertyValue('--pie').trim();
    host.remove();
    return { mid, end };
  });
  assert.equal(pie.mid, 0.5);
  assert.equal(pie.end, '1');

  // The player: keys, one onEnd, loops and stops.
  await page.evaluate(async () => {
    const host = document.createElement('div');
    document.body.append(host);
    window.__steps = [];
    window.__ends = 0;
    window.__p = window.PhoneGuide.create(host, { onStep: (i) => window.__steps.push(i) });
    // A name outside the table of scripts plays nothing and never ends.
    window.__p.play('toString', {}, { onEnd: () => { window.__ends += 1; } });
    for (let i = 0; i < 5; i++) await Promise.resolve();
    window.__p.play('devRestart', {}, { onEnd: () => { window.__ends += 1; } });
  });
  const probe = () => page.evaluate(() => ({
    steps: window.__steps.length, ends: window.__ends, playing: window.__p.isPlaying('devRestart'), frame: window.__p.frame,
  }));
  await page.waitForTimeout(100);
  await page.evaluate(() => window.__p.play('devRestart', {}, {}));
  assert.deepEqual(await probe(), { steps: 1, ends: 0, playing: true, frame: 'island' });
  await page.clock.runFor(6100);
  await page.waitForTimeout(50);
  assert.deepEqual(await probe(), { steps: 1, ends: 1, playing: true, frame: 'island' });
  await page.evaluate(() => window.__p.play('devRestart', {}, {}));
  await page.waitForTimeout(50);
  assert.deepEqual(await probe(), { steps: 1, ends: 1, playing: true, frame: 'island' });
  await page.evaluate(() => window.__p.play('devRestart', { appleId: 'x@y.z' }, { loop: true, onEnd: () => { window.__ends += 1; } }));
  await page.waitForTimeout(50);
  await page.clock.runFor(6100);
  await page.waitForTimeout(50);
  await page.clock.runFor(1300);
  await page.waitForTimeout(50);
  assert.deepEqual(await probe(), { steps: 3, ends: 1, playing: true, frame: 'island' });
  await page.evaluate(() => window.__p.stop());
  await page.clock.runFor(7000);
  await page.waitForTimeout(50);
  assert.deepEqual(await probe(), { steps: 3, ends: 1, playing: false, frame: 'island' });
  await clean(o);
  await page.close();
});
