#!/usr/bin/env bash
# installer_check.sh: the Windows package under Wine's msiexec, in the
# network-namespace lab (tests/e2e/lab.sh): the Wine session starts inside
# the client namespace, next to a server namespace running the native
# kestrune-server, on a virtual X screen for the tray. Checked:
#   - the build refuses a wintun.dll for another processor (PE machine type),
#     and a throw-away certificate signs the package and both programs;
#   - msiexec /i /qn LINK=<link> installs: the files the package carries, the
#     Run value, the Start-menu shortcut (tray.exe --open), one Apps entry
#     with version, publisher and icon, the service RUNNING as
#     `kestrune service install` registers it, and its /api/status on
#     127.0.0.1:7777 showing the imported device; no line of ours in the log
#     holds the link, and the package hides it from Windows Installer's log;
#   - tray.exe starts from the Run value's command line (and is stopped again);
#   - a package of a higher version (built here, same UpgradeCode) upgrades in
#     place: the service RUNNING again, the configuration byte for byte as it
#     was, one Apps entry with the new version;
#   - msiexec /x /qn: service, files, Run value, shortcut and Apps entry gone,
#     `kestrune service cleanup` run, the configuration kept;
#   - NOSTART=1 NOTRAY=1: the service installed but stopped, no Run value; an
#     upgrade keeps NOTRAY (not NOSTART); then msiexec /x PURGE=1 removes the
#     configuration too.
# Exit codes, files and registry values are compared, never Wine's texts.
# Where Wine differs from Windows the check says so beside the step: its
# services see another ProgramData, its log lists hidden properties, and it
# keeps no recovery actions.
#
#   bash tests/wine/installer_check.sh [WINDOWS_BUILD_DIR] [BUILD_DIR]
#                                      (defaults: build-win, build)
#
# WINDOWS_BUILD_DIR holds the package of `ninja -C build-win installer` and
# installer/build_msi_run.cmake; BUILD_DIR the native server/kestrune-server.
# One line per check, then the package's size and the install, upgrade and
# uninstall times; non-zero exit on any failure, with the logs in
# artifacts/wine/installer/. About two minutes; never more than LIMIT_SECONDS
# (360, or INSTALLER_CHECK_LIMIT_SECONDS) and the clean-up after it. Needs
# root, wine (64-bit), Xvfb, the lab's tools, curl, jq, cmake, wixl and msitools.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
LIMIT_SECONDS=${INSTALLER_CHECK_LIMIT_SECONDS:-360}

WINE_CALL_SECONDS=30  # one program run under Wine, at most
MSIEXEC_SECONDS=120   # one msiexec run, at most
WINEBOOT_SECONDS=90   # making the prefix, at most
CLEANUP_SECONDS=30

if [[ -z ${INSTALLER_CHECK_BOUNDED:-} ]]; then
  INSTALLER_CHECK_BOUNDED=1 exec timeout -k $((WINEBOOT_SECONDS + CLEANUP_SECONDS)) \
    "$LIMIT_SECONDS" bash "$0" "$@"
fi

winbuild=$(cd "${1:-$root/build-win}" 2>/dev/null && pwd) || winbuild=${1:-$root/build-win}
build=$(cd "${2:-$root/build}" 2>/dev/null && pwd) || build=${2:-$root/build}
SERVER=$build/server/kestrune-server
RUN_SCRIPT=$winbuild/installer/build_msi_run.cmake
for f in "$RUN_SCRIPT" "$SERVER"; do
  [[ -f $f ]] || { echo "FAIL  setup: $f is missing (build it first)"; exit 1; }
done
# The package the installer target wrote, and its version.
MSI=$(sed -n 's/^  set(OUT "\(.*\)")$/\1/p' "$RUN_SCRIPT")
VERSION=$(sed -n 's/^  set(VERSION "\(.*\)")$/\1/p' "$RUN_SCRIPT")
[[ -f $MSI ]] || { echo "FAIL  setup: $MSI is missing (ninja -C build-win installer)"; exit 1; }
NEXT_VERSION=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"$VERSION")

