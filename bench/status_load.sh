#!/usr/bin/env bash
# status_load.sh: latency of GET /api/status under 200 concurrent clients on
# loopback, with a connected client of three paths behind it (bench/status_server.cc:
# the real manager and control API over the fake platform and server).
# The baseline, measured in the same run against the same server, is the
# smallest dashboard file (/icon.svg): the same Host check, headers and
# connection handling without building a status, so the ratio is the price
# of the status itself.
#
#   bash bench/status_load.sh [build-dir]      (default: build-bench-status)
#   DURATION=10s CONNS=200 THREADS=2 PAUSE_MS=1000 bash bench/status_load.sh
#
# Every client polls like the dashboard, about once a second (PAUSE_MS, each
# pause drawn from PAUSE_MS/2 to 3*PAUSE_MS/2 so the clients do not ask in
# lockstep). PAUSE_MS=0 is the stress case: a closed loop, each client asking
# again as soon as it is answered.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-bench-status}
duration=${DURATION:-10s}
conns=${CONNS:-200}
threads=${THREADS:-2}
pause=${PAUSE_MS:-1000}
lifetime=300  # seconds; the server ends by itself even if this script is killed

command -v wrk >/dev/null || { echo "status_load: wrk is missing (apt-get install wrk)" >&2; exit 1; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
server="$build/bench/status_server"
if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^status_server:'; then
  ninja -C "$build" status_server >/dev/null
else
  # No CMake target for it: compiled here with the settings the build gives
  # its own fakes library (httplib's feature macros change its class layouts,
  # so every includer must see the same ones) and linked like the client.
  ninja -C "$build" kestrune_fakes >/dev/null
  ninja_var() {  # OUTPUT KEY: a variable of one build statement of build.ninja
    awk -v out="$1:" -v key="$2" '
      $1 == "build" { inside = ($2 == out); next }
      inside && $1 == key { $1 = ""; $2 = ""; sub(/^ +/, ""); print; exit }' "$build/build.ninja"
  }
  object=tests/CMakeFiles/kestrune_fakes.dir/fakes/fake_server.cc.o
  read -r -a defines <<<"$(ninja_var "$object" DEFINES)"
  read -r -a flags <<<"$(ninja_var "$object" FLAGS)"
  read -r -a includes <<<"$(ninja_var "$object" INCLUDES)"
  read -r -a libs <<<"$(ninja_var cli/kestrune LINK_LIBRARIES)"
  [ ${#flags[@]} -gt 0 ] && [ ${#libs[@]} -gt 0 ] ||
    { echo "status_load: cannot read the compile settings from $build/build.ninja" >&2; exit 1; }
  stale=1
  if [ -x "$server" ]; then
    stale=0
    for f in "$root/bench/status_server.cc" "$build/tests/libkestrune_fakes.a" \
             "$build/cli/libkestrune_cli.a" "$build/client/libkestrune_client.a" \
             "$build/os/libkestrune_os.a" "$build/core/libkestrune_core.a"; do
      [ "$f" -nt "$server" ] && stale=1
    done
  fi
  if [ "$stale" = 1 ]; then
    mkdir -p "$build/bench"
    (cd "$build" && g++ "${flags[@]}" "${defines[@]}" "${includes[@]}" \
      "$root/bench/status_server.cc" -o "$server" tests/libkestrune_fakes.a "${libs[@]}" -pthread)
  fi
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server" "$lifetime" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 300); do
  grep -q '^ready ' "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done
addr=$(awk '/^ready /{print $2}' "$work/server.out")
[ -n "$addr" ] || { echo "status_load: the server did not start" >&2; exit 1; }

script=()
if [ "$pause" -gt 0 ]; then
  # Uniform in [pause/2, 3*pause/2]: independent pollers drift apart instead
  # of asking in lockstep.
  cat >"$work/pause.lua" <<EOF
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end
function init(args)
  math.randomseed(seed * 7919 + math.floor(os.clock() * 1e6))
end
function delay()
  return math.random(math.floor($pause / 2), math.floor($pause * 3 / 2))
end
EOF
  script=(-s "$work/pause.lua")
fi

# Prints "median_ms p99_ms requests_per_s errors" for one path.
measure() {
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --timeout 5s --latency "${script[@]}" "http://$addr$1")
  echo "$out" >"$work/wrk$(echo "$1" | tr '/' '_').txt"
  echo "$out" | awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /Socket errors:/ { errs = $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { errs += $5 }
    END { printf "%.3f %.3f %.0f %d\n", p50, p99, rps, errs + 0 }'
}

read -r base50 base99 baserps baseerr < <(measure /icon.svg)
read -r st50 st99 strps sterr < <(measure /api/status)

if [ "$pause" -gt 0 ]; then mode="each client pausing about ${pause} ms between polls"; else mode="closed loop"; fi
echo "status_load: $conns clients, $threads wrk threads, $duration each, $mode, on $addr"
printf '  %-26s median %8.3f ms   p99 %8.3f ms   %8.0f req/s   errors %d\n' \
  "baseline GET /icon.svg" "$base50" "$base99" "$baserps" "$baseerr"
printf '  %-26s median %8.3f ms   p99 %8.3f ms   %8.0f req/s   errors %d\n' \
  "GET /api/status" "$st50" "$st99" "$strps" "$sterr"
awk -v a="$st50" -v b="$base50" -v c="$st99" -v d="$base99" 'BEGIN {
  printf "  ratio status/baseline: median %.2f, p99 %.2f\n", (b > 0 ? a / b : 0), (d > 0 ? c / d : 0) }'
awk -v p="$st99" 'BEGIN { printf "  goal p99 < 5 ms: %s\n", (p < 5 ? "met" : "not met") }'
