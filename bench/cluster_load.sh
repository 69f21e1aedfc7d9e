#!/usr/bin/env bash
# Cluster benchmark, one run: zenk-loadgen through HAProxy (TCP) against 1, 2 and 4 zenk-server
# front ends on one throw-away PostgreSQL (tools/scripts/run-cluster.sh), each front end held to
# the same number of I/O threads. For each size it prints installs per second and the p50/p99
# of the file check (118) answer; the target is 4 front ends at 2.5x one or more. Then the rate
# at which one front end's spool of SPOOL_EVENTS events drains into the database once it is
# back. Native (RelWithDebInfo) build; not part of test.sh.
#   bench/cluster_load.sh
#   INSTALLS=20000 SPOOL_EVENTS=200000 bench/cluster_load.sh   # a quicker run
#   # Each part on cores of its own on a 15-core machine, two runs a size, no spool run, the
#   # CPU of every process during each run in /tmp/cluster-stats (see docs/scaling.md):
#   IO_THREADS=1 RUNS=2 INSTALLS=150000 CONCURRENCY=512 SPOOL_EVENTS=0 PG_CPUS=4-6 \
#     HAPROXY_CPUS=7-10 HAPROXY_THREADS=4 LOADGEN_PROCS=4 LOADGEN_THREADS=1 \
#     LOADGEN_CPUS="11 12 13 14" STATS_DIR=/tmp/cluster-stats bench/cluster_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-$root/build/native}
installs=${INSTALLS:-60000}
concurrency=${CONCURRENCY:-256}
loadgen_threads=${LOADGEN_THREADS:-6}
# Several load generators at once, each with INSTALLS/N installs and CONCURRENCY/N at a time:
# one process's event loop can be the limit before the front ends are.
loadgen_procs=${LOADGEN_PROCS:-1}
io_threads=${IO_THREADS:-2}
spool_events=${SPOOL_EVENTS:-1000000}  # 0 skips the spool run
sizes=${SIZES:-"1 2 4"}
runs=${RUNS:-1}
# Each front end on cores of its own (as on a machine of its own), the load generator on the
# cores after the largest cluster's: otherwise every part shares the same cores and the
# figure measures the box, not the front ends. PG_CPUS, HAPROXY_CPUS (with HAPROXY_THREADS)
# and LOADGEN_CPUS (one core list a load generator, space-separated, or one list for all) keep
# the database, the proxy and the load off the front ends' cores and off each other's.
pin=${PIN:-1}
pg_cpus=${PG_CPUS:-}
haproxy_cpus=${HAPROXY_CPUS:-}
haproxy_threads=${HAPROXY_THREADS:-}

