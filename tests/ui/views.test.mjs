// The dashboard's views against the scripted control API: every row of the
// view-state table in Arabic and English, the notice and count texts, the
// footer, the network rows, the breakpoints and reduced motion.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openPage, closePage, assertClean, viewSnapshot, eventually, waitView, text, MOCK_ONLY, NARROW, WIDE } from './lib.mjs';

let browser;
let backend;
let mock;

before(async () => {
  browser = await launchBrowser();
  backend = await startBackend();
  mock = backend.mock;
});

after(async () => {
  await backend.close();
  await browser.close();
});

const ERR_NO_ANSWER = 'no answer from the server (check the address, UDP ports and the server key)';

// A complete status as the service writes it; `over` replaces fields.
function status(over = {}) {
  return {
    version: '0.1.0',
    configured: true,
    device: 'office-laptop',
    server: 'bond.example.net:4433',
    state: 'connected',
    mode: 'auto',
    autoConnect: true,
    address: '10.77.0.2/16',
    connectedSec: 3725.4,
    rxBps: 4e6,
    txBps: 0.3e6,
    rxBytes: 1,
    txBytes: 1,
    networks: [net('a', 'Alpha', { rxBps: 3e6 }), net('b', 'Beta', { rxBps: 1e6 })],
    ...over,
  };
}

function net(id, name, over = {}) {
  return {
    id, name, description: '', kind: 'ethernet', ip: '10.0.0.1', enabled: true, active: true, alive: true,
    rxBps: 1e6, txBps: 1e5, rxBytes: 0, txBytes: 0, rttMs: 50, loss: 0, capacityBps: 0, ...over,
  };
}

// Reads the hero's texts along with the view-state snapshot.
async function view(page) {
  const snap = await viewSnapshot(page);
  snap.idle = snap.hero === 'true' ? [await text(page, '#idle-h'), await text(page, '#idle-p'), snap.heroButton === 'none' ? '' : await text(page, '#hero-btn-text')] : null;
  delete snap.heroButton;
  return snap;
}

const SHOWN = { disconnect: false, notice: false, onboard: false, nets: true, settings: true };

// The view-state table: mock set-up, then the expected view in each language.
const VIEWS = [
  {
    name: 'no link (whatever the state and error say)',
    setup: { configured: false, state: 'connecting', error: ERR_NO_ANSWER },
    view: { ...SHOWN, state: 'disconnected', onboard: true, hero: 'hidden', settings: false, idle: null },
    en: { stateText: 'No device link yet' },
    ar: { stateText: 'لم يُضف رابط الجهاز' },
  },
  {
    name: 'disconnected',
    setup: { state: 'disconnected' },
    view: { ...SHOWN, state: 'disconnected', hero: 'true' },
    en: { stateText: 'Not connected', idle: ['Not connected', 'Connect to bond 3 networks into one.', 'Connect'] },
    ar: { stateText: 'غير متصل', idle: ['غير متصل', 'اتصل لدمج 3 شبكات في اتصال واحد.', 'اتصال'] },
  },
  {
    name: 'connecting with an error',
    setup: { state: 'connecting', error: ERR_NO_ANSWER },
    view: { ...SHOWN, state: 'connecting', notice: true, hero: 'true' },
    en: { stateText: 'Connecting', idle: ['Connecting to the server', 'Server bond.example.net', 'Cancel'] },
    ar: { stateText: 'جارٍ الاتصال', idle: ['جارٍ الاتصال بالخادم', 'الخادم bond.example.net', 'إلغاء'] },
  },
  {
    name: 'reconnecting',
    setup: { state: 'reconnecting' },
    view: { ...SHOWN, state: 'reconnecting', hero: 'true' },
    en: { stateText: 'Reconnecting', idle: ['Reconnecting', 'Server bond.example.net', 'Cancel'] },
    ar: { stateText: 'إعادة الاتصال', idle: ['إعادة الاتصال', 'الخادم bond.example.net', 'إلغاء'] },
  },
  {
    name: 'connected',
    setup: { state: 'connected' },
    view: { ...SHOWN, state: 'connected', disconnect: true, hero: 'false', idle: null },
    en: { stateText: 'Connected over 3 networks' },
    ar: { stateText: 'متصل عبر 3 شبكات' },
  },
];

