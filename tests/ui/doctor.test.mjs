// The install checklist script (made at build time into VZ_UI_GEN_DIR): its
// vocabulary's own functions, the copy's plain words, and diagnose over the
// cases that decide a person's step, tone and button.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const GEN = process.env.VZ_UI_GEN_DIR;
assert.ok(GEN, 'VZ_UI_GEN_DIR names the folder of the made page files');

// Run in this realm, so its objects compare as plain objects.
function loadChecklist() {
  const file = path.join(GEN, 'doctor.generated.js');
  vm.runInThisContext(readFileSync(file, 'utf8'), { filename: file });
  return globalThis.VeltoDoctor;
}
const D = loadChecklist();

const NOW = Date.parse('2026-03-10T12:00:00Z');
const ago = (ms) => new Date(NOW - ms).toISOString();
const UDID = '00008120-001C4D2A0E91801E';
const APP = { name: 'Habit Garden', bundleId: 'one.velto.app.habitgarden', id: 'app-habit', built: true };

// A beat of this computer with one phone on the cable, every step done up to
// putting the app on it; `phone`, `beat` and `input` change single fields.
function phone(over = {}) {
  return {
    udid: UDID, name: "Mia's iPhone", nearby: true, connection: 'usb', trust: 'yes', developerMode: 'on',
    wifiUpdates: true, iosVersion: '26.1', freeStorageMb: 24000, freeApps: { used: 1, max: 3 }, apps: [], ...over,
  };
}
function beat(over = {}) {
  return {
    version: '0.1.11', os: 'mac', appleSignedIn: true, devices: [phone()], wifiName: 'Jensen Home',
    apple: { state: 'signedIn', reason: null, team: 'free', appIdsLeft: 8, appIdsMax: 10, nextAppIdAt: null, certificateOk: true },
    computer: { internet: true, apple: true, velto: true, vpn: false, localNetwork: null,
      usb: { appleDevice: true, appleDriver: true, muxInterface: true }, subnets: ['subnet-home'] },
    ...over,
  };
}
function diagnose(over = {}, beatOver = {}) {
  return D.diagnose({
    now: NOW, app: APP, udid: UDID, account: 'mia@example.com',
    local: { answer: 'answered', answeredBefore: true, beat: beat(beatOver), veltoAccount: 'mia@example.com' },
    ...over,
  });
}
const installedApp = (over = {}) => ({ bundleId: APP.bundleId, installed: true, build: '3', expiresAt: new Date(NOW + 6 * 86400000).toISOString(), profile: true, lastCrashAt: null, ...over });

test('the vocabulary has its members, codes and entries', () => {
  assert.deepEqual(Object.keys(D), ['FORBIDDEN_WORDS', 'APPLE_SCREEN_NAMES', 'findForbiddenWords', 'ACTION_KINDS', 'STEP_IDS',
    'CHECKLIST_STEPS', 'STATUS_COPY', 'SETUP_COPY', 'setupProgress', 'DEVICE_LABELS', 'ACTION_LABELS', 'CHECK_AGAIN_AFTER_MS',
    'CHECK_AGAIN', 'RETRY_LABEL', 'PROBLEM_CODES', 'INFERRED_CODES', 'PROBLEM_COPY', 'isProblemCode', 'fillCopy',
    'problemOfBeat', 'takesWifiUpdates', 'beatFromLocalStatus', 'isSameApp', 'dayPhrase', 'diagnose']);
  assert.ok(Object.isFrozen(D) && Object.isFrozen(D.PROBLEM_COPY.unknown));
  assert.equal(D.FORBIDDEN_WORDS.length, 42);
  assert.equal(D.PROBLEM_CODES.length, 49);
  assert.deepEqual(Object.keys(D.PROBLEM_COPY), [...D.PROBLEM_CODES]);
  assert.deepEqual([...D.STEP_IDS], D.CHECKLIST_STEPS.map((s) => s.id));
  assert.equal(D.PROBLEM_COPY.trustLost.showMeHow.length, 5);
  assert.match(D.PROBLEM_COPY.appleTerms.showMeHow[0], /^Open \S+\.\S+ in your browser/);
  assert.equal(D.setupProgress({ step: 2, of: 6 }), 'Setup: step 2 of 6');
  for (const v of [3, null, undefined, 'NOPHONE', 'noPhone ']) assert.equal(D.isProblemCode(v), false, String(v));
  assert.equal(D.isProblemCode('noPhone'), true);
});

