#!/usr/bin/env bash
# test.sh: installs what is needed, builds everything and runs every test suite:
# unit tests natively, again under ASan+UBSan and under TSan, short fuzz runs,
# the Windows cross build and its checks under Wine, the browser suite and the
# network-namespace suite.
# Prints one line per stage and a closing "N passed, M failed" line.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
fuzz_seconds=${KESTRUNE_FUZZ_SECONDS:-20}
logs=$root/artifacts/logs
mkdir -p "$logs"

bash scripts/setup.sh || { echo "setup failed"; exit 1; }

passed=0
failed=0
failures=()

# stage NAME COMMAND...: runs one stage with its output in artifacts/logs/NAME.log.
stage() {
  local name=$1; shift
  local start=$SECONDS
  if "$@" >"$logs/$name.log" 2>&1; then
    passed=$((passed + 1))
    printf 'ok    %-22s %4ss\n' "$name" $((SECONDS - start))
  else
    failed=$((failed + 1))
    failures+=("$name")
    printf 'FAIL  %-22s %4ss  (artifacts/logs/%s.log)\n' "$name" $((SECONDS - start)) "$name"
    tail -n 40 "$logs/$name.log" | sed 's/^/      | /'
  fi
}

configure_build() {  # DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DKESTRUNE_WERROR=ON "$@" && ninja -C "$dir" -j "$jobs"
}

unit_tests() {  # DIR [ctest args...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

fuzz_all() {
  local dir=$root/build-fuzz
  local targets=() f rc=0
  for f in fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
  # clang 16 with g++ 12's library needs the concepts level spelled out for <expected>.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined" \
    -DKESTRUNE_WERROR=ON -DKESTRUNE_FUZZ=ON -DKESTRUNE_SANITIZE=address,undefined -DKESTRUNE_TESTS=OFF \
    -DKESTRUNE_BENCH=OFF || return 1
  ninja -C "$dir" -j "$jobs" "${targets[@]}" || return 1
  for f in "${targets[@]}"; do
    echo "== $f for ${fuzz_seconds}s"
    mkdir -p "$dir/corpus/$f"
    "$dir/fuzz/$f" -max_total_time="$fuzz_seconds" -max_len=4096 -print_final_stats=1 \
      "$dir/corpus/$f" || rc=1
  done
  return $rc
}

# The Windows package, then its install, upgrade and removal under Wine.
installer_check() {
  ninja -C "$root/build-win" -j "$jobs" installer &&
    bash tests/wine/installer_check.sh "$root/build-win" "$root/build"
}

format_check() {
  git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror
}

stage build configure_build build
stage unit-tests unit_tests build
stage multipath-sim timeout 600 build/bench/multipath_sim
stage build-asan configure_build build-asan -DKESTRUNE_SANITIZE=address,undefined -DKESTRUNE_BENCH=OFF
stage unit-tests-asan unit_tests build-asan
stage build-tsan configure_build build-tsan -DKESTRUNE_SANITIZE=thread -DKESTRUNE_BENCH=OFF
stage unit-tests-tsan unit_tests build-tsan
stage fuzz fuzz_all
# What users and packagers build: the programs at -O3, warnings still errors here.
stage build-release configure_build build-release -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF \
  -DKESTRUNE_BENCH=OFF
stage build-windows configure_build build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
stage wine-tray bash tests/wine/tray_check.sh "$root/build-win"
stage format format_check
stage lab-selftest bash tests/e2e/lab_selftest.sh
# The Debian packages: contents, units (systemd-analyze verify), an install and a purge.
stage package bash scripts/package_check.sh "$root/build" --install
# A live tunnel beside hello floods, short: the figures are printed, the stage
# fails only when the tunnel, the probes or the reconnect fail outright.
stage flood-bench env QUICK=1 BUILD="$root/build" bash bench/flood_bench.sh
if [ -x tests/ui/run.sh ]; then
  stage browser bash tests/ui/run.sh
fi
# After the browser stage: the Windows stage reuses its npm packages.
stage windows-wine bash tests/wine/windows_check.sh "$root/build-win" "$root/build"
stage windows-installer installer_check
if [ -x tests/e2e/run.sh ]; then
  stage e2e bash tests/e2e/run.sh "$root/build"
fi
if [ -x tests/e2e/mtu.sh ]; then
  stage e2e-mtu bash tests/e2e/mtu.sh "$root/build"
fi

echo
if [ "$failed" -gt 0 ]; then echo "failed stages: ${failures[*]}"; fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
