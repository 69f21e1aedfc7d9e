#!/usr/bin/env bash
# The whole system on loopback: builds the Linux installer and zenk-server, publishes a small
# demo setup program as a release, serves it with nginx on a free port (pushed to the installer
# as "installer.serverName" by zenk-server's settings), runs zenk-server on 9080 and
# zenk-installer with a temporary HOME, and ends with the server's report. Exits 0 only when
# the setup program really ran. ./demo.sh --windows runs the Windows executable under Wine
# against the reference server instead.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

case "${1:-}" in
  --windows) exec "$root/tools/scripts/run-wine-gui.sh" demo ;;
  "") ;;
  *) echo "usage: ./demo.sh [--windows]" >&2; exit 2 ;;
esac

say() { printf '\ndemo: %s\n' "$*"; }

"$root/tools/scripts/install-deps.sh"

say "building (native preset)"
mkdir -p build
cmake --preset native >build/demo-configure.log 2>&1 || { tail -30 build/demo-configure.log; exit 1; }
cmake --build --preset native --target zenk-installer zenk-server dashboard_browser_deps
installer=$root/build/native/bin/zenk-installer
server=$(find "$root/build/native" -name zenk-server -type f -perm -u+x | head -1)
[ -x "$installer" ] && [ -n "$server" ] || { echo "demo: the build did not produce both programs" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zenk-demo.XXXXXX")
server_pid=
nginx_pid=
stop() {  # SIGTERM and wait: zenk-server writes everything it received before it exits
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$server_pid"
  stop "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p -m 700 "$work/home" "$work/run" "$work/tmp"

# The demo setup program: says that it ran and leaves a marker with the MD5 of the started file.
setup=$work/zenk_setup.exe
cat >"$setup" <<'SETUP'
#!/bin/sh
echo "demo setup program: started as $0"
md5sum "$0" | cut -d" " -f1 > "$HOME/demo-setup-ran"
SETUP

say "starting nginx as the download host"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_dir=$work/nginx
mkdir -p "$nginx_dir/www/zenk" "$nginx_dir/temp"
cp "$setup" "$nginx_dir/www/zenk/zenk_setup.exe"
# nginx's workers may run as another user: they need a way through to the file.
chmod 711 "$work"
chmod -R a+rX "$nginx_dir/www"
http_port=$(free_port)
cat >"$nginx_dir/nginx.conf" <<NGINX
daemon off;
worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 64; }
http {
  log_format demo '\$request_method \$request_uri \$status \$body_bytes_sent bytes';
  access_log $nginx_dir/access.log demo;
  client_body_temp_path $nginx_dir/temp/body;
  proxy_temp_path $nginx_dir/temp/proxy;
  fastcgi_temp_path $nginx_dir/temp/fastcgi;
  uwsgi_temp_path $nginx_dir/temp/uwsgi;
  scgi_temp_path $nginx_dir/temp/scgi;
  server { listen 127.0.0.1:$http_port; root $nginx_dir/www; }
}
NGINX
/usr/sbin/nginx -p "$nginx_dir" -e "$nginx_dir/error.log" -c "$nginx_dir/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { echo "demo: nginx did not start:" >&2; cat "$nginx_dir/error.log" >&2; exit 1; }
  sleep 0.1
done
echo "nginx: http://127.0.0.1:$http_port/zenk/zenk_setup.exe"

# zenk-server's configuration: the installer's port, a data folder of its own, and settings that
# point the installer at nginx and switch on every statistic.
config=$work/zenk-server.json
admin_port=$(free_port)
(umask 077 && : >"$config")  # it holds the admin token: its owner's alone
cat >"$config" <<CONFIG
{
  "listen": "127.0.0.1:9080",
  "admin_listen": "127.0.0.1:$admin_port",
  "admin_token": "$(openssl rand -hex 24)",
  "data_dir": "$work/data",
  "cipher": 2,
  "settings": {
    "installer.serverName": "127.0.0.1:$http_port",
    "installer.fileUrl": "/zenk/zenk_setup.exe",
    "stat.connection": "connection",
    "stat.serialization": "serialization",
    "stat.encryption": "encryption",
    "stat.command.latency.primary": "latency.primary",
    "stat.user.action": "user.action",
    "stat.session.info": "session.info",
    "error.dump": "on"
  }
}
CONFIG

say "publishing the setup program as a release"
"$server" release add --config "$config" "$setup" --name zenk_setup.exe

# Port 9080 is fixed in the installer; tests of other build trees take the same lock for it.
exec 9>/tmp/zenk-port-9080.lock
flock -w 300 9 || { echo "demo: /tmp/zenk-port-9080.lock stayed busy" >&2; exit 1; }
if command -v ss >/dev/null && ss -ltn 'sport = :9080' | grep -q LISTEN; then
  echo "demo: port 9080 is taken; stop whatever listens there first" >&2
  exit 1
fi

say "starting zenk-server on 127.0.0.1:9080"
"$server" serve --config "$config" --ready-file "$work/ready" >/dev/null 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || { echo "demo: the server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
echo "server: $(cat "$work/ready")"

say "running zenk-installer (HOME=$work/home)"
status=0
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
  TMPDIR="$work/tmp" "$installer" </dev/null || status=$?
echo "zenk-installer exit status: $status"
# The setup program is started just before the installer closes; give it a moment.
for _ in $(seq 50); do [ -s "$work/home/demo-setup-ran" ] && break; sleep 0.1; done

say "the dashboard, once the server has written the run"
dashboard=http://127.0.0.1:$admin_port/
for _ in $(seq 50); do
  curl -fs "${dashboard}api/funnel" | grep -q '"started":[1-9]' && break
  sleep 0.1
done
shot=$root/build/dashboard-demo.png
NODE_PATH=$root/build/native/tests/server_admin/browser/node_modules \
  node "$root/tools/scripts/dashboard-screenshot.cjs" "$dashboard" "$shot" || shot="(no screenshot)"

stop "$server_pid"
server_pid=
stop "$nginx_pid"
nginx_pid=
exec 9>&-

say "downloads nginx served"
cat "$nginx_dir/access.log"

say "zenk-server report"
"$server" report --config "$config"

say "dashboard: $dashboard (served while the demo ran), screenshot: $shot"

marker=$work/home/demo-setup-ran
if [ -s "$marker" ] && [ "$(cat "$marker")" = "$(md5sum "$setup" | cut -d' ' -f1)" ]; then
  say "the setup program ran (marker written, MD5 matches the published release)"
  exit 0
fi
say "the setup program did not run"
exit 1
