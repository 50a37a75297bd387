#!/usr/bin/env bash
# lab_selftest.sh: checks the test lab itself. Brings the three-link lab up
# and measures that each link's ping RTT is twice its one-way delay, that TCP
# over each link reaches its tbf rate in both directions, that loss, cuts and
# delay changes take effect, and how much CPU linkemu needs at full load; then
# tears down and checks nothing is left. Prints a table; exits 1 on failure.
# linkemu's kernel time includes the forwarding that each verdict sets off.
# Needs root, iperf3, ping, jq and the linkemu binary (see lab.sh). About 2 min.
set -u

source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"

RATES=(40 20 10)
DELAYS=(10 40 80)
RTT_TOLERANCE_MS=3       # |median RTT - 2 x delay|
RATE_MIN_SHARE=0.85      # TCP goodput against the tbf rate
# Only a missing shaper should trip the upper bound: with -O and -R, iperf3
# has read up to 3 % over the tbf rate here (20.5 on a 20 Mbit/s link).
RATE_MAX_SHARE=1.1
IPERF_SECONDS=5
LOSS=0.2                 # per direction, so ping loses 1 - 0.8^2 = 36 %
LOSS_PINGS=300
UNSHAPED_MIN_MBIT=100    # TCP through linkemu with tbf off
LATE_MAX_PCT=1           # share of releases more than 1 ms after their due time
IPERF_PORT0=5200

failures=0
rows=()

row() { rows+=("$(printf '%-34s %-30s %-20s %s' "$1" "$2" "$3" "$4")"); }

check() {  # check NAME MEASURED EXPECTED CONDITION...
  local name=$1 measured=$2 expected=$3
  shift 3
  if "$@"; then
    row "$name" "$measured" "$expected" ok
  else
    row "$name" "$measured" "$expected" FAIL
    failures=$((failures + 1))
  fi
}

within() { awk -v a="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(a >= lo && a <= hi) }'; }

# ping_stats DEV COUNT INTERVAL -> "sent received median mdev max" (ms) over
# that link. The median, so a rare scheduling stall of a busy machine does
# not move the delay check.
ping_stats() {
  local out med
  out=$(lab_exec_client timeout 60 ping -n -I "$1" -c "$2" -i "$3" -W 2 "$LAB_SERVER_IP" 2>&1)
  med=$(grep -o 'time=[0-9.]*' <<<"$out" | cut -d= -f2 | sort -n |
    awk '{ t[NR] = $1 } END { if (!NR) print "-"; else if (NR % 2) print t[(NR + 1) / 2]; else print (t[NR / 2] + t[NR / 2 + 1]) / 2 }')
  awk -v med="$med" '
    /packets transmitted/ { s = $1; r = $4 }
    /^rtt/ { split($4, v, "/"); max = v[3]; mdev = v[4] }
    END { printf "%d %d %s %s %s\n", s, r, med, (mdev == "" ? "-" : mdev), (max == "" ? "-" : max) }' <<<"$out"
}

# iperf_mbit LINK PORT [ARGS...] -> received Mbit/s of a TCP run over the link.
iperf_mbit() {
  local n=$1 port=$2
  shift 2
  lab_exec_client timeout $((IPERF_SECONDS + 15)) iperf3 -J -c "$LAB_SERVER_IP" -p "$port" \
    -B "$(lab_client_ip "$n")" -t "$IPERF_SECONDS" -O 1 --connect-timeout 3000 "$@" 2>/dev/null |
    jq -r '(.end.sum_received.bits_per_second // 0) / 1e6 | . * 10 | floor / 10' 2>/dev/null || echo 0
}

cpu_ticks() { awk '{ print $14, $15 }' "/proc/$1/stat" 2>/dev/null || echo 0 0; }

# cpu_share "U0 S0" "U1 S1" SECONDS0 SECONDS1 -> "total% (user U%, kernel K%)" of one core.
cpu_share() {
  awk -v a="$1" -v b="$2" -v t0="$3" -v t1="$4" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    split(a, x, " "); split(b, y, " "); w = (t1 - t0) * hz / 100
    u = (y[1] - x[1]) / w; k = (y[2] - x[2]) / w
    printf "%.1f (user %.1f, kernel %.1f)", u + k, u, k }'
}

