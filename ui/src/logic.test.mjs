// Checks of the screen logic, run with node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { breaksRule } from '../../tests/ui/plain-words.mjs';

const require = createRequire(import.meta.url);
const L = require('./logic.js');
const SITE = L.SITE;

// --- small builders of snapshots -------------------------------------------
const phone = (over = {}) => ({
  udid: '00008110-000A1B2C3D4E5F60', name: "Mia's iPhone", productType: 'iPhone17,1',
  connection: 'usb', trusted: true, trustLost: false,
  developerModeRequired: true, developerModeEnabled: true, ...over,
});
const snap = (over = {}) => ({
  signIn: { state: 'signedIn', email: 'mia@example.com', message: null, phoneNumbers: [] },
  velto: { account: 'mia@example.com', autoUpdate: true, startWithComputer: true, updater: {} },
  connect: { state: 'idle', code: null, message: null },
  devices: [], jobs: [], usbDriver: 'ok', setUpDevices: [], pairedDevices: [], installs: [],
  ...over,
});
const signedOut = (over = {}) => snap({
  signIn: { state: 'signedOut', email: null, message: null, phoneNumbers: [] }, ...over,
});
const unlinked = { account: null, autoUpdate: true, startWithComputer: true, updater: {} };
const NOW = Date.parse('2026-03-01T12:00:00Z');
const ago = (ms) => new Date(NOW - ms).toISOString();
const job = (over = {}) => ({
  id: 'j1', state: 'done', deviceUdid: phone().udid, appName: 'Habit', finishedAt: ago(60000), ...over,
});
const steps = { udid: phone().udid, name: "Mia's iPhone", productType: 'iPhone17,1', phase: 'steps', since: 0, manual: false };

// --- pickScreen ------------------------------------------------------------
test('pickScreen follows the setup in order', () => {
  const cases = [
    ['new start', signedOut({ velto: unlinked }), {}, 'welcome'],
    ['started, not linked', signedOut({ velto: unlinked }), { started: true }, 'connect'],
    ['no velto record, started', signedOut({ velto: undefined }), { started: true }, 'connect'],
    ['empty account counts as not linked', signedOut({ velto: { ...unlinked, account: '' } }), { started: true }, 'connect'],
    ['code first, before the link', snap({ velto: unlinked, signIn: { state: 'needsCode', email: 'a@b.c' }, jobs: [job({ state: 'signing', finishedAt: null })] }), {}, 'code'],
    ['linked, signed out', signedOut(), { started: true }, 'signin'],
    ['linked, failed sign-in', snap({ signIn: { state: 'failed', email: 'a@b.c', message: 'x' } }), {}, 'signin'],
    ['signing in', snap({ signIn: { state: 'signingIn', email: 'a@b.c', message: L.RETRYING } }), {}, 'signing'],
    ['no phone', snap(), {}, 'plug'],
    ['no phone, job signing', snap({ jobs: [job({ state: 'signing', finishedAt: null })] }), {}, 'plug'],
    ['no phone, set up', snap({ installs: [{ deviceName: 'x' }] }), {}, 'allset'],
    ['driver missing', snap({ usbDriver: 'missing', devices: [phone()] }), {}, 'driver'],
    ['untrusted, mode not read', snap({ devices: [phone({ trusted: false, developerModeEnabled: null })] }), {}, 'trust'],
    ['set up, trust lost', snap({ installs: [{ deviceName: 'x' }], devices: [phone({ trusted: false, trustLost: true })] }), {}, 'trust'],
    ['developer mode off', snap({ devices: [phone({ developerModeEnabled: false })] }), {}, 'devmode'],
    ['developer mode not read', snap({ devices: [phone({ developerModeEnabled: null })] }), {}, 'loading'],
    // Another phone set up (remembered, or with apps) does not make a newly
    // trusted phone ready: it waits for its own Developer Mode reading.
    ['developer mode not read, another phone set up', snap({ setUpDevices: [{ udid: 'x', name: 'x' }], devices: [phone({ developerModeEnabled: null })] }), {}, 'loading'],
    ['developer mode not read, apps on another phone', snap({ installs: [{ udid: 'x', deviceName: 'x' }], devices: [phone({ developerModeEnabled: null })] }), {}, 'loading'],
    ['developer mode not read, apps on this phone', snap({ installs: [{ udid: phone().udid, deviceName: 'x' }], devices: [phone({ developerModeEnabled: null })] }), {}, 'allset'],
    ['trusted phone without mode facts', snap({ devices: [phone({ developerModeRequired: false, developerModeEnabled: undefined })] }), {}, 'allset'],
    ['developer mode on', snap({ devices: [phone()] }), {}, 'allset'],
    ['guide held', snap({ devices: [phone()], jobs: [job({ state: 'installing', finishedAt: null })] }), { guide: steps }, 'devmode'],
    ['restarting guide, no phone', snap(), { guide: { ...steps, phase: 'restarting' } }, 'devmode'],
    ['guide held while signed out', signedOut(), { guide: steps, started: true }, 'signin'],
    ['first app done', snap({ devices: [phone()], jobs: [job()] }), {}, 'untrusted'],
    ['first app done, seen', snap({ devices: [phone()], jobs: [job()] }), { seen: new Set(['mia@example.com']) }, 'allset'],
    ['first recent job failed', snap({ devices: [phone()], jobs: [job({ state: 'failed' }), job({ id: 'j2' })] }), {}, 'allset'],
    ['done job dismissed', snap({ devices: [phone()], jobs: [job()] }), {}, 'allset', new Set(['j1'])],
    ['done job old', snap({ devices: [phone()], jobs: [job({ finishedAt: ago(600000) })] }), {}, 'allset'],
  ];
  for (const [name, state, extra, screen, dismissed] of cases) {
    assert.equal(L.pickScreen(state, dismissed || new Set(), NOW, extra).screen, screen, name);
  }
});