test('fillCopy and findForbiddenWords', () => {
  const cases = [
    ['Copying to {phone}\u2026', { phone: "  Mia's iPhone " }, "Copying to Mia's iPhone\u2026"],
    ['Copying to {phone}\u2026', { phone: '   ' }, 'Copying to your iPhone\u2026'],
    ["{app} isn't on your iPhone anymore.", {}, "Your app isn't on your iPhone anymore."],
    ['{stepName} stopped before it finished.', undefined, 'This step stopped before it finished.'],
    ['Keep {this} and {app}', { app: 'Tally' }, 'Keep {this} and Tally'],
    ['On your iPhone, join {wifiName}.', { wifiName: 5 }, 'On your iPhone, join the same Wi-Fi as this computer.'],
  ];
  for (const [t, values, want] of cases) assert.equal(D.fillCopy(t, values), want, t);
  const words = [
    ['Signing in to Apple\u2026', {}, []],
    ['Getting it ready\u2026', {}, []],
    ['It is ready now.', {}, ['Ready']],
    ['Tap General, then VPN & Device Management.', {}, ['device']],
    ['Tap General, then VPN & Device Management.', { showMeHow: true }, []],
    ['Re-signing the certificate over USB', {}, ['certificate', 'signing', 'USB', 're-sign']],
  ];
  for (const [t, options, want] of words) assert.deepEqual(D.findForbiddenWords(t, options), want, t);
});

test('every sentence of the checklist keeps to its plain words', () => {
  const texts = [];
  const put = (v, frames) => {
    if (typeof v === 'string') texts.push([v, frames]);
    else if (Array.isArray(v)) v.forEach((x) => put(x, frames));
    else if (v && typeof v === 'object') Object.values(v).forEach((x) => put(x, frames));
  };
  for (const s of D.CHECKLIST_STEPS) put([s.title, s.sentence, s.stepText, s.name]);
  put([D.STATUS_COPY, D.SETUP_COPY, D.DEVICE_LABELS, D.ACTION_LABELS, D.CHECK_AGAIN, D.RETRY_LABEL]);
  for (const e of Object.values(D.PROBLEM_COPY)) {
    put([e.sentence, e.stepText, e.actionLabel, e.secondaryLabel]);
    put(e.showMeHow, true);
  }
  assert.ok(texts.length > 200);
  for (const [t, frames] of texts) assert.deepEqual(D.findForbiddenWords(t, { showMeHow: frames }), [], t);
  // Apple's screen names stand only inside frames.
  for (const [t, frames] of texts) {
    if (!frames) assert.deepEqual(D.APPLE_SCREEN_NAMES.filter((n) => n !== 'Developer Mode' && t.includes(n)), [], t);
  }
});

