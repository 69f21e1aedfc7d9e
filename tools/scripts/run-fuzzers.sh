#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a bounded time from its
# seed corpus. A crash, leak or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${ZENK_FUZZ_SECONDS:-30}
cmake --preset fuzz >build/fuzz.configure.log 2>&1 || { tail -20 build/fuzz.configure.log; exit 1; }
cmake --build --preset fuzz -j "$(nproc)"
status=0
shopt -s nullglob
for bin in build/fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  work=build/fuzz/corpus-$name
  mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/$name/* "$work"/ 2>/dev/null || true
  echo "fuzz $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 "$work" >"build/fuzz/$name.log" 2>&1; then
    tail -40 "build/fuzz/$name.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "build/fuzz/$name.log" | head -2 || true
  fi
done
exit $status
