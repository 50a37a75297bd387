// Automated accessibility check (axe) of the main views in both languages and
// themes: no serious or critical findings. Uses the demo mode, so it runs
// against any server that serves the page.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { AxeBuilder } from '@axe-core/playwright';
import { launchBrowser, startBackend, openPage, closePage, assertClean, waitView, NARROW, WIDE } from './lib.mjs';

let browser;
let backend;

before(async () => {
  browser = await launchBrowser();
  backend = await startBackend();
});

after(async () => {
  await backend.close();
  await browser.close();
});

// [demo state, indicator state once shown]
const VIEWS = [
  ['connected', 'connected'],
  ['connecting', 'connecting'],
  ['disconnected', 'disconnected'],
  ['nolink', 'disconnected'],
  ['offline', 'offline'],
];

async function scan(page) {
  const results = await new AxeBuilder({ page }).withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice']).analyze();
  assert.ok(results.passes.length > 20, 'axe ran its rules');
  return results.violations;
}

const describeFinding = (v) => `${v.impact} ${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`;

// Every view (and a link form showing its error) in two pairings of language
// and theme; the other two pairings check the views with the most colour
// (connected, and the notice).
const RUNS = [
  ['ar', 'light', VIEWS],
  ['en', 'dark', VIEWS],
  ['ar', 'dark', VIEWS.slice(0, 2)],
  ['en', 'light', VIEWS.slice(0, 2)],
];

for (const [lang, theme, views] of RUNS) {
  test(`no serious or critical findings: ${lang}, ${theme}`, async (t) => {
    const page = await openPage(browser, `${backend.url}/?demo=connected`, { storage: { lang, theme }, viewport: lang === 'ar' ? WIDE : NARROW });
    try {
      const findings = [];
      for (const [demo, state] of views) {
        await page.goto(`${backend.url}/?demo=${demo}`);
        await waitView(page, state);
        for (const v of await scan(page)) findings.push({ demo, ...v });
      }
      if (views !== VIEWS) return;
      // A link form showing its error.
      await page.goto(`${backend.url}/?demo=nolink`);
      await waitView(page, 'disconnected');
      await page.click('#onboard-form button[type="submit"]');
      await page.waitForSelector('#onboard-link[aria-invalid="true"]');
      for (const v of await scan(page)) findings.push({ demo: 'nolink form error', ...v });

      for (const f of findings.filter((f) => !['serious', 'critical'].includes(f.impact))) {
        t.diagnostic(`${f.demo}: ${describeFinding(f)}`);
      }
      const bad = findings.filter((f) => ['serious', 'critical'].includes(f.impact)).map((f) => `${f.demo}: ${describeFinding(f)}`);
      assert.deepEqual(bad, []);
      assertClean(page);
    } finally {
      await closePage(page);
    }
  });
}
