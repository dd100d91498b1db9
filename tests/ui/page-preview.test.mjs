// The preview's own scenes in the browser: each shows its screen and words
// cleanly, with their waiting lines, dots, countdown and the untrusted steps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, clean, screenOf, visibleText, textOf, waitScreen, settle, shoot, SITE, PHONE } from './browser.mjs';
import { breaksRule } from './plain-words.mjs';

const { open } = useBrowser();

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
  // `allset` and `devmode` stand the shared clock still so that their
  // countdown and their guide cannot move on under load; they run one after
  // the other, the rest side by side.
  const still = ['allset', 'devmode'];
  const shared = ['done', 'untrusted', ...still];
  const check = async ([scene, [screen, title, lead]]) => {
    const opened = await open(`?preview=${scene}`, { paused: still.includes(scene) });
    const { page } = opened;
    await waitScreen(page, screen);
    await settle(page);
    assert.equal(await visibleText(page, '.title'), title, `${scene} title`);
    if (lead !== null) assert.equal(await visibleText(page, '.lead'), lead, `${scene} line`);
    const words = await page.locator('#stage').innerText();
    assert.deepEqual(breaksRule(words), [], `${scene}: ${JSON.stringify(words)}`);
    assert.match(await page.locator('.preview-label').innerText(), new RegExp(`^Preview: ${scene} · Play again$`));
    await shoot(page, 'scene-' + scene);
    await clean(opened);
    if (still.includes(scene)) await page.clock.resume();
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

  o = await open('?preview=allset', { paused: true });
  await waitScreen(o.page, 'allset');
  assert.match(await textOf(o.page, 'setup-once'), /^Closes in [1-5] s$/);
  // Once the window has hidden itself, the scene's fresh end is used up.
  await o.page.clock.runFor(8000);
  assert.equal(await textOf(o.page, 'allset-title'), 'All set');
  assert.equal(await textOf(o.page, 'setup-once'), '');
  await o.page.clock.resume();
  await o.page.close();

  // A window opened again later counts nothing down.
  o = await open('?preview=reopen', { paused: true });
  await waitScreen(o.page, 'allset');
  await o.page.clock.runFor(1200);
  assert.equal(await textOf(o.page, 'setup-once'), '');
  await o.page.clock.resume();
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
