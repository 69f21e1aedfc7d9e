#!/usr/bin/env bash
# A throw-away cluster on this machine: PostgreSQL in a temporary folder (its own Unix socket
# and port, run as an unprivileged user), N zenk-server front ends on it, HAProxy (TCP) on one
# port in front of them. Everything is stopped and removed on exit.
#
#   run-cluster.sh --server BIN [--frontends N] [--io-threads T] [--dir DIR] [--pin]
#                  [--pg-cpus LIST] [--haproxy-cpus LIST] [--haproxy-threads N] [-- COMMAND...]
#
# LIST is a taskset core list (e.g. 4-6); without it that part runs on any core.
#
# With a COMMAND it runs it with the cluster's environment (below) and exits with its status;
# without, it waits until SIGTERM or SIGINT. DIR/cluster.env holds the same variables:
#   CLUSTER_DIR, CLUSTER_PORT (HAProxy), CLUSTER_DATABASE (the connection text),
#   CLUSTER_FRONTENDS (N), and the scripts DIR/pg-stop, DIR/pg-start, DIR/frontend-start I,
#   DIR/frontend-kill I (kill -9); front end I's config is DIR/fe$I/server.json, its pid
#   DIR/fe$I/pid, its port DIR/fe$I/port, its log DIR/fe$I/server.log.
set -euo pipefail

server="" frontends=3 io_threads=2 dir="" extra_config="{}" pin=0
pg_cpus="" haproxy_cpus="" haproxy_threads=""
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --frontends) frontends=$2; shift 2 ;;
    --io-threads) io_threads=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --config-json) extra_config=$2; shift 2 ;;  # keys merged into every front end's config
    # Front end I runs on cores (I-1)*T .. I*T-1 only (T = --io-threads), as if each had a
    # machine of its own; the benchmark's way to measure front ends, not the shared box.
    --pin) pin=1; shift ;;
    # Cores for PostgreSQL and HAProxy, so a benchmark can keep them off the front ends' cores.
    --pg-cpus) pg_cpus=$2; shift 2 ;;
    --haproxy-cpus) haproxy_cpus=$2; shift 2 ;;
    --haproxy-threads) haproxy_threads=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "run-cluster.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$server" ] || { echo "run-cluster.sh: --server BIN (zenk-server) is required" >&2; exit 2; }
pgbin=${PG_BIN:-/usr/lib/postgresql/15/bin}
[ -x "$pgbin/initdb" ] || { echo "run-cluster.sh: no PostgreSQL binaries in $pgbin" >&2; exit 77; }
command -v haproxy >/dev/null || { echo "run-cluster.sh: haproxy is not installed" >&2; exit 77; }
server=$(readlink -f "$server")

own_dir=0
if [ -z "$dir" ]; then dir=$(mktemp -d /tmp/zenk-cluster.XXXXXX); own_dir=1; fi
mkdir -p "$dir"
dir=$(readlink -f "$dir")
chmod 755 "$dir"

# A free loopback port below the kernel's range for outgoing connections and port-0 binds:
# there no client of another program takes it between this choice and the bind, nor while a
# killed front end is started again on it.
free_port() {
  python3 - <<'EOPY'
import random, socket
FLOOR = 10000  # below: ports other services are configured on
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
candidates = [random.randrange(FLOOR, low) for _ in range(100)] if low - FLOOR >= 1000 else []
for port in candidates + [0]:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(s.getsockname()[1])
        break
EOPY
}

# initdb refuses root: the database runs as user postgres (Debian's package makes it) when we
# are root, else as ourselves.
as_db=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || useradd --system --no-create-home postgres
  as_db=(runuser -u postgres --)
