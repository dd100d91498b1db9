// A tiny static server for the page, on 127.0.0.1, that answers like the
// window shell: unknown paths get the page, and the page carries the same
// Content-Security-Policy (script hashes of every script asset included).
import http from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import path from 'node:path';

const TYPES = {
  html: 'text/html', js: 'text/javascript', mjs: 'text/javascript', css: 'text/css', txt: 'text/plain',
  json: 'application/json', svg: 'image/svg+xml', woff2: 'application/font-woff',
};

// The page's files, its font, and the files its build makes (the checklist).
export function loadAssets(srcDir, fontDir, genDir) {
  const assets = new Map();
  for (const name of readdirSync(srcDir)) assets.set(name, readFileSync(path.join(srcDir, name)));
  if (genDir && existsSync(genDir)) {
    for (const name of readdirSync(genDir)) assets.set(name, readFileSync(path.join(genDir, name)));
  }
  if (fontDir && existsSync(fontDir)) {
    for (const name of readdirSync(fontDir)) assets.set('fonts/' + name, readFileSync(path.join(fontDir, name)));
  }
  return assets;
}

export function policy(assets) {
  const hashes = [...assets.keys()].filter((k) => /\.m?js$/.test(k))
    .map((k) => `'sha256-${createHash('sha256').update(assets.get(k)).digest('base64')}'`);
  return [
    "default-src 'self'",
    `script-src 'self' ${hashes.join(' ')}`,
    "style-src 'self'",
    "img-src 'self' data:",
    'connect-src ipc: http://ipc.localhost',
  ].join('; ');
}

export function serve(srcDir, fontDir, genDir) {
  const assets = loadAssets(srcDir, fontDir, genDir);
  const csp = policy(assets);
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (p.endsWith('/')) p = p.slice(0, -1);
    p = p === '' ? 'index.html' : p.replace(/^\//, '');
    const key = [p, p + '.html', p + '/index.html', 'index.html'].find((k) => assets.has(k));
    const ext = key.split('.').pop();
    const headers = { 'Content-Type': TYPES[ext] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (ext === 'html') headers['Content-Security-Policy'] = csp;
    res.writeHead(200, headers);
    res.end(assets.get(key));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/`, csp }));
  });
}

// Run by hand: node serve.mjs <ui/src> [fonts dir] [made files dir]
if (import.meta.url === `file://${process.argv[1]}`) {
  const [src, fonts, gen] = process.argv.slice(2);
  serve(src, fonts, gen).then(({ url }) => console.log(`serving ${url}`));
}