test('pickScreen records carry the phone, guide, job and setup', () => {
  const p = phone({ developerModeEnabled: false });
  const manual = L.pickScreen(snap({ devices: [p] }), new Set(), NOW, {});
  assert.deepEqual(manual.guide, { udid: p.udid, name: p.name, productType: 'iPhone17,1', phase: 'manual', since: NOW, manual: true });
  assert.equal(manual.device, p);
  assert.deepEqual(L.pickScreen(snap({ usbDriver: 'missing' }), new Set(), NOW, {}), { screen: 'driver', setup: 'missing' });
  assert.deepEqual(L.pickScreen(snap(), new Set(), NOW, {}), { screen: 'plug' });
  const held = L.pickScreen(snap({ devices: [phone()] }), new Set(), NOW, { guide: steps });
  assert.equal(held.guide, steps);
  const j = job();
  const u = L.pickScreen(snap({ devices: [phone()], jobs: [j] }), new Set(), NOW, {});
  assert.equal(u.job, j);
  assert.equal(u.device.udid, phone().udid);
});

test('mainDevice prefers the first trusted phone', () => {
  const a = phone({ udid: 'a', trusted: false });
  const b = phone({ udid: 'b' });
  assert.equal(L.mainDevice(snap({ devices: [a, b] })), b);
  assert.equal(L.mainDevice(snap({ devices: [a] })), a);
  assert.equal(L.mainDevice(snap()), null);
});

test('recentFinished', () => {
  const cases = [
    [[job()], 'j1'],
    [[job({ state: 'installing', finishedAt: null })], null],
    [[job({ finishedAt: 'not a time' })], null],
    [[job({ finishedAt: ago(599999) })], 'j1'],
    [[job({ finishedAt: ago(600000) })], null],
    [[job({ id: 'j0', state: 'failed' }), job()], 'j0'],
  ];
  for (const [jobs, id] of cases) {
    const got = L.recentFinished(snap({ jobs }), new Set(), NOW);
    assert.equal(got ? got.id : null, id, JSON.stringify(jobs));
  }
  assert.equal(L.recentFinished(snap({ jobs: [job()] }), new Set(['j1']), NOW), null);
});

