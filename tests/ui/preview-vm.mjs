// Loads the preview's scripts into a bare script context, as a plain browser
// would for `?preview=<scene>`, and gives back the stand-in core of that page.
import vm from 'node:vm';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

export function previewOf(dirs, scene, { model, now } = {}) {
  const query = new URLSearchParams({ preview: scene });
  if (model) query.set('model', model);
  const store = new Map();
  const window = {
    location: { search: '?' + query, href: 'http://127.0.0.1/?' + query },
    localStorage: {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => store.set(k, String(v)),
      removeItem: (k) => store.delete(k),
    },
    addEventListener() {},
    open() {},
    URLSearchParams,
  };
  const context = vm.createContext({ window, URLSearchParams, Date, Promise });
  if (now !== undefined) {
    // A fixed clock for the scripts: Date.now() and new Date() read `now`.
    vm.runInContext(`(() => { const Real = Date; const at = ${Number(now)};
      class Fixed extends Real { constructor(...a) { super(...(a.length ? a : [at])); } static now() { return at; } }
      globalThis.Date = Fixed; })()`, context);
  }
  for (const name of ['doctor.generated.js', 'scenes.js', 'preview.js']) {
    const file = dirs.map((d) => path.join(d, name)).find((f) => existsSync(f));
    if (file) vm.runInContext(readFileSync(file, 'utf8'), context, { filename: file });
  }
  return { window, store, preview: window.__ZOZEVADIR_PREVIEW__, scenes: window.ZozevadirScenes };
}
