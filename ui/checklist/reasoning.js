// The checklist's reasoning. This file is the body of the checklist script:
// make_checklist.py puts it after the vocabulary (VOCABULARY) and publishes
// the members it names. Pure functions only: no page, storage or network.

const {
  FORBIDDEN_WORDS, APPLE_SCREEN_NAMES, STEP_IDS, CHECKLIST_STEPS, STATUS_COPY, ACTION_LABELS, RETRY_LABEL,
  PROBLEM_CODES, INFERRED_CODES, PROBLEM_COPY, FALLBACK,
} = VOCABULARY;

const OPEN_HINT_MS = 15000;
const CABLE_HINT_MS = 20000;
const TAP_WAIT_MS = 120000;
const FRESH_MS = 600000;
const AWAKE_MS = 120000;
const CRASH_MS = 600000;
const HIDDEN_UNTIL_NEEDED = ['makeRoom', 'openOnce'];
const SETUP_STEPS = ['getZozevadir', 'connectAccount', 'appleId', 'plugIn', 'trust', 'developerMode', 'makeRoom'];
const COMPANION_STEPS = ['connectAccount', 'appleId', 'plugIn', 'trust', 'developerMode', 'makeRoom', 'putting'];
const APPLE_STATES = ['signedOut', 'signingIn', 'needsCode', 'signedIn', 'failed'];
const TRUST_STATES = ['yes', 'no', 'asking', 'denied', 'lost', 'lockedBeforeTrust'];
const MODE_STATES = ['on', 'off', 'notNeeded', 'unknown'];
const PLACEHOLDERS = ['app', 'phone', 'wifiName', 'when', 'stepName'];
const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
  'November', 'December'];

const PATTERNS = FORBIDDEN_WORDS.map((w) => [w.word, new RegExp(w.pattern, 'i')]);

// ---- value readers: a value of the wrong type counts as absent ----

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
function text(v, longest) {
  if (typeof v !== 'string' || v.trim() === '') return undefined;
  return v.trim().slice(0, longest);
}
const flag = (v) => (typeof v === 'boolean' ? v : undefined);
const oneOf = (v, list) => (typeof v === 'string' && list.includes(v) ? v : undefined);
const whole = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : undefined);
const orNull = (v) => (v === undefined ? null : v);
const list = (v) => (Array.isArray(v) ? v : []);
const timeOf = (v) => (typeof v === 'string' ? Date.parse(v) : NaN);

// ---- the vocabulary's own functions ----

function findForbiddenWords(value, options) {
  let t = typeof value === 'string' ? value : '';
  if (options && options.showMeHow) {
    for (const name of APPLE_SCREEN_NAMES) t = t.split(name).join(' ');
  }
  return PATTERNS.filter(([, re]) => re.test(t)).map(([word]) => word);
}

function setupProgress(setup) {
  return `Setup: step ${setup.step} of ${setup.of}`;
}

function isProblemCode(v) {
  return typeof v === 'string' && PROBLEM_CODES.includes(v);
}

function fillCopy(value, values) {
  const given = values || {};
  const t = typeof value === 'string' ? value : '';
  const out = t.replace(/\{(\w+)\}/g, (whole, key) => {
    if (!PLACEHOLDERS.includes(key)) return whole;
    const v = text(given[key]);
    return v === undefined ? FALLBACK[key] : v;
  });
  return t.startsWith('{') && out !== '' ? out[0].toUpperCase() + out.slice(1) : out;
}

// ---- readers of what the companion reports ----

function problemOfBeat(beat) {
  const p = isObject(beat) ? beat.problem : undefined;
  if (p === undefined || p === null) return null;
  if (typeof p === 'string') {
    const sentence = text(p);
    return sentence === undefined ? null : { code: null, sentence };
  }
  if (!isObject(p)) return null;
  return { code: typeof p.code === 'string' ? p.code : null, sentence: orNull(text(p.sentence)) };
}

function takesWifiUpdates(phone) {
  if (!isObject(phone)) return false;
  if (typeof phone.wifiUpdates === 'boolean') return phone.wifiUpdates;
  if (typeof phone.wifi === 'boolean') return phone.wifi;
  return false;
}