// --- setup dots -------------------------------------------------------------
test('setupDots', () => {
  const cases = [
    [signedOut({ velto: unlinked }), 'welcome', { count: 6, at: 0 }],
    [snap(), 'plug', { count: 6, at: 3 }],
    [snap(), 'connect', { count: 6, at: 1 }],
    [snap(), 'code', { count: 6, at: 2 }],
    [snap({ devices: [phone({ trusted: false, developerModeRequired: false })] }), 'trust', { count: 5, at: 4 }],
    [snap({ devices: [phone({ developerModeEnabled: false })] }), 'devmode', { count: 6, at: 5 }],
    [snap({ installs: [{ deviceName: 'x' }], devices: [phone({ trusted: false })] }), 'trust', null],
    [snap(), 'allset', null],
    [snap(), 'loading', null],
    [snap(), 'untrusted', null],
  ];
  for (const [state, screen, want] of cases) assert.deepEqual(L.setupDots(state, screen), want, screen);
});

test('isSetUp', () => {
  assert.equal(L.isSetUp(snap()), false);
  // Wi-Fi updates on (right after Trust) is not set up; remembered as set up is.
  assert.equal(L.isSetUp(snap({ pairedDevices: [{ udid: 'p', name: 'p' }] })), false);
  assert.equal(L.isSetUp(snap({ setUpDevices: [{ udid: 'p', name: 'p' }] })), true);
  assert.equal(L.isSetUp(snap({ devices: [phone({ developerModeEnabled: false })] })), false);
  assert.equal(L.isSetUp(snap({ devices: [phone({ developerModeRequired: false, developerModeEnabled: null })] })), true);
  assert.equal(L.isSetUp(snap({ devices: [phone({ trusted: false })] })), false);
  // Right after Trust the core already remembers the phone (its Wi-Fi
  // connections are on): while it is listed, its own readings decide.
  const me = { udid: phone().udid, name: "Mia's iPhone" };
  const justTrusted = { pairedDevices: [me], setUpDevices: [me] };
  assert.equal(L.isSetUp(snap({ ...justTrusted, devices: [phone({ developerModeEnabled: null })] })), false);
  assert.equal(L.isSetUp(snap({ ...justTrusted, devices: [phone({ developerModeEnabled: false })] })), false);
  const other = phone().udid.replace(/-/g, '').toLowerCase();
  assert.equal(L.isSetUp(snap({ pairedDevices: [{ udid: other, name: 'x' }], devices: [phone({ developerModeEnabled: null })] })), false);
  assert.equal(L.isSetUp(snap({ ...justTrusted, devices: [phone()] })), true);
  assert.equal(L.isSetUp(snap({ ...justTrusted })), true, 'away, remembered');
  assert.equal(L.isSetUp(snap({ ...justTrusted, installs: [{ udid: me.udid }], devices: [phone({ developerModeEnabled: null })] })), true);
});

// --- views ------------------------------------------------------------------
test('connectView', () => {
  assert.deepEqual(L.connectView(snap({ connect: { state: 'waiting', code: 'ABCD-EFGH' } })), {
    title: 'Link your Velto account', lead: `One tap on ${SITE}.`, primary: null,
    waiting: `Waiting for you on ${SITE}`, cancel: true,
  });
  const idle = L.connectView(snap({ connect: undefined }));
  assert.equal(idle.lead, `One tap on ${SITE}.`);
  assert.deepEqual(idle.primary, { label: 'Continue', command: 'connect_velto' });
  assert.equal(idle.waiting, null);
  assert.equal(idle.cancel, false);
  const msg = 'That took too long, so press Connect again.';
  assert.equal(L.connectView(snap({ connect: { state: 'failed', message: msg } })).lead, msg);
  assert.equal(L.connectView(snap({ connect: { state: 'failed', message: '' } })).lead, `One tap on ${SITE}.`);
});