export LAB_QUIET=1 LAB_NO_TRAP=1
source "$root/tests/e2e/lab.sh"

PORT=51820
API=127.0.0.1:7777  # the service's
INSTALL_DIR='C:\Program Files\Kestrune'
SERVICE_KEY='HKLM\System\CurrentControlSet\Services\Kestrune'
RUN_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
APPS_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-msi.XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer dialogs, no menu entries for the host's desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
drive_c=$WINEPREFIX/drive_c
config=$drive_c/ProgramData/Kestrune/config.json
wine_started=0
xvfb_pid=""
tray_pid=""
failures=0  # a failed setup counts as one too, so its logs are kept
art=$root/artifacts/wine/installer
rm -rf -- "$art"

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

cleanup() {
  trap - EXIT INT TERM
  [[ -n $tray_pid ]] && stop_pid "$tray_pid"
  if ((failures)); then
    mkdir -p "$art"
    cp "$work"/*.log "$art/" 2>/dev/null
    [[ -n ${LAB_DIR:-} ]] && cp "$LAB_DIR/server.log" "$art/" 2>/dev/null
    cp "$drive_c"/ProgramData/Kestrune/kestrune.log "$art/service.log" 2>/dev/null
  fi
  if ((wine_started)); then
    timeout 15 wineserver -k 2>/dev/null
    timeout 15 wineserver -w 2>/dev/null
  fi
  [[ -n $xvfb_pid ]] && stop_pid "$xvfb_pid"
  lab_down
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'result FAIL "time limit" "more than $LIMIT_SECONDS s"; exit 143' TERM

exec 3>&1
result() {  # result ok|FAIL NAME DETAIL
  printf '%-5s %-48s %s\n' "$1" "$2" "$3" >&3
  [[ $1 == ok ]] || failures=$((failures + 1))
}
check() {  # check NAME DETAIL COMMAND...
  local name=$1 detail=$2
  shift 2
  if "$@"; then result ok "$name" "$detail"; else result FAIL "$name" "$detail"; fi
}
wait_until() {  # wait_until SECONDS COMMAND...: polls every 0.25 s
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.25
  done
}

in_client() { ip netns exec "$LAB_NS_C" "$@"; }
wine_tool() { in_client timeout "$WINE_CALL_SECONDS" wine "$@" 2>/dev/null | tr -d '\r'; }
# msiexec ARGS...: exit code in RC, seconds taken in TOOK, its log in LOG.
msi_runs=0
msiexec() {
  msi_runs=$((msi_runs + 1))
  local start=$EPOCHREALTIME
  in_client timeout "$MSIEXEC_SECONDS" wine msiexec "$@" /l*v "C:\\msi-$msi_runs.log" \
    >>"$work/msiexec.log" 2>&1
  RC=$?
  TOOK=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  LOG=$work/msi-$msi_runs.log
  cp "$drive_c/msi-$msi_runs.log" "$LOG" 2>/dev/null
  printf '== msiexec %s: exit %s in %s s\n' "${*//LINK=*/LINK=...}" "$RC" "$TOOK" >>"$work/calls.log"
}
win_path() { winepath -w "$1" 2>/dev/null; }
api_status() { in_client curl -sf -m 3 "http://$API/api/status"; }
device_shown() { [[ $(api_status | jq -r '.device // empty' 2>/dev/null) == wine-pc ]]; }
service_state() { wine_tool sc query Kestrune | awk '$1 == "STATE" { print $4 }'; }
state_is() { [[ $(service_state) == "$1" ]]; }
# reg_value KEY NAME: the value's data as reg query prints it ("" when absent).
reg_value() {
  wine_tool reg query "$1" /v "$2" | awk -v n="$2" '$1 == n { $1 = $2 = ""; sub(/^ +/, ""); print }'
}
# The Apps entries named Kestrune: "version|publisher" per entry.
apps_entries() {
  wine_tool reg query "$APPS_KEY" /s | awk '
    /^HKEY_/ { if (name == "Kestrune") print version "|" publisher; name = version = publisher = ""; next }
    $1 == "DisplayName" { $1 = $2 = ""; sub(/^ +/, ""); name = $0 }
    $1 == "DisplayVersion" { version = $3 }
    $1 == "Publisher" { $1 = $2 = ""; sub(/^ +/, ""); publisher = $0 }
    END { if (name == "Kestrune") print version "|" publisher }'
}
# The icon Apps & features shows: the published product's ProductIcon, a file
# the installer keeps (Windows Installer's own record, which Wine writes too).
product_icon() {
  local icon
  icon=$(wine_tool reg query 'HKLM\Software\Classes\Installer\Products' /s |
    awk '$1 == "ProductIcon" { $1 = $2 = ""; sub(/^ +/, ""); print; exit }')
  [[ -n $icon && -f $(winepath -u "$icon" 2>/dev/null) ]] && echo "${icon##*\\}"
}
shortcut() { find "$drive_c" -iname 'Kestrune.lnk' -path '*Start Menu*' 2>/dev/null | head -n 1; }
# The text of a UTF-16 string inside a file, found as ASCII with its zero bytes removed.
lnk_has() { tr -d '\000' <"$1" | grep -qF -- "$2"; }
# The files the package carries, from its File table.
package_files() { msiinfo export "$1" File | awk -F'\t' 'NR > 3 { print $3 }' | sort; }
installed_files() { (cd "$drive_c/Program Files/Kestrune" 2>/dev/null && ls | sort); }

