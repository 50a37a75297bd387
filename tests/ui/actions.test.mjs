// User actions against the scripted control API: the busy rule, the
// switches and their flip-back, the mode cards' keys, the link forms, and
// language and theme with their storage.

import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openPage, closePage, assertClean, eventually, waitView, text, MOCK_ONLY, NET_ERRORS } from './lib.mjs';
import { makeLink } from './mock_api.mjs';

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

const checked = (page, sel) => page.getAttribute(sel, 'aria-checked');
const rowSwitch = (id) => `#net-rows tr[data-id="${id}"] .switch`;
// Refusals and failures the tests cause on purpose show up as failed loads.
const ALLOWED = [...NET_ERRORS, /status of (400|403|500)/];

describe('connect, cancel and disconnect', MOCK_ONLY, () => {
  let page;
  before(async () => {
    mock.reset();
    mock.set({ state: 'disconnected', connectMs: 300 });
    page = await openPage(browser, backend.url + '/', { storage: { lang: 'en' } });
  });
  after(() => closePage(page));

  test('pressing Connect twice sends one request; the button is busy until the answer', async () => {
    await waitView(page, 'disconnected');
    const release = mock.hold('connect');
    await page.click('#hero-btn');
    await page.waitForSelector('#hero-btn[aria-busy="true"]');
    await page.locator('#hero-btn').click({ force: true }).catch(() => {});
    await page.evaluate(() => document.getElementById('hero-btn').click());
    assert.equal(await page.isDisabled('#hero-btn'), true);
    assert.equal(await page.isVisible('#hero-btn .icon-spin'), true);
    assert.equal(await page.isVisible('#hero-btn .icon-main'), false);
    await page.waitForTimeout(300);
    assert.equal(mock.actions('connect').length, 1);
    release();
    await page.waitForSelector('#hero-btn:not([aria-busy])');
    assert.equal(await page.isDisabled('#hero-btn'), false);
    // The answer is applied at once: connecting, then connected by the polls.
    await waitView(page, 'connected');
    assert.equal(mock.actions('connect')[0].guard, '1');
  });

  test('the top-bar Disconnect sends disconnect; Cancel does too while connecting', async () => {
    await page.click('#top-disconnect');
    await waitView(page, 'disconnected');
    assert.equal(mock.actions('disconnect').length, 1);
    mock.set({ state: 'connecting' });
    await waitView(page, 'connecting');
    assert.equal(await text(page, '#hero-btn-text'), 'Cancel');
    assert.match(await page.getAttribute('#hero-btn', 'class'), /btn-secondary/);
    await page.click('#hero-btn');
    await waitView(page, 'disconnected');
    assert.equal(mock.actions('disconnect').length, 2);
    assert.match(await page.getAttribute('#hero-btn', 'class'), /btn-primary/);
  });

  test('a failed connect is not shown; the next status tells the truth', async () => {
    mock.fail('connect', { status: 500, body: '{"error":"boom"}' });
    await page.click('#hero-btn');
    await page.waitForSelector('#hero-btn:not([aria-busy])');
    await page.waitForTimeout(1200);
    assert.equal(await page.isVisible('#notice'), false);
    assert.equal(await page.getAttribute('#state', 'data-state'), 'disconnected');
  });

  test('no unexpected console errors', () => assertClean(page, ALLOWED));
});

