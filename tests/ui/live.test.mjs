// The dashboard against the real `kestrune serve` in the network-namespace
// lab: first run without a device, the link forms' errors and the real
// import, connecting with every link cut, connected over the lab's three
// networks with traffic through the tunnel, a network switched out and back,
// the mode cards' keys in both reading directions, connect-at-start, the
// theme, a silent server (reconnecting), a second device's link replacing the
// first while connected, disconnect, and the offline view
// while the service is stopped and its recovery when it runs again, in
// Arabic and English.
//
// The steps build on each other and run in order; after a failed step the
// rest are skipped. Started by tests/ui/live.sh inside the lab's client
// namespace, which sets the environment read below; skipped without it.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { closeSync, existsSync, openSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { launchBrowser, openPage, closePage, assertClean, viewSnapshot, eventually, waitView, text, screenshot, NET_ERRORS, NARROW, WIDE } from './lib.mjs';

const run = promisify(execFile);
const env = process.env;
const LIVE = env.KESTRUNE_LIVE === '1';

const API = '127.0.0.1:7777';
const BASE = `http://${API}`;
const CONFIG = env.KESTRUNE_LIVE_CONFIG || '';
const SETTINGS = path.join(path.dirname(CONFIG), 'settings.json');
const DEVICE = env.KESTRUNE_LIVE_DEVICE || '';
const DEVICE2 = env.KESTRUNE_LIVE_DEVICE2 || '';
const SERVER = env.KESTRUNE_LIVE_SERVER || '';
const SERVER_HOST = SERVER.split(':')[0];
const GATEWAY = '10.77.0.1';
const TUNNEL_ADDRESS = '10.77.0.2';
const TUNNEL_ADDRESS2 = '10.77.0.3'; // the second device's
const TUN_DEVICE = 'kestrune';
const LINKS = [1, 2, 3];
const LAB_NETWORKS = LINKS.map((n) => ({ name: `l${n}`, ip: `10.71.${n}.2` }));
// Twice the lab's one-way delay of 10 ms: the least round trip a path can show.
const MIN_RTT_MS = 19;
const TRAFFIC = { seconds: 12, mbit: 16, chartSeconds: 4 };

// How long the real programs may take.
const START_MS = 10_000; // serve answering its first status
const STOP_MS = 15_000; // serve ending after SIGTERM (its own stop wait is 10 s)
const CONNECT_MS = 20_000; // handshake over the lab
const NOTICE_MS = 15_000; // the client's first "no answer" (3 s handshake wait, retries)
const SILENCE_MS = 25_000; // the client declares the server silent after 8 s
const PATH_MS = 10_000; // a network's path opens or closes (refreshed every 2 s)

const ALLOWED = [...NET_ERRORS, /status of 400/];

const EN = {
  noAnswer: 'The server does not answer. Check that the networks have internet and the server is up.',
  linkBad: 'That is not a Kestrune link. It starts with kestrune://',
};

// ---- the service ---------------------------------------------------------

// `kestrune serve` on the lab's client namespace, its output appended to the log.
class Service {
  child = null;
  exited = null;

  async start() {
    assert.equal(this.child, null, 'the service runs already');
    const log = openSync(env.KESTRUNE_LIVE_LOG, 'a');
    const child = spawn(env.KESTRUNE_LIVE_CLIENT, ['serve', '-config', CONFIG, '-api', API], { stdio: ['ignore', log, log] });
    closeSync(log);
    this.child = child;
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    const end = Date.now() + START_MS;
    for (;;) {
      if (child.exitCode !== null || child.signalCode !== null) {
        this.child = null;
        throw new Error(`kestrune serve ended at start: ${JSON.stringify(await this.exited)}`);
      }
      try {
        await status();
        return child.pid;
      } catch (err) {
        if (Date.now() > end) throw new Error(`kestrune serve did not answer within ${START_MS} ms: ${err.message}`);
      }
      await sleep(100);
    }
  }

