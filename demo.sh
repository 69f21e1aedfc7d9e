#!/usr/bin/env bash
# The installer's whole job on loopback: builds the Linux installer and the reference server,
# starts zenk-statserver (statistics on 9080, the download host on a free port that the server
# pushes as "installer.serverName"), serves a small demo setup program, runs zenk-installer
# with a temporary HOME and prints what the server logged. Exits 0 only when the setup program
# really ran. ./demo.sh --windows runs the Windows executable under Wine instead.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

say() { printf '\ndemo: %s\n' "$*"; }

# The Windows executable under Wine, shown on $DISPLAY (or a private Xvfb), with a screenshot of
# the window saved while it downloads; the run itself is the GUI tests' rig (tests/app_win32).
windows_demo() {
  say "building the Windows executable and the native reference server"
  mkdir -p build
  { cmake --preset windows && cmake --build --preset windows --target ZenkInstaller zenk-test-setup winctl &&
    cmake --preset native && cmake --build --preset native --target zenk-statserver; } >build/demo-windows.log 2>&1 ||
    { tail -30 build/demo-windows.log; exit 1; }
  export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix} WINEDEBUG=${WINEDEBUG:--all}
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "creating the Wine prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
  exec python3 "$root/tests/app_win32/gui.py" demo --bin "$root/build/windows" \
    --server "$root/build/native/tools/statserver/zenk-statserver"
}

case "${1:-}" in
  --windows) "$root/tools/scripts/install-deps.sh" && windows_demo ;;
  "") ;;
  *) echo "usage: ./demo.sh [--windows]" >&2; exit 2 ;;
esac

"$root/tools/scripts/install-deps.sh"

say "building (native preset)"
mkdir -p build
cmake --preset native >build/demo-configure.log 2>&1 || { tail -30 build/demo-configure.log; exit 1; }
cmake --build --preset native --target zenk-installer zenk-statserver
installer=$root/build/native/bin/zenk-installer
server=$(find "$root/build/native" -name zenk-statserver -type f -perm -u+x | head -1)
[ -x "$installer" ] && [ -n "$server" ] || { echo "demo: the build did not produce both programs" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zenk-demo.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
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

# Port 9080 is fixed in the installer; tests of other build trees take the same lock for it.
exec 9>/tmp/zenk-port-9080.lock
flock -w 300 9 || { echo "demo: /tmp/zenk-port-9080.lock stayed busy" >&2; exit 1; }
if command -v ss >/dev/null && ss -ltn 'sport = :9080' | grep -q LISTEN; then
  echo "demo: port 9080 is taken; stop whatever listens there first" >&2
  exit 1
fi

say "starting zenk-statserver on 127.0.0.1:9080 with the download host"
log=$work/server.log
"$server" --port 9080 --http-port 0 --serve "$setup" --log "$log" --ready-file "$work/ready" \
  >/dev/null 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || { echo "demo: the server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }
echo "server: $(cat "$work/ready")"

say "running zenk-installer (HOME=$work/home)"
status=0
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
  TMPDIR="$work/tmp" "$installer" </dev/null || status=$?
echo "zenk-installer exit status: $status"
# The setup program is started just before the installer closes; give it a moment.
for _ in $(seq 50); do [ -s "$work/home/demo-setup-ran" ] && break; sleep 0.1; done

kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=

say "what the server logged"
python3 - "$log" "$setup" <<'PY'
import hashlib, json, sys
events = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
served = hashlib.md5(open(sys.argv[2], "rb").read()).hexdigest()
counted = {}
for e in events:
    if e.get("event") == "report":
        for x in e.get("entries", []):
            key = (x.get("name"), x.get("phase"))
            counted[key] = counted.get(key, 0) + x.get("count", 0)
print("records counted (statistic, record: count):")
for (name, phase), n in sorted(counted.items()):
    print("  %s, %s: %d" % (name, phase, n))
cmds = [e["code"] for e in events if e.get("event") == "request" and e.get("command") == 117]
print("commands (request 117):", " ".join(map(str, cmds)) or "none")
for e in events:
    if e.get("event") == "request" and e.get("command") == 118:
        print("file check (request 118): md5 %s of %s -> %s (served file: %s)"
              % (e["hash"], e["name"], "confirmed" if e["verdict"] else "rejected", served))
for e in events:
    if e.get("event") == "http":
        print("download: %s %s range=%s -> %s, %s bytes"
              % (e.get("method"), e.get("path"), e.get("range"), e.get("status"), e.get("bytes")))
PY

marker=$work/home/demo-setup-ran
if [ -s "$marker" ] && [ "$(cat "$marker")" = "$(md5sum "$setup" | cut -d' ' -f1)" ]; then
  say "the setup program ran (marker written, MD5 matches the served file)"
  exit 0
fi
say "the setup program did not run"
exit 1
