#!/usr/bin/env bash
# windows_check.sh: the real kestrune.exe under Wine, in the network-namespace
# lab (tests/e2e/lab.sh): a client namespace with two links to a server
# namespace running the native kestrune-server. The Wine session (wineserver,
# its network driver and services) starts inside the client namespace, so
# Wine sees the lab's links and nothing of the host. Checked:
#   - kestrune.exe starts at all (the newer IP Helper calls are looked up at
#     run time, so a Wine without them still loads it);
#   - nets lists both links with address, gateway and kind;
#   - probe answers OK on both links and every port, and each link's
#     datagrams leave by its own veth: the client's source rules are removed
#     first, so only IP_UNICAST_IF can steer them (interface counters);
#   - serve answers /api/status and serves the dashboard to Chromium, which
#     shows the two links (Playwright from tests/ui);
#   - service install (twice: the second updates the command line, quoted,
#     and prints nothing), start, RUNNING, /api/status from the service, stop,
#     uninstall, through Wine's service manager; service run from a console
#     ends with the dispatcher's error;
#   - kestrune.exe's manifest asks for asInvoker; output redirected to a file
#     keeps its UTF-8 bytes; import into a folder another user made goes
#     through the folder check (Wine keeps no descriptor, so the reset itself
#     shows on Windows only);
#   - up without wintun.dll: each attempt fails with "creating the Kestrune
#     adapter: Error creating interface: Error loading wintun.dll DLL: Unable
#     to load library: " and which folders lack the file; a server route that
#     Wine cannot add fails only that step, with the call named;
#   - up through the stand-ins of tests/wine/standins (wintun.dll over memory
#     rings, iphlpapi.dll with the adapter calls Wine 8 lacks): the real
#     Wintun path (session, read event, ERROR_NO_MORE_ITEMS, sends with
#     ERROR_BUFFER_OVERFLOW, end, close) carries pings from the server's side
#     back to it; every row passes the documented checks; the name servers go
#     through SetInterfaceDnsSettings, or without it (as on 1909) into the
#     interface's registry key, cleared afterwards; a failed step leaves no
#     half-space route; an x86 wintun.dll is named with the architecture needed.
# Exit codes and the structure of the messages are compared, never Wine's
# own texts, which differ from Windows'.
#
#   bash tests/wine/windows_check.sh [WINDOWS_BUILD_DIR] [BUILD_DIR]
#                                    (defaults: build-win, build)
#
# WINDOWS_BUILD_DIR holds cli/kestrune.exe; BUILD_DIR the native
# server/kestrune-server and tools/linkemu. One line per check; non-zero exit
# on any failure, with the programs' output in artifacts/wine/windows/. About
# two and a half minutes; never more than LIMIT_SECONDS (240, or WINDOWS_CHECK_LIMIT_SECONDS)
# and the clean-up after it. Needs root, wine (64-bit), the lab's tools, curl,
# jq, node and Debian's chromium with tests/ui's node_modules (npm ci there).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
LIMIT_SECONDS=${WINDOWS_CHECK_LIMIT_SECONDS:-240}

WINE_CALL_SECONDS=30  # one program run under Wine, at most
WINEBOOT_SECONDS=90   # making the prefix, at most
CLEANUP_SECONDS=30

# The whole run is bounded: on expiry timeout sends SIGTERM, and the trap
# below stops Wine and takes the lab down once the step in progress has
# ended; SIGKILL comes only if that takes longer still.
if [[ -z ${WINDOWS_CHECK_BOUNDED:-} ]]; then
  WINDOWS_CHECK_BOUNDED=1 exec timeout -k $((WINEBOOT_SECONDS + CLEANUP_SECONDS)) \
    "$LIMIT_SECONDS" bash "$0" "$@"
fi

winbuild=$(cd "${1:-$root/build-win}" 2>/dev/null && pwd) || winbuild=${1:-$root/build-win}
build=$(cd "${2:-$root/build}" 2>/dev/null && pwd) || build=${2:-$root/build}
SERVER=$build/server/kestrune-server
for f in "$winbuild/cli/kestrune.exe" "$SERVER" "$build/tools/linkemu"; do
  [[ -f $f ]] || { echo "FAIL  setup: $f is missing (build it first)"; exit 1; }
