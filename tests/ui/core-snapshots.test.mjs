// The page's screen logic on the core's own snapshots (written by the C++
// test app_snapshot_scenes into VZ_CORE_SNAPSHOT_DIR), and the preview's
// made-up snapshots against the core's shape.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { previewOf } from './preview-vm.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const UI = process.env.VZ_UI_DIR || path.resolve(HERE, '../../ui');
const SRC = path.join(UI, 'src');
const GEN = process.env.VZ_UI_GEN_DIR || '';
const DIR = process.env.VZ_CORE_SNAPSHOT_DIR;
const L = createRequire(import.meta.url)(path.join(SRC, 'logic.js'));

function load() {
  assert.ok(DIR, 'VZ_CORE_SNAPSHOT_DIR names the folder of the core snapshots');
  const out = {};
  for (const f of readdirSync(DIR).filter((n) => n.endsWith('.json'))) {
    const { takenAt, snapshot } = JSON.parse(readFileSync(path.join(DIR, f), 'utf8'));
    out[f.replace(/\.json$/, '')] = { at: Date.parse(takenAt), s: snapshot };
  }
  return out;
}
const SNAPS = load();
const get = (name) => {
  assert.ok(SNAPS[name], `the core wrote ${name}.json`);
  return SNAPS[name];
};

const NONE = new Set();
const PHONE = "Mia's iPhone";

test('each core snapshot gets its screen, dots and words', () => {
  // name, extra, screen, dots [count, at] or null
  const cases = [
    ['first-start', {}, 'welcome', [6, 0]],
    ['first-start', { started: true }, 'connect', [6, 1]],
    ['sign-in-code', {}, 'code', [6, 2]],
    ['no-phone', {}, 'plug', [6, 3]],
    ['cable-before-trust', {}, 'trust', [6, 4]],
    ['trusted-developer-mode-unknown', {}, 'loading', null],
    ['trusted-developer-mode-off', {}, 'devmode', [6, 5]],
    ['trusted-developer-mode-on', {}, 'allset', null],
    ['job-running', {}, 'allset', null],
    ['job-done', {}, 'untrusted', null],
    ['job-done', { seen: new Set(['mia.jensen@example.com']) }, 'allset', null],
    ['set-up-phone-away', {}, 'allset', null],
    ['network-phone', {}, 'allset', null],
  ];
  for (const [name, extra, screen, dots] of cases) {
    const { at, s } = get(name);
    const picked = L.pickScreen(s, NONE, at, extra);
    assert.equal(picked.screen, screen, name);
    const d = L.setupDots(s, picked.screen);
    assert.deepEqual(d && [d.count, d.at], dots, `${name} dots`);
  }
  assert.equal(L.trustView(L.pickScreen(get('cable-before-trust').s, NONE, 0, {}), get('cable-before-trust').s).lead,
    'Unlock it first.');
  const away = L.allsetView(get('set-up-phone-away').s, false);
  assert.equal(away.lead, `${PHONE} is set up.\nInstall your apps from ${L.SITE}.`);
  assert.equal(away.foot, `${PHONE} isn't nearby right now`);
  const here = L.allsetView(get('trusted-developer-mode-on').s, false);
  assert.equal(here.foot, null);
  assert.equal(L.connectView(get('every-part-filled').s).waiting, `Waiting for you on ${L.SITE}`);
});

test('after Trust the page waits for Developer Mode, guides it, and only then is all set', () => {
  const order = ['cable-before-trust', 'trusted-developer-mode-unknown', 'trusted-developer-mode-off',
    'trusted-developer-mode-on'];
  let guide = null;
  let sawDots = false;
  const seen = [];
  for (const name of order) {
    const { at, s } = get(name);
    guide = L.devModeGuide(guide, s, at);
    const picked = L.pickScreen(s, NONE, at, { guide });
    if (L.setupDots(s, picked.screen)) sawDots = true;
    seen.push([picked.screen, guide && guide.phase, L.isSetUp(s)]);
  }
  assert.deepEqual(seen, [
    ['trust', null, false],
    ['loading', null, false],
    ['devmode', 'steps', false],
    ['devmode', 'success', true],
  ]);
  assert.ok(sawDots, 'the setup showed its dots, so "all set" is the fresh end');
  const on = get('trusted-developer-mode-on');
  guide = L.devModeGuide(guide, on.s, on.at + L.GUIDE_SUCCESS_MS);
  assert.equal(guide, null);
  assert.equal(L.pickScreen(on.s, NONE, on.at, { guide }).screen, 'allset');
});

