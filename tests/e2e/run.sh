#!/usr/bin/env bash
# run.sh: the end-to-end suite. A client namespace with three links through a
# router (rates, delays and cuts from lab.sh) to a server namespace running
# the real kestrune-server; the real `kestrune` runs in the client namespace
# with its TUN device, routes and sockets. Cases, in order:
#   nets and probe output; up: a probe beside it leaves its session alone;
#   ping and TCP transfers both ways with a checksum; a link cut during a
#   transfer; the server restarted (the client reconnects by itself); a
#   clean shutdown leaves no device, route or socket; a device the server
#   does not know (the refusal reaches the status); a soak against a silent
#   and then a garbage-answering server, counting the client's threads and
#   memory.
#
#   bash tests/e2e/run.sh [BUILD_DIR]        (default: build)
#   SOAK_SECONDS=60 (per half of the soak)   CASES=nets,probe,... (a subset)
#
# Needs root, python3, ping, ss (iproute2) and jq. About 4 minutes.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
KESTRUNE=$build/cli/kestrune
SERVER=$build/server/kestrune-server
XFER=$here/xfer.py
SOAK_SECONDS=${SOAK_SECONDS:-60}
CASES=${CASES:-nets,probe,traffic,cut,restart,shutdown,refused,soak}
for b in "$KESTRUNE" "$SERVER"; do
  [[ -x $b ]] || { echo "e2e: $b is missing (build first)" >&2; exit 1; }
done
export LAB_LINKEMU=${LAB_LINKEMU:-$build/tools/linkemu}
export LAB_QUIET=1

source "$here/lab.sh"

TUN_GW=10.77.0.1
API=127.0.0.1:7777
PORTS=(51820 51821 51822)
XFER_PORT=5001

failures=0
results=()
result() {  # result NAME ok|FAIL DETAIL
  results+=("$(printf '%-5s %-44s %s' "$2" "$1" "$3")")
  [[ $2 == ok ]] || failures=$((failures + 1))
  printf '%-5s %-44s %s\n' "$2" "$1" "$3"
}
check() {  # check NAME DETAIL COMMAND...
  local name=$1 detail=$2
  shift 2
  if "$@"; then result "$name" ok "$detail"; else result "$name" FAIL "$detail"; fi
}
want() { [[ ",$CASES," == *",$1,"* ]]; }

# wait_until SECONDS COMMAND...: polls every 0.5 s.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}

status_json() { lab_exec_client "$KESTRUNE" status -api "$API" 2>/dev/null; }
state_is() { [[ $(status_json | jq -r .state 2>/dev/null) == "$1" ]]; }
session_id() { status_json | jq -r '.session.session // empty' 2>/dev/null; }

start_server() {
  lab_bg_server "$SERVER" run -state "$STATE" >>"$LAB_DIR/server.log" 2>&1
  SERVER_PID=$LAB_BG_PID
}
stop_pid() {  # stop_pid PID: SIGTERM, wait up to 10 s, report the exit status
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 1
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    return 1
  fi
  wait "$pid"
}
start_client() {  # start_client [FLAGS...]: `up` in the client namespace
  lab_bg_client "$KESTRUNE" up -config "$LAB_DIR/device.json" -api "$API" -for 900s "$@" \
    >>"$LAB_DIR/up.log" 2>&1
  CLIENT_PID=$LAB_BG_PID
}
xfer() { lab_exec_client env TIMEOUT=60 python3 "$XFER" "$1" "$TUN_GW" "$XFER_PORT" "$2"; }

# ---- the lab, the server and the device ------------------------------------------------------

lab_up "40 20 10" "10 10 10" 0 >/dev/null || { echo "e2e: the lab did not come up" >&2; exit 1; }
STATE=$LAB_DIR/server-state
"$SERVER" init -state "$STATE" -endpoint "$LAB_SERVER_IP:${PORTS[0]}" -ports "${PORTS[1]},${PORTS[2]}" \
  >"$LAB_DIR/init.log" 2>&1 || { cat "$LAB_DIR/init.log"; exit 1; }
LINK=$("$SERVER" add -state "$STATE" laptop 2>>"$LAB_DIR/init.log")
lab_exec_client "$KESTRUNE" import "$LINK" -config "$LAB_DIR/device.json" >/dev/null
start_server
wait_until 5 lab_exec_server ss -uln sport = :"${PORTS[2]}" | grep -q "${PORTS[2]}"

# ---- nets and probe ----------------------------------------------------------------------------