describe('switches', MOCK_ONLY, () => {
  let page;
  before(async () => {
    mock.reset();
    mock.set({ state: 'connected' });
    page = await openPage(browser, backend.url + '/', { storage: { lang: 'en' } });
  });
  beforeEach(() => {
    mock.reset();
    mock.set({ state: 'connected' });
  });
  after(() => closePage(page));

  test('a network switch sends the id and the new value and shows the result', async () => {
    await page.waitForSelector(rowSwitch('usb-1'));
    await page.click(rowSwitch('usb-1'));
    await eventually(async () => assert.equal(await text(page, '#net-rows tr[data-id="usb-1"] .tag'), 'Off'));
    assert.deepEqual(mock.actions('network').map((r) => r.query), [{ id: 'usb-1', enabled: '0' }]);
    assert.equal(await checked(page, rowSwitch('usb-1')), 'false');
    await page.click(rowSwitch('usb-1'));
    await eventually(async () => assert.equal(await page.isVisible('#net-rows tr[data-id="usb-1"] .tag'), false));
    assert.deepEqual(mock.actions('network')[1].query, { id: 'usb-1', enabled: '1' });
  });

  test('a network switch flips back when its request fails', async () => {
    const failures = [
      { status: 500, body: '{"error":"disk full"}' },
      { status: 403, body: 'POST with X-Kestrune: 1\n', contentType: 'text/plain; charset=utf-8' },
      // A dropped connection: the browser may retry a request whose
      // connection fails, so the retries are dropped as well.
      { status: 0, times: 4 },
    ];
    for (const f of failures) {
      mock.fail('network', f);
      const release = mock.hold('network');
      await page.click(rowSwitch('wifi-1'));
      // Flipped at once, busy and disabled while the request is in flight.
      assert.equal(await checked(page, rowSwitch('wifi-1')), 'false');
      assert.equal(await page.getAttribute(rowSwitch('wifi-1'), 'aria-busy'), 'true');
      assert.equal(await page.isDisabled(rowSwitch('wifi-1')), true);
      // The rendering leaves a busy switch alone.
      await page.waitForTimeout(1100);
      assert.equal(await checked(page, rowSwitch('wifi-1')), 'false');
      release();
      await page.waitForSelector(`${rowSwitch('wifi-1')}:not([aria-busy])`);
      assert.equal(await checked(page, rowSwitch('wifi-1')), 'true', `flip-back after ${f.status}`);
      mock.reset();
      mock.set({ state: 'connected' });
    }
    assert.equal(mock.model.disabled.size, 0);
  });

  test('while one network request is in flight, another switch sends nothing and is put back', async () => {
    await eventually(async () => assert.equal(await checked(page, rowSwitch('wifi-1')), 'true'));
    const release = mock.hold('network');
    await page.click(rowSwitch('wifi-1'));
    // Record what the second switch shows: flipped at once, then put back by a poll.
    await page.evaluate((sel) => {
      const sw = document.querySelector(sel);
      window.__seen = [];
      new MutationObserver(() => window.__seen.push(sw.getAttribute('aria-checked'))).observe(sw, { attributeFilter: ['aria-checked'] });
    }, rowSwitch('eth-1'));
    await page.click(rowSwitch('eth-1'));
    await eventually(async () => assert.deepEqual(await page.evaluate(() => window.__seen), ['false', 'true']), 3000);
    release();
    await page.waitForSelector(`${rowSwitch('wifi-1')}:not([aria-busy])`);
    assert.deepEqual(mock.actions('network').map((r) => r.query.id), ['wifi-1']);
    await eventually(async () => assert.equal(await checked(page, rowSwitch('wifi-1')), 'false'));
  });

  test('the connect-at-start switch sends on=0/1 and flips back on failure', async () => {
    await page.click('#auto-switch');
    await eventually(async () => assert.equal(mock.model.autoConnect, false));
    assert.equal(mock.actions('autoconnect')[0].query.on, '0');
    assert.equal(await checked(page, '#auto-switch'), 'false');
    mock.fail('autoconnect', { status: 500 });
    await page.click('#auto-switch');
    await page.waitForSelector('#auto-switch:not([aria-busy])');
    assert.equal(await checked(page, '#auto-switch'), 'false');
    assert.equal(mock.actions('autoconnect')[1].query.on, '1');
  });

  test('no unexpected console errors', () => assertClean(page, ALLOWED));
});