// A phone trusted and then away before Developer Mode is on has its Wi-Fi
// connections on but is not set up: the page goes back to "plug it in".
test('a phone away before Developer Mode is on is not set up', () => {
  // name, page time after the snapshot's, screen, guide phase, dots [count, at] or null
  const walks = [
    [['trusted-then-away-first', 0, 'loading', null, null],
      ['trusted-then-away', 0, 'plug', null, [6, 3]]],
    [['restart-wait-first', 0, 'devmode', 'steps', [6, 5]],
      ['restart-wait-restarting', 0, 'devmode', 'restarting', [6, 5]],
      ['restart-wait-over', L.GUIDE_RESTART_MS, 'plug', null, [6, 3]]],
  ];
  for (const walk of walks) {
    let guide = null;
    let restartedAt = 0;
    for (const [name, later, screen, phase, dots] of walk) {
      const { at, s } = get(name);
      const now = later ? restartedAt + later : at;
      guide = L.devModeGuide(guide, s, now);
      if (guide && guide.phase === 'restarting' && !restartedAt) restartedAt = guide.since;
      const picked = L.pickScreen(s, NONE, now, { guide });
      assert.equal(picked.screen, screen, name);
      assert.equal(guide && guide.phase, phase, `${name} guide`);
      assert.equal(L.isSetUp(s), false, `${name} set up`);
      const d = L.setupDots(s, picked.screen);
      assert.deepEqual(d && [d.count, d.at], dots, `${name} dots`);
    }
  }
});

// One phone set up and away, a second one newly trusted: the second waits for
// its own Developer Mode reading, however long it stays locked, and only a
// set-up phone is ever named.
test('a second phone waits for its own Developer Mode', () => {
  const SECOND = "Mia's work iPhone";
  const walk = [
    ['second-phone-developer-mode-unknown', 'loading', PHONE, true],
    ['second-phone-still-locked', 'loading', PHONE, true],
    ['second-phone-developer-mode-on', 'allset', SECOND, false],
  ];
  let guide = null;
  for (const [name, screen, named, away] of walk) {
    const { at, s } = get(name);
    guide = L.devModeGuide(guide, s, at);
    const picked = L.pickScreen(s, NONE, at, { guide });
    assert.equal(picked.screen, screen, name);
    assert.equal(picked.device.name, SECOND, `${name} phone`);
    const v = L.allsetView(s, false);
    assert.equal(v.lead, `${named} is set up.\nInstall your apps from ${L.SITE}.`, `${name} named`);
    assert.equal(v.foot, away ? `${named} isn't nearby right now` : null, `${name} foot`);
  }
});

// The key tree of JSON values: for every path, the JSON types seen there and,
// for objects, the keys always present and the keys ever present.
function typeOf(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  return typeof v;
}

function collect(value, tree = new Map(), at = '') {
  const node = tree.get(at) || { types: new Set(), always: null, ever: new Set() };
  tree.set(at, node);
  node.types.add(typeOf(value));
  if (Array.isArray(value)) {
    for (const item of value) collect(item, tree, at + '[]');
  } else if (value && typeof value === 'object') {
    const keys = Object.keys(value);
    keys.forEach((k) => node.ever.add(k));
    node.always = node.always ? new Set([...node.always].filter((k) => keys.includes(k))) : new Set(keys);
    for (const k of keys) collect(value[k], tree, at ? `${at}.${k}` : k);
  }
  return tree;
}

// Where `made` differs from the core's tree: missing keys, keys the core
// never writes, other types, and null where the core never writes null.
function differences(core, made, allowedExtra) {
  const out = [];
  for (const [at, node] of made) {
    const want = core.get(at);
    if (!want) continue;
    for (const t of node.types) {
      if (t === 'null' ? !want.types.has('null') : !want.types.has(t)) {
        out.push(`${at || '(top)'}: ${t}, the core writes ${[...want.types].join(' or ')}`);
      }
    }
    if (want.always && node.always) {
      for (const k of want.always) if (!node.always.has(k)) out.push(`${at || '(top)'}: missing ${k}`);
      for (const k of node.ever) {
        const p = at ? `${at}.${k}` : k;
        if (!want.ever.has(k) && !allowedExtra.includes(p)) out.push(`${at || '(top)'}: extra ${k}`);
      }
    }
  }
  return out;
}