test('readers: same app, day, versions and the local status', () => {
  const same = [
    ['one.velto.app.habit', 'one.velto.app.habit', true],
    ['one.velto.app.habit.AB12CD34EF', 'one.velto.app.habit', true],
    ['one.velto.app.habit.ab12cd34ef', 'one.velto.app.habit', false],
    ['one.velto.app.habit.AB12CD34E', 'one.velto.app.habit', false],
    ['', '', false],
    ['one.velto.app.habitx', 'one.velto.app.habit', false],
  ];
  for (const [listed, id, want] of same) assert.equal(D.isSameApp(listed, id), want, listed);
  assert.equal(D.dayPhrase('2025-11-11T23:30:00Z'), 'on Tuesday 11 November');
  assert.equal(D.dayPhrase('soon'), null);
  assert.deepEqual(D.problemOfBeat({ problem: '  Something odd. ' }), { code: null, sentence: 'Something odd.' });
  assert.equal(D.problemOfBeat({ problem: '  ' }), null);
  assert.equal(D.takesWifiUpdates({ wifi: true }), true);
  assert.equal(D.takesWifiUpdates({ wifiUpdates: false, wifi: true }), false);

  const b = D.beatFromLocalStatus({
    version: '0.1.11', signInState: 'signedIn',
    devices: [{ udid: 'A', name: 'A', trusted: true, developerModeState: 'off', connection: 'network', freeStorageMb: 12.7 }],
    restartingDevices: [{ udid: 'B', name: 'B' }, { udid: 'A', name: 'again' }],
    pairedDevices: [{ udid: 'C', name: '' }],
    setUpDevices: [{ udid: 'A' }, { udid: 'D', name: 'D' }],
    job: { id: 'j', state: 'installing', progress: 2 }, problem: { code: 'noPhone', sentence: ' ', device: 'car' },
    computer: { localNetwork: 'denied', subnets: ['x', 3, 'y'], usb: { appleDevice: 'yes' } },
  });
  assert.equal(b.appleSignedIn, true);
  assert.deepEqual(b.devices.map((d) => [d.udid, d.name, d.nearby, d.trust, d.developerMode, d.connection, !!d.setUp, !!d.restarting, !!d.wifiUpdates]), [
    ['A', 'A', true, 'yes', 'off', 'wifi', true, false, false],
    ['B', 'B', false, 'yes', 'off', null, false, true, false],
    ['C', 'iPhone', false, undefined, undefined, null, false, false, true],
    ['D', 'D', false, undefined, undefined, null, true, false, false],
  ]);
  assert.equal(b.devices[0].freeStorageMb, 12);
  assert.deepEqual(b.job, { id: 'j', state: 'installing', appId: null, progress: null, code: null });
  assert.deepEqual(b.problem, { code: 'noPhone', sentence: null });
  assert.deepEqual(b.computer, { internet: null, apple: null, velto: null, vpn: null, localNetwork: 'denied', usb: {}, subnets: ['x', 'y'] });
  assert.equal(D.beatFromLocalStatus({ version: '  ' }), null);
  assert.equal(D.beatFromLocalStatus({ version: '1', appleId: '' }).apple.state, 'signedOut');
});

test('where the readings come from', () => {
  // The companion here stopped: that wins over an older beat of the service.
  let a = D.diagnose({
    now: NOW, app: APP, local: { answer: 'silent', answeredBefore: true },
    computers: [{ online: true, thisComputer: true, beat: beat(), lastSeenAt: ago(30000) }],
  });
  assert.equal(a.step, 'getZozevadir');
  assert.equal(a.problem.code, 'zozevadirNotAnswering');
  assert.equal(a.source, 'none');
  a = D.diagnose({ now: NOW, app: APP });
  assert.deepEqual([a.step, a.line.tone, a.line.sentence, a.problem], ['getZozevadir', 'neutral', 'Checking your computer\u2026', null]);
  a = D.diagnose({ now: NOW, app: APP, computers: [] });
  assert.equal(a.problem.code, 'zozevadirMissing');
  a = D.diagnose({ now: NOW, app: APP, local: { answer: 'silent', seenBefore: true }, openRequestedAt: NOW - 16000 });
  assert.equal(a.problem.code, 'zozevadirClosed');
  assert.deepEqual(a.hint, { text: "Didn't open? Download it again.", action: 'download', actionLabel: 'Download Velto Zozevadir' });
  a = D.diagnose({ now: NOW, app: APP, computers: [{ online: false, beat: beat({ closing: true }), lastSeenAt: ago(60000) }] });
  assert.equal(a.problem.code, 'zozevadirClosed');
  a = D.diagnose({ now: NOW, app: APP, computers: [{ online: false, beat: beat(), lastSeenAt: ago(60000) }] });
  assert.equal(a.problem.code, 'computerAsleep');
  // The service's own reading of an online computer.
  a = D.diagnose({ now: NOW, app: APP, udid: UDID, computers: [{ online: true, beat: beat(), lastSeenAt: ago(20000) }] });
  assert.equal(a.source, 'server');
  assert.equal(a.step, 'putting');
  assert.equal(a.appOnPhone.checkedAt, ago(20000));
  assert.equal(diagnose({}, { version: '0.1.2' }).step, 'putting', 'no oldest version given');
  assert.equal(diagnose({ minimumVersion: '0.1.10' }, { version: '0.1.9' }).problem.code, 'zozevadirOld');
});

