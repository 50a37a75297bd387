// The control API as the dashboard relies on it: host check, guard, status
// codes, bodies and headers. Runs against the mock, or against a running
// service when KESTRUNE_UI_BASE_URL is set (then only the cases that change
// nothing on that service).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startBackend, MOCK_ONLY } from './lib.mjs';
import { makeLink } from './mock_api.mjs';

let backend;
let port;

before(async () => {
  backend = await startBackend();
  port = new URL(backend.url).port;
});

after(() => backend.close());

// One raw request, with the Host header as given.
function request({ method = 'GET', path = '/', host, headers = {}, body } = {}) {
  const u = new URL(backend.url);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { hostname: u.hostname, port: u.port, method, path, headers: { Host: host ?? `127.0.0.1:${port}`, ...headers }, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const SECURITY = {
  'cache-control': 'no-store',
  'x-frame-options': 'DENY',
  'x-content-type-options': 'nosniff',
  'content-security-policy': "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'",
};

const guard = { 'X-Kestrune': '1' };

test('only the loopback host with the port is accepted', async () => {
  const cases = [
    [`127.0.0.1:${port}`, 200],
    [`localhost:${port}`, 200],
    ['127.0.0.1', 403],
    [`[::1]:${port}`, 403],
    [`example.com:${port}`, 403],
    [`LOCALHOST:${port}`, 403],
  ];
  for (const [host, code] of cases) {
    const res = await request({ path: '/api/status', host });
    assert.equal(res.status, code, host);
    if (code === 200) {
      for (const [k, v] of Object.entries(SECURITY)) assert.equal(res.headers[k], v, `${host} ${k}`);
      assert.equal(res.headers['content-type'], 'application/json');
      assert.ok(res.body.endsWith('\n'));
      const st = JSON.parse(res.body);
      assert.equal(st.version, '0.1.0');
    } else {
      assert.equal(res.body, 'forbidden host\n');
      assert.equal(res.headers['content-security-policy'], undefined);
    }
  }
});

test('state-changing routes need POST with X-Kestrune: 1', async () => {
  const before = JSON.parse((await request({ path: '/api/status' })).body);
  const refused = [
    { method: 'GET', path: '/api/connect' },
    { method: 'POST', path: '/api/connect' },
    { method: 'POST', path: '/api/connect', headers: { 'X-Kestrune': 'true' } },
    { method: 'GET', path: '/api/disconnect', headers: guard },
    { method: 'PUT', path: '/api/mode?m=bond', headers: guard },
  ];
  for (const r of refused) {
    const res = await request(r);
    assert.equal(res.status, 403, `${r.method} ${r.path}`);
    assert.equal(res.body, 'POST with X-Kestrune: 1\n');
    assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
  }
  const after = JSON.parse((await request({ path: '/api/status' })).body);
  assert.equal(after.state, before.state, 'a refused connect does not connect');
  assert.equal(after.mode, before.mode);

  // The status route has no guard: a POST also answers with the status.
  const res = await request({ method: 'POST', path: '/api/status' });
  assert.equal(res.status, 200);
  assert.equal(typeof JSON.parse(res.body).configured, 'boolean');
});

test('a language other than ar or en answers 200 with the status and changes nothing', async () => {
  const before = JSON.parse((await request({ path: '/api/status' })).body);
  const res = await request({ method: 'POST', path: '/api/lang?l=fr', headers: guard });
  assert.equal(res.status, 200);
  assert.equal(JSON.parse(res.body).lang, before.lang);
});

test('the dashboard files are served with their types; other paths are not found', async () => {
  const cases = [
    ['/', 200, 'text/html; charset=utf-8'],
    ['/app.js', 200, 'text/javascript; charset=utf-8'],
    ['/boot.js', 200, 'text/javascript; charset=utf-8'],
    ['/app.css', 200, 'text/css; charset=utf-8'],
    ['/theme.css', 200, 'text/css; charset=utf-8'],
    ['/icon.svg', 200, 'image/svg+xml'],
    ['/nope.js', 404, null],
    ['/api/status/', 404, null],
    ['/tokens/base.json', 404, null],
  ];
  for (const [p, code, type] of cases) {
    const res = await request({ path: p });
    assert.equal(res.status, code, p);
    if (type) assert.equal(res.headers['content-type'], type, p);
    assert.equal(res.headers['x-content-type-options'], 'nosniff', p);
  }
});

test('operation errors answer 400 with the error JSON', MOCK_ONLY, async () => {
  const mock = backend.mock;
  mock.reset();
  mock.set({ configured: false });
  let res = await request({ method: 'POST', path: '/api/connect', headers: guard });
  assert.equal(res.status, 400);
  assert.equal(res.headers['content-type'], 'application/json');
  assert.equal(res.body, '{"error":"no device link imported yet"}\n');

  res = await request({ method: 'POST', path: '/api/import', headers: guard, body: 'Kestrune://abc' });
  assert.equal(res.status, 400);
  assert.deepEqual(JSON.parse(res.body), { error: 'not a kestrune:// link' });

  // Only the first 8192 bytes of an import are read.
  const link = makeLink({ name: 'long' });
  res = await request({ method: 'POST', path: '/api/import', headers: guard, body: link + ' '.repeat(8192 - link.length) + 'x'.repeat(2000) });
  assert.equal(res.status, 200);
  assert.equal(JSON.parse(res.body).device, 'long');

  // JSON from the service escapes <, > and &.
  mock.set({ device: 'a<b>&c' });
  res = await request({ path: '/api/status' });
  assert.match(res.body, /"device":"a\\u003cb\\u003e\\u0026c"/);
});