if want nets; then
  out=$(lab_exec_client "$KESTRUNE" nets 2>&1)
  lines=$(grep -cE '^ethernet +l[123] +10\.71\.[123]\.2 +gw 10\.71\.[123]\.1 ' <<<"$out")
  check "nets lists the three links" "$lines of 3 lines" [ "$lines" -eq 3 ]
fi

if want probe; then
  out=$(lab_exec_client "$KESTRUNE" probe -config "$LAB_DIR/device.json" 2>&1)
  oks=$(grep -cE '^l[123] \(ethernet\) +10\.71\.[123]\.2 +-> udp/5182[012] +OK +[0-9]+ ms +tunnel address 10\.77\.0\.2/24$' <<<"$out")
  check "probe answers on every network and port" "$oks of 9 lines OK" [ "$oks" -eq 9 ]
  # A port nobody serves: its lines say so; the extra ports still come from the
  # device's link and still answer, so the probe as a whole succeeds.
  out=$(lab_exec_client "$KESTRUNE" probe -config "$LAB_DIR/device.json" -endpoint "$LAB_SERVER_IP:40000" 2>&1)
  rc=$?
  silent=$(grep -cE '^l[123] .* -> udp/40000  NO ANSWER \(UDP blocked, wrong address or server down\)$' <<<"$out")
  check "probe names a port without an answer" "$silent of 3 lines NO ANSWER, exit $rc" \
    [ "$silent" -eq 3 -a "$rc" -eq 0 ]
fi

# ---- traffic through the tunnel ------------------------------------------------------------

lab_bg_server python3 "$XFER" serve "$TUN_GW" "$XFER_PORT" >"$LAB_DIR/xfer-server.log" 2>&1
start_client -mode bond
if wait_until 20 state_is connected; then
  result "up connects over three networks" ok "$(status_json | jq -c '[.session.paths[].name]')"
else
  result "up connects over three networks" FAIL "state $(status_json | jq -r .state)"
fi

if want probe; then
  # A probe while the tunnel runs uses the device's key; the server answers it
  # but must leave the running session alone.
  before=$(session_id)
  out=$(lab_exec_client "$KESTRUNE" probe -config "$LAB_DIR/device.json" 2>&1)
  oks=$(grep -cE ' -> udp/5182[012]  OK +[0-9]+ ms +tunnel address 10\.77\.0\.2/24$' <<<"$out")
  check "probe beside up answers everywhere" "$oks of 9 lines OK" [ "$oks" -eq 9 ]
  sleep 2  # a replaced session would have been closed and redone by now
  after=$(session_id)
  out=$(lab_exec_client ping -n -c 3 -i 0.2 -W 2 "$TUN_GW" 2>&1)
  check "probe beside up keeps the session" "session ${before:-none} -> ${after:-none}, $(grep -o '[0-9]* received' <<<"$out")" \
    eval '[[ -n $before && $after == "$before" ]] && state_is connected && grep -q " 0% packet loss" <<<"$out"'
fi

if want traffic; then
  out=$(lab_exec_client ping -n -c 5 -i 0.2 -W 2 "$TUN_GW" 2>&1)
  check "ping through the tunnel" "$(grep -o '[0-9]* received' <<<"$out")" grep -q ' 0% packet loss' <<<"$out"
  out=$(xfer put 20000000 2>&1)
  check "TCP upload, checksum" "$out" grep -q 'checksum matches' <<<"$out"
  out=$(xfer get 20000000 2>&1)
  check "TCP download, checksum" "$out" grep -q 'checksum matches' <<<"$out"
  used=$(status_json | jq '[.session.paths[] | select(.txBytes > 100000)] | length')
  check "bond mode sends on every network" "$used of 3 paths carried traffic" [ "$used" -eq 3 ]
fi

if want cut; then
  (sleep 1.5; lab_set_link 1 down >/dev/null) &
  cutter=$!
  out=$(xfer get 30000000 2>&1)
  wait "$cutter"
  check "transfer survives a link cut" "$out" grep -q 'checksum matches' <<<"$out"
  alive=$(status_json | jq -r '[.session.paths[] | select(.alive) | .name] | join(",")')
  check "the cut link is marked dead" "alive: $alive" [ "$alive" == "l2,l3" ]
  lab_set_link 1 up >/dev/null
  wait_until 15 eval '[[ $(status_json | jq "[.session.paths[] | select(.alive)] | length") == 3 ]]'
  check "the link comes back" "$(status_json | jq -c '[.session.paths[] | select(.alive) | .name]')" \
    [ "$(status_json | jq '[.session.paths[] | select(.alive)] | length')" == 3 ]
