#!/usr/bin/env bash
# live.sh: the dashboard against the real programs. Builds the three-link
# network-namespace lab (tests/e2e/lab.sh), sets up a bonding server with one
# device in the server namespace, and runs live.test.mjs with node inside the
# client namespace, where it starts, stops and restarts the real
# `kestrune serve` on 127.0.0.1:7777 and drives the dashboard with chromium.
#
#   sudo tests/ui/live.sh                    (about 2 minutes)
#   KESTRUNE_BIN_DIR=build-x tests/ui/live.sh
#
# Environment:
#   KESTRUNE_BIN_DIR   build folder with cli/kestrune and
#                      server/kestrune-server (default "build"; relative
#                      paths are taken from the repository root)
#   CHROMIUM_PATH      the browser (default /usr/bin/chromium)
#   LAB_*              the lab's own settings (docs/lab.md); LAB_PREFIX
#                      defaults to "kui" here
#
# Needs root, the built programs, linkemu (tools/linkemu in a build folder),
# chromium, iperf3 and the npm packages (tests/ui/run.sh installs them).
# Exit status: 0 passed, 1 failed, 2 something needed is missing.
# Screenshots go to artifacts/ui/live-*.png; on a failure the logs of both
# programs are printed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

bin_dir=${KESTRUNE_BIN_DIR:-build}
[[ $bin_dir == /* ]] || bin_dir="$repo/$bin_dir"
client="$bin_dir/cli/kestrune"
server="$bin_dir/server/kestrune-server"

# Lab layout and the server's settings.
RATES="40 20 10"
DELAYS="10 10 10"
LOSSES=0
SERVER_PORT=51820
EXTRA_PORTS=51821,51822
IPERF_PORT=5201
DEVICE=laptop
DEVICE2=laptop-2
API_ADDR=127.0.0.1:7777
SUITE_LIMIT_S=600

missing() {
  echo "live.sh: $*" >&2
  exit 2
}

[[ $(id -u) == 0 ]] || missing "needs root (network namespaces)"
[[ -x $client ]] || missing "no client program at $client (build it, or set KESTRUNE_BIN_DIR)"
[[ -x $server ]] || missing "no server program at $server (build it, or set KESTRUNE_BIN_DIR)"
[[ -x ${CHROMIUM_PATH:-/usr/bin/chromium} ]] || missing "no browser at ${CHROMIUM_PATH:-/usr/bin/chromium}"
for c in node iperf3 ip; do
  command -v "$c" >/dev/null || missing "missing command: $c"
done
[[ -d $here/node_modules/playwright-core ]] || missing "npm packages missing: run tests/ui/run.sh (or npm ci in tests/ui)"

export LAB_PREFIX=${LAB_PREFIX:-kui}
# shellcheck source=../e2e/lab.sh
source "$repo/tests/e2e/lab.sh"
# From here on every failure is handled where it happens: lab_down, the EXIT
# trap, must run to its end, and under errexit it would stop at the first
# process that exits non-zero on SIGTERM (iperf3 does), leaving the lab up.
set +e

# Prints the programs' logs; lab_down runs after it.
show_logs() {
  local f
  for f in serve.log server.log server-setup.log; do
    [[ -s $LAB_DIR/$f ]] || continue
    echo "---- $f (last 60 lines)" >&2
    tail -n 60 "$LAB_DIR/$f" >&2
  done
}

fail() {
  show_logs
  echo "live.sh: $*" >&2
  exit 1
}

lab_up "$RATES" "$DELAYS" "$LOSSES" || missing "the lab did not come up"
lab_info

state="$LAB_DIR/srv"
"$server" init -state "$state" -endpoint "$LAB_SERVER_IP:$SERVER_PORT" -ports "$EXTRA_PORTS" \
  >"$LAB_DIR/server-setup.log" 2>&1 || fail "kestrune-server init failed"
# Standard output is the link alone; it holds the device's private key, so it
# stays out of every log.
link=$("$server" add -state "$state" "$DEVICE" 2>>"$LAB_DIR/server-setup.log")
link2=$("$server" add -state "$state" "$DEVICE2" 2>>"$LAB_DIR/server-setup.log")
[[ $link == kestrune://* && $link2 == kestrune://* ]] || fail "no device links from kestrune-server add"
lab_bg_server "$server" run -state "$state" >"$LAB_DIR/server.log" 2>&1
lab_bg_server iperf3 -s -p "$IPERF_PORT" >"$LAB_DIR/iperf3.log" 2>&1

# The server is up once its tunnel interface is.
server_up() { ip -n "$LAB_NS_S" -4 addr show dev kestrune0 2>/dev/null | grep -q 'inet '; }
for ((i = 0; i < 100; i++)); do
  server_up && break
  sleep 0.1
done
server_up || fail "the server did not start"

# The client's folder: config.json and settings.json appear here.
mkdir -m 0700 "$LAB_DIR/client" || fail "cannot make the client's folder"

export KESTRUNE_LIVE=1
export KESTRUNE_LIVE_CLIENT="$client"
export KESTRUNE_LIVE_CONFIG="$LAB_DIR/client/config.json"
export KESTRUNE_LIVE_LOG="$LAB_DIR/serve.log"
export KESTRUNE_LIVE_LINK="$link"
export KESTRUNE_LIVE_DEVICE="$DEVICE"
export KESTRUNE_LIVE_LINK2="$link2"
export KESTRUNE_LIVE_DEVICE2="$DEVICE2"
export KESTRUNE_LIVE_SERVER="$LAB_SERVER_IP:$SERVER_PORT"
export KESTRUNE_LIVE_IPERF_PORT="$IPERF_PORT"
export KESTRUNE_LIVE_LAB_SH="$repo/tests/e2e/lab.sh"
# What lab_set_link needs in the test's own shells.
export LAB_DIR LAB_EMU_PID LAB_MODE LAB_LINKS LAB_NS_C LAB_NS_R LAB_NS_S

cd "$here"
rc=0
timeout --kill-after=10 "$SUITE_LIMIT_S" ip netns exec "$LAB_NS_C" \
  node --test --test-concurrency=1 --test-reporter=spec live.test.mjs || rc=$?

# The files that run against any service (the API contract, demo mode), now
# against the real one: a second `kestrune serve` on a folder without a
# device, so that nothing connects while they look.
mkdir -m 0700 "$LAB_DIR/client-empty" || fail "cannot make the second client's folder"
lab_bg_client "$client" serve -config "$LAB_DIR/client-empty/config.json" -api "$API_ADDR" \
  >>"$LAB_DIR/serve.log" 2>&1
serve_pid=$LAB_BG_PID
for ((i = 0; i < 100; i++)); do
  ip netns exec "$LAB_NS_C" bash -c 'echo >"/dev/tcp/${1%:*}/${1#*:}"' _ "$API_ADDR" 2>/dev/null && break
  sleep 0.1
done
KESTRUNE_UI_BASE_URL="http://$API_ADDR" timeout --kill-after=10 "$SUITE_LIMIT_S" \
  ip netns exec "$LAB_NS_C" node --test --test-concurrency=1 --test-reporter=spec \
  api.test.mjs demo.test.mjs || rc=$?
_lab_stop_pid "$serve_pid"

((rc == 0)) || fail "failed"
exit 0
