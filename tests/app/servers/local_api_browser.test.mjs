// The local API from a real browser: Debian's Chromium, driven by Playwright,
// opens a page on the service's origin (answered by Playwright's routing) that
// links the account, starts an install and follows it; pages of any other
// origin or host are refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const UI = process.env.VZ_UI_DIR || path.resolve(HERE, '../../../ui');
const PEER = process.env.VZ_LOCAL_API_PEER;
const { chromium } = createRequire(path.join(UI, 'package.json'))('playwright-core');

const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--host-resolver-rules=MAP rebind.test 127.0.0.1'];
const PAGE = '<!doctype html><meta charset="utf-8"><title>page</title><p>page</p>';
const TOKEN = 'b'.repeat(64);

let peer;
let port;
let profile;
let context;

before(async () => {
  assert.ok(PEER, 'VZ_LOCAL_API_PEER names the peer program');
  peer = spawn(PEER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  port = await new Promise((resolve, reject) => {
    let text = '';
    peer.stdout.on('data', (d) => {
      text += d;
      const m = /PORT (\d+)/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    peer.on('exit', (code) => reject(new Error('the peer ended with ' + code)));
  });
  profile = mkdtempSync(path.join(tmpdir(), 'vz-api-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: ARGS,
  });
  for (const origin of ['https://velto.app', 'https://www.velto.app', 'https://evil.example']) {
    await context.route(origin + '/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }));
    // The person let every one of these sites reach this computer, so what
    // refuses the foreign one is the companion's own check.
    await context.grantPermissions(['local-network-access'], { origin });
  }
});

after(async () => {
  if (context) await context.close();
  if (peer) peer.stdin.end();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function pageOn(origin) {
  const page = await context.newPage();
  await page.goto(origin + '/companion');
  return page;
}

// Runs fetch in the page; answers {status, body} or {error}.
function call(page, url, init) {
  return page.evaluate(async ([u, i]) => {
    try {
      const r = await fetch(u, i);
      const text = await r.text();
      return { status: r.status, body: text ? JSON.parse(text) : null };
    } catch (e) {
      return { error: String(e) };
    }
  }, [url, init || {}]);
}

const post = (body) => ({ method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

test('a page of another origin is refused and changes nothing', async () => {
  const page = await pageOn('https://evil.example');
  const base = `http://127.0.0.1:${port}`;
  const status = await call(page, base + '/status');
  assert.ok(status.error, 'the browser does not let the page read the refusal');
  const link = await call(page, base + '/link', post({ token: 'c'.repeat(64), account: 'eve@example.com' }));
  assert.ok(link.error);
  const install = await call(page, base + '/install', post({ ipaUrl: 'https://api.velto.app/ipa/a.ipa' }));
  assert.ok(install.error);
  await page.close();

  const good = await pageOn('https://velto.app');
  const after = await call(good, base + '/status');
  assert.equal(after.status, 200);
  assert.equal(after.body.veltoAccount, null);
  assert.equal(after.body.job, null);
  await good.close();
});

test('a page reached through another host name is refused', async () => {
  const page = await context.newPage();
  const answer = await page.goto(`http://rebind.test:${port}/status`);
  assert.equal(answer.status(), 403);
  assert.deepEqual(await answer.json(), { error: 'Only velto.app may talk to Velto Zozevadir.' });
  await page.close();
});

test('the service page links the account, starts an install and follows it', async () => {
  const page = await pageOn('https://velto.app');
  const base = `http://127.0.0.1:${port}`;
  const status = await call(page, base + '/status');
  assert.equal(status.status, 200);
  assert.equal(status.body.app, 'velto-companion');
  assert.equal(status.body.appleId, 'mia@icloud.com');

  const link = await call(page, base + '/link', post({ token: TOKEN, account: ' mia@example.com ' }));
  assert.equal(link.status, 204);
  const linked = await call(page, base + '/status');
  assert.equal(linked.body.veltoAccount, 'mia@example.com');

  const started = await call(page, base + '/install',
    post({ ipaUrl: 'https://api.velto.app/ipa/habit.ipa', appName: 'Habit Garden', appId: 'app-1' }));
  assert.equal(started.status, 202);
  assert.equal(started.body.state, 'downloading');
  assert.equal(started.body.id, started.body.installId);

  // Followed until it ends (a busy machine may be past a step at the first
  // look): the states seen only ever move forward.
  const order = ['connecting', 'downloading', 'signing', 'installing', 'done'];
  const seen = [];
  let job;
  const deadline = Date.now() + 120_000;
  while (Date.now() < deadline) {
    job = await call(page, `${base}/install/${started.body.id}`);
    assert.equal(job.status, 200);
    if (seen.at(-1) !== job.body.state) seen.push(job.body.state);
    if (job.body.state === 'done' || job.body.state === 'failed') break;
    await page.waitForTimeout(100);
  }
  assert.equal(job.body.state, 'done');
  assert.equal(job.body.appName, 'Habit Garden');
  assert.equal(job.body.appId, 'app-1');
  assert.equal(job.body.progress, 1);
  const steps = seen.map((state) => order.indexOf(state));
  assert.ok(steps.every((step, i) => step >= 0 && (i === 0 || step > steps[i - 1])), seen.join(' > '));

  const missing = await call(page, `${base}/install/no-such-job`);
  assert.equal(missing.status, 404);
  assert.deepEqual(missing.body, { error: 'No install with that id.' });
  await page.close();
});

test('the www origin and the localhost name are let in', async () => {
  const page = await pageOn('https://www.velto.app');
  const status = await call(page, `http://localhost:${port}/status`);
  assert.equal(status.status, 200);
  const bad = await call(page, `http://localhost:${port}/install`, post({ ipaUrl: 'ftp://x/a.ipa' }));
  assert.equal(bad.status, 400);
  assert.deepEqual(bad.body, { error: 'Zozevadir only installs apps downloaded from Velto.' });
  await page.close();
});