describe('mode cards', MOCK_ONLY, () => {
  const modeOf = (page) => page.evaluate(() => [...document.querySelectorAll('.mode-card')].map((c) => [c.dataset.mode, c.getAttribute('aria-checked'), c.tabIndex]));
  const focused = (page) => page.evaluate(() => document.activeElement.dataset.mode || '');

  // [language, starting mode, key, chosen mode]; each step starts where the
  // previous one ended, so no step waits for a poll.
  const KEYS = [
    ['en', 'auto', 'ArrowRight', 'bond'],
    ['en', 'bond', 'ArrowDown', 'failover'],
    ['en', 'failover', 'ArrowRight', 'auto'],
    ['en', 'auto', 'ArrowLeft', 'failover'],
    ['en', 'failover', 'ArrowUp', 'bond'],
    ['en', 'bond', 'Home', 'auto'],
    ['en', 'auto', 'End', 'failover'],
    ['ar', 'auto', 'ArrowLeft', 'bond'],
    ['ar', 'bond', 'ArrowRight', 'auto'],
    ['ar', 'auto', 'ArrowRight', 'failover'],
    ['ar', 'failover', 'ArrowLeft', 'auto'],
    ['ar', 'auto', 'ArrowDown', 'bond'],
    ['ar', 'bond', 'ArrowUp', 'auto'],
    ['ar', 'auto', 'End', 'failover'],
    ['ar', 'failover', 'Home', 'auto'],
  ];

  for (const lang of ['en', 'ar']) {
    test(`keys choose cards in ${lang === 'ar' ? 'right-to-left' : 'left-to-right'} order and send the mode`, async () => {
      mock.reset();
      mock.set({ state: 'connected' });
      const page = await openPage(browser, backend.url + '/', { storage: lang === 'en' ? { lang: 'en' } : undefined });
      try {
        for (const [, from, key, to] of KEYS.filter((k) => k[0] === lang)) {
          mock.set({ mode: from });
          await eventually(async () => assert.equal(await page.getAttribute(`.mode-card[data-mode="${from}"]`, 'aria-checked'), 'true'));
          await page.focus(`.mode-card[data-mode="${from}"]`);
          const sent = mock.actions('mode').length;
          const answered = page.waitForResponse((r) => r.url().includes('/api/mode'));
          await page.keyboard.press(key);
          assert.equal(await focused(page), to, `${from} + ${key}`);
          const cards = await modeOf(page);
          assert.deepEqual(cards.filter((c) => c[1] === 'true').map((c) => c[0]), [to]);
          assert.deepEqual(cards.filter((c) => c[2] === 0).map((c) => c[0]), [to], 'one tab stop');
          await eventually(async () => assert.equal(mock.actions('mode').length, sent + 1));
          assert.equal(mock.actions('mode').at(-1).query.m, to);
          await eventually(async () => assert.equal(mock.model.mode, to));
          // Let the answer reach the page: a key pressed while "mode" is in flight is dropped.
          await (await answered).finished();
          await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
        }
        // A click chooses too; a failure is ignored and the next status shows the manager's mode.
        mock.fail('mode', { status: 500 });
        await page.click('.mode-card[data-mode="bond"]');
        await eventually(async () => assert.equal(await page.getAttribute('.mode-card[data-mode="bond"]', 'aria-checked'), 'false'));
        assert.equal(await page.getAttribute(`.mode-card[data-mode="${mock.model.mode}"]`, 'aria-checked'), 'true');
        assertClean(page, ALLOWED);
      } finally {
        await closePage(page);
      }
    });
  }
});