fi

if want restart; then
  before=$(session_id)
  stop_pid "$SERVER_PID"
  start_server
  t0=$SECONDS
  if wait_until 30 eval '[[ -n $(session_id) && $(session_id) != "$before" ]] && state_is connected'; then
    out=$(lab_exec_client ping -n -c 3 -i 0.2 -W 2 "$TUN_GW" 2>&1)
    check "reconnects after a server restart" "new session after $((SECONDS - t0)) s" \
      grep -q ' 0% packet loss' <<<"$out"
  else
    result "reconnects after a server restart" FAIL "state $(status_json | jq -c '{state, error}')"
  fi
fi

# ---- shutdown ------------------------------------------------------------------------------

if want shutdown; then
  stop_pid "$CLIENT_PID"
  rc=$?
  check "up exits 0 on SIGTERM" "exit $rc" [ "$rc" -eq 0 ]
  leftovers=()
  lab_exec_client ip link show kestrune >/dev/null 2>&1 && leftovers+=("device")
  lab_exec_client ip route | grep -q "$LAB_SERVER_IP" && leftovers+=("host routes")
  lab_exec_client ip route | grep -q kestrune && leftovers+=("tunnel routes")
  [[ -n $(lab_exec_client ss -uanH) ]] && leftovers+=("UDP sockets")
  [[ -n $(lab_exec_client ss -tlnH sport = :7777) ]] && leftovers+=("status API")
  check "shutdown leaves nothing behind" "${leftovers[*]:-nothing left}" [ ${#leftovers[@]} -eq 0 ]
else
  stop_pid "$CLIENT_PID"
fi

# ---- a device the server does not know -----------------------------------------------------

if want refused; then
  "$SERVER" remove -state "$STATE" laptop >>"$LAB_DIR/init.log" 2>&1
  stop_pid "$SERVER_PID"
  start_server
  start_client
  wait_until 20 eval '[[ $(status_json | jq -r ".error // empty") == *"not registered"* ]]'
  err=$(status_json | jq -r '.error // empty')
  check "a refusal reaches the status" "${err:-no error in the status}" \
    eval '[[ $err == *"this device is not registered on the server"* ]]'
  stop_pid "$CLIENT_PID"
  LINK=$("$SERVER" add -state "$STATE" laptop 2>>"$LAB_DIR/init.log")
  lab_exec_client "$KESTRUNE" import "$LINK" -config "$LAB_DIR/device.json" >/dev/null
fi

# ---- soak: a silent server, then one that answers garbage -----------------------------------

if want soak; then
  stop_pid "$SERVER_PID"
  start_client
  pid=$CLIENT_PID
  sample() { awk '/^Threads:/ { t = $2 } /^VmRSS:/ { r = $2 } END { print t, r }' "/proc/$pid/status"; }
  sleep 5
  read -r t_first r_first < <(sample)
  t_max=$t_first r_max=$r_first
  for phase in silent garbage; do
    if [[ $phase == garbage ]]; then
      lab_bg_server python3 "$XFER" garbage 0.0.0.0 "${PORTS[@]}" >"$LAB_DIR/garbage.log" 2>&1
    fi
    end=$((SECONDS + SOAK_SECONDS))
    while ((SECONDS < end)); do
      sleep 5
      read -r t r < <(sample)
      ((t > t_max)) && t_max=$t
      ((r > r_max)) && r_max=$r
    done
  done
  read -r t_last r_last < <(sample)
  st=$(status_json | jq -c '{state, error}')
  check "soak: threads steady" "threads $t_first -> $t_last (max $t_max)" [ "$t_max" -le $((t_first + 1)) ]
  check "soak: memory steady" "VmRSS $r_first -> $r_last KiB (max $r_max)" \
    [ "$r_last" -le $((r_first + 2048)) ]
  check "soak: still retrying, error shown" "$st" eval '[[ $st == *connecting* && $st == *error* ]]'
  check "soak: resident memory under 30 MiB" "$((r_max / 1024)) MiB" [ "$r_max" -lt 30720 ]
  stop_pid "$CLIENT_PID"
fi

echo
echo "== e2e: $((${#results[@]} - failures)) passed, $failures failed"
if ((failures > 0)); then
  echo "-- up.log (tail)"
  tail -n 30 "$LAB_DIR/up.log" | tr '\r' '\n' | tail -n 30
  echo "-- server.log (tail)"
  tail -n 30 "$LAB_DIR/server.log"
fi
((failures == 0))
