#!/usr/bin/env bash
# many_devices.sh: kestrune-server with N simulated devices (bench/device_load,
# the core's client side over real UDP sockets, one source address each) in
# the single-link namespace lab, for N = 10, 100 and 1000. Each N gets a fresh
# server; its figures are against the same server before any device came, in
# the same run:
#
#   idle      server CPU (% of one core) and resident memory with N connected
#             devices that only ping (every 200 ms): per device, and CPU per
#             1000 devices
#   traffic   the first min(N, 100) devices send 1200-byte UDP packets through
#             the tunnel (PPS each): delivered Mbit/s, server CPU, Mbit/s per core
#
# Goals: 1000 idle devices under 10 % of a core, under 64 KiB per idle device.
# BASELINE=/path/to/an/older/kestrune-server measures that one the same way
# in the same run, and the table gains the ratios of the two. Prints a table
# and writes artifacts/bench/many_devices.json.
#
#   sudo bash bench/many_devices.sh                  # about 3 minutes (twice that with BASELINE)
#   COUNTS="10 100" IDLE_S=6 TRAFFIC_S=4 sudo bash bench/many_devices.sh
#
# Needs root, the lab's tools, python3 and the built kestrune-server and
# device_load (BUILD, default build/). Every phase is bounded in time.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
OUT=${OUT:-$ROOT/artifacts/bench/many_devices.json}
COUNTS=${COUNTS:-10 100 1000}
IDLE_S=${IDLE_S:-12}
TRAFFIC_S=${TRAFFIC_S:-8}
PPS=${PPS:-200}
SETTLE_S=3  # after the last connect: sessions go quiet after 1 s
PORT=51820
SOURCES=10.72.0.0/20

KS=$BUILD/server/kestrune-server
LOAD=$BUILD/bench/device_load
for b in "$KS" "$LOAD"; do
  [[ -x $b ]] || { echo "many_devices: $b is missing (build first)" >&2; exit 1; }
done
export LAB_QUIET=1
source "$ROOT/tests/e2e/lab.sh"

die() { echo "many_devices: $*" >&2; exit 1; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.2f\", $* }"; }
alive() { kill -0 "$1" 2>/dev/null; }
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do alive "$pid" || break; sleep 0.1; done
  alive "$pid" && kill -KILL "$pid"
  wait "$pid" 2>/dev/null
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
tun_rx_bytes() { lab_exec_server cat /sys/class/net/kestrune0/statistics/rx_bytes 2>/dev/null || echo 0; }
TCK=$(getconf CLK_TCK)
# cpu_pct PID SECONDS: the process's CPU share of one core over the next SECONDS.
cpu_pct() {
  local c0 t0
  c0=$(cpu_ticks "$1") t0=$(now)
  sleep "$2"
  calc "($(cpu_ticks "$1") - $c0) / $TCK / ($(now) - $t0) * 100"
}
# wait_line FILE TEXT SECONDS: until FILE has a line starting with TEXT.
wait_line() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

lab_up_single >/dev/null || die "the lab did not come up"
# Every address of SOURCES is the client's own, so each device binds its own.
lab_exec_client ip route add local "$SOURCES" dev lo
max=0
for n in $COUNTS; do ((n > max)) && max=$n; done
"$KS" init -state "$LAB_DIR/srv" -endpoint "$LAB_SERVER_IP:$PORT" -prefix 10.80.0.0/20 \
  >"$LAB_DIR/setup.log" 2>&1 || die "init failed"
for ((i = 0; i < max; i++)); do
  "$KS" add -state "$LAB_DIR/srv" "d$i" 2>>"$LAB_DIR/setup.log" >>"$LAB_DIR/links" || die "add failed"
done

