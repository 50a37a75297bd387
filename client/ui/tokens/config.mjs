// Style Dictionary configuration for the dashboard's theme.css.
//
// Two builds share the palette and the theme-independent tokens:
//   light: every token except the raw palette, on :root;
//   dark:  only the colour and shadow tokens of dark.json, on
//          :root[data-theme="dark"], so the dark rule overrides exactly
//          those and sizes, spacing and motion stay the same.
// tests/ui/gen_theme.mjs runs both and joins them into one file; the UI
// test script regenerates it and fails when the checked-in copy differs.

import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = (name) => path.join(here, name);

// Names are the token path joined with dashes; the deprecated aliases keep
// their old, unprefixed names.
const nameTransform = {
  type: 'name',
  transform: (token) => {
    const parts = token.path[0] === 'deprecated' ? token.path.slice(1) : token.path;
    return parts.join('-');
  },
};

// The deprecated aliases are written as var() references to their
// replacements, so that they follow the dark overrides too.
const aliasTransform = {
  type: 'value',
  transitive: true,
  filter: (token) => token.path[0] === 'deprecated',
  transform: (token) =>
    String(token.original.$value).replace(/\{([^}]+)\}/g, (_, ref) => `var(--${ref.split('.').join('-')})`),
};

const header = () => [
  'Generated from client/ui/tokens by tests/ui/gen_theme.mjs. Do not edit by hand:',
  'change the token files and run tests/ui/run.sh --update-theme.',
];

function platform(selector, filter) {
  return {
    transforms: ['kestrune/name', 'kestrune/alias'],
    files: [
      {
        destination: 'theme.css',
        format: 'css/variables',
        filter,
        options: {
          selector,
          fileHeader: 'kestrune/header',
        },
      },
    ],
  };
}

const hooks = {
  transforms: { 'kestrune/name': nameTransform, 'kestrune/alias': aliasTransform },
  fileHeaders: { 'kestrune/header': header },
};

export const lightConfig = {
  source: [src('palette.json'), src('base.json'), src('light.json')],
  hooks,
  log: { verbosity: 'verbose', warnings: 'error' },
  platforms: {
    css: platform(':root', (token) => token.path[0] !== 'palette'),
  },
};

export const darkConfig = {
  source: [src('palette.json'), src('base.json'), src('dark.json')],
  hooks,
  log: { verbosity: 'verbose', warnings: 'error' },
  platforms: {
    css: platform(':root[data-theme="dark"]', (token) => token.filePath.endsWith('dark.json')),
  },
};
