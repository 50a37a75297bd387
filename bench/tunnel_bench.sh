#!/usr/bin/env bash
# tunnel_bench.sh: end-to-end figures of the tunnel in the network-namespace
# lab (tests/e2e/lab.sh), each beside a baseline measured in the same run:
#
#   1 single path   TCP through kestrune vs wireguard-go vs the bare veth,
#                   with CPU seconds per GB of both ends; the tunnel with its
#                   sending as shipped, with the device switch, and with both
#                   ends' paced queue and delay evening off
#   2 bonded TCP    links 40/20/10 Mbit/s, delays 10/10/10, 10/40/80, 0/0/0 ms;
#                   bond and auto, both directions, vs kernel MPTCP and vs
#                   three independent TCP flows (one per link)
#   3 bonded UDP    at 95 % of the tunnel's ceiling: delivered share and loss,
#                   as shipped and with the paced sending off
#   4 latency       ping through the tunnel idle and under one cubic download
#                   (auto mode), per sending configuration, vs ping on the
#                   plain path under an MPTCP download
#   5 failover      cut of the fastest link during a download: gap until the
#                   goodput is back, whether the connection survived; vs MPTCP
#                   and vs the tunnel with its paced sending off
#   6 idle          resident memory and CPU share of a connected, idle client,
#                   vs an idle wireguard-go
#   7 sending       the paced queue and delay evening: one cubic, one bbr and
#                   four cubic connections, 30 s each, whole run and last 10 s,
#                   in every profile; downloads with the server's mechanisms
#                   on and off, uploads with the device switch on and off;
#                   vs MPTCP with the same loads
#   8 short flows   100 kB fetched on a fresh connection in (b), idle and
#                   beside a download, with the mechanisms on and off
#
# Prints one table per section, the goals with pass or miss, and a summary,
# and writes every figure to artifacts/bench/tunnel_bench.json. The script
# reports; it never fails on a figure. docs/bench.md explains how to read it.
#
#   sudo bash bench/tunnel_bench.sh                 # everything, about 80 min
#   QUICK=1 sudo bash bench/tunnel_bench.sh         # short runs: smoke check, about 20 min
#   SECTIONS=1,3,4,5,7,8 sudo bash bench/tunnel_bench.sh   # the sending's figures, about 60 min
#   SECTIONS=2,5 RUNS=5 DURATION=30 sudo bash bench/tunnel_bench.sh
#   SECTIONS=4,7,8 PROFILES=b SEND_RUNS=1 sudo bash bench/tunnel_bench.sh   # (b) only, about 20 min
#
# Every run and wait is bounded in time, so the whole run is too: the script
# prints its estimate first, and each `kestrune up` stops by itself after
# twice that. Needs root, the lab's tools (see docs/lab.md), iperf3,
# mptcpize, jq, ping, perl, wireguard-go and wg, curl and python3 (section
# 8), and the built programs kestrune, kestrune-server and linkemu (BUILD,
# default build/). It copies them first, so a rebuild during the run does not
# change what is measured. Programs without the paced sending's flags are
# measured as they are: the configurations that need a missing flag are
# skipped with a note. All traffic stays inside the lab's namespaces, and one
# lab is up at a time; lab_down (the EXIT trap) stops everything the run
# started.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
OUT=${OUT:-$ROOT/artifacts/bench/tunnel_bench.json}

# ---------------------------------------------------------------- settings --

RUNS=${RUNS:-3}                  # tunnel runs per profile, mode and direction
BASE_RUNS=${BASE_RUNS:-1}        # MPTCP and three-flow runs per profile and direction
DURATION=${DURATION:-20}         # seconds of each throughput run
SINGLE_DURATION=${SINGLE_DURATION:-10}  # seconds of each single-path run (unshaped: settles at once)
SINGLE_RUNS=${SINGLE_RUNS:-1}    # single-path runs per system and direction
SECTIONS=${SECTIONS:-1,2,3,4,5,6,7,8}
FO_DURATION=${FO_DURATION:-20}   # failover run
FO_CUT=${FO_CUT:-8}              # link 1 is cut when this much of the run is done
IDLE_SECONDS=${IDLE_SECONDS:-30}
IDLE_PINGS=${IDLE_PINGS:-200}    # pings of the idle latency probe
SEND_DURATION=${SEND_DURATION:-30}  # seconds of each run of section 7
SEND_RUNS=${SEND_RUNS:-2}        # tunnel runs per cell of section 7 (MPTCP: BASE_RUNS)
SEND_LAST=${SEND_LAST:-10}       # the last seconds of each run, reported on their own
SEND_LOADS=${SEND_LOADS:-cubic bbr 4cubic}  # [connections]congestion control
SEND_CONFIGS=${SEND_CONFIGS:-on paced off}  # see SEND_SERVER_FLAGS below
SHORT_REPS=${SHORT_REPS:-10}     # fetches per sample of section 8
if [[ ${QUICK:-0} == 1 ]]; then
  RUNS=1 BASE_RUNS=1 DURATION=5 SINGLE_DURATION=5 SINGLE_RUNS=1 FO_DURATION=10 FO_CUT=4 IDLE_SECONDS=10 IDLE_PINGS=40
  SEND_DURATION=10 SEND_RUNS=1 SEND_LAST=5 SHORT_REPS=5
fi

PING_INTERVAL=0.05
LATENCY_WARMUP=2                 # seconds of download before the loaded pings start
FO_WINDOW=5                      # 0.1 s intervals averaged when judging recovery (0.5 s)
FO_RECOVERED=0.9                 # recovered at this share of the remaining ceiling
REJOIN_WAIT=30                   # seconds to wait for a restored path to come back

RATES=(40 20 10)                 # Mbit/s, both directions
declare -A PROFILE_DELAYS=([a]="10 10 10" [b]="10 40 80" [c]="0 0 0")
read -r -a PROFILES_ALL <<<"${PROFILES:-a b c}"  # the profiles measured (sections 2 and 7)
LATENCY_PROFILE=b
LINK_SUM=70                      # Mbit/s, sum of RATES
RATES_JSON="[$(IFS=,; echo "${RATES[*]}")]"
FO_REMAINING=30                  # Mbit/s left after link 1 is cut

# Bytes per packet, for the ceilings (see docs/bench.md).
TUN_MTU=1420
TUN_OVERHEAD=76                  # bytes a tunnel packet gains on the wire
LINK_MTU=1500
ETH_HEADER=14                    # tbf counts the Ethernet header
TCP_HEADERS=52                   # IPv4 20 + TCP 20 + timestamp option 12
UDP_HEADERS=28                   # IPv4 20 + UDP 8
UDP_PAYLOAD=$((TUN_MTU - UDP_HEADERS))
UDP_OFFER_SHARE=0.95             # of the tunnel's (TCP) ceiling

SOCKET_BUFFER=$((4 << 20))       # UDP socket buffers given to wireguard-go

SERVER_PORTS=(51820 51821 51822) # kestrune-server: endpoint port, then extra ports
WG_PORT=51900
PORT_TUN=5201                    # iperf3 through the tunnel
PORT_FLOW0=5210                  # iperf3 plain, one per link: 5211..5213
PORT_MPTCP=5301
PORT_WG=5221
KC_API=127.0.0.1:7777
WG_NET=10.78.0
TUN_SERVER_IP=10.77.0.1

# The sending configurations of sections 1, 3, 4, 5, 7 and 8: how the server
# runs, and whether the device switch is given.
#   on     as shipped: the server's paced queue and delay evening (its
#          default), the device's plain sending (its default)
#   paced  both on: `kestrune up -paced` against the default server
#   off    both off: `kestrune-server run -no-send-queue -no-even-delays`
#   queue  the server's queue without delay evening (-no-even-delays)
declare -A SEND_SERVER_FLAGS=([on]="" [paced]="" [off]="-no-send-queue -no-even-delays" [queue]="-no-even-delays")
declare -A SEND_DEVICE_PACED=([on]=0 [paced]=1 [off]=0 [queue]=0)
# Section 7's directions per configuration: the server's sending carries the
# downloads, the device's the uploads. Each row's baseline configuration is
# the one that differs only in the mechanisms of the sending end.
declare -A SEND_DIRS=([on]="down up" [paced]="up" [off]="down" [queue]="down")
declare -A SEND_BASE_DOWN=([on]=off [paced]=off [queue]=off)
declare -A SEND_BASE_UP=([paced]=on)

SHORT_BYTES=100000               # section 8: the file fetched
SHORT_PORT=8080                  # its HTTP server, on the tunnel's server address
SHORT_GAP=1                      # seconds from one fetch's start to the next
SHORT_WARMUP=3                   # seconds of download before the loaded fetches
SHORT_TIMEOUT=10                 # a fetch that takes longer counts as failed

# The goals the figures are held against (see docs/bench.md).
GOAL_BBR_B=0.90                  # (b), one bbr connection: share of the tunnel's ceiling
GOAL_CUBIC_B=0.85                # (b), one cubic connection, whole run
GOAL_CUBIC_B_LAST=0.92           # ... and its last SEND_LAST seconds
GOAL_PARALLEL=0.95               # four connections, every profile
GOAL_VS_MPTCP=0.97               # (a) and (c): ceiling share against MPTCP's
GOAL_SPREAD=0.02                 # (a) and (c): (max - min) / mean over the runs
GOAL_PING_P50_MS=10              # (b), loaded minus idle
GOAL_PING_P99_MS=25
GOAL_SHORT=1.25                  # short flows: time against the mechanisms off
GOAL_SINGLE_CPU=1.15             # single path: CPU per GB against the mechanisms off
GOAL_UDP_LOSS_PCT=0.5
GOAL_FO_SLACK_S=0.1              # failover gap against the mechanisms off: one interval

# ------------------------------------------------------------- helpers ------

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
die() { log "error: $*"; exit 1; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
has_section() { [[ ,$SECTIONS, == *,$1,* ]]; }

HZ=$(getconf CLK_TCK)

# cpu_ticks PID -> utime+stime in clock ticks (0 when gone).
cpu_ticks() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  echo $((fields[11] + fields[12]))
}

# wakeups PID -> context switches of all the process's threads so far (each
# one a wake-up or a preemption): unlike the CPU share, a count that does not
# depend on how busy the host is.
wakeups() {
  awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }' /proc/"$1"/task/*/status 2>/dev/null || echo 0
}

# proc_kb PID FIELD -> VmRSS/VmHWM in kB.
proc_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

alive() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

# stop_pid PID [SECONDS]: SIGTERM, then SIGKILL. Only for PIDs this run started.
stop_pid() {
  local pid=$1 wait_s=${2:-5} i
  [[ -n $pid ]] || return 0
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < wait_s * 20; i++)); do
    alive "$pid" || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null
  return 0
}

# wait_listen NS PORT: until a TCP socket listens on PORT in NS (3 s).
wait_listen() {
  local i
  for ((i = 0; i < 60; i++)); do
    [[ -n $(ip netns exec "$1" ss -Hltn "sport = :$2" 2>/dev/null) ]] && return 0
    sleep 0.05
  done
  return 1
}

# link_bytes -> "rx1 tx1 rx2 tx2 ..." of the client's lab interfaces.
link_bytes() {
  local n out=""
  for ((n = 1; n <= LAB_LINKS; n++)); do
    out+="$(ip netns exec "$LAB_NS_C" cat "/sys/class/net/l$n/statistics/rx_bytes" \
      "/sys/class/net/l$n/statistics/tx_bytes" 2>/dev/null | tr '\n' ' ')"
  done
  echo "$out"
}

# link_json BEFORE AFTER SECONDS DIR -> JSON array of wire Mbit/s per link in
# the data direction (down: received by the client, up: sent).
link_json() {
  awk -v a="$1" -v b="$2" -v s="$3" -v d="$4" 'BEGIN {
    n = split(a, x, " "); split(b, y, " "); printf "["
    for (i = 1; i <= n; i += 2) {
      k = (d == "down") ? i : i + 1
      printf "%s%.3f", (i > 1 ? "," : ""), (y[k] - x[k]) * 8 / s / 1e6
    }
    printf "]" }'
}

# percentiles FILE -> "count p50 p99 max" of the numbers in FILE (nearest rank).
percentiles() {
  sort -n "$1" | awk '{ v[NR] = $1 } END {
    if (!NR) { print "0 null null null"; exit }
    i50 = int(NR * 0.50 + 0.999999); i99 = int(NR * 0.99 + 0.999999)
    if (i50 < 1) i50 = 1; if (i99 < 1) i99 = 1
    printf "%d %s %s %s\n", NR, v[i50], v[i99], v[NR] }'
}

# mptcp_joins -> MP_JOIN SYN/ACKs the client has received (subflows that joined).
mptcp_joins() {
  ip netns exec "$LAB_NS_C" cat /proc/net/netstat 2>/dev/null | awk '
    $1 == "MPTcpExt:" && !h { for (i = 2; i <= NF; i++) if ($i == "MPJoinSynAckRx") k = i; h = 1; next }
    $1 == "MPTcpExt:" && h && k { print $k }'
}

# rec JSON: appends one measurement to the results.
rec() { jq -c . <<<"$1" >>"$WORK/runs.jsonl" || log "bad record: $1"; }

# note TEXT: something odd that the summary lists.
note() {
  log "NOTE: $*"
  jq -nc --arg t "$*" --arg at "$(date +%T)" --arg sec "${CUR_SECTION:-}" \
    '{text: $t, at: $at, section: $sec}' >>"$WORK/notes.jsonl"
}

# The TCP congestion control the lab's connections get: namespaces start with
# the host's default. It shapes how one connection fills paths of unequal delay.
tcp_cc() { sysctl -n net.ipv4.tcp_congestion_control 2>/dev/null || echo unknown; }
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }

# ---------------------------------------------------- binaries and tools --

# Waits until the programs exist and have not changed for 5 s (someone may be
# rebuilding), then copies them.
snapshot_binaries() {
  local files=("$BUILD/cli/kestrune" "$BUILD/server/kestrune-server" "$BUILD/tools/linkemu")
  local tries f sum1 sum2
  for ((tries = 0; tries < 20; tries++)); do
    sum1=$(stat -c '%n %s %Y' "${files[@]}" 2>/dev/null)
    if [[ $(wc -l <<<"$sum1") == 3 ]]; then
      sleep 5
      sum2=$(stat -c '%n %s %Y' "${files[@]}" 2>/dev/null)
      if [[ $sum1 == "$sum2" ]]; then
        mkdir -p "$WORK/bin"
        for f in "${files[@]}"; do cp "$f" "$WORK/bin/" || continue 2; done
        KC=$WORK/bin/kestrune KS=$WORK/bin/kestrune-server
        export LAB_LINKEMU=$WORK/bin/linkemu
        "$KS" version >/dev/null 2>&1 && return 0
      fi
    fi
    log "waiting for the programs in $BUILD (missing or being rebuilt)"
    sleep 30
  done
  die "the programs in $BUILD did not settle"
}

# detect_sending: which of the paced sending's flags the copied programs
# know. Programs from before them are measured as they are.
detect_sending() {
  KS_HAS_SEND_FLAGS=0 KC_HAS_PACED=0
  "$KS" run -h 2>&1 | grep -q -- '-no-send-queue' && KS_HAS_SEND_FLAGS=1
  "$KC" up -h 2>&1 | grep -q -- '-paced' && KC_HAS_PACED=1
  local cfg
  for cfg in $SEND_CONFIGS; do
    [[ -n ${SEND_DEVICE_PACED[$cfg]:-} ]] || die "SEND_CONFIGS: unknown configuration \"$cfg\""
    send_available "$cfg" ||
      note "sending configuration $cfg is skipped: these programs have no$([[ -n ${SEND_SERVER_FLAGS[$cfg]} ]] && echo " kestrune-server run ${SEND_SERVER_FLAGS[$cfg]}")$( ((SEND_DEVICE_PACED[$cfg])) && echo " kestrune up -paced")"
  done
  return 0
}