fi
pgdata=$dir/pgdata
pgsock=$dir/pgsock
mkdir -p "$pgsock"
chmod 700 "$pgsock"  # trust authentication: only the socket's owner (and root) get in
[ ${#as_db[@]} -eq 0 ] || chown postgres "$pgsock"
pgport=$(free_port)
database="postgresql://zenk@/zenk?host=$pgsock&port=$pgport"

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pidfile in "$dir"/fe*/pid "$dir/haproxy.pid"; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pidfile in "$dir"/fe*/pid "$dir/haproxy.pid"; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  done
  [ -d "$pgdata" ] && "${as_db[@]}" "$pgbin/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null 2>&1 || true
  [ "$own_dir" -eq 1 ] && [ -z "${KEEP_CLUSTER:-}" ] && rm -rf "$dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

[ ${#as_db[@]} -eq 0 ] || chown postgres "$dir"
"${as_db[@]}" "$pgbin/initdb" -D "$pgdata" -U zenk --auth=trust --locale=C.UTF-8 -E UTF8 \
  >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
# Only the Unix socket: nothing outside this machine reaches the throw-away database.
pg_pin=""
[ -z "$pg_cpus" ] || pg_pin="taskset -c $pg_cpus"
cat >"$dir/pg-start" <<EOS
#!/bin/sh
exec $pg_pin ${as_db[*]} "$pgbin/pg_ctl" -D "$pgdata" -l "$dir/postgres.log" -w -t 30 \\
  -o "-k $pgsock -p $pgport -c listen_addresses='' -c max_connections=200 -c fsync=on" start >/dev/null
EOS
cat >"$dir/pg-stop" <<EOS
#!/bin/sh
exec ${as_db[*]} "$pgbin/pg_ctl" -D "$pgdata" -m fast -w -t 30 stop >/dev/null
EOS
chmod +x "$dir/pg-start" "$dir/pg-stop"
"$dir/pg-start"
"${as_db[@]}" "$pgbin/createdb" -h "$pgsock" -p "$pgport" -U zenk zenk

cat >"$dir/frontend-start" <<EOS
#!/bin/sh
# Starts front end \$1 and waits until it listens.
set -e
fe="$dir/fe\$1"
rm -f "\$fe/ready"
pin=""
if [ "$pin" -eq 1 ]; then pin="taskset -c \$(( (\$1 - 1) * $io_threads ))-\$(( \$1 * $io_threads - 1 ))"; fi
\$pin "$server" serve --config "\$fe/server.json" --ready-file "\$fe/ready" >/dev/null 2>>"\$fe/server.log" &
echo \$! >"\$fe/pid"
for i in \$(seq 300); do
  if [ -s "\$fe/ready" ]; then sed -n 's/^port=//p' "\$fe/ready" >"\$fe/port"; exit 0; fi
  kill -0 \$(cat "\$fe/pid") 2>/dev/null || { tail -5 "\$fe/server.log" >&2; exit 1; }
  sleep 0.05
done
echo "front end \$1 did not become ready" >&2; exit 1
EOS
cat >"$dir/frontend-kill" <<EOS
#!/bin/sh
pid=\$(cat "$dir/fe\$1/pid") && kill -KILL "\$pid" && rm -f "$dir/fe\$1/pid"
EOS
chmod +x "$dir/frontend-start" "$dir/frontend-kill"

# Whether process $1 holds a socket listening on 127.0.0.1:$2. A probe that connects would
# also pass on another program's listener while HAProxy still waits to bind the port.
holds_listener() {
  python3 - "$1" "$2" <<'EOPY'
import os, socket, struct, sys
pid, port = sys.argv[1], int(sys.argv[2])
LISTEN = "0A"
address = "%08X:%04X" % (struct.unpack("=I", socket.inet_aton("127.0.0.1"))[0], port)
with open("/proc/net/tcp") as f:
    rows = [line.split() for line in f.read().splitlines()[1:]]
inodes = {"socket:[%s]" % r[9] for r in rows if r[1] == address and r[3] == LISTEN}
fds = "/proc/%s/fd" % pid
try:
    held = {os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)}
except OSError:
    sys.exit(1)
sys.exit(0 if inodes & held else 1)
EOPY
}

write_config() {  # front end $1 listens on port $2
  python3 - "$dir/fe$1/server.json" "$2" "$io_threads" "$database" "$extra_config" <<'EOPY'
import json, os, sys
path, port, threads, database, extra = sys.argv[1:]
config = {"listen": "127.0.0.1:" + port, "data_dir": "data", "database": database,
          "io_threads": int(threads), "commit_interval_ms": 50,
          "settings": {"stat.user.action": "user_action"}}
config.update(json.loads(extra))
# Owner only: the server refuses an admin_token in a file others can read.
with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
    json.dump(config, f, indent=1)
EOPY
}

# Tries this many ports a front end: another program may bind the one chosen before it does.
readonly kPortTries=5
backend_lines=""
for i in $(seq 1 "$frontends"); do
  fe=$dir/fe$i
  mkdir -p "$fe/data"
  started=0
  for _ in $(seq "$kPortTries"); do
    # A fixed port a front end, so one killed and started again takes its old place in HAProxy.
    port=$(free_port)
    write_config "$i" "$port"
    if "$dir/frontend-start" "$i" 2>"$fe/start.err"; then started=1; break; fi
    grep -q "Address already in use" "$fe/server.log" || break
    echo "run-cluster.sh: port $port was taken; front end $i tries another" >&2
    : >"$fe/server.log"
  done
  [ "$started" -eq 1 ] || { cat "$fe/start.err" >&2; exit 1; }
  backend_lines+="    server fe$i 127.0.0.1:$port check inter 250ms fall 2 rise 2"$'\n'
done

haproxy_pin=()
[ -z "$haproxy_cpus" ] || haproxy_pin=(taskset -c "$haproxy_cpus")
up=0
for _ in $(seq "$kPortTries"); do
  haport=$(free_port)
  cat >"$dir/haproxy.cfg" <<EOS
global
    # Two descriptors a proxied connection; within the usual limit of 20000 open files.
    maxconn 9000
$([ -z "$haproxy_threads" ] || echo "    nbthread $haproxy_threads")
defaults
    mode tcp
    timeout connect 1s
    timeout client 130s
    timeout server 130s
    retries 3
    option redispatch
frontend zenk
    bind 127.0.0.1:$haport
    default_backend frontends
backend frontends
    balance leastconn
$backend_lines
EOS
  "${haproxy_pin[@]}" haproxy -f "$dir/haproxy.cfg" -db >"$dir/haproxy.log" 2>&1 &
  echo $! >"$dir/haproxy.pid"
  for _ in $(seq 100); do
    if holds_listener "$(cat "$dir/haproxy.pid")" "$haport"; then up=1; break; fi
    kill -0 "$(cat "$dir/haproxy.pid")" 2>/dev/null || break
    sleep 0.05
  done
  [ "$up" -eq 1 ] && break
  grep -q "Address already in use" "$dir/haproxy.log" || break
  echo "run-cluster.sh: port $haport was taken; HAProxy tries another" >&2
done
[ "$up" -eq 1 ] || { echo "run-cluster.sh: haproxy did not start:" >&2; cat "$dir/haproxy.log" >&2; exit 1; }

cat >"$dir/cluster.env" <<EOS
CLUSTER_DIR=$dir
CLUSTER_PORT=$haport
CLUSTER_DATABASE=$database
CLUSTER_FRONTENDS=$frontends
EOS
export CLUSTER_DIR=$dir CLUSTER_PORT=$haport CLUSTER_DATABASE=$database CLUSTER_FRONTENDS=$frontends
touch "$dir/ready"
if [ $# -gt 0 ]; then
  "$@"
else
  while :; do sleep 1; done
fi
