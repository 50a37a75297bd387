// The offline view: the service stops or answers badly, the page says so and
// keeps polling, and it comes back by itself when the service does.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openPage, closePage, assertClean, viewSnapshot, eventually, waitView, text, MOCK_ONLY, NET_ERRORS } from './lib.mjs';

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

const OFFLINE_VIEW = {
  state: 'offline', stateText: 'Service not running', disconnect: false, notice: false, onboard: false,
  hero: 'true', heroButton: 'none', nets: false, settings: false,
};

test('the offline view shows while the service is stopped and the page recovers when it returns', MOCK_ONLY, async () => {
  mock.reset();
  mock.set({ state: 'connected', connectedSec: 100 });
  const page = await openPage(browser, backend.url + '/', { storage: { lang: 'en' } });
  try {
    await waitView(page, 'connected');
    await eventually(async () => assert.match(await text(page, '#uptime'), /^Connected for \d+:\d\d$/));

    await mock.stop();
    await waitView(page, 'offline');
    assert.deepEqual(await viewSnapshot(page), OFFLINE_VIEW);
    assert.equal(await text(page, '#idle-h'), 'The Kestrune service is not running');
    assert.equal(await text(page, '#idle-p'), 'Start it from the Start menu (Kestrune) or reinstall. This window connects to it as soon as it runs.');
    // The footer forgets the address and uptime but keeps the version.
    assert.equal(await text(page, '#tunnel'), '');
    assert.equal(await text(page, '#uptime'), '');
    assert.equal(await text(page, '#version'), '0.1.0');

    // The language still switches offline, and nothing is sent for it.
    await page.click('#lang-btn');
    assert.equal(await text(page, '#idle-h'), 'خدمة Kestrune لا تعمل');
    assert.equal(await text(page, '#state-text'), 'الخدمة متوقفة');
    await page.waitForTimeout(1500);

    await mock.start();
    await waitView(page, 'connected');
    assert.equal(await text(page, '#state-text'), 'متصل عبر 3 شبكات');
    assert.notEqual(await text(page, '#uptime'), '');
    assert.equal(mock.actions('lang').length, 0);
    // Polls made while offline are empty samples: the chart's recent past is zero.
    const heights = await page.evaluate(() => {
      const d = document.querySelector('#plot-bands path').getAttribute('d');
      return d.split('L').slice(0, 60).map((pt) => Number(pt.replace('M', '').split(' ')[1]));
    });
    assert.equal(heights[59] < 180, true, 'the newest slot has traffic');
    assert.equal(heights.slice(50, 58).some((y) => y === 180), true, 'the offline slots are zero');
    assertClean(page, NET_ERRORS);
  } finally {
    await closePage(page);
  }
});

test('an error answer or a body that is not JSON also shows the offline view, polled every second', MOCK_ONLY, async () => {
  mock.reset();
  mock.set({ state: 'disconnected' });
  const page = await openPage(browser, backend.url + '/', { storage: { lang: 'en' } });
  try {
    for (const mode of ['http500', 'garbage']) {
      await waitView(page, 'disconnected');
      mock.setStatusMode(mode);
      await waitView(page, 'offline');
      const before = mock.requests.filter((r) => r.path === '/api/status').length;
      await page.waitForTimeout(4200);
      const polls = mock.requests.filter((r) => r.path === '/api/status').length - before;
      assert.ok(polls >= 3 && polls <= 6, `${mode}: ${polls} polls in 4.2 s`);
      mock.setStatusMode('ok');
    }
    await waitView(page, 'disconnected');
    assertClean(page, [...NET_ERRORS, /status of 500/]);
  } finally {
    mock.setStatusMode('ok');
    await closePage(page);
  }
});
