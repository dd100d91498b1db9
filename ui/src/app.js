// The page controller: asks the core for its state snapshot, draws it, sends
// the person's actions as commands and drives the page's motion. Which screen
// fits a snapshot is ZozevadirLogic's decision; the drawn iPhone is PhoneGuide.
(function () {
  'use strict';

  const L = window.ZozevadirLogic;
  const SHELL = window.__ZOZEVADIR_SHELL__;
  const PREVIEW = window.__ZOZEVADIR_PREVIEW__;
  const inShell = !!(SHELL && SHELL.core && typeof SHELL.core.invoke === 'function');
  const bridge = inShell ? SHELL.core : (PREVIEW && PREVIEW.core) || null;

  const POLL_MS = 1500;
  const FOUND_HOLD_MS = 1800;
  const LEAVE_MS = 200;
  const FLIGHT_MS = 560;
  const SWAP_MS = 460;
  const LINE_OPEN_MS = 320;
  const LINE_CLOSE_MS = 200;
  const REACT_MS = 700;
  const EASE = 'cubic-bezier(0.32, 0.72, 0, 1)';
  const EASE_OUT = 'cubic-bezier(0.16, 1, 0.3, 1)';
  const EASE_IN = 'cubic-bezier(0.4, 0, 1, 1)';
  const SEEN_KEY = 'velto:untrusted-seen';
  const SCRIPT_OF_PHASE = {
    steps: 'devSteps', restarting: 'devRestart', unlock: 'devUnlock', success: 'devSuccess', manual: 'devFull',
  };

  const $ = (id) => document.getElementById(id);
  const stage = $('stage');
  const reduced = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  const drawn = (el) => !!el && el.getClientRects().length > 0;

  // ---- the controller's memory ----
  let last = null;
  const dismissed = new Set();
  let started = !inShell && !!(PREVIEW && PREVIEW.started);
  let sawSetup = false;
  let fresh = !inShell && !!(PREVIEW && PREVIEW.fresh);
  let hideAt = null;
  let tickTimer = null;
  let current = 'loading';
  let entering = false;
  let pendingFlight = null;
  let found = null;
  let guide = null;
  let manualGuide = null;
  const phones = {};
  let untrustedJob = null;
  let trayLine = null;
  let refreshing = false;
  let lastAutoCode = '';
  let lastCodeError = '';
  let toastTimer = null;

  // ---- the core ----
  function invoke(command, args) {
    if (!bridge) return Promise.reject(new Error('Zozevadir is not running, so open it again.'));
    return Promise.resolve(bridge.invoke(command, args || {}));
  }
  const errorText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));

  async function call(command, args, onError) {
    let result;
    try {
      result = await invoke(command, args);
    } catch (e) {
      (onError || toast)(errorText(e));
      result = undefined;
    }
    refresh();
    return result;
  }

  async function refresh() {
    if (refreshing) return;
    refreshing = true;
    let snapshot;
    try {
      snapshot = await invoke('get_state');
    } catch (e) {
      const banner = $('api-error');
      banner.querySelector('.banner-text').textContent = errorText(e);
      show(banner, true);
      refreshing = false;
      return;
    }
    refreshing = false;
    render(snapshot);
  }

  function somethingRuns(s) {
    if (!s) return false;
    if (s.signIn && s.signIn.state === 'signingIn') return true;
    return (s.jobs || []).some((j) => j && L.RUNNING.includes(j.state));
  }

  // ---- small page helpers ----
  const lineAnims = new WeakMap();
  const isLine = (el) => el.classList.contains('line');

  function show(el, open) {
    if (!el) return;
    const isOpen = !el.hidden && !el.classList.contains('closing-line');
    if (isOpen === !!open) return;
    const running = lineAnims.get(el);
    if (running) { running.cancel(); lineAnims.delete(el); }
    el.classList.remove('closing-line');
    if (reduced() || !isLine(el) || !drawn(el.parentElement) || entering) {
      el.hidden = !open;
      return;
    }
    el.hidden = false;
    const cs = getComputedStyle(el);
    const full = {
      height: el.getBoundingClientRect().height + 'px', marginTop: cs.marginTop, marginBottom: cs.marginBottom,
      paddingTop: cs.paddingTop, paddingBottom: cs.paddingBottom, opacity: 1, transform: 'scale(1)',
    };
    const none = {
      height: '0px', marginTop: '0px', marginBottom: '0px', paddingTop: '0px', paddingBottom: '0px',
      opacity: 0, transform: 'scale(0.97)',
    };
    el.style.overflow = 'hidden';
    const anim = el.animate(open ? [none, full] : [full, none],
      { duration: open ? LINE_OPEN_MS : LINE_CLOSE_MS, easing: open ? EASE : EASE_IN });
    if (!open) el.classList.add('closing-line');
    lineAnims.set(el, anim);
    anim.onfinish = () => {
      lineAnims.delete(el);
      el.style.overflow = '';
      if (!open) { el.classList.remove('closing-line'); el.hidden = true; }
    };
  }

  function setText(el, text) {
    if (!el) return;
    const value = text == null ? '' : String(text);
    if (el.textContent === value) return;
    const had = el.textContent !== '';
    el.textContent = value;
    if (had && el.hasAttribute('data-swap') && !reduced() && !entering && drawn(el)) {
      el.animate([
        { transform: 'translateY(35%)', filter: 'blur(3.5px)', opacity: 0 },
        { transform: 'translateY(0)', filter: 'blur(0)', opacity: 1 },
      ], { duration: SWAP_MS, easing: EASE_OUT });
    }
  }

  function readSeen() {
    try {
      const v = JSON.parse(window.localStorage.getItem(SEEN_KEY));
      return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
    } catch (e) {
      return new Set();
    }
  }
  function addSeen(appleId) {
    const seen = readSeen();
    seen.add(appleId);
    try { window.localStorage.setItem(SEEN_KEY, JSON.stringify([...seen])); } catch (e) { /* shows again next time */ }
  }

  const screens = () => [...stage.querySelectorAll(':scope > section.screen:not(.ghost)')];
  const screenEl = (name) => stage.querySelector(`:scope > section.screen[data-screen="${name}"]:not(.ghost)`);
  const mascotOf = (el) => (el ? el.querySelector('[data-creature] > svg') : null);
  const appleIdOf = (s) => (s.signIn && s.signIn.email) || s.rememberedAppleId || '';

  // ---- the toast ----
  function toast(message) {
    const el = $('notice');
    el.querySelector('.toast-text').textContent = message;
    el.classList.remove('leaving');
    if (!el.hidden) {
      el.style.animation = 'none';
      void el.offsetWidth;
      el.style.animation = '';
    }
    el.hidden = false;
    armToast(Math.max(6000, Math.min(9000, 60 * [...message].length)));
  }
  function armToast(ms) {
    clearTimeout(toastTimer);
    toastTimer = setTimeout(dropToast, ms);
  }
  function dropToast() {
    const el = $('notice');
    clearTimeout(toastTimer);
    if (reduced()) { el.hidden = true; return; }
    el.classList.add('leaving');
    el.addEventListener('animationend', () => {
      if (el.classList.contains('leaving')) { el.classList.remove('leaving'); el.hidden = true; }
    }, { once: true });
  }
  $('notice').addEventListener('pointerenter', () => clearTimeout(toastTimer));
  $('notice').addEventListener('pointerleave', () => { if (!$('notice').hidden) armToast(2500); });

  // ---- screens and the mascot's flight ----
  function setScreen(name) {
    if (name === current) return false;
    const old = screenEl(current);
    const moves = !!old && !reduced() && drawn(old);
    const oldMascot = moves ? mascotOf(old) : null;
    const oldBox = oldMascot ? oldMascot.getBoundingClientRect() : null;
    document.body.setAttribute('data-screen', name);
    const next = screenEl(name);
    const newSlot = next ? next.querySelector('[data-creature]') : null;
    const flies = !!(oldBox && oldBox.width > 0 && newSlot);
    if (moves) {
      const ghost = old.cloneNode(true);
      ghost.removeAttribute('id');
      ghost.querySelectorAll('[id]').forEach((n) => n.removeAttribute('id'));
      ghost.inert = true;
      ghost.setAttribute('aria-hidden', 'true');
      ghost.classList.add('ghost');
      ghost.style.top = old.offsetTop + 'px';
      ghost.style.left = old.offsetLeft + 'px';
      ghost.style.width = old.offsetWidth + 'px';
      if (flies) ghost.querySelectorAll('[data-creature]').forEach((n) => { n.style.visibility = 'hidden'; });
      stage.appendChild(ghost);
      setTimeout(() => ghost.remove(), LEAVE_MS);
    }
    for (const el of screens()) el.hidden = el !== next;
    if (next) next.style.setProperty('--enter', moves ? '110ms' : '0ms');
    if (flies) {
      newSlot.style.visibility = 'hidden';
      pendingFlight = { from: oldMascot, box: oldBox, slot: newSlot, mood: oldMascot.getAttribute('data-mood') };
    }
    current = name;
    return true;
  }

  function fly(f) {
    const target = f.slot.querySelector('svg');
    const lineChild = [...f.slot.closest('section').children].find((c) => c.contains(f.slot));
    let box = null;
    if (target) {
      const saved = lineChild ? lineChild.style.animation : '';
      if (lineChild) lineChild.style.animation = 'none';
      box = target.getBoundingClientRect();
      if (lineChild) lineChild.style.animation = saved;
    }
    if (!box || box.width === 0) { f.slot.style.visibility = ''; return; }
    const clone = f.from.cloneNode(true);
    ['data-blink', 'data-fidget', 'data-react'].forEach((a) => clone.removeAttribute(a));
    const flyer = document.createElement('div');
    flyer.className = 'flyer';
    flyer.style.left = f.box.left + 'px';
    flyer.style.top = f.box.top + 'px';
    flyer.style.width = f.box.width + 'px';
    flyer.style.height = f.box.height + 'px';
    flyer.style.color = getComputedStyle(f.slot).color;
    flyer.appendChild(clone);
    document.body.appendChild(flyer);
    const k = box.width / f.box.width;
    const anim = flyer.animate([
      { transform: 'translate(0, 0) scale(1)' },
      { transform: `translate(${box.left - f.box.left}px, ${box.top - f.box.top}px) scale(${k})` },
    ], { duration: FLIGHT_MS, easing: EASE, fill: 'forwards' });
    const end = () => {
      flyer.remove();
      f.slot.style.visibility = '';
      if (target.getAttribute('data-mood') !== f.mood) react(target);
    };
    anim.onfinish = end;
    anim.oncancel = end;
  }

  function react(svg) {
    if (reduced() || !svg) return;
    svg.removeAttribute('data-react');
    void svg.getBoundingClientRect();
    svg.setAttribute('data-react', '');
    setTimeout(() => svg.removeAttribute('data-react'), REACT_MS);
  }

  // ---- rendering ----
  function render(s) {
    if (!s) return;
    last = s;
    const now = Date.now();
    const banner = $('api-error');
    banner.querySelector('.banner-text').textContent = s.apiError || '';
    show(banner, !!s.apiError);
    setText($('version'), `Version ${s.version || ''}`);

    if (manualGuide) {
      const phone = (s.devices || []).find((d) => d && d.udid === manualGuide.udid);
      if (phone && phone.developerModeEnabled === true) {
        guide = Object.assign({}, manualGuide, { phase: 'success', manual: false, since: now });
        manualGuide = null;
      } else {
        guide = manualGuide;
      }
    } else {
      guide = L.devModeGuide(guide, s, now);
    }

    let picked = L.pickScreen(s, dismissed, now, { guide, seen: readSeen(), started });
    if (current === 'plug' && picked.screen !== 'plug' && picked.device && !found) {
      found = { until: now + FOUND_HOLD_MS, name: picked.device.name || 'your iPhone' };
      setTimeout(() => render(last), FOUND_HOLD_MS + 50);
    }
    if (found && now < found.until) picked = { screen: 'plug' };
    else if (picked.screen === 'plug') found = null;

    entering = setScreen(picked.screen);
    const parts = [renderFoot, renderConnect, renderSignIn, renderPhoneScreens, renderGuides, renderAllSet, renderTray, renderSheet];
    for (const part of parts) {
      try { part(s, picked, now); } catch (e) { console.error(e); }
    }
    if (pendingFlight) { const f = pendingFlight; pendingFlight = null; try { fly(f); } catch (e) { console.error(e); } }
    if (entering) focusFirstField(picked.screen);
    entering = false;
  }

  function rerender() { if (last) render(last); }

  function renderFoot(s, picked) {
    const dots = L.setupDots(s, picked.screen);
    const box = $('setup-dots');
    if (dots) {
      sawSetup = true;
      if (box.children.length !== dots.count) {
        box.replaceChildren(...Array.from({ length: dots.count }, () => document.createElement('span')));
      }
      [...box.children].forEach((d, i) => {
        d.classList.toggle('done', i < dots.at);
        d.classList.toggle('now', i === dots.at);
      });
    } else if (box.children.length) {
      box.replaceChildren();
    }
    if (picked.screen !== 'allset') {
      setText($('setup-once'), dots && picked.screen !== 'welcome' ? 'One-time setup' : '');
    }
  }

  function renderConnect(s, picked) {
    if (picked.screen !== 'connect') return;
    const name = (s.computerName || '').trim();
    setText($('connect-computer'), name || 'This computer');
    const v = L.connectView(s);
    setText($('connect-title'), v.title);
    setText($('connect-lead'), v.lead);
    const primary = $('connect-primary');
    show(primary, !!v.primary);
    if (v.primary) setText(primary, v.primary.label);
    show($('connect-waiting'), !!v.waiting);
    if (v.waiting) setText($('connect-waiting').querySelector('.waiting-text'), v.waiting);
    show($('connect-cancel'), !!v.cancel);
  }

  function renderSignIn(s, picked) {
    const si = s.signIn || {};
    const state = si.state;
    show($('signin-form'), state === 'signedOut' || state === 'failed');
    show($('code-form'), state === 'needsCode');
    const email = $('email');
    const known = si.email || s.rememberedAppleId;
    if (state !== 'needsCode' && known && email.value === '') email.value = known;

    if (state === 'needsCode') {
      setText($('code-prompt'), si.codeSentBySms ? 'Apple texted it to your phone.' : 'Apple sent it to your devices.');
      const numbers = (si.phoneNumbers || []).map((p) => ({ id: p.id, number: String(p.number) }));
      const key = JSON.stringify(numbers);
      const box = $('phones');
      if (box.dataset.key !== key) {
        box.dataset.key = key;
        box.replaceChildren(...numbers.map((p) => {
          const chip = document.createElement('button');
          chip.type = 'button';
          chip.className = 'chip';
          chip.textContent = `Text ${p.number}`;
          chip.addEventListener('click', () => call('send_code_by_sms', { phoneId: p.id }));
          return chip;
        }));
      }
    }
    const signinError = $('signin-error');
    const failMessage = state === 'failed' ? si.message || '' : '';
    if (failMessage) setText(signinError, failMessage);
    show(signinError, !!failMessage);
    const codeError = $('code-error');
    const codeMessage = state === 'needsCode' ? si.message || '' : '';
    if (codeMessage) setText(codeError, codeMessage);
    show(codeError, !!codeMessage);
    if (codeMessage !== lastCodeError) $('otp').classList.toggle('wrong', !!codeMessage);
    lastCodeError = codeMessage;

    if (state === 'signingIn') {
      const v = L.signingView(s);
      setText($('signin-busy'), v.lead);
      show($('signin-stop'), v.canStop);
    }
    const signedIn = state === 'signedIn';
    show($('signed-in'), signedIn);
    if (signedIn) {
      const mail = (si.email || '').trim();
      setText($('signed-in-email'), si.email || '');
      setText($('avatar'), mail ? [...mail][0].toUpperCase() : '?');
    }
  }

  function renderPhoneScreens(s, picked) {
    const d = L.driverView(s, picked.setup);
    setText($('driver-title'), d.title);
    setText($('driver-lead'), d.lead);
    if (picked.screen === 'trust') {
      const t = L.trustView(picked, s);
      setText($('trust-title'), t.title);
      setText($('trust-lead'), t.lead);
      setText($('trust-foot'), t.foot);
      show($('trust-foot'), !!t.foot);
      show($('pair'), !!t.askAgain);
    } else {
      show($('pair'), false);
    }
    const holding = found && Date.now() < found.until;
    show($('plug-waiting'), !holding);
    show($('plug-found'), !!holding);
    if (holding) setText($('plug-found-name'), `Found ${found.name}`);
  }

  function phoneFor(screen, hostId, frame, onStep) {
    const have = phones[screen];
    if (have && have.frame === frame) return have;
    if (have) have.stop();
    if (!window.PhoneGuide) return null;
    const phone = window.PhoneGuide.create($(hostId), { frame, onStep });
    phones[screen] = phone;
    if (screen === 'untrusted') untrustedJob = null;
    return phone;
  }

  function withStop(caption) {
    return /[.!?…]$/.test(caption) ? caption : caption + '.';
  }

  function renderGuides(s, picked) {
    for (const [screen, phone] of Object.entries(phones)) {
      if (screen !== picked.screen) {
        phone.stop();
        if (screen === 'untrusted') untrustedJob = null;
      }
    }
    const devices = s.devices || [];
    const appleId = appleIdOf(s);
    if (picked.screen === 'trust') {
      const phone = phoneFor('trust', 'trust-phone', L.phoneFrame(picked.device && picked.device.productType));
      if (phone) phone.play('trust', {}, { loop: true });
    } else if (picked.screen === 'devmode') {
      const g = picked.guide || {};
      const dev = devices.find((d) => d && d.udid === g.udid);
      const frame = L.phoneFrame(dev ? dev.productType : g.productType);
      const phone = phoneFor('devmode', 'devmode-phone', frame);
      if (phone) phone.play(SCRIPT_OF_PHASE[g.phase] || 'devSteps', { appleId }, { loop: g.phase !== 'success' });
      setText($('devmode-title'), L.devModeTitle(g));
      const lead = L.devModeLead(g);
      // The success keeps the line's room, so the title and buttons stay put.
      if (lead) setText($('devmode-lead'), lead);
      $('devmode-lead').classList.toggle('held', !lead && g.phase === 'success');
      show($('devmode-lead'), !!lead || g.phase === 'success');
      show($('devmode-show'), g.phase === 'steps' || g.phase === 'manual');
      show($('devmode-over'), g.phase === 'unlock');
    } else if (picked.screen === 'untrusted' && picked.job) {
      const job = picked.job;
      const dev = devices.find((d) => d && d.udid === job.deviceUdid) || L.mainDevice(s);
      const caption = $('untrusted-caption');
      const phone = phoneFor('untrusted', 'done-phone', L.phoneFrame(dev && dev.productType), (i) => {
        const text = L.GUIDE_CAPTIONS.untrusted[i];
        if (text) setText(caption, withStop(text));
      });
      if (phone && (job.id !== untrustedJob || !phone.isPlaying('untrusted'))) {
        untrustedJob = job.id;
        phone.play('untrusted', { app: job.appName || 'Your app', appleId }, { loop: true });
      }
    }
  }

  function renderAllSet(s, picked, now) {
    if (picked.screen !== 'allset') { cancelCountdown(); return; }
    if (hideAt === null && sawSetup) fresh = true;
    const v = L.allsetView(s, fresh);
    setText($('allset-title'), v.title);
    setText($('allset-lead'), v.lead);
    setText($('allset-done'), v.done.label);
    if (v.hideAfterMs && hideAt === null) {
      hideAt = now + v.hideAfterMs;
      tick();
    } else if (hideAt === null) {
      setText($('setup-once'), v.foot || '');
    }
  }

  function tick() {
    clearTimeout(tickTimer);
    tickTimer = null;
    if (hideAt === null) return;
    const left = hideAt - Date.now();
    if (left <= 0) { hideWindow(); return; }
    setText($('setup-once'), L.closesIn(left));
    tickTimer = setTimeout(tick, Math.min(1000, left % 1000 || 1000));
  }

  function cancelCountdown() {
    clearTimeout(tickTimer);
    tickTimer = null;
    hideAt = null;
  }

  function hideWindow() {
    cancelCountdown();
    fresh = false;
    sawSetup = false;
    call('hide_window');
  }

  function renderTray() {
    if (!inShell) return;
    const el = screenEl(current);
    const title = el && el.querySelector('.title');
    const line = title ? title.innerText.replace(/\s+/g, ' ').trim() : '';
    if (line && line !== trayLine) {
      trayLine = line;
      invoke('set_status_line', { line }).catch(() => {});
    }
  }

  function renderSheet(s) {
    const u = L.updatesView(s);
    const auto = $('auto-update');
    if (document.activeElement !== auto) auto.checked = !!u.on;
    const start = $('start-with-computer');
    if (document.activeElement !== start) start.checked = L.startWithComputer(s);
    const note = $('auto-update-note');
    setText(note, u.note);
    note.classList.toggle('bad', !!u.bad);
    show($('velto-linked'), !!u.linked);
    if (u.linked) setText($('velto-email'), u.account || '');
  }

  // A new screen takes the keyboard focus: its first field, else its title,
  // so that the focus never falls back to the page itself.
  function focusFirstField(screen) {
    if (!document.hasFocus() || !$('sheet').hidden) return;
    const active = document.activeElement;
    if (active && active.tagName === 'INPUT' && drawn(active)) return;
    let target = null;
    if (screen === 'signin' && !$('signin-form').hidden) target = $('email').value === '' ? $('email') : $('password');
    if (screen === 'code' && !$('code-form').hidden) target = $('code');
    if (!target) {
      const el = screenEl(screen);
      target = el && el.querySelector('.title');
      if (target && !target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    }
    if (target) target.focus({ preventScroll: true });
  }

  // ---- the code box ----
  const codeInput = $('code');
  const cells = [...document.querySelectorAll('#otp .otp-cell')];
  function drawCode() {
    const digits = codeInput.value.replace(/\D/g, '').slice(0, 6);
    if (codeInput.value !== digits) codeInput.value = digits;
    const focused = document.activeElement === codeInput;
    cells.forEach((cell, i) => {
      const d = digits[i] || '';
      if (cell.textContent !== d) {
        cell.textContent = d;
        cell.classList.remove('fresh');
        if (d) { void cell.offsetWidth; cell.classList.add('fresh'); }
      }
      cell.classList.toggle('filled', i < digits.length);
      cell.classList.toggle('active', focused && i === Math.min(digits.length, 5));
    });
    if (digits.length < 6) lastAutoCode = '';
    return digits;
  }
  codeInput.addEventListener('input', () => {
    const digits = drawCode();
    if (digits.length > 0) $('otp').classList.remove('wrong');
    if (digits.length === 6 && digits !== lastAutoCode) {
      lastAutoCode = digits;
      $('code-form').requestSubmit();
    }
  });
  codeInput.addEventListener('focus', drawCode);
  codeInput.addEventListener('blur', drawCode);
  $('code-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const code = codeInput.value;
    codeInput.value = '';
    drawCode();
    call('submit_code', { code });
  });

  // ---- the person's actions ----
  $('signin-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    show($('signin-error'), false);
    const pending = call('sign_in', { email: $('email').value, password: $('password').value, remember: $('remember').checked });
    $('password').value = '';
    refresh();
    await pending;
  });
  $('welcome-start').addEventListener('click', () => { started = true; rerender(); });
  $('connect-primary').addEventListener('click', () => call('connect_velto'));
  $('connect-cancel').addEventListener('click', () => call('cancel_connect'));
  $('allset-done').addEventListener('click', hideWindow);
  $('code-devices').addEventListener('click', () => call('send_code_to_devices'));
  $('code-cancel').addEventListener('click', () => call('cancel_sign_in'));
  $('signout').addEventListener('click', () => call('sign_out'));
  $('signin-stop').addEventListener('click', () => call('stop_retrying_sign_in'));
  $('pair').addEventListener('click', () => {
    const phone = last && L.mainDevice(last);
    if (phone && phone.udid) call('pair_device', { udid: phone.udid });
  });
  document.addEventListener('click', (e) => {
    const link = e.target.closest && e.target.closest('[data-link]');
    if (link) { e.preventDefault(); call('open_link', { url: link.getAttribute('data-link') }); }
  });
  $('auto-update').addEventListener('change', async (e) => {
    await call('set_auto_update', { on: e.target.checked });
    refresh();
  });
  $('start-with-computer').addEventListener('change', async (e) => {
    await call('set_start_with_computer', { on: e.target.checked });
    refresh();
  });
  $('velto-unlink').addEventListener('click', async () => {
    if (!window.confirm('Zozevadir stops updating your apps by itself. Unlink it from your Velto account?')) return;
    await call('unlink_velto');
    refresh();
  });
  $('devmode-show').addEventListener('click', () => {
    if (!last) return;
    const job = L.recentFinished(last, dismissed, Date.now());
    const phone = (job && (last.devices || []).find((d) => d && d.udid === job.deviceUdid)) || L.mainDevice(last);
    if (!phone) return;
    if (job) dismissed.add(job.id);
    manualGuide = {
      udid: phone.udid, name: phone.name, productType: phone.productType || '',
      phase: 'manual', manual: true, since: Date.now(),
    };
    rerender();
  });
  $('devmode-over').addEventListener('click', () => {
    if (guide) guide = L.restartGuide(guide, Date.now());
    rerender();
  });
  $('untrusted-ok').addEventListener('click', () => {
    if (!last) return;
    const appleId = appleIdOf(last);
    if (appleId) addSeen(appleId);
    const job = L.recentFinished(last, dismissed, Date.now());
    if (job) dismissed.add(job.id);
    rerender();
  });

  // ---- certificates ----
  function certLine(text, bad) {
    const p = document.createElement('p');
    p.className = 'list-line' + (bad ? ' bad' : '');
    p.textContent = text;
    return p;
  }
  async function loadCerts() {
    const list = $('certs');
    list.replaceChildren(certLine('Asking Apple…', false));
    const failed = (text) => list.replaceChildren(certLine(text, true));
    let ok = true;
    const certs = await call('list_certificates', {}, (t) => { ok = false; failed(t); });
    if (!ok) return;
    list.replaceChildren(...(Array.isArray(certs) ? certs : []).map((c) => {
      const row = document.createElement('div');
      row.className = 'cert';
      const text = document.createElement('span');
      text.className = 'cert-text';
      const name = document.createElement('b');
      name.textContent = c.machineName || 'Certificate';
      const who = document.createElement('span');
      who.textContent = c.madeByZozevadir === true ? 'Made by Zozevadir' : 'Made elsewhere';
      text.append(name, who);
      row.append(text);
      if (c.serialNumber) {
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.className = 'chip';
        remove.textContent = 'Remove';
        remove.addEventListener('click', async () => {
          if (!window.confirm('Apps signed with this certificate will stop opening. Remove it?')) return;
          let removed = true;
          await call('revoke_certificate', { serialNumber: c.serialNumber }, (t) => { removed = false; failed(t); });
          if (removed) loadCerts();
        });
        row.append(remove);
      }
      return row;
    }));
  }
  $('load-certs').addEventListener('click', loadCerts);

  // ---- the Help sheet ----
  const sheet = $('sheet');
  const panel = $('sheet-panel');
  function openSheet() {
    sheet.classList.remove('closing');
    sheet.hidden = false;
    document.body.classList.add('sheet-open');
    panel.focus({ preventScroll: true });
  }
  function closeSheet() {
    if (sheet.hidden) return;
    const done = () => {
      sheet.classList.remove('closing');
      sheet.hidden = true;
      document.body.classList.remove('sheet-open');
      $('help-open').focus({ preventScroll: true });
    };
    if (reduced()) { done(); return; }
    sheet.classList.add('closing');
    panel.addEventListener('animationend', function end(e) {
      if (e.target !== panel) return;
      panel.removeEventListener('animationend', end);
      if (sheet.classList.contains('closing')) done();
    });
  }
  function sheetStops() {
    return [...panel.querySelectorAll('button, summary, a[href], input')].filter((el) => {
      if (el.disabled || !drawn(el)) return false;
      const closed = el.closest('details:not([open])');
      return !closed || (el.tagName === 'SUMMARY' && el.parentElement === closed);
    });
  }
  $('help-open').addEventListener('click', openSheet);
  sheet.addEventListener('click', (e) => { if (e.target.closest('[data-close]')) closeSheet(); });
  document.addEventListener('keydown', (e) => {
    if (sheet.hidden) return;
    if (e.key === 'Escape') { e.preventDefault(); closeSheet(); return; }
    if (e.key !== 'Tab') return;
    const stops = sheetStops();
    if (!stops.length) return;
    const at = stops.indexOf(document.activeElement);
    const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at + 1) % stops.length;
    e.preventDefault();
    stops[next].focus();
  });
  document.addEventListener('focusin', (e) => {
    if (sheet.hidden || sheet.contains(e.target)) return;
    const stops = sheetStops();
    if (stops.length) stops[0].focus();
  });

  // ---- the mascot's clocks ----
  function visibleMascots() {
    const el = screenEl(current);
    return el ? [...el.querySelectorAll('[data-creature] > svg')] : [];
  }
  function blinkClock() {
    setTimeout(() => {
      const mascots = visibleMascots();
      mascots.forEach((m) => m.setAttribute('data-blink', ''));
      setTimeout(() => mascots.forEach((m) => m.removeAttribute('data-blink')), 160);
      blinkClock();
    }, 2600 + Math.random() * 3400);
  }
  function fidgetClock() {
    setTimeout(() => {
      const m = visibleMascots()[0];
      const mood = m && m.getAttribute('data-mood');
      if (m && !reduced() && ['rest', 'thinking', 'checking'].includes(mood) && !m.hasAttribute('data-react')) {
        const kind = ['double-blink', 'wiggle', 'stretch', 'spark'][Math.floor(Math.random() * 4)];
        m.setAttribute('data-fidget', kind);
        setTimeout(() => m.removeAttribute('data-fidget'), kind === 'spark' ? 1100 : 950);
      }
      fidgetClock();
    }, 7000 + Math.random() * 6000);
  }

  // ---- start ----
  const template = $('creature-tpl');
  document.querySelectorAll('[data-creature]').forEach((slot) => {
    const copy = template.content.firstElementChild.cloneNode(true);
    copy.setAttribute('data-mood', slot.getAttribute('data-creature'));
    slot.appendChild(copy);
  });
  blinkClock();
  fidgetClock();
  for (const el of screens()) el.hidden = el.getAttribute('data-screen') !== 'loading';
  document.body.setAttribute('data-screen', 'loading');
  refresh();
  setInterval(() => {
    if (!document.hidden || somethingRuns(last)) refresh();
  }, POLL_MS);
})();