  // SIGTERM by PID; resolves with the exit code and signal.
  async stop() {
    const child = this.child;
    if (!child) return null;
    this.child = null;
    child.kill('SIGTERM');
    const timer = sleep(STOP_MS).then(() => null);
    const ended = await Promise.race([this.exited, timer]);
    if (ended) return ended;
    child.kill('SIGKILL');
    await this.exited;
    throw new Error(`kestrune serve did not stop within ${STOP_MS} ms of SIGTERM`);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function call(route, { method = 'GET', body, guard = false } = {}) {
  const res = await fetch(BASE + route, {
    method,
    body,
    headers: guard ? { 'X-Kestrune': '1' } : {},
    signal: AbortSignal.timeout(5000),
  });
  return { status: res.status, text: await res.text() };
}

async function status() {
  const res = await call('/api/status');
  assert.equal(res.status, 200);
  return JSON.parse(res.text);
}

function settingsFile() {
  return existsSync(SETTINGS) ? JSON.parse(readFileSync(SETTINGS, 'utf8')) : null;
}

const fileMode = (file) => statSync(file).mode & 0o777;

// Cuts or restores lab links (the lab's own control, from tests/e2e/lab.sh).
async function setLinks(links, updown) {
  const script = 'source "$0"; for n in "${@:2}"; do lab_set_link "$n" "$1" || exit 1; done';
  await run('bash', ['-c', script, env.KESTRUNE_LIVE_LAB_SH, updown, ...links.map(String)], { timeout: 30_000 });
}

async function tunAddress() {
  try {
    const { stdout } = await run('ip', ['-4', '-o', 'addr', 'show', 'dev', TUN_DEVICE]);
    return stdout.match(/inet (\S+)/)?.[1] || '';
  } catch {
    return null; // no such device
  }
}

// Download through the tunnel from the server namespace's iperf3, bounded in time.
function startTraffic() {
  const child = spawn('iperf3', ['-c', GATEWAY, '-p', env.KESTRUNE_LIVE_IPERF_PORT || '5201', '-R', '-t', String(TRAFFIC.seconds), '-b', `${TRAFFIC.mbit}M`, '--connect-timeout', '3000'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const done = new Promise((resolve) => child.once('exit', (code) => resolve({ code, out })));
  const kill = setTimeout(() => child.kill('SIGKILL'), (TRAFFIC.seconds + 15) * 1000);
  done.then(() => clearTimeout(kill));
  return { child, done };
}

// ---- page helpers ----------------------------------------------------------

const rows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#net-rows tr')].map((tr) => {
      const q = (s) => tr.querySelector(s);
      return {
        id: tr.dataset.id,
        name: q('.name').textContent,
        kind: q('.kind').textContent,
        ip: q('.ip').textContent,
        tag: q('.tag').hidden ? '' : q('.tag').textContent,
        share: q('.pct').textContent,
        down: q('.col-down').textContent,
        rtt: q('.col-rtt').textContent,
        loss: q('.col-loss').textContent,
        on: q('.switch').getAttribute('aria-checked'),
      };
    }),
  );

const rootLang = (page) => page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);

async function setPageLang(page, lang) {
  if ((await rootLang(page))[0] !== lang) await page.click('#lang-btn');
  assert.deepEqual(await rootLang(page), lang === 'ar' ? ['ar', 'rtl'] : ['en', 'ltr']);
}

const view = (over) => ({ disconnect: false, notice: false, onboard: false, hero: 'true', heroButton: 'none', nets: true, settings: true, ...over });

async function submitLink(page, form, value) {
  await page.fill(`#${form}-link`, value);
  await page.click(`#${form}-form button[type="submit"]`);
}

// ---- the steps -------------------------------------------------------------