# ---- The build refuses a wintun.dll for another processor -----------------------------------

# kestrune.exe with its PE machine type turned into x86's (0x014c).
x86_dll=$work/x86/wintun.dll
mkdir -p "$work/x86"
cp "$winbuild/cli/kestrune.exe" "$x86_dll"
pe=$(od -An -tu4 -j 60 -N 4 "$x86_dll" | tr -d ' ')
printf '\x4c\x01' | dd of="$x86_dll" bs=1 seek=$((pe + 4)) conv=notrunc status=none
out=$(cmake -DWINTUN_DLL="$x86_dll" -DOUT="$work/x86.msi" -DSTAGE="$work/x86/stage" -P "$RUN_SCRIPT" 2>&1)
rc=$?
out=$(tr -s ' \n' ' ' <<<"$out")  # CMake wraps its messages
check "an x86 wintun.dll is refused" "exit $rc: $(grep -o 'built for [^;]*' <<<"$out" | head -n 1)" \
  eval '[[ $rc -ne 0 && $out == *"built for x86 (32-bit); the package needs the amd64 one"* && ! -f $work/x86.msi ]]'

# ---- Signing: a throw-away certificate signs both programs and the package ---------------

sign=$work/sign
mkdir -p "$sign"
signed_ok=0
if openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Kestrune check" \
  -keyout "$sign/key.pem" -out "$sign/cert.pem" >"$sign/openssl.log" 2>&1 &&
  printf 'check' >"$sign/pass" &&
  openssl pkcs12 -export -inkey "$sign/key.pem" -in "$sign/cert.pem" -out "$sign/cert.pfx" \
    -passout "file:$sign/pass" >>"$sign/openssl.log" 2>&1 &&
  cmake -DSIGN_PKCS12="$sign/cert.pfx" -DSIGN_PASSWORD_FILE="$sign/pass" -DOUT="$sign/signed.msi" \
    -DSTAGE="$sign/stage" -P "$RUN_SCRIPT" >"$sign/build.log" 2>&1; then
  for f in "$sign/signed.msi" "$sign/stage/kestrune.exe" "$sign/stage/tray.exe"; do
    osslsigncode verify -CAfile "$sign/cert.pem" -in "$f" >>"$sign/verify.log" 2>&1 &&
      signed_ok=$((signed_ok + 1))
  done
