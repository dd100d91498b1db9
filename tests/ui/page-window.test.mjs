// The window at its edges, as a new user sees it: the smallest window
// (380 x 520), the usual one (480 x 760) and a wide one (1280 x 900). The
// primary action shows without scrolling, the welcome screen does not
// overflow, wide windows keep a readable width, focus follows the screen,
// the preview label covers no words, and the Developer Mode guide's success
// keeps its title and buttons in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, clean, waitScreen, settle, shoot } from './browser.mjs';

const { open } = useBrowser();

const SIZES = [[380, 520], [480, 760], [1280, 900]];
const SCENES = [['welcome', 'welcome'], ['connect', 'connect'], ['signin', 'signin'], ['plug', 'plug'],
  ['trust', 'trust'], ['reopen', 'allset'], ['untrusted', 'untrusted'], ['appleNeedsCode', 'code']];

// Boxes of the visible screen: its actions, every text, the preview label.
function measure() {
  const screen = document.querySelector('section.screen:not([hidden]):not(.ghost)');
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
  };
  const texts = [...screen.querySelectorAll('.title, .lead, .actions, .below, button')]
    .filter((el) => el.offsetParent !== null && el.getBoundingClientRect().height > 0 && el.textContent.trim() !== '')
    .map((el) => ({ what: el.id || el.className, ...box(el) }));
  const label = document.querySelector('.preview-label');
  const once = document.getElementById('setup-once');
  if (label && once.textContent.trim() !== '') texts.push({ what: 'setup-once', ...box(once) });
  return {
    inner: [window.innerWidth, window.innerHeight],
    stage: box(document.getElementById('stage')),
    scroll: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
    actions: screen.querySelector('.actions') ? box(screen.querySelector('.actions')) : null,
    primary: screen.querySelector('.actions .primary, .actions .waiting')
      ? box(screen.querySelector('.actions .primary, .actions .waiting')) : null,
    screen: box(screen),
    texts,
    label: label ? box(label) : null,
  };
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
// In the page: whether the preview label stands clear of every word.
const labelClear = `(() => { const m = (${measure})(); return m.texts.every((t) => !(${overlaps})(t, m.label)); })()`;

test('every screen keeps its action in view and its words clear, at every size', async () => {
  for (const [width, height] of SIZES) {
    await Promise.all(SCENES.map(async ([scene, screen]) => {
      const o = await open(`?preview=${scene}`, { size: { width, height }, reducedMotion: true });
      const { page } = o;
      await waitScreen(page, screen);
      await page.waitForSelector('.preview-label');
      await settle(page);
      // Lines that swap settle first: wait, within a bound, until the label
      // stands clear of every word; the checks below say what is wrong if not.
      await page.waitForFunction(labelClear, null, { timeout: 10000 }).catch(() => {});
      const m = await page.evaluate(measure);
      const at = `${scene} at ${width}x${height}`;
      assert.ok(m.primary, `${at}: a primary action`);
      assert.ok(m.primary.bottom <= m.stage.bottom + 0.5 && m.primary.top >= m.stage.top,
        `${at}: the action in view ${JSON.stringify(m.primary)} of ${JSON.stringify(m.stage)}`);
      assert.ok(m.scroll[0] <= width + 0.5, `${at}: no sideways scrolling`);
      if (scene === 'welcome') assert.ok(m.scroll[1] <= height + 0.5, `${at}: the welcome screen fits (${m.scroll[1]})`);
      assert.ok(m.screen.width <= 640, `${at}: a readable width (${m.screen.width})`);
      for (const t of m.texts) assert.ok(!overlaps(t, m.label), `${at}: the preview label covers ${t.what} ${JSON.stringify([t, m.label])}`);
      await shoot(page, `window-${width}x${height}-${scene}`);
      await clean(o);
      await page.close();
    }));
  }
});

test('after a screen change the focus is on the new screen', async () => {
  const o = await open('?preview=welcome');
  const { page } = o;
  await waitScreen(page, 'welcome');
  await page.click('#welcome-start');
  await waitScreen(page, 'connect');
  await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body);
  const focus = await page.evaluate(() => {
    const el = document.activeElement;
    const screen = el.closest('section.screen');
    return { id: el.id, tag: el.tagName, screen: screen && screen.dataset.screen };
  });
  assert.equal(focus.screen, 'connect', JSON.stringify(focus));
  assert.ok(['connect-title', 'connect-primary'].includes(focus.id), JSON.stringify(focus));
  await clean(o);
  await page.close();
});

test("the Developer Mode guide's success keeps its title and buttons in place", async (t) => {
  const o = await open('?preview=devmode', { paused: true, reducedMotion: true });
  const { page } = o;
  t.after(() => page.clock.resume().catch(() => {}));
  const where = () => page.evaluate(() => {
    const r = (id) => {
      const b = document.getElementById(id).getBoundingClientRect();
      return [Math.round(b.top), Math.round(b.left)];
    };
    return { title: r('devmode-title'), actions: r('devmode-phone') };
  });
  await waitScreen(page, 'devmode');
  await page.clock.runFor(23000);
  await page.waitForFunction(() => document.getElementById('devmode-title').textContent === 'Almost there');
  const before = await where();
  await page.clock.runFor(14000);
  await page.waitForFunction(() => document.getElementById('devmode-title').textContent === 'Developer Mode is on');
  await settle(page);
  assert.deepEqual(await where(), before);
  await shoot(page, 'window-devmode-success');
  await clean(o);
  await page.close();
});