# send_available CONFIG: the programs have what CONFIG needs, and it was asked for.
send_available() {
  [[ " $SEND_CONFIGS " == *" $1 "* ]] || return 1
  [[ -z ${SEND_SERVER_FLAGS[$1]} ]] || ((KS_HAS_SEND_FLAGS)) || return 1
  ((!SEND_DEVICE_PACED[$1])) || ((KC_HAS_PACED)) || return 1
}

binaries_json() {
  local f out="{"
  for f in "$BUILD/cli/kestrune" "$BUILD/server/kestrune-server" "$BUILD/tools/linkemu"; do
    out+="\"$(basename "$f")\":{\"path\":\"$f\",\"modified\":\"$(date -u -r "$f" +%FT%TZ)\",\"sha256\":\"$(sha256sum "$WORK/bin/$(basename "$f")" | cut -c1-16)\"},"
  done
  echo "${out%,}}"
}

check_tools() {
  local c missing=()
  [[ $(id -u) == 0 ]] || die "needs root"
  for c in ip tc iptables-nft ethtool flock iperf3 jq ping perl awk mptcpize sha256sum; do
    command -v "$c" >/dev/null || missing+=("$c")
  done
  if has_section 1 || has_section 6; then
    for c in wireguard-go wg; do command -v "$c" >/dev/null || missing+=("$c"); done
  fi
  if has_section 8; then
    for c in curl python3; do command -v "$c" >/dev/null || missing+=("$c"); done
  fi
  ((${#missing[@]} == 0)) || die "missing: ${missing[*]} (wireguard-go and wg: apt-get install --no-install-recommends wireguard-go wireguard-tools)"
}

# ------------------------------------------------------------- the tunnel --

KC_PID="" KS_PID="" KC_MODE="" KC_PACED=0 KC_UPLOG_MARK=0 KS_FLAGS=""

# kc_setup PORTS: kestrune-server (its default sending) in the server
# namespace, the device imported in the client's.
kc_setup() {
  local ports=$1 link
  "$KS" init -state "$LAB_DIR/srv" -endpoint "$LAB_SERVER_IP:${SERVER_PORTS[0]}" \
    ${ports:+-ports "$ports"} -mtu "$TUN_MTU" >>"$LAB_DIR/setup.log" 2>&1 || return 1
  link=$("$KS" add -state "$LAB_DIR/srv" bench 2>>"$LAB_DIR/setup.log") || return 1
  : >"$LAB_DIR/server.log"
  ks_start || return 1
  lab_exec_client "$KC" import "$link" -config "$LAB_DIR/c.json" >>"$LAB_DIR/setup.log" 2>&1
}

# ks_start [FLAGS...]: `kestrune-server run` with FLAGS, until its tunnel address is up.
ks_start() {
  local i
  echo "=== $(date +%T) bench: run $*" >>"$LAB_DIR/server.log"
  lab_bg_server "$KS" run -state "$LAB_DIR/srv" "$@" >>"$LAB_DIR/server.log" 2>&1
  KS_PID=$LAB_BG_PID KS_FLAGS="$*"
  for ((i = 0; i < 100; i++)); do
    ip -n "$LAB_NS_S" -br addr show dev kestrune0 2>/dev/null | grep -q "$TUN_SERVER_IP" && return 0
    alive "$KS_PID" || break
    sleep 0.1
  done
  tail -n 20 "$LAB_DIR/server.log" >&2
  return 1
}

# ks_use [FLAGS...]: the server runs with FLAGS, restarted (after the client
# is stopped) when it runs with others.
ks_use() {
  [[ $* == "$KS_FLAGS" ]] && alive "${KS_PID:-0}" && return 0
  local i
  kc_stop
  stop_pid "$KS_PID" 10
  wait "$KS_PID" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    ip -n "$LAB_NS_S" link show kestrune0 >/dev/null 2>&1 || break
    sleep 0.05
  done
  log "kestrune-server run $*"
  ks_start "$@"
}

# send_use CONFIG: server and an auto client as the sending configuration
# CONFIG asks for.
send_use() {
  local cfg=$1 flags=()
  read -r -a flags <<<"${SEND_SERVER_FLAGS[$cfg]}"
  ks_use "${flags[@]}" || { note "kestrune-server did not start with \"${flags[*]}\""; return 1; }
  if [[ -n $KC_PID && $KC_MODE == auto && $KC_PACED == "${SEND_DEVICE_PACED[$cfg]}" ]] && alive "$KC_PID"; then
    return 0
  fi
  kc_stop
  kc_start auto "${SEND_DEVICE_PACED[$cfg]}"
}

kc_status() { lab_exec_client timeout 5 "$KC" status -api "$KC_API" 2>/dev/null; }

# kc_alive_paths -> how many paths the client reports alive.
kc_alive_paths() {
  kc_status | jq -r '[.session.paths[]? | select(.alive)] | length' 2>/dev/null || echo 0
}

# kc_start MODE [PACED]: starts `kestrune up` (with -paced when PACED is 1)
# and waits until every link has a live path.
kc_start() {
  local mode=$1 paced=${2:-0} i t0 st n switch=()
  ((paced)) && switch=(-paced)
  t0=$(now)
  echo "=== $(date +%T) bench: up -mode $mode ${switch[*]}" >>"$LAB_DIR/up.log"
  lab_bg_client "$KC" up -config "$LAB_DIR/c.json" -mode "$mode" "${switch[@]}" -api "$KC_API" \
    -for "${KC_LIFETIME}s" >>"$LAB_DIR/up.log" 2>&1
  KC_PID=$LAB_BG_PID KC_MODE=$mode KC_PACED=$paced
  for ((i = 0; i < 300; i++)); do
    st=$(kc_status)
    n=$(jq -r 'if .state == "connected" then [.session.paths[]? | select(.alive)] | length else 0 end' \
      <<<"$st" 2>/dev/null)
    [[ ${n:-0} -ge $LAB_LINKS ]] && break
    alive "$KC_PID" || break
    sleep 0.1
  done
  if [[ ${n:-0} -lt $LAB_LINKS ]]; then
    note "kestrune up -mode $mode: only ${n:-0} of $LAB_LINKS paths alive after 30 s (see up.log)"
    tail -n 5 "$LAB_DIR/up.log" >&2
    alive "$KC_PID" || return 1
  fi
  KC_CONNECT_S=$(calc "$(now) - $t0")
  uplog_events  # the start-up lines are expected
  # A new session that replaces the old one: the server never got the close
  # the previous client sent when it stopped.
  local replaced
  replaced=$(grep -c 'replacing session' "$LAB_DIR/server.log" 2>/dev/null)
  if ((${replaced:-0} > ${KS_REPLACED:-0})); then
    note "kestrune-server replaced the previous session when -mode $mode connected: the stopped client's close did not arrive"
  fi
  KS_REPLACED=${replaced:-0}
  log "kestrune up -mode $mode: ${n:-0} paths alive after $(printf '%.1f' "$KC_CONNECT_S") s"
  sleep 1  # the paths' first estimates
  return 0
}

# kc_stop: stops the client and checks that it cleaned up.
kc_stop() {
  [[ -n $KC_PID ]] || return 0
  if ! alive "$KC_PID"; then
    note "kestrune client (mode $KC_MODE) had exited before it was stopped"
  fi
  stop_pid "$KC_PID" 10
  wait "$KC_PID" 2>/dev/null
  local rc=$?
  ((rc == 0 || rc == 143)) || note "kestrune up -mode $KC_MODE exited with status $rc"
  echo "=== $(date +%T) bench: stopped (status $rc)" >>"$LAB_DIR/up.log"
  local left
  left=$(ip -n "$LAB_NS_C" route show "$LAB_SERVER_IP" proto static 2>/dev/null)
  [[ -z $left ]] || note "routes left in the client after kestrune up stopped: $left"
  KC_PID=""
}

# kc_check: the client and server still run.
kc_check() {
  [[ -n $KC_PID ]] && ! alive "$KC_PID" && {
    note "kestrune client died (mode $KC_MODE); last lines: $(tail -n 3 "$LAB_DIR/up.log" | tr '\n' '|')"
    KC_PID=""
    return 1
  }
  [[ -n $KS_PID ]] && ! alive "$KS_PID" && {
    note "kestrune-server died; last lines: $(tail -n 3 "$LAB_DIR/server.log" | tr '\n' '|')"
    return 1
  }
  return 0
}

# kc_ensure: restarts a client that died, so later runs still measure.
kc_ensure() {
  kc_check && return 0
  [[ -n $KC_MODE ]] || return 1
  alive "${KS_PID:-0}" || return 1
  log "restarting kestrune up -mode $KC_MODE"
  kc_start "$KC_MODE" "$KC_PACED"
}

# status_delta BEFORE AFTER -> the session's counters over a run.
status_delta() {
  jq -nc --argjson a "${1:-null}" --argjson b "${2:-null}" '
    def d(f): if ($a == null or $b == null) then null else (($b | f) // 0) - (($a | f) // 0) end;
    {reorderSkipped: d(.session.reorderSkipped), reorderLate: d(.session.reorderLate),
     duplicates: d(.session.duplicates), dropped: d(.session.dropped),
     lateMaxMs: ($b.session.lateMaxMs // null), reorderMs: ($b.session.reorderMs // null),
     session_changed: (($a.session.session // 0) != ($b.session.session // 0)),
     paths: [($b.session.paths // [])[] as $p
             | (($a.session.paths // []) | map(select(.id == $p.id)) | .[0]) as $q
             | {name: $p.name, alive: $p.alive, rttMs: $p.rttMs, loss: $p.loss,
                capacityBps: $p.capacityBps, startup: $p.startup,
                txBytes: ($p.txBytes - ($q.txBytes // 0)), rxBytes: ($p.rxBytes - ($q.rxBytes // 0))}]}' \
    2>/dev/null || echo null
}

# uplog_events: sets UPLOG_EVENTS to the lines of up.log since the last call,
# leaving out the console line printed every 2 s.
uplog_events() {
  local total
  total=$(wc -l <"$LAB_DIR/up.log")
  UPLOG_EVENTS=$(tail -n +"$((KC_UPLOG_MARK + 1))" "$LAB_DIR/up.log" | head -n $((total - KC_UPLOG_MARK)) |
    grep -v -E '^[0-9:]+ down [0-9.]+ Mb/s|^=== ' || true)
  KC_UPLOG_MARK=$total
}

# ------------------------------------------------------------ wireguard-go --

WGC_PID="" WGS_PID="" WG_NAME_C="" WG_NAME_S=""

# wg_setup ENDPOINT_IP: a wireguard-go pair, client WG_NET.2, server WG_NET.1,
# MTU as the tunnel's. Interface names are unique per run: wireguard-go keeps
# its control sockets in /var/run/wireguard, shared by all namespaces.
wg_setup() {
  local i id=$((LAB_ID % 100000))
  WG_NAME_C="tbwg${id}c" WG_NAME_S="tbwg${id}s"
  (umask 077
    wg genkey >"$LAB_DIR/wgc.key" && wg pubkey <"$LAB_DIR/wgc.key" >"$LAB_DIR/wgc.pub" &&
      wg genkey >"$LAB_DIR/wgs.key" && wg pubkey <"$LAB_DIR/wgs.key" >"$LAB_DIR/wgs.pub") || return 1
  lab_bg_client env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$WG_NAME_C" >"$LAB_DIR/wgc.log" 2>&1
  WGC_PID=$LAB_BG_PID
  lab_bg_server env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$WG_NAME_S" >"$LAB_DIR/wgs.log" 2>&1
  WGS_PID=$LAB_BG_PID
  for ((i = 0; i < 100; i++)); do
    [[ -S /var/run/wireguard/$WG_NAME_C.sock && -S /var/run/wireguard/$WG_NAME_S.sock ]] && break
    sleep 0.05
  done
  lab_exec_client wg set "$WG_NAME_C" private-key "$LAB_DIR/wgc.key" listen-port "$WG_PORT" \
    peer "$(cat "$LAB_DIR/wgs.pub")" endpoint "$1:$WG_PORT" allowed-ips "$WG_NET.0/24" || return 1
  lab_exec_server wg set "$WG_NAME_S" private-key "$LAB_DIR/wgs.key" listen-port "$WG_PORT" \
    peer "$(cat "$LAB_DIR/wgc.pub")" allowed-ips "$WG_NET.2/32" || return 1
  lab_exec_client ip addr add "$WG_NET.2/24" dev "$WG_NAME_C" &&
    lab_exec_client ip link set "$WG_NAME_C" mtu "$TUN_MTU" up &&
    lab_exec_server ip addr add "$WG_NET.1/24" dev "$WG_NAME_S" &&
    lab_exec_server ip link set "$WG_NAME_S" mtu "$TUN_MTU" up || return 1
  sleep 0.3
  WG_BUF_SET="$(wg_force_buffers "$WGC_PID")/$(wg_force_buffers "$WGS_PID")"
  lab_exec_client ping -n -c 3 -i 0.2 -W 2 "$WG_NET.1" >/dev/null 2>&1 ||
    { note "wireguard-go: no ping through the tunnel"; return 1; }
}

# wg_force_buffers PID -> how many UDP sockets of PID got SOCKET_BUFFER.
# The packaged wireguard-go does not size its sockets, so they get
# net.core.rmem_default (208 KiB), which a namespace other than the initial
# one cannot change. The buffers are set from here instead, on a duplicate of
# each UDP socket taken with pidfd_getfd (x86_64 syscalls 434 and 438).
wg_force_buffers() {
  perl -MSocket -e '
    my ($pid, $bytes) = @ARGV; my %udp; my $n = 0;
    for my $f ("/proc/$pid/net/udp", "/proc/$pid/net/udp6") {
      open(my $h, "<", $f) or next; <$h>;
      while (<$h>) { my @x = split; $udp{$x[9]} = 1 }
    }
    my $pidfd = syscall(434, $pid + 0, 0); die "pidfd_open: $!\n" if $pidfd < 0;
    opendir(my $d, "/proc/$pid/fd") or die;
    for my $fd (readdir $d) {
      next unless $fd =~ /^\d+$/;
      my $l = readlink("/proc/$pid/fd/$fd") // next;
      next unless $l =~ /^socket:\[(\d+)\]$/ && $udp{$1};
      my $dup = syscall(438, $pidfd, $fd + 0, 0); next if $dup < 0;
      open(my $s, "+<&=", $dup) or next;
      setsockopt($s, SOL_SOCKET, 33, pack("i", $bytes)) or next;  # SO_RCVBUFFORCE
      setsockopt($s, SOL_SOCKET, 32, pack("i", $bytes)) or next;  # SO_SNDBUFFORCE
      close $s; $n++;
    }
    print "$n\n";' "$1" "$SOCKET_BUFFER" 2>/dev/null || echo 0
}

# sock_buffers NS PORT -> "rb/tb" bytes of the UDP socket on PORT, as ss shows it.
sock_buffers() {
  ip netns exec "$1" ss -Huanm "sport = :$2" 2>/dev/null |
    grep -o 'rb[0-9]*,t[0-9]*,tb[0-9]*' | head -n 1 | sed -E 's/rb([0-9]+),t[0-9]+,tb([0-9]+)/\1\/\2/'
}

# ---------------------------------------------------------------- iperf3 --

# iperf_server NS-SIDE WRAP ADDR PORT: a one-test iperf3 server; PID in SRV_PID.
iperf_server() {
  local wrap=()
  [[ $1 == mptcp ]] && wrap=(mptcpize run)
  # -J: the client's --get-server-output then carries the receiver's intervals.
  lab_bg_server "${wrap[@]}" iperf3 -s -1 -J -B "$2" -p "$3" >>"$WORK/iperf_server.log" 2>&1
  SRV_PID=$LAB_BG_PID
  wait_listen "$LAB_NS_S" "$3" || { log "iperf3 server on $2:$3 did not start"; return 1; }
}

# iperf_client OUT WRAP ADDR PORT SECONDS ARGS...: one JSON test from the client.
iperf_client() {
  local out=$1 wrap=() addr=$3 port=$4 secs=$5
  [[ $2 == mptcp ]] && wrap=(mptcpize run)
  shift 5
  lab_exec_client timeout $((secs + 25)) "${wrap[@]}" iperf3 -c "$addr" -p "$port" -t "$secs" \
    --connect-timeout 5000 -J --get-server-output "$@" >"$out" 2>"$out.err"
}

# iperf_summary FILE DIR -> JSON: receiver goodput over the whole run and over
# its last SEND_LAST seconds (when the run lasted twice that), bytes,
# retransmits, error, the congestion control of both ends, CPU seconds of
# both iperf3s, and the receiver's per-second intervals.
iperf_summary() {
  jq -c --arg dir "$2" --argjson last "$SEND_LAST" '
    def recv_sums:
      if $dir == "down" then [.intervals[]?.sum] else [.server_output_json.intervals[]?.sum] end;
    (.end.sum_received.seconds // .end.sum.seconds // 0) as $s
    | (recv_sums | map(select((.seconds // 0) > 0))) as $iv
    | ($iv | if length > 0 then .[-1].end else 0 end) as $fin
    | ($iv | map(select(.start >= $fin - $last - 0.05))) as $tail
    | {mbit: (if .error then null else (.end.sum_received.bits_per_second // null) / 1e6 end),
       last_mbit: (if .error or ($tail | length) == 0 or $fin < 2 * $last then null
                   else ($tail | map(.bytes) | add) * 8 / ($tail | map(.seconds) | add) / 1e6 end),
       bytes: (.end.sum_received.bytes // null), seconds: $s,
       retransmits: (.end.sum_sent.retransmits // null),
       error: (.error // null),
       cc: "\(.end.sender_tcp_congestion // "-")/\(.end.receiver_tcp_congestion // "-")",
       iperf_cpu_client_s: ((.end.cpu_utilization_percent.host_total // 0) / 100 * $s),
       iperf_cpu_server_s: ((.end.cpu_utilization_percent.remote_total // 0) / 100 * $s),
       intervals_mbit: ($iv | map(.bits_per_second / 1e6 * 1000 | floor / 1000))}' "$1" 2>/dev/null ||
    jq -nc --arg e "$(head -c 300 "$1.err" 2>/dev/null; head -c 200 "$1" 2>/dev/null)" \
      '{mbit: null, error: ("no iperf3 result: " + $e)}'
}

# ------------------------------------------------------ the measurements --

# tcp_run PROFILE SYSTEM DIR RUN [SECTION SECONDS TAGS [IPERF3 ARGS...]]: one
# bonded TCP run; appends its record to SECTION (default tcp, DURATION s),
# with the fields of the JSON object TAGS. SYSTEM: kestrune-bond,
# kestrune-auto, mptcp, flows.
tcp_run() {
  local profile=$1 system=$2 dir=$3 run=$4 section=${5:-tcp} secs_run=${6:-$DURATION} tags=${7:-'{}'}
  local rflag=() f n t0 t1 lb0 lb1 res key
  local c0=0 s0=0 c1=0 s1=0 st0=null st1=null mp0="" mp1="" subflows=null
  if (($# > 7)); then shift 7; else shift $#; fi
  [[ $dir == down ]] && rflag=(-R)
  rflag+=("$@")
  key=$(jq -r '[.[] | tostring | select(. != "-")] | map(. + "-") | add // ""' <<<"$tags")
  f="$WORK/iperf/$CUR_LAB-$section-$key$system-$dir-$run.json"
  if [[ $system == kestrune-* ]]; then
    kc_ensure || return 1
    st0=$(kc_status) c0=$(cpu_ticks "$KC_PID") s0=$(cpu_ticks "$KS_PID")
  fi
  [[ $system == mptcp ]] && mp0=$(mptcp_joins)
  lb0=$(link_bytes) t0=$(now)
  case $system in
    kestrune-*)
      iperf_server tunnel "$TUN_SERVER_IP" "$PORT_TUN" &&
        iperf_client "$f" plain "$TUN_SERVER_IP" "$PORT_TUN" "$secs_run" "${rflag[@]}"
      stop_pid "$SRV_PID" 2
      res=$(iperf_summary "$f" "$dir")
      ;;
    mptcp)
      iperf_server mptcp "$LAB_SERVER_IP" "$PORT_MPTCP" && {
        (sleep "$(calc "$secs_run / 2")"
          lab_exec_client ss -Htn state established "dport = :$PORT_MPTCP" 2>/dev/null |
            awk '{ split($4, a, /[%:]/); print a[1] }' | sort -u | wc -l >"$f.subflows") &
        local sampler=$!
        iperf_client "$f" mptcp "$LAB_SERVER_IP" "$PORT_MPTCP" "$secs_run" "${rflag[@]}"
        wait "$sampler" 2>/dev/null
      }
      stop_pid "$SRV_PID" 2
      res=$(iperf_summary "$f" "$dir")
      ;;
    flows)
      local pids=() srvs=() parts=()
      for ((n = 1; n <= LAB_LINKS; n++)); do
        iperf_server plain "$LAB_SERVER_IP" $((PORT_FLOW0 + n)) && srvs+=("$SRV_PID")
      done
      for ((n = 1; n <= LAB_LINKS; n++)); do
        iperf_client "$f.$n" plain "$LAB_SERVER_IP" $((PORT_FLOW0 + n)) "$secs_run" \
          -B "$(lab_client_ip "$n")" "${rflag[@]}" &
        pids+=($!)
      done
      for n in "${pids[@]}"; do wait "$n"; done
      for n in "${srvs[@]}"; do stop_pid "$n" 2; done
      for ((n = 1; n <= LAB_LINKS; n++)); do parts+=("$(iperf_summary "$f.$n" "$dir")"); done
      res=$(printf '%s\n' "${parts[@]}" | jq -sc '
        {mbit: (if any(.[]; .mbit == null) then null else (map(.mbit) | add) end),
         bytes: (map(.bytes // 0) | add), seconds: (map(.seconds // 0) | max),
         retransmits: (map(.retransmits // 0) | add),
         error: ([.[] | .error | select(. != null)] | if length > 0 then join("; ") else null end),
         iperf_cpu_client_s: (map(.iperf_cpu_client_s // 0) | add),
         iperf_cpu_server_s: (map(.iperf_cpu_server_s // 0) | add),
         per_flow_mbit: map(.mbit),
         intervals_mbit: ([.[].intervals_mbit] | transpose | map(map(. // 0) | add))}')
      ;;
  esac
  t1=$(now) lb1=$(link_bytes)
  # Rates over iperf3's own test time: set-up and teardown carry next to nothing.
  local secs extra="{}"
  secs=$(jq -r 'if (.seconds // 0) > 0 then .seconds else empty end' <<<"$res")
  [[ -n $secs ]] || secs=$(calc "$t1 - $t0")
  if [[ $system == kestrune-* ]]; then
    c1=$(cpu_ticks "$KC_PID") s1=$(cpu_ticks "$KS_PID") st1=$(kc_status)
    extra=$(jq -nc --argjson d "$(status_delta "$st0" "$st1")" \
      --argjson cc "$(calc "($c1 - $c0) / $HZ / $secs * 100")" \
      --argjson sc "$(calc "($s1 - $s0) / $HZ / $secs * 100")" \
      '{tunnel: $d, client_cpu_pct: $cc, server_cpu_pct: $sc}')
    uplog_events
    [[ -n $UPLOG_EVENTS ]] && note "up.log during $CUR_LAB $system $dir run $run: $(head -n 5 <<<"$UPLOG_EVENTS" | tr '\n' '|')"
    kc_check
  fi
  if [[ $system == mptcp ]]; then
    mp1=$(mptcp_joins)
    [[ -s $f.subflows ]] && subflows=$(cat "$f.subflows")
    extra=$(jq -nc --argjson j "$(((${mp1:-0}) - (${mp0:-0})))" --argjson sf "${subflows:-null}" \
      '{mptcp_joins: $j, subflow_links_midrun: $sf}')
  fi
  rec "$(jq -nc --arg p "$profile" --arg sys "$system" --arg dir "$dir" --argjson run "$run" \
    --argjson r "$res" --argjson links "$(link_json "$lb0" "$lb1" "$secs" "$dir")" \
    --argjson x "$extra" --arg load "$(load_avg)" --arg sec "$section" --argjson tags "$tags" \
    '{section: $sec, profile: $p, system: $sys, dir: $dir, run: $run} + $tags
     + {link_mbit: $links, loadavg: $load} + $r + $x')"
  local m
  m=$(jq -r '.mbit // "FAILED"' <<<"$res")
  [[ $m == FAILED ]] && note "$CUR_LAB $key$system $dir run $run failed: $(jq -r '.error' <<<"$res")"
  log "  $CUR_LAB $key$system $dir run $run: $([[ $m == FAILED ]] && echo FAILED || printf '%.1f' "$m") Mbit/s$(jq -r 'if .last_mbit then ", last \(.last_mbit * 10 | round / 10)" else "" end' <<<"$res")"
}

# udp_run PROFILE DIR [CONFIG]: iperf3 -u through the tunnel at 95 % of its
# ceiling, in the sending configuration CONFIG (default on).
udp_run() {
  local profile=$1 dir=$2 cfg=${3:-on} rflag=() f offer
  [[ $dir == down ]] && rflag=(-R)
  offer=$(awk -v x="$(calc "$UDP_OFFER_SHARE * $TUN_SHARE * $LINK_SUM")" 'BEGIN { printf "%.2f", x }')
  f="$WORK/iperf/$CUR_LAB-udp-$cfg-$dir.json"
  kc_ensure || return 1
  local st0 st1 lb0 lb1 t0 t1
  st0=$(kc_status) lb0=$(link_bytes) t0=$(now)
  iperf_server tunnel "$TUN_SERVER_IP" "$PORT_TUN" &&
    iperf_client "$f" plain "$TUN_SERVER_IP" "$PORT_TUN" "$DURATION" -u -b "${offer}M" \
      -l "$UDP_PAYLOAD" "${rflag[@]}"
  stop_pid "$SRV_PID" 2
  t1=$(now) lb1=$(link_bytes) st1=$(kc_status)
  local res secs
  res=$(jq -c --argjson offer "$offer" '
    {offered_mbit: $offer,
     sent_mbit: ((.end.sum_sent.bits_per_second // null) | if . then . / 1e6 else null end),
     packets: (.end.sum_received.packets // .end.sum.packets // null),
     lost_packets: (.end.sum_received.lost_packets // .end.sum.lost_packets // null),
     lost_pct: (.end.sum_received.lost_percent // .end.sum.lost_percent // null),
     jitter_ms: (.end.sum_received.jitter_ms // .end.sum.jitter_ms // null),
     seconds: (.end.sum_received.seconds // .end.sum.seconds // null),
     error: (.error // null)}
    | .delivered_mbit = (if .packets and .seconds and .seconds > 0
                         then (.packets - .lost_packets) * '"$UDP_PAYLOAD"' * 8 / .seconds / 1e6 else null end)' \
    "$f" 2>/dev/null || echo '{"error": "no iperf3 result"}')
  secs=$(jq -r 'if (.seconds // 0) > 0 then .seconds else empty end' <<<"$res")
  [[ -n $secs ]] || secs=$(calc "$t1 - $t0")
  rec "$(jq -nc --arg p "$profile" --arg dir "$dir" --argjson r "$res" \
    --argjson links "$(link_json "$lb0" "$lb1" "$secs" "$dir")" \
    --argjson t "$(status_delta "$st0" "$st1")" --arg mode "$KC_MODE" --arg cfg "$cfg" \
    '{section: "udp", profile: $p, mode: $mode, send: $cfg, dir: $dir, link_mbit: $links, tunnel: $t} + $r')"
  log "  $CUR_LAB udp $cfg $dir: $(jq -r '"delivered \(.delivered_mbit // "-") of \(.offered_mbit) Mbit/s, loss \(.lost_pct // "-") %"' <<<"$res")"
  uplog_events
  [[ -n $UPLOG_EVENTS ]] && note "up.log during $CUR_LAB udp $dir: $(head -n 5 <<<"$UPLOG_EVENTS" | tr '\n' '|')"
}

# ping_probe OUT TARGET COUNT: the reply times (ms), one a line, in OUT;
# echoes "sent received".
ping_probe() {
  local out=$1 target=$2 count=$3 raw
  raw=$(lab_exec_client timeout $((count / 10 + 20)) ping -n -i "$PING_INTERVAL" -c "$count" -W 2 "$target" 2>&1)
  grep -o 'time=[0-9.]*' <<<"$raw" | cut -d= -f2 >"$out"
  awk '/packets transmitted/ { print $1, $4; found = 1 } END { if (!found) print 0, 0 }' <<<"$raw"
}

# latency_run PROFILE SYSTEM [CONFIG]: idle pings, then pings under one cubic
# download. kestrune: ping through the tunnel, with the sending configuration
# CONFIG (default on); mptcp: ping on the plain path (link 1).
latency_run() {
  local profile=$1 system=$2 cfg=${3:-on} target wrap addr port secs count f
  if [[ $system == mptcp ]]; then
    target=$LAB_SERVER_IP wrap=mptcp addr=$LAB_SERVER_IP port=$PORT_MPTCP
  else
    target=$TUN_SERVER_IP wrap=plain addr=$TUN_SERVER_IP port=$PORT_TUN
    kc_ensure || return 1
  fi
  secs=$DURATION
  ((secs < 8)) && secs=8
  count=$(((secs - LATENCY_WARMUP - 2) * 20))
  [[ $system == mptcp ]] && cfg=-
  f="$WORK/iperf/$CUR_LAB-latency-$system-$cfg"
  local idle_sr load_sr idle_p load_p res
  idle_sr=$(ping_probe "$f.idle" "$target" "$IDLE_PINGS")
  iperf_server "$wrap" "$addr" "$port" || return 1
  local lb0 lb1
  lb0=$(link_bytes)
  iperf_client "$f.json" "$wrap" "$addr" "$port" "$secs" -R -C cubic &
  local cpid=$!
  sleep "$LATENCY_WARMUP"
  load_sr=$(ping_probe "$f.load" "$target" "$count")
  wait "$cpid"
  lb1=$(link_bytes)
  stop_pid "$SRV_PID" 2
  idle_p=$(percentiles "$f.idle") load_p=$(percentiles "$f.load")
  res=$(iperf_summary "$f.json" down)
  local lsecs
  lsecs=$(jq -r 'if (.seconds // 0) > 0 then .seconds else empty end' <<<"$res")
  read -r is ir <<<"$idle_sr"
  read -r ls lr <<<"$load_sr"
  read -r _ ip50 ip99 imax <<<"$idle_p"
  read -r _ lp50 lp99 lmax <<<"$load_p"
  rec "$(jq -nc --arg p "$profile" --arg sys "$system" --arg target "$target" --arg cfg "$cfg" \
    --argjson is "$is" --argjson ir "$ir" --argjson ls "$ls" --argjson lr "$lr" \
    --argjson ip50 "$ip50" --argjson ip99 "$ip99" --argjson imax "$imax" \
    --argjson lp50 "$lp50" --argjson lp99 "$lp99" --argjson lmax "$lmax" \
    --argjson load "$(jq -c '{mbit, error}' <<<"$res")" \
    --argjson links "$(link_json "$lb0" "$lb1" "${lsecs:-$secs}" down)" \
    '{section: "latency", profile: $p, system: $sys, send: $cfg, target: $target,
      idle: {sent: $is, received: $ir, p50_ms: $ip50, p99_ms: $ip99, max_ms: $imax},
      loaded: {sent: $ls, received: $lr, p50_ms: $lp50, p99_ms: $lp99, max_ms: $lmax,
               download_mbit: $load.mbit, download_error: $load.error, link_mbit: $links}}')"
  log "  $CUR_LAB latency $system $cfg: idle p50 $ip50 p99 $ip99 ms; loaded p50 $lp50 p99 $lp99 ms ($ls sent, $lr back)"
  [[ $system != mptcp ]] && {
    uplog_events
    [[ -n $UPLOG_EVENTS ]] && note "up.log during $CUR_LAB latency: $(head -n 5 <<<"$UPLOG_EVENTS" | tr '\n' '|')"
  }
  return 0
}

# fetch_series OUT COUNT UNTIL: up to COUNT fetches of the short file through
# the tunnel, each on a new connection, one every SHORT_GAP s, none started
# after the time UNTIL (date +%s.%N); the times (ms) of the complete ones go
# to OUT, one a line. Echoes "tried failed".
fetch_series() {
  local out=$1 count=$2 until=$3 i t0 t size code line tried=0 failed=0 rest
  : >"$out"
  for ((i = 0; i < count; i++)); do
    t0=$(now)
    awk -v a="$t0" -v b="$until" 'BEGIN { exit !(a < b) }' || break
    tried=$((tried + 1))
    # time_total: from the start of the connection to the last byte, without curl's own start-up.
    line=$(lab_exec_client curl -s -o /dev/null --noproxy '*' --max-time "$SHORT_TIMEOUT" \
      -w '%{time_total} %{size_download} %{http_code}' "http://$TUN_SERVER_IP:$SHORT_PORT/short" 2>/dev/null)
    read -r t size code <<<"$line"
    if [[ $code == 200 && $size == "$SHORT_BYTES" ]]; then
      printf '%s\n' "$(calc "$t * 1000")" >>"$out"
    else
      failed=$((failed + 1))
    fi
    rest=$(calc "$t0 + $SHORT_GAP - $(now)")
    awk -v r="$rest" 'BEGIN { exit !(r > 0) }' && sleep "$rest"
  done
  echo "$tried $failed"
}

# short_run PROFILE CONFIG: SHORT_REPS fetches of SHORT_BYTES idle, then as
# many beside one cubic download, from a small HTTP server on the tunnel's
# server address; the sending configuration CONFIG runs.
short_run() {
  local profile=$1 cfg=$2 f www hpid py
  kc_ensure || return 1
  www="$LAB_DIR/www"
  mkdir -p "$www"
  head -c "$SHORT_BYTES" /dev/urandom >"$www/short"
  py=$(command -v /usr/bin/python3 || command -v python3)
  lab_bg_server "$py" -m http.server "$SHORT_PORT" --bind "$TUN_SERVER_IP" --directory "$www" \
    >>"$LAB_DIR/http.log" 2>&1
  hpid=$LAB_BG_PID
  wait_listen "$LAB_NS_S" "$SHORT_PORT" || {
    note "the HTTP server for short flows did not start (see http.log)"
    stop_pid "$hpid" 2
    return 1
  }
  f="$WORK/iperf/$CUR_LAB-short-$cfg"
  local idle_tf load_tf lsecs cpid
  idle_tf=$(fetch_series "$f.idle" "$SHORT_REPS" "$(calc "$(now) + $SHORT_REPS * $SHORT_TIMEOUT")")
  lsecs=$((SHORT_WARMUP + SHORT_REPS * SHORT_GAP + 5))
  if iperf_server tunnel "$TUN_SERVER_IP" "$PORT_TUN"; then
    iperf_client "$f.json" plain "$TUN_SERVER_IP" "$PORT_TUN" "$lsecs" -R -C cubic &
    cpid=$!
    sleep "$SHORT_WARMUP"
    load_tf=$(fetch_series "$f.load" "$SHORT_REPS" "$(calc "$(now) + $lsecs - $SHORT_WARMUP - 2")")
    wait "$cpid"
    stop_pid "$SRV_PID" 2
  else
    load_tf="0 0"
    : >"$f.load"
  fi
  stop_pid "$hpid" 2
  local res ip lp
  res=$(iperf_summary "$f.json" down)
  ip=$(percentiles "$f.idle") lp=$(percentiles "$f.load")
  read -r it ifl <<<"$idle_tf"
  read -r lt lfl <<<"$load_tf"
  read -r _ i50 _ imax <<<"$ip"
  read -r _ l50 _ lmax <<<"$lp"
  rec "$(jq -nc --arg p "$profile" --arg cfg "$cfg" --argjson bytes "$SHORT_BYTES" \
    --argjson it "$it" --argjson ifl "$ifl" --argjson i50 "$i50" --argjson imax "$imax" \
    --argjson lt "$lt" --argjson lfl "$lfl" --argjson l50 "$l50" --argjson lmax "$lmax" \
    --argjson load "$(jq -c '{mbit, error}' <<<"$res")" --arg la "$(load_avg)" \
    '{section: "short", profile: $p, send: $cfg, bytes: $bytes, loadavg: $la,
      idle: {tried: $it, failed: $ifl, median_ms: $i50, max_ms: $imax},
      loaded: {tried: $lt, failed: $lfl, median_ms: $l50, max_ms: $lmax,
               download_mbit: $load.mbit, download_error: $load.error}}')"
  log "  $CUR_LAB short flows $cfg: idle median $(fmt %.0f "$i50") ms ($ifl of $it failed); loaded median $(fmt %.0f "$l50") ms ($lfl of $lt failed)"
  uplog_events
  [[ -n $UPLOG_EVENTS ]] && note "up.log during $CUR_LAB short flows $cfg: $(head -n 5 <<<"$UPLOG_EVENTS" | tr '\n' '|')"
  return 0
}

# failover_run PROFILE SYSTEM: a download with 0.1 s intervals; link 1 is cut
# when iperf3 reports FO_CUT seconds, and restored after the run.
failover_run() {
  local profile=$1 system=$2 wrap addr port f share
  if [[ $system == mptcp ]]; then
    wrap=mptcp addr=$LAB_SERVER_IP port=$PORT_MPTCP share=$TCP_SHARE
  else
    wrap=plain addr=$TUN_SERVER_IP port=$PORT_TUN share=$TUN_SHARE
    kc_ensure || return 1
    uplog_events
  fi
  f="$WORK/iperf/$CUR_LAB-failover-$system.txt"
  : >"$f"
  local wrapcmd=()
  [[ $wrap == mptcp ]] && wrapcmd=(mptcpize run)
  iperf_server "$wrap" "$addr" "$port" || return 1
  {
    lab_exec_client timeout $((FO_DURATION + 25)) "${wrapcmd[@]}" iperf3 -c "$addr" -p "$port" -R \
      -t "$FO_DURATION" -i 0.1 -f m --forceflush --connect-timeout 5000 2>&1
    echo "EXIT $?"
  } | {
    cut=0
    cut_hundredths=$((FO_CUT * 100))
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$f"
      if ((!cut)) && [[ $line =~ ([0-9]+)\.([0-9]+)-([0-9]+)\.([0-9]+)[[:space:]]+sec ]] &&
        [[ $line != *sender* && $line != *receiver* ]]; then
        at="${BASH_REMATCH[3]}.${BASH_REMATCH[4]}"  # lab_set_link overwrites BASH_REMATCH
        end=$((10#${BASH_REMATCH[3]} * 100 + 10#${BASH_REMATCH[4]}))
        if ((end >= cut_hundredths)); then
          c0=$(now)
          lab_set_link 1 down
          c1=$(now)
          echo "CUT $at $(calc "$c1 - $c0")" >>"$f"
          cut=1
        fi
      fi
    done
  }
  stop_pid "$SRV_PID" 2
  local st_after="null" alive_after=null
  if [[ $system != mptcp ]]; then
    st_after=$(kc_status)
    alive_after=$(jq -c '[.session.paths[]? | {name, alive}]' <<<"${st_after:-null}" 2>/dev/null || echo null)
  fi
  lab_set_link 1 up
  # Recovery analysis of the receiver's 0.1 s intervals.
  local thr res
  thr=$(calc "$FO_RECOVERED * $FO_REMAINING * $share")
  res=$(awk -v thr="$thr" -v win="$FO_WINDOW" -v dur="$FO_DURATION" '
    /^CUT / { tc = $2 + $3; cutline = 1; next }
    /^EXIT / { code = $2; next }
    /error/ { err = err $0 " " }
    /sender|receiver/ { next }
    match($0, /[0-9]+\.[0-9]+-[0-9]+\.[0-9]+ +sec/) {
      split(substr($0, RSTART, RLENGTH), a, /[- ]+/)
      for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") { n++; s[n] = a[1]; e[n] = a[2]; m[n] = $(i - 1) }
    }
    END {
      if (!cutline) { printf "{\"error\": \"link was not cut (run too short?)\", \"exit\": %d}", code; exit }
      pre = 0; pn = 0
      for (i = 1; i <= n; i++) if (s[i] >= 1 && e[i] <= tc) { pre += m[i]; pn++ }
      gap = -1; dip = 1e9
      for (i = 1; i <= n; i++) {
        if (s[i] < tc - 0.001) continue
        if (i + win - 1 > n) break
        w = 0; for (j = i; j < i + win; j++) w += m[j]; w /= win
        if (w < dip) dip = w
        if (gap < 0 && w >= thr) { gap = s[i] - tc; rec = i }
      }
      post = 0; qn = 0
      for (i = 1; i <= n; i++) if (s[i] >= e[n] - 5 && s[i] >= tc) { post += m[i]; qn++ }
      after = 0; for (i = 1; i <= n; i++) if (s[i] >= tc) after += m[i]
      printf "{\"cut_at_s\": %.3f, \"threshold_mbit\": %.2f, \"before_mbit\": %s, \"gap_s\": %s, \"dip_mbit\": %s, \"last5s_mbit\": %s, \"intervals\": %d, \"end_s\": %s, \"exit\": %d, \"error\": %s, \"bytes_after_cut_mb\": %.2f}",
        tc, thr, (pn ? sprintf("%.2f", pre / pn) : "null"), (gap >= 0 ? sprintf("%.2f", gap) : "null"),
        (dip < 1e9 ? sprintf("%.2f", dip) : "null"), (qn ? sprintf("%.2f", post / qn) : "null"), n,
        (n ? e[n] : "null"), code, (err == "" ? "null" : "\"" substr(err, 1, 200) "\""), after * 0.1 / 8
    }' "$f")
  res=$(jq -c '. + {survived: (.exit == 0 and .error == null and (.end_s // 0) >= '"$FO_DURATION"' - 0.5 and (.last5s_mbit // 0) > 0)}' <<<"$res" 2>/dev/null ||
    echo "{\"error\": \"could not read $f\"}")
  local rejoin=null ev=""
  if [[ $system != mptcp ]]; then
    local i t0
    t0=$(now)
    for ((i = 0; i < REJOIN_WAIT * 5; i++)); do
      [[ $(kc_alive_paths) -ge $LAB_LINKS ]] && { rejoin=$(calc "$(now) - $t0"); break; }
      sleep 0.2
    done
    [[ $rejoin == null ]] && note "path 1 did not come back within $REJOIN_WAIT s after the link was restored ($system)"
    uplog_events
    ev=$UPLOG_EVENTS
    kc_check
  fi
  rec "$(jq -nc --arg p "$profile" --arg sys "$system" --argjson r "$res" --argjson rj "$rejoin" \
    --argjson pa "$alive_after" --arg ev "$ev" \
    '{section: "failover", profile: $p, system: $sys, rejoin_s: $rj, paths_at_end: $pa,
      uplog: ($ev | split("\n") | map(select(length > 0)))} + $r')"
  log "  $CUR_LAB failover $system: $(jq -r '"before \(.before_mbit) Mbit/s, gap \(.gap_s) s, dip \(.dip_mbit), last 5 s \(.last5s_mbit), survived \(.survived)"' <<<"$res")"
}

# idle_run PROFILE: the connected client without traffic, beside an idle
# wireguard-go over link 1; then the same window again after a short download
# (a client that has carried data also reports what it received).
idle_run() {
  local profile=$1 c0 s0 w0 k0 c1 s1 w1 k1 lb0 lb1 t0 t1 secs fresh after
  kc_check || return 1
  sleep 3
  lab_exec_client ping -n -c 1 -W 2 "$WG_NET.1" >/dev/null 2>&1  # a fresh wireguard handshake
  sleep 1
  # idle_window -> JSON of the client's and server's share and wake-ups, and the link traffic.
  idle_window() {
    c0=$(cpu_ticks "$KC_PID") s0=$(cpu_ticks "$KS_PID") w0=$(cpu_ticks "$WGC_PID") k0=$(wakeups "$KC_PID")
    lb0=$(link_bytes) t0=$(now)
    sleep "$IDLE_SECONDS"
    c1=$(cpu_ticks "$KC_PID") s1=$(cpu_ticks "$KS_PID") w1=$(cpu_ticks "$WGC_PID") k1=$(wakeups "$KC_PID")
    lb1=$(link_bytes) t1=$(now)
    secs=$(calc "$t1 - $t0")
    jq -nc --argjson secs "$secs" \
      --argjson crss "$(proc_kb "$KC_PID" VmRSS)" --argjson chwm "$(proc_kb "$KC_PID" VmHWM)" \
      --argjson ccpu "$(calc "($c1 - $c0) / $HZ / $secs * 100")" \
      --argjson cwake "$(calc "($k1 - $k0) / $secs")" \
      --argjson srss "$(proc_kb "$KS_PID" VmRSS)" --argjson wrss "$(proc_kb "$WGC_PID" VmRSS)" \
      --argjson scpu "$(calc "($s1 - $s0) / $HZ / $secs * 100")" \
      --argjson wcpu "$(calc "($w1 - $w0) / $HZ / $secs * 100")" \
      --argjson links "$(awk -v a="$lb0" -v b="$lb1" -v s="$secs" 'BEGIN {
          n = split(a, x, " "); split(b, y, " "); printf "["
          for (i = 1; i <= n; i += 2) printf "%s{\"rx_Bps\": %.1f, \"tx_Bps\": %.1f}", (i > 1 ? "," : ""), (y[i] - x[i]) / s, (y[i + 1] - x[i + 1]) / s
          printf "]" }')" \
      '{seconds: $secs,
        kestrune_client: {rss_kb: $crss, hwm_kb: $chwm, cpu_pct: $ccpu, wakeups_per_s: $cwake},
        kestrune_server: {rss_kb: $srss, cpu_pct: $scpu},
        wireguard_go_client: {rss_kb: $wrss, cpu_pct: $wcpu},
        link_traffic: $links}'
  }
  # idle_client_line JSON -> the client's figures of one window, for the log.
  idle_client_line() {
    jq -r '.kestrune_client | "\(.rss_kb) kB, \(.cpu_pct * 100 | round / 100) % CPU, \(.wakeups_per_s | round) wake-ups/s"' <<<"$1"
  }
  fresh=$(idle_window)
  log "  idle: kestrune client $(idle_client_line "$fresh"); wireguard-go $(proc_kb "$WGC_PID" VmRSS) kB"
  # The same after a short download: the client is then quiet again, but has
  # had data, as any client in use has.
  iperf_server tunnel "$TUN_SERVER_IP" "$PORT_TUN" &&
    iperf_client "$WORK/iperf/idle-transfer.json" plain "$TUN_SERVER_IP" "$PORT_TUN" 2 -R
  stop_pid "$SRV_PID" 2
  sleep 3
  after=$(idle_window)
  log "  idle after a 2 s download: kestrune client $(idle_client_line "$after")"
  rec "$(jq -nc --arg p "$profile" --argjson f "$fresh" --argjson a "$after" \
    '{section: "idle", profile: $p} + $f + {after_transfer: $a}')"
}

# single_run SYSTEM DIR RUN: TCP over the unshaped veth, through SYSTEM
# (veth, wireguard-go, or kestrune with its sending as shipped, kestrune-paced
# or kestrune-off: see SEND_SERVER_FLAGS).
single_run() {
  local system=$1 dir=$2 run=$3 rflag=() addr port f cpid="" spid="" c0=0 s0=0 c1=0 s1=0
  [[ $dir == down ]] && rflag=(-R)
  case $system in
    veth) addr=$LAB_SERVER_IP port=$PORT_FLOW0 ;;
    wireguard-go) addr=$WG_NET.1 port=$PORT_WG cpid=$WGC_PID spid=$WGS_PID ;;
    kestrune*) addr=$TUN_SERVER_IP port=$PORT_TUN cpid=$KC_PID spid=$KS_PID ;;
  esac
  f="$WORK/iperf/single-$system-$dir-$run.json"
  local st0=null st1=null
  [[ $system == kestrune* ]] && st0=$(kc_status)
  [[ -n $cpid ]] && c0=$(cpu_ticks "$cpid") s0=$(cpu_ticks "$spid")
  iperf_server plain "$addr" "$port" &&
    iperf_client "$f" plain "$addr" "$port" "$SINGLE_DURATION" "${rflag[@]}"
  [[ -n $cpid ]] && c1=$(cpu_ticks "$cpid") s1=$(cpu_ticks "$spid")
  [[ $system == kestrune* ]] && st1=$(kc_status)
  stop_pid "$SRV_PID" 2
  local res bufs=null
  res=$(iperf_summary "$f" "$dir")
  [[ $system == wireguard-go ]] && bufs="\"$(sock_buffers "$LAB_NS_C" "$WG_PORT") $(sock_buffers "$LAB_NS_S" "$WG_PORT")\""
  [[ $system == kestrune* ]] && bufs="\"$(sock_buffers "$LAB_NS_C" "$(ip netns exec "$LAB_NS_C" ss -Huanp 2>/dev/null |
    grep -o '[0-9.]*%l1:[0-9]*' | head -n 1 | cut -d: -f2)") $(sock_buffers "$LAB_NS_S" "${SERVER_PORTS[0]}")\""
  rec "$(jq -nc --arg sys "$system" --arg dir "$dir" --argjson r "$res" --argjson bufs "$bufs" \
    --argjson tc "$(if [[ -n $cpid ]]; then calc "($c1 - $c0) / $HZ"; else echo null; fi)" \
    --argjson ts "$(if [[ -n $cpid ]]; then calc "($s1 - $s0) / $HZ"; else echo null; fi)" \
    --arg load "$(load_avg)" \
    --argjson run "$run" --argjson t "$(if [[ $system == kestrune* ]]; then status_delta "$st0" "$st1"; else echo null; fi)" \
    '{section: "single", system: $sys, dir: $dir, run: $run, tunnel: $t, tunnel_cpu_client_s: $tc, tunnel_cpu_server_s: $ts,
      socket_buffers_rb_tb: $bufs, loadavg: $load} + ($r | del(.intervals_mbit))
     | .gb = ((.bytes // 0) / 1e9)')"
  log "  single $system $dir run $run: $(jq -r '.mbit // "FAILED"' <<<"$res") Mbit/s"
  if [[ $system == kestrune* ]]; then
    kc_check
    uplog_events
    [[ -n $UPLOG_EVENTS ]] && note "up.log during single $dir run $run: $(head -n 5 <<<"$UPLOG_EVENTS" | tr '\n' '|')"
  fi
  return 0
}

# ------------------------------------------------------------- the labs ------

LAB_SEQ=0

# bring_up single|PROFILE
bring_up() {
  CUR_LAB=$1
  LAB_SEQ=$((LAB_SEQ + 1))
  export LAB_ID=$(($$ * 10 + LAB_SEQ))
  KC_PID="" KS_PID="" WGC_PID="" WGS_PID="" KC_UPLOG_MARK=0 KS_REPLACED=0 KC_PACED=0 KS_FLAGS=""
  if [[ $1 == single ]]; then
    # The server is the client's gateway there: kestrune uses only networks
    # with a gateway.
    lab_up_single || die "lab_up_single failed"
  else
    lab_up "${RATES[*]}" "${PROFILE_DELAYS[$1]}" 0 || die "lab_up failed"
  fi
  trap finish EXIT  # instead of lab.sh's: keeps the logs, then lab_down
  : >"$LAB_DIR/up.log"
  log "lab $CUR_LAB up ($LAB_NS_C ...), load $(load_avg)"
}

# take_down: keeps the lab's logs, then lab_down.
take_down() {
  [[ -n ${LAB_DIR:-} ]] || return 0
  kc_stop
  local d="$WORK/logs/$CUR_LAB"
  mkdir -p "$d"
  [[ $CUR_LAB != single ]] && lab_emu_stats >"$d/emu_stats.txt" 2>&1
  cp "$LAB_DIR"/*.log "$d/" 2>/dev/null
  LAB_QUIET=1 lab_down
  log "lab $CUR_LAB down"
}

# mark TEXT: the load average when a part of the run begins or ends, in the
# log and the JSON.
mark() {
  log "-- $*: load $(load_avg)"
  rec "$(jq -nc --arg t "$*" --arg at "$(date +%T)" --arg l "$(load_avg)" '{section: "mark", text: $t, at: $at, loadavg: $l}')"
}

section_single() {
  CUR_SECTION=1
  mark "section 1 begins"
  bring_up single
  kc_setup "" || die "kestrune-server in the single-path lab"
  wg_setup "$LAB_SERVER_IP" || note "wireguard-go setup failed"
  kc_start auto || note "kestrune up failed in the single-path lab"
  local system dir run cfg
  for ((run = 1; run <= SINGLE_RUNS; run++)); do
    for system in veth wireguard-go kestrune; do
      [[ $system == wireguard-go && -z $WGC_PID ]] && continue
      [[ $system == kestrune ]] && { kc_ensure || continue; }
      for dir in up down; do single_run "$system" "$dir" "$run"; done
    done
  done
  # The same path with the device switch, then with both ends' paced sending off.
  for cfg in paced off; do
    send_available "$cfg" || continue
    send_use "$cfg" || continue
    for ((run = 1; run <= SINGLE_RUNS; run++)); do
      for dir in up down; do single_run "kestrune-$cfg" "$dir" "$run"; done
    done
  done
  rec "$(jq -nc --arg b "$WG_BUF_SET" '{section: "single_setup", wg_sockets_forced: $b}')"
  take_down
  mark "section 1 ends"
}

# send_load_args LOAD -> iperf3's flags for a load of SEND_LOADS: "cubic",
# "bbr", "4cubic" (four connections) ...
send_load_args() {
  [[ $1 =~ ^([0-9]*)([a-z0-9_]+)$ ]] || die "SEND_LOADS: bad load \"$1\""
  local n=${BASH_REMATCH[1]:-1}
  echo "-C ${BASH_REMATCH[2]}$( ((n > 1)) && echo " -P $n")"
}

# send_cells PROFILE CONFIG: section 7's tunnel runs in one configuration.
send_cells() {
  local p=$1 cfg=$2 run load dir args
  for ((run = 1; run <= SEND_RUNS; run++)); do
    for load in $SEND_LOADS; do
      read -r -a args <<<"$(send_load_args "$load")"
      for dir in ${SEND_DIRS[$cfg]}; do
        tcp_run "$p" kestrune-auto "$dir" "$run" send "$SEND_DURATION" \
          "$(jq -nc --arg c "$cfg" --arg l "$load" '{send: $c, load: $l}')" "${args[@]}"
      done
    done
  done
}

# send_pass PROFILE: sections 7, 4 and 8 (and the failover and UDP with the
# paced sending off) in each sending configuration, one after the other.
send_pass() {
  local p=$1 cfg dir
  for cfg in on paced off queue; do
    send_available "$cfg" || continue
    local lat=0 short=0 fo=0 udp=0
    [[ $p == "$LATENCY_PROFILE" ]] && has_section 4 && lat=1
    [[ $p == "$LATENCY_PROFILE" ]] && has_section 8 && short=1
    [[ $p == a && $cfg == off ]] && has_section 5 && fo=1
    [[ $p == a && $cfg == off ]] && has_section 3 && udp=1
    has_section 7 || ((lat || short || fo || udp)) || continue
    send_use "$cfg" || { note "sending configuration $cfg could not start in lab $p"; continue; }
    if has_section 7; then
      CUR_SECTION=7
      mark "section 7 ($p) $cfg begins"
      send_cells "$p" "$cfg"
      mark "section 7 ($p) $cfg ends"
    fi
    if ((lat)); then
      CUR_SECTION=4
      mark "section 4 ($p): latency, kestrune auto, $cfg"
      latency_run "$p" kestrune-auto "$cfg"
    fi
    if ((short)); then
      CUR_SECTION=8
      mark "section 8 ($p): short flows, $cfg"
      short_run "$p" "$cfg"
    fi
    if ((fo)); then
      CUR_SECTION=5
      mark "section 5 ($p): failover, auto, $cfg"
      failover_run "$p" kestrune-auto-off
    fi
    if ((udp)); then
      # As the first UDP runs: a bond client.
      CUR_SECTION=3
      mark "section 3 ($p): UDP, bond, $cfg"
      kc_stop
      kc_start bond "${SEND_DEVICE_PACED[$cfg]}" || note "kestrune up -mode bond failed in lab $p ($cfg)"
      for dir in down up; do udp_run "$p" "$dir" "$cfg"; done
    fi
  done
  kc_stop
}

# profile_pass PROFILE: everything that runs in one multi-link lab.
profile_pass() {
  local p=$1 run dir mode load args
  bring_up "$p"
  mark "lab $p begins"
  kc_setup "$(IFS=,; echo "${SERVER_PORTS[*]:1}")" || die "kestrune-server in lab $p"
  local need_wg=0
  [[ $p == a ]] && has_section 6 && need_wg=1
  ((need_wg)) && { wg_setup "$LAB_SERVER_IP" || note "wireguard-go setup failed in lab $p"; }
  lab_mptcp_endpoints || note "lab_mptcp_endpoints failed"

  # bond: bonded TCP, UDP, failover
  if has_section 2 || { [[ $p == a ]] && { has_section 3 || has_section 5; }; }; then
    CUR_SECTION=2
    kc_start bond || note "kestrune up -mode bond failed in lab $p"
    if has_section 2; then
      log "section 2 ($p): kestrune bond"
      for ((run = 1; run <= RUNS; run++)); do
        for dir in down up; do tcp_run "$p" kestrune-bond "$dir" "$run"; done
      done
    fi
    if [[ $p == a ]] && has_section 3; then
      CUR_SECTION=3
      mark "section 3 ($p): UDP, bond"
      for dir in down up; do udp_run "$p" "$dir"; done
    fi
    if [[ $p == a ]] && has_section 5; then
      CUR_SECTION=5
      log "section 5 ($p): failover, bond"
      failover_run "$p" kestrune-bond
    fi
    kc_stop
  fi

  # auto: idle (on a fresh client), bonded TCP, failover
  if has_section 2 || { [[ $p == a ]] && { has_section 5 || has_section 6; }; }; then
    CUR_SECTION=2
    kc_start auto || note "kestrune up -mode auto failed in lab $p"
    if [[ $p == a ]] && has_section 6; then
      CUR_SECTION=6
      log "section 6 ($p): idle, $IDLE_SECONDS s"
      idle_run "$p"
    fi
    if has_section 2; then
      CUR_SECTION=2
      log "section 2 ($p): kestrune auto"
      for ((run = 1; run <= RUNS; run++)); do
        for dir in down up; do tcp_run "$p" kestrune-auto "$dir" "$run"; done
      done
    fi
    if [[ $p == a ]] && has_section 5; then
      CUR_SECTION=5
      log "section 5 ($p): failover, auto"
      failover_run "$p" kestrune-auto
    fi
    rec "$(jq -nc --arg p "$p" --argjson rss "$(proc_kb "$KC_PID" VmRSS)" \
      --argjson hwm "$(proc_kb "$KC_PID" VmHWM)" \
      '{section: "memory_after_load", profile: $p, client_rss_kb: $rss, client_hwm_kb: $hwm}')"
    kc_stop
  fi

  # The sending configurations: sections 7, 4 and 8, and the failover with the paced sending off.
  send_pass "$p"

  # The client's host routes would steer the plain baselines: it is stopped.
  if has_section 2; then
    CUR_SECTION=2
    log "section 2 ($p): three flows and MPTCP"
    for ((run = 1; run <= BASE_RUNS; run++)); do
      for dir in down up; do
        tcp_run "$p" flows "$dir" "$run"
        tcp_run "$p" mptcp "$dir" "$run"
      done
    done
  fi
  if has_section 7; then
    CUR_SECTION=7
    mark "section 7 ($p): MPTCP begins"
    for ((run = 1; run <= BASE_RUNS; run++)); do
      for load in $SEND_LOADS; do
        read -r -a args <<<"$(send_load_args "$load")"
        for dir in down up; do
          tcp_run "$p" mptcp "$dir" "$run" send "$SEND_DURATION" \
            "$(jq -nc --arg l "$load" '{send: "-", load: $l}')" "${args[@]}"
        done
      done
    done
    mark "section 7 ($p): MPTCP ends"
  fi
  if [[ $p == "$LATENCY_PROFILE" ]] && has_section 4; then
    CUR_SECTION=4
    log "section 4 ($p): latency, MPTCP"
    latency_run "$p" mptcp
  fi
  if [[ $p == a ]] && has_section 5; then
    CUR_SECTION=5
    log "section 5 ($p): failover, MPTCP"
    failover_run "$p" mptcp
  fi
  take_down
  mark "lab $p ends"
}

# ----------------------------------------------------------- the report ------

# The aggregates, from the records.
REPORT_JQ='
def mean: if length == 0 then null else add / length end;
def spread: if length < 2 then null else (max - min) / (add / length) end;
def ceil_share($sys): if ($sys | startswith("kestrune")) then $c.tun_share else $c.tcp_share end;
($runs | map(select(.section == "tcp"))) as $tcp
| {
  single: ($runs | map(select(.section == "single")) | group_by([.system, .dir])
    | map((map(.gb // 0) | add) as $gb
        | {system: .[0].system, dir: .[0].dir, runs: map(.mbit),
           mbit: (map(.mbit | select(. != null)) | mean), failed: (map(select(.mbit == null)) | length),
           error: ([.[] | .error | select(. != null)] | if length > 0 then join("; ") else null end),
           tunnel_client_s_per_gb: (if .[0].tunnel_cpu_client_s != null and $gb > 0 then (map(.tunnel_cpu_client_s // 0) | add) / $gb else null end),
           tunnel_server_s_per_gb: (if .[0].tunnel_cpu_server_s != null and $gb > 0 then (map(.tunnel_cpu_server_s // 0) | add) / $gb else null end),
           iperf_client_s_per_gb: (if $gb > 0 then (map(.iperf_cpu_client_s // 0) | add) / $gb else null end),
           iperf_server_s_per_gb: (if $gb > 0 then (map(.iperf_cpu_server_s // 0) | add) / $gb else null end),
           socket_buffers_rb_tb: .[-1].socket_buffers_rb_tb})
    | map(. + {tunnel_s_per_gb: (if .tunnel_client_s_per_gb != null and .tunnel_server_s_per_gb != null
                                then .tunnel_client_s_per_gb + .tunnel_server_s_per_gb else null end)})
    | sort_by(({"veth": 0, "wireguard-go": 1, "kestrune": 2, "kestrune-paced": 3, "kestrune-off": 4}[.system] // 5),
              ({"up": 0, "down": 1}[.dir]))
    | . as $all
    | map(. as $x | . + {
        vs_veth: (($all | map(select(.system == "veth" and .dir == $x.dir)) | .[0].mbit) as $b
                  | if $b and $x.mbit then $x.mbit / $b else null end),
        vs_wireguard_go: (($all | map(select(.system == "wireguard-go" and .dir == $x.dir)) | .[0].mbit) as $b
                  | if $b and $x.mbit then $x.mbit / $b else null end),
        cpu_vs_off: (($all | map(select(.system == "kestrune-off" and .dir == $x.dir)) | .[0].tunnel_s_per_gb) as $b
                  | if ($x.system | startswith("kestrune")) and $x.system != "kestrune-off" and $b and $b > 0
                      and $x.tunnel_s_per_gb then $x.tunnel_s_per_gb / $b else null end)})),
  tcp: ($tcp | group_by([.profile, .system, .dir])
    | map({profile: .[0].profile, system: .[0].system, dir: .[0].dir,
           runs: map(.mbit), failed: map(select(.mbit == null)) | length}
          + (map(.mbit | select(. != null)) as $v
             | {mean_mbit: ($v | mean), min_mbit: ($v | min), max_mbit: ($v | max), spread: ($v | spread)})
          + {link_mbit: ([.[].link_mbit] | transpose | map(mean)),
             retransmits: (map(.retransmits // 0) | mean),
             client_cpu_pct: (map(.client_cpu_pct | select(. != null)) | mean),
             server_cpu_pct: (map(.server_cpu_pct | select(. != null)) | mean),
             reorder_skipped: (map(.tunnel.reorderSkipped | select(. != null)) | mean),
             reorder_late: (map(.tunnel.reorderLate | select(. != null)) | mean),
             duplicates: (map(.tunnel.duplicates | select(. != null)) | mean),
             dropped: (map(.tunnel.dropped | select(. != null)) | mean),
             session_changed: (map(select(.tunnel.session_changed == true)) | length),
             stall_seconds: (map(.intervals_mbit // [] | .[1:] | map(select(. < 1)) | length) | add),
             subflow_links_midrun: (map(.subflow_links_midrun | select(. != null)) | mean),
             mptcp_joins: (map(.mptcp_joins | select(. != null)) | mean)})
    | map(. + {share_of_sum: (if .mean_mbit then .mean_mbit / $c.link_sum else null end),
               ceiling_mbit: (ceil_share(.system) * $c.link_sum),
               share_of_ceiling: (if .mean_mbit then .mean_mbit / (ceil_share(.system) * $c.link_sum) else null end),
               share_of_tunnel_ceiling: (if .mean_mbit then .mean_mbit / ($c.tun_share * $c.link_sum) else null end)})
    | . as $all
    | map(. as $x | . + {
        vs_mptcp: (($all | map(select(.profile == $x.profile and .dir == $x.dir and .system == "mptcp")) | .[0].mean_mbit) as $b
                   | if $b and $x.mean_mbit then $x.mean_mbit / $b else null end),
        vs_flows: (($all | map(select(.profile == $x.profile and .dir == $x.dir and .system == "flows")) | .[0].mean_mbit) as $b
                   | if $b and $x.mean_mbit then $x.mean_mbit / $b else null end)})),
  udp: ($runs | map(select(.section == "udp"))
    | map({profile, mode, send: (.send // "on"), dir, offered_mbit, sent_mbit, delivered_mbit, lost_pct, jitter_ms, error,
           delivered_share: (if .delivered_mbit and .offered_mbit then .delivered_mbit / .offered_mbit else null end),
           share_of_udp_ceiling: (if .delivered_mbit then .delivered_mbit / ($c.udp_share * $c.link_sum) else null end),
           link_mbit, reorder_skipped: .tunnel.reorderSkipped})),
  send: ($runs | map(select(.section == "send")) | group_by([.profile, .load, .dir, .system, .send])
    | map({profile: .[0].profile, load: .[0].load, dir: .[0].dir, system: .[0].system, send: .[0].send,
           runs: map(.mbit), last_runs: map(.last_mbit), failed: (map(select(.mbit == null)) | length),
           cc: (map(.cc // "-") | unique | join(" "))}
          + (map(.mbit | select(. != null)) as $v | {mean_mbit: ($v | mean), spread: ($v | spread)})
          + {last_mbit: (map(.last_mbit | select(. != null)) | mean),
             link_mbit: ([.[].link_mbit] | transpose | map(mean)),
             retransmits: (map(.retransmits // 0) | mean),
             client_cpu_pct: (map(.client_cpu_pct | select(. != null)) | mean),
             server_cpu_pct: (map(.server_cpu_pct | select(. != null)) | mean),
             reorder_skipped: (map(.tunnel.reorderSkipped | select(. != null)) | mean),
             dropped: (map(.tunnel.dropped | select(. != null)) | mean),
             loadavg: (map(.loadavg) | join(" | "))})
    | map(. + {ceiling_mbit: (ceil_share(.system) * $c.link_sum),
               share_of_ceiling: (if .mean_mbit then .mean_mbit / (ceil_share(.system) * $c.link_sum) else null end),
               last_share_of_ceiling: (if .last_mbit then .last_mbit / (ceil_share(.system) * $c.link_sum) else null end)})
    | . as $all
    | map(. as $x
        | ($all | map(select(.profile == $x.profile and .load == $x.load and .dir == $x.dir and .system == "mptcp")) | .[0]) as $m
        | (if $x.system == "mptcp" then null else (($c.send_base // {})[$x.dir] // {})[$x.send] end) as $bn
        | ($all | map(select($bn != null and .profile == $x.profile and .load == $x.load and .dir == $x.dir
                             and .system == $x.system and .send == $bn)) | .[0]) as $b
        | . + {
            vs_mptcp: (if $x.system != "mptcp" and $m and $m.mean_mbit and $x.mean_mbit then $x.mean_mbit / $m.mean_mbit else null end),
            share_vs_mptcp: (if $x.system != "mptcp" and $m and $m.share_of_ceiling and $x.share_of_ceiling
                             then $x.share_of_ceiling / $m.share_of_ceiling else null end),
            base: $bn,
            vs_base: (if $b and $b.mean_mbit and $x.mean_mbit then $x.mean_mbit / $b.mean_mbit else null end),
            last_vs_base: (if $b and $b.last_mbit and $x.last_mbit then $x.last_mbit / $b.last_mbit else null end)})),
  short: ($runs | map(select(.section == "short")) | . as $all
    | map(. as $x
        | ($all | map(select(.profile == $x.profile and .send == "off")) | .[0]) as $b
        | . + {idle_vs_off: (if $x.send != "off" and $b and $b.idle.median_ms and $x.idle.median_ms
                             then $x.idle.median_ms / $b.idle.median_ms else null end),
               loaded_vs_off: (if $x.send != "off" and $b and $b.loaded.median_ms and $x.loaded.median_ms
                               then $x.loaded.median_ms / $b.loaded.median_ms else null end)})),
  latency: ($runs | map(select(.section == "latency"))
    | map(. + {loaded_over_idle_p50: (if .idle.p50_ms and .loaded.p50_ms then .loaded.p50_ms / .idle.p50_ms else null end),
               loaded_over_idle_p99: (if .idle.p99_ms and .loaded.p99_ms then .loaded.p99_ms / .idle.p99_ms else null end)})),
  failover: ($runs | map(select(.section == "failover"))),
  idle: ($runs | map(select(.section == "idle")) | .[0] // null),
  memory_after_load: ($runs | map(select(.section == "memory_after_load"))),
  marks: ($runs | map(select(.section == "mark")))
}
| . as $s | $c.goals as $g
| def goal($name; $value; $target; $ok): {goal: $name, value: $value, target: $target,
      pass: (if $value == null then null else $ok end)};
  def srow($p; $load; $dir; $cfg): $s.send | map(select(.profile == $p and .load == $load and .dir == $dir
      and .system == "kestrune-auto" and .send == $cfg)) | .[0];
  def parallel: test("^[2-9]");
  . + {goals: (if $g == null then [] else [
    ([{dir: "down", cfg: "on", what: "download, server sending on"},
      {dir: "up", cfg: "paced", what: "upload, device switch on"}][]
     | . as $d
     | ($s.send | map(select(.system == "kestrune-auto" and .dir == $d.dir and .send == $d.cfg))) as $rows
     | (($rows | map(.load) | unique) as $loads
        | (if ($loads | index("bbr")) then
             goal("\($d.what): (b) 1 bbr, share of the tunnel ceiling"; srow("b"; "bbr"; $d.dir; $d.cfg).share_of_ceiling;
                  ">= \($g.bbr_b)"; srow("b"; "bbr"; $d.dir; $d.cfg).share_of_ceiling >= $g.bbr_b) else empty end),
          (if ($loads | index("cubic")) then
             goal("\($d.what): (b) 1 cubic, whole run"; srow("b"; "cubic"; $d.dir; $d.cfg).share_of_ceiling;
                  ">= \($g.cubic_b)"; srow("b"; "cubic"; $d.dir; $d.cfg).share_of_ceiling >= $g.cubic_b),
             goal("\($d.what): (b) 1 cubic, last \($c.send_last // 10) s"; srow("b"; "cubic"; $d.dir; $d.cfg).last_share_of_ceiling;
                  ">= \($g.cubic_b_last)"; srow("b"; "cubic"; $d.dir; $d.cfg).last_share_of_ceiling >= $g.cubic_b_last) else empty end),
          ($rows | map(select(.load | parallel)) | sort_by(.profile, .load)[]
           | goal("\($d.what): (\(.profile)) \(.load), share of the tunnel ceiling"; .share_of_ceiling;
                  ">= \($g.parallel)"; .share_of_ceiling >= $g.parallel)),
          ($rows | map(select((.profile == "a" or .profile == "c") and (.load | parallel | not))) | sort_by(.profile, .load)[]
           | goal("\($d.what): (\(.profile)) \(.load), ceiling share / MPTCP ceiling share"; .share_vs_mptcp;
                  ">= \($g.vs_mptcp)"; .share_vs_mptcp >= $g.vs_mptcp),
             goal("\($d.what): (\(.profile)) \(.load), spread over the runs"; .spread;
                  "< \($g.spread)"; .spread < $g.spread)))),
    ($s.latency | map(select(.system != "mptcp" and (.send // "on") == "on"))[]
     | goal("latency (\(.profile)), one cubic download: loaded p50 - idle p50, ms";
            (if .loaded.p50_ms and .idle.p50_ms then .loaded.p50_ms - .idle.p50_ms else null end);
            "<= \($g.ping_p50_ms)"; .loaded.p50_ms - .idle.p50_ms <= $g.ping_p50_ms),
       goal("latency (\(.profile)), one cubic download: loaded p99 - idle p99, ms";
            (if .loaded.p99_ms and .idle.p99_ms then .loaded.p99_ms - .idle.p99_ms else null end);
            "<= \($g.ping_p99_ms)"; .loaded.p99_ms - .idle.p99_ms <= $g.ping_p99_ms)),
    ($s.short | map(select(.send == "on"))[]
     | goal("short flows (\(.profile)), idle: median time / with the sending off"; .idle_vs_off;
            "<= \($g.short)"; .idle_vs_off <= $g.short),
       goal("short flows (\(.profile)), beside a download: median time / with the sending off"; .loaded_vs_off;
            "<= \($g.short)"; .loaded_vs_off <= $g.short)),
    ([{dir: "down", sys: "kestrune"}, {dir: "up", sys: "kestrune-paced"}][] as $d
     | ($s.single | map(select(.system == $d.sys and .dir == $d.dir)) | .[0]) as $r
     | select($r != null)
     | goal("single path \($d.dir) (\($d.sys)): Mbit/s / wireguard-go"; $r.vs_wireguard_go; ">= 1"; $r.vs_wireguard_go >= 1),
       goal("single path \($d.dir) (\($d.sys)): CPU s/GB / with the sending off"; $r.cpu_vs_off;
            "<= \($g.single_cpu)"; $r.cpu_vs_off <= $g.single_cpu)),
    ($s.udp | map(select(.send == "on"))[] | goal("bonded UDP \(.dir) at \($c.udp_offer_share // 0.95) of the ceiling: loss %"; .lost_pct;
                     "< \($g.udp_loss_pct)"; .lost_pct < $g.udp_loss_pct)),
    (($s.failover | map(select(.system == "kestrune-auto")) | .[0]) as $on
     | ($s.failover | map(select(.system == "kestrune-auto-off")) | .[0]) as $off
     | select($on != null and $off != null)
     | goal("failover (a), auto: gap - gap with the sending off, s";
            (if $on.gap_s != null and $off.gap_s != null then $on.gap_s - $off.gap_s
             elif $on.gap_s == null and $off.gap_s != null then "never back"
             elif $off.gap_s == null and $on.gap_s != null then "off never back" else null end);
            "<= \($g.fo_slack_s)";
            (($on.gap_s // 1e9) <= ($off.gap_s // 1e9) + $g.fo_slack_s)))
  ] end)}'

fmt() { # fmt FORMAT VALUE: "-" for null
  if [[ -z $2 || $2 == null ]]; then printf '%s' -; else printf "$1" "$2"; fi
}
# runs_fmt "V V ..." FORMAT: each value formatted, FAIL for a failed run.
runs_fmt() {
  local v out=""
  for v in $1; do
    if [[ $v == null ]]; then out+="FAIL "; else out+="$(printf "$2" "$v") "; fi
  done
  printf '%s' "${out% }"
}
pct0() { if [[ -z $1 || $1 == null ]]; then printf '-'; else awk -v x="$1" 'BEGIN { printf "%.0f%%", x * 100 }'; fi; }
pct() { if [[ -z $1 || $1 == null ]]; then printf '-'; else awk -v x="$1" 'BEGIN { printf "%.1f%%", x * 100 }'; fi; }

# profile_heading PROFILE: the line above a profile's table (its delays and ceilings).
profile_heading() {
  echo "($1) one-way delays ${PROFILE_DELAYS[$1]// //} ms; ceilings: tunnel $(printf '%.1f' "$(calc "$TUN_SHARE * $LINK_SUM")"), plain TCP $(printf '%.1f' "$(calc "$TCP_SHARE * $LINK_SUM")") Mbit/s"
}

print_report() {
  echo
  echo "=============================================================================="
  echo "kestrune tunnel benchmark  $(jq -r '.started' "$OUT")   host $(uname -n), $(nproc) CPUs, TCP congestion control $(tcp_cc)"
  echo "runs=$RUNS base_runs=$BASE_RUNS duration=${DURATION}s sections=$SECTIONS; load average at start $(jq -r '.host.loadavg_start' "$OUT"), at end $(jq -r '.host.loadavg_end' "$OUT")"
  echo "tunnel ceiling share $(printf '%.4f' "$TUN_SHARE") (TCP payload $((TUN_MTU - TCP_HEADERS)) B per $((TUN_MTU + TUN_OVERHEAD + ETH_HEADER)) B on the wire); plain TCP $(printf '%.4f' "$TCP_SHARE") ($((LINK_MTU - TCP_HEADERS))/$((LINK_MTU + ETH_HEADER)))"
  echo "=============================================================================="

  if jq -e '.summary.single | length > 0' "$OUT" >/dev/null; then
    echo
    echo "1. Single path: unshaped veth, offloads on, one TCP connection; $SINGLE_RUNS run(s) of ${SINGLE_DURATION} s per direction"
    printf '%-15s %-4s %9s %-16s %8s %8s  %-21s %7s  %-21s %s\n' system dir "Mbit/s" runs "vs veth" "vs wg" \
      "tunnel s/GB cli/srv" "xoff" "iperf3 s/GB cli/srv" "UDP socket rb/tb (cli srv)"
    jq -r '.summary.single[] | [.system, .dir, .mbit, (.runs | map(tostring) | join(" ")), .vs_veth, .vs_wireguard_go,
      .tunnel_client_s_per_gb, .tunnel_server_s_per_gb, .cpu_vs_off, .iperf_client_s_per_gb, .iperf_server_s_per_gb,
      (.socket_buffers_rb_tb // "-"), (.error // "")]
      | map(if . == null then "null" else tostring end) | @tsv' "$OUT" |
      while IFS=$'\t' read -r sys dir m runs vv vw tc ts xo ic is sb err; do
        printf '%-15s %-4s %9s %-16s %8s %8s  %-21s %7s  %-21s %s %s\n' "$sys" "$dir" "$(fmt %.1f "$m")" "$(runs_fmt "$runs" %.0f)" \
          "$(fmt %.3f "$vv")" "$(fmt %.3f "$vw")" "$(fmt %.2f "$tc") / $(fmt %.2f "$ts")" "$(fmt %.2f "$xo")" \
          "$(fmt %.2f "$ic") / $(fmt %.2f "$is")" "$sb" "$err"
      done
    echo "   s/GB: CPU seconds (user+system) per 10^9 bytes of goodput; tunnel: the two tunnel processes; iperf3: the two iperf3s."
    echo "   kestrune: the sending as shipped; kestrune-paced: with the device switch; kestrune-off: both ends' paced"
    echo "   sending off. xoff: the tunnel's CPU per GB (client + server) against kestrune-off in the same direction."
  fi

  if jq -e '.summary.tcp | length > 0' "$OUT" >/dev/null; then
    echo
    echo "2. Bonded TCP: links ${RATES[*]} Mbit/s (sum $LINK_SUM), one TCP connection; mean of $RUNS run(s) (baselines $BASE_RUNS) of ${DURATION} s"
    local p
    for p in "${PROFILES_ALL[@]}"; do
      jq -e --arg p "$p" '.summary.tcp | map(select(.profile == $p)) | length > 0' "$OUT" >/dev/null || continue
      echo
      profile_heading "$p"
      printf '%-13s %-4s %6s %-16s %6s %6s %6s %6s %6s %6s  %-11s %-7s %5s %5s %s\n' system dir "Mbit/s" "runs" "%sum" "%ceil" \
        "%tunCl" spread "xMPTCP" "xflows" "link use %" "CPU c/s" skip drop stall
      jq -r --arg p "$p" --argjson rates "$RATES_JSON" '.summary.tcp | map(select(.profile == $p))
        | sort_by(({"kestrune-bond": 0, "kestrune-auto": 1, "mptcp": 2, "flows": 3}[.system]), .dir)[]
        | [.system, .dir, .mean_mbit, (.runs | map(tostring) | join(" ")),
           .share_of_sum, .share_of_ceiling, .share_of_tunnel_ceiling, .spread, .vs_mptcp, .vs_flows,
           (.link_mbit | to_entries | map((.value / ($rates[.key]) * 100 | round | tostring)) | join("/")),
           .client_cpu_pct, .server_cpu_pct, .reorder_skipped, .dropped, .stall_seconds, .failed]
        | map(if . == null then "null" else tostring end) | @tsv' "$OUT" |
        while IFS=$'\t' read -r sys dir m runs ss sc stc sp vm vf lu cc sc2 sk dr st fl; do
          printf '%-13s %-4s %6s %-16s %6s %6s %6s %6s %6s %6s  %-11s %-7s %5s %5s %s\n' "$sys" "$dir" "$(fmt %.1f "$m")" \
            "$(runs_fmt "$runs" %.1f)" "$(pct0 "$ss")" "$(pct0 "$sc")" "$(pct0 "$stc")" "$(pct0 "$sp")" "$(fmt %.2f "$vm")" \
            "$(fmt %.2f "$vf")" "$lu" "$(fmt %.0f "$cc")/$(fmt %.0f "$sc2")" "$(fmt %.0f "$sk")" "$(fmt %.0f "$dr")" \
            "$st$([[ $fl != 0 ]] && echo " FAILED:$fl")"
        done
    done
    echo "   %sum: of $LINK_SUM Mbit/s; %ceil: of the system's own ceiling (tunnel for kestrune, plain TCP for MPTCP and flows);"
    echo "   %tunCl: of the tunnel's ceiling, every row; spread: (max-min)/mean; xMPTCP, xflows: ratio of the means, same profile"
    echo "   and direction; link use %: wire rate of l1/l2/l3 in the data direction against its tbf rate; CPU c/s: % of one core,"
    echo "   kestrune client/server; skip: reorder gaps skipped, drop: packets the session dropped, per run (client and server"
    echo "   counters of the client's session); stall: receiver 1-s intervals below 1 Mbit/s after the first, over all runs."
  fi

  if jq -e '.summary.udp | length > 0' "$OUT" >/dev/null; then
    echo
    echo "3. Bonded UDP through the tunnel (profile a, bond): iperf3 -u -l $UDP_PAYLOAD at $UDP_OFFER_SHARE x the tunnel's ceiling, ${DURATION} s"
    printf '%-4s %-5s %-5s %8s %8s %10s %10s %8s %9s  %s\n' dir mode send offered sent delivered "delivered%" "loss%" "jitter ms" "link use %"
    jq -r --argjson rates "$RATES_JSON" '.summary.udp[] | [.dir, .mode, (.send // "on"), .offered_mbit, .sent_mbit, .delivered_mbit, .delivered_share, .lost_pct, .jitter_ms,
        ((.link_mbit // []) | to_entries | map((.value / ($rates[.key]) * 100 | round | tostring)) | join("/")), (.error // "")]
        | map(if . == null then "null" else tostring end) | @tsv' "$OUT" |
      while IFS=$'\t' read -r dir mode snd o se d ds l j lu err; do
        printf '%-4s %-5s %-5s %8s %8s %10s %10s %8s %9s  %s %s\n' "$dir" "$mode" "$snd" "$(fmt %.1f "$o")" "$(fmt %.1f "$se")" "$(fmt %.1f "$d")" \
          "$(pct "$ds")" "$(fmt %.2f "$l")" "$(fmt %.2f "$j")" "$lu" "$err"
      done
    echo "   Mbit/s of UDP payload; the baseline is the offered rate (delivered% = delivered / offered);"
    echo "   the UDP ceiling with full-size datagrams is $(printf '%.1f' "$(calc "$UDP_SHARE * $LINK_SUM")") Mbit/s."
  fi

  if jq -e '.summary.latency | length > 0' "$OUT" >/dev/null; then
    echo
    echo "4. Latency under load (profile $LATENCY_PROFILE, delays ${PROFILE_DELAYS[$LATENCY_PROFILE]// //} ms): ping every ${PING_INTERVAL} s, idle then during one cubic download"
    printf '%-14s %-6s %-26s %9s %9s %9s %9s %9s %9s %9s %s\n' system send probe "idle p50" "idle p99" "load p50" "load p99" "load max" \
      "p50 x" "p99 x" "lost idle/load  download Mbit/s (link use %)"
    jq -r --argjson rates "$RATES_JSON" '.summary.latency[] | [.system, (.send // "on"), .target, .idle.p50_ms, .idle.p99_ms, .loaded.p50_ms, .loaded.p99_ms, .loaded.max_ms,
        .loaded_over_idle_p50, .loaded_over_idle_p99, (.idle.sent - .idle.received), (.loaded.sent - .loaded.received),
        .loaded.sent, .loaded.download_mbit,
        ((.loaded.link_mbit // []) | to_entries | map((.value / ($rates[.key]) * 100 | round | tostring)) | join("/"))]
        | map(if . == null then "null" else tostring end) | @tsv' "$OUT" |
      while IFS=$'\t' read -r sys snd tgt a b c d e x y li ll ls dm lu; do
        local probe="through tunnel to $tgt"
        [[ $sys == mptcp ]] && probe="plain path to $tgt (l1)"
        printf '%-14s %-6s %-26s %9s %9s %9s %9s %9s %9s %9s %s\n' "$sys" "$snd" "$probe" "$(fmt %.1f "$a")" "$(fmt %.1f "$b")" \
          "$(fmt %.1f "$c")" "$(fmt %.1f "$d")" "$(fmt %.1f "$e")" "$(fmt %.2f "$x")" "$(fmt %.2f "$y")" "$li/$ll of $ls  $(fmt %.1f "$dm") (${lu:--})"
      done
    jq -r '.summary.latency as $l | ($l | map(select(.system == "kestrune-auto" and (.send // "on") == "on")) | .[0]) as $k
      | ($l | map(select(.system == "mptcp")) | .[0]) as $m
      | if $k and $m and $m.loaded.p50_ms and $k.loaded.p50_ms then
          "   kestrune / MPTCP under load: p50 \($k.loaded.p50_ms / $m.loaded.p50_ms * 100 | round / 100), p99 \($k.loaded.p99_ms / $m.loaded.p99_ms * 100 | round / 100)"
        else empty end' "$OUT"
    echo "   ms; x = loaded / idle. Base RTT of l1 is $((2 * ${PROFILE_DELAYS[$LATENCY_PROFILE]%% *})) ms. The download is one"
    echo "   cubic connection (-C cubic); send: the tunnel's sending configuration (see section 7)."
  fi

  if jq -e '.summary.failover | length > 0' "$OUT" >/dev/null; then
    echo
    echo "5. Failover (profile a): one TCP download of ${FO_DURATION} s, link 1 (40 Mbit/s) cut at ${FO_CUT} s and restored after the run"
    printf '%-17s %8s %9s %8s %9s %10s %9s %9s  %s\n' system "before" "threshold" "gap s" "dip" "last 5 s" survived "rejoin s" "paths at end of run"
    jq -r '.summary.failover[] | [.system, .before_mbit, .threshold_mbit, .gap_s, .dip_mbit, .last5s_mbit, .survived, .rejoin_s,
        ((.paths_at_end // []) | map("\(.name):\(if .alive then "up" else "down" end)") | join(" ")), (.error // "")]
        | map(if . == null then "null" else tostring end) | @tsv' "$OUT" |
      while IFS=$'\t' read -r sys b t g d l s r pa err; do
        printf '%-17s %8s %9s %8s %9s %10s %9s %9s  %s %s\n' "$sys" "$(fmt %.1f "$b")" "$(fmt %.1f "$t")" "$(fmt %.2f "$g")" \
          "$(fmt %.1f "$d")" "$(fmt %.1f "$l")" "$s" "$(fmt %.1f "$r")" "$pa" "$err"
      done
    echo "   Mbit/s at the receiver; gap: from the cut until a 0.5 s window first reaches the threshold"
    echo "   ($FO_RECOVERED x $FO_REMAINING Mbit/s x the system's ceiling share); dip: lowest 0.5 s window after the cut;"
    echo "   rejoin: seconds until the client reported all paths alive again after the link came back."
  fi

  if jq -e '.summary.idle != null' "$OUT" >/dev/null; then
    echo
    echo "6. Idle (profile a): connected, no traffic, ${IDLE_SECONDS} s"
    printf '%-38s %10s %10s %10s %11s\n' process "VmRSS MiB" "VmHWM MiB" "CPU %" "wake-ups/s"
    jq -r '.summary.idle | [["kestrune up (client)", .kestrune_client.rss_kb, .kestrune_client.hwm_kb, .kestrune_client.cpu_pct, .kestrune_client.wakeups_per_s],
        ["kestrune up, after a 2 s download", .after_transfer.kestrune_client.rss_kb, .after_transfer.kestrune_client.hwm_kb,
          .after_transfer.kestrune_client.cpu_pct, .after_transfer.kestrune_client.wakeups_per_s],
        ["kestrune-server run", .kestrune_server.rss_kb, null, .kestrune_server.cpu_pct, null],
        ["wireguard-go client (baseline)", .wireguard_go_client.rss_kb, null, .wireguard_go_client.cpu_pct, null]][]
        | map(if . == null then "null" else tostring end) | @tsv' "$OUT" |
      while IFS=$'\t' read -r name r h c w; do
        printf '%-38s %10s %10s %10s %11s\n' "$name" "$(fmt %.1f "$(calc "${r/null/0} / 1024")")" \
          "$([[ $h == null ]] && echo - || fmt %.1f "$(calc "$h / 1024")")" "$(fmt %.2f "$c")" \
          "$([[ $w == null ]] && echo - || fmt %.0f "$w")"
      done
    jq -r '.summary.idle | "   ratio kestrune / wireguard-go: RSS \(if .wireguard_go_client.rss_kb > 0 then (.kestrune_client.rss_kb / .wireguard_go_client.rss_kb * 100 | round / 100) else "-" end)"
      + "; idle traffic per link (B/s rx/tx): " + ([.link_traffic[] | "\(.rx_Bps | round)/\(.tx_Bps | round)"] | join("  "))
      + (if .after_transfer then "; after the download: " + ([.after_transfer.link_traffic[] | "\(.rx_Bps | round)/\(.tx_Bps | round)"] | join("  ")) else "" end)' "$OUT"
    jq -r '.summary.memory_after_load[] | "   client memory after the auto runs in profile \(.profile): VmRSS \(.client_rss_kb / 1024 * 10 | round / 10) MiB, VmHWM \(.client_hwm_kb / 1024 * 10 | round / 10) MiB"' "$OUT"
    echo "   CPU %: of one core over the window; wake-ups/s: context switches of all the client's threads, which"
    echo "   unlike the CPU share do not depend on how busy the host is; wireguard-go sends nothing when idle"
    echo "   (no keepalive configured)."
  fi

  if jq -e '.summary.send | length > 0' "$OUT" >/dev/null; then
    echo
    echo "7. Sending: the paced queue and delay evening; links ${RATES[*]} Mbit/s, mode auto, runs of ${SEND_DURATION} s"
    echo "   ($SEND_RUNS per tunnel cell, $BASE_RUNS per MPTCP cell); whole run and its last ${SEND_LAST} s"
    local p
    for p in "${PROFILES_ALL[@]}"; do
      jq -e --arg p "$p" '.summary.send | map(select(.profile == $p)) | length > 0' "$OUT" >/dev/null || continue
      echo
      profile_heading "$p"
      printf '%-7s %-4s %-13s %-5s %6s %-11s %6s %6s %6s %6s %6s %6s %6s %6s  %-11s %-7s %5s %5s %s\n' load dir system send \
        "Mbit/s" runs "last" "%ceil" "last%" spread xMPTCP "sh/MP" "xbase" "lastxb" "link use %" "CPU c/s" skip drop "cc snd/rcv"
      jq -r --arg p "$p" --argjson rates "$RATES_JSON" '.summary.send | map(select(.profile == $p))
        | sort_by(.load, ({"down": 0, "up": 1}[.dir]), ({"kestrune-auto": 0, "mptcp": 1}[.system]),
                  ({"on": 0, "paced": 1, "queue": 2, "off": 3}[.send] // 4))[]
        | [.load, .dir, .system, .send, .mean_mbit, (.runs | map(tostring) | join(" ")), .last_mbit,
           .share_of_ceiling, .last_share_of_ceiling, .spread, .vs_mptcp, .share_vs_mptcp,
           (if .base then .vs_base else null end), (if .base then .last_vs_base else null end),
           (.link_mbit | to_entries | map((.value / ($rates[.key]) * 100 | round | tostring)) | join("/")),
           .client_cpu_pct, .server_cpu_pct, .reorder_skipped, .dropped, .cc, .failed]
        | map(if . == null then "null" else tostring end) | @tsv' "$OUT" |
        while IFS=$'\t' read -r ld dir sys snd m runs la sc ls sp vm sm vb lb lu cc sc2 sk dr ccn fl; do
          printf '%-7s %-4s %-13s %-5s %6s %-11s %6s %6s %6s %6s %6s %6s %6s %6s  %-11s %-7s %5s %5s %s\n' "$ld" "$dir" "$sys" "$snd" \
            "$(fmt %.1f "$m")" "$(runs_fmt "$runs" %.1f)" "$(fmt %.1f "$la")" "$(pct0 "$sc")" "$(pct0 "$ls")" "$(pct "$sp")" \
            "$(fmt %.2f "$vm")" "$(fmt %.2f "$sm")" "$(fmt %.2f "$vb")" "$(fmt %.2f "$lb")" "$lu" \
            "$(fmt %.0f "$cc")/$(fmt %.0f "$sc2")" "$(fmt %.0f "$sk")" "$(fmt %.0f "$dr")" "$ccn$([[ $fl != 0 ]] && echo " FAILED:$fl")"
        done
    done
    echo "   send: on = as shipped (server: paced queue and delay evening; device: plain); paced = the device switch too"
    echo "   (kestrune up -paced); off = neither end (kestrune-server run -no-send-queue -no-even-delays); queue = the server's"
    echo "   queue without delay evening. load: [connections]congestion control (iperf3 -C, -P). last: Mbit/s over the last"
    echo "   ${SEND_LAST} s; %ceil, last%: of the system's own ceiling; xMPTCP: Mbit/s / MPTCP's, same load and direction;"
    echo "   sh/MP: %ceil / MPTCP's %ceil; xbase, lastxb: Mbit/s / the same cell in the configuration that differs only in"
    echo "   the sending end's mechanisms (down: off; up: paced against on, whose device sends plainly); other columns as in 2."
  fi

  if jq -e '.summary.short | length > 0' "$OUT" >/dev/null; then
    echo
    echo "8. Short flows (profile $LATENCY_PROFILE): $SHORT_BYTES bytes over HTTP on a fresh connection, $SHORT_REPS fetches idle and as many beside one cubic download"
    printf '%-6s %10s %9s %8s %10s %9s %8s %9s %9s  %s\n' send "idle med" "idle max" "failed" "load med" "load max" "failed" "idle xoff" "load xoff" "download Mbit/s"
    jq -r '.summary.short[] | [.send, .idle.median_ms, .idle.max_ms, "\(.idle.failed)/\(.idle.tried)",
        .loaded.median_ms, .loaded.max_ms, "\(.loaded.failed)/\(.loaded.tried)", .idle_vs_off, .loaded_vs_off,
        .loaded.download_mbit] | map(if . == null then "null" else tostring end) | @tsv' "$OUT" |
      while IFS=$'\t' read -r snd im ix ifl lm lx lfl xi xl dm; do
        printf '%-6s %10s %9s %8s %10s %9s %8s %9s %9s  %s\n' "$snd" "$(fmt %.0f "$im")" "$(fmt %.0f "$ix")" "$ifl" \
          "$(fmt %.0f "$lm")" "$(fmt %.0f "$lx")" "$lfl" "$(fmt %.2f "$xi")" "$(fmt %.2f "$xl")" "$(fmt %.1f "$dm")"
      done
    echo "   ms from the connection's start to the last byte (curl's time_total), median and max of the fetches that"
    echo "   completed; failed: fetches without the whole file within ${SHORT_TIMEOUT} s; xoff: median / the median with the sending off."
  fi

  if jq -e '.summary.goals | length > 0' "$OUT" >/dev/null; then
    echo
    echo "Goals (the script reports; it does not fail on them)"
    printf '%-86s %10s %9s  %s\n' goal value target result
    jq -r '.summary.goals[] | [.goal, (.value | if type == "number" then (. * 1000 | round / 1000) else . end),
        .target, (if .pass == null then "-" elif .pass then "pass" else "MISS" end)]
        | map(if . == null then "-" else tostring end) | @tsv' "$OUT" |
      while IFS=$'\t' read -r g v t r; do
        printf '%-86s %10s %9s  %s\n' "$g" "$v" "$t" "$r"
      done
    echo "   -: not measured in this run (a section, configuration or baseline missing, or the run failed)."
  fi

  echo
  echo "Summary"
  jq -r '
    def r2: if . == null then "-" else (. * 100 | round / 100 | tostring) end;
    def p1: if . == null then "-" else ((. * 1000 | round) / 10 | tostring) + "%" end;
    .summary as $s
    | ( $s.single | map(select(.system == "kestrune")) | map("  single path \(.dir): kestrune \(.mbit | r2) Mbit/s = \(.vs_wireguard_go | r2) x wireguard-go, \(.vs_veth | r2) x veth"))[],
      ( $s.tcp | map(select(.system | startswith("kestrune")))
        | map("  bonded \(.profile) \(.system) \(.dir): \(.mean_mbit | r2) Mbit/s, \(.share_of_ceiling | p1) of ceiling, \(.vs_mptcp | r2) x MPTCP, \(.vs_flows | r2) x flows, spread \(.spread | p1)"))[],
      ( $s.udp | map("  UDP \(.dir): \(.delivered_share | p1) delivered, \(.lost_pct | r2)% lost"))[],
      ( $s.latency | map("  latency \(.system): loaded p50 \(.loaded.p50_ms) ms, p99 \(.loaded.p99_ms) ms (idle p50 \(.idle.p50_ms))"))[],
      ( $s.failover | map("  failover \(.system): gap \(.gap_s // "never") s, survived \(.survived)"))[],
      ( if $s.idle then "  idle client: \($s.idle.kestrune_client.rss_kb / 1024 | r2) MiB RSS, \($s.idle.kestrune_client.cpu_pct | r2)% CPU, \($s.idle.kestrune_client.wakeups_per_s | round) wake-ups/s" + (if $s.idle.after_transfer then "; after a download \($s.idle.after_transfer.kestrune_client.rss_kb / 1024 | r2) MiB, \($s.idle.after_transfer.kestrune_client.cpu_pct | r2)%, \($s.idle.after_transfer.kestrune_client.wakeups_per_s | round) wake-ups/s" else "" end) else empty end)' "$OUT"
  if jq -e '.summary.marks | length > 0' "$OUT" >/dev/null; then
    echo
    echo "Load average (1/5/15 min) as parts of the run began and ended"
    jq -r '.summary.marks[] | "  \(.at)  \(.loadavg)  \(.text)"' "$OUT"
  fi
  local nn
  nn=$(jq -r '.notes | length' "$OUT")
  if ((nn > 0)); then
    echo
    echo "Notes ($nn): things that went wrong or look wrong"
    jq -r '.notes[] | "  [\(.at) s\(.section)] \(.text)"' "$OUT"
  fi
  echo
  echo "JSON: $OUT   logs: $WORK/logs"
}

# write_json COMPLETE: every record and the aggregates.
write_json() {
  mkdir -p "$(dirname "$OUT")"
  local consts
  local base_down="{" base_up="{" k
  for k in "${!SEND_BASE_DOWN[@]}"; do base_down+="\"$k\": \"${SEND_BASE_DOWN[$k]}\","; done
  for k in "${!SEND_BASE_UP[@]}"; do base_up+="\"$k\": \"${SEND_BASE_UP[$k]}\","; done
  consts=$(jq -nc --argjson t "$TUN_SHARE" --argjson p "$TCP_SHARE" --argjson u "$UDP_SHARE" --argjson s "$LINK_SUM" \
    --argjson down "${base_down%,}}" --argjson up "${base_up%,}}" --argjson last "$SEND_LAST" \
    --argjson offer "$UDP_OFFER_SHARE" \
    --argjson goals "$(jq -nc --argjson a "$GOAL_BBR_B" --argjson b "$GOAL_CUBIC_B" --argjson c "$GOAL_CUBIC_B_LAST" \
      --argjson d "$GOAL_PARALLEL" --argjson e "$GOAL_VS_MPTCP" --argjson f "$GOAL_SPREAD" \
      --argjson g "$GOAL_PING_P50_MS" --argjson h "$GOAL_PING_P99_MS" --argjson i "$GOAL_SHORT" \
      --argjson j "$GOAL_SINGLE_CPU" --argjson k "$GOAL_UDP_LOSS_PCT" --argjson l "$GOAL_FO_SLACK_S" \
      '{bbr_b: $a, cubic_b: $b, cubic_b_last: $c, parallel: $d, vs_mptcp: $e, spread: $f,
        ping_p50_ms: $g, ping_p99_ms: $h, short: $i, single_cpu: $j, udp_loss_pct: $k, fo_slack_s: $l}')" \
    '{tun_share: $t, tcp_share: $p, udp_share: $u, link_sum: $s, send_base: {down: $down, up: $up},
      send_last: $last, udp_offer_share: $offer, goals: $goals}')
  jq -n --slurpfile runs "$WORK/runs.jsonl" --slurpfile notes "$WORK/notes.jsonl" --argjson c "$consts" \
    --arg work "$WORK" --arg started "$STARTED" --arg finished "$(date -u +%FT%TZ)" --argjson complete "$1" \
    --arg l0 "$LOAD_START" --arg l1 "$(load_avg)" --argjson bins "$BINARIES_JSON" \
    --argjson settings "$(jq -nc --argjson runs "$RUNS" --argjson base "$BASE_RUNS" --argjson d "$DURATION" \
      --arg sec "$SECTIONS" --argjson q "${QUICK:-0}" --argjson fod "$FO_DURATION" --argjson foc "$FO_CUT" \
      --argjson idle "$IDLE_SECONDS" --argjson mtu "$TUN_MTU" --argjson ov "$TUN_OVERHEAD" \
      --argjson sr "$SEND_RUNS" --argjson sd "$SEND_DURATION" --argjson sl "$SEND_LAST" --arg loads "$SEND_LOADS" \
      --arg cfgs "$SEND_CONFIGS" --argjson reps "$SHORT_REPS" --argjson fs "${KS_HAS_SEND_FLAGS:-0}" \
      --argjson fd "${KC_HAS_PACED:-0}" \
      '{runs: $runs, base_runs: $base, duration_s: $d, sections: $sec, quick: $q, failover_duration_s: $fod,
        failover_cut_s: $foc, idle_s: $idle, tunnel_mtu: $mtu, tunnel_overhead_bytes: $ov,
        send_runs: $sr, send_duration_s: $sd, send_last_s: $sl, send_loads: $loads, send_configs: $cfgs,
        short_reps: $reps, server_send_flags: ($fs == 1), device_switch: ($fd == 1),
        rates_mbit: '"$RATES_JSON"', single_duration_s: '"$SINGLE_DURATION"', single_runs: '"$SINGLE_RUNS"', profiles: {a: [10, 10, 10], b: [10, 40, 80], c: [0, 0, 0]}}')" \
    "{started: \$started, finished: \$finished, complete: \$complete,
      host: {cpus: $(nproc), kernel: \"$(uname -r)\", tcp_congestion_control: \"$(tcp_cc)\", loadavg_start: \$l0, loadavg_end: \$l1},
      binaries: \$bins, settings: \$settings, constants: \$c, work_dir: \$work,
      summary: ($REPORT_JQ), notes: \$notes, runs: \$runs}" >"$OUT.tmp" && mv "$OUT.tmp" "$OUT"
}

# --------------------------------------------------------------- main --------

# estimate_seconds: the run time, from the settings and the overheads seen
# on a 2-core machine (about 2 s per iperf3 run, 5 s per lab).
estimate_seconds() {
  local t=0 per=$((DURATION + 2)) np=0 cfg
  local restart=10 nloads ncfg=0 ncells=0 sper=$((SEND_DURATION + 3))
  nloads=$(wc -w <<<"$SEND_LOADS")
  for cfg in on paced off queue; do
    send_available "$cfg" || continue
    ncfg=$((ncfg + 1))
    ncells=$((ncells + $(wc -w <<<"${SEND_DIRS[$cfg]}")))
  done
  if has_section 1; then
    t=$((t + 6 * SINGLE_RUNS * (SINGLE_DURATION + 2) + 15))
    for cfg in paced off; do
      send_available "$cfg" && t=$((t + 2 * SINGLE_RUNS * (SINGLE_DURATION + 2) + restart))
    done
  fi
  { has_section 2 || has_section 7; } && np=3
  ((np == 0)) && { has_section 3 || has_section 5 || has_section 6; } && np=1
  ((np < 3)) && { has_section 4 || has_section 8; } && np=$((np + 1))
  t=$((t + np * 8))
  has_section 2 && t=$((t + 3 * (4 * RUNS * per + 4 * BASE_RUNS * (per + 1) + 6)))
  has_section 3 && t=$((t + 2 * per))
  local ld=$DURATION
  ((ld < 8)) && ld=8
  has_section 4 && t=$((t + (ncfg + 1) * (IDLE_PINGS / 20 + ld + 2)))
  has_section 5 && t=$((t + 3 * (FO_DURATION + 3)))
  has_section 5 && send_available off && t=$((t + FO_DURATION + 3 + restart))
  has_section 3 && send_available off && t=$((t + 2 * per + restart))
  has_section 6 && t=$((t + IDLE_SECONDS + 6))
  has_section 7 && t=$((t + 3 * (ncells * nloads * SEND_RUNS * sper + 2 * nloads * BASE_RUNS * sper + ncfg * restart)))
  has_section 8 && t=$((t + ncfg * (3 * SHORT_REPS * SHORT_GAP + SHORT_WARMUP + 10)))
  { has_section 4 || has_section 8; } && ! has_section 7 && t=$((t + ncfg * restart))
  echo "$t"
}

main() {
  local v
  for v in RUNS BASE_RUNS DURATION SEND_RUNS SEND_DURATION SEND_LAST SHORT_REPS; do
    [[ ${!v} =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive integer"
  done
  ((FO_CUT + 3 <= FO_DURATION)) || die "FO_CUT must leave at least 3 s of the failover run"
  check_tools
  WORK=$(mktemp -d /tmp/tunnel_bench.XXXXXX)
  mkdir -p "$WORK/iperf" "$WORK/logs"
  : >"$WORK/runs.jsonl"
  : >"$WORK/notes.jsonl"
  STARTED=$(date -u +%FT%TZ) LOAD_START=$(load_avg)
  snapshot_binaries
  detect_sending
  BINARIES_JSON=$(binaries_json)
  TUN_SHARE=$(calc "($TUN_MTU - $TCP_HEADERS) / ($TUN_MTU + $TUN_OVERHEAD + $ETH_HEADER)")
  TCP_SHARE=$(calc "($LINK_MTU - $TCP_HEADERS) / ($LINK_MTU + $ETH_HEADER)")
  UDP_SHARE=$(calc "($TUN_MTU - $UDP_HEADERS) / ($TUN_MTU + $TUN_OVERHEAD + $ETH_HEADER)")

  local est
  est=$(estimate_seconds)
  KC_LIFETIME=$((est * 2 + 600))  # `kestrune up -for`: ends by itself if this run is killed hard
  echo "tunnel_bench: sections $SECTIONS, RUNS=$RUNS BASE_RUNS=$BASE_RUNS DURATION=${DURATION}s," \
    "SEND_RUNS=$SEND_RUNS SEND_DURATION=${SEND_DURATION}s, sending configurations:" \
    "$(for c in $SEND_CONFIGS; do send_available "$c" && printf '%s ' "$c"; done)(server flags $KS_HAS_SEND_FLAGS, device switch $KC_HAS_PACED);" \
    "estimated run time $((est / 60)) min $((est % 60)) s; load average $LOAD_START; work dir $WORK"

  # shellcheck source=../tests/e2e/lab.sh
  source "$ROOT/tests/e2e/lab.sh"
  export LAB_PREFIX=tb
  trap finish EXIT
  local t0=$SECONDS p
  has_section 1 && section_single
  for p in "${PROFILES_ALL[@]}"; do
    if has_section 2 || has_section 7 || { [[ $p == a ]] && { has_section 3 || has_section 5 || has_section 6; }; } ||
      { [[ $p == "$LATENCY_PROFILE" ]] && { has_section 4 || has_section 8; }; }; then
      profile_pass "$p"
    fi
  done
  log "done in $(((SECONDS - t0) / 60)) min $(((SECONDS - t0) % 60)) s (estimate was $((est / 60)) min $((est % 60)) s)"
  DONE=1
}

# report_only FILE: prints the tables of an earlier run's JSON again, with the
# aggregates recomputed from its records.
report_only() {
  [[ -f $1 ]] || die "no such file: $1"
  local tmp
  tmp=$(mktemp)
  jq "(.constants) as \$c | .runs as \$runs | .summary = ($REPORT_JQ)" "$1" >"$tmp" || die "cannot read $1"
  OUT=$tmp WORK=$(jq -r '.work_dir // "-"' "$tmp")
  eval "$(jq -r '.settings | "RUNS=\(.runs) BASE_RUNS=\(.base_runs) DURATION=\(.duration_s) SECTIONS=\(.sections)
    FO_DURATION=\(.failover_duration_s) FO_CUT=\(.failover_cut_s) IDLE_SECONDS=\(.idle_s)
    SINGLE_DURATION=\(.single_duration_s // 10) SINGLE_RUNS=\(.single_runs // 1)
    SEND_RUNS=\(.send_runs // 0) SEND_DURATION=\(.send_duration_s // 0) SEND_LAST=\(.send_last_s // 10)
    SHORT_REPS=\(.short_reps // 0)"' "$tmp")"
  eval "$(jq -r '.constants | "TUN_SHARE=\(.tun_share) TCP_SHARE=\(.tcp_share) UDP_SHARE=\(.udp_share)"' "$tmp")"
  print_report
  rm -f "$tmp"
}

DONE=0
finish() {
  trap - EXIT
  take_down
  [[ -n ${WORK:-} && -d $WORK/bin ]] && rm -rf -- "${WORK:?}/bin"
  if [[ -n ${STARTED:-} ]]; then
    if write_json "$DONE"; then
      print_report
      ((DONE)) || echo "(incomplete run: the figures above cover only what finished)"
    else
      log "could not write $OUT; raw records in $WORK/runs.jsonl"
    fi
  fi
}

if [[ ${1:-} == --report ]]; then report_only "${2:-$OUT}"; exit; fi
main "$@"; exit  # on one line: bash may read this file again after main returns
