// A scripted stand-in for the Kestrune control API, for the dashboard's
// browser tests. It serves the dashboard's six files from client/ui and
// answers the API routes with the same status codes, bodies and headers as
// the real service, over a small model of the manager whose state the tests
// drive directly:
//
//   const mock = await startMock();            // 127.0.0.1, a free port
//   mock.set({ state: 'connected' });          // connected client
//   mock.fail('network', { status: 500 });     // next network action fails
//   const release = mock.hold('connect');      // keep connect answers waiting
//   await mock.stop(); await mock.start();     // service down and back
//
// Run by hand:  node mock_api.mjs [--port 7777] [--state connected]
//   states: connected, connecting, reconnecting, disconnected, nolink, error

import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../client/ui');

// The six files of the dashboard and their content types.
const FILES = {
  '/index.html': 'text/html; charset=utf-8',
  '/app.js': 'text/javascript; charset=utf-8',
  '/app.css': 'text/css; charset=utf-8',
  '/theme.css': 'text/css; charset=utf-8',
  '/boot.js': 'text/javascript; charset=utf-8',
  '/icon.svg': 'image/svg+xml',
};

const SECURITY_HEADERS = {
  'Cache-Control': 'no-store',
  'X-Frame-Options': 'DENY',
  'X-Content-Type-Options': 'nosniff',
  'Content-Security-Policy': "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'",
};

const IMPORT_LIMIT = 8192;
const VERSION = '0.1.0';
const LINK_PREFIX = 'kestrune://';

// Networks of a typical laptop: Wi-Fi, a tethered phone and Ethernet.
export const SAMPLE_NETWORKS = [
  { id: 'wifi-1', name: 'Wi-Fi', description: 'Intel Wi-Fi 6 AX201', kind: 'wifi', ip: '192.168.200.28', rxBps: 2.3e6, txBps: 0.18e6, rttMs: 86, loss: 0, capacityBps: 3e6 },
  { id: 'usb-1', name: 'Galaxy S24 (USB)', description: 'SAMSUNG Mobile USB Remote NDIS', kind: 'usb', ip: '10.163.76.81', rxBps: 1.2e6, txBps: 0.1e6, rttMs: 104, loss: 0.004, capacityBps: 2e6 },
  { id: 'eth-1', name: 'Ethernet', description: 'Realtek PCIe GbE', kind: 'ethernet', ip: '192.168.1.20', rxBps: 0.6e6, txBps: 0.05e6, rttMs: 71, loss: 0, capacityBps: 1e6 },
];