test('each step finds its problem', () => {
  const apple = (over) => ({ apple: { ...beat().apple, ...over } });
  const away = (over = {}) => ({ devices: [phone({ nearby: false, ...over })] });
  // [name, input over, beat over, step, code or null, tone]
  const cases = [
    ['offline', {}, { computer: { ...beat().computer, internet: false } }, 'connectAccount', 'computerOffline', 'attention'],
    ['other account', { account: 'ben@example.com' }, {}, 'connectAccount', 'otherAccount', 'attention'],
    ['not linked', { local: { answer: 'answered', beat: beat(), veltoAccount: null } }, {}, 'connectAccount', null, 'attention'],
    ['certificate', {}, apple({ certificateOk: false }), 'appleId', 'certificateRevoked', 'attention'],
    ['signing in', {}, apple({ state: 'signingIn' }), 'appleId', null, 'working'],
    ['code', {}, apple({ state: 'needsCode' }), 'appleId', 'appleNeedsCode', 'attention'],
    ['terms 4550', {}, apple({ state: 'failed', reason: 'Code 4550 from Apple' }), 'appleId', 'appleTerms', 'attention'],
    ['apple down', {}, apple({ state: 'failed', reason: 'apple' }), 'appleId', 'appleDown', 'attention'],
    ['no internet', {}, apple({ state: 'failed', reason: 'noInternet' }), 'appleId', 'computerOffline', 'attention'],
    ['wrong password', {}, apple({ state: 'failed', reason: 'appleSignIn' }), 'appleId', 'appleSignInFailed', 'attention'],
    ['signed out', {}, apple({ state: 'signedOut' }), 'appleId', null, 'attention'],
    ['no phone, not looking', {}, { devices: [] }, 'plugIn', null, 'attention'],
    ['no phone, looking', { lookingSince: NOW - 5000 }, { devices: [] }, 'plugIn', null, 'working'],
    ['windows driver', {}, { devices: [], os: 'windows', computer: { ...beat().computer, usb: { appleDevice: true, appleDriver: false, muxInterface: true } } }, 'plugIn', 'windowsDriver', 'attention'],
    ['computer vpn', {}, { ...away(), computer: { ...beat().computer, vpn: true } }, 'plugIn', 'vpnComputer', 'attention'],
    ['local network denied', {}, { ...away(), computer: { ...beat().computer, localNetwork: 'denied' } }, 'plugIn', 'macLocalNetworkDenied', 'attention'],
    ['cellular', { seen: [{ udid: UDID, bundleId: 'one.velto.ios', at: ago(60000), network: 'cellular' }] }, away(), 'plugIn', 'differentWifi', 'attention'],
    ['other subnet', { seen: [{ udid: UDID, bundleId: 'one.velto.ios', at: ago(60000), network: 'wifi', subnetHash: 'cafe' }] }, away(), 'plugIn', 'differentWifi', 'attention'],
    ['phone vpn', { seen: [{ udid: UDID, bundleId: 'one.velto.ios', at: ago(60000), network: 'wifi', subnetHash: 'subnet-home', vpn: true }] }, away(), 'plugIn', 'vpnPhone', 'attention'],
    ['isolated', { seen: [{ udid: UDID, bundleId: 'one.velto.ios', at: ago(30000), network: 'wifi', subnetHash: 'subnet-home' }] }, away(), 'plugIn', 'wifiIsolated', 'attention'],
    ['asleep on wifi', {}, away(), 'plugIn', 'phoneAsleepOnWifi', 'attention'],
    ['away, cable only', {}, away({ wifiUpdates: false }), 'plugIn', 'noPhone', 'attention'],
    ['app there once', { installRecords: [{ bundleId: APP.bundleId, udid: UDID }] }, away(), 'plugIn', 'cantCheckIphone', 'attention'],
    ['restarting', {}, { devices: [phone({ nearby: false, restarting: true, developerMode: 'off' })] }, 'developerMode', 'developerModeRestarting', 'working'],
    ['trust asking', {}, { devices: [phone({ trust: 'asking' })] }, 'trust', 'trustAsking', 'attention'],
    ['locked', {}, { devices: [phone({ trust: 'lockedBeforeTrust' })] }, 'trust', 'phoneLocked', 'attention'],
    ['trust unknown', {}, { devices: [phone({ trust: undefined })] }, 'trust', null, 'neutral'],
    ['mode off', {}, { devices: [phone({ developerMode: 'off' })] }, 'developerMode', 'developerModeOff', 'attention'],
    ['mode unknown', {}, { devices: [phone({ developerMode: 'unknown' })] }, 'developerMode', null, 'neutral'],
    ['full, 150 MB for 80', { app: { ...APP, sizeMb: 80 } }, { devices: [phone({ freeStorageMb: 150 })] }, 'makeRoom', 'phoneFull', 'attention'],
    ['room, 160 MB for 80', { app: { ...APP, sizeMb: 80 } }, { devices: [phone({ freeStorageMb: 160 })] }, 'putting', null, 'attention'],
    ['three free apps', {}, { devices: [phone({ freeApps: { used: 3, max: 3 } })] }, 'makeRoom', 'freeAppLimit', 'attention'],
    ['three apps, paid team', {}, { ...apple({ team: 'paid' }), devices: [phone({ freeApps: { used: 3, max: 3 } })] }, 'putting', null, 'attention'],
    ['no app ids', {}, apple({ appIdsLeft: 0, nextAppIdAt: '2026-03-13T08:00:00Z' }), 'makeRoom', 'freeAppIdLimit', 'attention'],
    ['not built', { app: { ...APP, built: false } }, {}, 'putting', 'appNotBuilt', 'working'],
    ['iOS too old', { app: { ...APP, minimumIos: '26.2' } }, {}, 'putting', 'iosTooOld', 'attention'],
    ['making', { job: { id: 'j', appId: APP.id, state: 'making' } }, {}, 'putting', null, 'working'],
    ['copying', { job: { id: 'j', appId: APP.id, state: 'installing' } }, {}, 'putting', null, 'working'],
    ['job failed with code', { job: { id: 'j', appId: APP.id, state: 'failed', code: 'phoneLocked' } }, {}, 'putting', 'phoneLocked', 'failed'],
    ['job of another app', { job: { id: 'j', appId: 'app-other', state: 'failed', code: 'phoneLocked' } }, {}, 'putting', null, 'attention'],
    ['done, not on phone', { job: { id: 'j', appId: APP.id, state: 'done', onPhone: false, finishedAt: ago(60000) } }, {}, 'putting', 'notOnPhone', 'failed'],
    ['removed', {}, { devices: [phone({ apps: [installedApp({ installed: false, removed: true })] })] }, 'putting', 'appRemoved', 'attention'],
    ['unread apps', {}, { devices: [phone({ apps: null })] }, 'putting', null, 'neutral'],
    ['installed, never opened', { job: { id: 'j', appId: APP.id, state: 'done', finishedAt: ago(180000) } }, { devices: [phone({ apps: [installedApp()] })] }, 'openOnce', 'untrustedDeveloper', 'attention'],
    ['installed, tap not due', { job: { id: 'j', appId: APP.id, state: 'done', finishedAt: ago(60000) } }, { devices: [phone({ apps: [installedApp()] })] }, 'onIphone', null, 'done'],
    ['expired', {}, { devices: [phone({ apps: [installedApp({ expiresAt: ago(1000) })] })] }, 'onIphone', 'appExpired', 'attention'],
    ['profile missing', {}, { devices: [phone({ apps: [installedApp({ profile: 'missing' })] })] }, 'onIphone', 'appExpired', 'attention'],
    ['crashed', {}, { devices: [phone({ apps: [installedApp({ lastCrashAt: ago(60000) })] })] }, 'onIphone', 'appCrashed', 'attention'],
    ['crash long ago', {}, { devices: [phone({ apps: [installedApp({ lastCrashAt: ago(700000) })] })] }, 'onIphone', null, 'done'],
  ];
  for (const [name, over, beatOver, step, code, tone] of cases) {
    const a = diagnose(over, beatOver);
    assert.deepEqual([a.step, a.problem && a.problem.code, a.line.tone], [step, code, tone], name);
    if (a.problem) assert.equal(a.line.sentence, a.problem.sentence, name);
  }
  const full = diagnose({}, apple({ appIdsLeft: 0, nextAppIdAt: '2026-03-13T08:00:00Z' }));
  assert.equal(full.problem.stepText, 'You can add another new app on Friday 13 March.');
  assert.equal(full.setup, null, 'a set-up phone shows no setup progress');
  const off = diagnose({}, { devices: [phone({ developerMode: 'off', wifiUpdates: false })] });
  assert.deepEqual(off.setup, { step: 6, of: 6 });
  assert.equal(off.setUp, false);
  assert.deepEqual(off.steps.map((s) => s.state), ['done', 'done', 'done', 'done', 'done', 'blocked', 'hidden', 'waiting', 'hidden', 'waiting']);
  assert.equal(off.problem.showMeHow.length, 5);
  assert.equal(off.problem.actionLabel, 'Show me how');
});