function readApps(value) {
  if (!Array.isArray(value)) return null;
  const out = [];
  for (const a of value.slice(0, 20)) {
    if (!isObject(a)) continue;
    const bundleId = text(a.bundleId, 155);
    if (bundleId === undefined) continue;
    const app = {
      bundleId,
      installed: typeof a.installed === 'boolean' ? a.installed : null,
      build: orNull(text(a.build, 40)),
      expiresAt: orNull(text(a.expiresAt, 40)),
      profile: typeof a.profile === 'boolean' ? a.profile : orNull(oneOf(a.profile, ['ok', 'missing', 'expired'])),
      lastCrashAt: orNull(text(a.lastCrashAt, 40)),
    };
    if (typeof a.removed === 'boolean') app.removed = a.removed;
    out.push(app);
  }
  return out;
}

function readPhone(p, nearbyByDefault) {
  if (!isObject(p)) return null;
  const udid = text(p.udid, 64);
  if (udid === undefined) return null;
  const phone = { udid, name: text(p.name, 80) || 'iPhone' };
  phone.nearby = typeof p.nearby === 'boolean' ? p.nearby : nearbyByDefault;
  if (typeof p.wifi === 'boolean') phone.wifi = p.wifi;
  phone.productType = orNull(text(p.productType, 40));
  phone.iosVersion = orNull(text(p.iosVersion, 20));
  phone.connection = p.connection === 'usb' ? 'usb' : p.connection === 'wifi' || p.connection === 'network' ? 'wifi' : null;
  if (typeof p.wifiUpdates === 'boolean') phone.wifiUpdates = p.wifiUpdates;
  const trust = oneOf(p.trust, TRUST_STATES) || (typeof p.trusted === 'boolean' ? (p.trusted ? 'yes' : 'no') : undefined);
  if (trust !== undefined) phone.trust = trust;
  let mode;
  if (typeof p.developerModeState === 'string') mode = oneOf(p.developerModeState, MODE_STATES);
  else if (typeof p.developerMode === 'boolean') mode = p.developerMode ? 'on' : 'off';
  else mode = oneOf(p.developerMode, MODE_STATES);
  if (mode !== undefined) phone.developerMode = mode;
  if (typeof p.restarting === 'boolean') phone.restarting = p.restarting;
  if (typeof p.setUp === 'boolean') phone.setUp = p.setUp;
  phone.freeStorageMb = orNull(whole(p.freeStorageMb));
  const used = isObject(p.freeApps) ? whole(p.freeApps.used) : undefined;
  const max = isObject(p.freeApps) ? whole(p.freeApps.max) : undefined;
  phone.freeApps = used !== undefined && max !== undefined ? { used, max } : null;
  phone.apps = readApps(p.apps);
  return phone;
}