server=$build/server/app/zenk-server
loadgen=$build/tools/loadgen/zenk-loadgen
if [ ! -x "$server" ] || [ ! -x "$loadgen" ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native -j 4 --target zenk-server zenk-loadgen >/dev/null
fi
cluster=$root/tools/scripts/run-cluster.sh
cluster_args=()
loadgen_cpus=${LOADGEN_CPUS:-}
if [ "$pin" -eq 1 ]; then
  first_free=$((4 * io_threads))
  [ "$(nproc)" -gt $((first_free + 2)) ] || { echo "PIN=1 needs more than $((first_free + 2)) cores; PIN=0 runs unpinned" >&2; exit 1; }
  cluster_args=(--pin)
  [ -n "$loadgen_cpus" ] || loadgen_cpus="$first_free-$(($(nproc) - 1))"
fi
[ -z "$pg_cpus" ] || cluster_args+=(--pg-cpus "$pg_cpus")
[ -z "$haproxy_cpus" ] || cluster_args+=(--haproxy-cpus "$haproxy_cpus")
[ -z "$haproxy_threads" ] || cluster_args+=(--haproxy-threads "$haproxy_threads")
export LOADGEN=$loadgen INSTALLS=$installs CONCURRENCY=$concurrency \
  LOADGEN_THREADS=$loadgen_threads LOADGEN_PROCS=$loadgen_procs LOADGEN_CPUS=$loadgen_cpus \
  STATS_DIR=${STATS_DIR:-}

echo "zenk-server cluster on PostgreSQL behind HAProxy; $(nproc) cores; $io_threads I/O threads a front end"
echo "front ends pinned to cores of their own: $([ "$pin" -eq 1 ] && echo yes || echo no)"
echo "PostgreSQL cores: ${pg_cpus:-any}; HAProxy cores: ${haproxy_cpus:-any}, threads: ${haproxy_threads:-default}"
echo "loadgen: $installs installs, $concurrency at a time, $loadgen_procs process(es) of $loadgen_threads threads on cores ${loadgen_cpus:-any}, through HAProxy"
printf '%-10s %4s %14s %10s %10s\n' "frontends" "run" "installs/s" "p50 ms" "p99 ms"
declare -A rate
for n in $sizes; do
  for run in $(seq 1 "$runs"); do
    line=$(RUN_NAME="fe$n-run$run" "$cluster" --server "$server" --frontends "$n" --io-threads "$io_threads" "${cluster_args[@]}" -- bash -c '
      set -euo pipefail
      read -r -a cpus <<<"$LOADGEN_CPUS"
      pin_for() {  # the core list of load generator $1
        [ ${#cpus[@]} -gt 0 ] || return 0
        echo taskset -c "${cpus[$(($1 % ${#cpus[@]}))]}"
      }
      # A short warm-up, so each front end has its connections and the database its pages.
      $(pin_for 0) $LOADGEN --port "$CLUSTER_PORT" --installs 3000 --concurrency 64 >/dev/null
      out=$(mktemp -d)
      # Which process is busy during the run: the CPU of each (100 = one core) over 2 s of it.
      if [ -n "$STATS_DIR" ]; then
        mkdir -p "$STATS_DIR"
        (sleep 1; top -b -d 2 -n 2 -w 200 | awk "/^top -/{n++} n==2" |
          grep -E "zenk-|haproxy|postgres|^ *PID|^%Cpu" | head -25 >"$STATS_DIR/$RUN_NAME.top") &
      fi
      pids=()
      for i in $(seq 0 $((LOADGEN_PROCS - 1))); do
        $(pin_for "$i") $LOADGEN --port "$CLUSTER_PORT" --installs $((INSTALLS / LOADGEN_PROCS))           --concurrency $((CONCURRENCY / LOADGEN_PROCS)) --threads "$LOADGEN_THREADS"           --time-limit 25 >"$out/$i.json" &
        pids+=($!)
      done
      for p in "${pids[@]}"; do wait "$p"; done
      wait
      python3 - "$out"/*.json <<EOPY
import json, sys
rs = [json.load(open(f)) for f in sys.argv[1:]]
for r in rs:
    assert not r["failures"], r["failures"]
# Installs of all the load generators over the longest one time; the worst p50/p99 of them.
done = sum(r["installsDone"] for r in rs)
secs = max(r["seconds"] for r in rs)
print("%.0f %.3f %.3f" % (done / secs, max(r["checkMs"]["p50"] for r in rs),
                          max(r["checkMs"]["p99"] for r in rs)))
EOPY
      rm -rf "$out"')
    read -r ips p50 p99 <<<"$line"
    rate[$n]="${rate[$n]:-} $ips"
    printf '%-10s %4s %14s %10s %10s\n' "$n" "$run" "$ips" "$p50" "$p99"
  done
done
if [ -n "${rate[1]:-}" ] && [ -n "${rate[4]:-}" ]; then
  python3 - "${rate[1]}" "${rate[4]}" <<'EOPY'
import sys
one = [float(x) for x in sys.argv[1].split()]
four = [float(x) for x in sys.argv[2].split()]
m1, m4 = sum(one) / len(one), sum(four) / len(four)
r = m4 / m1
print("4 front ends / 1 (means): %.2fx, range %.2fx-%.2fx (target >= 2.5x): %s"
      % (r, min(four) / max(one), max(four) / min(one), "met" if r >= 2.5 else "NOT met"))
EOPY
fi
[ "$spool_events" -gt 0 ] || exit 0

# The spool: one front end, the database stopped, events sent until the spool holds
# SPOOL_EVENTS; then the database started again and the drain timed from its log.
export SPOOL_EVENTS=$spool_events
LOADGEN="${loadgen_cpus:+taskset -c ${loadgen_cpus%% *} }$loadgen" \
"$cluster" --server "$server" --frontends 1 --io-threads "$io_threads" "${cluster_args[@]}" \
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