start_iperf_servers() {
  local port
  for port in "$@"; do
    lab_bg_server iperf3 -s -p "$port" >/dev/null 2>&1
  done
  for ((i = 0; i < 200; i++)); do
    local missing=0
    for port in "$@"; do
      lab_exec_server ss -Hltn "sport = :$port" | grep -q . || missing=1
    done
    ((missing == 0)) && return 0
    sleep 0.02
  done
  echo "lab_selftest: iperf3 servers did not start" >&2
  return 1
}

emu_field() {  # emu_field QUEUE NAME: a counter from lab_emu_stats
  lab_emu_stats | awk -v q="$1" -v k="$2" '$2 == q { for (i = 3; i < NF; i += 2) if ($i == k) print $(i + 1) }'
}

for c in iperf3 ping jq ss; do
  command -v "$c" >/dev/null || { echo "lab_selftest: missing $c" >&2; exit 1; }
done

echo "lab_selftest: links ${RATES[*]} Mbit/s, one-way delays ${DELAYS[*]} ms"
lab_up "${RATES[*]}" "${DELAYS[*]}" 0 || exit 1
lab_info
ids="$LAB_PREFIX-$LAB_ID"
emu_pid=$LAB_EMU_PID

# 1. Delay: RTT over each link is twice its one-way delay.
for n in 1 2 3; do
  read -r sent got med mdev max < <(ping_stats "l$n" 40 0.05)
  want=$((2 * DELAYS[n - 1]))
  check "link $n RTT (median, mdev, max ms)" "$med $mdev $max" "$want +- $RTT_TOLERANCE_MS" \
    within "$med" $((want - RTT_TOLERANCE_MS)) $((want + RTT_TOLERANCE_MS))
done

# 2. Rate: TCP over each link, each direction, alone (the first second,
# slow start, is left out).
ports=()
for ((p = 1; p <= 6; p++)); do ports+=($((IPERF_PORT0 + p))); done
start_iperf_servers "${ports[@]}" || exit 1
for n in 1 2 3; do
  rate=${RATES[n - 1]}
  lo=$(awk -v r="$rate" -v s="$RATE_MIN_SHARE" 'BEGIN { print r * s }')
  hi=$(awk -v r="$rate" -v s="$RATE_MAX_SHARE" 'BEGIN { print r * s }')
  up=$(iperf_mbit "$n" "${ports[0]}")
  check "link $n TCP up (Mbit/s)" "$up" "$lo..$hi" within "$up" "$lo" "$hi"
  down=$(iperf_mbit "$n" "${ports[0]}" -R)
  check "link $n TCP down (Mbit/s)" "$down" "$lo..$hi" within "$down" "$lo" "$hi"
done

# 3. Full load: all links, both directions at once; linkemu's CPU share.
t0=$(cpu_ticks "$emu_pid")
s0=$(date +%s.%N)
tmp=$(mktemp -d)
load=()
for n in 1 2 3; do
  iperf_mbit "$n" "${ports[2 * n - 2]}" >"$tmp/up$n" &
  load+=($!)
  iperf_mbit "$n" "${ports[2 * n - 1]}" -R >"$tmp/down$n" &
  load+=($!)