test('the green line needs the app on the phone now', () => {
  let a = diagnose({}, { devices: [phone({ apps: [installedApp()] })] });
  assert.deepEqual([a.step, a.line, a.after, a.problem, a.setup], ['onIphone',
    { tone: 'done', sentence: 'Habit Garden is on your iPhone.', device: 'iphone' },
    'Changes reach your iPhone by themselves while Velto Zozevadir is open.', null, null]);
  assert.deepEqual(a.retry, { action: 'tryAgain', label: "Didn't work? Try again" });
  assert.equal(a.steps.find((s) => s.id === 'openOnce').state, 'hidden');
  // Listed with `installed` null: never done.
  a = diagnose({}, { devices: [phone({ apps: [installedApp({ installed: null })] })] });
  assert.equal(a.appOnPhone.state, 'unknown');
  assert.notEqual(a.line.tone, 'done');
  // The same app under the team's id.
  a = diagnose({}, { devices: [phone({ apps: [installedApp({ bundleId: APP.bundleId + '.AB12CD34EF' })] })] });
  assert.equal(a.line.tone, 'done');
  a = diagnose({}, { devices: [phone({ apps: [installedApp({ bundleId: APP.bundleId + '.ab12cd34ef' })] })] });
  assert.equal(a.appOnPhone.state, 'absent');
  // Opened once: the tap step shows as done.
  a = diagnose({ seen: [{ udid: UDID, bundleId: APP.bundleId, at: ago(5000) }] }, { devices: [phone({ apps: [installedApp()] })] });
  assert.equal(a.steps.find((s) => s.id === 'openOnce').state, 'done');
});

