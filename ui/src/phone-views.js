// The drawn iPhone's screens: status bar, home and lock screens, the Settings
// pages the guides walk through, alerts and the passcode screen. Built from
// plain elements and our own glyphs; outside texts always go in as text.
(function (root) {
  'use strict';

  const SVG = 'http://www.w3.org/2000/svg';

  function h(tag, attrs, children) {
    const el = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'text') el.textContent = String(value);
      else if (key === 'class') el.className = value;
      else if (key === 'style') el.style.cssText = value;
      else if (value === true) el.setAttribute(key, '');
      else el.setAttribute(key, value);
    }
    for (const child of [].concat(children || [])) {
      if (child === undefined || child === null || child === false) continue;
      el.append(child);
    }
    return el;
  }

  // The gear: eight teeth, each a trapezoid between radius 8 and 10.4.
  function gearPath() {
    const step = (Math.PI * 2) / 8;
    const pt = (r, a) => `${(12 + r * Math.sin(a)).toFixed(2)} ${(12 - r * Math.cos(a)).toFixed(2)}`;
    let d = '';
    for (let i = 0; i < 8; i++) {
      const a = i * step;
      d += `${i ? 'L' : 'M'}${pt(8, a - 0.32 * step)}L${pt(10.4, a - 0.2 * step)}L${pt(10.4, a + 0.2 * step)}L${pt(8, a + 0.32 * step)}`;
    }
    return d + 'Z';
  }

  const S = 'fill="none" stroke="#fff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"';
  const F = 'fill="#fff"';
  const GLYPH = {
    gear: `<path d="${gearPath()}" ${S}/><circle cx="12" cy="12" r="3.3" ${S}/>`,
    wifi: `<path d="M3 9.5a13 13 0 0 1 18 0M6 13a8.5 8.5 0 0 1 12 0M9 16.5a4 4 0 0 1 6 0" ${S}/><circle cx="12" cy="19.5" r="1.4" ${F}/>`,
    bluetooth: `<path d="M7 7.5l10 9-5 4.5V3l5 4.5-10 9" ${S}/>`,
    cellular: `<path d="M6 19v-3M10 19v-6M14 19V9M18 19V5" ${S}/>`,
    battery: `<rect x="3" y="7.5" width="16" height="9" rx="2.5" ${S}/><rect x="5" y="9.5" width="9" height="5" rx="1" ${F}/><path d="M21 10.5v3" ${S}/>`,
    hand: `<path d="M8 12V6a1.5 1.5 0 0 1 3 0v5M11 11V4.5a1.5 1.5 0 0 1 3 0V11M14 11V6a1.5 1.5 0 0 1 3 0v7c0 4-2.5 7-6 7-2.5 0-4-1.5-5.5-4L4 13a1.5 1.5 0 0 1 2.5-1.5L8 13.5" ${S}/>`,
    bell: `<path d="M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15zM10 20.5a2 2 0 0 0 4 0" ${S}/>`,
    speaker: `<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z" ${S}/><path d="M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11" ${S}/>`,
    moon: `<path d="M19 14.5A7.5 7.5 0 0 1 9.5 5a7.5 7.5 0 1 0 9.5 9.5z" ${F}/>`,
    hourglass: `<path d="M7 3.5h10M7 20.5h10M8 3.5c0 5 8 5 8 8.5s-8 3.5-8 8.5M16 3.5c0 5-8 5-8 8.5s8 3.5 8 8.5" ${S}/>`,
    sun: `<circle cx="12" cy="12" r="4" ${S}/><path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4" ${S}/>`,
    grid: `<rect x="4" y="4" width="6.5" height="6.5" rx="1.8" ${S}/><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.8" ${S}/><rect x="4" y="13.5" width="6.5" height="6.5" rx="1.8" ${S}/><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.8" ${S}/>`,
    search: `<circle cx="10.5" cy="10.5" r="6" ${S}/><path d="M15 15l5 5" ${S}/>`,
    accessibility: `<circle cx="12" cy="5" r="2" ${F}/><path d="M5 8.5l7 1.5 7-1.5M12 10v5l-3 6M12 15l3 6" ${S}/>`,
    camera: `<path d="M4 8h3.5L9 5.5h6L16.5 8H20v11H4z" ${S}/><circle cx="12" cy="13" r="3.5" ${S}/>`,
    sliders: `<path d="M5 7h14M5 17h14" ${S}/><circle cx="9" cy="7" r="2.3" ${F}/><circle cx="15" cy="17" r="2.3" ${F}/>`,
    flower: `<circle cx="12" cy="7" r="3" ${S}/><circle cx="17" cy="12" r="3" ${S}/><circle cx="12" cy="17" r="3" ${S}/><circle cx="7" cy="12" r="3" ${S}/><circle cx="12" cy="12" r="1.5" ${F}/>`,
    location: `<path d="M20 4L4 11l7 2 2 7z" ${F}/>`,
    tracking: `<circle cx="12" cy="12" r="8" ${S}/><path d="M12 4v4M12 16v4M4 12h4M16 12h4" ${S}/>`,
    calendar: `<rect x="4" y="5.5" width="16" height="14" rx="2.5" ${S}/><path d="M4 10h16M8.5 3.5v4M15.5 3.5v4" ${S}/>`,
    person: `<circle cx="12" cy="8.5" r="3.8" ${S}/><path d="M4.5 20a7.5 7.5 0 0 1 15 0" ${S}/>`,
    folder: `<path d="M3.5 7V18a1.5 1.5 0 0 0 1.5 1.5h14a1.5 1.5 0 0 0 1.5-1.5V9A1.5 1.5 0 0 0 19 7.5h-7.5L9.5 5H5A1.5 1.5 0 0 0 3.5 6.5z" ${S}/>`,
    heart: `<path d="M12 20s-7.5-4.5-7.5-10A4.2 4.2 0 0 1 12 7.5 4.2 4.2 0 0 1 19.5 10c0 5.5-7.5 10-7.5 10z" ${F}/>`,
    shield: `<path d="M12 3l7.5 3v5.5c0 4.5-3 8-7.5 9.5-4.5-1.5-7.5-5-7.5-9.5V6z" ${S}/>`,
    chart: `<path d="M5 19V11M10 19V6M15 19v-5M20 19V9" ${S}/>`,
    megaphone: `<path d="M4 10v4h3l9 4.5V5.5L7 10z" ${S}/><path d="M7 14l1.5 5" ${S}/>`,
    lock: `<rect x="5" y="10.5" width="14" height="10" rx="2.5" ${F}/><path d="M8 10.5V8a4 4 0 0 1 8 0v2.5" ${S}/>`,
    phone: `<path d="M6.5 3.5l3 .5 1.5 4-2 1.5a11 11 0 0 0 5.5 5.5l1.5-2 4 1.5.5 3c0 1.5-1.5 3-3 2.5C10 18.5 5.5 14 4 7c-.5-1.5 1-3.5 2.5-3.5z" ${F}/>`,
    bubble: `<path d="M12 4c4.7 0 8.5 3 8.5 7s-3.8 7-8.5 7c-1 0-2-.1-2.9-.4L5 20l1-3.5C4.5 15.2 3.5 13.2 3.5 11 3.5 7 7.3 4 12 4z" ${F}/>`,
    compass: `<circle cx="12" cy="12" r="8.5" ${S}/><path d="M15.5 8.5l-2 5-5 2 2-5z" ${F}/>`,
    music: `<path d="M9 17.5V6l10-2v11.5" ${S}/><circle cx="7" cy="17.5" r="2.3" ${F}/><circle cx="17" cy="15.5" r="2.3" ${F}/>`,
    mail: `<rect x="3.5" y="6" width="17" height="12" rx="2" ${S}/><path d="M4 7l8 6 8-6" ${S}/>`,
    clock: `<circle cx="12" cy="12" r="8.5" ${S}/><path d="M12 7v5l3.5 2" ${S}/>`,
    cloud: `<path d="M7 18.5a4 4 0 0 1-.5-8 5.5 5.5 0 0 1 10.6-1.2A4.6 4.6 0 0 1 17 18.5z" ${F}/>`,
    lines: `<path d="M5 7h14M5 12h14M5 17h9" ${S}/>`,
    map: `<path d="M3.5 6.5l5.5-2 6 2 5.5-2v13l-5.5 2-6-2-5.5 2zM9 4.5v13M15 6.5v13" ${S}/>`,
    flashlight: `<path d="M8 3.5h8v4l-2 3v10h-4v-10l-2-3z" ${S}/><circle cx="12" cy="14" r="1" ${F}/>`,
    chevronUp: `<path d="M6 15l6-6 6 6" ${S}/>`,
  };

  function glyph(name) {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', 'glyph');
    svg.innerHTML = Object.prototype.hasOwnProperty.call(GLYPH, name) ? GLYPH[name] : '';
    return svg;
  }

  // ---- app tiles ----
  const HUES = [
    ['#5b8def', '#2f61ac'], ['#ff8a5c', '#e2531f'], ['#4fd18b', '#1f9d5c'],
    ['#b18cff', '#7a4fe0'], ['#ffc94d', '#f5a10c'], ['#ff7aa8', '#e0457b'],
  ];
  function hueOf(name) {
    let hash = 0;
    const text = String(name || '');
    for (const ch of text) hash = (hash * 31 + ch.charCodeAt(0)) % 4294967296;
    return HUES[hash % 6];
  }
  function letterOf(name) {
    const t = String(name || '').trim();
    return t ? [...t][0].toUpperCase() : 'A';
  }
  function appTile(name, cls) {
    const [a, b] = hueOf(name);
    return h('div', { class: 'ios-tile ios-apptile ' + (cls || ''), style: `background: linear-gradient(160deg, ${a}, ${b})` },
      h('span', { class: 'ios-apptile-letter', text: letterOf(name) }));
  }

  // ---- chrome ----
  function statusBar(onWallpaper) {
    const bars = h('span', { class: 'ios-bars' }, [1, 2, 3, 4].map((i) => h('i', { class: 'b' + i })));
    return h('div', { class: 'ios-status' + (onWallpaper ? ' light' : '') }, [
      h('span', { class: 'ios-time', text: '9:41' }),
      h('span', { class: 'ios-status-right' }, [bars, glyph('wifi'), glyph('battery')]),
    ]);
  }

  function alertView(title, message, buttons) {
    const list = buttons || [];
    return h('div', { class: 'ios-alert' + (list.length > 2 ? ' stacked' : '') }, [
      h('div', { class: 'ios-alert-title', text: title }),
      message ? h('div', { class: 'ios-alert-message', text: message }) : null,
      h('div', { class: 'ios-alert-buttons' }, list.map((b) =>
        h('div', { class: 'ios-alert-button' + (b.main ? ' main' : ''), 'data-k': b.key, text: b.label }))),
    ]);
  }

  const LETTERS = ['', 'ABC', 'DEF', 'GHI', 'JKL', 'MNO', 'PQRS', 'TUV', 'WXYZ'];
  function passcodeView(title, subtitle) {
    const keys = [];
    for (let d = 1; d <= 9; d++) {
      keys.push(h('div', { class: 'ios-key', 'data-key': String(d) }, [
        h('span', { class: 'ios-key-digit', text: String(d) }),
        h('span', { class: 'ios-key-letters', text: LETTERS[d - 1] }),
      ]));
    }
    keys.push(h('div', { class: 'ios-key blank' }));
    keys.push(h('div', { class: 'ios-key', 'data-key': '0' }, h('span', { class: 'ios-key-digit', text: '0' })));
    keys.push(h('div', { class: 'ios-key blank' }));
    return h('div', { class: 'ios-passcode' }, [
      h('div', { class: 'ios-passcode-title', text: title }),
      subtitle ? h('div', { class: 'ios-passcode-sub', text: subtitle }) : null,
      h('div', { class: 'ios-pdots' }, Array.from({ length: 6 }, () => h('span', { class: 'ios-pdot' }))),
      h('div', { class: 'ios-keypad' }, keys),
    ]);
  }

  // ---- home and lock ----
  const HOME_APPS = [
    ['Calendar', 'calendar', '#ff3b30'], ['Photos', 'flower', '#ff9f0a'], ['Camera', 'camera', '#48484a'],
    ['Mail', 'mail', '#0a84ff'], ['Clock', 'clock', '#1c1c1e'], ['Weather', 'cloud', '#32ade6'],
    ['Notes', 'lines', '#e8b500'], ['Maps', 'map', '#30d158'], ['Music', 'music', '#ff2d55'],
    ['Settings', 'gear', '#8e8e93', 'settings'],
  ];
  function iconTile(ic, color, cls) {
    return h('div', { class: 'ios-tile ' + (cls || ''), style: `background: ${color}` }, glyph(ic));
  }
  function homeView(app) {
    const cells = HOME_APPS.map(([name, ic, color, key]) =>
      h('div', { class: 'ios-app', 'data-k': key }, [iconTile(ic, color), h('span', { class: 'ios-app-name', text: name })]));
    if (app) {
      const name = String(app.name || '');
      cells.push(h('div', { class: 'ios-app mine' + (app.empty ? ' empty' : ''), 'data-k': 'mine' }, [
        appTile(name), h('span', { class: 'ios-app-name', text: name }),
      ]));
    }
    return h('div', { class: 'ios-view ios-wall', 'data-view': 'home', hidden: true }, [
      h('div', { class: 'ios-home-grid' }, cells),
      h('div', { class: 'ios-home-search' }, [glyph('search'), h('span', { text: 'Search' })]),
      h('div', { class: 'ios-dock' }, [
        iconTile('phone', '#30d158'), iconTile('bubble', '#30d158'), iconTile('compass', '#0a84ff'), iconTile('music', '#ff2d55'),
      ]),
    ]);
  }
  function lockView() {
    return h('div', { class: 'ios-view ios-wall', 'data-view': 'lock', hidden: true }, [
      h('div', { class: 'ios-lock-date', text: 'Monday 27 October' }),
      h('div', { class: 'ios-lock-time', text: '9:41' }),
      h('div', { class: 'ios-lock-corner left' }, glyph('flashlight')),
      h('div', { class: 'ios-lock-corner right' }, glyph('camera')),
      h('div', { class: 'ios-lock-hint', text: 'Swipe up to open' }),
    ]);
  }

  // ---- Settings pages ----
  function row(r) {
    const hasSwitch = r.sw !== undefined && r.sw !== null;
    const left = [];
    if (r.ic === 'avatar') left.push(h('div', { class: 'ios-avatar', text: r.value || '' }));
    else if (r.ic) left.push(iconTile(r.ic, r.color || '#8e8e93', 'small'));
    const label = h('div', { class: 'ios-row-text' }, [
      h('div', { class: 'ios-row-label' + (r.link ? ' link' : ''), text: r.label }),
      r.sub ? h('div', { class: 'ios-row-sub', text: r.sub }) : null,
    ]);
    const right = [];
    if (hasSwitch) {
      right.push(h('div', { class: 'ios-switch' + (r.sw ? ' on' : ''), 'data-k': (r.key || '') + '-switch' }, h('div', { class: 'ios-knob' })));
    } else {
      if (r.value && r.ic !== 'avatar') right.push(h('div', { class: 'ios-row-value', text: r.value }));
      if (r.chev !== false && !r.link) right.push(h('div', { class: 'ios-chev' }));
    }
    return h('div', { class: 'ios-row' + (r.tall ? ' tall' : ''), 'data-k': r.key }, [...left, label, ...right]);
  }
  function group(g) {
    return h('div', { class: 'ios-group-wrap' }, [
      g.header ? h('div', { class: 'ios-group-header', text: g.header }) : null,
      h('div', { class: 'ios-group' }, g.rows.map(row)),
      g.footer ? h('div', { class: 'ios-group-footer', text: g.footer }) : null,
    ]);
  }
  function page(name, opts) {
    const scroll = h('div', { class: 'ios-scroll' }, [
      opts.large ? h('div', { class: 'ios-large-title', text: opts.large }) : null,
      opts.space ? h('div', { class: 'ios-space' }) : null,
      opts.search ? h('div', { class: 'ios-search' }, [glyph('search'), h('span', { text: 'Search' })]) : null,
      ...opts.groups.map(group),
    ]);
    return h('div', { class: 'ios-view ios-page', 'data-view': name, hidden: true }, [
      scroll,
      h('div', { class: 'ios-edge' }),
      opts.back === false ? null : h('div', { class: 'ios-back' }, h('div', { class: 'ios-back-chev' })),
      opts.small ? h('div', { class: 'ios-navtitle', text: opts.small }) : null,
    ]);
  }
  const plain = (...labels) => labels.map((label) => ({ label }));

  function settingsRoot(owner, initial) {
    return page('settings', {
      large: 'Settings', back: false, search: true,
      groups: [
        { rows: [{ label: owner || 'Your Name', sub: 'Apple Account, iCloud and more', ic: 'avatar', value: initial || 'A', tall: true }] },
        { rows: [
          { label: 'Wi-Fi', value: 'Home', ic: 'wifi', color: '#0a84ff' },
          { label: 'Bluetooth', value: 'On', ic: 'bluetooth', color: '#0a84ff' },
          { label: 'Cellular', ic: 'cellular', color: '#30d158' },
          { label: 'Battery', ic: 'battery', color: '#30d158' },
        ] },
        { rows: [
          { label: 'General', key: 'general', ic: 'gear', color: '#8e8e93' },
          { label: 'Accessibility', ic: 'accessibility', color: '#0a84ff' },
          { label: 'Camera', ic: 'camera', color: '#636366' },
          { label: 'Control Center', ic: 'sliders', color: '#636366' },
          { label: 'Display & Brightness', ic: 'sun', color: '#0a84ff' },
          { label: 'Home Screen & App Library', ic: 'grid', color: '#5e5ce6' },
          { label: 'Search', ic: 'search', color: '#636366' },
          { label: 'Wallpaper', ic: 'flower', color: '#32ade6' },
        ] },
        { rows: [
          { label: 'Notifications', ic: 'bell', color: '#ff3b30' },
          { label: 'Sounds & Haptics', ic: 'speaker', color: '#ff2d55' },
          { label: 'Focus', ic: 'moon', color: '#5e5ce6' },
          { label: 'Screen Time', ic: 'hourglass', color: '#5856d6' },
        ] },
        { rows: [
          { label: 'Privacy & Security', key: 'privacy', ic: 'hand', color: '#0a84ff' },
          { label: 'Passwords', ic: 'shield', color: '#30d158' },
        ] },
      ],
    });
  }

  function privacyPage() {
    return page('privacy', {
      large: 'Privacy & Security',
      groups: [
        { rows: [
          { label: 'Location Services', value: 'On', ic: 'location', color: '#0a84ff' },
          { label: 'Tracking', ic: 'tracking', color: '#ff9f0a' },
        ] },
        { rows: [
          { label: 'Calendars', ic: 'calendar', color: '#ff3b30' },
          { label: 'Contacts', ic: 'person', color: '#8e8e93' },
          { label: 'Files & Folders', ic: 'folder', color: '#0a84ff' },
          { label: 'Focus', ic: 'moon', color: '#5e5ce6' },
          { label: 'Health', ic: 'heart', color: '#ff2d55' },
          { label: 'Camera', ic: 'camera', color: '#636366' },
          { label: 'Photos', ic: 'flower', color: '#ff9f0a' },
        ] },
        { rows: [{ label: 'Safety Check', ic: 'shield', color: '#0a84ff' }] },
        { rows: [
          { label: 'Analytics & Improvements', ic: 'chart', color: '#0a84ff' },
          { label: 'Advertising', ic: 'megaphone', color: '#0a84ff' },
        ] },
        { rows: [{ label: 'App Privacy Report' }] },
        { header: 'Security', rows: [
          { label: 'Developer Mode', value: 'Off', key: 'devmode' },
          { label: 'Lockdown Mode', value: 'Off' },
        ] },
      ],
    });
  }

  function devModePage(on) {
    return page('devmode', {
      small: 'Developer Mode', space: true,
      groups: [{
        rows: [{ label: 'Developer Mode', key: 'dm', sw: !!on }],
        footer: 'Developer Mode lets apps you build run on this iPhone. It makes your iPhone less secure.',
      }],
    });
  }

  function generalPage() {
    return page('general', {
      large: 'General',
      groups: [
        { rows: plain('About', 'Software Update') },
        { rows: plain('AirDrop', 'AirPlay & Continuity', 'Picture in Picture') },
        { rows: plain('AutoFill & Passwords', 'Background App Refresh', 'Date & Time', 'Dictionary', 'Fonts', 'Keyboard', 'Language & Region') },
        { rows: [{ label: 'VPN & Device Management', key: 'vpn' }] },
        { rows: plain('Legal & Regulatory') },
        { rows: [{ label: 'Transfer or Reset iPhone' }, { label: 'Shut Down', link: true }] },
      ],
    });
  }

  const developer = (appleId) => `Apple Development: ${appleId}`;

  function vpnPage(appleId) {
    return page('vpn', {
      small: 'VPN & Device Management', space: true,
      groups: [
        { rows: [{ label: 'VPN', value: 'Not Connected' }] },
        { header: 'Developer App', rows: [{ label: developer(appleId), key: 'profile' }] },
      ],
    });
  }

  function profilePage(appleId, appName) {
    const name = appName || 'Your app';
    const appRow = h('div', { class: 'ios-row' }, [
      appTile(name, 'mini'),
      h('div', { class: 'ios-row-text' }, h('div', { class: 'ios-row-label', text: name })),
      h('div', { class: 'ios-row-value', 'data-k': 'verified', text: 'Not Verified' }),
    ]);
    const view = page('profile', {
      small: 'Apple Development', space: true,
      groups: [{
        header: 'Developer App',
        rows: [{ label: `Trust \u201c${developer(appleId)}\u201d`, key: 'trust', link: true }],
        footer: `Apps from developer \u201c${developer(appleId)}\u201d are not trusted on this iPhone and won't run until the developer is trusted.`,
      }],
    });
    const appsGroup = h('div', { class: 'ios-group-wrap' }, [
      h('div', { class: 'ios-group-header', text: 'Apps from this developer' }),
      h('div', { class: 'ios-group' }, appRow),
    ]);
    view.querySelector('.ios-scroll').append(appsGroup);
    return view;
  }

  root.PhoneViews = Object.freeze({
    h, glyph, statusBar, alertView, passcodeView, homeView, lockView,
    settingsRoot, privacyPage, devModePage, generalPage, vpnPage, profilePage,
  });
})(window);