describe('link forms', MOCK_ONLY, () => {
  let page;
  before(async () => {
    mock.reset();
    mock.set({ state: 'connected' });
    page = await openPage(browser, backend.url + '/', { storage: { lang: 'en' } });
  });
  after(() => closePage(page));

  const BAD = 'That is not a Kestrune link. It starts with kestrune://';
  // [typed text, error shown ('' for success), body sent (null for none)]
  const CASES = [
    ['', 'Paste the link first.', null],
    ['   \n ', 'Paste the link first.', null],
    ['https://example.com', BAD, null],
    ['kestrune:/missing', BAD, null],
    ['  KESTRUNE://abc  ', 'not a kestrune:// link', 'KESTRUNE://abc'],
    ['kestrune://', 'unexpected end of JSON input', 'kestrune://'],
    [` ${makeLink({ name: 'laptop-2' })}\n`, '', makeLink({ name: 'laptop-2' })],
  ];

  test('the device form checks the link, sends it trimmed, and shows errors or success', async () => {
    // Times (page clock) at which the success line is shown and hidden.
    await page.evaluate(() => {
      const ok = document.getElementById('device-ok');
      window.__okTimes = [];
      new MutationObserver(() => window.__okTimes.push([ok.hidden, performance.now()])).observe(ok, { attributeFilter: ['hidden'] });
    });
    for (const [typed, error, sent] of CASES) {
      const before = mock.actions('import').length;
      await page.fill('#device-link', typed);
      await page.click('#device-form button[type="submit"]');
      if (error) {
        await eventually(async () => assert.equal(await text(page, '#device-err'), error, JSON.stringify(typed)));
        assert.equal(await page.isVisible('#device-err'), true);
        assert.equal(await page.getAttribute('#device-link', 'aria-invalid'), 'true');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'device-link');
        assert.equal(await page.isVisible('#device-ok'), false);
      } else {
        await eventually(async () => assert.equal(await page.isVisible('#device-ok'), true));
        assert.equal(await text(page, '#device-ok'), 'Link saved.');
        assert.equal(await page.inputValue('#device-link'), '');
        assert.equal(await page.isVisible('#device-err'), false);
        assert.equal(await page.getAttribute('#device-link', 'aria-invalid'), null);
        await eventually(async () => assert.equal(await text(page, '#fact-device'), 'laptop-2'));
      }
      const bodies = mock.actions('import').slice(before).map((r) => r.body);
      assert.deepEqual(bodies, sent === null ? [] : [sent], JSON.stringify(typed));
    }
    // The success line goes away after 4 seconds.
    await eventually(async () => assert.equal(await page.isVisible('#device-ok'), false), 10000);
    const times = await page.evaluate(() => window.__okTimes);
    const shown = times.find(([hidden]) => !hidden);
    const hidden = times.find(([h, at]) => h && at > shown[1]);
    const ms = hidden[1] - shown[1];
    assert.ok(ms >= 3990 && ms < 6000, `success line shown for ${ms} ms`);
  });

  test('typing hides the error; a plain 403 refusal fails with HTTP 403', async () => {
    await page.fill('#device-link', 'nope');
    await page.click('#device-form button[type="submit"]');
    await eventually(async () => assert.equal(await page.isVisible('#device-err'), true));
    await page.press('#device-link', 'x');
    assert.equal(await page.isVisible('#device-err'), false);
    assert.equal(await page.getAttribute('#device-link', 'aria-invalid'), null);

    mock.fail('import', { status: 403, body: 'POST with X-Kestrune: 1\n', contentType: 'text/plain; charset=utf-8' });
    await page.fill('#device-link', makeLink());
    await page.click('#device-form button[type="submit"]');
    await eventually(async () => assert.equal(await text(page, '#device-err'), 'HTTP 403'));
  });

  test("the service's refusal of a standard user says how an administrator imports", async () => {
    mock.fail('import', {
      status: 403,
      body: JSON.stringify({ error: 'only an administrator can give the Kestrune service a device link' }) + '\n',
      contentType: 'application/json',
    });
    await page.fill('#device-link', makeLink());
    await page.click('#device-form button[type="submit"]');
    await eventually(async () =>
      assert.equal(
        await text(page, '#device-err'),
        'Only an administrator can change the device link of the Kestrune service. Open a console with "Run as administrator" and run: kestrune import followed by the link. The service takes it up without a restart.',
      ),
    );
  });

  test('the onboarding form imports the first link and the page leaves onboarding', async () => {
    mock.reset();
    mock.set({ configured: false });
    await eventually(async () => assert.equal(await page.isVisible('#onboard'), true));
    await page.click('#onboard-form button[type="submit"]');
    await eventually(async () => assert.equal(await text(page, '#onboard-err'), 'Paste the link first.'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'onboard-link');
    const release = mock.hold('import');
    await page.fill('#onboard-link', makeLink({ name: 'first', endpoint: 'edge.example.org:4433' }));
    await page.click('#onboard-form button[type="submit"]');
    await page.waitForSelector('#onboard-form button[aria-busy="true"]');
    release();
    await eventually(async () => assert.equal(await page.isVisible('#onboard'), false));
    assert.equal(await page.isVisible('#settings'), true);
    assert.equal(await text(page, '#fact-server'), 'edge.example.org:4433');
  });

  test('no unexpected console errors', () => assertClean(page, ALLOWED));
});

