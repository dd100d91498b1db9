// Screen logic of the window: which screen a state snapshot gets, the setup
// dots, the words of every screen and the Developer Mode guide. Pure functions
// only: no page, clock, storage or core access. Published as ZozevadirLogic.
(function (root) {
  'use strict';

  // The service's web address as people type it.
  const SITE = 'velto.app';

  const RUNNING = ['connecting', 'downloading', 'signing', 'installing'];
  const RETRYING = "Couldn't reach Apple, trying again";
  const MOVES_ON = 'It moves on by itself';
  const ALLSET_HIDE_MS = 5000;
  const GUIDE_SUCCESS_MS = 2600;
  const GUIDE_RESTART_MS = 150000;
  const RECENT_MS = 600000;

  const STEP_AT = {
    welcome: 0, connect: 1, signin: 2, signing: 2, code: 2,
    driver: 3, plug: 3, trust: 4, devmode: 5,
  };

  const HOME_BUTTON = [
    'iPhone8,4', 'iPhone9,1', 'iPhone9,3', 'iPhone10,1', 'iPhone10,4', 'iPhone12,8', 'iPhone14,6',
  ];
  const NOTCH = /^iPhone(10,[36]|11,\d+|12,[135]|13,\d+|14,[2-578]|17,5)$/;

  const GUIDE_CAPTIONS = {
    devmode: [
      'Open Settings',
      'Tap Privacy & Security',
      'Scroll down and tap Developer Mode',
      'Turn on Developer Mode',
      'Tap Restart',
      'Your iPhone restarts by itself',
      'Unlock it, then tap Turn On',
      'Enter your passcode',
      "That's it",
    ],
    trust: ['Unlock your iPhone', 'Tap Trust', 'Enter your passcode'],
    untrusted: [
      'Your app says Untrusted Developer the first time',
      'Open Settings, then General',
      'Tap VPN & Device Management',
      'Tap your Apple ID',
      'Tap Trust, then Trust again',
    ],
  };

  const list = (v) => (Array.isArray(v) ? v : []);
  const has = (set, v) => !!set && (typeof set.has === 'function' ? set.has(v) : list(set).includes(v));
  const text = (v) => (typeof v === 'string' ? v : '');

  function signState(state) {
    return (state && state.signIn && state.signIn.state) || 'signedOut';
  }

  function isLinked(state) {
    const v = state && state.velto;
    return !!(v && typeof v.account === 'string' && v.account !== '');
  }

  function mainDevice(state) {
    const devices = list(state && state.devices);
    return devices.find((d) => d && d.trusted) || devices[0] || null;
  }

  // Two phone identifiers name the same phone when they agree without
  // hyphens and with letters in upper case.
  function sameUdid(a, b) {
    const norm = (v) => text(v).replace(/-/g, '').toUpperCase();
    return norm(a) !== '' && norm(a) === norm(b);
  }

  function isReady(d) {
    return !!d && !!d.trusted && (d.developerModeRequired === false || d.developerModeEnabled === true);
  }

  // Set up for good: a phone with an install, a listed phone that trusts this
  // computer with Developer Mode on (or not needed), or a phone remembered as
  // set up that is away. A phone with Wi-Fi updates (`pairedDevices`) is not
  // set up by that alone: its Wi-Fi connections are on right after Trust,
  // before Developer Mode. A listed phone is judged by its own readings.
  function isSetUp(state) {
    if (!state) return false;
    if (list(state.installs).length > 0) return true;
    const devices = list(state.devices).filter((d) => d);
    if (devices.some(isReady)) return true;
    const listed = (e) => devices.some((d) => sameUdid(e && e.udid, d.udid));
    return list(state.setUpDevices).some((e) => !listed(e));
  }

  // A listed phone is set up by its own readings: ready now, or trusted with
  // an app installed on it while its Developer Mode cannot be read (locked).
  function phoneSetUp(state, d) {
    if (isReady(d)) return true;
    if (!d || !d.trusted) return false;
    const unread = d.developerModeEnabled === null || d.developerModeEnabled === undefined;
    return unread && list(state && state.installs).some((r) => r && sameUdid(r.udid, d.udid));
  }

  function recentFinished(state, dismissed, now) {
    const at = now === undefined ? Date.now() : now;
    for (const job of list(state && state.jobs)) {
      if (!job || (job.state !== 'done' && job.state !== 'failed')) continue;
      if (has(dismissed, job.id) || !job.finishedAt) continue;
      const finished = Date.parse(job.finishedAt);
      if (Number.isNaN(finished)) continue;
      if (at - finished < RECENT_MS) return job;
    }
    return null;
  }

  function setupDots(state, screen) {
    if (!Object.prototype.hasOwnProperty.call(STEP_AT, screen) || isSetUp(state)) return null;
    const phone = mainDevice(state);
    return { count: phone && phone.developerModeRequired === false ? 5 : 6, at: STEP_AT[screen] };
  }

  function untrustedGuide(state, job, seen) {
    const appleId = text(state && state.signIn && state.signIn.email);
    const show = !!job && job.state === 'done' && appleId !== '' && !has(seen, appleId);
    return { show, appleId };
  }

  function phoneFrame(productType) {
    const t = text(productType);
    if (HOME_BUTTON.includes(t)) return 'home';
    if (NOTCH.test(t)) return 'notch';
    return 'island';
  }

  function newGuide(phone, phase, now, manual) {
    return {
      udid: phone.udid, name: phone.name, productType: text(phone.productType),
      phase, since: now, manual: !!manual,
    };
  }

  function devModeGuide(prev, state, now) {
    const at = now === undefined ? Date.now() : now;
    const devices = list(state && state.devices);
    if (!prev) {
      const phone = devices.find((d) => d && d.connection === 'usb' && d.trusted &&
        d.developerModeRequired && d.developerModeEnabled === false);
      return phone ? newGuide(phone, 'steps', at, false) : null;
    }
    if (prev.phase === 'success') {
      return at - prev.since >= GUIDE_SUCCESS_MS ? null : prev;
    }
    const phone = devices.find((d) => d && d.udid === prev.udid);
    if (phone && phone.developerModeEnabled === true) {
      return Object.assign({}, prev, { phase: 'success', since: at });
    }
    if (!phone || (prev.phase === 'steps' && phone.connection !== 'usb')) {
      if (prev.phase === 'restarting') return at - prev.since >= GUIDE_RESTART_MS ? null : prev;
      return Object.assign({}, prev, { phase: 'restarting', since: at });
    }
    if (prev.phase === 'restarting') return Object.assign({}, prev, { phase: 'unlock', since: at });
    return prev;
  }

  function restartGuide(guide, now) {
    return Object.assign({}, guide, { phase: 'steps', since: now === undefined ? Date.now() : now });
  }

  function pickScreen(state, dismissed, now, extra) {
    const at = now === undefined ? Date.now() : now;
    const ext = extra || {};
    const s = signState(state);
    if (s === 'needsCode') return { screen: 'code' };
    const linked = isLinked(state);
    if (!linked && ext.started !== true) return { screen: 'welcome' };
    if (!linked) return { screen: 'connect' };
    if (s === 'signingIn') return { screen: 'signing' };
    if (s !== 'signedIn') return { screen: 'signin' };
    const phone = mainDevice(state);
    if (ext.guide) return { screen: 'devmode', guide: ext.guide, device: phone };
    if (state.usbDriver === 'missing') return { screen: 'driver', setup: 'missing' };
    if (!phone) return { screen: isSetUp(state) ? 'allset' : 'plug' };
    if (!phone.trusted) return { screen: 'trust', device: phone };
    if (phone.developerModeRequired && phone.developerModeEnabled === false) {
      return { screen: 'devmode', device: phone, guide: newGuide(phone, 'manual', at, true) };
    }
    if (!phoneSetUp(state, phone) && phone.developerModeRequired &&
        (phone.developerModeEnabled === null || phone.developerModeEnabled === undefined)) {
      return { screen: 'loading', device: phone };
    }
    const job = recentFinished(state, dismissed, at);
    if (job && job.state === 'done' && untrustedGuide(state, job, ext.seen).show) {
      return { screen: 'untrusted', job, device: phone };
    }
    return { screen: 'allset', device: phone };
  }

  function connectView(state) {
    const c = (state && state.connect) || { state: 'idle' };
    const title = 'Link your Velto account';
    if (c.state === 'waiting') {
      return { title, lead: `One tap on ${SITE}.`, primary: null, waiting: `Waiting for you on ${SITE}`, cancel: true };
    }
    const lead = c.state === 'failed' && text(c.message) !== '' ? c.message : `One tap on ${SITE}.`;
    return {
      title, lead, primary: { label: 'Continue', command: 'connect_velto' }, waiting: null, cancel: false,
    };
  }

  function signingView(state) {
    const message = state && state.signIn ? state.signIn.message : null;
    if (message === RETRYING) return { lead: RETRYING + '\u2026', canStop: true };
    return { lead: 'Talking to Apple\u2026', canStop: false };
  }

  function trustView(picked, state) {
    const phone = picked && picked.device;
    return {
      title: 'Tap Trust on your iPhone',
      lead: phone && phone.trustLost ? 'Your iPhone forgot this computer.' : 'Unlock it first.',
      askAgain: true,
      foot: '',
    };
  }

  // On Linux the system's iPhone service starts by itself when an iPhone is
  // plugged in, and the core counts it as there once it is installed: the
  // service missing there means it is not installed. An address given to the
  // core that does not answer is the case for a restart, as elsewhere.
  function driverView(state, setup) {
    const path = state && state.usb ? state.usb.path : null;
    if (state && state.platform === 'linux' && path !== 'custom') {
      return {
        title: 'Install the iPhone service',
        lead: 'Zozevadir reaches your iPhone through the usbmuxd package.\nInstall it, then plug your iPhone in.',
        busy: false,
        actions: [],
      };
    }
    return {
      title: 'Restart your computer',
      lead: "Zozevadir can't reach the iPhone service right now.",
      busy: false,
      actions: [],
    };
  }

  function devModeTitle(guide) {
    switch (guide && guide.phase) {
      case 'restarting': return 'Your iPhone is restarting';
      case 'unlock': return 'Almost there';
      case 'success': return 'Developer Mode is on';
      default: return 'Allow your own apps';
    }
  }

  function devModeLead(guide) {
    switch (guide && guide.phase) {
      case 'restarting': return 'It comes back by itself.';
      case 'unlock': return 'Unlock it, then tap Turn On.';
      case 'success': return '';
      default: return 'Turn on Developer Mode.\nThe guide shows you how.';
    }
  }

  function allsetView(state, fresh) {
    const done = { label: 'Done', command: 'hide_window' };
    if (fresh) {
      return {
        title: "You're all set",
        lead: `Install your apps from ${SITE}.\nYou won't need this window again.`,
        foot: null, done, hideAfterMs: ALLSET_HIDE_MS,
      };
    }
    // The phone named is one that is set up: a listed phone by its own
    // readings, else a remembered one that is not listed (a listed phone that
    // is not set up yet is never named from what is remembered of it).
    const devices = list(state && state.devices).filter((d) => d);
    const here = devices.find((d) => d.trusted && phoneSetUp(state, d));
    const notPending = (e) => !!e && !devices.some((d) => sameUdid(e.udid, d.udid) && !phoneSetUp(state, d));
    const record = list(state && state.installs).find(notPending);
    const known = here || list(state && state.setUpDevices).find(notPending) ||
      list(state && state.pairedDevices).find(notPending) ||
      (record ? { name: record.deviceName, udid: record.udid } : null);
    const name = known ? text(known.name).trim() : '';
    return {
      title: 'All set',
      lead: name ? `${name} is set up.\nInstall your apps from ${SITE}.` : `Install your apps from ${SITE}.`,
      foot: name && !here ? `${name} isn't nearby right now` : null,
      done, hideAfterMs: null,
    };
  }

  function closesIn(ms) {
    return `Closes in ${Math.max(1, Math.ceil(ms / 1000))} s`;
  }

  function updatesView(state) {
    const v = state && state.velto;
    if (!v) return { on: false, linked: false, account: null, note: '', bad: false };
    const on = v.autoUpdate !== false;
    const account = typeof v.account === 'string' && v.account !== '' ? v.account : null;
    const u = v.updater || {};
    const base = { on, linked: !!account, account };
    if (u.renewalProblem && !u.problem) return Object.assign(base, { note: u.renewalProblem, bad: true });
    if (!on) return Object.assign(base, { note: 'Your apps wait for you: press Reinstall before they run out.', bad: false });
    if (u.problem) return Object.assign(base, { note: u.problem, bad: true });
    if (!account) {
      return Object.assign(base, {
        note: 'Keeps your apps opening. Press Connect on the main screen to get new versions too.',
        bad: false, linked: false,
      });
    }
    return Object.assign(base, {
      note: u.lastDone || 'New versions install while Zozevadir is open and your iPhone is on the same Wi-Fi.',
      bad: false, linked: true,
    });
  }

  function startWithComputer(state) {
    const v = state && state.velto;
    return !(v && v.startWithComputer === false);
  }

  const api = Object.freeze({
    SITE, RUNNING, RETRYING, MOVES_ON, ALLSET_HIDE_MS, GUIDE_SUCCESS_MS, GUIDE_RESTART_MS, GUIDE_CAPTIONS,
    pickScreen, recentFinished, mainDevice, isSetUp, setupDots, untrustedGuide, phoneFrame,
    devModeGuide, restartGuide, connectView, signingView, trustView, driverView, devModeTitle,
    devModeLead, allsetView, closesIn, updatesView, startWithComputer,
  });
  root.ZozevadirLogic = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