// Values that parts of the core not built here (the doctor, the computer's
// network facts) leave null for now: their types as the core will write them.
const LATER = {
  'apple.appIdsLeft': ['number'], 'apple.appIdsMax': ['number'], 'apple.certificateOk': ['boolean'],
  'apple.nextAppIdAt': ['string'], 'apple.team': ['string'], 'computer.apple': ['boolean'],
  'computer.internet': ['boolean'], 'computer.localNetwork': ['string'], 'computer.velto': ['boolean'],
  'computer.subnets[]': ['string'], 'computerName': ['string'], 'devices[].apps': ['array'],
  'devices[].freeApps': ['object'], 'devices[].freeStorageMb': ['number'], 'problem': ['object'], 'problem.device': ['string'],
  'usb.helperError': ['string'], 'velto.problem': ['string'], 'wifiName': ['string'], 'jobs[].expiresAt': ['string'],
  'installs[].onPhone': ['boolean'],
};

const CORE_TREE = (() => {
  const tree = new Map();
  for (const { s } of Object.values(SNAPS)) collect(s, tree);
  for (const [at, types] of Object.entries(LATER)) {
    const node = tree.get(at) || { types: new Set(['null']), always: null, ever: new Set() };
    if (!tree.has(at)) tree.set(at, node);
    if ([...node.types].every((t) => t === 'null')) types.forEach((t) => node.types.add(t));
    // A key the core adds later to an object it already writes.
    const dot = at.lastIndexOf('.');
    if (dot > 0) tree.get(at.slice(0, dot))?.ever.add(at.slice(dot + 1));
  }
  // What the core writes as null whenever this computer cannot tell it (its
  // name, its Wi-Fi name), whatever this machine gave.
  for (const at of ['computerName', 'wifiName']) tree.get(at)?.types.add('null');
  return tree;
})();

test('the core writes the platform facts this page relies on', () => {
  for (const { s } of Object.values(SNAPS)) {
    assert.equal(s.computer.usb.appleDriver, false);
    assert.equal(s.computer.usb.muxInterface, false);
    assert.equal(Object.keys(s).length, 26);
  }
});

test("the preview's own snapshots have the core's shape", async () => {
  const scenes = ['welcome', 'connect', 'connecting', 'signin', 'plug', 'devmode', 'trust', 'waiting', 'opening',
    'done', 'untrusted', 'allset', 'reopen', 'veltoapp', 'quelbo', 'nameless'];
  for (const scene of scenes) {
    const { preview } = previewOf([SRC, GEN].filter(Boolean), scene);
    const state = await preview.core.invoke('get_state');
    const diff = differences(CORE_TREE, collect(state), []);
    assert.deepEqual(diff, [], scene);
  }
});

// The service's checklist reads the same snapshot shape (the status answer
// shares its pieces): its readers take the core's snapshots as they are.
test("the checklist reads the core's snapshots", async () => {
  assert.ok(GEN, 'VZ_UI_GEN_DIR names the folder of the made page files');
  const vm = await import('node:vm');
  const file = path.join(GEN, 'doctor.generated.js');
  vm.runInThisContext(readFileSync(file, 'utf8'), { filename: file });
  const D = globalThis.VeltoDoctor;
  const app = { name: 'Habit Garden', bundleId: 'one.velto.app.habitgarden', id: 'app-habit', built: true };
  const step = (name) => {
    const { at, s } = get(name);
    const beat = D.beatFromLocalStatus(s);
    assert.ok(beat, name);
    const a = D.diagnose({ now: at, app, local: { answer: 'answered', beat, veltoAccount: s.velto.account } });
    return [a.step, a.problem && a.problem.code, a.line.tone];
  };
  assert.deepEqual(step('no-phone'), ['plugIn', null, 'attention']);
  assert.deepEqual(step('cable-before-trust'), ['trust', null, 'attention']);
  assert.deepEqual(step('trusted-developer-mode-unknown'), ['developerMode', null, 'neutral']);
  assert.deepEqual(step('trusted-developer-mode-off'), ['developerMode', 'developerModeOff', 'attention']);
  assert.deepEqual(step('trusted-developer-mode-on'), ['putting', null, 'neutral']);
  assert.deepEqual(step('job-running'), ['putting', null, 'working']);
  assert.deepEqual(step('sign-in-code'), ['connectAccount', null, 'attention']);
});

