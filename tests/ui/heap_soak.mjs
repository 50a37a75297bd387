// Memory soak of the dashboard: polls a connected mock service (rates moving,
// a fourth network coming and going) for a while and prints the page's
// JavaScript heap, DOM node and listener counts at the start and the end,
// each after a forced garbage collection.
//
//   node heap_soak.mjs [minutes]      (default 10; KESTRUNE_UI_BASE_URL is
//                                      not used: the soak needs the mock)
//
// Exits 1 when the heap grew by more than 25 % and 512 KiB, or the DOM grew.

import { launchBrowser, openPage, closePage, waitView, WIDE } from './lib.mjs';
import { startMock, SAMPLE_NETWORKS } from './mock_api.mjs';

const minutes = Number(process.argv[2] || 10);
const EXTRA = { id: 'cell-1', name: 'Cellular', description: 'Generic Mobile Broadband Adapter', kind: 'cellular', ip: '10.20.30.40', rxBps: 0.4e6, txBps: 0.03e6, rttMs: 120, loss: 0.01 };
const CHURN_MS = 20_000;

const mock = await startMock();
mock.set({ state: 'connected', wobble: true });
const browser = await launchBrowser();
const page = await openPage(browser, mock.url + '/', { viewport: WIDE });
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');

async function sample() {
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
  return { usedKiB: Math.round(heap.usedSize / 1024), totalKiB: Math.round(heap.totalSize / 1024), nodes: m.Nodes, elements, listeners: m.JSEventListeners, layouts: m.LayoutCount };
}

const polls = () => mock.requests.filter((r) => r.path === '/api/status').length;

try {
  await waitView(page, 'connected');
  // Warm up: a full minute of history, so that the chart is at its full size.
  await page.waitForTimeout(62_000);
  const start = await sample();
  const p0 = polls();
  console.log(`start: heap ${start.usedKiB} KiB used (${start.totalKiB} KiB total), ${start.nodes} DOM nodes (${start.elements} elements in the page), ${start.listeners} listeners`);

  const end = Date.now() + minutes * 60_000;
  let withExtra = false;
  while (Date.now() < end) {
    await page.waitForTimeout(Math.min(CHURN_MS, end - Date.now()));
    withExtra = !withExtra;
    mock.set({ networks: withExtra ? [...SAMPLE_NETWORKS, EXTRA] : SAMPLE_NETWORKS });
  }
  mock.set({ networks: SAMPLE_NETWORKS });
  await page.waitForTimeout(2000);
  const stop = await sample();
  const n = polls() - p0;
  console.log(`end:   heap ${stop.usedKiB} KiB used (${stop.totalKiB} KiB total), ${stop.nodes} DOM nodes (${stop.elements} elements in the page), ${stop.listeners} listeners`);
  console.log(`${n} polls in ${minutes} min; ${((stop.layouts - start.layouts) / n).toFixed(2)} layouts per poll`);
  const grew = stop.usedKiB - start.usedKiB;
  const bad = (grew > 512 && grew > start.usedKiB * 0.25) || stop.nodes > start.nodes + 50;
  console.log(bad ? `FAIL: memory grew by ${grew} KiB` : `ok: heap change ${grew >= 0 ? '+' : ''}${grew} KiB`);
  process.exitCode = bad ? 1 : 0;
} finally {
  await closePage(page);
  await browser.close();
  await mock.stop();
}