done
export LAB_LINKEMU=${LAB_LINKEMU:-$build/tools/linkemu}
export LAB_QUIET=1 LAB_NO_TRAP=1

source "$root/tests/e2e/lab.sh"

PORTS=(51820 51821 51822)
API=127.0.0.1:7777        # the service's, which takes no api flag
SERVE_API=127.0.0.1:7778  # the foreground serve's
WIN_DIR='C:\kestrune-check'
DEVICE="$WIN_DIR\\device.json"
SERVICE_KEY='HKLM\System\CurrentControlSet\Services\Kestrune'

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-wine.XXXXXX")
# A folder of its own for the program, so no wintun.dll lies beside it.
mkdir -p "$work/bin"
cp "$winbuild/cli/kestrune.exe" "$work/bin/"
EXE=$work/bin/kestrune.exe
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs
unset DISPLAY                              # console programs only
wine_started=0
serve_pid=""
failures=1  # until the checks begin: a failed setup keeps the logs too
art=$root/artifacts/wine/windows
rm -rf -- "$art"

cleanup() {
  trap - EXIT INT TERM
  [[ -n $serve_pid ]] && stop_pid "$serve_pid"
  if ((failures)); then
    mkdir -p "$art"
    cp "$work"/*.log "$art/" 2>/dev/null
    [[ -n ${LAB_DIR:-} ]] && cp "$LAB_DIR/server.log" "$art/" 2>/dev/null
  fi
  # Ends the Wine session of this prefix: wineserver and every process of it.
  if ((wine_started)); then
    timeout 15 wineserver -k 2>/dev/null
    timeout 15 wineserver -w 2>/dev/null
  fi
  lab_down
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'result FAIL "time limit" "more than $LIMIT_SECONDS s"; exit 143' TERM

# The report goes to fd 3, the standard output of the start: a time limit
# may strike while a function's output is sent to a log.
exec 3>&1
result() {  # result ok|FAIL NAME DETAIL
  printf '%-5s %-46s %s\n' "$1" "$2" "$3" >&3
  [[ $1 == ok ]] || failures=$((failures + 1))
}
check() {  # check NAME DETAIL COMMAND...
  local name=$1 detail=$2
  shift 2
  if "$@"; then result ok "$name" "$detail"; else result FAIL "$name" "$detail"; fi
}

# wait_until SECONDS COMMAND...: polls every 0.25 s.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.25
  done
}

stop_pid() {  # SIGTERM, up to 5 s, then SIGKILL
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# In the client namespace: the program under Wine (out, err and rc of the
# last run in OUT, ERR and RC; Windows line ends removed), and plain commands.
in_client() { ip netns exec "$LAB_NS_C" "$@"; }
kestrune() {
  in_client timeout "$WINE_CALL_SECONDS" wine "$EXE" "$@" >"$work/out" 2>"$work/err"
  RC=$?
  OUT=$(tr -d '\r' <"$work/out")
  ERR=$(tr -d '\r' <"$work/err")
  printf '== kestrune %s: exit %s\n%s\n%s\n' "$*" "$RC" "$OUT" "$ERR" >>"$work/calls.log"
}
wine_tool() { in_client timeout "$WINE_CALL_SECONDS" wine "$@" 2>/dev/null | tr -d '\r'; }
api_status() { in_client curl -sf -m 3 "http://$1/api/status"; }
answers() { [[ $(api_status "$1" | jq -r .version 2>/dev/null) == 0.1.0 ]]; }
silent() { ! api_status "$1" >/dev/null; }
tx_packets() { in_client ip -s -j link show "$1" | jq '.[0].stats64.tx.packets'; }
service_state() { wine_tool sc query Kestrune | awk '$1 == "STATE" { print $4 }'; }
state_is() { [[ $(service_state) == "$1" ]]; }

# ---- The lab, the server and the Wine session ---------------------------------------------------

if ! lab_up "0 0" "1" 0 >"$work/lab.log" 2>&1; then
  result FAIL "lab" "$(tail -n 3 "$work/lab.log" | tr '\n' ' ')"
  exit 1
fi
STATE=$LAB_DIR/server-state
# Name servers for the adapter's DNS settings.
"$SERVER" init -state "$STATE" -endpoint "$LAB_SERVER_IP:${PORTS[0]}" -ports "${PORTS[1]},${PORTS[2]}" \
  -dns 192.0.2.53,198.51.100.53 \
  >"$work/init.log" 2>&1 || { result FAIL "server init" "$(cat "$work/init.log")"; exit 1; }
LINK=$("$SERVER" add -state "$STATE" wine-pc 2>>"$work/init.log")
lab_bg_server "$SERVER" run -state "$STATE" >"$LAB_DIR/server.log" 2>&1
wait_until 5 eval 'ip netns exec "$LAB_NS_S" ss -ulnH | grep -q ":${PORTS[2]} "'

# Wine's server holds the program's sockets and its network driver reads the
# interfaces: both must start inside the client namespace. Making the prefix
# leaves two service managers running, each with its own list of services, so
# the session that made it is ended and a fresh one kept for the run.
wine_session() {
  in_client wineserver -p >>"$work/wineboot.log" 2>&1 &&
    in_client timeout "$WINEBOOT_SECONDS" wineboot "$@" >>"$work/wineboot.log" 2>&1
}
mkdir -p "$WINEPREFIX"
wine_started=1
if ! wine_session -i || ! timeout 15 wineserver -k || ! timeout 15 wineserver -w || ! wine_session; then
  result FAIL "wine prefix" "$(tail -n 3 "$work/wineboot.log" | tr '\n' ' ')"
  exit 1
fi

failures=0
kestrune import "$LINK" -config "$DEVICE"
check "kestrune.exe starts under Wine" "import: exit $RC, $OUT" \
  eval '[[ $RC -eq 0 && $OUT == "saved device \"wine-pc\" for server $LAB_SERVER_IP:${PORTS[0]} to $DEVICE" ]]'

# Redirected to a file, the output keeps its UTF-8 bytes (a console gets UTF-16).
arabic_config="$WIN_DIR\\جهاز.json"
kestrune import "$LINK" -config "$arabic_config"
check "redirected output keeps its UTF-8 bytes" "exit $RC, $OUT" \
  eval '[[ $RC -eq 0 && $OUT == "saved device \"wine-pc\" for server $LAB_SERVER_IP:${PORTS[0]} to $arabic_config" ]]'

# ---- nets ------------------------------------------------------------------------------------

kestrune nets
lines=0
for n in 1 2; do
  grep -qE "^ethernet +l$n +10\.71\.$n\.2 +gw 10\.71\.$n\.1 +" <<<"$OUT" && lines=$((lines + 1))
done
check "nets lists both links" "$lines of 2 lines, exit $RC" [ "$lines" -eq 2 -a "$RC" -eq 0 ]

# ---- probe, and which veth carried it -------------------------------------------------------

# Without the source rules every datagram would leave by l1's default route.
for n in 1 2; do in_client ip rule del pref $((1000 + n)); done
before=("$(tx_packets l1)" "$(tx_packets l2)")
kestrune probe -config "$DEVICE"
after=("$(tx_packets l1)" "$(tx_packets l2)")
oks=0
for n in 1 2; do
  for port in "${PORTS[@]}"; do
    grep -qE "^l$n \(ethernet\) +10\.71\.$n\.2 +-> udp/$port +OK +[0-9]+ ms +tunnel address 10\.77\.0\.[0-9]+/24$" \
      <<<"$OUT" && oks=$((oks + 1))
  done
done
check "probe answers on both links and every port" "$oks of 6 lines OK, exit $RC" \
  [ "$oks" -eq 6 -a "$RC" -eq 0 ]
sent=($((after[0] - before[0])) $((after[1] - before[1])))
check "IP_UNICAST_IF pins each link's datagrams" "packets sent: l1 ${sent[0]}, l2 ${sent[1]}" \
  [ "${sent[0]}" -ge "${#PORTS[@]}" -a "${sent[1]}" -ge "${#PORTS[@]}" ]

# ---- serve and the dashboard ----------------------------------------------------------------

in_client wine "$EXE" serve -config "$WIN_DIR\\empty\\config.json" -api "$SERVE_API" \
  >"$work/serve.log" 2>&1 &
serve_pid=$!
if wait_until 20 answers "$SERVE_API"; then
  nets=$(api_status "$SERVE_API" | jq -c '[.networks[] | [.name, .ip, .kind]]')
  check "serve answers /api/status" "$nets" \
    [ "$nets" == '[["l1","10.71.1.2","ethernet"],["l2","10.71.2.2","ethernet"]]' ]
  out=$(in_client timeout 60 env BASE="http://$SERVE_API" node --input-type=module -e "
    import { launchBrowser, openPage, assertClean } from '$root/tests/ui/lib.mjs';
    const browser = await launchBrowser();
    try {
      const page = await openPage(browser, process.env.BASE + '/');
      await page.waitForFunction(() => document.querySelectorAll('#net-rows tr').length === 2);
      const seen = await page.evaluate(() => ({
        state: document.getElementById('state').dataset.state,
        rows: [...document.querySelectorAll('#net-rows tr')].map((tr) =>
          tr.querySelector('.name').textContent + ' ' + tr.querySelector('.ip').textContent),
      }));
      assertClean(page);
      console.log(JSON.stringify(seen));
    } finally {
      await browser.close();
    }" 2>&1)
  check "Chromium shows the dashboard from serve" "$(tail -n 1 <<<"$out")" \
    [ "$(tail -n 1 <<<"$out")" == '{"state":"disconnected","rows":["l1 10.71.1.2","l2 10.71.2.2"]}' ]
else
  result FAIL "serve answers /api/status" "$(tr -d '\r' <"$work/serve.log" | tail -n 3 | tr '\n' ' ')"
fi
stop_pid "$serve_pid"
serve_pid=""

# ---- the service ------------------------------------------------------------------------------

image_path() { wine_tool reg query "$SERVICE_KEY" /v ImagePath | awk '$1 == "ImagePath" { $1 = $2 = ""; sub(/^ +/, ""); print }'; }
win_exe='Z:'${EXE//\//\\}  # the program's path as Windows sees it

manifest=$(wrestool -x --raw --type=24 --name=1 "$EXE" 2>/dev/null | grep -o 'level="[a-zA-Z]*"')
check "kestrune.exe declares asInvoker" "${manifest:-no manifest}" [ "$manifest" == 'level="asInvoker"' ]

kestrune service install
path=$(image_path)
check "service install" "exit $RC, \"$OUT\", $path" \
  eval '[[ $RC -eq 0 && $OUT == "service installed" && $path == "$win_exe service run" ]]'
kestrune service install
path=$(image_path)
check "service install again updates, silently" "exit $RC, \"$OUT\", $path" \
  eval '[[ $RC -eq 0 && -z $OUT && $path == "\"$win_exe\" service run" ]]'

kestrune service start
wait_until 15 state_is RUNNING
check "service start: RUNNING" "exit $RC, state $(service_state)" eval '[[ $RC -eq 0 ]] && state_is RUNNING'
wait_until 15 answers "$API"
check "the service answers /api/status" "$(api_status "$API" | jq -c '{configured, state}' 2>&1)" answers "$API"

kestrune service stop
check "service stop: STOPPED" "exit $RC, state $(service_state)" \
  eval '[[ $RC -eq 0 ]] && state_is STOPPED && silent "$API"'
log=$(find "$WINEPREFIX/drive_c" -path '*/Kestrune/kestrune.log' | head -n 1)
starts=$(grep -c ' Kestrune service starting$' "$log" 2>/dev/null)
stops=$(grep -c ' Kestrune service stopped$' "$log" 2>/dev/null)
check "the service logs its start and stop" "${log#"$WINEPREFIX/"}: $starts start, $stops stop" \
  [ "${starts:-0}" -eq 1 -a "${stops:-0}" -eq 1 ]

kestrune service uninstall
check "service uninstall" "exit $RC" eval '[[ $RC -eq 0 ]] && ! wine_tool reg query "$SERVICE_KEY" >/dev/null'
kestrune service stop
check "stop of a missing service names it" "exit $RC, $ERR" \
  eval '[[ $RC -eq 1 && $ERR =~ ^kestrune:\ service\ Kestrune:\ .+$ ]]'

kestrune service run
check "service run from a console: the dispatcher's error" "exit $RC, $ERR" \
  eval '[[ $RC -eq 1 && $ERR =~ ^kestrune:\ StartServiceCtrlDispatcher:\ .+$ ]]'

# ---- the program's folder, as the service will trust it ------------------------------------

# A folder made beforehand by another user inherits a list that lets users in;
# import into the default place resets its owner and list before writing the
# link there. Wine 8 accepts SetNamedSecurityInfoW but keeps deriving the
# descriptor from the Unix permissions, so only the way through is checked
# here (no error, the link saved); the reset itself shows on Windows only.
PROBE=$work/probe.exe
x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -Wall -Wextra -Werror -static -o "$PROBE" "$here/probe.cc" \
  >"$work/probe-build.log" 2>&1
program_data=$(wine_tool cmd /c echo %ProgramData% | sed 's/[[:space:]]*$//')
folder="$program_data\Kestrune"
wine_tool cmd /c rmdir /s /q "$folder" >/dev/null
in_client timeout "$WINE_CALL_SECONDS" wine "$PROBE" open "$folder"
kestrune import "$LINK"
seen=$(wine_tool "$PROBE" security "$folder")
check "import into a folder another user made" "exit $RC; $OUT; folder as Wine shows it: $seen" \
  eval '[[ $RC -eq 0 && $OUT == "saved device \"wine-pc\" for server "*" to $folder\\config.json" ]]'
wine_tool cmd /c rmdir /s /q "$folder" >/dev/null

# ---- up without wintun.dll -------------------------------------------------------------------

chain='connect: creating the Kestrune adapter: Error creating interface: Error loading wintun.dll DLL: Unable to load library: '
win_bin='Z:'${work//\//\\}'\bin'
missing="wintun.dll is in neither $win_bin nor C:\\windows\\system32: put the amd64 wintun.dll beside kestrune.exe (reinstalling Kestrune puts it there)"
kestrune up -config "$DEVICE" -api "" -for 8s
attempts=$(grep -cixF "${chain}${missing}" <<<"$(sed 's/^[0-9:]\{8\} //' <<<"$ERR")")
check "up without wintun.dll names the folders and the file" \
  "exit $RC, $attempts attempts: $(grep -m 1 -o "creating the Kestrune adapter: .*" <<<"$ERR")" \
  [ "$RC" -eq 0 -a "$attempts" -ge 1 ]
# Wine 8 has no CreateIpForwardEntry2: the server route fails by itself with
# a clear error (looked up at run time, so the program still started), and
# the path opens all the same.
routes=$(grep -o 'route to server via .*' <<<"$ERR")
unclear=$(grep -cvE '^route to server via l[12]: CreateIpForwardEntry2( is not available on this version of Windows|: .+)$' <<<"$routes")
opened=$(grep -cE '^[0-9:]{8} network up: l[12] ' <<<"$ERR")
check "a failed server route stops only its step" "$opened of 2 paths open; $(head -n 1 <<<"$routes")" \
  [ "$opened" -eq 2 -a "$unclear" -eq 0 ]

# ---- up through the stand-ins: the real Wintun path and the adapter's rows ----------------------

# The stand-ins (tests/wine/standins) beside a copy of the program: wintun.dll
# over memory rings that answers pings, iphlpapi.dll with the adapter calls
# Wine 8 lacks, and wineiphl.dll, Wine's own iphlpapi.dll under another name,
# for everything else.
STANDINS=$winbuild/tests/wine/standins
wine_iphlpapi=$(find /usr/lib/x86_64-linux-gnu/wine /usr/lib/wine /opt/wine* -path '*x86_64-windows/iphlpapi.dll' 2>/dev/null | head -n 1)
standin_dir() {  # DIR IPHLPAPI WINTUN
  mkdir -p "$1"
  cp "$EXE" "$2" "$1/" && cp "$3" "$1/wintun.dll" && cp "$wine_iphlpapi" "$1/wineiphl.dll"
}
TUN_ADDR=$(grep -m 1 -oE 'tunnel address 10\.77\.0\.[0-9]+' "$work/calls.log" | awk '{ print $3 }')
pings() {  # the replies to 6 pings from the server's side to the client's tunnel address
  ip netns exec "$LAB_NS_S" ping -n -c 6 -i 0.3 -W 2 "$TUN_ADDR" 2>/dev/null |
    awk '/packets transmitted/ { print $4 }'
}
# up_standin DIR LOG [VAR=VALUE...]: up for 12 s from DIR with the stand-ins
# loaded and their log in LOG; pings the tunnel address once connected.
up_standin() {
  local dir=$1 log=$2
  shift 2
  : >"$log"
  in_client env "$@" KESTRUNE_STANDIN_LOG="Z:${log//\//\\}" WINEDLLOVERRIDES="$WINEDLLOVERRIDES;iphlpapi=n,b" \
    timeout "$WINE_CALL_SECONDS" wine "$dir/kestrune.exe" up -config "$DEVICE" -api "" -for 12s \
    >"$work/out" 2>"$work/err" &
  local pid=$!
  REPLIES=0
  if wait_until 10 grep -q 'SetIpInterfaceEntry family=2' "$log"; then
    sleep 1
    REPLIES=$(pings)
  fi
  wait "$pid"
  RC=$?
  ERR=$(tr -d '\r' <"$work/err")
  printf '== up from %s: exit %s\n%s\n' "$dir" "$RC" "$ERR" >>"$work/calls.log"
  cp "$log" "$work/$(basename "$dir").standin.log"
}
logged() { grep -qE "$2" "$1"; }
last_routes() { grep '^iphlpapi routes:' "$1" | tail -n 1; }

if [[ ! -f $STANDINS/wintun.dll || ! -f $STANDINS/iphlpapi.dll || -z $wine_iphlpapi || -z $TUN_ADDR ]]; then
  result FAIL "stand-ins" "missing: build kestrune_test_wintun and kestrune_test_iphlpapi ($STANDINS), Wine's iphlpapi.dll ($wine_iphlpapi), tunnel address ($TUN_ADDR)"
else
  standin_dir "$work/full" "$STANDINS/iphlpapi.dll" "$STANDINS/wintun.dll"
  log=$work/full.log
  up_standin "$work/full" "$log" KESTRUNE_STANDIN_OVERFLOW_EVERY=2
  check "up connects through the stand-in adapter" "exit $RC, $(grep -c 'connected' <<<"$ERR") connected lines" \
    eval '[[ $RC -eq 0 ]] && logged "$log" "^wintun WintunStartSession capacity=8388608$" && logged "$log" "^wintun WintunGetReadWaitEvent$"'
  check "a ping through the tunnel comes back" "$REPLIES of 6 replies (every 2nd send overflows)" \
    eval '[[ ${REPLIES:-0} -ge 1 ]] && logged "$log" "^wintun WintunSendPacket size=84 echoed$" && logged "$log" "^wintun WintunReceivePacket size=84$"'
  check "the reader waits on ERROR_NO_MORE_ITEMS, the writer drops on ERROR_BUFFER_OVERFLOW" \
    "$(grep -c 'ReceivePacket none' "$log") empty reads, $(grep -c 'AllocateSendPacket overflow' "$log") overflows" \
    eval 'logged "$log" "ReceivePacket none" && logged "$log" "AllocateSendPacket overflow"'
  check "closing ends the session, then the adapter" "$(grep -E 'WintunEndSession|WintunCloseAdapter' "$log" | paste -sd ' ')" \
    eval '[[ $(grep -E "^wintun (WintunEndSession|WintunCloseAdapter)$" "$log" | paste -sd " ") == "wintun WintunEndSession wintun WintunCloseAdapter" ]]'
  bad=$(grep -E -- '-> 87$' "$log" | head -n 1)
  check "every row passes the documented checks" "${bad:-none refused}" \
    eval '[[ -z $bad ]] && logged "$log" "^iphlpapi CreateUnicastIpAddressEntry $TUN_ADDR/24 dad=4 .* -> 0$" && logged "$log" "^iphlpapi CreateIpForwardEntry2 128\.0\.0\.0/1 via 0\.0\.0\.0 metric=0 site=0 .* -> 0$" && logged "$log" "^iphlpapi SetIpInterfaceEntry family=2 autoMetric=0 metric=0 .* site=0 -> 0$"'
  want=192.0.2.53,198.51.100.53
  dns=$(grep -m 1 -oE 'SetInterfaceDnsSettings .* -> [0-9]+' "$log")
  check "name servers through SetInterfaceDnsSettings" "$dns" \
    eval '[[ $dns == "SetInterfaceDnsSettings guid=6B8D3A52 flags=0x6 nameServer=\"$want\" searchList=\"\" -> 0" ]]'

  # Windows 10 1909: the name servers go to the interface's registry key, and
  # are cleared when the client is done.
  key='HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{6B8D3A52-0F8E-4C59-9F3E-B0D1A7E2C4F1}'
  name_server() { wine_tool reg query "$key" /v NameServer | awk '$1 == "NameServer" { print $3 }'; }
  standin_dir "$work/w1909" "$STANDINS/1909/iphlpapi.dll" "$STANDINS/wintun.dll"
  log=$work/w1909.log
  ( wait_until 12 grep -q 'SetIpInterfaceEntry family=2' "$log" && name_server >"$work/ns.during" ) &
  watcher=$!
  up_standin "$work/w1909" "$log"
  wait "$watcher"
  during=$(cat "$work/ns.during" 2>/dev/null)
  after=$(name_server)
  check "1909: name servers in the registry, cleared after" "during \"$during\", after \"$after\", want \"$want\"" \
    eval '[[ $RC -eq 0 && -n $during && $during == "$want" && -z $after && ${REPLIES:-0} -ge 1 ]]'

  # A step that fails takes the half-space routes away again.
  log=$work/w1909-fail.log
  up_standin "$work/w1909" "$log" KESTRUNE_STANDIN_FAIL=SetIpInterfaceEntry
  failed=$(grep -c 'configuring the Kestrune adapter: interface settings: SetIpInterfaceEntry: ' <<<"$ERR")
  check "a failed step leaves no half-space route" "$failed failed attempts; last: $(last_routes "$log")" \
    eval '[[ $failed -ge 1 && $(last_routes "$log") == "iphlpapi routes:" ]] && logged "$log" "^iphlpapi DeleteIpForwardEntry2 0\.0\.0\.0/1 .* -> 0$"'

  # An x86 wintun.dll beside the program: named, with the architecture needed.
  if [[ -f $STANDINS/x86/wintun.dll ]]; then
    standin_dir "$work/x86" "$STANDINS/iphlpapi.dll" "$STANDINS/x86/wintun.dll"
    up_standin "$work/x86" "$work/x86.log"
    wrong="Z:${work//\//\\}\\x86\\wintun.dll is not built for amd64, which this kestrune.exe needs: replace it with the amd64 wintun.dll (reinstalling Kestrune puts it there)"
    check "an x86 wintun.dll is named, with the architecture needed" "$(grep -m 1 -o 'Unable to load library: .*' <<<"$ERR")" \
      eval 'grep -qiF "Unable to load library: $wrong" <<<"$ERR" && ! grep -q "%1" <<<"$ERR"'
  else
    result FAIL "an x86 wintun.dll is named" "$STANDINS/x86/wintun.dll is missing (gcc-mingw-w64-i686-posix)"
  fi
fi

if ((failures)); then
  echo "windows check: $failures failed"
  exit 1
fi
echo "windows check: all passed"
