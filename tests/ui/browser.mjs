// The page in a real browser for the page's tests: Debian's Chromium, driven
// by Playwright, against the page served on 127.0.0.1 with the shell's
// Content-Security-Policy. Each test file is its own process with its own
// browser, so CTest runs the files side by side.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from './serve.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const UI = process.env.VZ_UI_DIR || path.resolve(HERE, '../../ui');
export const FONTS = process.env.VZ_UI_FONT_DIR || '';
export const GEN = process.env.VZ_UI_GEN_DIR || '';
export const SHOTS = process.env.VZ_UI_SHOT_DIR || mkdtempSync(path.join(tmpdir(), 'vz-ui-shots-'));
export const SITE = 'velto.app';
export const PHONE = "Mia's iPhone";
const { chromium } = createRequire(path.join(UI, 'package.json'))('playwright-core');

const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export const screenOf = (page) => page.evaluate(() => document.body.dataset.screen);
export const visibleText = (page, sel) => page.locator(`section.screen:not([hidden]):not(.ghost) ${sel}`).first().innerText();
export const textOf = (page, id) => page.locator('#' + id).innerText();

export async function waitScreen(page, screen) {
  await page.waitForFunction((s) => document.body.dataset.screen === s, screen, { timeout: 30000 });
}

// Waits until no motion of a finite length runs on the page, or inside the
// element that `root` selects: a screen's entrance, a leaving copy, a step of
// the drawn phone. The page's motions run in real time whatever its clock
// does, so the tests wait for their end, never for a length of time. Endless
// ones (a spinner) are not waited for.
export async function settle(page, root = null) {
  await page.waitForFunction((sel) => {
    const scope = sel ? document.querySelector(sel) : null;
    if (sel && !scope) return true;
    const motions = scope ? scope.getAnimations({ subtree: true }) : document.getAnimations();
    return motions.every((a) => a.playState !== 'running' || !a.effect
      || !Number.isFinite(a.effect.getComputedTiming().endTime));
  }, root, { timeout: 60000 });
}

// The picture, once the running motions have ended.
export async function shoot(page, name) {
  await settle(page);
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

export async function clean({ page, problems }) {
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(problems, [], 'no console error');
  assert.deepEqual(violations, [], 'no policy violation');
}

// Starts the server and the browser for this file's tests; `open` makes a
// page that records console errors, page errors and policy violations. With
// `paused`, the page's clock stands still between runFor calls, so only the
// test moves its time (the page's own motions still run in real time). The
// clock belongs to the whole browser context.
export function useBrowser({ viewport = { width: 480, height: 760 } } = {}) {
  let site;
  let profile;
  let context;
  before(async () => {
    site = await serve(path.join(UI, 'src'), FONTS, GEN);
    profile = mkdtempSync(path.join(tmpdir(), 'vz-ui-profile-'));
    mkdirSync(SHOTS, { recursive: true });
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium', headless: true, args: ARGS, viewport,
    });
  });
  after(async () => {
    if (context) await context.close();
    if (site) site.server.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  async function open(query, { clock, paused, reducedMotion, shell, size } = {}) {
    const page = await context.newPage();
    if (size) await page.setViewportSize(size);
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
    // A busy machine may take long to load a page: give it time.
    page.setDefaultNavigationTimeout(120000);
    page.setDefaultTimeout(60000);
    if (clock || paused) {
      await page.clock.install({ time: Date.now() });
      // The installed clock runs with real time until it pauses: pause it a
      // little ahead of now, trying again should a busy machine pass the mark.
      for (let tries = 0; paused; tries++) {
        try {
          await page.clock.pauseAt(Date.now() + 2000);
          break;
        } catch (e) {
          if (tries >= 5) throw e;
        }
      }
    }
    await page.goto(site.url + query);
    return { page, problems };
  }
  return { open };
}