test('what the companion reports is shown only where it belongs', () => {
  const reported = (code, sentence, more = {}) => ({ problem: { code, sentence, device: 'iphone' }, ...more });
  // appRemoved naming another app while this one is installed: not shown.
  let a = diagnose({}, reported('appRemoved', "Tide Tally isn't on your iPhone anymore.", { devices: [phone({ apps: [installedApp()] })] }));
  assert.equal(a.line.tone, 'done');
  a = diagnose({}, reported('appRemoved', "Habit Garden isn't on your iPhone anymore.", { devices: [phone({ apps: [] })] }));
  assert.equal(a.problem.code, 'appRemoved');
  assert.equal(a.problem.fromZozevadir, true);
  // An inferred code whose conditions fail falls back to the missing phone, in the companion's words.
  a = diagnose({}, reported('vpnPhone', 'Your iPhone is on a VPN.', { devices: [phone({ nearby: false, wifiUpdates: false })] }));
  assert.deepEqual([a.step, a.problem.code, a.problem.sentence], ['plugIn', 'noPhone', 'Your iPhone is on a VPN.']);
  a = diagnose({}, reported('vpnPhone', 'Your device is on a VPN.', { devices: [phone({ nearby: false })] }));
  assert.deepEqual([a.problem.code, a.problem.sentence], ['phoneAsleepOnWifi', "Velto Zozevadir can't see your iPhone on the Wi-Fi right now."]);
  // A code on a later step waits for that step.
  a = diagnose({}, reported('phoneFull', null, { devices: [phone({ developerMode: 'off' })] }));
  assert.equal(a.problem.code, 'developerModeOff');
  // A code that is not one of the checklist's: unknown, on a step the companion decides.
  a = diagnose({}, reported('somethingNew', 'Zozevadir hit a snag.'));
  assert.deepEqual([a.step, a.problem.code, a.problem.sentence, a.line.tone, a.problem.device], ['putting', 'unknown', 'Zozevadir hit a snag.', 'failed', 'both']);
  assert.equal(a.problem.secondaryLabel, 'Send details');
});

