// Checks of the dashboard's files that need no browser: the page's head and
// starting texts, the text table, the tokens in theme.css and the rule that
// app.css takes every value from a token.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { REPO } from './lib.mjs';

const UI = path.join(REPO, 'client/ui');
const read = (name) => readFileSync(path.join(UI, name), 'utf8');
const html = read('index.html');
const appJs = read('app.js');
const appCss = read('app.css');
const themeCss = read('theme.css');

// The text table, taken from app.js as it stands.
function textTable() {
  const start = appJs.indexOf('const TEXT = {');
  const end = appJs.indexOf('\n  };', start);
  assert.ok(start > 0 && end > start, 'text table not found in app.js');
  return vm.runInNewContext('(' + appJs.slice(start + 'const TEXT = '.length, end + 4) + ')');
}

// Custom properties of one rule of theme.css.
function tokens(selector) {
  const at = themeCss.indexOf(selector + ' {');
  assert.ok(at >= 0, `rule ${selector} missing`);
  const body = themeCss.slice(at, themeCss.indexOf('}', at));
  return new Map([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

test('the page loads boot.js first, then the stylesheets, then app.js deferred, and has no inline script', () => {
  const head = html.slice(0, html.indexOf('</head>'));
  const order = [...head.matchAll(/<(script|link)\b[^>]*>/g)].map((m) => m[0]);
  const pos = (re) => order.findIndex((tag) => re.test(tag));
  assert.ok(pos(/src="boot\.js"/) === 0, 'boot.js is the first script or stylesheet');
  assert.doesNotMatch(order[0], /\b(defer|async)\b/);
  assert.ok(pos(/href="theme\.css"/) < pos(/href="app\.css"/));
  assert.ok(pos(/href="app\.css"/) < pos(/src="app\.js"/));
  assert.match(order[pos(/src="app\.js"/)], /\bdefer\b/);

  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
    assert.match(m[1], /\bsrc="/, 'every script is a file');
    assert.equal(m[2].trim(), '', 'no inline script');
  }
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'no inline event handlers');
  assert.doesNotMatch(html, /javascript:/i);
  assert.match(html, /<html lang="ar" dir="rtl"/);
});

test('the page starts with its fixed texts and values', () => {
  const cases = [
    [/<title>Kestrune<\/title>/, 'title'],
    [/<meta name="description" content="Kestrune: every internet connection of this PC, bonded into one.">/, 'description'],
    [/id="state"[^>]*data-state="loading"/, 'indicator starts loading'],
    [/id="down-num">0\.0</, 'download rate'],
    [/id="up-num">0\.0</, 'upload rate'],
    [/id="chart-scale">0</, 'scale label'],
    [/id="version">0\.1\.0</, 'version'],
    [/id="fact-device" dir="ltr">-</, 'device fact'],
    [/id="fact-server" dir="ltr">-</, 'server fact'],
    [/id="chart-desc">No traffic yet</, 'chart description'],
    [/<span class="col-unit">\(ms\)<\/span>/, 'latency unit'],
    [/id="lang-btn"[^>]*lang="en">English</, 'language button'],
  ];
  for (const [re, what] of cases) assert.match(html, re, what);
  assert.equal(html.match(/placeholder="kestrune:\/\/\.\.\."/g).length, 2, 'both link fields');
  // Hidden at first: the notice, the onboarding panel, the idle block, the empty-state line.
  for (const id of ['notice', 'onboard', 'hero-idle', 'no-nets', 'top-disconnect']) {
    assert.match(html, new RegExp(`id="${id}"[^>]*\\shidden[\\s>]`), `${id} starts hidden`);
  }
});

test('every element id that app.js looks up exists in the page', () => {
  const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  const wanted = [...appJs.matchAll(/byId\('([^']+)'\)/g)].map((m) => m[1]);
  assert.ok(wanted.length > 20);
  for (const id of wanted) assert.ok(ids.has(id), `#${id} missing`);
});

test('the text table has the same keys and placeholders in both languages', () => {
  const TEXT = textTable();
  const en = Object.keys(TEXT.en);
  const ar = Object.keys(TEXT.ar);
  assert.deepEqual([...ar].sort(), [...en].sort());
  // 75 texts, a label for the fifth network kind (bluetooth), the
  // service's refusal of an import by a standard user and a path's MTU.
  assert.equal(en.length, 78);
  assert.ok(en.includes('importNeedsAdmin'));
  assert.ok(en.includes('netMtu'));
  assert.ok(en.includes('kind_bluetooth'));
  const holes = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  for (const key of en) {
    assert.deepEqual(holes(TEXT.ar[key]), holes(TEXT.en[key]), `placeholders of ${key}`);
    assert.notEqual(TEXT.ar[key].trim(), '', `Arabic text of ${key}`);
  }
  // Arabic texts carrying the link prefix isolate it left-to-right.
  for (const key of en) {
    const s = TEXT.ar[key];
    if (s.includes('kestrune://')) assert.ok(s.includes('\u2066kestrune://\u2069'), `${key} isolates the prefix`);
  }
  assert.ok(TEXT.ar.onboardBody.includes('\u2066kestrune://\u2069'));
  assert.ok(TEXT.ar.linkBad.includes('\u2066kestrune://\u2069'));
  // Every key the page names exists, and the page's Arabic starting texts are the table's.
  for (const m of html.matchAll(/data-i18n="(\w+)"[^>]*>([^<]*)</g)) {
    assert.ok(Object.hasOwn(TEXT.en, m[1]), `page key ${m[1]}`);
    const start = m[2].replace(/&#x2066;/g, '\u2066').replace(/&#x2069;/g, '\u2069');
    if (start) assert.equal(start, TEXT.ar[m[1]], `starting text of ${m[1]}`);
  }
});

test('theme.css carries the design token values, light and dark', () => {
  const light = tokens(':root');
  const dark = tokens(':root[data-theme="dark"]');
  const both = (v) => [v, v];
  const table = {
    '--color-action-primary': both('#4a2bd4'),
    '--color-action-primary-hover': both('#3e22b8'),
    '--color-action-primary-active': both('#321a98'),
    '--color-focus': both('#6a4cf0'),
    '--color-surface-page': ['#f9fafb', '#030712'],
    '--color-surface-card': ['#ffffff', '#111827'],
    '--color-surface-sunken': ['#f9fafb', '#0b1120'],
    '--color-surface-disabled': ['#f3f4f6', '#1f2937'],
    '--color-text-primary': ['#111827', '#f9fafb'],
    '--color-text-secondary': ['#4b5563', '#9ca3af'],
    '--color-text-tertiary': ['#9ca3af', '#6b7280'],
    '--color-text-disabled': ['#d1d5db', '#4b5563'],
    '--color-text-on-action': both('#ffffff'),
    '--color-border-default': ['#e5e7eb', '#1f2937'],
    '--color-border-strong': both('#6b7280'),
    '--color-border-disabled': both('#e5e7eb'),
    '--color-interactive-selected': ['#f4f2fd', '#170c4d'],
    '--color-feedback-success-icon': ['#16a34a', '#4ade80'],
    '--color-feedback-success-text': ['#166534', '#bbf7d0'],
    '--color-feedback-warning-bg': ['#fffbeb', '#2a1d08'],
    '--color-feedback-warning-border': ['#fcd34d', '#92400e'],
    '--color-feedback-warning-text': ['#92400e', '#fde68a'],
    '--color-feedback-warning-icon': ['#d97706', '#fbbf24'],
    '--color-feedback-error-bg': ['#fef2f2', '#2a1215'],
    '--color-feedback-error-border': ['#fca5a5', '#991b1b'],
    '--color-feedback-error-text': ['#991b1b', '#fecaca'],
    '--color-feedback-error-icon': ['#dc2626', '#f87171'],
    '--color-input-bg': ['#ffffff', '#111827'],
    '--color-input-text': ['#111827', '#f9fafb'],
    '--color-input-placeholder': ['#9ca3af', '#6b7280'],
    '--color-input-border-focus': both('#6a4cf0'),
    '--color-input-border-error': both('#ef4444'),
    '--color-chart-1': both('#2563EB'),
    '--color-chart-2': both('#E8710A'),
    '--color-chart-3': both('#0E9F6E'),
    '--color-chart-4': both('#D81B7A'),
    '--color-chart-5': both('#7C3AED'),
    '--color-chart-6': both('#0891B2'),
    '--color-chart-7': both('#B45309'),
    '--color-chart-8': both('#64748B'),
    '--color-chart-grid': ['#e5e7eb', '#273041'],
    '--shadow-focus-ring': both('0 0 0 2px #ffffff, 0 0 0 4px #6a4cf0'),
  };
  for (const [name, [l, d]] of Object.entries(table)) {
    assert.equal(light.get(name), l, `${name} light`);
    assert.equal(dark.get(name) ?? light.get(name), d, `${name} dark`);
  }
  const plain = {
    '--font-size-xs': '12px', '--font-size-sm': '14px', '--font-size-base': '16px', '--font-size-lg': '18px',
    '--font-size-3xl': '30px', '--font-size-4xl': '36px', '--font-size-5xl': '48px', '--font-size-6xl': '60px',
    '--radius-sm': '4px', '--radius-button': '6px', '--radius-input': '6px', '--radius-card': '8px', '--radius-full': '9999px',
    '--control-height-sm': '32px', '--control-height-md': '40px', '--control-height-lg': '48px', '--icon-size-sm': '16px',
    '--duration-micro': '100ms', '--duration-slow': '500ms', '--easing-out': 'cubic-bezier(0, 0, 0.2, 1)',
    '--easing-in-out': 'cubic-bezier(0.4, 0, 0.2, 1)', '--breakpoint-sm': '36rem', '--breakpoint-md': '52rem',
    '--layout-max-width': '72rem', '--layout-chart-height': '10rem',
  };
  for (const [name, v] of Object.entries(plain)) assert.equal(light.get(name), v, name);
  for (let n = 1; n <= 8; n++) assert.equal(light.get(`--space-${n}`), `${4 * n}px`);
  assert.match(light.get('--font-family-sans'), /^"Segoe UI Variable Text", "Segoe UI", Dubai, Tahoma,/);
  assert.match(light.get('--font-family-display'), /^"Segoe UI Variable Display", "Segoe UI", Dubai, Tahoma,/);
  assert.equal(light.get('--font-family-mono'), '"Cascadia Mono", Consolas, monospace');
  // The dark rule changes colours and shadows only.
  for (const name of dark.keys()) assert.match(name, /^--(color|shadow)-/, `${name} in the dark rule`);
  for (const name of dark.keys()) assert.ok(light.has(name), `${name} overrides a light token`);
});

test('app.css takes every colour, size and duration from a token', () => {
  const defined = new Set([...themeCss.matchAll(/(--[\w-]+):/g)].map((m) => m[1]));
  const css = appCss.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const m of css.matchAll(/var\((--[\w-]+)/g)) assert.ok(defined.has(m[1]), `${m[1]} is not a token`);

  // Declarations only: media query preludes are checked against the breakpoint tokens below.
  const decls = [...css.matchAll(/([\w-]+)\s*:\s*([^;{}]+);/g)];
  assert.ok(decls.length > 200);
  const literal = /#[0-9a-f]{3,8}\b|\b(rgb|rgba|hsl|hsla|oklch|lab)\(|\b\d*\.?\d+(px|rem|em|ms|s|vh|vw|dvh|pt|ch)\b/i;
  const named = /^(white|black|red|green|blue|gray|grey|orange|yellow|purple|pink)$/i;
  for (const [, prop, value] of decls) {
    assert.doesNotMatch(value, literal, `${prop}: ${value}`);
    for (const word of value.split(/[\s,()]+/)) assert.doesNotMatch(word, named, `${prop}: ${value}`);
  }

  const light = tokens(':root');
  const queries = [...css.matchAll(/@media\s*\(min-width:\s*([^)]+)\)/g)].map((m) => m[1].trim());
  assert.deepEqual([...new Set(queries)].sort(), [light.get('--breakpoint-sm'), light.get('--breakpoint-md')].sort());
  assert.match(css, /@media \(prefers-reduced-motion: reduce\)/);

  // Every colour number the series hands out has a swatch and a band style.
  for (const k of [1, 2, 3, 4, 6, 7]) {
    assert.match(css, new RegExp(`\\.swatch\\.c${k}[^{]*\\{\\s*background: var\\(--color-chart-${k}\\)`), `swatch ${k}`);
    assert.match(css, new RegExp(`\\.band\\.c${k}\\s*\\{\\s*fill: var\\(--color-chart-${k}\\)`), `band ${k}`);
  }
});