test('signingView, trustView, driverView', () => {
  assert.deepEqual(L.signingView(snap({ signIn: { state: 'signingIn', message: L.RETRYING } })),
    { lead: "Couldn't reach Apple, trying again\u2026", canStop: true });
  assert.deepEqual(L.signingView(snap({ signIn: { state: 'signingIn', message: null } })),
    { lead: 'Talking to Apple\u2026', canStop: false });
  const t = L.trustView({ screen: 'trust', device: phone({ trusted: false }) }, snap());
  assert.deepEqual(t, { title: 'Tap Trust on your iPhone', lead: 'Unlock it first.', askAgain: true, foot: '' });
  assert.equal(L.trustView({ device: phone({ trustLost: true }) }, snap()).lead, 'Your iPhone forgot this computer.');
  const d = L.driverView(snap(), 'missing');
  assert.equal(d.title, 'Restart your computer');
  assert.equal(d.lead, "Zozevadir can't reach the iPhone service right now.");
  assert.equal(d.busy, false);
  assert.deepEqual(L.driverView(snap(), undefined), d);
  // On Linux the service is missing only when it is not installed: the
  // screen says what to install; an address given to the core that does not
  // answer still asks for a restart.
  const install = {
    title: 'Install the iPhone service',
    lead: 'Zozevadir reaches your iPhone through the usbmuxd package.\nInstall it, then plug your iPhone in.',
    busy: false, actions: [],
  };
  const cases = [
    [{ platform: 'linux', usb: { path: 'system' } }, install],
    [{ platform: 'linux' }, install],
    [{ platform: 'linux', usb: { path: 'custom' } }, d],
    [{ platform: 'macos', usb: { path: 'system' } }, d],
  ];
  for (const [over, want] of cases) assert.deepEqual(L.driverView(snap(over), 'missing'), want, JSON.stringify(over));
});

test('devModeTitle and devModeLead by phase', () => {
  const cases = [
    ['steps', 'Allow your own apps', 'Turn on Developer Mode.\nThe guide shows you how.'],
    ['manual', 'Allow your own apps', 'Turn on Developer Mode.\nThe guide shows you how.'],
    ['restarting', 'Your iPhone is restarting', 'It comes back by itself.'],
    ['unlock', 'Almost there', 'Unlock it, then tap Turn On.'],
    ['success', 'Developer Mode is on', ''],
  ];
  for (const [phase, title, lead] of cases) {
    assert.equal(L.devModeTitle({ phase }), title, phase);
    assert.equal(L.devModeLead({ phase }), lead, phase);
  }
  assert.deepEqual([L.GUIDE_CAPTIONS.devmode.length, L.GUIDE_CAPTIONS.trust.length, L.GUIDE_CAPTIONS.untrusted.length], [9, 3, 5]);
});

test('allsetView', () => {
  const fresh = L.allsetView(snap({ devices: [phone()] }), true);
  assert.deepEqual(fresh, {
    title: "You're all set", lead: `Install your apps from ${SITE}.\nYou won't need this window again.`,
    foot: null, done: { label: 'Done', command: 'hide_window' }, hideAfterMs: 5000,
  });
  // A set-up person whose phone is away, with apps and a problem about one of them.
  const away = snap({
    pairedDevices: [{ udid: 'p', name: " Mia's iPhone " }],
    installs: ['Habit', 'Tally', 'Notes', 'Plants', 'Steps'].map((appName, i) => ({ appName, deviceName: "Mia's iPhone", onPhone: i !== 2 })),
    problem: { code: 'appRemoved', sentence: "Notes isn't on your iPhone anymore, so press Install to put it back." },
  });
  assert.equal(L.pickScreen(away, new Set(), NOW, {}).screen, 'allset');
  assert.equal(L.setupDots(away, 'allset'), null);
  const v = L.allsetView(away, false);
  assert.deepEqual(v, {
    title: 'All set', lead: `Mia's iPhone is set up.\nInstall your apps from ${SITE}.`,
    foot: "Mia's iPhone isn't nearby right now", done: { label: 'Done', command: 'hide_window' }, hideAfterMs: null,
  });
  for (const app of ['Habit', 'Tally', 'Notes', 'Plants', 'Steps']) assert.ok(!JSON.stringify(v).includes(app));
  assert.equal(L.allsetView(snap({ devices: [phone()] }), false).foot, null);
  assert.equal(L.allsetView(snap({ installs: [{ deviceName: 'Old phone' }] }), false).lead, `Old phone is set up.\nInstall your apps from ${SITE}.`);
  assert.equal(L.allsetView(snap(), false).lead, `Install your apps from ${SITE}.`);
  assert.equal(L.allsetView(snap(), false).foot, null);
});

