#!/usr/bin/env bash
# demo.sh: installs what is needed, builds, and runs Kestrune for real on this
# machine, with no outside server: a "PC" with three networks (40, 20 and
# 10 Mbit/s, 10, 20 and 30 ms one way) reaches a bonding server through a
# router, all in private network namespaces. The server issues a device link,
# the device imports it and runs `kestrune up`; iperf3 then downloads and
# uploads through the tunnel while the client's own status line shows the
# bonded rate and each network's share live; halfway through a download the
# fastest network goes silent and comes back. Everything is removed at the end.
#
#   bash scripts/demo.sh            (as root; about 2 minutes after the build)
#   SECONDS_PER_STEP=10 MODE=auto bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
step=${SECONDS_PER_STEP:-15}
mode=${MODE:-bond}

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build kestrune kestrune-server linkemu

kestrune=$root/build/cli/kestrune
server=$root/build/server/kestrune-server
export LAB_LINKEMU=$root/build/tools/linkemu LAB_QUIET=1
source tests/e2e/lab.sh

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "building the lab: three networks of 40, 20 and 10 Mbit/s to a server"
lab_up "40 20 10" "10 20 30" 0 >/dev/null
state=$LAB_DIR/server
"$server" init -state "$state" -endpoint "$LAB_SERVER_IP:51820" -ports 51821,51822
link=$("$server" add -state "$state" laptop)
lab_bg_server "$server" run -state "$state" >"$LAB_DIR/server.log" 2>&1
lab_bg_server iperf3 -s -B 10.77.0.1 >/dev/null 2>&1

say "the device imports its link (private key kept in a 0600 file)"
lab_exec_client "$kestrune" import "$link" -config "$LAB_DIR/device.json"

say "kestrune nets: the networks the device could bond"
lab_exec_client "$kestrune" nets

say "kestrune probe: does every network reach every server port?"
lab_exec_client "$kestrune" probe -config "$LAB_DIR/device.json" || true

say "kestrune up -mode $mode: the live status line below shows the tunnel's rate and each network's up/down share"
lab_bg_client "$kestrune" up -config "$LAB_DIR/device.json" -mode "$mode" -for 600s >"$LAB_DIR/up.log" 2>&1
client_pid=$LAB_BG_PID
tail -n +1 -f "$LAB_DIR/up.log" | sed -u 's/^/   kestrune | /' &
tail_pid=$!
for _ in $(seq 40); do
  lab_exec_client "$kestrune" status 2>/dev/null | grep -q '"state":"connected"' && break
  sleep 0.5
done

iperf() {  # iperf LABEL ARGS...
  local label=$1
  shift
  lab_exec_client iperf3 -c 10.77.0.1 -t "$step" -i 0 "$@" 2>&1 |
    awk -v l="$label" '/receiver/ { printf "   iperf3   | %s: %s %s through the tunnel\n", l, $7, $8 }'
}

say "download through the tunnel for ${step} s (links add up to 70 Mbit/s)"
iperf download -R
say "upload through the tunnel for ${step} s"
iperf upload
say "download again; the 40 Mbit/s network goes silent after $((step / 3)) s and returns after $((2 * step / 3)) s"
(
  sleep $((step / 3)); lab_set_link 1 down >/dev/null; echo "   lab      | network l1 cut"
  sleep $((step / 3)); lab_set_link 1 up >/dev/null; echo "   lab      | network l1 back"
) &
iperf "download with a cut" -R
wait $!

say "what each network carried (kestrune status)"
lab_exec_client "$kestrune" status |
  jq -r '.session.paths[] | "   \(.name): sent \(.txBytes / 1e6 | floor) MB, received \(.rxBytes / 1e6 | floor) MB, RTT \(.rttMs | floor) ms"'

say "stopping: the client restores the network settings"
kill -TERM "$client_pid"
wait "$client_pid" || true
sleep 0.5
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
lab_exec_client ip link show kestrune >/dev/null 2>&1 && echo "   tunnel device still there!" ||
  echo "   tunnel device and routes removed"
echo
echo "The dashboard: run 'kestrune serve' on a machine with a device link and open http://127.0.0.1:7777/"
