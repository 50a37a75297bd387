#!/usr/bin/env bash
# flood_bench.sh: a live tunnel beside a flood of junk hellos, in the
# network-namespace lab (tests/e2e/lab.sh, the single-link lab). Figures,
# each against the same tunnel without a flood in the same run:
#
#   ping p99      through the tunnel (every 10 ms): idle, and during each flood
#   probe         `kestrune probe` ten times during each flood: runs answered
#   reconnect     `kestrune up` stopped and started during each flood: seconds
#                 from the start until it is connected again
#   server CPU    kestrune-server's share of one core: idle with the ping, and
#                 during each flood
#
# The floods (bench/hello_flood.py, from the client's namespace with source
# addresses of their own): 500 sources at 8 hellos a second each, and
# 20,000 a second from 5000 sources. Goals: ping p99 at most idle + 5 ms,
# probes 10 of 10, reconnect within 2 s, server CPU within a quarter of a core
# over idle. Prints a table and the goals, writes artifacts/bench/flood_bench.json.
#
#   sudo bash bench/flood_bench.sh            # 20 s per flood, about 2 minutes
#   QUICK=1 sudo bash bench/flood_bench.sh    # 6 s per flood (CI), about 1 minute
#
# The script reports the figures and never fails on one; it fails (exit 1)
# only when the tunnel cannot be set up, the server dies, or a flood keeps
# every probe or the reconnect out. Needs root, the lab's tools, ping, jq,
# python3 and the built kestrune, kestrune-server and linkemu (BUILD, default
# build/). Every run is bounded in time; lab_down stops what the run started.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
OUT=${OUT:-$ROOT/artifacts/bench/flood_bench.json}
QUICK=${QUICK:-0}
FLOOD_S=${FLOOD_S:-$( ((QUICK)) && echo 6 || echo 20)}
PORTS=(51820 51821)
API=127.0.0.1:7779
TUN_GW=10.77.0.1
PING_INTERVAL_S=0.01
PROBES=10
# name sources rate-per-source
FLOODS=("500x8/s 500 8" "20000/s 5000 4")

KC=$BUILD/cli/kestrune
KS=$BUILD/server/kestrune-server
for b in "$KC" "$KS"; do
  [[ -x $b ]] || { echo "flood_bench: $b is missing (build first)" >&2; exit 1; }
done
export LAB_LINKEMU=${LAB_LINKEMU:-$BUILD/tools/linkemu}
export LAB_QUIET=1
source "$ROOT/tests/e2e/lab.sh"

die() { echo "flood_bench: $*" >&2; exit 1; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $* }"; }
alive() { kill -0 "$1" 2>/dev/null; }
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do alive "$pid" || break; sleep 0.1; done
  alive "$pid" && kill -KILL "$pid"
  wait "$pid" 2>/dev/null
}
# cpu_ticks PID: user + system time in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
TCK=$(getconf CLK_TCK)

status() { lab_exec_client timeout 3 "$KC" status -api "$API" 2>/dev/null; }
connected() { [[ $(status | jq -r .state 2>/dev/null) == connected ]]; }

KC_PID=""
kc_start() {
  lab_bg_client "$KC" up -config "$LAB_DIR/c.json" -api "$API" -for 600s >>"$LAB_DIR/up.log" 2>&1
  KC_PID=$LAB_BG_PID
}
# kc_connect: starts `up` and sets CONNECT_S to the seconds until it is
# connected ("none" after 15 s).
kc_connect() {
  local t0 i
  t0=$(now)
  kc_start
  CONNECT_S=none
  for ((i = 0; i < 300; i++)); do
    connected && { CONNECT_S=$(calc "$(now) - $t0"); return 0; }
    sleep 0.05
  done
}

# ping_p99 COUNT FILE: pings the gateway through the tunnel; writes "p99 loss%" to FILE.
ping_p99() {
  local n=$1 out=$2
  lab_exec_client ping -n -i "$PING_INTERVAL_S" -c "$n" -W 1 "$TUN_GW" 2>/dev/null |
    sed -n 's/.*time=\([0-9.]*\).*/\1/p' | sort -n |
    awk -v n="$n" '{ t[++k] = $1 }
      END { if (k == 0) { print "none", 100; exit }
            i = int(k * 0.99); if (i < 1) i = 1
            printf "%.2f %.1f\n", t[i], (n - k) * 100 / n }' >"$out"
}

# probes_ok N: runs `kestrune probe` N times, prints how many got an answer.
probes_ok() {
  local ok=0 i
  for ((i = 0; i < $1; i++)); do
    lab_exec_client timeout 10 "$KC" probe -config "$LAB_DIR/c.json" >"$LAB_DIR/probe.out" 2>&1
    cat "$LAB_DIR/probe.out" >>"$LAB_DIR/probe.log"
    grep -q ' OK ' "$LAB_DIR/probe.out" && ok=$((ok + 1))
  done
  echo "$ok"
}

# ---- the lab, the server and the tunnel -----------------------------------------------------

lab_up_single >/dev/null || die "the lab did not come up"
# The flood's source addresses are nobody's: the server's answers to them go
# back out and are dropped, as on the internet.
lab_exec_server sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
"$KS" init -state "$LAB_DIR/srv" -endpoint "$LAB_SERVER_IP:${PORTS[0]}" -ports "${PORTS[1]}" \
  >"$LAB_DIR/setup.log" 2>&1 || die "kestrune-server init failed"
