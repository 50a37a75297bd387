#!/usr/bin/env bash
# tray_check.sh: tray.exe under Wine on a virtual X screen. Wine's explorer
# draws a desktop whose taskbar holds a notification area, and a stub control
# API (stub_api.py) drives the tray through its states. Checked:
#   - the icon appears and its colour follows the state (connected, connecting,
#     disconnected, no device link, no status), read from the screen's pixels:
#     Wine reports no icon rectangle;
#   - tray.exe declares per-monitor DPI awareness in its manifest;
#   - the tooltip, exactly, in English and in Arabic, and the two balloons:
#     read from explorer's tooltip windows (probe.cc) after pointing at the icon;
#   - a second instance exits at once and leaves one tray; one started with
#     "--OPEN", and a click on the icon, hand the dashboard's address to the
#     default browser (a stand-in script reached through winebrowser and
#     $BROWSER: Wine has no Edge, so the fallback runs).
# Left out: the menu. The Arabic one is laid out right to left
# (MFT_RIGHTORDER, TPM_LAYOUTRTL), which Wine collapses into an unusable box;
# only real Windows shows it.
#
#   bash tests/wine/tray_check.sh [WINDOWS_BUILD_DIR]    (default: build-win)
#
# The tray always asks 127.0.0.1:7777, so the check runs in network, PID and
# mount namespaces of its own (as root, or in a user namespace): the stub gets
# that port whatever else runs on the machine, and every process the check
# started ends with it at the latest. Without namespaces it runs on the host's
# loopback when the port is free. One line per check; non-zero exit on any
# failure. About a minute, never more than LIMIT_SECONDS. The screenshot
# (tray.png), the logs and a screenshot per failed check go to artifacts/wine/.
#
# Needs wine (64-bit), Xvfb, xwd, ImageMagick, python3 (with libX11 and
# libXtst for the pointer), fonts-dejavu-core and the mingw-w64 compiler.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
art=$root/artifacts/wine
LIMIT_SECONDS=150
PORT=7777  # the tray's fixed control API port

build_arg=${1:-$root/build-win}
if ! build=$(cd "$build_arg" 2>/dev/null && pwd) || [[ ! -f $build/tray/tray.exe ]]; then
  echo "FAIL tray.exe: $build_arg/tray/tray.exe is missing (build the tray target)"
  exit 1
fi
TRAY=$build/tray/tray.exe

# ---- Outside: enter the namespaces, bounded in time -------------------------------------------

if [[ -z ${TRAY_CHECK_INSIDE:-} ]]; then
  ns=(-n -p -f -m --mount-proc --kill-child)
  if unshare "${ns[@]}" true 2>/dev/null; then
    runner=(unshare "${ns[@]}")
    inside=ns
  elif unshare -r "${ns[@]}" true 2>/dev/null; then
    runner=(unshare -r "${ns[@]}")
    inside=ns
  else
    runner=()
    inside=host
  fi
  # timeout ends unshare; --kill-child then ends the namespace's first process,
  # and with it every process in the namespace.
  timeout -k 5 "$LIMIT_SECONDS" env TRAY_CHECK_INSIDE=$inside "${runner[@]}" bash "$0" "$build"
  rc=$?
  if [[ $rc -eq 124 || $rc -eq 137 ]]; then
    echo "FAIL time limit: the check ran over ${LIMIT_SECONDS}s"
  fi
  exit "$rc"
fi

# ---- Inside -----------------------------------------------------------------------------------

