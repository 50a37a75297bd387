#!/usr/bin/env bash
# Dashboard checks: installs the pinned npm packages, checks that
# client/ui/theme.css is what the design tokens generate, and runs the
# browser suite (Debian's chromium, headless) against the mock control API,
# or against a running service when KESTRUNE_UI_BASE_URL is set.
#
#   tests/ui/run.sh                  install, theme check, full suite
#   tests/ui/run.sh --update-theme   regenerate theme.css from the tokens
#   tests/ui/run.sh FILE.test.mjs    install, theme check, those files only
#
# Screenshots go to artifacts/ui/ at the repository root.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

npm ci --no-audit --no-fund --loglevel=error

theme="../../client/ui/theme.css"
if [[ "${1:-}" == "--update-theme" ]]; then
  node gen_theme.mjs "$theme" >/dev/null
  echo "wrote client/ui/theme.css"
  exit 0
fi

tmp="$(mktemp)"
trap 'rm -f "$tmp"' EXIT
node gen_theme.mjs "$tmp" >/dev/null
if ! diff -u "$theme" "$tmp"; then
  echo "client/ui/theme.css differs from what client/ui/tokens generate: run tests/ui/run.sh --update-theme" >&2
  exit 1
fi
echo "theme.css matches the tokens"

chromium="${CHROMIUM_PATH:-/usr/bin/chromium}"
if [[ ! -x "$chromium" ]]; then
  echo "no browser at $chromium: apt-get install chromium" >&2
  exit 1
fi

if [[ $# -gt 0 ]]; then
  files=("$@")
else
  files=(./*.test.mjs)
fi
node --test --test-concurrency=1 --test-reporter=spec "${files[@]}"
