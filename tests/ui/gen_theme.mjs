// Builds client/ui/theme.css from the design tokens in client/ui/tokens.
//
//   node gen_theme.mjs OUT.css
//
// Writes the light build (on :root) followed by the dark overrides (on
// :root[data-theme="dark"]). run.sh writes to a temporary file and compares
// it with the checked-in theme.css.

import { writeFile } from 'node:fs/promises';
import StyleDictionary from 'style-dictionary';
import { lightConfig, darkConfig } from '../../client/ui/tokens/config.mjs';

async function build(config) {
  const sd = new StyleDictionary(config);
  await sd.hasInitialized;
  const files = await sd.formatPlatform('css');
  if (files.length !== 1) throw new Error(`expected one output file, got ${files.length}`);
  return files[0].output;
}

const out = process.argv[2];
if (!out) {
  console.error('usage: node gen_theme.mjs OUT.css');
  process.exit(2);
}
const light = await build(lightConfig);
const dark = await build(darkConfig);
// The dark build repeats the file header; keep only its rule.
const darkRule = dark.slice(dark.indexOf(':root['));
await writeFile(out, `${light.trimEnd()}\n\n${darkRule.trimEnd()}\n`);