link=$("$KS" add -state "$LAB_DIR/srv" bench 2>>"$LAB_DIR/setup.log") || die "kestrune-server add failed"
lab_exec_client "$KC" import "$link" -config "$LAB_DIR/c.json" >>"$LAB_DIR/setup.log" 2>&1
lab_bg_server "$KS" run -state "$LAB_DIR/srv" >"$LAB_DIR/server.log" 2>&1
KS_PID=$LAB_BG_PID
kc_connect
[[ $CONNECT_S != none ]] || { tail -n 20 "$LAB_DIR/up.log" "$LAB_DIR/server.log" >&2; die "the tunnel did not come up"; }

# The ping and the probes take the first 60 % of each flood, the reconnect follows.
pings=$(calc "$FLOOD_S / $PING_INTERVAL_S * 0.6")
pings=${pings%.*}

# ---- idle ------------------------------------------------------------------------------------

t0=$(now) c0=$(cpu_ticks "$KS_PID")
ping_p99 "$pings" "$LAB_DIR/ping-idle"
idle_cpu=$(calc "($(cpu_ticks "$KS_PID") - $c0) / $TCK / ($(now) - $t0) * 100")
read -r idle_p99 idle_loss <"$LAB_DIR/ping-idle"

# ---- the floods ------------------------------------------------------------------------------

declare -A R
failed=0
for f in "${FLOODS[@]}"; do
  read -r name sources rate <<<"$f"
  hellos_before=$(grep -c '^' "$LAB_DIR/server.log")
  # At the lowest priority: on a real host the flood comes from elsewhere,
  # here it must not take the CPU from the tunnel's ends.
  lab_bg_client nice -n 19 python3 "$ROOT/bench/hello_flood.py" "$LAB_SERVER_IP" "$(IFS=,; echo "${PORTS[*]}")" \
    "$sources" "$rate" "$FLOOD_S" >"$LAB_DIR/flood.log" 2>&1
  flood_pid=$LAB_BG_PID
  sleep 1  # the flood at full rate
  t0=$(now) c0=$(cpu_ticks "$KS_PID")
  ping_p99 "$pings" "$LAB_DIR/ping-flood" &
  ping_pid=$!
  ok=$(probes_ok "$PROBES")
  wait "$ping_pid"
  cpu=$(calc "($(cpu_ticks "$KS_PID") - $c0) / $TCK / ($(now) - $t0) * 100")
  stop_pid "$KC_PID"
  kc_connect
  reconnect=$CONNECT_S
  wait "$flood_pid" 2>/dev/null
  read -r p99 loss <"$LAB_DIR/ping-flood"
  flood_lines=$(tail -n +"$((hellos_before + 1))" "$LAB_DIR/server.log" | grep -c 'hello flood:')
  R[$name]="$p99 $loss $ok $reconnect $cpu $flood_lines"
  echo "flood $name: $(cat "$LAB_DIR/flood.log")"
  alive "$KS_PID" || { tail -n 20 "$LAB_DIR/server.log" >&2; die "kestrune-server died"; }
  ((ok > 0)) || failed=1
  [[ $reconnect != none ]] || failed=1
  alive "${KC_PID:-0}" || kc_connect
done
stop_pid "$KC_PID"
last_flood_line=$(grep 'hello flood:' "$LAB_DIR/server.log" | tail -n 1)

# ---- report ----------------------------------------------------------------------------------

printf '\n%-10s %10s %8s %10s %12s %10s %12s\n' "" "ping p99" "loss" "probes" "reconnect" "server" "flood log"
printf '%-10s %7s ms %7s%% %10s %12s %8s %% %12s\n' idle "$idle_p99" "$idle_loss" - - "$idle_cpu" -
pass=1
json_floods=""
for f in "${FLOODS[@]}"; do
  read -r name _ <<<"$f"
  read -r p99 loss ok reconnect cpu lines <<<"${R[$name]}"
  printf '%-10s %7s ms %7s%% %7s/%-2s %10s s %8s %% %8s lines\n' "$name" "$p99" "$loss" "$ok" "$PROBES" \
    "$reconnect" "$cpu" "$lines"
  g_ping=$(awk -v a="$p99" -v b="$idle_p99" 'BEGIN { print (a != "none" && a <= b + 5) ? "pass" : "miss" }')
  g_probe=$([[ $ok == "$PROBES" ]] && echo pass || echo miss)
  g_reconnect=$(awk -v a="$reconnect" 'BEGIN { print (a != "none" && a <= 2) ? "pass" : "miss" }')
  g_cpu=$(awk -v a="$cpu" -v b="$idle_cpu" 'BEGIN { print (a - b <= 25) ? "pass" : "miss" }')
  echo "  goals $name: ping p99 $p99 ms vs idle $idle_p99 + 5 ms: $g_ping; probes $ok of $PROBES: $g_probe;" \
    "reconnect $reconnect s within 2 s: $g_reconnect; server CPU $cpu % vs idle $idle_cpu % + 25: $g_cpu"
  [[ "$g_ping$g_probe$g_reconnect$g_cpu" == passpasspasspass ]] || pass=0
  json_floods+="${json_floods:+,}{\"flood\":\"$name\",\"pingP99Ms\":\"$p99\",\"pingLossPct\":$loss,\"probesAnswered\":$ok,\"probes\":$PROBES,\"reconnectSec\":\"$reconnect\",\"serverCpuPct\":$cpu,\"floodLogLines\":$lines}"
done
echo "  the server's last flood line: ${last_flood_line:-none}"
echo "goals: $([[ $pass == 1 ]] && echo "all met" || echo "some missed")"
mkdir -p "$(dirname "$OUT")"
printf '{"floodSeconds":%s,"idle":{"pingP99Ms":"%s","pingLossPct":%s,"serverCpuPct":%s},"floods":[%s]}\n' \
  "$FLOOD_S" "$idle_p99" "$idle_loss" "$idle_cpu" "$json_floods" >"$OUT"
exit "$failed"
