#!/usr/bin/env bash
# mtu.sh: a link with a smaller MTU that drops large datagrams silently (the
# router's ICMP "fragmentation needed" is dropped) must not stall the tunnel.
# Three links of 40/20/10 Mbit/s at 10 ms, mode auto, the real client and
# server. Measured in one run, each against the clean lab of the same run:
#   clean        every link carries 1500-byte datagrams
#   black hole   link 2's router-side interface has an MTU of 1400
#   all small    all three links have an MTU of 1400 (the MSS clamp at work)
# One TCP upload and one download (iperf3) each; both must reach 0.9 of the
# clean run. Link 2's status must show its MTU within 5 s of connecting.
#
#   bash tests/e2e/mtu.sh [BUILD_DIR]        (default: build)
#   IPERF_SECONDS=10 (per run)   MIN_SHARE=0.9
#   KESTRUNE=... SERVER=...      other builds of the two programs (an older one, say)
#
# Needs root, iperf3, jq and the lab's tools (docs/lab.md). About 2 minutes.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
KESTRUNE=${KESTRUNE:-$build/cli/kestrune}
SERVER=${SERVER:-$build/server/kestrune-server}
IPERF_SECONDS=${IPERF_SECONDS:-10}
MIN_SHARE=${MIN_SHARE:-0.9}
for b in "$KESTRUNE" "$SERVER"; do
  [[ -x $b ]] || { echo "e2e-mtu: $b is missing (build first)" >&2; exit 1; }
done
for c in iperf3 jq; do
  command -v "$c" >/dev/null || { echo "e2e-mtu: $c is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
export LAB_LINKEMU=${LAB_LINKEMU:-$build/tools/linkemu}
export LAB_QUIET=1

source "$here/lab.sh"

TUN_GW=10.77.0.1
API=127.0.0.1:7777
PORTS=(51820 51821 51822)
IPERF_PORT=5201

failures=0
result() {  # result NAME ok|FAIL DETAIL
  [[ $2 == ok ]] || failures=$((failures + 1))
  printf '%-5s %-52s %s\n' "$2" "$1" "$3"
}

# wait_until SECONDS COMMAND...: polls every 0.2 s.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

status_json() { lab_exec_client "$KESTRUNE" status -api "$API" 2>/dev/null; }
connected() { [[ $(status_json | jq -r .state 2>/dev/null) == connected ]]; }
path_mtu() { status_json | jq -r ".session.paths[] | select(.name == \"l$1\") | .mtu // 0" 2>/dev/null; }
mtus() { status_json | jq -r '[.session.paths[] | "\(.name)=\(.mtu)"] | join(" ")' 2>/dev/null; }

stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  wait "$pid" 2>/dev/null
}

# iperf_mbit [ARGS...] -> received Mbit/s of one TCP run through the tunnel.
iperf_mbit() {
  lab_exec_client timeout $((IPERF_SECONDS + 20)) iperf3 -J -c "$TUN_GW" -p "$IPERF_PORT" \
    -t "$IPERF_SECONDS" -O 2 --connect-timeout 3000 "$@" 2>/dev/null |
    jq -r '(.end.sum_received.bits_per_second // 0) / 1e6 | . * 10 | floor / 10' 2>/dev/null || echo 0
}

# The link's router-side interface MTU.
set_mtu() { lab_exec_router ip link set "r$1" mtu "$2"; }

# run_case NAME: connects a fresh client (its paths search from scratch),
# waits for the MTUs, measures both directions; sets UP, DOWN, FOUND_S.
run_case() {
  local name=$1 t0
  lab_bg_client "$KESTRUNE" up -config "$LAB_DIR/device.json" -api "$API" -mode auto -for 600s \
    >>"$LAB_DIR/up-$name.log" 2>&1
  CLIENT_PID=$LAB_BG_PID
  wait_until 20 connected || result "$name: connects" FAIL "$(status_json | jq -c '{state, error}')"
  local m
  t0=$(date +%s.%N)
  FOUND_S=-
  if wait_until 5 eval 'm=$(path_mtu 2); ((m >= WANT_LOW && m <= WANT_HIGH))'; then
    FOUND_S=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  fi
  sleep 1  # the other links settle too
  MTUS=$(mtus)
  UP=$(iperf_mbit)
  DOWN=$(iperf_mbit -R)
  stop_pid "$CLIENT_PID"
}

# ---- the lab, the server and the device ------------------------------------------------------