// Only a phone that is set up is named: a listed phone by its own readings,
// else one remembered and away.
test('allsetView names a set-up phone only', () => {
  const fresh = phone({ udid: 'new', name: 'New phone', developerModeEnabled: null });
  const ready = phone({ udid: 'ready', name: 'Ready phone' });
  const away = { udid: 'away', name: 'Away phone' };
  const cases = [
    // name, state, phone named, foot shown
    ['new phone not ready, one away', snap({ setUpDevices: [away], devices: [fresh] }), 'Away phone', true],
    ['new phone with Developer Mode off, one away', snap({ setUpDevices: [away], devices: [phone({ ...fresh, developerModeEnabled: false })] }), 'Away phone', true],
    ['new phone first in the lists', snap({ setUpDevices: [{ udid: 'NEW', name: 'New phone' }, away], pairedDevices: [{ udid: 'new', name: 'New phone' }], devices: [fresh] }), 'Away phone', true],
    ['new phone before a ready one', snap({ setUpDevices: [away], devices: [fresh, ready] }), 'Ready phone', false],
    ['new phone with apps on it', snap({ installs: [{ udid: 'new', deviceName: 'New phone' }], devices: [fresh] }), 'New phone', false],
    ['apps on the away phone only', snap({ installs: [{ udid: 'new', deviceName: 'New phone' }, { udid: 'away', deviceName: 'Away phone' }], devices: [phone({ ...fresh, developerModeEnabled: false })] }), 'Away phone', true],
    ['only the new phone, not ready', snap({ pairedDevices: [{ udid: 'new', name: 'New phone' }], devices: [fresh] }), null, false],
  ];
  for (const [name, state, named, foot] of cases) {
    const v = L.allsetView(state, false);
    assert.equal(v.lead, named ? `${named} is set up.\nInstall your apps from ${SITE}.` : `Install your apps from ${SITE}.`, name);
    assert.equal(v.foot, foot ? `${named} isn't nearby right now` : null, `${name} foot`);
  }
});

test('closesIn', () => {
  for (const [ms, want] of [[5000, 5], [4200, 5], [4000, 4], [900, 1], [0, 1], [-5, 1]]) {
    assert.equal(L.closesIn(ms), `Closes in ${want} s`);
  }
});

test('phoneFrame', () => {
  const cases = [
    ['iPhone14,6', 'home'], ['iPhone12,8', 'home'], ['iPhone8,4', 'home'],
    ['iPhone13,2', 'notch'], ['iPhone14,7', 'notch'], ['iPhone17,5', 'notch'], ['iPhone10,3', 'notch'], ['iPhone11,8', 'notch'],
    ['iPhone15,2', 'island'], ['iPhone18,3', 'island'], ['iPhone17,1', 'island'], ['iPhone14,6x', 'island'],
    ['xiPhone13,2', 'island'], ['', 'island'], [undefined, 'island'], [null, 'island'],
  ];
  for (const [type, frame] of cases) assert.equal(L.phoneFrame(type), frame, String(type));
});

test('untrustedGuide', () => {
  const s = snap();
  assert.deepEqual(L.untrustedGuide(s, job(), new Set()), { show: true, appleId: 'mia@example.com' });
  assert.equal(L.untrustedGuide(s, job(), new Set(['mia@example.com'])).show, false);
  assert.equal(L.untrustedGuide(s, job({ state: 'failed' }), new Set()).show, false);
  assert.equal(L.untrustedGuide(s, null, new Set()).show, false);
  assert.deepEqual(L.untrustedGuide(snap({ signIn: { state: 'signedIn', email: '' } }), job(), new Set()), { show: false, appleId: '' });
});