for (const lang of ['ar', 'en']) {
  describe(`views in ${lang === 'ar' ? 'Arabic' : 'English'}`, MOCK_ONLY, () => {
    let page;
    before(async () => {
      mock.reset();
      page = await openPage(browser, backend.url + '/', { storage: lang === 'en' ? { lang: 'en' } : undefined });
    });
    after(() => closePage(page));

    test('the root carries the language and direction, and the layout mirrors', async () => {
      const root = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
      assert.deepEqual(root, lang === 'ar' ? ['ar', 'rtl'] : ['en', 'ltr']);
      const [brand, tools] = await page.evaluate(() => ['.brand', '.foot-tools'].map((s) => document.querySelector(s).getBoundingClientRect().left));
      const width = WIDE.width;
      if (lang === 'ar') assert.ok(brand > width / 2 && tools < width / 2, 'brand at the right, tools at the left');
      else assert.ok(brand < width / 2 && tools > width / 2, 'brand at the left, tools at the right');
      // The chart keeps time running from left to right.
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.plot-wrap')).direction), 'ltr');
      assert.equal(await page.getAttribute('#lang-btn', 'lang'), lang === 'ar' ? 'en' : 'ar');
      assert.equal(await text(page, '#lang-btn'), lang === 'ar' ? 'English' : 'العربية');
    });

    for (const v of VIEWS) {
      test(`view: ${v.name}`, async () => {
        mock.reset();
        mock.set(v.setup);
        const want = { ...v.view, ...v[lang] };
        if (!('idle' in want)) want.idle = null;
        await eventually(async () => assert.deepEqual(await view(page), want));
        if (want.notice) {
          assert.equal(await text(page, '#notice-title'), lang === 'en' ? 'Cannot reach the server yet' : 'لم يتم الوصول إلى الخادم بعد');
          assert.equal(await page.getAttribute('#notice', 'data-kind'), 'warning');
        }
      });
    }

    test('no console errors or policy violations', () => assertClean(page));
  });
}