fi
check "signing: package and both programs verify" "$signed_ok of 3; $(grep -o 'signed with.*\|unsigned' "$sign/build.log" | head -n 1)" \
  [ "$signed_ok" -eq 3 ]

# ---- The higher version, for the upgrade --------------------------------------------------

NEXT_MSI=$work/kestrune-$NEXT_VERSION-x64-test.msi
if ! cmake -DVERSION="$NEXT_VERSION" -DOUT="$NEXT_MSI" -DSTAGE="$work/next-stage" -P "$RUN_SCRIPT" \
  >"$work/next-build.log" 2>&1; then
  result FAIL "building $NEXT_VERSION" "$(tail -n 3 "$work/next-build.log" | tr '\n' ' ')"
  exit 1
fi

# ---- The lab, the server, the screen and the Wine session -------------------------------------

if ! lab_up_single >"$work/lab.log" 2>&1; then
  result FAIL "lab" "$(tail -n 3 "$work/lab.log" | tr '\n' ' ')"
  exit 1
fi
STATE=$LAB_DIR/server-state
"$SERVER" init -state "$STATE" -endpoint "$LAB_SERVER_IP:$PORT" >"$work/init.log" 2>&1 ||
  { result FAIL "server init" "$(cat "$work/init.log")"; exit 1; }
LINK=$("$SERVER" add -state "$STATE" wine-pc 2>>"$work/init.log")
lab_bg_server "$SERVER" run -state "$STATE" >"$LAB_DIR/server.log" 2>&1

# A virtual screen for the tray, for the whole session (Wine's desktop is made with it).
exec 4< <(Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 5>&1 2>"$work/xvfb.log")
xvfb_pid=$!
read -r -t 10 display <&4 || { result FAIL "Xvfb" "$(tail -n 2 "$work/xvfb.log")"; exit 1; }
export DISPLAY=:$display

wine_session() {
  in_client wineserver -p >>"$work/wineboot.log" 2>&1 &&
    in_client timeout "$WINEBOOT_SECONDS" wineboot "$@" >>"$work/wineboot.log" 2>&1
}
# Wine gives services the Public profile folder (C:\users\Public) as ProgramData,
# where Windows gives them C:\ProgramData as it does the installer: pointed there,
# the service reads the configuration that the installer imported, as on Windows.
public_is_programdata() {
  in_client timeout "$WINE_CALL_SECONDS" wine reg add \
    'HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList' \
    /v Public /t REG_EXPAND_SZ /d 'C:\ProgramData' /f >>"$work/wineboot.log" 2>&1
}
mkdir -p "$WINEPREFIX"
wine_started=1
if ! wine_session -i || ! public_is_programdata || ! timeout 15 wineserver -k ||
  ! timeout 15 wineserver -w || ! wine_session; then
  result FAIL "wine prefix" "$(tail -n 3 "$work/wineboot.log" | tr '\n' ' ')"
  exit 1
fi
msi_win=$(win_path "$MSI")
next_win=$(win_path "$NEXT_MSI")

# ---- Install -------------------------------------------------------------------------------

msiexec /i "$msi_win" /qn "LINK=$LINK"
install_took=$TOOK
check "msiexec /i /qn LINK=..." "exit $RC in $TOOK s" [ "$RC" -eq 0 ]

want_files=$(package_files "$MSI" | tr '\n' ' ')
have_files=$(installed_files | tr '\n' ' ')
check "the package's files in Program Files\\Kestrune" "$have_files" \
  eval '[[ $have_files == "$want_files" && $want_files == *kestrune.exe*tray.exe* ]]'

run_value=$(reg_value "$RUN_KEY" Kestrune)
check "the Run value starts the tray" "$run_value" [ "$run_value" == "\"$INSTALL_DIR\\tray.exe\"" ]

lnk=$(shortcut)
check "Start-menu shortcut: tray.exe --open" "${lnk#"$drive_c/"}" \
  eval '[[ -n $lnk ]] && lnk_has "$lnk" tray.exe && lnk_has "$lnk" --open'