test('updatesView and startWithComputer', () => {
  const v = (velto) => L.updatesView(snap({ velto }));
  const connectNote = 'Keeps your apps opening. Press Connect on the main screen to get new versions too.';
  const wifiNote = 'New versions install while Zozevadir is open and your iPhone is on the same Wi-Fi.';
  const cases = [
    [{ account: null }, { on: true, linked: false, account: null, note: connectNote, bad: false }],
    [{ account: 'mia@example.com' }, { on: true, linked: true, account: 'mia@example.com', note: wifiNote, bad: false }],
    [{ account: 'a', updater: { lastDone: 'Updated Habit.' } }, { on: true, linked: true, account: 'a', note: 'Updated Habit.', bad: false }],
    [{ account: 'a', updater: { problem: 'Link again.' } }, { on: true, linked: true, account: 'a', note: 'Link again.', bad: true }],
    [{ account: 'a', autoUpdate: false }, { on: false, linked: true, account: 'a', note: 'Your apps wait for you: press Reinstall before they run out.', bad: false }],
    [{ account: null, autoUpdate: false, updater: { renewalProblem: 'R' } }, { on: false, linked: false, account: null, note: 'R', bad: true }],
    [{ account: 'a', updater: { renewalProblem: 'R', problem: 'P' } }, { on: true, linked: true, account: 'a', note: 'P', bad: true }],
  ];
  for (const [velto, want] of cases) assert.deepEqual(v(velto), want, JSON.stringify(velto));
  assert.deepEqual(L.updatesView(snap({ velto: undefined })), { on: false, linked: false, account: null, note: '', bad: false });
  assert.equal(L.startWithComputer(snap({ velto: undefined })), true);
  assert.equal(L.startWithComputer(snap({ velto: {} })), true);
  assert.equal(L.startWithComputer(snap({ velto: { startWithComputer: true } })), true);
  assert.equal(L.startWithComputer(snap({ velto: { startWithComputer: false } })), false);
});

// --- the Developer Mode guide ----------------------------------------------
test('devModeGuide starts only for a trusted phone on the cable with the mode off', () => {
  const cases = [
    [phone({ developerModeEnabled: false }), 'steps'],
    [phone({ developerModeEnabled: true }), null],
    [phone({ developerModeEnabled: false, connection: 'network' }), null],
    [phone({ developerModeEnabled: false, trusted: false }), null],
    [phone({ developerModeEnabled: null }), null],
    [phone({ developerModeEnabled: false, developerModeRequired: false }), null],
  ];
  for (const [p, phase] of cases) {
    const g = L.devModeGuide(null, snap({ devices: [p] }), 7);
    assert.equal(g ? g.phase : null, phase, JSON.stringify(p));
    if (g) assert.deepEqual(g, { udid: p.udid, name: p.name, productType: 'iPhone17,1', phase: 'steps', since: 7, manual: false });
  }
  const g = L.devModeGuide(null, snap({ devices: [phone({ developerModeEnabled: false, productType: undefined })] }), 0);
  assert.equal(g.productType, '');
});

// Each row: time, phones listed, expected phase (or null) and since.
function walk(rows, start = null) {
  let guide = start;
  for (const [t, devices, phase, since] of rows) {
    guide = L.devModeGuide(guide, snap({ devices }), t);
    assert.equal(guide ? guide.phase : null, phase, `at ${t}`);
    if (guide && since !== undefined) assert.equal(guide.since, since, `since at ${t}`);
  }
  return guide;
}

test('devModeGuide follows the phone through its restart', () => {
  const off = phone({ developerModeEnabled: false });
  walk([
    [0, [off], 'steps', 0],
    [1000, [], 'restarting', 1000],
    [20000, [], 'restarting', 1000],
    [40000, [phone({ trusted: false, developerModeEnabled: null })], 'unlock', 40000],
    [45000, [off], 'unlock', 40000],
    [50000, [phone()], 'success', 50000],
    [52599, [phone()], 'success', 50000],
    [52600, [phone()], null],
  ]);
});

