// What the web UI tests share: the cloud double on loopback, a server of the ui/ resources (the
// way the program serves them: a language folder's own file, else the root folder's), the
// system's chromium driven by playwright-core, and a mock of the program's script bridge that
// records every call.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '../..');
export const UI_DIR = path.join(SOURCE_DIR, 'ui');
export const OUT_DIR = process.env.QB_UI_OUT || path.join(SOURCE_DIR, 'build', 'ui-tests');
// The languages of the pages: the root folder's English and one folder per language.
export const LANGUAGES = ['', 'de', 'es', 'es_US', 'fr', 'fr_CA', 'it', 'ja', 'ko', 'nl', 'pl', 'pt',
  'pt_BR', 'ru', 'tr', 'zh', 'zh_TW'];
// Bounded waits: long enough for a loaded two-core machine, short enough to fail clearly.
export const WAIT_MS = 20000;

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

function requirePlaywright() {
  const modules = process.env.QB_UI_MODULES || path.join(OUT_DIR, 'node_modules');
  return createRequire(path.join(modules, 'anchor.js'))('playwright-core');
}

// Serves /ui/<file> and /ui/<lang>/<file>; a language folder without the file falls back to
// the root folder's copy (the folders hold their own string tables, the pages are shared).
// `extra` maps more root file names to HTML texts.
export function startUiServer(extra = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const parts = url.pathname.split('/').filter(Boolean);
    if (parts.length === 2 && Object.hasOwn(extra, parts[1])) {
      res.writeHead(200, { 'Content-Type': TYPES['.html'] }).end(extra[parts[1]]);
      return;
    }
    if (parts[0] !== 'ui' || parts.slice(1).some((p) => p === '..' || p.startsWith('.'))) {
      res.writeHead(404).end();
      return;
    }
    const wanted = path.join(UI_DIR, ...parts.slice(1));
    const candidates = [wanted];
    if (parts.length >= 3) candidates.push(path.join(UI_DIR, ...parts.slice(2)));
    const file = candidates.find((f) => fs.existsSync(f) && fs.statSync(f).isFile());
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/ui/`, close: () => server.close() });
    });
  });
}

// The cloud double (tests/fixtures/cloud/cloud.py) on an ephemeral loopback port; it ends when
// its standard input closes.
export async function startCloud() {
  const child = spawn('python3', [path.join(SOURCE_DIR, 'tests/fixtures/cloud/cloud.py')],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const line = text.split('\n');
      if (line.length > 1) resolve(Number(line[0]));
    });
    child.on('exit', (code) => reject(new Error(`cloud double ended (${code})`)));
  });
  const base = `http://127.0.0.1:${port}`;
  async function control(what, body) {
    const res = await fetch(base + '/__control/' + what,
      body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return res.json();
  }
  return {
    url: base + '/',
    control,
    // Every call of `method` the double received.
    calls: async (method) => (await control('stats')).calls.filter((c) => c.method === method),
    // A valtoken of a real sign-in of a user the double knows.
    signIn: async (email, password) => {
      await control('account', { users: { [email]: { password, screenname: 'Sam' } } });
      const res = await fetch(base + '/json/loginUser',
        { method: 'POST', body: JSON.stringify({ email, password }) });
      return (await res.json()).valtoken;
    },
    stop: () => child.stdin.end(),
  };
}

// The program's script bridge as the pages see it: synchronous methods, a wrong argument count
// throws (as the program answers DISP_E_BADPARAMCOUNT), unknown methods are missing. Runs in the
// page before its scripts; every call lands in window.__calls.
function mockBridge(o) {
  const calls = [];
  window.__calls = calls;
  const props = Object.assign({}, o.props);
  const services = o.services.slice();
  let enabled = o.enabled;
  let target = enabled;
  let lag = 0;
  let added = 0;
  function method(name, arity, fn) {
    return function () {
      const args = Array.prototype.slice.call(arguments);
      calls.push({ name, args });
      if (args.length !== arity) throw new Error('0x8002000E bad parameter count for ' + name);
      return fn.apply(null, args);
    };
  }
  const bridge = {
    log: method('log', 1, () => undefined),
    getValtoken: method('getValtoken', 0, () => o.valtoken),
    getServiceURL: method('getServiceURL', 0, () => o.svcurl),
    getUserProperty: method('getUserProperty', 1, (n) => (n in props ? props[n] : null)),
    setUserProperty: method('setUserProperty', 2, (n, v) => { props[n] = String(v); }),
    loginUser: method('loginUser', 1, () => undefined),
    logoutUser: method('logoutUser', 0, () => ''),
    openBrowserWindowAt: method('openBrowserWindowAt', 1, () => undefined),
    addRemoteAccessFromSource: method('addRemoteAccessFromSource', 1, () => undefined),
    getRemoteAccessInfo: method('getRemoteAccessInfo', 0, () => {
      if (enabled !== target && --lag <= 0) enabled = target;
      return { deviceid: 'dev-pc', enabled, running: true, registrationstatus: 0 };
    }),
    setRemoteAccessEnabled: method('setRemoteAccessEnabled', 1, (flag) => {
      target = Number(flag) !== 0;
      lag = o.lag;
      if (lag <= 0) enabled = target;
    }),
    listRemoteAccessServices: method('listRemoteAccessServices', 0, () => services.slice()),
    removeRemoteAccessService: method('removeRemoteAccessService', 1, (id) => {
      const at = services.findIndex((s) => s.serviceid === id);
      if (at >= 0) services.splice(at, 1);
    }),
    doAddRemoteAccessServiceDialog: method('doAddRemoteAccessServiceDialog', 0, () => {
      if (!o.addName) return -18;
      services.push({ serviceid: 'svc-added-' + ++added, name: o.addName, deviceid: 'dev-pc' });
      return 0;
    }),
  };
  // The program offers the bridge under both names; o.externalOnly leaves window.xxj out.
  if (!o.externalOnly) window.xxj = bridge;
  window.external.qbsrv = bridge;
  window.__props = props;
}

const BRIDGE_DEFAULTS = { valtoken: null, svcurl: '', props: {}, services: [], enabled: false,
  lag: 0, addName: '', externalOnly: false };

export async function launchBrowser() {
  const { chromium } = requirePlaywright();
  return chromium.launch({ executablePath: process.env.QB_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu'] });
}

// Opens `page` ("signin.html" or "preferences.html", with an optional "#pane") of language
// `lang` ('' for the root folder) with a mock bridge; returns the page, the script errors the
// page raised or logged, and helpers.
export async function openPage(browser, ui, page, lang, bridge, options = {}) {
  // A context per page only where the page needs its own clock: contexts are slow to make.
  let context = null;
  let p;
  if (options.clock) {
    context = await browser.newContext();
    p = await context.newPage();
  } else {
    browser.__shared = browser.__shared || (await browser.newContext());
    p = await browser.__shared.newPage();
  }
  await p.setViewportSize(options.viewport || { width: 640, height: 480 });
  const errors = [];
  p.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  // The browser logs every answer with an error status as a console error: the cloud's faults
  // are such answers, so those lines are left to the checks of the pages' own resources below.
  p.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) {
      errors.push('console: ' + m.text());
    }
  });
  p.on('response', (r) => {
    if (r.url().startsWith(ui.url) && r.status() >= 400) errors.push(`missing: ${r.url()} ${r.status()}`);
  });
  const requests = [];
  p.on('request', (r) => { if (r.method() === 'POST') requests.push({ url: r.url(), body: r.postData() }); });
  if (options.clock) await p.clock.install();
  await p.addInitScript(mockBridge, Object.assign({}, BRIDGE_DEFAULTS, bridge));
  await p.goto(ui.url + (lang ? lang + '/' : '') + page);
  return {
    page: p,
    errors,
    requests,
    calls: () => p.evaluate(() => window.__calls.map((c) => ({ name: c.name, args: c.args }))),
    props: () => p.evaluate(() => Object.assign({}, window.__props)),
    // Waits until the bridge saw a call of `name` (and `pred` of its arguments holds).
    waitCall: (name, pred) => p.waitForFunction(
      ([n, src]) => window.__calls.some((c) => c.name === n &&
        (!src || new Function('args', 'return ' + src)(c.args))),
      [name, pred || null], { timeout: WAIT_MS }),
    close: () => (context ? context.close() : p.close()),
  };
}

export function names(calls, wanted) {
  return calls.filter((c) => wanted.includes(c.name)).map((c) => [c.name, ...c.args]);
}
