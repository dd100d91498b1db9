// Preview mode: in a plain browser opened with ?preview=<scene>, a scripted
// stand-in for the core answers the page's commands with made-up snapshots,
// so every screen and guide can be looked at without the app or a phone.
(function (root) {
  'use strict';

  const shell = root.__ZOZEVADIR_SHELL__;
  if (shell && shell.core) return;
  const params = new URLSearchParams(root.location.search);
  const scene = params.get('preview');
  if (!scene) return;

  const loadedAt = Date.now();
  const loadedIso = new Date(loadedAt).toISOString();
  const inDays = (days) => new Date(loadedAt + days * 86400000).toISOString();

  const PERSON = 'Mia';
  const PHONE_NAME = `${PERSON}'s iPhone`;
  const EMAIL = 'mia.jensen@example.com';
  const APP = 'Habit Garden';
  const BUNDLE = 'one.velto.app.habitgarden';
  const WIFI = 'Jensen Home';
  const UDID = '00008120-001C4D2A0E91801E';
  const LINK_CODE = 'KQ7P-M2XD';
  const OWN = ['welcome', 'connect', 'connecting', 'signin', 'plug'];
  const NO_PHONE = ['waiting', 'plug', 'welcome', 'connect', 'connecting', 'signin'];

  function phone(over) {
    return Object.assign({
      udid: UDID, name: PHONE_NAME, iosVersion: '26.5', productType: params.get('model') || 'iPhone17,1',
      connection: 'usb', trusted: true, trustLost: false, trust: 'yes',
      developerModeRequired: true, developerModeEnabled: true, developerMode: true, developerModeRevealed: true,
      developerModeState: 'on', wifiUpdates: false, wifiUnavailable: false, veltoApp: scene !== 'veltoapp',
      restarting: false, apps: null, freeApps: null, freeStorageMb: null,
    }, over);
  }
  const modeOff = () => phone({ developerModeEnabled: false, developerMode: false, developerModeState: 'off' });
  const untrusted = (p) => Object.assign(p, {
    trusted: false, trust: 'no', developerModeEnabled: null, developerMode: null, developerModeState: 'unknown',
  });
  const RESTART_FROM = 15000;
  const BACK_AT = 22000;

  function devices(t) {
    if (scene === 'devmode') {
      if (t < RESTART_FROM) return [modeOff()];
      if (t < BACK_AT) return [];
      if (t < 24000) return [untrusted(modeOff())];
      if (t < 36000) return [modeOff()];
      return [phone()];
    }
    if (scene === 'trust') return [untrusted(phone())];
    if (NO_PHONE.includes(scene)) return [];
    return [phone()];
  }
  const ready = (d) => d.trusted && (d.developerModeRequired === false || d.developerModeEnabled === true);
  const entry = (d) => ({ name: d.name, udid: d.udid });

  function record(appName, bundleId, over) {
    return Object.assign({
      bundleId, signedBundleId: bundleId, appName, udid: UDID, deviceName: PHONE_NAME,
      installedAt: loadedIso, expiresAt: inDays(7), expiresInDays: 7, expired: false, canReinstall: true, onPhone: true,
    }, over);
  }

  const job = () => ({
    id: 'preview-job', state: 'done', message: '', progress: 1, appName: APP, bundleId: BUNDLE,
    deviceUdid: UDID, expiresAt: inDays(7), startedAt: loadedIso, finishedAt: loadedIso,
  });

  // This platform has no Apple driver and no separate connection interface:
  // the core always says false for both.
  const usbNone = () => ({
    appleDevice: false, appleDeviceSeconds: 0, appleDriver: false, eventHeld: false, helperError: null,
    muxInterface: false, path: 'system', starting: false,
  });
  const computer = () => ({
    apple: true, internet: true, localNetwork: null, subnets: ['subnet-home'],
    usb: { appleDevice: false, appleDriver: false, muxInterface: false }, velto: true, vpn: false,
  });
  function apple(signIn) {
    return {
      appIdsLeft: null, appIdsMax: null, certificateOk: null, nextAppIdAt: null, reason: null,
      state: signIn.state, team: null,
    };
  }
  // The current job in short form: the latest running one, else the latest
  // finished within 10 minutes.
  function shortJob(jobs) {
    const now = Date.now();
    const running = jobs.filter((j) => !j.finishedAt);
    const recent = jobs.filter((j) => j.finishedAt && now - Date.parse(j.finishedAt) < 600000);
    const j = running[0] || recent[0];
    if (!j) return null;
    return {
      appId: j.appId || null, code: j.code || null, id: j.id,
      progress: Math.round(j.progress * 10) / 10, state: j.state,
    };
  }

  function updater(waiting) {
    return { lastCheckedAt: null, lastDone: null, problem: null, renewalProblem: null, waiting };
  }

  function ownState() {
    const t = Date.now() - loadedAt;
    const withApp = scene === 'done' || scene === 'untrusted';
    const signedIn = scene !== 'signin';
    const linked = !['welcome', 'connect', 'connecting'].includes(scene);
    const signIn = {
      state: signedIn ? 'signedIn' : 'signedOut', email: signedIn ? EMAIL : '', message: null,
      phoneNumbers: [], codeSentBySms: false,
    };
    const listed = devices(t);
    const installs = withApp ? [record(APP, BUNDLE)] : [];
    const jobs = withApp ? [job()] : [];
    // The core remembers a phone once it is ready, and every phone of a record.
    const setUp = listed.filter(ready).map(entry);
    for (const r of installs) if (!setUp.some((e) => e.udid === r.udid)) setUp.push({ name: r.deviceName, udid: r.udid });
    const restarting = scene === 'devmode' && t >= RESTART_FROM && t < BACK_AT;
    return {
      version: '0.1.7',
      apiPort: 47821,
      apiError: null,
      apple: apple(signIn),
      computer: computer(),
      computerName: null,
      signIn,
      rememberedAppleId: EMAIL,
      usbDriver: 'ok',
      devices: listed,
      installs,
      jobs,
      job: shortJob(jobs),
      lan: { error: null, launcherPaired: false, port: null },
      library: linked
        ? { apps: [{ built: true, bundleId: BUNDLE, id: 'preview-app', name: APP, updatedAt: loadedIso }], making: null, updates: [] }
        : { apps: null, making: null, updates: [] },
      usb: usbNone(),
      supportInstall: { message: '', state: 'idle' },
      opening: scene === 'opening' ? { appId: 'preview-app', name: APP } : null,
      connect: scene === 'connecting' ? { state: 'waiting', code: LINK_CODE, message: null } : { state: 'idle', code: null, message: null },
      pairedDevices: [],
      platform: 'macos',
      problem: null,
      restartingDevices: restarting ? [{ name: PHONE_NAME, udid: UDID }] : [],
      setUpDevices: setUp,
      velto: {
        account: linked ? EMAIL : null,
        autoUpdate: true, startWithComputer: true, problem: null,
        updater: updater(scene === 'waiting'
          ? [{ appName: APP, deviceName: PHONE_NAME, since: loadedIso, wifiName: WIFI }] : []),
      },
      wifiName: WIFI,
    };
  }

  function quelboState() {
    const apps = ['Habit Garden', 'Tide Tally', 'Pocket Herbs', 'Night Notes', 'Step Ladder'];
    const gone = apps[2];
    const sentence = `${gone} isn't on your iPhone anymore, so press Install to put it back.`;
    return {
      version: '0.1.10',
      apiPort: 47821,
      apiError: null,
      apple: apple({ state: 'signedIn' }),
      computer: computer(),
      computerName: null,
      platform: 'macos',
      signIn: { state: 'signedIn', email: EMAIL, message: null, phoneNumbers: [], codeSentBySms: false },
      rememberedAppleId: EMAIL,
      usbDriver: 'ok',
      devices: [],
      restartingDevices: [],
      pairedDevices: [{ udid: UDID, name: PHONE_NAME }],
      setUpDevices: [{ udid: UDID, name: PHONE_NAME }],
      installs: apps.map((name, i) => record(name, 'one.velto.app.' + name.toLowerCase().replace(/\s+/g, ''), {
        expiresAt: inDays(5), expiresInDays: 5, onPhone: i !== 2,
      })),
      jobs: [],
      job: null,
      lan: { error: null, launcherPaired: false, port: null },
      usb: usbNone(),
      supportInstall: { message: '', state: 'idle' },
      opening: null,
      connect: { state: 'idle', code: null, message: null },
      wifiName: WIFI,
      problem: { code: 'appRemoved', device: 'iphone', sentence },
      velto: {
        account: EMAIL, autoUpdate: true, startWithComputer: true, problem: sentence, updater: updater([]),
      },
      library: {
        apps: [{ id: 'app-habit', name: apps[0], bundleId: 'one.velto.app.habitgarden', built: true, updatedAt: loadedIso }],
        updates: [],
        making: null,
      },
    };
  }

  function state() {
    if (scene === 'quelbo') return quelboState();
    if (!OWN.includes(scene)) {
      const scenes = root.ZozevadirScenes;
      const made = scenes && typeof scenes.scene === 'function' ? scenes.scene(scene, loadedAt) : null;
      if (made) return made;
    }
    return ownState();
  }

  function answer(command, args) {
    switch (command) {
      case 'get_state': return state();
      case 'open_link': {
        const url = args && typeof args.url === 'string' ? args.url : '';
        if (url) root.open(url, '_blank', 'noopener,noreferrer');
        return undefined;
      }
      case 'third_party_licenses': return '';
      case 'list_certificates': return [];
      default: return undefined;
    }
  }

  try {
    if (scene === 'untrusted') root.localStorage.removeItem('velto:untrusted-seen');
    if (scene === 'done') root.localStorage.setItem('velto:untrusted-seen', JSON.stringify([EMAIL]));
  } catch (e) { /* no storage: the page shows the steps as for a first time */ }

  root.__ZOZEVADIR_PREVIEW__ = Object.freeze({
    fresh: scene === 'allset',
    started: scene !== 'welcome',
    core: Object.freeze({
      invoke(command, args) { return Promise.resolve().then(() => answer(command, args)); },
    }),
  });

  root.addEventListener('load', () => {
    const label = document.createElement('div');
    label.className = 'preview-label';
    label.style.cssText = 'position: fixed; left: 10px; bottom: 10px; z-index: 1000; padding: 4px 10px;' +
      ' border-radius: 999px; background: rgba(120, 120, 128, 0.18); color: #3c3c43;' +
      ' font: 500 12px -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;';
    const again = document.createElement('a');
    again.href = root.location.href;
    again.textContent = 'Play again';
    label.append(document.createTextNode(`Preview: ${scene} \u00b7 `), again);
    document.body.append(label);
    // Room under the page for the label, so that it covers none of its words.
    document.body.style.paddingBottom = (label.offsetHeight + 16) + 'px';
  });
})(window);