// JSON as the service writes it: compact, <, > and & escaped, one line feed.
export function jsonText(value) {
  return JSON.stringify(value).replace(/[<>&]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '\n';
}

function initialModel() {
  return {
    configured: true,
    device: 'office-laptop',
    server: 'bond.example.net:4433',
    // Client state: null without a client, else "connecting", "reconnecting" or "connected".
    client: null,
    error: '',
    runErr: '',
    address: '10.77.0.2/16',
    mode: 'auto',
    autoConnect: true,
    lang: '',
    disabled: new Set(),
    since: Date.now(),
    networks: SAMPLE_NETWORKS.map((n) => ({ ...n })),
    // Milliseconds from a connect until the client reports "connected".
    connectMs: 400,
    // When set, rates follow a slow wave so that the chart moves.
    wobble: false,
  };
}

// Decodes a device link the way the service's parser does, close enough for
// the dashboard: exact prefix, URL-safe Base64 of JSON, endpoint and keys set.
export function parseLink(text) {
  const s = text.trim();
  if (!s.startsWith(LINK_PREFIX)) throw new Error('not a kestrune:// link');
  const rest = s.slice(LINK_PREFIX.length).replace(/[/=]+$/, '');
  if (!/^[A-Za-z0-9_-]*$/.test(rest)) throw new Error('illegal base64 data at input byte 0');
  let cfg;
  try {
    cfg = JSON.parse(Buffer.from(rest, 'base64url').toString('utf8'));
  } catch {
    throw new Error('unexpected end of JSON input');
  }
  for (const k of ['s', 'k']) {
    if (cfg[k] !== undefined && Buffer.from(String(cfg[k]), 'base64').length !== 32) {
      throw new Error('kestrune: bad key (not 32 bytes in standard Base64)');
    }
  }
  if (!cfg.e || !cfg.s || !cfg.k) throw new Error('kestrune link is incomplete');
  return cfg;
}

// Builds a valid device link for tests.
export function makeLink({ name = 'test-device', endpoint = 'vpn.example.org:4433' } = {}) {
  const key = (b) => Buffer.alloc(32, b).toString('base64');
  const json = JSON.stringify({ n: name, e: endpoint, s: key(7), k: key(9) });
  return LINK_PREFIX + Buffer.from(json).toString('base64url');
}

export async function startMock({ port = 0, host = '127.0.0.1' } = {}) {
  let model = initialModel();
  let raw = null; // a fixed status object served instead of the model's
  let statusMode = 'ok'; // ok | http500 | garbage | hang
  const failures = new Map(); // action -> [{ status, body, contentType }]
  const holds = new Map(); // action -> Promise that releases waiting answers
  const requests = [];
  const sockets = new Set();
  let server = null;
  let boundPort = port;
  const startedAt = Date.now();

  function clientStatus() {
    // A pending connect turns into "connected" after connectMs.
    if (model.client === 'connecting' && model.connectAt && Date.now() >= model.connectAt) {
      model.client = 'connected';
      model.connectAt = 0;
    }
    return model.client;
  }

  function status() {
    if (raw) return typeof raw === 'function' ? raw() : raw;
    const state = clientStatus();
    const running = state !== null;
    const t = (Date.now() - startedAt) / 1000;
    const st = { version: VERSION, configured: model.configured };
    if (model.configured && model.device) st.device = model.device;
    if (model.configured && model.server) st.server = model.server;
    st.state = running ? state : 'disconnected';
    let error = '';
    if (running) {
      error = model.error;
      if (!error && model.runErr && state !== 'connected') error = model.runErr;
    }
    if (error) st.error = error;
    st.mode = model.mode;
    st.autoConnect = model.autoConnect;
    if (model.lang) st.lang = model.lang;
    if (running && state === 'connected' && model.address) st.address = model.address;
    st.connectedSec = state === 'connected' ? (Date.now() - model.since) / 1000 : 0;
    let rx = 0;
    let tx = 0;
    const nets = model.networks
      .map((n, i) => {
        const enabled = !model.disabled.has(n.id);
        const active = running && enabled && n.active !== false;
        const live = active && state === 'connected';
        const wave = model.wobble ? 0.75 + 0.25 * Math.sin(t / (3 + i) + 1.7 * i) : 1;
        const view = {
          id: n.id,
          name: n.name,
          description: n.description || '',
          kind: n.kind,
          ip: n.ip || '',
          enabled,
          active,
          alive: live && n.alive !== false,
          rxBps: live ? n.rxBps * wave : 0,
          txBps: live ? n.txBps * wave : 0,
          rxBytes: live ? Math.round(n.rxBps * 100) : 0,
          txBytes: live ? Math.round(n.txBps * 100) : 0,
          rttMs: live ? n.rttMs : 0,
          loss: live ? n.loss : 0,
          capacityBps: live ? n.capacityBps || 0 : 0,
        };
        rx += view.rxBps;
        tx += view.txBps;
        return view;
      })
      .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    st.rxBps = rx;
    st.txBps = tx;
    st.rxBytes = Math.round(rx * 100);
    st.txBytes = Math.round(tx * 100);
    st.networks = nets.length ? nets : null;
    return st;
  }

  function connect() {
    if (!model.configured) throw new Error('no device link imported yet');
    if (model.client) return;
    model.client = 'connecting';
    model.connectAt = Date.now() + model.connectMs;
    model.runErr = '';
    model.since = Date.now();
  }

  function disconnect() {
    model.client = null;
    model.connectAt = 0;
  }

  // The guarded operations: each returns nothing or throws the error text.
  const operations = {
    connect: () => connect(),
    disconnect: () => disconnect(),
    mode: (q) => {
      const m = q.get('m');
      model.mode = m === 'bond' || m === 'failover' ? m : 'auto';
    },
    network: (q) => {
      const id = q.get('id') || '';
      if (q.get('enabled') === '1') model.disabled.delete(id);
      else model.disabled.add(id);
    },
    autoconnect: (q) => {
      model.autoConnect = q.get('on') === '1';
    },
    lang: (q) => {
      const l = q.get('l');
      if (l === 'ar' || l === 'en') model.lang = l;
    },
    import: (q, body) => {
      const cfg = parseLink(body);
      const wasRunning = model.client !== null;
      model.configured = true;
      model.device = cfg.n || '';
      model.server = cfg.e;
      if (wasRunning) {
        disconnect();
        connect();
      }
    },
  };

  function send(res, code, headers, body) {
    res.writeHead(code, headers);
    res.end(body);
  }

  const plain = (res, code, text) =>
    send(res, code, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' }, text + '\n');
  const json = (res, code, value) => send(res, code, { 'Content-Type': 'application/json' }, jsonText(value));

  async function readBody(req, limit) {
    const chunks = [];
    let size = 0;
    for await (const chunk of req) {
      if (size < limit) chunks.push(chunk.subarray(0, limit - size));
      size += chunk.length;
    }
    return Buffer.concat(chunks).toString('utf8');
  }

  async function handle(req, res) {
    const hostOk = req.headers.host === `127.0.0.1:${boundPort}` || req.headers.host === `localhost:${boundPort}`;
    if (!hostOk) return plain(res, 403, 'forbidden host');
    for (const [k, v] of Object.entries(SECURITY_HEADERS)) res.setHeader(k, v);

    const url = new URL(req.url, 'http://placeholder');
    const route = url.pathname;
    const entry = { method: req.method, path: route, query: Object.fromEntries(url.searchParams), guard: req.headers['x-kestrune'], body: '', at: Date.now() };

    if (route === '/api/status') {
      requests.push(entry);
      if (statusMode === 'hang') return; // never answers
      if (statusMode === 'http500') return plain(res, 500, 'internal error');
      if (statusMode === 'garbage') return send(res, 200, { 'Content-Type': 'application/json' }, '<html>not json</html>');
      return json(res, 200, status());
    }

    if (route.startsWith('/api/') && Object.hasOwn(operations, route.slice(5))) {
      const action = route.slice(5);
      if (req.method !== 'POST' || req.headers['x-kestrune'] !== '1') {
        requests.push(entry);
        return plain(res, 403, 'POST with X-Kestrune: 1');
      }
      entry.body = await readBody(req, IMPORT_LIMIT);
      if (action !== 'import') entry.body = '';
      requests.push(entry);
      if (holds.has(action)) await holds.get(action);
      const queue = failures.get(action);
      if (queue && queue.length) {
        const f = queue.shift();
        if (f.status === 0) return req.socket.destroy(); // network error
        return send(res, f.status, { 'Content-Type': f.contentType || 'application/json' }, f.body ?? '');
      }
      try {
        operations[action](url.searchParams, entry.body);
      } catch (err) {
        return json(res, 400, { error: err.message });
      }
      return json(res, 200, status());
    }

    if (route.startsWith('/api/')) requests.push(entry);
    const file = route === '/' ? '/index.html' : route;
    if (!Object.hasOwn(FILES, file)) return plain(res, 404, '404 page not found');
    const data = await readFile(path.join(UI_DIR, file.slice(1)));
    return send(res, 200, { 'Content-Type': FILES[file], 'Content-Length': data.length }, data);
  }

  async function start() {
    server = http.createServer((req, res) => {
      handle(req, res).catch((err) => {
        if (!res.headersSent) plain(res, 500, String(err && err.message));
      });
    });
    server.on('connection', (s) => {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(boundPort, host, resolve);
    });
    boundPort = server.address().port;
  }

  async function stop() {
    if (!server) return;
    const s = server;
    server = null;
    for (const sock of sockets) sock.destroy();
    await new Promise((resolve) => s.close(resolve));
  }

  await start();

  return {
    get url() {
      return `http://127.0.0.1:${boundPort}`;
    },
    get port() {
      return boundPort;
    },
    get model() {
      return model;
    },
    requests,
    // Changes the model: configured, device, server, state (null or
    // "disconnected" for no client), error, runErr, address, mode,
    // autoConnect, lang, disabled (array of ids), networks, connectMs, wobble.
    set(patch) {
      const p = { ...patch };
      if ('state' in p) {
        model.client = p.state === 'disconnected' || p.state === null ? null : p.state;
        if (model.client === 'connected') model.since = Date.now() - 1000 * (p.connectedSec || 0);
        model.connectAt = 0;
        delete p.state;
        delete p.connectedSec;
      }
      if ('disabled' in p) {
        model.disabled = new Set(p.disabled);
        delete p.disabled;
      }
      if ('networks' in p) p.networks = p.networks.map((n) => ({ ...n }));
      Object.assign(model, p);
    },
    reset() {
      model = initialModel();
      raw = null;
      statusMode = 'ok';
      failures.clear();
      for (const release of holds.values()) release.release?.();
      holds.clear();
      requests.length = 0;
    },
    // Serves this status object (or the result of this function) as it is.
    setRaw(value) {
      raw = value;
    },
    setStatusMode(m) {
      statusMode = m;
    },
    // The next `times` answers of an action fail: status 0 drops the connection.
    fail(action, { status = 500, body = '', contentType, times = 1 } = {}) {
      const q = failures.get(action) || [];
      for (let i = 0; i < times; i++) q.push({ status, body, contentType });
      failures.set(action, q);
    },
    // Answers of the action wait until the returned function is called.
    hold(action) {
      let release;
      const p = new Promise((resolve) => {
        release = resolve;
      });
      p.release = release;
      holds.set(action, p);
      return () => {
        if (holds.get(action) === p) holds.delete(action);
        release();
      };
    },
    actions(name) {
      return requests.filter((r) => r.path === '/api/' + name && r.method === 'POST');
    },
    status,
    start,
    stop,
  };
}

// Standalone use, for looking at the page by hand.
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const arg = (name, def) => {
    const i = process.argv.indexOf('--' + name);
    return i > 0 ? process.argv[i + 1] : def;
  };
  const mock = await startMock({ port: Number(arg('port', '7777')) });
  const state = arg('state', 'connected');
  if (state === 'nolink') mock.set({ configured: false });
  else if (state === 'error') mock.set({ state: 'reconnecting', error: 'no answer from the server (check the address, UDP ports and the server key)' });
  else mock.set({ state, connectedSec: 3725 });
  mock.set({ wobble: true });
  console.log(`mock control API on ${mock.url}/ (state ${state}); Ctrl-C stops it`);
}