failures=0
pass() { echo "ok   $1"; }
fail() {
  echo "FAIL $1${2:+: $2}"
  failures=$((failures + 1))
  local slug=${1//[^a-zA-Z0-9]/-}
  shot "tray-fail-$slug" 2>/dev/null
}
# Setup that the checks cannot do without.
die() {
  echo "FAIL $1${2:+: $2}"
  exit 1
}

mkdir -p "$art"
rm -f "$art"/tray.png "$art"/tray-*
tmp=$(mktemp -d /tmp/tray_check.XXXXXX)
pids=()
tray_pid=

cleanup() {
  [[ -n $tray_pid ]] && kill "$tray_pid" 2>/dev/null
  [[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] && timeout 15 wineserver -k 2>/dev/null
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

if [[ $TRAY_CHECK_INSIDE == ns ]]; then
  ip link set lo up || die "loopback" "cannot bring up lo in the namespace"
elif (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  die "port $PORT" "in use, and no namespace could be made for the check"
fi

# until SECONDS CMD...: runs CMD every 0.3 s until it succeeds, at most that long.
until_ok() {
  local end=$((SECONDS + $1))
  shift
  while ! "$@"; do
    ((SECONDS >= end)) && return 1
    sleep 0.3
  done
}

# ---- Wine: a prefix of our own, the virtual desktop, Arabic-capable UI fonts --------------------

export WINEPREFIX=$tmp/prefix WINEDEBUG=-all
# No Mono or Gecko installers, and no menu entries written for the user's desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# A home of our own, no desktop environment and no registered URL handlers:
# xdg-open (behind winebrowser) then hands URLs to $BROWSER.
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share
export XDG_CACHE_HOME=$tmp/home/.cache XDG_DATA_DIRS=$tmp/xdg
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID DISPLAY
mkdir -p "$HOME" "$XDG_DATA_DIRS"
export BROWSER=$tmp/browser.sh
cat >"$BROWSER" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >>"$tmp/browser.log"
EOF
chmod +x "$BROWSER"

dpi=$(wrestool -x --raw --type=24 --name=1 "$TRAY" 2>/dev/null | grep -o 'PerMonitorV2, PerMonitor')
if [[ -n $dpi ]]; then pass "manifest: per-monitor DPI aware"; else fail "manifest: per-monitor DPI aware" "no dpiAwareness in tray.exe"; fi

x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -Wall -Wextra -Werror -static -o "$tmp/probe.exe" "$here/probe.cc" \
  >"$art/tray-probe-build.log" 2>&1 || die "probe" "does not build (artifacts/wine/tray-probe-build.log)"

timeout 90 wine wineboot -i >"$art/tray-wine.log" 2>&1 || die "wineboot" "failed (artifacts/wine/tray-wine.log)"
# Every program joins the desktop named "shell", whose taskbar shows the
# notification area. Wine's own UI font (Tahoma) has no Arabic, so it and the
# dialog fonts become DejaVu Sans: substitutes apply to fonts Wine has,
# replacements to those it lacks.
cat >"$tmp/settings.reg" <<'EOF'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="shell"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"shell"="1024x768"

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]
"Tahoma"="DejaVu Sans"
"MS Shell Dlg"="DejaVu Sans"
"MS Shell Dlg 2"="DejaVu Sans"

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Segoe UI"="DejaVu Sans"
"Microsoft Sans Serif"="DejaVu Sans"
EOF
timeout 30 wine regedit /S "$tmp/settings.reg" >>"$art/tray-wine.log" 2>&1 ||
  die "registry" "regedit failed (artifacts/wine/tray-wine.log)"

# ---- The X screen, the stub API, the desktop --------------------------------------------------

# Xvfb picks a free display itself and writes its number to fd 5.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$tmp/display" 2>"$art/tray-xvfb.log" &
pids+=($!)
until_ok 10 test -s "$tmp/display" || die "Xvfb" "did not start (artifacts/wine/tray-xvfb.log)"
DISPLAY=:$(head -1 "$tmp/display")
export DISPLAY

# shot NAME: the screen as artifacts/wine/NAME.png. Read through the root
# window (-screen): a window closing meanwhile cannot fail the read then.
shot() {
  xwd -root -screen -silent 2>>"$art/tray-screen.log" |
    /usr/bin/convert xwd:- "$art/$1.png" 2>>"$art/tray-screen.log"
}

# set_state TEXT: what the stub answers from now on (see stub_api.py).
set_state() {
  printf '%s\n' "$1" >"$tmp/state.new" && mv "$tmp/state.new" "$tmp/state"
}
status_json() {  # STATE CONFIGURED LANG
  printf '{"version":"0.1.0","configured":%s,"state":"%s","mode":"auto","lang":"%s",%s}' \
    "$2" "$1" "$3" \
    '"rxBps":1500000,"txBps":125000,"networks":[{"active":true,"alive":true},{"active":true,"alive":true}]'
}
set_state "$(status_json connected true en)"
python3 "$here/stub_api.py" --port "$PORT" --state "$tmp/state" --log "$art/tray-requests.log" \
  2>"$art/tray-stub.log" &
pids+=($!)
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }
until_ok 10 port_open || die "stub API" "not listening (artifacts/wine/tray-stub.log)"

probe() { timeout 15 wine "$tmp/probe.exe" "$@" 2>>"$art/tray-wine.log" | tr -d '\r'; }
taskbar_up() { [[ $(probe count Shell_TrayWnd) -ge 1 ]]; }

wine explorer /desktop=shell,1024x768 >>"$art/tray-wine.log" 2>&1 &
pids+=($!)
until_ok 30 taskbar_up || die "desktop" "no taskbar after 30 s"

# ---- The icon's colour follows the state ------------------------------------------------------

# The taskbar is the bottom 20 rows of the desktop (tooltips and balloons open
# above it); the notification area is at its right end.
AREA=(512 748 512 20)
# read_icon: sets indigo grey amber red (pixel counts) and cx cy (the icon's
# centre); all -1 when the screen could not be read.
read_icon() {
  indigo=-1 grey=-1 amber=-1 red=-1 cx=-1 cy=-1
  local got
  got=$(python3 "$here/screen.py" count "${AREA[@]}" 2>>"$art/tray-screen.log") &&
    read -r indigo grey amber red cx cy <<<"$got"
}
BODY_PX=40  # pixels of the square at 16 px, most of 256
DOT_PX=4    # pixels of a state dot at 16 px

read_icon
[[ $indigo -eq 0 && $grey -eq 0 && $amber -eq 0 && $red -eq 0 ]] ||
  die "empty taskbar" "the icons' colours show before the tray runs ($indigo $grey $amber $red)"

# looks NAME: whether the icon now shows the state NAME.
looks() {
  read_icon
  case $1 in
    on) ((indigo >= BODY_PX && grey < DOT_PX && amber < DOT_PX && red < DOT_PX)) ;;
    busy) ((indigo >= BODY_PX && grey < DOT_PX && amber >= DOT_PX && red < DOT_PX)) ;;
    off) ((grey >= BODY_PX && indigo < DOT_PX && amber < DOT_PX && red < DOT_PX)) ;;
    error) ((grey >= BODY_PX && indigo < DOT_PX && amber < DOT_PX && red >= DOT_PX)) ;;
  esac
}