test('devModeGuide other roads', () => {
  const off = phone({ developerModeEnabled: false });
  walk([[0, [off], 'steps'], [500, [phone()], 'success', 500]]);
  walk([[0, [off], 'steps'], [1000, [], 'restarting', 1000], [151000, [], null]]);
  walk([[0, [off], 'steps'], [1000, [phone({ developerModeEnabled: false, connection: 'network' })], 'restarting', 1000]]);
  // Unlock: gone again gives restarting, over the Wi-Fi stays.
  walk([[10, [phone({ developerModeEnabled: false, connection: 'network' })], 'unlock', 0], [20, [], 'restarting', 20]],
    { ...steps, phase: 'unlock', since: 0 });
  // Restarting back over any connection gives unlock.
  walk([[10, [phone({ developerModeEnabled: false, connection: 'network', trusted: false })], 'unlock', 10]],
    { ...steps, phase: 'restarting', since: 0 });
  // Success ends without looking at the phone.
  walk([[2599, [], 'success'], [2600, [off], null], [2700, [off], 'steps', 2700]], { ...steps, phase: 'success', since: 0 });
  // A phone that stays in steps keeps the guide unchanged.
  const g = { ...steps };
  assert.equal(L.devModeGuide(g, snap({ devices: [off] }), 99), g);
  assert.deepEqual(L.restartGuide({ ...steps, phase: 'unlock', since: 3 }, 9), { ...steps, phase: 'steps', since: 9 });
  // Without a time the clock's time is taken.
  const before = Date.now();
  assert.ok(L.devModeGuide(null, snap({ devices: [off] })).since >= before);
  assert.ok(L.restartGuide({ ...steps, phase: 'unlock', since: 3 }).since >= before);
});

// --- the plain-words rule ---------------------------------------------------
test('the word rule catches what it should', () => {
  for (const bad of ['Install the profile', 'USB cable', 'your device', 'on port 3', 'signing the app', 'It expires soon', 'IPA file']) {
    assert.notDeepEqual(breaksRule(bad), [], bad);
  }
  for (const good of ['Signing in', 'VPN & Device Management', 'your devices', 'important', 'Apple ID']) {
    assert.deepEqual(breaksRule(good), [], good);
  }
});

function stageTexts() {
  const out = [];
  const put = (v) => {
    if (typeof v === 'string') out.push(v);
    else if (v && typeof v === 'object') Object.values(v).forEach(put);
  };
  const states = [
    snap(), signedOut(), snap({ connect: { state: 'waiting', code: 'ABCD-EFGH' } }),
    snap({ signIn: { state: 'signingIn', message: L.RETRYING } }),
    snap({ devices: [phone({ trusted: false, trustLost: true })] }),
    snap({ pairedDevices: [{ name: "Mia's iPhone" }] }), snap({ devices: [phone()] }),
    snap({ velto: undefined }), snap({ velto: { account: null, autoUpdate: false } }),
    snap({ platform: 'linux', usbDriver: 'missing' }),
  ];
  for (const s of states) {
    put(L.connectView(s)); put(L.signingView(s)); put(L.driverView(s, 'missing'));
    put(L.trustView({ device: mainDevice(s) }, s)); put(L.allsetView(s, true)); put(L.allsetView(s, false));
    put(L.updatesView(s));
  }
  for (const phase of ['steps', 'restarting', 'unlock', 'success', 'manual']) {
    put(L.devModeTitle({ phase })); put(L.devModeLead({ phase }));
  }
  put(L.GUIDE_CAPTIONS); put(L.MOVES_ON); put(L.RETRYING); put(L.closesIn(3000));
  return out;
  function mainDevice(s) { return L.mainDevice(s); }
}

// The page's own words on the stage and in the setup foot (the Help sheet is exempt).
function pageStageText() {
  const html = readFileSync(new URL('./index.html', import.meta.url), 'utf8');
  const start = html.indexOf('<main');
  const end = html.indexOf('id="notice"');
  assert.ok(start > 0 && end > start, 'stage and notice found in index.html');
  const part = html.slice(start, end);
  const attrs = [...part.matchAll(/\b(?:placeholder|aria-label|title)="([^"]*)"/g)].map((m) => m[1]);
  const body = part.replace(/<svg[\s\S]*?<\/svg>/g, ' ').replace(/<[^>]+>/g, ' ');
  return [body, ...attrs];
}

test('every stage text keeps to plain words', () => {
  const texts = [...stageTexts(), ...pageStageText()];
  assert.ok(texts.length > 50);
  for (const t of texts) assert.deepEqual(breaksRule(t), [], t);
});
