#!/usr/bin/env bash
# Server load benchmark, one run, side by side: zenk-server (event-driven, a few I/O threads,
# SQLite store) against the reference zenk-statserver (a thread per connection, log only),
# both driven by the same zenk-loadgen on loopback, on this machine, in the native
# (RelWithDebInfo) build. For each server it prints:
#   - installs per second at the top rate (whole install dialogues; target >= 5,000/s);
#   - p50/p99 of the file check (118) answer at the top rate and at half of it
#     (target p99 < 20 ms at half the top rate);
#   - RSS per idle connection with HOLD sessions held open after their settings
#     (target <= 20 KB each), from the server's /proc/PID/status.
#   bench/server_load.sh
#   INSTALLS=20000 HOLD=2000 bench/server_load.sh      # a quicker run
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-$root/build/native}
installs=${INSTALLS:-60000}
concurrency=${CONCURRENCY:-64}
loadgen_threads=${LOADGEN_THREADS:-4}
io_threads=${IO_THREADS:-4}
hold=${HOLD:-10000}
half_seconds=${HALF_SECONDS:-8}

server=$build/server/app/zenk-server
statserver=$build/tools/statserver/zenk-statserver
loadgen=$build/tools/loadgen/zenk-loadgen
if [ ! -x "$server" ] || [ ! -x "$statserver" ] || [ ! -x "$loadgen" ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native -j 4 --target zenk-server zenk-statserver zenk-loadgen >/dev/null
fi
# Every held session is a descriptor in the server and one in loadgen (each process has its
# own limit).
ulimit -n $((hold + 1024)) 2>/dev/null || {
  echo "cannot raise the open-file limit to $((hold + 1024)) (hard limit $(ulimit -Hn)); lower HOLD" >&2
  exit 1
}

work=$(mktemp -d /tmp/zenk-server-bench.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c 1000000 /dev/urandom >"$work/zenk_setup.exe"
md5=$(md5sum "$work/zenk_setup.exe" | cut -c1-32)
cat >"$work/server.json" <<JSON
{
  "listen": "127.0.0.1:0",
  "data_dir": "$work/data",
  "io_threads": $io_threads,
  "settings": {"stat.user.action": "user_action", "stat.connection": "connection"}
}
JSON
"$server" release add --config "$work/server.json" "$work/zenk_setup.exe" >/dev/null 2>"$work/release.log"

json() {  # json FILE EXPRESSION: a figure out of loadgen's report
  python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print($2)" "$1"
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

start_server() {  # start_server KIND: sets pid and port
  rm -f "$work/ready"
  if [ "$1" = zenk-server ]; then
    "$server" serve --config "$work/server.json" --ready-file "$work/ready" 2>>"$work/server.log" &
  else
    "$statserver" --port 0 --cipher 2 --setup-file "$work/zenk_setup.exe" --log /dev/null \
      --ready-file "$work/ready" &
  fi
  pid=$!
  for _ in $(seq 500); do
    [ -s "$work/ready" ] && break
    sleep 0.01
  done
  port=$(sed -E 's/^(port|stat)=([0-9]+).*/\2/' "$work/ready")
}
stop_server() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}

measure() {  # measure KIND: prints one block of figures
  local kind=$1
  start_server "$kind"
  "$loadgen" --port "$port" --installs "$installs" --concurrency "$concurrency" \
    --threads "$loadgen_threads" --md5 "$md5" --time-limit 120 >"$work/top.json" || true
  local rate half
  rate=$(json "$work/top.json" 'round(r["installsPerSecond"])')
  half=$((rate / 2))
  "$loadgen" --port "$port" --installs $((half * half_seconds)) --rate "$half" \
    --concurrency $((concurrency * 4)) --threads "$loadgen_threads" --md5 "$md5" \
    --time-limit 120 >"$work/half.json" || true
  stop_server

  start_server "$kind"
  local before after
  before=$(rss_kb "$pid")
  "$loadgen" --port "$port" --hold "$hold" --concurrency 500 --threads "$loadgen_threads" \
    --hold-seconds 3 --time-limit 120 >"$work/hold.json" 2>"$work/hold.err" &
  local gen=$!
  for _ in $(seq 1200); do
    grep -q held "$work/hold.err" 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.5
  after=$(rss_kb "$pid")
  wait "$gen" || true
  stop_server

  printf '%s\n' "$kind"
  printf '  installs/s at the top rate   %8s  (%s installs, %s at a time, failures: %s)\n' \
    "$rate" "$(json "$work/top.json" 'r["installsDone"]')" "$concurrency" \
    "$(json "$work/top.json" 'sum(r["failures"].values())')"
  printf '  118 answer at the top rate   p50 %6s ms  p99 %6s ms\n' \
    "$(json "$work/top.json" 'round(r["checkMs"]["p50"], 2)')" \
    "$(json "$work/top.json" 'round(r["checkMs"]["p99"], 2)')"
  printf '  118 answer at %6s/s        p50 %6s ms  p99 %6s ms  (achieved %s/s)\n' "$half" \
    "$(json "$work/half.json" 'round(r["checkMs"]["p50"], 2)')" \
    "$(json "$work/half.json" 'round(r["checkMs"]["p99"], 2)')" \
    "$(json "$work/half.json" 'round(r["installsPerSecond"])')"
  printf '  RSS per idle connection      %8s bytes  (%s held; RSS %s kB -> %s kB)\n' \
    "$(( (after - before) * 1024 / hold ))" "$(json "$work/hold.json" 'r["held"]')" \
    "$before" "$after"
}

echo "zenk-loadgen: $installs installs, $concurrency at a time, $loadgen_threads client threads;" \
  "zenk-server: $io_threads I/O threads, SQLite in $work/data; $(nproc) cores"
measure zenk-server
measure zenk-statserver
