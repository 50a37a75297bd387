#!/usr/bin/env bash
# Dashboard checks: installs the pinned npm packages, checks that
# client/ui/theme.css is what the design tokens generate, and runs the
# browser suite (Debian's chromium, headless) against the mock control API,
# or against a running service when KESTRUNE_UI_BASE_URL is set. Then, as
# root with the programs built, the live suite (live.sh): the dashboard
# against the real `kestrune serve` in the network-namespace lab.
#
#   tests/ui/run.sh                  install, theme check, mock suite, live suite
#   tests/ui/run.sh --update-theme   regenerate theme.css from the tokens
#   tests/ui/run.sh --live           install, theme check, live suite only
#   tests/ui/run.sh FILE.test.mjs    install, theme check, those files only
#
# Environment: KESTRUNE_BIN_DIR, the build folder with the programs (default
# "build" at the repository root); KESTRUNE_UI_LIVE=0 leaves the live suite out.
# Screenshots go to artifacts/ui/ at the repository root.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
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

bin_dir=${KESTRUNE_BIN_DIR:-build}
[[ $bin_dir == /* ]] || bin_dir="$repo/$bin_dir"
export KESTRUNE_BIN_DIR="$bin_dir"

if [[ "${1:-}" == "--live" ]]; then
  exec bash ./live.sh
fi

if [[ $# -gt 0 ]]; then
  exec node --test --test-concurrency=1 --test-reporter=spec "$@"
fi

# live.test.mjs runs only inside the lab, from live.sh.
files=()
for f in ./*.test.mjs; do
  [[ $f == ./live.test.mjs ]] || files+=("$f")
done
rc=0
node --test --test-concurrency=1 --test-reporter=spec "${files[@]}" || rc=$?

skip=""
if [[ ${KESTRUNE_UI_LIVE:-1} == 0 ]]; then
  skip="KESTRUNE_UI_LIVE=0"
elif [[ -n ${KESTRUNE_UI_BASE_URL:-} ]]; then
  skip="KESTRUNE_UI_BASE_URL names a running service"
elif [[ $(id -u) != 0 ]]; then
  skip="needs root for the network namespaces"
elif [[ ! -x $bin_dir/cli/kestrune || ! -x $bin_dir/server/kestrune-server ]]; then
  skip="no built client and server in $bin_dir (KESTRUNE_BIN_DIR)"
fi
if [[ -n $skip ]]; then
  echo "live suite skipped: $skip"
else
  echo "live suite: the dashboard against the real kestrune serve in the lab"
  bash ./live.sh || rc=1
fi
exit "$rc"
