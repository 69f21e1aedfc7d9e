#!/usr/bin/env bash
# Compares bench binaries on a noisy machine: each round runs every binary in turn (pinned to
# one core, five repetitions), and the fastest repetition over all rounds is kept for every
# benchmark and binary. Neighbours on a shared machine only ever add time, so the minimum is
# the steadiest figure; alternating the binaries keeps slow spells from favouring one.
#
#   bench/ab.sh FILTER CORE ROUNDS BINARY_OR_TREE...
#   bench/ab.sh 'Zenk|Msgpack' 5 5 build/native/bench/zenk_bench
#   bench/ab.sh ZenkDecode 5 6 /tmp/old_bench ../other-tree
#
# A tree stands for its build/native/bench/zenk_bench.
set -euo pipefail
if [ $# -lt 4 ]; then
    sed -n '2,10p' "$0" >&2
    exit 2
fi
filter=$1 core=$2 rounds=$3
shift 3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for _ in $(seq "$rounds"); do
    for target in "$@"; do
        binary=$target
        [ -d "$target" ] && binary=$target/build/native/bench/zenk_bench
        taskset -c "$core" "$binary" --benchmark_filter="$filter" --benchmark_min_time=0.1 \
            --benchmark_repetitions=5 2>/dev/null |
            awk -v t="$target" '/^BM_/ && $1 !~ /_(mean|median|stddev|cv)$/ {print t, $1, $2}' >>"$out"
    done
done
awk '{k = $1 " " $2; if (!(k in m) || $3 < m[k]) m[k] = $3} END {for (k in m) print k, m[k], "ns"}' "$out" |
    sort -k2,2 -k1,1