# expect_icon CHECK NAME [SECONDS]: the icon turns to NAME within a poll or
# two (the first time, within the program's start under Wine).
expect_icon() {
  if until_ok "${3:-12}" looks "$2"; then
    pass "$1"
  else
    fail "$1" "indigo=$indigo grey=$grey amber=$amber red=$red pixels"
  fi
}

# tips_hold TEXT: a visible tooltip or balloon (a tooltip window too) shows exactly TEXT.
tips_hold() { probe tips | grep -qxF -- "$1"; }

# shows CHECK SECONDS TEXT: a tooltip or balloon shows TEXT within SECONDS.
shows() {
  if until_ok "$2" tips_hold "$3"; then
    pass "$1"
  else
    fail "$1" "tooltips show [$(probe tips | paste -sd '|')], want [$3]"
  fi
}
point_at_icon() { python3 "$here/screen.py" move "$cx" "$cy" 2>>"$art/tray-screen.log"; }
pointer_away() { python3 "$here/screen.py" move 512 300 2>>"$art/tray-screen.log"; }

wine "$TRAY" >>"$art/tray-wine.log" 2>&1 &
tray_pid=$!
expect_icon "icon shown, connected: indigo" on 30
point_at_icon
shows "tooltip, connected (English)" 8 \
  "Kestrune: Connected over 2 network(s) | down 12.0, up 1.0 Mbit/s"
