// The page tests' harness: serves ui/ on loopback with the shell's content
// security policy, starts Debian's headless Chromium through playwright-core,
// and gives every page a fake window.glimwadeHost whose transport is a
// per-test table (command -> answer, refusal, or a promise the test
// settles). The fake records every call in order and can emit events.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
export const uiDir = path.join(root, 'ui');
export const artifactsDir = path.join(process.env.GLIMWADE_BUILD_DIR || path.join(root, 'build'), 'artifacts', 'pages');

// The shell's policy, read from the configuration source so both stay one.
function shellPolicy() {
  const stack = [path.join(root, 'src')];
  while (stack.length) {
    const dir = stack.pop();
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) { stack.push(p); continue; }
      if (!e.name.endsWith('.cpp')) continue;
      const src = fs.readFileSync(p, 'utf8');
      const m = /content_security_policy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/.exec(src);
      if (m) return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => x[1]).join('');
    }
  }
  throw new Error('the content security policy was not found under src/');
}
export const POLICY = shellPolicy();

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2', '.png': 'image/png', '.svg': 'image/svg+xml', '.txt': 'text/plain; charset=utf-8',
};

export function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(uiDir, rel);
    if (!file.startsWith(uiDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const headers = { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' };
    if (file.endsWith('.html')) headers['content-security-policy'] = POLICY;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ server, origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) });
  }));
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.GLIMWADE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--font-render-hinting=none'],
  });
}

// A refusal of a command: the page's promise rejects with this text.
export class Refuse { constructor(text) { this.text = text; } }
export const refuse = (text) => new Refuse(text);

// A promise the test settles by hand.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject: (t) => resolve(new Refuse(t)) };
}

// Answers of a shell whose choices are stored: the page goes straight to
// the start, and the start never answers unless a test says so.
export function storedShell() {
  return {
    status: { version: '0.6.3', runtimeError: null, runsFrom: null, canMove: false, updateAvailable: null, updateFeed: true },
    get_privacy: { v: 1, chosen: true, updates: true, usage: true },
    // Like the shell: a missing key keeps the stored value.
    set_privacy: (a, shell) => {
      const cur = shell.table.get_privacy && typeof shell.table.get_privacy === 'object' && !(shell.table.get_privacy instanceof Refuse)
        ? shell.table.get_privacy : { updates: true, usage: true };
      const next = { v: 1, chosen: true, updates: a.updates ?? cur.updates, usage: a.usage ?? cur.usage };
      shell.table.get_privacy = next;
      return next;
    },
    start_update_check: null,
    get_project: { path: '/home/ada/GlimWade', chosen: true, default: '/home/ada/GlimWade' },
    set_project: (a) => ({ path: a.path, chosen: true, default: null }),
    start_engine: () => new Promise(() => {}),
    browser_status: { phase: 'idle', version: null, error: null, progress: null },
    browser_prepare: { phase: 'checking', version: null, error: null, progress: null },
    cancel_browser_download: true,
    copy_diagnostics: null,
    'plugin:event|listen': null,
    'plugin:event|unlisten': null,
    'plugin:window|close': null,
  };
}

export function freshShell() {
  const t = storedShell();
  t.get_privacy = { v: 1, chosen: false, updates: true, usage: true };
  t.get_project = { path: '/home/ada/GlimWade', chosen: false, default: '/home/ada/GlimWade' };
  return t;
}

