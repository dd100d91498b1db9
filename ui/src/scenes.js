// Made-up states for the preview, in the shape get_state answers: one scene
// for every step of the install checklist and one for every problem code.
// Data only: nothing here reads the page or the clock except through `now`.
(function (root) {
  'use strict';

  const EMAIL = 'mia.jensen@example.com';
  const PHONE_NAME = "Mia's iPhone";
  const WIFI = 'Jensen Home';
  const UDID = '00008120-001C4D2A0E91801E';
  const LINK_CODE = 'KQ7P-M2XD';
  const VELTO_APP = 'one.velto.ios';
  const DAY = 86400000;

  const HABIT = Object.freeze({
    id: 'app-habit', name: 'Habit Garden', bundleId: 'one.velto.app.habitgarden', built: true,
    updatedAt: '2026-03-01T09:00:00Z',
  });
  const TALLY = Object.freeze({
    id: 'app-tally', name: 'Tide Tally', bundleId: 'one.velto.app.tidetally', built: true,
    updatedAt: '2026-02-20T16:30:00Z',
  });

  const iso = (ms) => new Date(ms).toISOString();
  const clock = (now) => (typeof now === 'number' && Number.isFinite(now) ? now : Date.now());

  // The phone of `base`: set up, on the cable, nothing of the service's on it.
  function phone(over) {
    return Object.assign({
      apps: [], connection: 'usb', developerMode: true, developerModeEnabled: true, developerModeRequired: true,
      developerModeRevealed: false, developerModeState: 'on', freeApps: { max: 3, used: 1 }, freeStorageMb: 24000,
      iosVersion: '26.1', name: PHONE_NAME, productType: 'iPhone17,1', restarting: false, trust: 'yes',
      trustLost: false, trusted: true, udid: UDID, veltoApp: true, wifiUnavailable: false, wifiUpdates: true,
    }, over);
  }
  // Not trusting this computer yet: Developer Mode cannot be read.
  const untrusted = (over) => phone(Object.assign({
    trusted: false, trust: 'no', developerMode: null, developerModeEnabled: null, developerModeState: 'unknown',
    apps: null, freeApps: null, freeStorageMb: null,
  }, over));
  const onPhone = (now, over) => Object.assign({
    build: '3', bundleId: HABIT.bundleId, expiresAt: iso(now + 6 * DAY), installed: true, lastCrashAt: null,
    profile: true, removed: false,
  }, over);
  const entry = { name: PHONE_NAME, udid: UDID };

  function job(now, state, over) {
    const ended = state === 'done' || state === 'failed';
    return Object.assign({
      appId: HABIT.id, appName: HABIT.name, bundleId: HABIT.bundleId, deviceUdid: UDID, expiresAt: null,
      finishedAt: ended ? iso(now - 5000) : null, id: 'job-' + state, message: '',
      progress: state === 'installing' ? 0.6 : 1, startedAt: iso(now - 60000), state,
    }, over);
  }
  const shortJob = (j) => ({
    appId: j.appId || null, code: j.code || null, id: j.id, progress: Math.round(j.progress * 10) / 10, state: j.state,
  });
  const jobs = (...list) => ({ jobs: list, job: list.length ? shortJob(list[0]) : null });

  function record(now, over) {
    const expires = now + 7 * DAY;
    return Object.assign({
      appName: HABIT.name, bundleId: HABIT.bundleId, canReinstall: true, deviceName: PHONE_NAME, expired: false,
      expiresAt: iso(expires), expiresInDays: 7, installedAt: iso(now - 60000), onPhone: true,
      signedBundleId: HABIT.bundleId, udid: UDID,
    }, over);
  }

  const usb = (over) => Object.assign({
    appleDevice: true, appleDeviceSeconds: 30, appleDriver: false, eventHeld: false, helperError: null,
    muxInterface: false, path: 'system', starting: false,
  }, over);
  // This platform has no Apple driver and no separate connection interface:
  // the core says false for both whatever is plugged in.
  const computer = (over) => Object.assign({
    apple: true, internet: true, localNetwork: null, subnets: ['subnet-home'],
    usb: { appleDevice: true, appleDriver: false, muxInterface: false }, velto: true, vpn: false,
  }, over);
  const apple = (over) => Object.assign({
    appIdsLeft: 8, appIdsMax: 10, certificateOk: true, nextAppIdAt: null, reason: null, state: 'signedIn',
    team: 'free',
  }, over);
  const signIn = (over) => Object.assign({
    codeSentBySms: false, email: EMAIL, message: null, phoneNumbers: [], state: 'signedIn',
  }, over);
  const velto = (over) => Object.assign({
    account: EMAIL, autoUpdate: true, problem: null, startWithComputer: true,
    updater: { lastCheckedAt: null, lastDone: null, problem: null, renewalProblem: null, waiting: [] },
  }, over);
  const library = (over) => Object.assign({ apps: [HABIT, TALLY], making: null, updates: [] }, over);

  // Everything set up and nothing on the iPhone yet (it holds no times, so
  // `now` is not needed; the patches count from it).
  function base() {
    return {
      apiError: null, apiPort: 47821, apple: apple(), computer: computer(), computerName: null,
      connect: { code: null, message: null, state: 'idle' }, devices: [phone()], installs: [], job: null, jobs: [],
      lan: { error: null, launcherPaired: false, port: null }, library: library(), opening: null,
      pairedDevices: [], platform: 'macos', problem: null, rememberedAppleId: EMAIL, restartingDevices: [],
      seen: [], setUpDevices: [], signIn: signIn(), supportInstall: { message: '', state: 'idle' }, usb: usb(),
      usbDriver: 'ok', velto: velto(), version: '0.1.10', wifiName: WIFI,
    };
  }

  const unlinked = () => ({
    velto: velto({ account: null }), library: { apps: [], making: null, updates: [] },
  });

  // The checklist's steps: name -> [step, patch(now)].
  const STEPS = {
    connect: ['connectAccount', () => unlinked()],
    plug: ['plugIn', () => ({
      devices: [], usb: usb({ appleDevice: false, appleDeviceSeconds: 0 }),
      computer: computer({ usb: { appleDevice: false, appleDriver: false, muxInterface: false } }),
    })],
    trustNo: ['trust', () => ({ devices: [untrusted()] })],
    veltoApp: ['putting', () => ({ devices: [phone({ veltoApp: false })] })],
    connecting: ['connectAccount', () => Object.assign(unlinked(), {
      connect: { code: LINK_CODE, message: null, state: 'waiting' },
    })],
    making: ['putting', (now) => ({
      library: library({
        making: { appId: HABIT.id, appName: HABIT.name, bundleId: HABIT.bundleId, failed: null,
          startedAt: iso(now - 30000), udid: UDID },
      }),
    })],
    installing: ['putting', (now) => jobs(job(now, 'installing'))],
    onIphone: ['onIphone', () => ({})],
    habitOn: ['onIphone', (now) => ({
      devices: [phone({ apps: [onPhone(now)] })], installs: [record(now)], setUpDevices: [entry],
    })],
    justInstalled: ['onIphone', (now) => Object.assign({ devices: [phone({ apps: [onPhone(now)] })] }, jobs(job(now, 'done')))],
    update: ['onIphone', (now) => ({
      devices: [phone({ apps: [onPhone(now)] })],
      library: library({
        updates: [{ appId: HABIT.id, appName: HABIT.name, bundleId: HABIT.bundleId, udid: UDID, updateAvailable: true }],
      }),
    })],
    notChecked: ['putting', (now) => Object.assign({ devices: [phone({ apps: null })] }, jobs(job(now, 'done')))],
  };

  // The companion reports the problem itself.
  const told = (code, device) => () => ({ problem: { code, device, sentence: '' }, velto: velto({ problem: '' }) });
  // One failed install with the code.
  const failed = (code, message) => (now) => jobs(job(now, 'failed', code ? { code, message: message || '' } : { message }));
  const failedSignIn = (reason) => () => ({
    signIn: signIn({ state: 'failed' }), apple: apple({ state: 'failed', reason }),
  });
  const noPhone = (over) => () => Object.assign({ devices: [] }, over);
  // The phone is away: not listed, remembered for updates over the Wi-Fi.
  const away = (over) => () => Object.assign({ devices: [], pairedDevices: [entry], setUpDevices: [entry] }, over);
  const sighting = (now, ago, over) => Object.assign({
    at: iso(now - ago), bundleId: VELTO_APP, network: 'wifi', subnetHash: 'subnet-home', udid: UDID, vpn: false,
  }, over);
  const thePhone = (over) => () => ({ devices: [phone(over)] });
  const untrustedAs = (trust, over) => () => ({ devices: [untrusted(Object.assign({ trust }, over))] });

  // One scene per problem code, in the checklist's order of codes.
  const PROBLEMS = {
    zozevadirMissing: told('zozevadirMissing', 'computer'),
    zozevadirClosed: told('zozevadirClosed', 'computer'),
    zozevadirNotAnswering: told('zozevadirNotAnswering', 'computer'),
    computerAsleep: told('computerAsleep', 'computer'),
    computerOffline: () => ({ computer: computer({ internet: false }) }),
    browserBlocked: told('browserBlocked', 'computer'),
    zozevadirOld: told('zozevadirOld', 'computer'),
    otherAccount: told('otherAccount', 'computer'),
    appleSignedOut: told('appleSignedOut', 'computer'),
    appleNeedsCode: () => ({
      signIn: signIn({ state: 'needsCode', phoneNumbers: [{ id: 1, number: '+45 \u2022\u2022 \u2022\u2022 \u2022\u2022 42' }] }),
      apple: apple({ state: 'needsCode' }),
    }),
    appleTerms: failedSignIn('appleTerms'),
    appleSignInFailed: failedSignIn('appleSignIn'),
    appleDown: failedSignIn('apple'),
    veltoDown: () => ({ computer: computer({ velto: false }) }),
    certificateRevoked: () => ({ apple: apple({ certificateOk: false }) }),
    appNotBuilt: (now) => ({
      library: library({
        apps: [Object.assign({}, HABIT, { built: false })],
        making: { appId: HABIT.id, appName: HABIT.name, bundleId: HABIT.bundleId, failed: null,
          startedAt: iso(now - 30000), udid: UDID },
      }),
    }),
    noPhone: noPhone({ problem: { code: 'noPhone', device: 'iphone', sentence: '' } }),
    chargeOnlyCable: noPhone({
      usb: usb({ appleDevice: false, appleDeviceSeconds: 0 }),
      computer: computer({ usb: { appleDevice: false, appleDriver: false, muxInterface: false } }),
      problem: { code: 'chargeOnlyCable', device: 'iphone', sentence: '' },
    }),
    windowsDriver: noPhone({
      usb: usb({ appleDevice: true, appleDriver: false, muxInterface: false }),
      computer: computer({ usb: { appleDevice: true, appleDriver: false, muxInterface: false } }),
    }),
    differentWifi: (now) => away({ seen: [sighting(now, 60000, { network: 'cellular', subnetHash: null })] })(),
    wifiIsolated: (now) => away({ seen: [sighting(now, 30000)] })(),
    vpnComputer: away({ computer: computer({ vpn: true }) }),
    vpnPhone: (now) => away({ seen: [sighting(now, 60000, { vpn: true })] })(),
    macLocalNetworkDenied: away({ computer: computer({ localNetwork: 'denied' }) }),
    phoneAsleepOnWifi: away(),
    phoneLocked: untrustedAs('lockedBeforeTrust'),
    trustAsking: untrustedAs('asking'),
    trustDenied: untrustedAs('denied'),
    trustLost: untrustedAs('lost', { trustLost: true }),
    phoneOffline: told('phoneOffline', 'iphone'),
    developerModeOff: thePhone({
      connection: 'network', developerMode: false, developerModeEnabled: false, developerModeState: 'off',
    }),
    developerModeRestarting: noPhone({ restartingDevices: [entry] }),
    iosTooOld: failed('iosTooOld'),
    phoneFull: failed('phoneFull'),
    freeAppLimit: thePhone({ veltoApp: false, freeApps: { max: 3, used: 3 } }),
    freeAppIdLimit: (now) => ({
      devices: [phone({ veltoApp: false })], apple: apple({ appIdsLeft: 0, nextAppIdAt: iso(now + 3 * DAY) }),
    }),
    copyDropped: failed('copyDropped'),
    tookTooLong: failed('tookTooLong'),
    downloadStalled: failed('downloadStalled'),
    computerDiskFull: failed('computerDiskFull'),
    untrustedDeveloper: (now) => Object.assign({ devices: [phone({ apps: [onPhone(now)] })] },
      jobs(job(now, 'done', { finishedAt: iso(now - 180000) }))),
    appExpired: (now) => ({
      devices: [phone({ apps: [onPhone(now, { expiresAt: iso(now - DAY), profile: false })] })],
      seen: [sighting(now, 9 * DAY, { bundleId: HABIT.bundleId })],
    }),
    appCrashed: (now) => ({
      devices: [phone({ apps: [onPhone(now, { lastCrashAt: iso(now - 60000) })] })],
      seen: [sighting(now, 120000, { bundleId: HABIT.bundleId })],
    }),
    macNeedsUpdate: failed('macNeedsUpdate'),
    appRemoved: (now) => ({ devices: [phone({ apps: [onPhone(now, { installed: false, removed: true })] })] }),
    notOnPhone: failed('notOnPhone'),
    phoneRefused: failed('phoneRefused'),
    cantCheckIphone: (now) => away({
      installs: [record(now, { appName: 'Velto', bundleId: VELTO_APP, signedBundleId: VELTO_APP })],
    })(),
    unknown: failed(null, 'Your iPhone stopped answering halfway.'),
  };

  function scene(name, now) {
    const at = clock(now);
    const own = Object.prototype.hasOwnProperty;
    let patch = null;
    if (typeof name === 'string' && own.call(STEPS, name)) patch = STEPS[name][1](at);
    else if (typeof name === 'string' && own.call(PROBLEMS, name)) patch = PROBLEMS[name](at);
    if (!patch) return null;
    return Object.assign(base(), patch);
  }

  const freezeAll = (o) => Object.freeze(Object.fromEntries(Object.entries(o).map(([k, v]) => [k, Object.freeze(v)])));

  root.ZozevadirScenes = Object.freeze({
    HABIT, TALLY, UDID,
    base,
    STEPS: freezeAll(Object.fromEntries(Object.entries(STEPS).map(([k, [step, patch]]) => [k, { step, patch }]))),
    PROBLEMS: freezeAll(PROBLEMS),
    scene,
    names: Object.freeze([...Object.keys(STEPS), ...Object.keys(PROBLEMS)]),
  });
})(typeof window !== 'undefined' ? window : globalThis);
