#!/usr/bin/env bash
# Builds both targets and runs every test: native (plain, ASan+UBSan, TSan; the end-to-end
# cases are CTest entries of the native tree), the fuzz targets for a bounded time, then the
# cross-built Windows tests under Wine. Exits non-zero on any failure. Installs what it needs
# on a fresh Debian machine when run as root.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=$(nproc)

"$root/tools/scripts/install-deps.sh"

failures=()
stage() { printf '\n==== %s ====\n' "$*"; }

native_tree() { # preset
  local preset=$1
  stage "native: $preset"
  cmake --preset "$preset" >"build/$preset.configure.log" 2>&1 || { cat "build/$preset.configure.log"; return 1; }
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "build/$preset.ctest.log" | grep -E '^[0-9]+% tests passed|tests failed|\(Failed\)|\(Timeout\)|\(SEGFAULT\)|Not Run|Exception' || true
  grep -q '100% tests passed' "build/$preset.ctest.log"
}

mkdir -p build
native_tree native || failures+=(native)
native_tree asan || failures+=(asan)
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" native_tree tsan || failures+=(tsan)

stage "fuzz (bounded)"
"$root/tools/scripts/run-fuzzers.sh" || failures+=(fuzz)

stage "windows: cross build and tests under Wine"
export WINEPREFIX=${ZENK_WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating Wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
windows_built=
if cmake --preset windows >build/windows.configure.log 2>&1 && cmake --build --preset windows -j "$jobs"; then
  windows_built=1
  ctest --preset windows -j 4 -LE gui >build/windows.ctest.log 2>&1 || true
  grep -E '^[0-9]+% tests passed|tests failed|\(Failed\)|\(Timeout\)|Not Run' build/windows.ctest.log || true
  # Verbose CTest prefixes each line of a test's output with its number ("3: ").
  count() { { grep -Eo "^([0-9]+: )?$1" build/windows.ctest.log || true; } | sed -E 's/^([0-9]+: )?[^0-9]*([0-9]+).*/\2/' | awk '{s+=$1} END {print s+0}'; }
  ran=$(count '\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran')
  passed=$(count '\[  PASSED  \] [0-9]+ tests?')
  failed=$(count '\[  FAILED  \] [0-9]+ tests?, listed below')
  echo "Wine: $ran test cases ran in the cross-built binaries: $passed passed, $failed failed"
  if ! grep -q '100% tests passed' build/windows.ctest.log || [ "$ran" -eq 0 ]; then
    grep -B2 -A20 -E '\[  FAILED  \]|\*\*\*' build/windows.ctest.log | head -200 || true
    failures+=(windows)
  fi
else
  cat build/windows.configure.log | tail -20
  failures+=(windows-build)
fi

rm -f build/wine-gui.log
if [ -n "$windows_built" ]; then
  # Each case starts an Xvfb and a Wine session of its own; the installer cases use the native
  # tree's zenk-statserver.
  stage "windows: the installer window under Wine on Xvfb (ctest -L gui)"
  (cd build/windows && ctest -L gui --output-on-failure) >build/wine-gui.log 2>&1 || true
  grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: |^[0-9]+% tests passed|^FAIL ' build/wine-gui.log || true
  grep -q '100% tests passed' build/wine-gui.log || failures+=(wine-gui)
fi

stage "summary"
# One plain closing line over every CTest tree and the Wine test cases.
total_passed=0
total_failed=0
for log in build/native.ctest.log build/asan.ctest.log build/tsan.ctest.log build/wine-gui.log; do
  [ -f "$log" ] || continue
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  [ -n "$line" ] || continue
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
  total_passed=$((total_passed + t - f))
  total_failed=$((total_failed + f))
done
total_passed=$((total_passed + ${passed:-0}))
total_failed=$((total_failed + ${failed:-0}))
echo "test.sh: $total_passed passed, $total_failed failed"
if [ ${#failures[@]} -ne 0 ]; then
  # Again at the end, where a shortened log still shows them: what failed, by name.
  for log in build/native.ctest.log build/asan.ctest.log build/tsan.ctest.log build/windows.ctest.log build/wine-gui.log; do
    [ -f "$log" ] && { grep -E '^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Not Run|Subprocess aborted)\)' "$log" | sed "s|^[[:space:]]*|$log: |" || true; }
  done
  echo "FAILED stages: ${failures[*]}"
  exit 1
fi
echo "all stages passed"
