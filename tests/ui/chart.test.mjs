// The 60-second chart and the network rows over time: the scale for the
// documented peaks, the grid, stacking and filling from the right, colours that
// never change, rows kept in place, and the work done per poll.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openPage, closePage, assertClean, eventually, waitView, text, MOCK_ONLY } from './lib.mjs';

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

// A network whose download is `mbit` megabits per second.
const net = (id, name, mbit = 1) => ({ id, name, kind: 'ethernet', ip: '10.0.0.2', rxBps: (mbit * 1e6) / 8, txBps: 1000, rttMs: 30, loss: 0 });

// Top points of each band: [[x, y] x 60] in stacking order, with its class.
function bands(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#plot-bands path')].map((p) => ({
      cls: p.getAttribute('class'),
      top: p
        .getAttribute('d')
        .split('L')
        .slice(0, 60)
        .map((pt) => pt.replace('M', '').split(' ').map(Number)),
    })),
  );
}

test('the scale rounds the peak up to a nice maximum', MOCK_ONLY, async () => {
  mock.reset();
  mock.set({ state: 'connected', networks: [net('a', 'Alpha', 0)] });
  const page = await openPage(browser, backend.url + '/', { storage: { lang: 'en' } });
  try {
    await waitView(page, 'connected');
    // Peaks in rising order, so the newest sample is always the peak.
    const cases = [
      [0, '1 Mbit/s', 'No traffic yet.'],
      [0.5, '1 Mbit/s', 'Combined download over the last 60 seconds: now 0.5, peak 0.5 Mbit/s.'],
      [1.2, '1.5 Mbit/s', 'Combined download over the last 60 seconds: now 1.2, peak 1.2 Mbit/s.'],
      [7, '8 Mbit/s', 'Combined download over the last 60 seconds: now 7.0, peak 7.0 Mbit/s.'],
      [12, '15 Mbit/s', 'Combined download over the last 60 seconds: now 12.0, peak 12.0 Mbit/s.'],
      [95, '100 Mbit/s', 'Combined download over the last 60 seconds: now 95.0, peak 95.0 Mbit/s.'],
      [101, '150 Mbit/s', 'Combined download over the last 60 seconds: now 101, peak 101 Mbit/s.'],
    ];
    for (const [peak, label, desc] of cases) {
      mock.set({ networks: [net('a', 'Alpha', peak)] });
      await eventually(async () => {
        assert.equal(await text(page, '#chart-scale'), label, `peak ${peak}`);
        assert.equal(await text(page, '#chart-desc'), desc);
      });
    }
    // The grid: the base, half the maximum and the maximum.
    const grid = await page.locator('#plot-grid line').evaluateAll((ls) => ls.map((l) => l.getAttribute('y1')));
    assert.deepEqual(grid, ['179.5', '92.0', '4.0']);
    // The plot is described by the summary and never shifts with the language.
    assert.equal(await page.getAttribute('#plot', 'role'), 'img');
    assert.equal(await page.getAttribute('#plot', 'aria-describedby'), 'chart-desc');
    assertClean(page);
  } finally {
    await closePage(page);
  }
});

test('the chart fills from the right, stacks by colour, and colours never change', MOCK_ONLY, async () => {
  mock.reset();
  const seven = ['n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n7'].map((id, i) => net(id, 'Net ' + (i + 1), 1));
  mock.set({ state: 'connected', networks: seven });
  const page = await openPage(browser, backend.url + '/', { storage: { lang: 'en' } });
  const colours = () =>
    page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#net-rows tr')].map((tr) => [tr.dataset.id, tr.querySelector('.swatch').className])));
  try {
    await waitView(page, 'connected');
    await eventually(async () => assert.equal((await bands(page)).length, 7));
    // The seventh network shares the first one's colour; violet (5) is never used.
    assert.deepEqual(await colours(), {
      n1: 'swatch c2', n2: 'swatch c3', n3: 'swatch c4', n4: 'swatch c6', n5: 'swatch c7', n6: 'swatch c1', n7: 'swatch c2',
    });
    const b = await bands(page);
    assert.deepEqual(b.map((x) => x.cls), ['band c1', 'band c2', 'band c2', 'band c3', 'band c4', 'band c6', 'band c7']);
    // Few samples yet: the left part is flat at zero, the right end holds the newest.
    for (const band of b) {
      assert.deepEqual(band.top[0], [0, 180]);
      assert.equal(band.top[59][0], 600);
    }
    assert.ok(b[6].top[59][1] < b[0].top[59][1], 'bands stack upwards');
    // The legend follows the status's order.
    assert.deepEqual(await page.locator('#legend .legend-name').allTextContents(), seven.map((n) => n.name));

    // Rows stay in place: mark them and check they are the same elements later.
    await page.evaluate(() => document.querySelectorAll('#net-rows tr').forEach((tr) => (tr.__mark = tr.dataset.id)));
    mock.set({ networks: [...seven.filter((n) => n.id !== 'n2'), net('n8', 'Net 0', 2)] });
    await eventually(async () => assert.deepEqual(await page.locator('#net-rows tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.id)), ['n1', 'n3', 'n4', 'n5', 'n6', 'n7', 'n8']));
    assert.deepEqual(
      await page.locator('#net-rows tr').evaluateAll((trs) => trs.map((tr) => tr.__mark || 'new')),
      ['n1', 'n3', 'n4', 'n5', 'n6', 'n7', 'new'],
    );
    // The new network takes the next colour; the others keep theirs.
    const after = await colours();
    assert.equal(after.n8, 'swatch c3');
    assert.equal(after.n1, 'swatch c2');
    assert.equal(after.n7, 'swatch c2');
    // The network that left keeps its band while it is in the history.
    assert.equal((await bands(page)).length, 8);
    assertClean(page);
  } finally {
    await closePage(page);
  }
});

test('a poll updates the page in place without forced layouts', MOCK_ONLY, async (t) => {
  mock.reset();
  mock.set({ state: 'connected', wobble: true });
  const page = await openPage(browser, backend.url + '/', { storage: { lang: 'en' } });
  try {
    await waitView(page, 'connected');
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const polls = () => mock.requests.filter((r) => r.path === '/api/status').length;
    const nodesBefore = await page.evaluate(() => document.getElementsByTagName('*').length);
    const m0 = await metrics();
    const p0 = polls();
    await page.waitForTimeout(5000);
    const m1 = await metrics();
    const n = polls() - p0;
    const layoutsPerPoll = (m1.LayoutCount - m0.LayoutCount) / n;
    const nodesAfter = await page.evaluate(() => document.getElementsByTagName('*').length);
    t.diagnostic(`${n} polls: ${layoutsPerPoll.toFixed(2)} layouts and ${((m1.RecalcStyleCount - m0.RecalcStyleCount) / n).toFixed(2)} style recalculations per poll`);
    assert.ok(n >= 3);
    // One layout per poll at most (plus the odd frame), never one per row.
    assert.ok(layoutsPerPoll <= 2, `${layoutsPerPoll} layouts per poll`);
    assert.equal(nodesAfter, nodesBefore, 'the element count stays the same');
    assertClean(page);
  } finally {
    await closePage(page);
  }
});
