// Shared pieces of the dashboard's browser tests: the browser, the backend
// (the mock control API, or a running service named by KESTRUNE_UI_BASE_URL),
// page helpers and the screenshot folder.
//
// Environment:
//   KESTRUNE_UI_BASE_URL  run against this server (for example the real
//                         `kestrune serve` on http://127.0.0.1:7777) instead of
//                         starting the mock; tests that need to script the
//                         service's state are skipped then.
//   CHROMIUM_PATH         the browser binary (default /usr/bin/chromium).
//   KESTRUNE_UI_ARTIFACTS where screenshots go (default artifacts/ui at the
//                         repository root).

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startMock } from './mock_api.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '../..');
export const ARTIFACTS = process.env.KESTRUNE_UI_ARTIFACTS || path.join(REPO, 'artifacts/ui');
export const BASE_URL = (process.env.KESTRUNE_UI_BASE_URL || '').replace(/\/+$/, '');

// Widths of the screenshots and layout checks: a phone-sized window and a
// desktop one; the dashboard's breakpoints are 36rem (576 px) and 52rem (832 px).
export const NARROW = { width: 390, height: 844 };
export const WIDE = { width: 1280, height: 900 };

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
  '--font-render-hinting=none',
];

// Playwright gives every launch a new empty profile directory of its own.
export function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
  });
}

// The backend of one test file: { url, mock } where mock is null against a
// real service.
export async function startBackend() {
  if (BASE_URL) return { url: BASE_URL, mock: null, close: async () => {} };
  const mock = await startMock();
  return { url: mock.url, mock, close: () => mock.stop() };
}

// Options for tests and suites that script the service's state: skipped
// when the suite runs against a real service.
export const MOCK_ONLY = BASE_URL ? { skip: 'needs the scripted mock service (KESTRUNE_UI_BASE_URL is set)' } : {};

// Opens the page in a new context (fresh storage). Console errors, page
// errors and content-security-policy violations are collected in
// page.problems; assertClean checks that there were none.
export async function openPage(browser, url, { viewport = WIDE, colorScheme = 'light', reducedMotion = 'no-preference', storage, wait = true } = {}) {
  const options = { viewport, colorScheme, reducedMotion, deviceScaleFactor: 1 };
  if (storage && /^https?:/.test(url)) {
    const origin = new URL(url).origin;
    options.storageState = { cookies: [], origins: [{ origin, localStorage: Object.entries(storage).map(([name, value]) => ({ name, value })) }] };
  }
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.problems.push('console: ' + msg.text());
  });
  page.on('pageerror', (err) => page.problems.push('page error: ' + err.message));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await page.goto(url);
  if (wait) await page.waitForFunction(() => document.getElementById('state').dataset.state !== 'loading');
  return page;
}

export async function closePage(page) {
  await page.context().close();
}

// Fails when the page logged errors. Failed requests that a test caused on
// purpose (a stopped service, a scripted 500) can be allowed by pattern.
export function assertClean(page, allow = []) {
  const left = page.problems.filter((p) => !allow.some((re) => re.test(p)));
  assert.deepEqual(left, [], 'page problems');
}

export const NET_ERRORS = [/Failed to load resource/, /net::ERR_/];

export function waitView(page, state, timeout = 10000) {
  return page.waitForSelector(`#state[data-state="${state}"]`, { timeout });
}

// Retries an assertion until it holds or the time is up.
export async function eventually(fn, timeout = 8000, step = 50) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await fn();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, step));
    }
  }
}

export const text = (page, sel) => page.locator(sel).first().textContent().then((s) => (s || '').trim());
export const visible = (page, sel) => page.locator(sel).first().isVisible();
export const attr = (page, sel, name) => page.locator(sel).first().getAttribute(name);

// What the view-state table fixes for each view, read from the page.
export function viewSnapshot(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const el = document.getElementById(id);
      return !!el && !el.hidden && el.getClientRects().length > 0;
    };
    return {
      state: document.getElementById('state').dataset.state,
      stateText: document.getElementById('state-text').textContent.trim(),
      disconnect: shown('top-disconnect'),
      notice: shown('notice'),
      onboard: shown('onboard'),
      hero: shown('hero') ? document.getElementById('hero').dataset.idle : 'hidden',
      heroButton: shown('hero-btn') ? document.getElementById('hero-btn').dataset.action : 'none',
      nets: shown('nets'),
      settings: shown('settings'),
    };
  });
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + '.png');
  await page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
  return file;
}
