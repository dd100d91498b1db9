// The drawn-phone player: an iPhone drawn in the page on which short guide
// scripts play, a finger tapping, scrolling and typing the passcode. Every
// motion is one animation of the page, cancelled by generation on a stop.
(function (root) {
  'use strict';

  const V = root.PhoneViews;
  const EASE = 'cubic-bezier(0.32, 0.72, 0, 1)';
  const SPRING = 'cubic-bezier(0.34, 1.36, 0.64, 1)';
  const EASE_OUT = 'cubic-bezier(0.16, 1, 0.3, 1)';
  const PASSCODE = '260418';
  const PLACEHOLDER_ID = 'you@example.com';
  const SIZES = { home: [375, 667], notch: [393, 852], island: [393, 852] };
  const STOPPED = new Error('stopped');

  const reduced = () => root.matchMedia('(prefers-reduced-motion: reduce)').matches;
  const dur = (ms) => (reduced() ? 1 : ms);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const h = V.h;

  function Phone(host, options) {
    const opts = Object.assign({}, options);
    this.frame = SIZES[opts.frame] ? opts.frame : 'island';
    opts.frame = this.frame;
    this.options = opts;
    [this.W, this.H] = SIZES[this.frame];
    this.token = 0;
    this.playing = null;
    this.anims = new Set();
    this.screen = h('div', { class: 'iph-screen' });
    const body = h('div', { class: 'iph-body' }, [
      this.screen,
      this.frame === 'home' ? h('div', { class: 'iph-homebtn' }) : null,
      h('div', { class: 'iph-side' }),
    ]);
    this.wrap = h('div', {
      class: 'iph-wrap' + (opts.small ? ' small' : ''), 'data-frame': this.frame, 'aria-hidden': 'true',
    }, h('div', { class: 'iph', 'data-frame': this.frame }, body));
    host.replaceChildren(this.wrap);
    this.views = {};
  }

  const P = Phone.prototype;

  P.isPlaying = function (name) {
    return typeof this.playing === 'string' && this.playing.startsWith(name + ':');
  };

  P.stop = function () {
    this.token += 1;
    this.playing = null;
    for (const anim of [...this.anims]) anim.cancel();
    this.anims.clear();
  };

  P.play = function (name, args, options) {
    const a = args || {};
    const opts = options || {};
    const key = name + ':' + JSON.stringify(a);
    if (this.playing === key) return;
    this.stop();
    this.playing = key;
    const token = this.token;
    const script = Object.prototype.hasOwnProperty.call(SCRIPTS, name) ? SCRIPTS[name] : null;
    if (!script) return;
    (async () => {
      try {
        for (;;) {
          await script(this, a);
          if (token !== this.token) return;
          if (!opts.loop) break;
          await this.wait(reduced() ? 1200 : 900);
        }
        if (token === this.token && typeof opts.onEnd === 'function') opts.onEnd();
      } catch (e) {
        if (e !== STOPPED) console.error(e);
      }
    })();
  };

  // ---- the scene ----
  P.build = function (views, start) {
    this.screen.replaceChildren();
    this.views = {};
    for (const v of views) {
      this.screen.append(v);
      this.views[v.getAttribute('data-view')] = v;
    }
    this.status = V.statusBar(false);
    this.screen.append(this.status);
    this.island = null;
    this.indicator = null;
    if (this.frame !== 'home') {
      this.island = h('div', { class: 'iph-island' });
      this.indicator = h('div', { class: 'ios-indicator' });
      this.screen.append(this.island, this.indicator);
    }
    this.finger = h('div', { class: 'ios-finger' });
    this.screen.append(this.finger);
    this.fingerAt = { x: this.W * 0.62, y: this.H * 0.86 };
    this.fingerShown = false;
    this.placeFinger(this.fingerAt, 1, 0);
    this.alertNodes = null;
    this.show(start);
  };

  P.show = function (name) {
    for (const [key, view] of Object.entries(this.views)) {
      view.hidden = key !== name;
      for (const prop of ['transform', 'opacity', 'filter', 'borderRadius', 'zIndex']) view.style[prop] = '';
    }
    this.current = name;
    this.light(name === 'home' || name === 'lock');
  };

  P.light = function (on) {
    this.status.classList.toggle('light', on);
    if (this.indicator) this.indicator.classList.toggle('light', on);
    this.finger.classList.toggle('on-page', !on);
  };

  P.say = function (i) {
    if (typeof this.options.onStep === 'function') this.options.onStep(i);
  };

  P.wait = async function (ms) {
    const token = this.token;
    await sleep(ms);
    if (token !== this.token) throw STOPPED;
  };

  P.move = async function (node, frames, options) {
    if (!node) return;
    const opts = options || {};
    const token = this.token;
    if (token !== this.token) throw STOPPED;
    const anim = node.animate(frames, {
      duration: dur(opts.duration === undefined ? 300 : opts.duration), easing: opts.easing || EASE, fill: 'forwards',
    });
    this.anims.add(anim);
    try {
      await anim.finished;
    } catch (e) {
      throw STOPPED;
    } finally {
      this.anims.delete(anim);
    }
    if (token !== this.token) throw STOPPED;
    if (node.isConnected) {
      const end = frames[frames.length - 1];
      for (const [prop, value] of Object.entries(end)) {
        if (prop === 'offset' || prop === 'easing' || prop === 'composite') continue;
        if (prop.startsWith('--')) node.style.setProperty(prop, value);
        else node.style[prop] = value;
      }
    }
    anim.cancel();
  };

  P.point = function (node) {
    const s = this.screen.getBoundingClientRect();
    const r = node.getBoundingClientRect();
    const scale = s.width / this.W || 1;
    return { x: (r.left + r.width / 2 - s.left) / scale, y: (r.top + r.height / 2 - s.top) / scale };
  };

  // ---- the finger ----
  const fingerAt = (p, scale) => `translate(${p.x - 27}px, ${p.y - 27}px) scale(${scale})`;

  P.placeFinger = function (p, scale, opacity) {
    this.finger.style.transform = fingerAt(p, scale);
    this.finger.style.opacity = String(opacity);
  };

  P.fingerTo = async function (x, y, duration) {
    const to = { x, y };
    if (!this.fingerShown) {
      this.fingerShown = true;
      await this.move(this.finger, [
        { transform: fingerAt({ x, y: y + 40 }, 1), opacity: 0 },
        { transform: fingerAt(to, 1), opacity: 1 },
      ], { duration: 380 });
    } else {
      await this.move(this.finger, [
        { transform: fingerAt(this.fingerAt, 1), opacity: 1 },
        { transform: fingerAt(to, 1), opacity: 1 },
      ], { duration: duration || 520 });
    }
    this.fingerAt = to;
  };

  P.fingerAway = async function () {
    if (!this.fingerShown) return;
    this.fingerShown = false;
    const from = this.fingerAt;
    await this.move(this.finger, [
      { transform: fingerAt(from, 1), opacity: 1 },
      { transform: fingerAt({ x: from.x, y: from.y + 40 }, 1), opacity: 0 },
    ], { duration: 300 });
  };

  P.press = function (duration) {
    return this.move(this.finger, [
      { transform: fingerAt(this.fingerAt, 1), opacity: 1 },
      { transform: fingerAt(this.fingerAt, 0.84), opacity: 1 },
    ], { duration });
  };

  P.release = function (duration) {
    return this.move(this.finger, [
      { transform: fingerAt(this.fingerAt, 0.84), opacity: 1 },
      { transform: fingerAt(this.fingerAt, 1), opacity: 1 },
    ], { duration });
  };

  P.ripple = function (x, y) {
    if (reduced()) return;
    const ring = h('div', { class: 'ios-ripple' });
    ring.style.transform = `translate(${x - 27}px, ${y - 27}px)`;
    this.screen.insertBefore(ring, this.finger);
    const anim = ring.animate([
      { transform: `translate(${x - 27}px, ${y - 27}px) scale(0.6)`, opacity: 0.9 },
      { transform: `translate(${x - 27}px, ${y - 27}px) scale(1.7)`, opacity: 0 },
    ], { duration: 520, easing: EASE_OUT, fill: 'forwards' });
    this.anims.add(anim);
    const done = () => { this.anims.delete(anim); ring.remove(); };
    anim.onfinish = done;
    anim.oncancel = done;
  };

  P.tap = async function (node, hold) {
    if (!node || !node.isConnected) return;
    const p = this.point(node);
    await this.fingerTo(p.x, p.y);
    const target = node.closest('.ios-row, .ios-app, .ios-alert-button, .ios-key') || node;
    target.classList.add('pressed');
    await this.press(110);
    this.ripple(p.x, p.y);
    await this.wait(hold === undefined ? 160 : hold);
    target.classList.remove('pressed');
    await this.release(140);
  };

  // ---- page motions ----
  P.openApp = async function (icon, name) {
    const view = this.views[name];
    if (!view) return;
    const p = icon && icon.isConnected ? this.point(icon) : { x: this.W / 2, y: this.H / 2 };
    view.hidden = false;
    view.style.zIndex = '5';
    const from = `translate(${p.x - this.W / 2}px, ${p.y - this.H / 2}px) scale(${62 / this.W})`;
    await this.move(view, [
      { transform: from, borderRadius: '120px', opacity: 0.4 },
      { transform: 'translate(0px, 0px) scale(1)', borderRadius: '56px', opacity: 1 },
    ], { duration: 560 });
    this.show(name);
  };

  P.push = async function (name) {
    const next = this.views[name];
    const old = this.views[this.current];
    if (!next) return;
    next.hidden = false;
    next.style.zIndex = '5';
    await Promise.all([
      this.move(next, [{ transform: `translateX(${this.W}px)` }, { transform: 'translateX(0px)' }], { duration: 500 }),
      old ? this.move(old, [
        { transform: 'translateX(0px)', filter: 'brightness(1)' },
        { transform: `translateX(${-0.3 * this.W}px)`, filter: 'brightness(0.85)' },
      ], { duration: 500 }) : null,
    ]);
    this.show(name);
  };

  const scrolled = new WeakMap();

  P.scrollTo = async function (node, ratio) {
    const view = this.views[this.current];
    const scroller = view && view.querySelector('.ios-scroll');
    if (!node || !scroller || !scroller.contains(node)) return;
    const at = scrolled.get(scroller) || 0;
    const max = Math.max(0, scroller.scrollHeight - this.H);
    const want = this.point(node).y - (ratio === undefined ? 0.6 : ratio) * this.H;
    const target = Math.min(max, Math.max(0, at + want));
    const dist = target - at;
    if (Math.abs(dist) < 4) return;
    const startY = Math.min(0.82 * this.H, 0.45 * this.H + dist / 2);
    await this.fingerTo(0.62 * this.W, startY, 420);
    await this.press(100);
    const time = Math.min(1300, 500 + Math.abs(dist) / 2);
    const endY = Math.max(0.18 * this.H, startY - 0.7 * dist);
    const from = this.fingerAt;
    await Promise.all([
      this.move(scroller, [{ transform: `translateY(${-at}px)` }, { transform: `translateY(${-target}px)` }],
        { duration: time, easing: 'cubic-bezier(0.25, 0.8, 0.25, 1)' }),
      this.move(this.finger, [
        { transform: fingerAt(from, 0.84), opacity: 1 },
        { transform: fingerAt({ x: from.x, y: endY }, 0.84), opacity: 1 },
      ], { duration: time * 0.7, easing: 'cubic-bezier(0.4, 0, 0.6, 1)' }),
    ]);
    scrolled.set(scroller, target);
    this.fingerAt = { x: from.x, y: endY };
    await this.release(120);
  };

  P.toggle = async function (sw) {
    if (!sw) return;
    const p = this.point(sw);
    await this.fingerTo(p.x + 8, p.y);
    await this.press(110);
    this.ripple(p.x + 8, p.y);
    sw.classList.add('on', 'stretch');
    if (!reduced()) await this.wait(260);
    sw.classList.remove('stretch');
    await this.release(140);
  };

  P.alert = async function (title, message, buttons) {
    const dim = h('div', { class: 'ios-dim' });
    const card = V.alertView(title, message, buttons);
    const layer = h('div', { class: 'ios-alert-layer' }, card);
    this.screen.insertBefore(dim, this.finger);
    this.screen.insertBefore(layer, this.finger);
    this.alertNodes = { dim, layer, card };
    await Promise.all([
      this.move(dim, [{ opacity: 0 }, { opacity: 1 }], { duration: 300 }),
      this.move(card, [{ transform: 'scale(1.14)', opacity: 0 }, { transform: 'scale(1)', opacity: 1 }], { duration: 420, easing: SPRING }),
    ]);
    return card;
  };

  P.closeAlert = async function () {
    const nodes = this.alertNodes;
    if (!nodes) return;
    this.alertNodes = null;
    await Promise.all([
      this.move(nodes.dim, [{ opacity: 1 }, { opacity: 0 }], { duration: 240 }),
      this.move(nodes.card, [{ transform: 'scale(1)', opacity: 1 }, { transform: 'scale(0.94)', opacity: 0 }], { duration: 240 }),
    ]);
    nodes.dim.remove();
    nodes.layer.remove();
  };

  P.passcode = async function (title, subtitle) {
    const layer = V.passcodeView(title, subtitle);
    this.screen.insertBefore(layer, this.status);
    const wasLight = this.status.classList.contains('light');
    this.status.classList.add('light');
    await this.move(layer, [{ opacity: 0 }, { opacity: 1 }], { duration: 320 });
    const dots = layer.querySelectorAll('.ios-pdot');
    for (let i = 0; i < PASSCODE.length; i++) {
      await this.tap(layer.querySelector(`[data-key="${PASSCODE[i]}"]`), 60);
      dots[i].classList.add('filled');
    }
    await this.wait(260);
    await this.move(layer, [{ opacity: 1 }, { opacity: 0 }], { duration: 300 });
    layer.remove();
    this.status.classList.toggle('light', wasLight);
  };

  P.swipeUp = async function () {
    const view = this.views.lock;
    await this.fingerTo(this.W / 2, this.H - 30, 420);
    await this.press(100);
    const parts = view ? [...view.querySelectorAll('.ios-lock-date, .ios-lock-time, .ios-lock-corner, .ios-lock-hint')] : [];
    const from = this.fingerAt;
    const to = { x: from.x, y: 0.45 * this.H };
    await Promise.all([
      this.move(this.finger, [{ transform: fingerAt(from, 0.84), opacity: 1 }, { transform: fingerAt(to, 0.84), opacity: 1 }], { duration: 420 }),
      ...parts.map((n) => this.move(n, [
        { transform: 'translateY(0px)', opacity: 1 }, { transform: `translateY(${-0.3 * this.H}px)`, opacity: 0 },
      ], { duration: 480 })),
    ]);
    this.fingerAt = to;
    await this.release(120);
  };

  P.blackout = async function () {
    this.status.style.opacity = '0';
    if (this.indicator) this.indicator.style.opacity = '0';
    const spinner = h('div', { class: 'ios-spinner' }, Array.from({ length: 8 }, (_, i) =>
      h('i', { style: `transform: rotate(${i * 45}deg) translateY(-12px); opacity: ${(0.25 + 0.1 * i).toFixed(2)}` })));
    const layer = h('div', { class: 'ios-black' }, spinner);
    this.screen.insertBefore(layer, this.finger);
    await this.move(layer, [{ opacity: 0 }, { opacity: 1 }], { duration: 520 });
    return layer;
  };

  P.check = async function () {
    const NS = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(NS, 'svg');
    svg.setAttribute('viewBox', '0 0 150 150');
    const path = document.createElementNS(NS, 'path');
    path.setAttribute('d', 'M45 78l21 21 40-46');
    path.setAttribute('pathLength', '1');
    path.setAttribute('class', 'ios-check-mark');
    svg.append(path);
    const badge = h('div', { class: 'ios-check' }, svg);
    this.screen.insertBefore(badge, this.finger);
    await this.move(badge, [{ transform: 'scale(0.6)', opacity: 0 }, { transform: 'scale(1)', opacity: 1 }], { duration: 460, easing: SPRING });
    await this.move(path, [{ strokeDashoffset: '1' }, { strokeDashoffset: '0' }], { duration: 420 });
  };

  // ---- scripts ----
  const ownerOf = (appleId) => {
    const id = String(appleId || '');
    const name = id.split('@')[0];
    return name ? [name, [...name][0].toUpperCase()] : ['Your Name', 'A'];
  };
  const el = (p, view, key) => (p.views[view] ? p.views[view].querySelector(`[data-k="${key}"]`) : null);

  async function unlock(p) {
    await p.wait(700);
    await p.swipeUp();
    await p.passcode('Enter Passcode');
    const home = p.views.home;
    if (home) {
      home.hidden = false;
      home.style.zIndex = '5';
      await p.move(home, [{ transform: 'scale(1.06)', opacity: 0 }, { transform: 'scale(1)', opacity: 1 }], { duration: 420 });
      p.show('home');
    }
  }

  async function settingsTo(p, key, name) {
    const row = el(p, p.current, key);
    await p.scrollTo(row);
    await p.tap(row);
    await p.push(name);
  }

  async function openSettings(p) {
    const icon = el(p, 'home', 'settings');
    await p.tap(icon);
    await p.openApp(icon && icon.querySelector('.ios-tile'), 'settings');
  }

  async function devSteps(p, a) {
    const [owner, initial] = ownerOf(a.appleId);
    p.build([V.homeView(), V.settingsRoot(owner, initial), V.privacyPage(), V.devModePage(false)], 'home');
    p.say(0);
    await p.wait(600);
    await openSettings(p);
    p.say(1);
    await p.wait(300);
    await settingsTo(p, 'privacy', 'privacy');
    p.say(2);
    await p.wait(300);
    const row = el(p, 'privacy', 'devmode');
    await p.scrollTo(row, 0.7);
    await p.tap(row);
    await p.push('devmode');
    p.say(3);
    await p.wait(400);
    await p.toggle(el(p, 'devmode', 'dm-switch'));
    await p.wait(300);
    p.say(4);
    const card = await p.alert('Restart iPhone?', 'Your iPhone needs to restart to turn on Developer Mode.', [
      { label: 'Cancel', key: 'cancel' }, { label: 'Restart', key: 'restart', main: true },
    ]);
    await p.wait(500);
    await p.tap(card.querySelector('[data-k="restart"]'));
    await p.fingerAway();
    await p.closeAlert();
    await p.blackout();
    await p.wait(1400);
  }

  async function devUnlock(p) {
    p.build([V.lockView(), V.homeView()], 'lock');
    p.say(6);
    await unlock(p);
    await p.wait(300);
    const card = await p.alert('Turn On Developer Mode?',
      "Developer Mode makes your iPhone less secure. Only turn it on if you're building apps.", [
        { label: 'Cancel', key: 'cancel' }, { label: 'Turn On', key: 'on', main: true },
      ]);
    await p.wait(600);
    await p.tap(card.querySelector('[data-k="on"]'));
    await p.closeAlert();
    p.say(7);
    await p.passcode('Enter Passcode', 'Enter your iPhone passcode to turn on Developer Mode.');
    await p.fingerAway();
    await p.wait(1200);
  }

  const SCRIPTS = {
    devSteps,
    async devRestart(p) {
      p.build([V.lockView()], 'lock');
      p.say(5);
      await p.blackout();
      await p.wait(6000);
    },
    devUnlock,
    async devSuccess(p, a) {
      const [owner, initial] = ownerOf(a.appleId);
      p.build([V.settingsRoot(owner, initial), V.devModePage(true)], 'devmode');
      p.say(8);
      await p.wait(200);
      await p.check();
      await p.wait(4000);
    },
    async devFull(p, a) {
      await devSteps(p, a);
      p.say(5);
      await p.wait(1600);
      await devUnlock(p, a);
    },
    async trust(p) {
      p.build([V.lockView(), V.homeView()], 'lock');
      p.say(0);
      await unlock(p);
      await p.wait(200);
      p.say(1);
      const card = await p.alert('Trust This Computer?',
        'Your settings and data will be accessible from this computer when connected.', [
          { label: 'Trust', key: 'trust', main: true }, { label: "Don't Trust", key: 'cancel' },
        ]);
      await p.wait(700);
      await p.tap(card.querySelector('[data-k="trust"]'));
      await p.closeAlert();
      p.say(2);
      await p.passcode('Enter Passcode', 'Enter your iPhone passcode to trust this computer.');
      await p.fingerAway();
      await p.wait(1000);
    },
    async untrusted(p, a) {
      const app = a.app || 'Your app';
      const appleId = a.appleId || PLACEHOLDER_ID;
      const [owner, initial] = ownerOf(appleId);
      p.build([
        V.homeView({ name: app }), V.settingsRoot(owner, initial), V.generalPage(), V.vpnPage(appleId), V.profilePage(appleId, app),
      ], 'home');
      p.say(0);
      await p.wait(500);
      await p.tap(el(p, 'home', 'mine'));
      let card = await p.alert('Untrusted Developer',
        `Your iPhone has not been set up to trust apps from \u201cApple Development: ${appleId}\u201d.`,
        [{ label: 'Cancel', key: 'cancel' }]);
      await p.wait(900);
      await p.tap(card.querySelector('[data-k="cancel"]'));
      await p.closeAlert();
      p.say(1);
      await openSettings(p);
      await settingsTo(p, 'general', 'general');
      p.say(2);
      await settingsTo(p, 'vpn', 'vpn');
      p.say(3);
      await p.wait(300);
      await p.tap(el(p, 'vpn', 'profile'));
      await p.push('profile');
      p.say(4);
      await p.wait(300);
      await p.tap(el(p, 'profile', 'trust'));
      card = await p.alert(`Trust \u201cApple Development: ${appleId}\u201d Apps on This iPhone`,
        'Trusting lets apps from this developer run on your iPhone.', [
          { label: 'Cancel', key: 'cancel' }, { label: 'Trust', key: 'trust', main: true },
        ]);
      await p.wait(600);
      await p.tap(card.querySelector('[data-k="trust"]'));
      await p.closeAlert();
      const verified = el(p, 'profile', 'verified');
      if (verified) verified.textContent = 'Verified';
      await p.fingerAway();
      await p.wait(1600);
    },
    async landing(p, a) {
      const app = a.app || 'Your app';
      p.build([V.homeView({ name: app })], 'home');
      const cell = el(p, 'home', 'mine');
      const tile = cell.querySelector('.ios-tile');
      const name = cell.querySelector('.ios-app-name');
      name.style.opacity = '0';
      await p.move(tile, [
        { transform: 'translateY(-260px) scale(1.7)', opacity: 0 },
        { transform: 'translateY(10px) scale(0.96)', opacity: 1, offset: 0.7 },
        { transform: 'translateY(0px) scale(1)', opacity: 1 },
      ], { duration: 820, easing: 'cubic-bezier(0.2, 0.9, 0.3, 1)' });
      const pie = h('div', { class: 'ios-pie' });
      tile.append(pie);
      await p.move(pie, [{ '--pie': '0' }, { '--pie': '1' }], { duration: 1100, easing: 'cubic-bezier(0.4, 0, 0.2, 1)' });
      await p.move(pie, [{ opacity: 1 }, { opacity: 0 }], { duration: 260 });
      pie.remove();
      const at = p.point(tile);
      p.ripple(at.x, at.y);
      await Promise.all([
        p.move(tile, [{ transform: 'scale(1)' }, { transform: 'scale(1.12)', offset: 0.5 }, { transform: 'scale(1)' }], { duration: 420, easing: SPRING }),
        p.move(name, [{ opacity: 0 }, { opacity: 1 }], { duration: 360 }),
      ]);
      p.say(0);
      await p.wait(2600);
    },
  };

  root.PhoneGuide = Object.freeze({
    create(host, options) { return new Phone(host, options); },
  });
})(window);