export class FakeShell {
  constructor(table) {
    this.table = table;
    this.calls = [];
    this.waiters = [];
  }
  names() { return this.calls.map((c) => c.cmd); }
  count(cmd) { return this.calls.filter((c) => c.cmd === cmd).length; }
  args(cmd) { return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args); }
  // Resolves once `cmd` has been called `n` times.
  waitCall(cmd, n = 1, ms = 10000) {
    if (this.count(cmd) >= n) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no call ${n}x ${cmd}; calls: ${this.names().join(', ')}`)), ms);
      this.waiters.push({ cmd, n, resolve: () => { clearTimeout(timer); resolve(); } });
    });
  }
  async handle(cmd, args) {
    this.calls.push({ cmd, args });
    this.waiters = this.waiters.filter((w) => {
      if (this.count(w.cmd) >= w.n) { w.resolve(); return false; }
      return true;
    });
    let h = Object.prototype.hasOwnProperty.call(this.table, cmd) ? this.table[cmd] : undefined;
    if (h === undefined) return { ok: false, error: `${cmd} is not available in this build` };
    try {
      if (typeof h === 'function') h = h(args, this);
      const v = await h;
      if (v instanceof Refuse) return { ok: false, error: v.text };
      return { ok: true, value: v === undefined ? null : v };
    } catch (e) {
      return { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
  }
}

// The fake page API, put into the page before its own scripts. `api`
// drops parts of it: { none: true }, { noListen: true }, { noClose: true }.
function fakeApiScript(api) {
  return `(() => {
    const api = ${JSON.stringify(api || {})};
    if (api.none) return;
    const handlers = new Map();
    let seq = 0;
    const call = (cmd, args) => window.__fakeHostCall(JSON.stringify({ cmd, args: args ?? {} })).then((r) => {
      const m = JSON.parse(r);
      if (m.ok) return m.value;
      throw m.error;
    });
    window.__fakeEmit = (event, payload) => {
      for (const h of handlers.values()) if (h.event === event) h.fn({ event, id: h.id, payload });
    };
    const host = { invoke: call };
    if (!api.noListen) host.listen = (event, fn) => {
      const id = ++seq;
      handlers.set(id, { event, fn, id });
      return call('plugin:event|listen', { event, handler: id }).then(() => () => {
        handlers.delete(id);
        return call('plugin:event|unlisten', { event, eventId: id });
      }, (e) => { handlers.delete(id); throw e; });
    };
    if (!api.noClose) host.closeWindow = () => call('plugin:window|close', {});
    Object.defineProperty(window, 'glimwadeHost', { value: Object.freeze(host) });
  })();`;
}

// Opens `page` (e.g. "index.html?stopped=job") with the fake shell. Options:
// api (see above), init (a script run before the page's own, e.g. the
// Settings open request), viewport, colorScheme, clock (install a fake clock).
export async function openPage(ctx, page, shell, opts = {}) {
  const context = await ctx.browser.newContext({
    viewport: opts.viewport || { width: 760, height: 800 },
    colorScheme: opts.colorScheme || 'light',
    reducedMotion: opts.reducedMotion || 'no-preference',
  });
  const p = await context.newPage();
  const logs = [];
  const errors = [];
  p.on('console', (m) => logs.push({ type: m.type(), text: m.text() }));
  p.on('pageerror', (e) => errors.push(String(e && e.message || e)));
  // The download page and other sites: recorded, never fetched.
  const visits = [];
  await context.route((u) => !u.href.startsWith(ctx.origin), (route) => {
    visits.push(route.request().url());
    route.fulfill({ status: 204, body: '' });
  });
  await p.exposeFunction('__fakeHostCall', async (json) => {
    const { cmd, args } = JSON.parse(json);
    return JSON.stringify(await shell.handle(cmd, args));
  });
  if (opts.clock) await p.clock.install({ time: new Date('2026-01-05T10:00:00Z') });
  await p.addInitScript(fakeApiScript(opts.api));
  if (opts.init) await p.addInitScript(opts.init);
  await p.goto(`${ctx.origin}/${page}`);
  const emit = (event, payload) => p.evaluate(([e, pl]) => window.__fakeEmit(e, pl), [event, payload]);
  return { page: p, context, shell, emit, logs, errors, visits, close: () => context.close() };
}

// One server and one browser per test file.
export async function setup() {
  const srv = await startServer();
  const browser = await launchBrowser();
  fs.mkdirSync(artifactsDir, { recursive: true });
  return {
    browser, origin: srv.origin,
    async close() { await browser.close(); await srv.close(); },
  };
}

// Small DOM readers.
export const visible = (p, sel) => p.locator(sel).isVisible();
export const textOf = (p, sel) => p.locator(sel).textContent();
export const activeId = (p) => p.evaluate(() => document.activeElement && document.activeElement.id);
export async function until(fn, ms = 5000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
// Lets queued promise callbacks of the page run.
export const settle = (p) => p.evaluate(() => new Promise((r) => setTimeout(r, 30)));

// The setup page's cards: which are shown, waiting for one, the focus ring.
export const shownCard = (p) => p.evaluate(() =>
  ['step-privacy', 'step-project', 'step-move', 'step-start', 'step-error'].filter((id) => !document.getElementById(id).hidden));
export const waitCard = (p, id) => until(async () => (await shownCard(p)).join() === id, 5000, `card ${id}`);
export const outlineOf = (p) => p.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);

// WCAG contrast of two computed colours ("rgb(…)" or opaque "rgba(…)").
export function rgbOf(css) {
  const m = /^rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:[,\s/]+([\d.]+))?\s*\)$/.exec(String(css).trim());
  if (!m) throw new Error(`not an rgb colour: ${css}`);
  if (m[4] !== undefined && Number(m[4]) !== 1) throw new Error(`a see-through colour: ${css}`);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}
export function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = rgbOf(c).map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The pixels of a PNG (a screenshot or a file), decoded by the browser on a
// blank page of its own: { width, height, at(x, y) -> "rgb(r, g, b)" }.
export async function pixelsOf(browser, png) {
  const page = await browser.newPage();
  try {
    const { width, height, data } = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return { width: c.width, height: c.height, data: [...g.getImageData(0, 0, c.width, c.height).data] };
    }, Buffer.from(png).toString('base64'));
    const px = (x, y) => data.slice((y * width + x) * 4, (y * width + x) * 4 + 4);
    return {
      width, height, rgba: px,
      at: (x, y) => { const [r, g, b] = px(Math.round(x), Math.round(y)); return `rgb(${r}, ${g}, ${b})`; },
    };
  } finally {
    await page.close();
  }
}