done
wait "${load[@]}"
s1=$(date +%s.%N)
t1=$(cpu_ticks "$emu_pid")
total=$(cat "$tmp"/up* "$tmp"/down* | awk '{ s += $1 } END { print s }')
rm -rf "$tmp"
cpu=$(cpu_share "$t0" "$t1" "$s0" "$s1")
sum=$(( (RATES[0] + RATES[1] + RATES[2]) * 2 ))
lo=$(awk -v r="$sum" -v s="$RATE_MIN_SHARE" 'BEGIN { print r * s }')
check "all links both ways (Mbit/s)" "$total" ">= $lo" within "$total" "$lo" 100000
row "linkemu CPU at that load (% core)" "$cpu" "" info
read -r lateavg latemax lateshare < <(lab_emu_stats | awk '
  { for (i = 3; i < NF; i += 2) v[$i] = $(i + 1)
    n += v["passed"]; sum += v["late_avg_us"] * v["passed"]; over += v["late_over_1ms"]
    if (v["late_max_us"] > max) max = v["late_max_us"] }
  END { printf "%.0f %.0f %.3f\n", n ? sum / n : 0, max, n ? 100 * over / n : 0 }')
check "linkemu release lateness" "avg ${lateavg}us max ${latemax}us" "avg < 200us" within "$lateavg" 0 199
check "releases later than 1 ms (%)" "$lateshare" "< $LATE_MAX_PCT" within "$lateshare" 0 "$LATE_MAX_PCT"

# 4. Unshaped link 1: what linkemu carries with tbf off.
lab_set_rate 1 0 || exit 1
t0=$(cpu_ticks "$emu_pid")
s0=$(date +%s.%N)
fast=$(iperf_mbit 1 "${ports[0]}")
s1=$(date +%s.%N)
t1=$(cpu_ticks "$emu_pid")
cpu=$(cpu_share "$t0" "$t1" "$s0" "$s1")
check "link 1 unshaped, TCP up (Mbit/s)" "$fast" ">= $UNSHAPED_MIN_MBIT" within "$fast" "$UNSHAPED_MIN_MBIT" 1000000
row "linkemu CPU at that load (% core)" "$cpu" "" info
lab_set_rate 1 "${RATES[0]}" || exit 1

# 5. Loss on link 2.
lab_set_loss 2 "$LOSS" || exit 1
lost0=$(emu_field 2 lost)
passed0=$(emu_field 2 passed)
read -r sent got med mdev max < <(ping_stats l2 "$LOSS_PINGS" 0.01)
lost1=$(emu_field 2 lost)
passed1=$(emu_field 2 passed)
lab_set_loss 2 0 || exit 1
pct=$(awk -v s="$sent" -v r="$got" 'BEGIN { printf "%.1f", s ? 100 * (s - r) / s : 0 }')
frac=$(awk -v l=$((lost1 - lost0)) -v p=$((passed1 - passed0)) 'BEGIN { printf "%.3f", (l + p) ? l / (l + p) : 0 }')
check "link 2 loss $LOSS: ping loss (%)" "$pct" "36 (25..47)" within "$pct" 25 47
check "link 2 loss $LOSS: queue 2 drops" "$frac" "$LOSS (0.13..0.27)" within "$frac" 0.13 0.27

# 6. Cut and restore link 3 (the other links keep working).
lab_set_link 3 down || exit 1
read -r sent got med mdev max < <(ping_stats l3 10 0.05)
check "link 3 cut: replies" "$got/$sent" "0/10" test "$got" -eq 0
read -r sent got med mdev max < <(ping_stats l1 10 0.05)
check "link 1 during the cut: replies" "$got/$sent" "10/10" test "$got" -eq 10
lab_set_link 3 up || exit 1
read -r sent got med mdev max < <(ping_stats l3 10 0.05)
check "link 3 restored: replies" "$got/$sent" "10/10" test "$got" -eq 10

# 7. Delay change at run time.
lab_set_delay 1 30 || exit 1
read -r sent got med mdev max < <(ping_stats l1 20 0.05)
check "link 1 delay 10 -> 30 ms: RTT" "$med" "60 +- $RTT_TOLERANCE_MS" \
  within "$med" $((60 - RTT_TOLERANCE_MS)) $((60 + RTT_TOLERANCE_MS))
lab_set_delay 1 "${DELAYS[0]}" || exit 1

# 8. Teardown leaves nothing behind.
lab_down
left_ns=$(find /run/netns -maxdepth 1 -name "$ids-*" 2>/dev/null | wc -l)
check "namespaces left" "$left_ns" "0" test "$left_ns" -eq 0
emu_left=0
[[ -d /proc/$emu_pid ]] && [[ $(awk '{ print $3 }' "/proc/$emu_pid/stat") != Z ]] && emu_left=1
check "linkemu left running" "$emu_left" "0" test "$emu_left" -eq 0

# 9. The single-link lab.
lab_up_single || exit 1
read -r sent got med mdev max < <(ping_stats l1 10 0.02)
check "single link: replies" "$got/$sent" "10/10" test "$got" -eq 10
lab_down
left_ns=$(find /run/netns -maxdepth 1 -name "$ids-*" 2>/dev/null | wc -l)
check "single link: namespaces left" "$left_ns" "0" test "$left_ns" -eq 0

printf '\n%-34s %-30s %-20s %s\n' "check" "measured" "expected" "result"
printf '%s\n' "${rows[@]}"
echo
if ((failures > 0)); then
  echo "lab_selftest: $failures failed"
  exit 1
fi
echo "lab_selftest: all passed"