apps="$(apps_entries) $(product_icon)"
check "one Apps entry with version, publisher, icon" "$apps" [ "$apps" == "$VERSION|Kestrune kestrune.ico" ]

# Wine keeps no recovery actions (FailureActions) for any service; the rest is compared.
image=$(reg_value "$SERVICE_KEY" ImagePath)
start_type=$(reg_value "$SERVICE_KEY" Start)
service_type=$(reg_value "$SERVICE_KEY" Type)
check "the service as \`service install\` registers it" "$image, start $start_type, type $service_type" \
  eval '[[ $image == "\"$INSTALL_DIR\\kestrune.exe\" service run" && $start_type == 0x2 && $service_type == 0x10 ]]'
wait_until 20 state_is RUNNING
check "the service is RUNNING" "state $(service_state)" state_is RUNNING
wait_until 20 device_shown
check "/api/status shows the imported device" "$(api_status | jq -c '{configured, device}' 2>&1)" \
  device_shown

# Windows Installer leaves hidden properties out of its log and a hidden
# target's data too; Wine's msi ignores both and lists every property at the
# end of its log, so those lines of Wine's are set aside here and the
# package's own settings are read instead.
leaks=$(tr -d '\000' <"$LOG" 2>/dev/null | grep -v '^Property([CS]): \(LINK\|ImportLink\) = ' |
  grep -cF -- "${LINK#kestrune://}")
hidden=$(msiinfo export "$MSI" Property | awk -F'\t' '$1 == "MsiHiddenProperties" { print $2 }' | tr -d '\r')
target=$(msiinfo export "$MSI" CustomAction | awk -F'\t' '$1 == "ImportLink" { print int($2 / 8192) % 2 }')
check "the link is in no log of ours" \
  "$(wc -l <"$LOG" 2>/dev/null || echo 0) lines, $leaks with it; hidden: $hidden; hidden target: $target" \
  eval '[[ -s $LOG && $leaks -eq 0 && $hidden == "LINK;ImportLink" && $target == 1 ]]'
imported=$(tr -d '\r' <"$LOG" 2>/dev/null | grep -cx 'Kestrune: the device link was imported.')
check "the installer's ImportLink says it imported" "$imported lines" [ "$imported" -ge 1 ]

# ---- The tray from the Run value (this step only) ---------------------------------------------