test('a failed install shows on its step, in plain words', () => {
  const failed = (sentence) => diagnose({ job: { id: 'j', appId: APP.id, state: 'failed', code: 'somethingNew', sentence } });
  let a = failed('Your iPhone stopped answering halfway.');
  assert.deepEqual([a.step, a.problem.code, a.line.tone, a.problem.sentence, a.problem.fromZozevadir],
    ['putting', 'unknown', 'failed', 'Your iPhone stopped answering halfway.', true]);
  for (const bad of ['The device went away.', 'x'.repeat(201), '   ']) {
    a = failed(bad);
    assert.equal(a.problem.sentence, 'Putting Habit Garden on your iPhone stopped before it finished.', bad);
  }
  assert.deepEqual(a.retry, null);
});

test('versions: below the minimum', () => {
  const v = (version, min) => diagnose({ app: { ...APP, minimumIos: min } }, { devices: [phone({ iosVersion: version })] }).problem;
  const cases = [['17.4.1', '18.0', true], ['18', '18.0.0', false], ['iOS', '18.0', false], ['18.0', 'x', false], ['17.10', '17.9', false]];
  for (const [version, min, below] of cases) assert.equal(!!v(version, min) && v(version, min).code === 'iosTooOld', below, `${version} < ${min}`);
});

test("each problem's button: its action and its words", () => {
  const apple = (over) => ({ apple: { ...beat().apple, ...over } });
  const cases = [
    [D.diagnose({ now: NOW, app: APP, computers: [] }), 'download', 'Download Velto Zozevadir', null],
    [diagnose({}, apple({ certificateOk: false })), 'renew', 'Fix it', null],
    [diagnose({}, { devices: [phone({ nearby: false, wifiUpdates: false })] }), 'tryAgain', 'Check again', null],
    [diagnose({}, { devices: [phone({ nearby: false })] }), 'none', null, null],
    [diagnose({}, { devices: [phone({ apps: [installedApp({ installed: false, removed: true })] })] }), 'tryAgain', 'Put it back on your iPhone', null],
    [diagnose({}, { devices: [phone({ apps: [installedApp({ expiresAt: ago(1000) })] })] }), 'renew', 'Renew', null],
    [diagnose({}, { devices: [phone({ apps: [installedApp({ lastCrashAt: ago(60000) })] })] }), 'sendDetails', 'Tell Velto to fix it', null],
    [diagnose({ job: { id: 'j', appId: APP.id, state: 'failed', code: 'macNeedsUpdate' } }), 'showMeHow', 'Show me how', ['tryAgain', 'Try again']],
    [diagnose({ job: { id: 'j', appId: APP.id, state: 'failed', code: 'copyDropped' } }), 'tryAgain', 'Try again', null],
  ];
  for (const [a, action, label, secondary] of cases) {
    const p = a.problem;
    assert.deepEqual([p.action, p.actionLabel, p.secondary && [p.secondary, p.secondaryLabel]], [action, label, secondary], p.code);
  }
});