function beatFromLocalStatus(body) {
  if (!isObject(body) || text(body.version) === undefined) return null;
  const phones = [];
  const listed = (udid) => phones.find((p) => p.udid === udid);
  const add = (p) => { if (p && !listed(p.udid)) phones.push(p); };
  for (const d of list(body.devices)) add(readPhone(d, true));
  for (const d of list(body.restartingDevices)) {
    const p = readPhone(d, false);
    if (p) add(Object.assign(p, { restarting: true, trust: 'yes', developerMode: 'off' }));
  }
  for (const d of list(body.pairedDevices)) {
    const p = readPhone(d, false);
    if (p) add(Object.assign(p, { wifiUpdates: true }));
  }
  for (const d of list(body.setUpDevices)) {
    const p = readPhone(d, false);
    if (!p) continue;
    const known = listed(p.udid);
    if (known) known.setUp = true;
    else add(Object.assign(p, { setUp: true }));
  }

  const appleObject = isObject(body.apple) ? body.apple : null;
  let state = oneOf(appleObject && appleObject.state, APPLE_STATES) || oneOf(body.signInState, APPLE_STATES);
  if (state === undefined && Object.prototype.hasOwnProperty.call(body, 'appleId')) {
    state = text(body.appleId, 200) !== undefined ? 'signedIn' : 'signedOut';
  }
  const beat = { version: text(body.version, 20) };
  const os = oneOf(body.os, ['windows', 'mac']);
  if (os !== undefined) beat.os = os;
  const signedIn = state !== undefined ? state === 'signedIn' : flag(body.appleSignedIn);
  if (signedIn !== undefined) beat.appleSignedIn = signedIn;
  beat.devices = phones.slice(0, 10);
  beat.wifiName = orNull(text(body.wifiName, 64));
  if (typeof body.closing === 'boolean') beat.closing = body.closing;
  if (state !== undefined || appleObject) {
    const a = appleObject || {};
    const apple = {};
    if (state !== undefined) apple.state = state;
    apple.reason = orNull(text(a.reason, 40));
    apple.team = orNull(oneOf(a.team, ['free', 'paid']));
    apple.appIdsLeft = typeof a.appIdsLeft === 'number' && Number.isFinite(a.appIdsLeft) ? Math.trunc(a.appIdsLeft) : null;
    apple.appIdsMax = orNull(whole(a.appIdsMax));
    apple.nextAppIdAt = orNull(text(a.nextAppIdAt, 40));
    apple.certificateOk = orNull(flag(a.certificateOk));
    beat.apple = apple;
  }
  if (isObject(body.computer)) {
    const c = body.computer;
    const computer = {
      internet: orNull(flag(c.internet)), apple: orNull(flag(c.apple)), velto: orNull(flag(c.velto)),
      vpn: orNull(flag(c.vpn)),
      localNetwork: typeof c.localNetwork === 'boolean' ? c.localNetwork : orNull(oneOf(c.localNetwork, ['ok', 'denied'])),
    };
    if (isObject(c.usb)) {
      computer.usb = {};
      for (const k of ['appleDevice', 'appleDriver', 'muxInterface']) {
        if (typeof c.usb[k] === 'boolean') computer.usb[k] = c.usb[k];
      }
    }
    if (Array.isArray(c.subnets)) {
      computer.subnets = c.subnets.filter((s) => typeof s === 'string').map((s) => s.slice(0, 64)).slice(0, 8);
    }
    beat.computer = computer;
  }
  if (isObject(body.job)) {
    const id = text(body.job.id, 64);
    const jobState = text(body.job.state, 20);
    if (id !== undefined && jobState !== undefined) {
      const progress = body.job.progress;
      beat.job = {
        id, state: jobState, appId: orNull(text(body.job.appId, 100)),
        progress: typeof progress === 'number' && progress >= 0 && progress <= 1 ? progress : null,
        code: orNull(text(body.job.code, 40)),
      };
    }
  }
  if (isObject(body.problem) && text(body.problem.code, 40) !== undefined) {
    const problem = { code: text(body.problem.code, 40), sentence: orNull(text(body.problem.sentence, 200)) };
    const device = oneOf(body.problem.device, ['computer', 'iphone', 'both']);
    if (device !== undefined) problem.device = device;
    beat.problem = problem;
  } else if (typeof body.problem === 'string') {
    beat.problem = orNull(text(body.problem, 200));
  }
  return beat;
}

function isSameApp(listed, bundleId) {
  if (typeof listed !== 'string' || typeof bundleId !== 'string' || listed === '' || bundleId === '') return false;
  if (listed === bundleId) return true;
  return listed.startsWith(bundleId + '.') && /^[A-Z0-9]{10}$/.test(listed.slice(bundleId.length + 1));
}

function dayPhrase(iso) {
  const at = timeOf(iso);
  if (Number.isNaN(at)) return null;
  const d = new Date(at);
  return `on ${WEEKDAYS[d.getUTCDay()]} ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]}`;
}

// Numeric parts in order, missing parts as 0; an unreadable version is never below.
function versionBelow(version, minimum) {
  const parts = (v) => {
    const m = typeof v === 'string' ? v.match(/\d+(?:\.\d+)*/) : null;
    return m ? m[0].split('.').map(Number) : null;
  };
  const a = parts(version);
  const b = parts(minimum);
  if (!a || !b) return false;
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] || 0;
    const y = b[i] || 0;
    if (x !== y) return x < y;
  }
  return false;
}