declare -A R
SERVERS=("ours:$KS")
[[ -n ${BASELINE:-} ]] && SERVERS+=("baseline:$BASELINE")
for n in $COUNTS; do
  for entry in "${SERVERS[@]}"; do
    who=${entry%%:*} prog=${entry#*:}
    senders=$((n < 100 ? n : 100))
    lab_bg_server "$prog" run -state "$LAB_DIR/srv" >"$LAB_DIR/server-$who-$n.log" 2>&1
    ks=$LAB_BG_PID
    sleep 2
    base_rss=$(rss_kib "$ks")
    base_cpu=$(cpu_pct "$ks" 3)
    lab_bg_client "$LOAD" "$LAB_DIR/links" "$LAB_SERVER_IP" 10.72.0.1 "$n" "$senders" \
      "$((IDLE_S + SETTLE_S))" "$TRAFFIC_S" "$PPS" >"$LAB_DIR/load-$who-$n.log" 2>&1
    load=$LAB_BG_PID
    log=$LAB_DIR/load-$who-$n.log
    wait_line "$log" idle 130 || die "$who N=$n: the devices did not connect ($(tail -n 2 "$log"))"
    connected=$(sed -n 's/^connected \([0-9]*\) in \([0-9.]*\) s/\1 \2/p' "$log")
    sleep "$SETTLE_S"
    idle_cpu=$(cpu_pct "$ks" "$((IDLE_S - 1))")
    idle_rss=$(rss_kib "$ks")
    wait_line "$log" traffic 30 || die "$who N=$n: no traffic phase"
    sleep 1
    b0=$(tun_rx_bytes) t0=$(now)
    traffic_cpu=$(cpu_pct "$ks" "$((TRAFFIC_S - 2))")
    mbps=$(calc "($(tun_rx_bytes) - $b0) * 8 / 1000000 / ($(now) - $t0)")
    wait_line "$log" done 30
    stop_pid "$load"
    stop_pid "$ks"
    R[$who,$n]="$connected $base_cpu $base_rss $idle_cpu $idle_rss $senders $traffic_cpu $mbps"
  done
done

printf '\n%-9s %6s %9s %7s %10s %13s %10s %11s %8s %9s %9s %12s\n' server devices connected "in (s)" \
  "idle CPU" "CPU/1000 dev" "RSS (MiB)" "KiB/device" senders "Mbit/s" "CPU" "Mbit/s/core"
json=""
goal_cpu=none goal_mem=none
declare -A P K
for n in $COUNTS; do
  for entry in "${SERVERS[@]}"; do
    who=${entry%%:*}
    read -r c took base_cpu base_rss idle_cpu idle_rss senders traffic_cpu mbps <<<"${R[$who,$n]}"
    per1000=$(calc "($idle_cpu - $base_cpu) / $n * 1000")
    kib=$(calc "($idle_rss - $base_rss) / $n")
    P[$who,$n]=$per1000 K[$who,$n]=$kib
    per_core=$(awk -v m="$mbps" -v c="$traffic_cpu" 'BEGIN { printf "%.0f", (c > 0) ? m / c * 100 : 0 }')
    printf '%-9s %6s %9s %7.2f %8s %% %11s %% %10s %11s %8s %9s %7s %% %12s\n' "$who" "$n" "$c" "$took" \
      "$idle_cpu" "$per1000" "$(calc "$idle_rss / 1024")" "$kib" "$senders" "$mbps" "$traffic_cpu" "$per_core"
    if [[ $who == ours && $n == 1000 ]]; then
      goal_cpu=$(awk -v x="$idle_cpu" -v b="$base_cpu" 'BEGIN { print (x - b < 10) ? "pass" : "miss" }')
      goal_mem=$(awk -v k="$kib" 'BEGIN { print (k < 64) ? "pass" : "miss" }')
    fi
    json+="${json:+,}{\"server\":\"$who\",\"devices\":$n,\"connected\":$c,\"connectSec\":$took,\"baseCpuPct\":$base_cpu,\"baseRssKiB\":$base_rss,\"idleCpuPct\":$idle_cpu,\"idleRssKiB\":$idle_rss,\"cpuPer1000Pct\":$per1000,\"kibPerDevice\":$kib,\"senders\":$senders,\"trafficMbps\":$mbps,\"trafficCpuPct\":$traffic_cpu,\"mbpsPerCore\":$per_core}"
  done
  if [[ -n ${BASELINE:-} ]]; then
    echo "  N=$n ratios ours/baseline: CPU per idle device $(awk -v a="${P[ours,$n]}" -v b="${P[baseline,$n]}" 'BEGIN { printf (b > 0) ? "%.2f" : "n/a", (b > 0) ? a / b : 0 }'), memory per idle device $(awk -v a="${K[ours,$n]}" -v b="${K[baseline,$n]}" 'BEGIN { printf (b > 0) ? "%.2f" : "n/a", (b > 0) ? a / b : 0 }')"
  fi
done
echo "  (CPU/1000 dev and KiB/device: over the same server with no device, measured just before the devices came)"
echo "goals: 1000 idle devices under 10 % of a core: $goal_cpu; under 64 KiB per idle device: $goal_mem"
mkdir -p "$(dirname "$OUT")"
echo "{\"pps\":$PPS,\"runs\":[$json]}" >"$OUT"