describe('the dashboard against the real kestrune serve', { skip: LIVE ? false : 'runs inside the lab: tests/ui/live.sh' }, () => {
  const service = new Service();
  let browser;
  let page;
  let broken = false;
  const langRequests = [];
  const importRequests = [];

  // A step of the sequence: skipped once an earlier one failed.
  function step(name, fn) {
    test(name, async (t) => {
      if (broken) return t.skip('an earlier step failed');
      try {
        await fn(t);
      } catch (err) {
        broken = true;
        throw err;
      }
    });
  }

  before(async () => {
    browser = await launchBrowser();
    await service.start();
  });

  after(async () => {
    if (page) await closePage(page).catch(() => {});
    if (browser) await browser.close();
    await service.stop();
  });

  step('first run: no device link; the lab\'s networks listed; Arabic first, then English', async () => {
    const st = await status();
    assert.equal(st.configured, false);
    assert.equal(st.state, 'disconnected');
    assert.equal(st.mode, 'auto');
    assert.equal(st.autoConnect, true);
    assert.equal(st.lang, undefined);
    assert.deepEqual(
      st.networks.map((n) => [n.name, n.ip, n.kind, n.enabled, n.active]),
      LAB_NETWORKS.map((n) => [n.name, n.ip, 'ethernet', true, false]),
    );
    assert.equal(existsSync(SETTINGS), false, 'no settings file before the first change');

    page = await openPage(browser, BASE + '/');
    page.on('request', (r) => {
      if (r.url().includes('/api/lang')) langRequests.push(r.url());
      if (r.url().includes('/api/import')) importRequests.push(r.postData());
    });
    assert.deepEqual(await rootLang(page), ['ar', 'rtl']);
    const noLink = { state: 'disconnected', onboard: true, hero: 'hidden', settings: false };
    await eventually(async () => assert.deepEqual(await viewSnapshot(page), view({ ...noLink, stateText: 'لم يُضف رابط الجهاز' })));
    await eventually(async () =>
      assert.deepEqual(
        (await rows(page)).map((r) => [r.name, r.kind, r.ip, r.tag, r.down, r.on]),
        LAB_NETWORKS.map((n) => [n.name, 'سلكي', n.ip, '', '\u2013', 'true']),
      ),
    );

    const refused = await call('/api/connect', { method: 'POST', guard: true });
    assert.deepEqual(refused, { status: 400, text: '{"error":"no device link imported yet"}\n' });

    await setPageLang(page, 'en');
    assert.deepEqual(await viewSnapshot(page), view({ ...noLink, stateText: 'No device link yet' }));
    assert.equal(await text(page, '#onboard-h'), 'Add your device link');
    // The language reaches the service's settings file, written for the first time.
    await eventually(async () => assert.equal((await status()).lang, 'en'));
    assert.deepEqual(settingsFile(), { mode: 'auto', autoConnect: true, lang: 'en' });
    assert.equal(fileMode(SETTINGS), 0o600);
  });

  step('the onboarding form shows the page\'s and the service\'s errors and saves nothing', async () => {
    const incomplete = 'kestrune://' + Buffer.from(JSON.stringify({ n: 'x', e: SERVER })).toString('base64url');
    const garbled = 'kestrune://%%%';
    // What the service itself answers for the bad links; the page must show just that.
    const answers = {};
    for (const link of [incomplete, garbled]) {
      const res = await call('/api/import', { method: 'POST', guard: true, body: link });
      assert.equal(res.status, 400, link);
      answers[link] = JSON.parse(res.text).error;
      assert.ok(answers[link], `an error text for ${link}`);
    }
    assert.equal(answers[incomplete], 'kestrune link is incomplete');

    // [typed, error shown, sent to the service]
    const cases = [
      ['', 'Paste the link first.', false],
      ['https://example.com/kestrune', EN.linkBad, false],
      [` ${garbled} `, answers[garbled], true],
      [incomplete, answers[incomplete], true],
    ];
    for (const [typed, error, sent] of cases) {
      const before = importRequests.length;
      await submitLink(page, 'onboard', typed);
      await eventually(async () => assert.equal(await text(page, '#onboard-err'), error, JSON.stringify(typed)));
      assert.equal(await page.isVisible('#onboard-err'), true);
      assert.equal(await page.getAttribute('#onboard-link', 'aria-invalid'), 'true');
      assert.equal(await page.isVisible('#onboard-ok'), false);
      assert.deepEqual(importRequests.slice(before), sent ? [typed.trim()] : [], JSON.stringify(typed));
    }
    assert.equal(existsSync(CONFIG), false, 'no device configuration written');
    assert.equal((await status()).configured, false);
    assert.equal(await page.isVisible('#onboard'), true);
  });

  step('importing the real link leaves onboarding for the idle view and does not connect', async () => {
    const before = importRequests.length;
    await submitLink(page, 'onboard', `  ${env.KESTRUNE_LIVE_LINK}\n`);
    await eventually(async () => assert.equal(await page.isVisible('#onboard'), false));
    assert.deepEqual(importRequests.slice(before), [env.KESTRUNE_LIVE_LINK], 'sent once, trimmed');
    await eventually(async () =>
      assert.deepEqual(await viewSnapshot(page), view({ state: 'disconnected', stateText: 'Not connected', heroButton: 'connect' })),
    );
    assert.equal(await text(page, '#idle-p'), 'Connect to bond 3 networks into one.');
    assert.equal(await text(page, '#hero-btn-text'), 'Connect');
    assert.equal(await text(page, '#fact-device'), DEVICE);
    assert.equal(await text(page, '#fact-server'), SERVER);
    assert.equal(fileMode(CONFIG), 0o600);
    assert.equal(fileMode(path.dirname(CONFIG)), 0o700);
    // An import while idle saves the device and leaves the connection to the user.
    await sleep(1500);
    const st = await status();
    assert.deepEqual([st.configured, st.device, st.server, st.state], [true, DEVICE, SERVER, 'disconnected']);
  });

  step('with every link cut, Connect shows the connecting view and its notice; Cancel ends it', async () => {
    await setLinks(LINKS, 'down');
    try {
      await page.click('#hero-btn');
      await waitView(page, 'connecting');
      assert.equal(await text(page, '#idle-h'), 'Connecting to the server');
      assert.equal(await text(page, '#idle-p'), `Server ${SERVER_HOST}`);
      assert.equal(await text(page, '#hero-btn-text'), 'Cancel');
      await eventually(async () => assert.equal(await page.isVisible('#notice'), true), NOTICE_MS);
      assert.deepEqual(await viewSnapshot(page), view({ state: 'connecting', stateText: 'Connecting', notice: true, heroButton: 'disconnect' }));
      assert.equal(await text(page, '#notice-title'), 'Cannot reach the server yet');
      assert.equal(await text(page, '#notice-body'), EN.noAnswer);
      assert.match((await status()).error, /^no answer from the server/);

      await setPageLang(page, 'ar');
      assert.equal(await text(page, '#state-text'), 'جارٍ الاتصال');
      assert.equal(await text(page, '#idle-h'), 'جارٍ الاتصال بالخادم');
      assert.equal(await text(page, '#hero-btn-text'), 'إلغاء');
      assert.equal(await text(page, '#notice-title'), 'لم يتم الوصول إلى الخادم بعد');
      await setPageLang(page, 'en');

      await page.click('#hero-btn');
      await waitView(page, 'disconnected');
      assert.equal((await status()).state, 'disconnected');
      assert.equal(await page.isVisible('#notice'), false);
      assert.equal(await tunAddress(), null, 'no tunnel device without a connection');
    } finally {
      await setLinks(LINKS, 'up');
    }
  });

  step('Connect: connected over the three lab networks, with the tunnel address and live rates', async () => {
    await page.click('#hero-btn');
    await waitView(page, 'connected', CONNECT_MS);
    await eventually(async () => {
      const st = await status();
      assert.equal(st.address, `${TUNNEL_ADDRESS}/24`);
      assert.deepEqual(
        st.networks.map((n) => [n.name, n.active, n.alive]),
        LAB_NETWORKS.map((n) => [n.name, true, true]),
      );
    }, CONNECT_MS);
    assert.equal(await tunAddress(), `${TUNNEL_ADDRESS}/24`);
    await eventually(async () =>
      assert.deepEqual(await viewSnapshot(page), view({ state: 'connected', stateText: 'Connected over 3 networks', disconnect: true, hero: 'false' })),
    );
    assert.equal(await text(page, '#tunnel'), `Tunnel address ${TUNNEL_ADDRESS}`);
    assert.match(await text(page, '#uptime'), /^Connected for \d+:\d\d$/);
    // Every path has measured its round trip over the lab's delays.
    await eventually(async () => {
      for (const r of await rows(page)) {
        assert.equal(r.tag, '', r.name);
        assert.equal(r.loss, '0%', r.name);
        assert.ok(Number(r.rtt) >= MIN_RTT_MS && Number(r.rtt) < 500, `${r.name} round trip ${r.rtt}`);
      }
    }, CONNECT_MS);

    const traffic = startTraffic();
    try {
      // The combined rate and the table follow the download through the tunnel.
      await eventually(async () => {
        const down = Number(await text(page, '#down-num'));
        assert.ok(down >= TRAFFIC.mbit / 4, `combined download ${down} Mbit/s`);
        const live = (await rows(page)).filter((r) => r.share !== '');
        assert.equal(live.length, 3);
        const shares = live.reduce((sum, r) => sum + parseInt(r.share, 10), 0);
        assert.ok(shares >= 98 && shares <= 102, `shares add up to ${shares}%`);
        assert.ok(live.some((r) => Number(r.down) > 0), 'a network carries the download');
      }, 8000);
      assert.ok((await page.locator('#plot-bands path').count()) >= 1, 'the chart has a band');
      assert.match(await page.textContent('#chart-desc'), /^Combined download over the last 60 seconds: now [\d.]+, peak [\d.]+ Mbit\/s\.$/);
      const st = await status();
      assert.ok((st.rxBps * 8) / 1e6 >= TRAFFIC.mbit / 4, `service reports ${(st.rxBps * 8) / 1e6} Mbit/s`);

      // A few seconds of the download in the chart, then the pictures: the
      // pointer away from the cards and the page at its top.
      await sleep(TRAFFIC.chartSeconds * 1000);
      await page.mouse.move(0, 0);
      for (const lang of ['en', 'ar']) {
        await setPageLang(page, lang);
        if (lang === 'ar') assert.equal(await text(page, '#state-text'), 'متصل عبر 3 شبكات');
        for (const [width, viewport] of [['wide', WIDE], ['narrow', NARROW]]) {
          await page.setViewportSize(viewport);
          await page.evaluate(() => window.scrollTo(0, 0));
          await screenshot(page, `live-connected-${lang}-light-${width}`);
        }
      }
      await page.setViewportSize(WIDE);
      await setPageLang(page, 'en');
    } finally {
      const { code, out } = await traffic.done;
      assert.equal(code, 0, `iperf3 through the tunnel:\n${out}`);
    }
  });

  step('a network\'s switch leaves it out of the bond and takes it back', async () => {
    const target = (await status()).networks.find((n) => n.name === 'l3');
    const sw = `#net-rows tr[data-id="${target.id}"] .switch`;

    await page.click(sw);
    await eventually(async () => {
      const st = await status();
      const n = st.networks.find((x) => x.id === target.id);
      assert.deepEqual([n.enabled, n.active], [false, false]);
    }, PATH_MS);
    assert.deepEqual(settingsFile().disabled, { [target.id]: true });
    await eventually(async () => {
      const r = (await rows(page)).find((x) => x.id === target.id);
      assert.deepEqual([r.on, r.tag, r.down], ['false', 'Off', '\u2013']);
      assert.equal(await text(page, '#state-text'), 'Connected over 2 networks');
    });

    await page.click(sw);
    await eventually(async () => {
      const n = (await status()).networks.find((x) => x.id === target.id);
      assert.deepEqual([n.enabled, n.active, n.alive], [true, true, true]);
    }, PATH_MS);
    assert.equal(settingsFile().disabled, undefined, 'an empty set leaves the file');
    await eventually(async () => {
      const r = (await rows(page)).find((x) => x.id === target.id);
      assert.deepEqual([r.on, r.tag], ['true', '']);
      assert.equal(await text(page, '#state-text'), 'Connected over 3 networks');
    });
  });

  step('mode cards: keys choose in the reading direction, English and Arabic; the service keeps the mode', async () => {
    const focused = () => page.evaluate(() => document.activeElement.dataset.mode || '');
    // [language, from, key, to]
    const KEYS = [
      ['en', 'auto', 'ArrowRight', 'bond'],
      ['en', 'bond', 'ArrowLeft', 'auto'],
      ['en', 'auto', 'End', 'failover'],
      ['en', 'failover', 'ArrowDown', 'auto'],
      ['ar', 'auto', 'ArrowLeft', 'bond'],
      ['ar', 'bond', 'ArrowRight', 'auto'],
      ['ar', 'auto', 'ArrowUp', 'failover'],
      ['ar', 'failover', 'Home', 'auto'],
    ];
    for (const [lang, from, key, to] of KEYS) {
      await setPageLang(page, lang);
      await eventually(async () => assert.equal(await page.getAttribute(`.mode-card[data-mode="${from}"]`, 'aria-checked'), 'true'));
      await page.focus(`.mode-card[data-mode="${from}"]`);
      const answered = page.waitForResponse((r) => r.url().includes('/api/mode'));
      await page.keyboard.press(key);
      assert.equal(await focused(), to, `${lang}: ${from} + ${key}`);
      const res = await answered;
      assert.equal(res.status(), 200);
      assert.equal((await res.json()).mode, to);
      assert.equal(settingsFile().mode, to);
      await res.finished();
    }
    // A click chooses too; the saved mode is used after the restart below.
    await page.click('.mode-card[data-mode="bond"]');
    await eventually(async () => assert.equal((await status()).mode, 'bond'));
    assert.equal(settingsFile().mode, 'bond');
    await eventually(async () => assert.equal(await page.getAttribute('.mode-card[data-mode="bond"]', 'aria-checked'), 'true'));
    // The client kept running through the changes.
    assert.equal((await status()).state, 'connected');
    await setPageLang(page, 'en');
  });

  step('the connect-at-start switch is kept in the settings', async () => {
    for (const on of [false, true]) {
      await page.click('#auto-switch');
      await eventually(async () => assert.equal((await status()).autoConnect, on));
      assert.equal(settingsFile().autoConnect, on);
      await eventually(async () => assert.equal(await page.getAttribute('#auto-switch', 'aria-checked'), String(on)));
    }
  });

  step('the theme button switches the theme and the page keeps it across a reload', async () => {
    const theme = () => page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('theme')]);
    await page.click('#theme-btn');
    assert.deepEqual(await theme(), ['dark', 'dark']);
    await page.reload();
    await waitView(page, 'connected');
    assert.deepEqual(await theme(), ['dark', 'dark']);
    assert.deepEqual(await rootLang(page), ['en', 'ltr'], 'the stored language too');
    await page.click('#theme-btn');
    assert.deepEqual(await theme(), ['light', 'light']);
  });

  step('a silent server turns the view to reconnecting; it is connected again when the links return', async () => {
    await setLinks(LINKS, 'down');
    try {
      await waitView(page, 'reconnecting', SILENCE_MS);
      assert.equal(await text(page, '#state-text'), 'Reconnecting');
      assert.equal(await text(page, '#idle-h'), 'Reconnecting');
      assert.equal(await text(page, '#hero-btn-text'), 'Cancel');
      await eventually(async () => assert.equal(await page.isVisible('#notice'), true), NOTICE_MS);
      const st = await status();
      assert.equal(st.state, 'reconnecting');
      assert.ok(st.error, 'the status says why');
    } finally {
      await setLinks(LINKS, 'up');
    }
    await waitView(page, 'connected', CONNECT_MS);
    await eventually(async () => assert.equal(await text(page, '#state-text'), 'Connected over 3 networks'), CONNECT_MS);
    assert.equal(await page.isVisible('#notice'), false);
  });

  step('the device form: a bad link leaves the connection alone; another device\'s link replaces it at once', async () => {
    const garbled = 'kestrune://%%%';
    const refused = await call('/api/import', { method: 'POST', guard: true, body: garbled });
    assert.equal(refused.status, 400);
    await submitLink(page, 'device', garbled);
    await eventually(async () => assert.equal(await text(page, '#device-err'), JSON.parse(refused.text).error));
    assert.equal(await page.isVisible('#device-ok'), false);
    let st = await status();
    assert.deepEqual([st.state, st.device], ['connected', DEVICE]);

    await submitLink(page, 'device', env.KESTRUNE_LIVE_LINK2);
    await eventually(async () => assert.equal(await page.isVisible('#device-ok'), true));
    assert.equal(await text(page, '#device-ok'), 'Link saved.');
    assert.equal(await page.inputValue('#device-link'), '');
    assert.equal(await page.isVisible('#device-err'), false);
    await eventually(async () => assert.equal(await text(page, '#fact-device'), DEVICE2));
    // The service dropped the first device's tunnel and connected as the second.
    await eventually(async () => {
      st = await status();
      assert.deepEqual([st.device, st.state, st.address], [DEVICE2, 'connected', `${TUNNEL_ADDRESS2}/24`]);
    }, CONNECT_MS);
    await waitView(page, 'connected');
    assert.equal(await tunAddress(), `${TUNNEL_ADDRESS2}/24`);
    await eventually(async () => assert.equal(await text(page, '#tunnel'), `Tunnel address ${TUNNEL_ADDRESS2}`));
  });

  step('Disconnect in the top bar ends the connection and removes the tunnel', async () => {
    await page.click('#top-disconnect');
    await waitView(page, 'disconnected');
    assert.deepEqual(await viewSnapshot(page), view({ state: 'disconnected', stateText: 'Not connected', heroButton: 'connect' }));
    const st = await status();
    assert.equal(st.state, 'disconnected');
    assert.equal(st.address, undefined);
    assert.deepEqual(st.networks.map((n) => n.active), [false, false, false]);
    await eventually(async () => assert.equal(await tunAddress(), null, 'tunnel device removed'));
    assert.equal(await text(page, '#tunnel'), '');
    assert.equal(await text(page, '#uptime'), '');
    // Connected again, for the stop below.
    await page.click('#hero-btn');
    await waitView(page, 'connected', CONNECT_MS);
  });

  step('stopping kestrune serve shows the offline view; started again it reconnects with the saved settings', async () => {
    const ended = await service.stop();
    assert.deepEqual(ended, { code: 0, signal: null }, 'serve ends cleanly on SIGTERM');
    assert.equal(await tunAddress(), null, 'the tunnel device went with it');

    await waitView(page, 'offline', 5000);
    assert.deepEqual(
      await viewSnapshot(page),
      view({ state: 'offline', stateText: 'Service not running', nets: false, settings: false }),
    );
    assert.equal(await text(page, '#idle-h'), 'The Kestrune service is not running');
    assert.equal(await text(page, '#tunnel'), '');
    // The language still switches offline, and nothing is sent for it.
    const sent = langRequests.length;
    await setPageLang(page, 'ar');
    assert.equal(await text(page, '#state-text'), 'الخدمة متوقفة');
    assert.equal(await text(page, '#idle-h'), 'خدمة Kestrune لا تعمل');
    await sleep(1500);
    assert.equal(langRequests.length, sent);

    await service.start();
    // Connect-at-start is on: the service connects by itself, in the saved mode.
    await waitView(page, 'connected', CONNECT_MS);
    await eventually(async () => assert.equal(await text(page, '#state-text'), 'متصل عبر 3 شبكات'), CONNECT_MS);
    assert.equal(await page.getAttribute('.mode-card[data-mode="bond"]', 'aria-checked'), 'true');
    const st = await status();
    assert.deepEqual([st.mode, st.autoConnect, st.lang, st.device], ['bond', true, 'en', DEVICE2]);
    assert.deepEqual(settingsFile(), { mode: 'bond', autoConnect: true, lang: 'en' });
    assert.equal(await tunAddress(), `${TUNNEL_ADDRESS2}/24`);
    await page.mouse.move(0, 0);
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, 'live-recovered-ar-light-wide');
  });

  step('no unexpected console errors or policy violations', () => assertClean(page, ALLOWED));
});