describe('view details', MOCK_ONLY, () => {
  let page;
  before(async () => {
    mock.reset();
    page = await openPage(browser, backend.url + '/', { storage: { lang: 'en' } });
  });
  after(() => closePage(page));

  async function show(st, check) {
    mock.setRaw(st);
    await eventually(check);
  }

  test('the loading view holds until the first status arrives', async () => {
    mock.reset();
    mock.setStatusMode('hang');
    const p = await openPage(browser, backend.url + '/', { wait: false });
    try {
      await p.waitForSelector('#state');
      await p.waitForTimeout(300);
      assert.deepEqual(await view(p), {
        state: 'loading', stateText: 'جارٍ التحميل', disconnect: false, notice: false, onboard: false,
        hero: 'false', idle: null, nets: true, settings: true,
      });
      assert.equal(await text(p, '#down-num'), '0.0');
      assert.equal(await p.locator('#net-rows tr').count(), 0);
      assert.equal(await p.isVisible('#no-nets'), false);
      mock.setStatusMode('ok');
      mock.set({ state: 'connected' });
      await waitView(p, 'connected');
    } finally {
      mock.setStatusMode('ok');
      await closePage(p);
    }
  });

  test('the notice shows the friendly text for known errors and others unchanged', async () => {
    const cases = [
      ['open adapter: Access is denied.', 'The service needs administrator rights. Reinstall Kestrune.'],
      ['ACCESS IS DENIED', 'The service needs administrator rights. Reinstall Kestrune.'],
      [ERR_NO_ANSWER, 'The server does not answer. Check that the networks have internet and the server is up.'],
      ['connect: no usable network', 'No network with internet.'],
      ['resolving server: lookup failed', 'resolving server: lookup failed'],
    ];
    for (const [error, shown] of cases) {
      await show(status({ state: 'reconnecting', error }), async () => assert.equal(await text(page, '#notice-body'), shown));
    }
    // Connected: no notice even with an error text.
    await show(status({ state: 'connected', error: 'stale' }), async () => assert.equal(await page.isVisible('#notice'), false));
  });

  test('the state text counts the networks that are active and alive, at least one', async () => {
    const cases = [
      [[net('a', 'A', { alive: false }), net('b', 'B', { active: false })], 'Connected over 1 network'],
      [[net('a', 'A'), net('b', 'B'), net('c', 'C', { alive: false })], 'Connected over 2 networks'],
      [[net('a', 'A'), net('b', 'B'), net('c', 'C'), net('d', 'D')], 'Connected over 4 networks'],
    ];
    for (const [networks, want] of cases) {
      await show(status({ networks }), async () => assert.equal(await text(page, '#state-text'), want));
    }
  });

  test('the idle paragraph counts the enabled networks, or asks for one', async () => {
    const cases = [
      [[net('a', 'A', { enabled: false, active: false })], 'Connect once a network with internet is available.'],
      [[net('a', 'A', { active: false }), net('b', 'B', { enabled: false, active: false })], 'Connect to bond 1 network into one.'],
      [[net('a', 'A', { active: false }), net('b', 'B', { active: false })], 'Connect to bond 2 networks into one.'],
      [null, 'Connect once a network with internet is available.'],
    ];
    for (const [networks, want] of cases) {
      await show(status({ state: 'disconnected', networks, address: undefined, connectedSec: 0 }), async () => assert.equal(await text(page, '#idle-p'), want));
    }
    assert.equal(await page.isVisible('#no-nets'), true, 'empty-state line without networks');
    assert.equal(await text(page, '#no-nets'), 'No network with internet on this PC.');
  });

  test('the footer shows the tunnel address without its prefix length and the time connected', async () => {
    const cases = [
      [{ connectedSec: 3725.9 }, 'Tunnel address 10.77.0.2', 'Connected for 1:02:05'],
      [{ connectedSec: 59.5 }, 'Tunnel address 10.77.0.2', 'Connected for 0:59'],
      [{ connectedSec: 3600 }, 'Tunnel address 10.77.0.2', 'Connected for 1:00:00'],
      [{ connectedSec: 720 }, 'Tunnel address 10.77.0.2', 'Connected for 12:00'],
      [{ state: 'connecting', address: undefined, connectedSec: 0 }, '', ''],
    ];
    for (const [over, tunnel, uptime] of cases) {
      await show(status(over), async () => {
        assert.equal(await text(page, '#tunnel'), tunnel);
        assert.equal(await text(page, '#uptime'), uptime);
      });
    }
    assert.equal(await text(page, '#version'), '0.1.0');
  });

  test('network rows show kind labels, figures, tags and switches', async () => {
    const networks = [
      net('w', 'Wi-Fi', { kind: 'wifi', rxBps: 3e6, rttMs: 86.4, loss: 0.004, mtu: 1496 }),
      net('e', 'Ethernet 2', { kind: 'ethernet', rxBps: 1e6, rttMs: 0, loss: 0.006, ip: '192.168.1.20', mtu: 1400 }),
      net('u', 'Galaxy', { kind: 'usb', alive: false, rxBps: 0 }),
      net('o', 'Spare', { kind: 'cellular', enabled: false, active: false, ip: '' }),
      net('t', 'Headset', { kind: 'bluetooth', active: false }),
    ];
    await show(status({ networks }), async () => assert.equal(await page.locator('#net-rows tr').count(), 5));
    const rows = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#net-rows tr')].map((tr) => {
          const q = (s) => tr.querySelector(s);
          return {
            name: q('.name').textContent,
            kind: q('.kind').textContent,
            ip: q('.ip').textContent,
            mtu: q('.mtu').textContent,
            tag: q('.tag').hidden ? '' : q('.tag').textContent + '/' + q('.tag').dataset.kind,
            share: q('.pct').textContent,
            down: q('.col-down').textContent,
            rtt: q('.col-rtt').textContent,
            loss: q('.col-loss').textContent,
            on: q('.switch').getAttribute('aria-checked'),
            label: q('.switch').getAttribute('aria-label'),
            enabled: tr.dataset.enabled,
          };
        }),
      );
    const dash = '\u2013';
    await eventually(async () =>
      assert.deepEqual(await rows(), [
        { name: 'Wi-Fi', kind: '', ip: '10.0.0.1', mtu: 'MTU 1496', tag: '', share: '75%', down: '24.0', rtt: '86', loss: '0%', on: 'true', label: 'Use Wi-Fi', enabled: 'true' },
        { name: 'Ethernet 2', kind: '', ip: '192.168.1.20', mtu: 'MTU 1400', tag: '', share: '25%', down: '8.0', rtt: dash, loss: '1%', on: 'true', label: 'Use Ethernet 2', enabled: 'true' },
        { name: 'Galaxy', kind: 'USB phone', ip: '10.0.0.1', mtu: '', tag: 'Not answering/down', share: '0%', down: '0.0', rtt: '50', loss: '0%', on: 'true', label: 'Use Galaxy', enabled: 'true' },
        { name: 'Spare', kind: 'Mobile broadband', ip: '', mtu: '', tag: 'Off/off', share: '', down: dash, rtt: dash, loss: dash, on: 'false', label: 'Use Spare', enabled: 'false' },
        { name: 'Headset', kind: 'Bluetooth', ip: '10.0.0.1', mtu: '', tag: '', share: '', down: dash, rtt: dash, loss: dash, on: 'true', label: 'Use Headset', enabled: 'true' },
      ]),
    );
    // In Arabic the kind labels show even where the English name says the kind.
    await page.click('#lang-btn');
    await eventually(async () => {
      const kinds = await page.locator('#net-rows .kind').allTextContents();
      assert.deepEqual(kinds.slice(0, 2), ['واي فاي', 'سلكي']);
      // Each path's MTU, from the same table of texts.
      const mtus = await page.locator('#net-rows .mtu').allTextContents();
      assert.deepEqual(mtus.slice(0, 2), ['وحدة الإرسال القصوى 1496', 'وحدة الإرسال القصوى 1400']);
    });
    await page.click('#lang-btn');
    await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.lang), 'en'));
  });

  test('an unknown mode checks no card and leaves the first one as the tab stop', async () => {
    await show(status({ mode: 'turbo' }), async () => {
      const cards = await page.locator('.mode-card').evaluateAll((els) => els.map((e) => [e.getAttribute('aria-checked'), e.tabIndex]));
      assert.deepEqual(cards, [['false', 0], ['false', -1], ['false', -1]]);
    });
    await show(status({ mode: 'failover', autoConnect: false }), async () => {
      const cards = await page.locator('.mode-card').evaluateAll((els) => els.map((e) => [e.getAttribute('aria-checked'), e.tabIndex]));
      assert.deepEqual(cards, [['false', -1], ['false', -1], ['true', 0]]);
      assert.equal(await page.getAttribute('#auto-switch', 'aria-checked'), 'false');
    });
    // Facts: the status's device and server, or an en dash.
    await show(status({ device: undefined }), async () => {
      assert.equal(await text(page, '#fact-device'), '\u2013');
      assert.equal(await text(page, '#fact-server'), 'bond.example.net:4433');
    });
  });

  test('the table shows more columns as the window widens', async () => {
    await show(status(), async () => assert.equal(await page.locator('#net-rows tr').count(), 2));
    const heads = () => page.locator('.net-table thead th').evaluateAll((ths) => ths.filter((th) => th.getClientRects().length > 0).map((th) => th.className));
    const cases = [
      [500, ['col-net', 'col-num col-down', 'col-use']],
      [700, ['col-net', 'col-share', 'col-num col-down', 'col-use']],
      [1000, ['col-net', 'col-share', 'col-num col-down', 'col-num col-up', 'col-num col-rtt', 'col-num col-loss', 'col-use']],
    ];
    for (const [width, want] of cases) {
      await page.setViewportSize({ width, height: 800 });
      assert.deepEqual(await heads(), want, `at ${width} px`);
    }
    // The big number grows from 48 to 60 px at 36rem.
    await page.setViewportSize({ width: 500, height: 800 });
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('down-num')).fontSize), '48px');
    await page.setViewportSize(WIDE);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('down-num')).fontSize), '60px');
  });

  test('no console errors or policy violations', () => assertClean(page));
});

test('with reduced motion the connecting dot does not pulse and the busy spinner does not turn', MOCK_ONLY, async () => {
  mock.reset();
  mock.set({ state: 'connecting' });
  const durations = async (reducedMotion) => {
    const p = await openPage(browser, backend.url + '/', { reducedMotion, viewport: NARROW });
    try {
      await waitView(p, 'connecting');
      const release = mock.hold('disconnect');
      await p.click('#hero-btn');
      await p.waitForSelector('#hero-btn[aria-busy="true"]');
      const d = await p.evaluate(() => [
        getComputedStyle(document.querySelector('.state-dot')).animationDuration,
        getComputedStyle(document.querySelector('#hero-btn .icon-spin')).animationDuration,
        getComputedStyle(document.querySelector('.switch-knob')).transitionDuration.split(',')[0],
      ]);
      release();
      return d;
    } finally {
      await closePage(p);
    }
  };
  assert.deepEqual(await durations('no-preference'), ['0.5s', '0.5s', '0.1s']);
  mock.set({ state: 'connecting' });
  assert.deepEqual(await durations('reduce'), ['0s', '0s', '0s']);
});