# The programs of the package running in the client namespace: "PID path" lines.
package_processes() {
  local pid
  for pid in $(ip netns pids "$LAB_NS_C"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -F 'Program Files\Kestrune\' | sed "s/^/$pid /"
  done
}
tray_pids() { package_processes | awk '/tray\.exe/ { print $1 }'; }
tray_exe=${run_value#\"}
tray_exe=${tray_exe%\"}
in_client wine "$tray_exe" >"$work/tray.log" 2>&1 &
tray_pid=$!
# Started, and still running a few seconds later (a second copy would have ended).
wait_until 20 eval '[[ -n $(tray_pids) ]]'
sleep 3
running=$(tray_pids | wc -l)
check "tray.exe starts from the Run value" "$running running" [ "$running" -eq 1 ]
# The launcher's PID need not be the program's: both are stopped, by PID.
for pid in $(tray_pids); do stop_pid "$pid"; done
stop_pid "$tray_pid"
tray_pid=""
check "tray.exe stopped again" "$(tray_pids | wc -l) left" [ -z "$(tray_pids)" ]

# ---- Upgrade -------------------------------------------------------------------------------

before=$(sha256sum <"$config")
msiexec /i "$next_win" /qn
upgrade_took=$TOOK
check "msiexec /i of $NEXT_VERSION upgrades" "exit $RC in $TOOK s" [ "$RC" -eq 0 ]
wait_until 20 state_is RUNNING
check "the service is RUNNING again" "state $(service_state)" state_is RUNNING
check "the configuration is kept" "config.json $(sha256sum <"$config" 2>/dev/null | cut -c1-12)" \
  eval '[[ -f $config && $(sha256sum <"$config") == "$before" ]]'
run_value=$(reg_value "$RUN_KEY" Kestrune)
check "the Run value is still there" "$run_value" [ "$run_value" == "\"$INSTALL_DIR\\tray.exe\"" ]
apps=$(apps_entries)
check "one Apps entry, now $NEXT_VERSION" "$(tr '\n' ' ' <<<"$apps")" [ "$apps" == "$NEXT_VERSION|Kestrune" ]
wait_until 20 device_shown
check "/api/status after the upgrade" "$(api_status | jq -c '{version, device}' 2>&1)" device_shown

# ---- Uninstall -----------------------------------------------------------------------------

msiexec /x "$next_win" /qn
uninstall_took=$TOOK
check "msiexec /x /qn" "exit $RC in $TOOK s" [ "$RC" -eq 0 ]
check "the service is gone" "$(wine_tool reg query "$SERVICE_KEY" >/dev/null 2>&1 && echo present || echo absent)" \
  eval '! wine_tool reg query "$SERVICE_KEY" >/dev/null 2>&1 && ! api_status >/dev/null'
left=$(installed_files | tr '\n' ' ')
check "the program files are gone" "${left:-none left}" [ -z "$left" ]
check "the Run value and the shortcut are gone" "Run \"$(reg_value "$RUN_KEY" Kestrune)\", shortcut \"$(shortcut)\"" \
  eval '[[ -z $(reg_value "$RUN_KEY" Kestrune) && -z $(shortcut) ]]'
check "the Apps entry is gone" "$(apps_entries | wc -l) entries" [ -z "$(apps_entries)" ]
# Its outcome is not the uninstall's (no wintun.dll here, and a driver that
# stays must not block a removal): that it ran is what is seen here.
ran=$(tr -d '\r' <"$LOG" | grep -c '^Action start [0-9:]*: CleanupAdapter\.$')
check "the removal ran \`kestrune service cleanup\`" "$ran times" [ "$ran" -ge 1 ]
check "the configuration is kept" "$(ls "$(dirname "$config")" 2>/dev/null | tr '\n' ' ')" \
  eval '[[ -f $config && $(sha256sum <"$config") == "$before" ]]'

# ---- NOSTART, NOTRAY kept by an upgrade, then PURGE ------------------------------------------

msiexec /i "$msi_win" /qn NOSTART=1 NOTRAY=1
check "msiexec /i NOSTART=1 NOTRAY=1" "exit $RC; service $(service_state), Run \"$(reg_value "$RUN_KEY" Kestrune)\"" \
  eval '[[ $RC -eq 0 ]] && state_is STOPPED && [[ -z $(reg_value "$RUN_KEY" Kestrune) ]]'
msiexec /i "$next_win" /qn
wait_until 20 state_is RUNNING
check "an upgrade keeps NOTRAY, not NOSTART" "exit $RC; service $(service_state), Run \"$(reg_value "$RUN_KEY" Kestrune)\"" \
  eval '[[ $RC -eq 0 ]] && state_is RUNNING && [[ -z $(reg_value "$RUN_KEY" Kestrune) ]]'
msiexec /x "$next_win" /qn PURGE=1
check "msiexec /x PURGE=1 removes the configuration" \
  "exit $RC; ProgramData\\Kestrune $([[ -e $(dirname "$config") ]] && echo present || echo absent)" \
  eval '[[ $RC -eq 0 && ! -e $(dirname "$config") && -z $(installed_files) ]] &&
    ! wine_tool reg query "HKLM\\Software\\Kestrune" >/dev/null 2>&1'

printf 'package %s: %s bytes; under Wine: install %s s, upgrade %s s, uninstall %s s\n' \
  "$(basename "$MSI")" "$(stat -c %s "$MSI")" "$install_took" "$upgrade_took" "$uninstall_took"
if ((failures)); then
  echo "installer check: $failures failed"
  exit 1
fi
echo "installer check: all passed"
