#!/usr/bin/env bash
# Cluster benchmark, one run: zenk-loadgen through HAProxy (TCP) against 1, 2 and 4 zenk-server
# front ends on one throw-away PostgreSQL (tools/scripts/run-cluster.sh), each front end held to
# the same number of I/O threads. For each size it prints installs per second and the p50/p99
# of the file check (118) answer; the target is 4 front ends at 2.5x one or more. Then the rate
# at which one front end's spool of SPOOL_EVENTS events drains into the database once it is
# back. Native (RelWithDebInfo) build; not part of test.sh.
#   bench/cluster_load.sh
#   INSTALLS=20000 SPOOL_EVENTS=200000 bench/cluster_load.sh   # a quicker run
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-$root/build/native}
installs=${INSTALLS:-60000}
concurrency=${CONCURRENCY:-256}
loadgen_threads=${LOADGEN_THREADS:-6}
io_threads=${IO_THREADS:-2}
spool_events=${SPOOL_EVENTS:-1000000}
sizes=${SIZES:-"1 2 4"}
# Each front end on cores of its own (as on a machine of its own), the load generator on the
# cores after the largest cluster's: otherwise every part shares the same cores and the
# figure measures the box, not the front ends.
pin=${PIN:-1}

server=$build/server/app/zenk-server
loadgen=$build/tools/loadgen/zenk-loadgen
if [ ! -x "$server" ] || [ ! -x "$loadgen" ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native -j 4 --target zenk-server zenk-loadgen >/dev/null
fi
cluster=$root/tools/scripts/run-cluster.sh
pin_args=()
loadgen_cmd=$loadgen
if [ "$pin" -eq 1 ]; then
  first_free=$((4 * io_threads))
  [ "$(nproc)" -gt $((first_free + 2)) ] || { echo "PIN=1 needs more than $((first_free + 2)) cores; PIN=0 runs unpinned" >&2; exit 1; }
  pin_args=(--pin)
  loadgen_cmd="taskset -c $first_free-$(($(nproc) - 1)) $loadgen"
fi
export LOADGEN=$loadgen_cmd INSTALLS=$installs CONCURRENCY=$concurrency LOADGEN_THREADS=$loadgen_threads

echo "zenk-server cluster on PostgreSQL behind HAProxy; $(nproc) cores; $io_threads I/O threads a front end"
echo "front ends pinned to cores of their own: $([ "$pin" -eq 1 ] && echo yes || echo no)"
echo "loadgen: $installs installs, $concurrency at a time, $loadgen_threads threads, through HAProxy"
printf '%-10s %14s %10s %10s\n' "frontends" "installs/s" "p50 ms" "p99 ms"
declare -A rate
for n in $sizes; do
  line=$("$cluster" --server "$server" --frontends "$n" --io-threads "$io_threads" "${pin_args[@]}" -- bash -c '
    # A short warm-up, so each front end has its connections and the database its pages.
    $LOADGEN --port "$CLUSTER_PORT" --installs 3000 --concurrency 64 >/dev/null
    $LOADGEN --port "$CLUSTER_PORT" --installs "$INSTALLS" --concurrency "$CONCURRENCY" \
      --threads "$LOADGEN_THREADS" --time-limit 120' |
    python3 -c '
import json, sys
r = json.load(sys.stdin)
assert not r["failures"], r["failures"]
print("%.0f %.3f %.3f" % (r["installsPerSecond"], r["checkMs"]["p50"], r["checkMs"]["p99"]))')
  read -r ips p50 p99 <<<"$line"
  rate[$n]=$ips
  printf '%-10s %14s %10s %10s\n' "$n" "$ips" "$p50" "$p99"
done
if [ -n "${rate[1]:-}" ] && [ -n "${rate[4]:-}" ]; then
  python3 -c "import sys; r=${rate[4]}/${rate[1]}; print('4 front ends / 1: %.2fx (target >= 2.5x): %s' % (r, 'met' if r >= 2.5 else 'NOT met'))"
fi

# The spool: one front end, the database stopped, events sent until the spool holds
# SPOOL_EVENTS; then the database started again and the drain timed from its log.
export SPOOL_EVENTS=$spool_events
"$cluster" --server "$server" --frontends 1 --io-threads "$io_threads" \
  --config-json '{"spool_limit": 100000000, "queue_limit": 2000000}' -- bash -c '
  set -euo pipefail
  fe=$CLUSTER_DIR/fe1
  "$CLUSTER_DIR/pg-stop"
  spool="$fe/data/zenk-spool.db"
  held() { python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1], timeout=30).execute(\"SELECT COUNT(*) FROM spool\").fetchone()[0])" "$spool" 2>/dev/null || echo 0; }
  while [ "$(held)" -lt "$SPOOL_EVENTS" ]; do
    $LOADGEN --port "$CLUSTER_PORT" --installs 20000 --concurrency 128 --threads 4 >/dev/null
  done
  sleep 1  # the last commit interval reaches the spool
  n=$(held)
  start=$(date +%s.%N)
  "$CLUSTER_DIR/pg-start"
  until grep -q "\"spool drained\"" "$fe/server.log"; do sleep 0.05; done
  end=$(date +%s.%N)
  python3 -c "import sys; n=int(sys.argv[1]); s=float(sys.argv[3])-float(sys.argv[2]); print(\"spool drain: %d events in %.1f s (from the database start): %.0f events/s\" % (n, s, n/s))" "$n" "$start" "$end"
'