describe('language and theme', MOCK_ONLY, () => {
  test('the language button switches, stores the choice and tells the service', async () => {
    mock.reset();
    mock.set({ state: 'connected' });
    const page = await openPage(browser, backend.url + '/');
    try {
      assert.equal(await text(page, '#settings-h'), 'الإعدادات');
      assert.equal(await page.evaluate(() => localStorage.getItem('lang')), null, 'the starting default is not stored');
      await page.click('#lang-btn');
      assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['en', 'ltr']);
      assert.equal(await text(page, '#settings-h'), 'Settings');
      assert.equal(await text(page, '#state-text'), 'Connected over 3 networks');
      assert.equal(await page.getAttribute('#theme-btn', 'aria-label'), 'Dark theme');
      assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'en');
      await eventually(async () => assert.equal(mock.model.lang, 'en'));
      assert.equal(mock.actions('lang')[0].query.l, 'en');
      // The stored language survives a reload, before and after the first status.
      await page.reload();
      assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['en', 'ltr']);
      await waitView(page, 'connected');
      assert.equal(await text(page, '#settings-h'), 'Settings');
      assertClean(page);
    } finally {
      await closePage(page);
    }
  });

  test('on a first visit the page takes over the service\'s language and stores it', async () => {
    mock.reset();
    mock.set({ state: 'connected', lang: 'en' });
    let page = await openPage(browser, backend.url + '/');
    try {
      await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.lang), 'en'));
      assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'en');
    } finally {
      await closePage(page);
    }
    // A stored choice wins over the service's.
    page = await openPage(browser, backend.url + '/', { storage: { lang: 'ar' } });
    try {
      await page.waitForTimeout(1500);
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'ar');
      assert.equal(mock.actions('lang').length, 0);
    } finally {
      await closePage(page);
    }
  });

  test('the theme button switches and stores the theme; the system preference is the default', async () => {
    mock.reset();
    mock.set({ state: 'connected' });
    const page = await openPage(browser, backend.url + '/');
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    try {
      const cases = [
        // [system scheme, stored theme, theme at start]
        ['light', null, 'light'],
        ['dark', null, 'dark'],
        ['dark', 'light', 'light'],
        ['light', 'dark', 'dark'],
        ['light', 'purple', 'light'],
      ];
      for (const [colorScheme, stored, want] of cases) {
        await page.emulateMedia({ colorScheme });
        await page.evaluate((v) => (v === null ? localStorage.removeItem('theme') : localStorage.setItem('theme', v)), stored);
        await page.reload({ waitUntil: 'commit' });
        // boot.js sets the theme before the first paint.
        await page.waitForSelector('#state');
        assert.equal(await theme(), want, `${colorScheme}/${stored}`);
        await waitView(page, 'connected');
        assert.equal(await theme(), want, `${colorScheme}/${stored} after start`);
        assert.equal(await page.getAttribute('#theme-btn', 'aria-pressed'), String(want === 'dark'));
      }
      await page.emulateMedia({ colorScheme: 'light' });
      await page.evaluate(() => localStorage.removeItem('theme'));
      await page.reload();
      await page.click('#theme-btn');
      assert.equal(await theme(), 'dark');
      assert.equal(await page.getAttribute('#theme-btn', 'aria-pressed'), 'true');
      assert.equal(await page.getAttribute('#theme-btn', 'aria-label'), 'الوضع الداكن');
      assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(3, 7, 18)');
      assert.equal(await page.isVisible('#theme-btn .icon-sun'), true);
      assert.equal(await page.isVisible('#theme-btn .icon-moon'), false);
      await page.reload();
      assert.equal(await theme(), 'dark');
      await page.click('#theme-btn');
      assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(249, 250, 251)');
      assertClean(page);
    } finally {
      await closePage(page);
    }
  });

  test('with storage switched off the page still works; choices are not kept', async () => {
    mock.reset();
    mock.set({ state: 'connected' });
    const context = await browser.newContext();
    await context.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new DOMException('storage is off', 'SecurityError');
        },
      });
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    try {
      await page.goto(backend.url + '/');
      await waitView(page, 'connected');
      await page.click('#theme-btn');
      await page.click('#lang-btn');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(await text(page, '#settings-h'), 'Settings');
      await page.reload();
      await waitView(page, 'connected');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
      // Nothing is stored, so the page takes the language the service kept.
      assert.equal(mock.model.lang, 'en');
      await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.lang), 'en'));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
