// Screenshots of the main views in both languages and themes, at a narrow
// and a wide window, for a person to look at: artifacts/ui/VIEW-LANG-THEME-WIDTH.png.
// Uses the demo mode, so it runs against any server that serves the page.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { launchBrowser, startBackend, openPage, closePage, assertClean, waitView, screenshot, ARTIFACTS, NARROW, WIDE } from './lib.mjs';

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

// [file name part, demo state, indicator state once shown]
const VIEWS = [
  ['connected', 'connected', 'connected'],
  ['connecting', 'connecting', 'connecting'],
  ['disconnected', 'disconnected', 'disconnected'],
  ['nolink', 'nolink', 'disconnected'],
  ['offline', 'offline', 'offline'],
];

for (const lang of ['ar', 'en']) {
  for (const theme of ['light', 'dark']) {
    test(`screenshots: ${lang}, ${theme}`, async (t) => {
      const page = await openPage(browser, `${backend.url}/?demo=connected`, { storage: { lang, theme } });
      try {
        for (const [width, viewport] of [['narrow', NARROW], ['wide', WIDE]]) {
          await page.setViewportSize(viewport);
          for (const [name, demo, state] of VIEWS) {
            await page.goto(`${backend.url}/?demo=${demo}`);
            await waitView(page, state);
            assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
            const file = await screenshot(page, `${name}-${lang}-${theme}-${width}`);
            assert.ok(statSync(file).size > 10000, `${file} has content`);
          }
        }
        t.diagnostic(`saved in ${ARTIFACTS}`);
        assertClean(page);
      } finally {
        await closePage(page);
      }
    });
  }
}
