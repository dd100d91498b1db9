// Every scene of the install checklist's steps and problems in the browser:
// the screen the window's logic picks for it, with its own words, no console
// error and no policy violation, and a picture of each in the build folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { useBrowser, clean, screenOf, visibleText, waitScreen, settle, shoot, UI } from './browser.mjs';
import { breaksRule } from './plain-words.mjs';

const require = createRequire(import.meta.url);
const L = require(path.join(UI, 'src', 'logic.js'));
require(path.join(UI, 'src', 'scenes.js'));
const S = globalThis.ZozevadirScenes;

const { open } = useBrowser();

const TITLES = {
  connect: 'Link your Velto account', signin: 'Sign in with Apple', code: 'Enter the code', plug: 'Connect your iPhone',
  trust: 'Tap Trust on your iPhone', devmode: 'Allow your own apps', untrusted: 'Trust your Apple ID once',
  allset: 'All set',
};

// What the window's logic makes of a scene: its screen and the words to find.
function expected(name) {
  const now = Date.now();
  const state = S.scene(name, now);
  const picked = L.pickScreen(state, new Set(), now, { started: true, seen: new Set() });
  const words = [TITLES[picked.screen]];
  if (picked.screen === 'allset') {
    const v = L.allsetView(state, false);
    words.push(v.lead);
    if (v.foot) words.push(v.foot);
  }
  if (picked.screen === 'trust') words.push(L.trustView(picked, state).lead);
  if (picked.screen === 'connect') words.push(L.connectView(state).lead);
  return { screen: picked.screen, words };
}

async function check(name) {
  const want = expected(name);
  const opened = await open(`?preview=${name}`);
  const { page } = opened;
  await waitScreen(page, want.screen);
  await settle(page);
  assert.equal(await visibleText(page, '.title'), want.words[0], `${name} title`);
  const stage = await page.locator('#stage').innerText();
  const shown = await page.locator('body').innerText();
  for (const w of want.words.slice(1)) assert.ok(shown.includes(w), `${name}: ${JSON.stringify(w)} on screen`);
  assert.deepEqual(breaksRule(stage), [], `${name}: ${JSON.stringify(stage)}`);
  assert.match(await page.locator('.preview-label').innerText(), new RegExp(`^Preview: ${name} · Play again$`));
  assert.equal(await screenOf(page), want.screen, `${name} stays on its screen`);
  await shoot(page, 'checklist-' + name);
  await clean(opened);
  await page.close();
}

async function inBatches(names, size) {
  for (let i = 0; i < names.length; i += size) await Promise.all(names.slice(i, i + size).map(check));
}

test('every checklist step scene renders cleanly with its words', async () => {
  assert.equal(Object.keys(S.STEPS).length, 12);
  await inBatches(Object.keys(S.STEPS), 6);
});

test('every problem scene renders cleanly with its words', async () => {
  assert.equal(Object.keys(S.PROBLEMS).length, 49);
  await inBatches(Object.keys(S.PROBLEMS), 6);
});