pointer_away

set_state "$(status_json connecting true en)"
expect_icon "icon connecting: amber dot" busy
# Wine shows a balloon after a short delay, for at least 10 s.
shows "balloon, connection lost" 8 "Kestrune reconnects on its own."

set_state "$(status_json disconnected true en)"
expect_icon "icon disconnected: grey" off

set_state "$(status_json disconnected false en)"
expect_icon "icon without a device link: grey" off

set_state 503
expect_icon "icon without a status: red dot" error
# Without a status the Windows display language chooses, English here.
point_at_icon
shows "tooltip, service stopped (English Windows)" 8 "Kestrune: Service not running"
if until_ok 5 shot tray; then
  pass "screenshot saved: artifacts/wine/tray.png"
else
  fail "screenshot saved: artifacts/wine/tray.png" "xwd or convert failed (artifacts/wine/tray-screen.log)"
fi
pointer_away

# ---- One tray per session; "--open" reaches the browser ---------------------------------------

# tray_processes: how many tray.exe processes of this prefix run.
tray_processes() {
  local n=0 p
  for p in /proc/[0-9]*; do
    # (stderr first: a process may end while we look)
    [[ $(tr '\0' '\n' 2>/dev/null <"$p/cmdline" | head -1) == *tray.exe ]] || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && n=$((n + 1))
  done
  echo "$n"
}
one_tray() {
  [[ $(tray_processes) -eq 1 && $(probe count KestruneTrayWindow) -eq 1 ]] &&
    kill -0 "$tray_pid" 2>/dev/null
}

timeout 20 wine "$TRAY" >>"$art/tray-wine.log" 2>&1
rc=$?
if [[ $rc -eq 0 ]] && one_tray && looks error; then
  pass "second instance exits, one tray remains"
else
  fail "second instance exits, one tray remains" \
    "exit $rc, $(tray_processes) tray processes, $(probe count KestruneTrayWindow) tray windows"
fi

# urls_seen N: the browser was handed the dashboard's address N times.
urls_seen() {
  [[ $(grep -cxF "http://127.0.0.1:$PORT/" "$tmp/browser.log" 2>/dev/null) -eq $1 ]]
}
browser_saw() { paste -sd '|' "$tmp/browser.log" 2>/dev/null; }

timeout 30 wine "$TRAY" --OPEN >>"$art/tray-wine.log" 2>&1
rc=$?
if [[ $rc -eq 0 ]] && until_ok 20 urls_seen 1 && one_tray; then
  pass "--OPEN in a second instance: the browser gets the dashboard"
else
  fail "--OPEN in a second instance: the browser gets the dashboard" \
    "exit $rc, browser saw [$(browser_saw)]"
fi

# A left click on the icon opens the dashboard too.
python3 "$here/screen.py" click "$cx" "$cy" 2>>"$art/tray-screen.log"
if until_ok 20 urls_seen 2; then
  pass "click on the icon: the browser gets the dashboard"
else
  fail "click on the icon: the browser gets the dashboard" "browser saw [$(browser_saw)]"
fi
pointer_away

# ---- Back to connected: the icon still follows ------------------------------------------------

set_state "$(status_json connected true ar)"
expect_icon "icon connected again: indigo" on
shows "balloon, connected (Arabic)" 15 "متصل عبر 2 شبكة | تنزيل 12.0، رفع 1.0 ميغابت/ث"

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed; screenshots and logs in artifacts/wine/"
  exit 1
fi
echo "all checks passed; screenshot in artifacts/wine/tray.png"
