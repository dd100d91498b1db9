// The Developer Mode guide on a controlled clock, reduced motion, and the
// drawn phone: its three frames, its screens and its player.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, clean, screenOf, visibleText, textOf, waitScreen, settle, shoot, SITE, PHONE } from './browser.mjs';

const { open } = useBrowser();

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
  await shoot(page, 'devmode-success');
  await at(3500);
  await waitScreen(page, 'allset');
  assert.equal(await textOf(page, 'allset-title'), "You're all set");
  assert.match(await textOf(page, 'setup-once'), /^Closes in [1-5] s$/);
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
  // Once the new screen is set and its motions of 1 ms have run (a frame or
  // two, or longer while the machine is busy), nothing else moves.
  await page.waitForFunction(() => document.body.dataset.screen !== 'welcome');
  await page.waitForFunction(() => document.getAnimations().every((a) => {
    const t = a.effect.getComputedTiming();
    return a.playState !== 'running' || t.iterations === Infinity || t.duration > 1;
  }), null, { timeout: 60000 });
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
  // The length of every motion the drawn phone starts from here on, until it
  // has made a few.
  await t.page.evaluate(() => {
    window.__motions = [];
    const animate = Element.prototype.animate;
    Element.prototype.animate = function (...args) {
      const motion = animate.apply(this, args);
      window.__motions.push(motion.effect.getComputedTiming().duration);
      return motion;
    };
  });
  await t.page.waitForFunction(() => window.__motions.length >= 3);
  const slow = await t.page.evaluate(() => ({
    made: window.__motions.filter((d) => d > 1),
    running: document.getAnimations()
      .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().duration > 1).length,
  }));
  assert.deepEqual(slow, { made: [], running: 0 }, 'the drawn phone moves in 1 ms steps');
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
    await shoot(page, 'phone-' + frame);
    await clean(o);
    await page.close();
  }));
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

  // The player: keys, one onEnd, loops and stops. Its scripts wait on the
  // page's clock, which only the test moves, and move in real time: before
  // the clock is moved on, the player's motions are let end, so that the
  // script is waiting on the clock.
  const still = () => settle(page, '#player-host');
  await page.evaluate(async () => {
    const host = document.createElement('div');
    host.id = 'player-host';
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
  await still();
  await page.evaluate(() => window.__p.play('devRestart', {}, {}));
  assert.deepEqual(await probe(), { steps: 1, ends: 0, playing: true, frame: 'island' });
  await page.clock.runFor(6100);
  assert.deepEqual(await probe(), { steps: 1, ends: 1, playing: true, frame: 'island' });
  await page.evaluate(() => window.__p.play('devRestart', {}, {}));
  await still();
  assert.deepEqual(await probe(), { steps: 1, ends: 1, playing: true, frame: 'island' });
  await page.evaluate(() => window.__p.play('devRestart', { appleId: 'x@y.z' }, { loop: true, onEnd: () => { window.__ends += 1; } }));
  await still();
  await page.clock.runFor(6100);
  await still();
  await page.clock.runFor(1300);
  await still();
  assert.deepEqual(await probe(), { steps: 3, ends: 1, playing: true, frame: 'island' });
  await page.evaluate(() => window.__p.stop());
  await page.clock.runFor(7000);
  await still();
  assert.deepEqual(await probe(), { steps: 3, ends: 1, playing: false, frame: 'island' });
  await clean(o);
  await page.close();
});