// A companion's sentence as the page may show it: trimmed, short and plain.
function cleaned(sentence) {
  const t = typeof sentence === 'string' ? sentence.trim() : '';
  return t !== '' && t.length <= 200 && findForbiddenWords(t).length === 0 ? t : '';
}

// ---- diagnose ----

const done = () => ({ done: true });
const notDone = (tone, sentence, more) => Object.assign({ done: false, tone, sentence: sentence || null }, more);
const problem = (code, more) => Object.assign({ done: false, code }, more);

function diagnose(input) {
  const inp = isObject(input) ? input : {};
  const now = typeof inp.now === 'number' ? inp.now : Date.now();
  const app = isObject(inp.app) ? inp.app : {};
  const local = isObject(inp.local) ? inp.local : null;

  // 1. Where the readings come from.
  const stopped = !!local && local.answer === 'silent' && local.answeredBefore === true;
  const localBeat = local && local.answer === 'answered' && isObject(local.beat) ? local.beat : null;
  const computers = Array.isArray(inp.computers) ? inp.computers.filter(isObject) : null;
  const online = stopped ? [] : list(computers).filter((c) => c.online === true && !(isObject(c.beat) && c.beat.closing === true));
  const hasNearby = (c) => isObject(c.beat) && list(c.beat.devices).some((d) => d && d.nearby === true);
  const pick = online.find((c) => c.thisComputer === true) || online.find(hasNearby) || online[0] || null;
  const serverBeat = pick && isObject(pick.beat) ? pick.beat : null;
  const beat = localBeat || serverBeat;
  const source = localBeat ? 'local' : serverBeat ? 'server' : 'none';
  const beatAt = localBeat ? now : serverBeat ? timeOf(pick.lastSeenAt) : NaN;
  const computer = beat && isObject(beat.computer) ? beat.computer : {};
  const usb = isObject(computer.usb) ? computer.usb : {};
  const appleBeat = beat && isObject(beat.apple) ? beat.apple : {};

  // 2. The phone.
  let phone = null;
  if (beat) {
    const phones = list(beat.devices).filter(isObject);
    phone = (inp.udid !== undefined ? phones.find((p) => p.udid === inp.udid) : null) ||
      phones.find((p) => p.nearby === true && p.connection === 'usb') || phones.find((p) => p.nearby === true) ||
      phones[0] || null;
  }
  const nearby = !!phone && phone.nearby === true;

  // 3. The placeholders' values.
  const values = {
    app: app.name, phone: phone ? phone.name : undefined, wifiName: beat ? beat.wifiName : undefined,
    when: dayPhrase(appleBeat.nextAppIdAt) || undefined,
  };

  // 4. The app on the phone.
  const appEntry = phone && Array.isArray(phone.apps) ? phone.apps.find((a) => a && isSameApp(a.bundleId, app.bundleId)) : null;
  let appState;
  if (!phone || !nearby || !text(app.bundleId) || !Array.isArray(phone.apps)) appState = 'unknown';
  else if (!appEntry || appEntry.installed === false) appState = 'absent';
  else if (appEntry.installed === true) appState = 'installed';
  else appState = 'unknown';
  const installed = appState === 'installed';

  // 5. The reported problem.
  const reported = problemOfBeat(beat);
  const reportedCode = reported && isProblemCode(reported.code) ? reported.code : null;

  // 6. Opened-app reports.
  const ofPhone = (r) => !phone || !r.udid || r.udid === phone.udid;
  const reports = list(inp.seen).filter(isObject).filter(ofPhone).filter((r) => !Number.isNaN(timeOf(r.at)))
    .sort((a, b) => timeOf(b.at) - timeOf(a.at));
  const fresh = reports.find((r) => now - timeOf(r.at) <= FRESH_MS) || null;
  const awake = reports.find((r) => now - timeOf(r.at) <= AWAKE_MS) || null;
  const openedReports = reports.filter((r) => isSameApp(r.bundleId, app.bundleId));
  const opened = openedReports.length > 0;
  const anyReportOfPhone = !!phone && list(inp.seen).some((r) => isObject(r) && r.udid === phone.udid);

  // 7. The app was there once.
  const records = list(inp.installRecords).filter(isObject);
  const recordForPhone = (r) => !r.udid || (!!phone && r.udid === phone.udid);
  const otherBeats = list(computers).map((c) => c.beat).filter((b) => isObject(b) && b !== beat);
  const thereOnce = opened ||
    records.some((r) => isSameApp(r.bundleId, app.bundleId) && recordForPhone(r)) ||
    (!!phone && otherBeats.some((b) => list(b.devices).some((d) => isObject(d) && d.udid === phone.udid &&
      list(d.apps).some((a) => isObject(a) && isSameApp(a.bundleId, app.bundleId) && a.installed === true))));

  // 8. Set up.
  const setUp = !!phone && (phone.setUp === true ||
    ((phone.trust === 'yes' || phone.trust === 'lost' || takesWifiUpdates(phone)) &&
      (phone.developerMode === 'on' || phone.developerMode === 'notNeeded' ||
        list(phone.apps).some((a) => a && a.installed === true) || records.some(recordForPhone) || anyReportOfPhone)));

  // 9. The last lookup of the records.
  const appRecords = records.filter((r) => isSameApp(r.bundleId, app.bundleId) && recordForPhone(r));
  const lastLookup = appRecords.some((r) => r.onPhone === false) ? false : appRecords.some((r) => r.onPhone === true) ? true : null;

  // 10. The job.
  let job = isObject(inp.job) ? inp.job : null;
  if (!job && beat && isObject(beat.job)) {
    job = { id: beat.job.id, appId: beat.job.appId, state: beat.job.state, code: beat.job.code };
  }
  const jobForApp = job && (!job.appId || !app.id || job.appId === app.id) ? job : null;
  const jobDone = !!jobForApp && jobForApp.state === 'done';

  // 11. Local network.
  const localDenied = computer.localNetwork === 'denied' || computer.localNetwork === false;

  // 12. The inferred codes.
  const anyNearby = !!beat && list(beat.devices).some((d) => isObject(d) && d.nearby === true);
  const subnets = list(computer.subnets);
  const holds = {
    chargeOnlyCable: !anyNearby && usb.appleDevice === false && (beat && beat.os === 'mac' || usb.appleDriver === true),
    wifiIsolated: !!phone && !nearby && takesWifiUpdates(phone) && !!awake && awake.network === 'wifi' &&
      subnets.includes(awake.subnetHash) && awake.vpn !== true && computer.vpn !== true && !localDenied,
    vpnPhone: !!phone && !nearby && !!fresh && fresh.vpn === true && computer.vpn !== true,
    untrustedDeveloper: installed && nearby && jobDone && now - timeOf(jobForApp.finishedAt) >= TAP_WAIT_MS &&
      !opened && !anyReportOfPhone,
  };

  // 13. The missing-phone code.
  const missingCode = phone && takesWifiUpdates(phone) ? 'phoneAsleepOnWifi' : 'noPhone';

  // 14. The companion's problem for a step.
  let ownProblem = null;
  if (reportedCode) {
    let code = reportedCode;
    let fellBack = false;
    let keep = true;
    if (code === 'appRemoved') {
      const name = text(app.name);
      keep = (appEntry && (appEntry.removed === true || appEntry.installed === false)) || lastLookup === false ||
        (!!name && typeof reported.sentence === 'string' && reported.sentence.includes(name));
    }
    if (keep && INFERRED_CODES.includes(code) && !holds[code]) {
      if (code === 'untrustedDeveloper') keep = false;
      else { code = missingCode; fellBack = true; }
    }
    if (keep) ownProblem = { code, sentence: reported.sentence, fellBack, fromZozevadir: true };
  }
  const own = (step) => (ownProblem && PROBLEM_COPY[ownProblem.code].step === step ? ownProblem : null);
  const ownReading = (step) => {
    const o = own(step);
    return o ? problem(o.code, { sentence: o.sentence, fellBack: o.fellBack, fromZozevadir: true }) : null;
  };
  const checkingIphone = () => notDone('neutral', STATUS_COPY.checkingIphone);

  // 15. The step readings.
  const openHint = typeof inp.openRequestedAt === 'number' && now - inp.openRequestedAt >= OPEN_HINT_MS
    ? { text: STATUS_COPY.didntOpen, action: 'download', actionLabel: ACTION_LABELS.download } : null;

  const readings = {
    getZozevadir() {
      if (stopped) return problem('zozevadirNotAnswering', { hint: openHint });
      if (beat) {
        if (versionBelow(beat.version, inp.minimumVersion)) return problem('zozevadirOld');
        return ownReading('getZozevadir') || done();
      }
      if (local && local.answer === 'silent') {
        return local.seenBefore === true || list(computers).length > 0
          ? problem('zozevadirClosed', { hint: openHint }) : problem('zozevadirMissing');
      }
      if (!computers) return notDone('neutral', STATUS_COPY.checkingComputer);
      if (computers.length === 0) return problem('zozevadirMissing');
      const mine = computers.find((c) => c.thisComputer === true);
      const latest = mine || computers.slice().sort((a, b) => (timeOf(b.lastSeenAt) || 0) - (timeOf(a.lastSeenAt) || 0))[0];
      return latest && isObject(latest.beat) && latest.beat.closing === true
        ? problem('zozevadirClosed', { hint: openHint }) : problem('computerAsleep', { hint: openHint });
    },
    connectAccount() {
      if (computer.internet === false) return problem('computerOffline');
      if (computer.velto === false) return problem('veltoDown');
      const o = ownReading('connectAccount');
      if (o) return o;
      if (source === 'server') return done();
      const linked = local ? text(local.veltoAccount) : undefined;
      if (linked !== undefined) {
        const mine = text(inp.account);
        return mine !== undefined && mine.toLowerCase() !== linked.toLowerCase() ? problem('otherAccount') : done();
      }
      const noMember = !local || !Object.prototype.hasOwnProperty.call(local, 'veltoAccount');
      if (noMember && list(computers).some((c) => c.thisComputer === true)) return done();
      return notDone('attention');
    },
    appleId() {
      const o = ownReading('appleId');
      if (o) return o;
      if (appleBeat.certificateOk === false) return problem('certificateRevoked');
      let state = oneOf(appleBeat.state, APPLE_STATES);
      if (state === undefined && beat && typeof beat.appleSignedIn === 'boolean') state = beat.appleSignedIn ? 'signedIn' : 'signedOut';
      switch (state) {
        case 'signedIn': return done();
        case 'signingIn': return notDone('working', STATUS_COPY.signingIn);
        case 'needsCode': return problem('appleNeedsCode');
        case 'failed': {
          const reason = typeof appleBeat.reason === 'string' ? appleBeat.reason : '';
          const r = reason.toLowerCase();
          if (reason === 'appleTerms' || r.includes('terms') || r.includes('4550')) return problem('appleTerms');
          if (reason === 'apple' || ['down', 'unreachable', 'unavailable'].some((w) => r.includes(w))) return problem('appleDown');
          if (reason === 'noInternet' || r.includes('internet') || r.includes('offline')) return problem('computerOffline');
          return problem('appleSignInFailed');
        }
        case 'signedOut': return notDone('attention');
        default: return notDone('neutral', STATUS_COPY.checkingComputer);
      }
    },
    plugIn() {
      const o = ownReading('plugIn');
      if (o) return o;
      if (phone && (nearby || phone.restarting === true)) return done();
      if (!phone) {
        if (beat && beat.os === 'windows' && usb.appleDevice === true && (usb.appleDriver === false || usb.muxInterface === false)) {
          return problem('windowsDriver');
        }
        if (typeof inp.lookingSince !== 'number') return notDone('attention');
        const hint = now - inp.lookingSince >= CABLE_HINT_MS
          ? { text: STATUS_COPY.tryAnotherCable, action: 'none', actionLabel: null } : null;
        return notDone('working', STATUS_COPY.lookingForIphone, { hint });
      }
      if (computer.vpn === true) return problem('vpnComputer');
      if (localDenied) return problem('macLocalNetworkDenied');
      if (fresh && (fresh.network === 'cellular' ||
        (fresh.network === 'wifi' && subnets.length > 0 && !subnets.includes(fresh.subnetHash)))) {
        return problem('differentWifi');
      }
      if (holds.vpnPhone) return problem('vpnPhone');
      if (holds.wifiIsolated) return problem('wifiIsolated');
      if (thereOnce || jobDone) return problem('cantCheckIphone');
      return problem(missingCode);
    },
    trust() {
      const o = ownReading('trust');
      if (o) return o;
      switch (phone && phone.trust) {
        case 'yes': return done();
        case 'asking': return problem('trustAsking');
        case 'denied': return problem('trustDenied');
        case 'lost': return problem('trustLost');
        case 'lockedBeforeTrust': return problem('phoneLocked');
        case 'no': return notDone('attention');
        default: return checkingIphone();
      }
    },
    developerMode() {
      const o = ownReading('developerMode');
      if (o) return o;
      if (phone && phone.restarting === true) return problem('developerModeRestarting');
      const mode = phone && phone.developerMode;
      if (mode === 'on' || mode === 'notNeeded') return done();
      if (mode === 'off') return problem('developerModeOff');
      return checkingIphone();
    },
    makeRoom() {
      const o = ownReading('makeRoom');
      if (o) return o;
      if (installed || !phone) return done();
      const free = phone.freeStorageMb;
      const size = typeof app.sizeMb === 'number' && Number.isFinite(app.sizeMb) ? app.sizeMb : null;
      if (typeof free === 'number' && size !== null && size > 0 && free < 2 * size) return problem('phoneFull');
      if (appleBeat.team === 'free') {
        if (isObject(phone.freeApps) && phone.freeApps.used >= phone.freeApps.max) return problem('freeAppLimit');
        if (typeof appleBeat.appIdsLeft === 'number' && appleBeat.appIdsLeft <= 0) return problem('freeAppIdLimit');
      }
      return done();
    },
    putting() {
      if (app.built === false) return problem('appNotBuilt');
      if (!installed && phone && versionBelow(phone.iosVersion, app.minimumIos)) return problem('iosTooOld');
      if (jobForApp && jobForApp.state === 'failed') {
        const code = isProblemCode(jobForApp.code) ? jobForApp.code : 'unknown';
        return problem(code, { tone: 'failed', sentence: jobForApp.sentence, fromZozevadir: true });
      }
      const o = ownReading('putting');
      if (o) return o;
      if (installed) return done();
      if (jobForApp && jobForApp.state !== 'done') {
        const s = jobForApp.state;
        const sentence = s === 'making' ? STATUS_COPY.makingIphoneVersion
          : s === 'installing' || s === 'copying' ? STATUS_COPY.copyingTo : STATUS_COPY.gettingItReady;
        return notDone('working', sentence);
      }
      if (jobDone && jobForApp.onPhone === false) return problem('notOnPhone', { tone: 'failed' });
      if (appEntry && appEntry.removed === true) return problem('appRemoved');
      if (appState === 'unknown') return checkingIphone();
      if (jobDone) {
        const finished = timeOf(jobForApp.finishedAt);
        const openedSince = openedReports.some((r) => !Number.isNaN(finished) && timeOf(r.at) >= finished);
        return openedSince ? problem('appRemoved') : problem('notOnPhone', { tone: 'failed' });
      }
      if (thereOnce) return problem('appRemoved');
      return notDone('attention');
    },
    openOnce() {
      if (opened) return done();
      if (own('openOnce') || holds.untrustedDeveloper) {
        const o = own('openOnce');
        return problem('untrustedDeveloper', o ? { sentence: o.sentence, fromZozevadir: true } : {});
      }
      return done();
    },
    onIphone() {
      if (!installed) return checkingIphone();
      const expiry = appEntry ? timeOf(appEntry.expiresAt) : NaN;
      const profile = appEntry ? appEntry.profile : null;
      if (profile === false || profile === 'expired' || profile === 'missing' || (!Number.isNaN(expiry) && expiry <= now)) {
        return problem('appExpired');
      }
      const crash = appEntry ? timeOf(appEntry.lastCrashAt) : NaN;
      const finished = jobForApp ? timeOf(jobForApp.finishedAt) : NaN;
      if (!Number.isNaN(crash) && now - crash <= CRASH_MS && (Number.isNaN(finished) || crash >= finished)) {
        return problem('appCrashed');
      }
      return done();
    },
  };

  // C. The walk.
  const rows = [];
  let current = null;
  let reading = null;
  for (const step of CHECKLIST_STEPS) {
    const row = { id: step.id, n: step.n, device: step.device, title: fillCopy(step.title, values), state: 'waiting' };
    rows.push(row);
    if (current) {
      row.state = HIDDEN_UNTIL_NEEDED.includes(step.id) ? 'hidden' : 'waiting';
      continue;
    }
    const r = readings[step.id]();
    if (r.done) {
      row.state = step.id === 'makeRoom' || (step.id === 'openOnce' && !opened) ? 'hidden' : 'done';
      continue;
    }
    current = step;
    reading = r;
    const waits = r.code && PROBLEM_COPY[r.code].waits === true;
    row.state = waits || !r.code ? 'current' : 'blocked';
  }

  const answer = (step, line, shown, hint, after, setup) => ({
    step,
    steps: rows,
    line,
    problem: shown,
    hint,
    retry: installed || jobDone ? { action: 'tryAgain', label: RETRY_LABEL } : null,
    after,
    source,
    phone: phone ? { udid: phone.udid, name: phone.name } : null,
    appOnPhone: {
      state: appState,
      checkedAt: appState === 'unknown' || Number.isNaN(beatAt) ? null : new Date(beatAt).toISOString(),
    },
    setup,
    setUp,
  });

  if (!current) {
    const line = { tone: 'done', sentence: fillCopy(STATUS_COPY.done, values), device: 'iphone' };
    return answer('onIphone', line, null, null, STATUS_COPY.after, null);
  }

  let code = reading.code || null;
  let fromZozevadir = !!reading.fromZozevadir;
  let companionSentence = reading.code ? reading.sentence : null;
  if (!code && reported && !isProblemCode(reported.code) && COMPANION_STEPS.includes(current.id)) {
    code = 'unknown';
    fromZozevadir = true;
    companionSentence = reported.sentence;
  }
  let shown = null;
  if (code) {
    const entry = PROBLEM_COPY[code];
    const filled = Object.assign({}, values, { stepName: fillCopy(current.name, values) });
    const theirs = code === 'unknown' || reading.fellBack ? cleaned(companionSentence) : '';
    const action = entry.action;
    shown = {
      code,
      step: current.id,
      device: code === 'unknown' ? current.device : entry.device,
      sentence: theirs || fillCopy(entry.sentence, filled),
      stepText: entry.stepText === null ? null : fillCopy(entry.stepText, filled),
      action,
      actionLabel: entry.actionLabel !== null ? entry.actionLabel : ACTION_LABELS[action],
      secondary: entry.secondary || null,
      secondaryLabel: entry.secondaryLabel || null,
      showMeHow: Array.isArray(entry.showMeHow) ? entry.showMeHow.map((f) => fillCopy(f, filled)) : null,
      fromZozevadir,
    };
  }
  const waits = !!shown && PROBLEM_COPY[code].waits === true;
  let tone;
  if (waits) tone = 'working';
  else if (shown && (reading.tone === 'failed' || code === 'unknown')) tone = 'failed';
  else if (shown) tone = 'attention';
  else tone = reading.tone || 'attention';
  const line = {
    tone,
    sentence: shown ? shown.sentence : fillCopy(reading.sentence || current.sentence, values),
    device: shown ? shown.device : current.device,
  };
  let setup = null;
  if (!setUp && SETUP_STEPS.includes(current.id)) {
    const visible = rows.filter((r) => SETUP_STEPS.includes(r.id) && r.state !== 'hidden');
    const at = visible.findIndex((r) => r.id === current.id);
    if (at >= 0) setup = { step: at + 1, of: visible.length };
  }
  return answer(current.id, line, shown, reading.hint || null, null, setup);
}
