// Demo mode: simulated status and actions, nothing sent to the service.
// Works against any server that serves the page (or none, from a file).

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, startBackend, openPage, closePage, assertClean, viewSnapshot, eventually, waitView, text, REPO } from './lib.mjs';

let browser;
let backend;

before(async () => {
  browser = await launchBrowser();
  backend = await startBackend();
  backend.mock?.reset();
});

after(async () => {
  await backend.close();
  await browser.close();
});

const SHOWN = { disconnect: false, notice: false, onboard: false, hero: 'true', nets: true, settings: true };
const CONNECTED = { ...SHOWN, state: 'connected', stateText: 'Connected over 3 networks', disconnect: true, hero: 'false', heroButton: 'none' };

// [demo parameter, expected view]
const STATES = [
  ['connected', CONNECTED],
  ['connecting', { ...SHOWN, state: 'connecting', stateText: 'Connecting', notice: true, heroButton: 'disconnect' }],
  ['reconnecting', { ...SHOWN, state: 'reconnecting', stateText: 'Reconnecting', heroButton: 'disconnect' }],
  ['disconnected', { ...SHOWN, state: 'disconnected', stateText: 'Not connected', heroButton: 'connect' }],
  ['nolink', { ...SHOWN, state: 'disconnected', stateText: 'No device link yet', onboard: true, hero: 'hidden', heroButton: 'none', settings: false }],
  ['offline', { ...SHOWN, state: 'offline', stateText: 'Service not running', hero: 'true', heroButton: 'none', nets: false, settings: false }],
  ['', CONNECTED],
];

describe('demo mode', () => {
  let page;
  before(async () => {
    page = await openPage(browser, backend.url + '/?demo', { storage: { lang: 'en' } });
  });
  after(() => closePage(page));

  test('each simulated state shows its view', async () => {
    for (const [value, want] of STATES) {
      await page.goto(`${backend.url}/?demo=${value}`);
      await eventually(async () => assert.deepEqual(await viewSnapshot(page), want, `demo=${value}`));
      if (value === 'connecting') {
        assert.equal(await text(page, '#notice-body'), 'The server does not answer. Check that the networks have internet and the server is up.');
      }
    }
  });

  test('the connected demo has a full chart at the first paint and the sample networks', async () => {
    await page.goto(`${backend.url}/?demo=connected`);
    await waitView(page, 'connected');
    const firstSlot = await page.evaluate(() =>
      [...document.querySelectorAll('#plot-bands path')].map((p) => Number(p.getAttribute('d').split('L')[0].split(' ')[1])),
    );
    assert.equal(firstSlot.length, 3);
    for (const y of firstSlot) assert.ok(y < 180, 'the oldest slot already has traffic');
    const rows = await page.locator('#net-rows tr').evaluateAll((trs) =>
      trs.map((tr) => [tr.querySelector('.name').textContent, tr.querySelector('.kind').textContent, tr.querySelector('.ip').textContent, tr.querySelector('.col-loss').textContent]),
    );
    assert.deepEqual(rows, [
      ['Wi-Fi', '', '192.168.200.28', '0%'],
      ['Galaxy S24 (USB)', 'USB phone', '10.163.76.81', '0%'],
      ['Ethernet', '', '192.168.1.20', '0%'],
    ]);
    assert.equal(await text(page, '#tunnel'), 'Tunnel address 10.77.0.2');
    assert.match(await text(page, '#uptime'), /^Connected for 1:02:0\d$/);
    assert.equal(await text(page, '#fact-server'), 'bond.example.net:4433');
  });

  test('simulated actions answer and change the simulated state', async () => {
    await page.goto(`${backend.url}/?demo=disconnected`);
    await waitView(page, 'disconnected');
    await page.click('#hero-btn');
    await page.waitForSelector('#hero-btn[aria-busy="true"]');
    await waitView(page, 'connected');

    await page.click('#net-rows tr[data-id="usb-1"] .switch');
    await eventually(async () => assert.equal(await text(page, '#net-rows tr[data-id="usb-1"] .tag'), 'Off'));
    assert.equal(await text(page, '#state-text'), 'Connected over 2 networks');

    await page.click('.mode-card[data-mode="failover"]');
    await page.waitForTimeout(1500);
    assert.equal(await page.getAttribute('.mode-card[data-mode="failover"]', 'aria-checked'), 'true');

    await page.click('#auto-switch');
    await page.waitForTimeout(1500);
    assert.equal(await page.getAttribute('#auto-switch', 'aria-checked'), 'false');

    // The page's check ignores case, the simulated import does not.
    await page.fill('#device-link', 'KESTRUNE://abc');
    await page.click('#device-form button[type="submit"]');
    await eventually(async () => assert.equal(await text(page, '#device-err'), 'not a kestrune:// link'));
    await page.fill('#device-link', 'kestrune://abc');
    await page.click('#device-form button[type="submit"]');
    await eventually(async () => assert.equal(await text(page, '#device-ok'), 'Link saved.'));

    await page.click('#top-disconnect');
    await waitView(page, 'disconnected');
  });

  test('the onboarding demo imports a link and connects', async () => {
    await page.goto(`${backend.url}/?demo=nolink`);
    await eventually(async () => assert.equal(await page.isVisible('#onboard'), true));
    await page.fill('#onboard-link', 'kestrune://eyJuIjoieCJ9');
    await page.click('#onboard-form button[type="submit"]');
    await waitView(page, 'connected');
    assert.equal(await page.isVisible('#onboard'), false);
  });

  test('nothing was sent to the service', () => {
    assertClean(page);
    if (backend.mock) assert.deepEqual(backend.mock.requests.filter((r) => r.path.startsWith('/api/')), []);
  });
});

test('opened from a local file the page runs the connected demo', async () => {
  const file = 'file://' + path.join(REPO, 'client/ui/index.html');
  const page = await openPage(browser, file);
  try {
    await waitView(page, 'connected');
    assert.equal(await page.locator('#net-rows tr').count(), 3);
    assert.equal(await text(page, '#state-text'), 'متصل عبر 3 شبكات');
    assertClean(page);
  } finally {
    await closePage(page);
  }
});