test("the checklist's scenes have the core's shape and cover every step and problem", async () => {
  const { scenes } = previewOf([SRC, GEN].filter(Boolean), 'onIphone');
  assert.ok(scenes, 'scenes.js publishes ZozevadirScenes');
  const file = path.join(GEN, 'doctor.generated.js');
  const vm = await import('node:vm');
  vm.runInThisContext(readFileSync(file, 'utf8'), { filename: file });
  const D = globalThis.VeltoDoctor;
  assert.deepEqual(Object.keys(scenes.PROBLEMS), [...D.PROBLEM_CODES]);
  for (const { step } of Object.values(scenes.STEPS)) assert.ok(D.STEP_IDS.includes(step), step);
  assert.deepEqual([...scenes.names], [...Object.keys(scenes.STEPS), ...Object.keys(scenes.PROBLEMS)]);
  const now = Date.parse('2026-03-10T12:00:00Z');
  for (const name of scenes.names) {
    const state = scenes.scene(name, now);
    assert.deepEqual(differences(CORE_TREE, collect(state), ['seen']), [], name);
  }
  assert.equal(scenes.scene('nothing', now), null);
  assert.equal(scenes.scene('toString', now), null);
  const installing = scenes.scene('installing', now);
  assert.deepEqual([installing.jobs.length, installing.jobs[0].state, installing.jobs[0].progress, installing.jobs[0].startedAt],
    [1, 'installing', 0.6, '2026-03-10T11:59:00.000Z']);
  const plain = (v) => JSON.parse(JSON.stringify(v));
  assert.deepEqual(plain({ ...installing, jobs: [], job: null }), plain(scenes.base(now)));
  // The preview answers with a scene's state for every name scenes.js knows.
  const { preview } = previewOf([SRC, GEN].filter(Boolean), 'appExpired', { now });
  assert.deepEqual(plain(await preview.core.invoke('get_state')), plain(scenes.scene('appExpired', now)));
});

// The checklist's own reading of each scene: the step each stands for, and
// the problem code of each problem scene where the service's reading of that
// snapshot can see it (the window alone sees no opened-app reports, no jobs of
// other sizes and no records of other computers).
test("the checklist reads each scene as the step or problem it stands for", async () => {
  const { scenes } = previewOf([SRC, GEN].filter(Boolean), 'onIphone');
  const D = globalThis.VeltoDoctor;
  const now = Date.parse('2026-03-10T12:00:00Z');
  const app = { name: scenes.HABIT.name, bundleId: scenes.HABIT.bundleId, id: scenes.HABIT.id, built: true };
  const read = (name) => {
    const s = scenes.scene(name, now);
    const beat = D.beatFromLocalStatus(s);
    const job = (s.jobs || [])[0];
    return D.diagnose({
      now, app: { ...app, built: !(s.library.apps || []).some((a) => a.id === app.id && a.built === false) },
      udid: scenes.UDID, seen: s.seen, account: s.velto.account,
      local: { answer: 'answered', beat, veltoAccount: s.velto.account },
      job: job ? { id: job.id, appId: job.appId, state: job.state, code: job.code, finishedAt: job.finishedAt, sentence: job.message } : undefined,
      installRecords: (s.installs || []).map((r) => ({ bundleId: r.bundleId, udid: r.udid, onPhone: r.onPhone })),
    });
  };
  for (const name of Object.keys(scenes.STEPS)) assert.ok(D.STEP_IDS.includes(read(name).step), name);
  const seenBy = {};
  for (const code of D.PROBLEM_CODES) seenBy[code] = read(code).problem && read(code).problem.code;
  // Three need what only the service sees: the computer's system (a Mac, or
  // Windows with its driver) and the records of the Velto app.
  assert.deepEqual(Object.entries(seenBy).filter(([code, got]) => code !== got),
    [['chargeOnlyCable', 'noPhone'], ['windowsDriver', null], ['cantCheckIphone', 'phoneAsleepOnWifi']]);
});
