#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a bounded time from its
# seed corpus. A crash, leak or sanitizer report fails the run. When the GCC sanitizer tree
# (build/asan) has the replay programs, every input the fuzzers kept is run through it too:
# the codec's wide build, with its own straight decoder, exists only under GCC.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${ZENK_FUZZ_SECONDS:-30}
cmake --preset fuzz >build/fuzz.configure.log 2>&1 || { tail -20 build/fuzz.configure.log; exit 1; }
# Only the fuzz targets: the rest of the tree is built and tested elsewhere, and the time is theirs.
targets=$(for f in fuzz/fuzz_*.cpp; do basename "$f" .cpp; done)
# shellcheck disable=SC2086
cmake --build --preset fuzz -j "$(nproc)" --target $targets
status=0
shopt -s nullglob
for bin in build/fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  work=build/fuzz/corpus-$name
  mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/$name/* "$work"/ 2>/dev/null || true
  budget=$seconds
  # The session target drives the codec that fuzz_decode already covers: a third of the time.
  [ "$name" = session ] && budget=${ZENK_FUZZ_SESSION_SECONDS:-$(( (seconds + 2) / 3 ))}
  echo "fuzz $name for ${budget}s"
  if ! "$bin" -max_total_time="$budget" -print_final_stats=1 "$work" >"build/fuzz/$name.log" 2>&1; then
    tail -40 "build/fuzz/$name.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "build/fuzz/$name.log" | head -2 || true
  fi
  replay=build/asan/fuzz/fuzz_${name}_replay
  if [ -x "$replay" ]; then
    if ! "$replay" "$work" >"build/fuzz/$name.replay.log" 2>&1; then
      tail -40 "build/fuzz/$name.replay.log"
      status=1
    else
      echo "replayed under GCC ASan+UBSan: $(tail -1 "build/fuzz/$name.replay.log")"
    fi
  fi
done
exit $status