lab_up "40 20 10" "10 10 10" 0 >/dev/null || { echo "e2e-mtu: the lab did not come up" >&2; exit 1; }
# A router that drops its own ICMP "fragmentation needed", as many carriers do.
lab_exec_router iptables -A OUTPUT -p icmp --icmp-type fragmentation-needed -j DROP
STATE=$LAB_DIR/server-state
"$SERVER" init -state "$STATE" -endpoint "$LAB_SERVER_IP:${PORTS[0]}" -ports "${PORTS[1]},${PORTS[2]}" \
  >"$LAB_DIR/init.log" 2>&1 || { cat "$LAB_DIR/init.log"; exit 1; }
LINK=$("$SERVER" add -state "$STATE" laptop 2>>"$LAB_DIR/init.log")
lab_exec_client "$KESTRUNE" import "$LINK" -config "$LAB_DIR/device.json" >/dev/null
lab_bg_server "$SERVER" run -state "$STATE" >>"$LAB_DIR/server.log" 2>&1
wait_until 5 eval 'lab_exec_server ss -uln sport = :"${PORTS[2]}" | grep -q "${PORTS[2]}"'
wait_until 5 eval 'lab_exec_server ip -br addr show kestrune 2>/dev/null | grep -q "$TUN_GW"'
lab_bg_server iperf3 -s -p "$IPERF_PORT" >"$LAB_DIR/iperf3.log" 2>&1

# ---- clean, black hole, all small ------------------------------------------------------------

WANT_LOW=1496 WANT_HIGH=1496
run_case clean
CLEAN_UP=$UP CLEAN_DOWN=$DOWN
rows=("$(printf '%-11s %8s %10s %6s  %s' clean "$UP" "$DOWN" "$FOUND_S" "$MTUS")")
result "clean: link 2 at the full size" "$([[ $FOUND_S != - ]] && echo ok || echo FAIL)" "$MTUS"

set_mtu 2 1400
# A veth takes in frames up to 4 bytes over its MTU (room for a VLAN tag):
# towards the server link 2 carries 1404-byte datagrams, towards the device
# 1400. The device's status shows its own direction.
WANT_LOW=1400 WANT_HIGH=1404
run_case blackhole
rows+=("$(printf '%-11s %8s %10s %6s  %s' "black hole" "$UP" "$DOWN" "$FOUND_S" "$MTUS")")
result "black hole: link 2 shows its MTU within 5 s" "$([[ $FOUND_S != - ]] && echo ok || echo FAIL)" \
  "after ${FOUND_S} s: $MTUS"
share() { awk -v a="$1" -v b="$2" -v m="$MIN_SHARE" 'BEGIN { s = (b > 0 ? a / b : 0); printf "%.2f", s; exit !(s >= m) }'; }
s=$(share "$UP" "$CLEAN_UP") && ok=ok || ok=FAIL
result "black hole: TCP upload >= $MIN_SHARE of clean" "$ok" "$UP of $CLEAN_UP Mbit/s ($s)"
s=$(share "$DOWN" "$CLEAN_DOWN") && ok=ok || ok=FAIL
result "black hole: TCP download >= $MIN_SHARE of clean" "$ok" "$DOWN of $CLEAN_DOWN Mbit/s ($s)"

set_mtu 1 1400
set_mtu 3 1400
run_case allsmall
rows+=("$(printf '%-11s %8s %10s %6s  %s' "all small" "$UP" "$DOWN" "$FOUND_S" "$MTUS")")
result "all small: link 2 shows its MTU within 5 s" "$([[ $FOUND_S != - ]] && echo ok || echo FAIL)" \
  "after ${FOUND_S} s: $MTUS"
s=$(share "$UP" "$CLEAN_UP") && ok=ok || ok=FAIL
result "all small: TCP upload >= $MIN_SHARE of clean" "$ok" "$UP of $CLEAN_UP Mbit/s ($s)"
s=$(share "$DOWN" "$CLEAN_DOWN") && ok=ok || ok=FAIL
result "all small: TCP download >= $MIN_SHARE of clean" "$ok" "$DOWN of $CLEAN_DOWN Mbit/s ($s)"

echo
printf '%-11s %8s %10s %6s  %s\n' case "up Mbit/s" "down Mbit/s" "mtu s" "path MTUs"
printf '%s\n' "${rows[@]}"
echo
echo "== e2e-mtu: $failures failed"
if ((failures > 0)); then
  for f in "$LAB_DIR"/up-*.log; do
    echo "-- $(basename "$f") (tail)"
    tail -n 15 "$f" | tr '\r' '\n' | tail -n 15
  done
  echo "-- server.log (tail)"
  tail -n 20 "$LAB_DIR/server.log"
fi
((failures == 0))
