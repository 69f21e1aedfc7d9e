#!/usr/bin/env bash
# The Windows window's GUI tests under Wine on a private Xvfb display: the picture and region
# test binary, then the real installer window (run by the window harness) looked at with
# screenshots and poked with real X input (xdotool) and window messages (winctl.exe).
# Then the whole installer (ZenkInstaller.exe) against zenk-statserver on loopback, with a
# small setup program of our own that leaves a marker.
#   run-wine-gui.sh        the tests (expects the cross tree in build/windows and the native
#                          tree's zenk-statserver); exits non-zero on any failure
#   run-wine-gui.sh demo   one normal installation, shown on $DISPLAY (or a private Xvfb),
#                          with a screenshot of the window saved while it downloads
set -uo pipefail
mode=${1:-test}
cd "$(dirname "$0")/../.."
root=$PWD
bin=$root/build/windows
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d "${TMPDIR:-/tmp}/zenk-gui.XXXXXX")
caption="Installation Zenk"
failures=0
pids=()

note() { printf 'gui: %s\n' "$*"; }
fail() { printf 'gui: FAIL: %s\n' "$*"; failures=$((failures + 1)); }
pass() { printf 'gui: ok: %s\n' "$*"; }

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wineserver -k 2>/dev/null
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own, whatever else runs on this machine.
start_xvfb() {
  local fifo=$work/displayfd
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  local n
  read -r -t 20 n <"$fifo" || { echo "gui: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$n
}

winpath() { echo "Z:${1//\//\\}"; }
winctl() { wine "$bin/tests/app_win32/winctl.exe" "$@" 2>/dev/null | tr -d '\r'; }
field() { sed -n "s/.*\b$1=\([-0-9]*\).*/\1/p" <<<"$2"; }

# Waits until the window's state line matches a pattern; prints the last state.
wait_state() { # pattern seconds
  local s i
  for ((i = 0; i < $2 * 2; i++)); do
    s=$(winctl state "$caption")
    if grep -Eq "$1" <<<"$s"; then echo "$s"; return 0; fi
    sleep 0.5
  done
  echo "$s"
  return 1
}

# The harness walks the percentage up to the number in its folder's file "limit" (written
# whole, by a rename) and holds there.
set_limit() { echo "$2" >"$1/limit.new" && mv -f "$1/limit.new" "$1/limit"; }
wait_percent() { # dir percent seconds
  local i
  for ((i = 0; i < $3 * 2; i++)); do [ "$(last_percent "$1")" = "$2" ] && return 0; sleep 0.5; done
  return 1
}
last_percent() { grep -o 'progress [0-9]*' "$1/events.log" 2>/dev/null | tail -1 | cut -d' ' -f2; }

# Row 178 of the window from x 150 to x 321: a white prefix (the progress), the rest in the
# track colour. Prints the white length, or fails.
progress_line() { # png
  local row
  row=$(convert "$1" -crop 172x1+150+178 +repage -depth 8 txt:- | awk 'NR>1 {print $3}')
  awk '
    { n++; if ($1 == "#FFFFFF") { if (other) bad = 1; white++ } else if ($1 == "#4DDDA2") other = 1; else bad = 1 }
    END { if (n != 172 || bad) exit 1; print white + 0 }' <<<"$row"
}

shot() { # file ; the window area only
  local s l t
  s=$(winctl state "$caption")
  l=$(field left "$s"); t=$(field top "$s")
  import -window root -crop "472x245+$l+$t" +repage "$1" 2>/dev/null
}

window_tests() {

# ---- the picture, region and message-box cases (they need a display)
if wine "$bin/tests/app_win32/app_win32_tests.exe" >"$work/app_win32_tests.log" 2>&1 &&
  grep -q '\[  PASSED  \]' "$work/app_win32_tests.log" && ! grep -q '\[  FAILED  \]' "$work/app_win32_tests.log"; then
  pass "picture and region tests ($(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$work/app_win32_tests.log"))"
else
  tail -30 "$work/app_win32_tests.log"
  fail "picture and region tests"
fi

# ---- the window, driven by the harness
# A running messenger (zenk.exe) is terminated when the window starts, without a box.
mkdir -p "$work/messenger"
cp "$bin/tests/app_win32/zenk-test-setup.exe" "$work/messenger/zenk.exe"
wine "$bin/tests/app_win32/winctl.exe" run - "$(winpath "$work/messenger/zenk.exe")" >"$work/messenger/out" 2>&1 &
messenger=$!
pids+=("$messenger")
for ((i = 0; i < 20; i++)); do grep -q started "$work/messenger/out" && break; sleep 0.5; done
h1=$work/h1 && mkdir -p "$h1"
set_limit "$h1" 0
ZENK_HARNESS_DIR=$(winpath "$h1") ZENK_HARNESS_STEP_MS=150 \
  wine "$bin/tests/app_win32/zenk-window-harness.exe" >/dev/null 2>&1 &
harness=$!
pids+=("$harness")
if ! state=$(wait_state 'count=1 visible=1' 30); then
  fail "the window did not appear: $state"
  return
fi
pass "window shown: $state"
for ((i = 0; i < 20; i++)); do alive "$messenger" || break; sleep 0.5; done
code=$(tr -d '\r' <"$work/messenger/out" | sed -n 's/^exit=//p')
if [ "$code" = FFFFFFFF ] && [ -z "$(winctl boxes "$caption")" ]; then
  pass "the running zenk.exe was terminated with exit code 0x$code, no \"Close Zenk\" box"
else
  fail "zenk.exe: exit '$code', boxes '$(winctl boxes "$caption")'"
fi
[ "$(field right "$state")" -eq $(($(field left "$state") + 472)) ] &&
  [ "$(field bottom "$state")" -eq $(($(field top "$state") + 245)) ] &&
  [ "$(field client_x "$state")" -eq "$(field left "$state")" ] &&
  [ "$(field client_y "$state")" -eq "$(field top "$state")" ] &&
  pass "472x245, no frame" || fail "window size or frame: $state"

# Screenshots at two percentages the harness is held at: the track colour along row 178 and a
# white line of 172 * percent / 100 px (floored). Shots are retried while the repaint lags.
line_at() { # percent png; prints the white length seen last
  local i w=bad
  set_limit "$h1" "$1"
  wait_percent "$h1" "$1" 30 || { echo "not reached"; return 1; }
  for ((i = 0; i < 6; i++)); do
    sleep 0.5
    shot "$2"
    w=$(progress_line "$2") || w=bad
    [ "$w" = $((172 * $1 / 100)) ] && break
  done
  echo "$w"
}
w1=$(line_at 20 "$work/shot1.png"); w2=$(line_at 40 "$work/shot2.png")
if [ "$w1" = 34 ] && [ "$w2" = 68 ]; then
  pass "track RGB(77,221,162) on row 178, x 150..321; white line $w1 px at 20%, $w2 px at 40%"
else
  fail "white line '$w1' px at 20% (34 wanted), '$w2' px at 40% (68 wanted)"
  convert "$work/shot1.png" -crop 172x1+150+178 +repage -depth 8 txt:- | head -5
fi
mkdir -p "$bin/gui-shots" && cp "$work/shot1.png" "$work/shot2.png" "$bin/gui-shots/" 2>/dev/null

# Keys change nothing: Escape and Return would end the dialog, alt+F4 would close it.
xwin=$(xdotool search --name "^$caption\$" | head -1)
# No window manager on the display: give the X focus directly (Wine then activates the window).
xdotool windowfocus --sync "$xwin" 2>/dev/null || xdotool windowfocus "$xwin" 2>/dev/null
sleep 0.5
for k in Escape Return alt+F4 Tab space; do xdotool key --clearmodifiers "$k"; sleep 0.3; done
sleep 1
state=$(winctl state "$caption")
if grep -q 'count=1 visible=1 iconic=0' <<<"$state" && ! grep -q destroying "$h1/events.log"; then
  pass "Escape, Return, alt+F4, Tab, space change nothing"
else
  fail "keys changed the window: $state"
fi

# Dragging: a press at client y 20 moves the window with the mouse, at y 21 it does not.
drag() { # client_y
  local s l t
  s=$(winctl state "$caption"); l=$(field left "$s"); t=$(field top "$s")
  xdotool mousemove $((l + 100)) $((t + $1)) mousedown 1
  sleep 0.2
  xdotool mousemove $((l + 130)) $((t + $1 + 20)); sleep 0.2
  xdotool mousemove $((l + 150)) $((t + $1 + 40)); sleep 0.2
  xdotool mouseup 1
  local i moved
  for ((i = 0; i < 6; i++)); do
    sleep 0.5
    s=$(winctl state "$caption")
    moved="$(($(field left "$s") - l)) $(($(field top "$s") - t))"
    [ "$moved" = "50 40" ] && break
  done
  echo "$moved"
}
moved=$(drag 20)
[ "$moved" = "50 40" ] && pass "press at y 20 drags (moved $moved)" || fail "press at y 20 moved the window by '$moved', not '50 40'"
moved=$(drag 21)
[ "$moved" = "0 0" ] && pass "press at y 21 does not drag" || fail "press at y 21 moved the window by '$moved'"

# WM_CLOSE without permission minimises to the notification area; the run goes on (the
# harness is let go on from its hold at 40 % once the window is minimised).
before=$(last_percent "$h1")
winctl close "$caption"
if state=$(wait_state 'count=1 .*iconic=1' 10); then
  pass "WM_CLOSE without permission keeps the window (minimised): $state"
  grep -q 'visible=0' <<<"$state" && note "the notification icon was added (window hidden)" ||
    note "the window stays visible while minimised: no notification area answered Shell_NotifyIcon"
else
  fail "WM_CLOSE without permission: $state"
fi
set_limit "$h1" 100
sleep 1
after=$(last_percent "$h1")
[ "$after" -gt "$before" ] && pass "the percentage keeps moving while minimised ($before -> $after)" ||
  fail "progress stopped while minimised"
grep -q destroying "$h1/events.log" && fail "the session saw the window destroyed"

# A second start opens no second window; it brings the minimised one back.
h2=$work/h2 && mkdir -p "$h2"
ZENK_HARNESS_DIR=$(winpath "$h2") timeout 60 wine "$bin/tests/app_win32/zenk-window-harness.exe" >/dev/null 2>&1
code=$?
state=$(wait_state 'count=1 visible=1 iconic=0' 10)
if [ $code -eq 0 ] && [ ! -s "$h2/events.log" ] && grep -q 'count=1 visible=1 iconic=0' <<<"$state"; then
  pass "a second start ends at once and restores the first window: $state"
else
  fail "second start: exit $code, its log '$(cat "$h2/events.log" 2>/dev/null)', state $state"
fi

# A minimised window titled like the notification icon ("Установка Mirvol") is the other
# installer's: a new start sends it the icon's double-click message and ends.
h3=$work/h3 && mkdir -p "$h3"
wine "$bin/tests/app_win32/winctl.exe" window "Установка Mirvol" 20 >"$h3/fake.out" 2>&1 &
fake=$!
pids+=("$fake")
for ((i = 0; i < 20; i++)); do grep -q shown "$h3/fake.out" && break; sleep 0.5; done
ZENK_HARNESS_DIR=$(winpath "$h3") timeout 60 wine "$bin/tests/app_win32/zenk-window-harness.exe" >/dev/null 2>&1
code=$?
sleep 0.5
if [ $code -eq 0 ] && [ ! -s "$h3/events.log" ] && grep -q 'message 0x84D2 wParam=1234 lParam=0x203' "$h3/fake.out" &&
  [ "$(winctl state "$caption" | sed -n 's/^count=\([0-9]*\).*/\1/p')" = 1 ]; then
  pass "a minimised \"Установка Mirvol\" window gets 0x84D2 (1234, 0x203); the new start shows nothing"
else
  fail "title search: exit $code, log '$(cat "$h3/events.log" 2>/dev/null)', window saw '$(tr -d '\r' <"$h3/fake.out" | tr '\n' ' ')'"
fi
kill "$fake" 2>/dev/null

# The notification icon's double-click after a minimise by the button.
s=$(winctl state "$caption"); l=$(field left "$s"); t=$(field top "$s")
xdotool mousemove $((l + 440)) $((t + 14)) click 1
if state=$(wait_state 'iconic=1' 10); then
  pass "the button at the top right minimises"
  winctl trayclick "$caption"
  state=$(wait_state 'count=1 visible=1 iconic=0' 10) && pass "the icon's double-click message restores" ||
    fail "icon double-click: $state"
else
  fail "the button did not minimise: $state"
fi

# The installer's message boxes: Windows-1251 texts shown as the Cyrillic they are, whatever
# the code page; keys cannot dismiss them (the hook covers the whole thread), the OK button can.
touch "$h1/message"
for ((i = 0; i < 20; i++)); do b=$(winctl boxes "$caption"); [ -n "$b" ] && break; sleep 0.5; done
if [ "$b" = 'Ошибка|Ошибка при установке программы \nПожалуйста, попробуйте еще раз.' ]; then
  pass "message box in Cyrillic: $b"
else
  fail "message box text: '$b'"
fi
xdotool key --clearmodifiers Return; sleep 0.3; xdotool key --clearmodifiers Escape; sleep 1
[ -n "$(winctl boxes "$caption")" ] && pass "Return and Escape do not dismiss the box" ||
  fail "a key dismissed the message box"
winctl boxes "$caption" dismiss >/dev/null
for ((i = 0; i < 10; i++)); do grep -q 'message closed' "$h1/events.log" && break; sleep 0.5; done
grep -q 'message closed' "$h1/events.log" && [ -z "$(winctl boxes "$caption")" ] &&
  pass "its OK button closes it" || fail "the box did not close"

# At 100 percent the white line covers the whole track.
for ((i = 0; i < 40; i++)); do [ "$(last_percent "$h1")" = 100 ] && break; sleep 0.5; done
sleep 1.5
shot "$work/shot100.png"
w=$(progress_line "$work/shot100.png")
[ "$w" = 172 ] && pass "at 100% the white line covers x 150..321" || fail "at 100% the white line is '$w' px"

# Allowed close: the window really closes; the session sees a success and is deleted.
touch "$h1/close"
for ((i = 0; i < 40; i++)); do alive "$harness" || break; sleep 0.5; done
if ! alive "$harness" && grep -q 'destroying failed=0 succeeded=1' "$h1/events.log" &&
  [ "$(tail -1 "$h1/events.log" | tr -d "\r")" = "session deleted" ]; then
  pass "allowed close ends the program: destroy handling, then the session deleted"
else
  fail "allowed close: $(tail -3 "$h1/events.log" | tr '\n' ';')"
fi

}

# ---- the whole installer against the reference server on loopback

statserver=$root/build/native/tools/statserver/zenk-statserver
installer=$bin/app/win32/ZenkInstaller.exe
appdata=$WINEPREFIX/drive_c/users/$(whoami)/AppData/Roaming/Zenk

# Starts zenk-statserver with the test setup program as the served file; sets server_pid.
start_server() { # dir options...
  local dir=$1
  shift
  mkdir -p "$dir"
  cp "${setup_program:-$bin/tests/app_win32/zenk-test-setup.exe}" "$dir/zenk_setup.exe"
  local try
  for ((try = 0; try < 30; try++)); do
    # The installer's statistics port is fixed (9080): wait while another run holds it.
    rm -f "$dir/ready"
    "$statserver" --serve "$dir/zenk_setup.exe" --log "$dir/server.log" --ready-file "$dir/ready" \
      "$@" >"$dir/server.out" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    for ((i = 0; i < 40; i++)); do
      [ -s "$dir/ready" ] && return 0
      alive "$server_pid" || break
      sleep 0.25
    done
    grep -q 'cannot listen' "$dir/server.out" || break
    sleep 2
  done
  echo "gui: zenk-statserver did not get ready: $(cat "$dir/server.out")" >&2
  return 1
}
stop_server() { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }

# Runs the installer in the background with a fresh installer folder; sets inst_pid.
start_installer() { # dir
  rm -rf "$appdata"
  rm -f "$1/marker.txt"
  ZENK_SETUP_MARKER=$(winpath "$1/marker.txt") wine "$installer" >"$1/installer.out" 2>&1 &
  inst_pid=$!
  pids+=("$inst_pid")
}
wait_exit() { # pid seconds
  local i
  for ((i = 0; i < $2 * 2; i++)); do alive "$1" || return 0; sleep 0.5; done
  return 1
}
alive() { [ -n "$(ps -p "$1" -o stat= 2>/dev/null | grep -v Z)" ]; }

# What the server saw: request codes, file checks and the record names it counted.
server_saw() { # log
  python3 - "$1" <<'PY'
import json, sys
# Only the connections of a Windows client (Wine's user SIDs are S-1-5-21-...): the port is
# fixed, so a Linux installer of a parallel run could reach this server too.
events, md5 = [], None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        events.append(json.loads(line))
    except ValueError:
        pass
mine = {e.get("conn") for e in events if e.get("event") == "request" and e.get("command") == 117
        and str(e.get("user", "")).startswith("S-1-5-21-")}
codes, checks, names = [], [], []
for e in events:
    if e.get("event") == "ready":
        md5 = e.get("setupMd5")
    if e.get("conn") not in mine:
        continue
    if e.get("event") == "request" and e.get("command") == 117:
        codes.append(e.get("code"))
    if e.get("event") == "request" and e.get("command") == 118:
        checks.append("%s:%s" % ("md5-ok" if e.get("hash") == md5 else "md5-other", e.get("verdict")))
    if e.get("event") == "report":
        names += [x.get("phase") for x in e.get("entries", []) if x.get("name") == "user.action"]
wanted = ("install.run", "install.downloadOk", "install.resultMD5.1", "install.runBigInstaller",
          "install.runBigInstallerErr")
print("commands=" + ",".join(str(c) for c in codes))
print("checks=" + ",".join(checks))
print("records=" + ",".join(n for n in wanted if n in names))
PY
}

# A code-signing certificate of a throw-away test root, and the test setup program signed
# with it (and a copy with one byte changed after signing).
make_signed() { # dir
  local d=$1
  mkdir -p "$d"
  cat >"$d/ca.cnf" <<'CNF'
[req]
distinguished_name=dn
prompt=no
[dn]
CN=Zenk Test Root
[v3_ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[v3_leaf]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
CNF
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 \
    -config "$d/ca.cnf" -extensions v3_ca &&
    openssl req -newkey rsa:2048 -nodes -keyout "$d/leaf.key" -out "$d/leaf.csr" \
      -subj "/CN=Zenk Test Publisher" &&
    openssl x509 -req -in "$d/leaf.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
      -out "$d/leaf.pem" -days 2 -extfile "$d/ca.cnf" -extensions v3_leaf &&
    osslsigncode sign -certs "$d/leaf.pem" -key "$d/leaf.key" -ac "$d/ca.pem" -h sha256 \
      -n "Zenk test setup" -in "$bin/tests/app_win32/zenk-test-setup.exe" -out "$d/signed.exe" &&
    cp "$d/signed.exe" "$d/tampered.exe" &&
    python3 -c 'import sys; p = sys.argv[1]; d = bytearray(open(p, "rb").read()); d[0x400] ^= 0xFF; open(p, "wb").write(d)' "$d/tampered.exe"
} >"$1.log" 2>&1

trust_of() { wine "$bin/tests/app_win32/winctl.exe" trust - "$(winpath "$1")" 2>/dev/null | tr -d '\r'; }

# The message boxes on the screen, as UTF-8 "caption|text" lines; dismisses them when asked.
boxes() { winctl boxes "$caption" "${1:-}"; }

installer_tests() {
  # Every run that needs the fixed statistics port takes this lock (the Linux end-to-end tests
  # too), so parallel runs on one machine wait for each other instead of failing.
  exec 9>/tmp/zenk-port-9080.lock
  flock -w 900 9 || note "port lock not taken after 15 min; going on"
  if [ ! -d "$root/tools/statserver" ]; then
    note "no reference server in this tree yet: the whole-installer runs are skipped"
    return
  fi
  if [ ! -f "$installer" ] || [ ! -x "$statserver" ]; then
    fail "the whole-installer runs need $installer and $statserver (native tree)"
    return
  fi

  # A normal run: download (slowed so the window can be seen), the server confirms the MD5,
  # the setup program runs, the window closes by itself.
  local d=$work/normal
  start_server "$d" --http-port 0 --http-rate 6000 || { fail "server start"; return; }
  start_installer "$d"
  if state=$(wait_state 'count=1 visible=1' 30); then
    pass "installer window shown: $state"
  else
    fail "installer window did not appear: $state"
  fi
  # Screenshots once a second until the line has been seen growing (the download starts after
  # the settings arrive, so the first shots may still show 0 %).
  local w=() i first=0 grown=
  for ((i = 1; i <= 30; i++)); do
    sleep 1
    alive "$inst_pid" || break
    shot "$d/shot$i.png"
    w+=("$(progress_line "$d/shot$i.png" || echo bad)")
    [ "${w[-1]}" = bad ] && break
    if [ "${w[-1]}" -gt 0 ]; then
      if [ "$first" -eq 0 ]; then first=${w[-1]}; cp "$d/shot$i.png" "$d/downloading.png"
      elif [ "${w[-1]}" -gt "$first" ]; then grown=1; break; fi
    fi
  done
  if [ -n "$grown" ]; then
    pass "while downloading: track RGB(77,221,162) on row 178, white line ${w[*]} px"
  else
    fail "progress line while downloading: ${w[*]}"
  fi
  mkdir -p "$bin/gui-shots" && cp "$d/downloading.png" "$bin/gui-shots/installer-downloading.png" 2>/dev/null
  if wait_exit "$inst_pid" 90; then pass "the window closed by itself"; else fail "the installer did not end"; fi
  sleep 1
  [ -s "$d/marker.txt" ] && pass "the setup program ran: $(tr -d '\r' <"$d/marker.txt" | head -1)" ||
    fail "the setup program did not run"
  stop_server
  local saw
  saw=$(server_saw "$d/server.log")
  note "server saw: $(tr '\n' ' ' <<<"$saw")"
  grep -q '^records=.*install.run,.*install.downloadOk.*install.runBigInstaller' <<<"$saw" &&
    grep -Eq '^commands=(.*,)?23(,.*)?$' <<<"$saw" && grep -Eq '^commands=(.*,)?1(,.*)?$' <<<"$saw" &&
    grep -Eq '^commands=(.*,)?10(,.*)?$' <<<"$saw" && grep -q '^checks=md5-ok:True$' <<<"$saw" &&
    pass "the server's log holds the records and commands of a normal run" ||
    fail "the server's log lacks parts of a normal run"

  # Unchecked and unsigned: the file check is answered with an error, so only a valid
  # signature could let the file run; the test setup program has none.
  d=$work/unchecked
  start_server "$d" --http-port 0 --error-answer 5 || { fail "server start"; return; }
  start_installer "$d"
  unsigned_not_started "$d" "file check answered with an error" reported
  stop_server

  # Unchecked because the statistics server is unreachable: the watchdog starts the download
  # from the built-in host (port 80) after 12 s; no session, so no check.
  # Signatures: Wine checks that a signed file is intact, but not whether its publisher's
  # root is trusted (a throw-away root passes), so only those two cases are judged here.
  local sig=$work/signing
  if make_signed "$sig"; then
    [ "$(trust_of "$sig/signed.exe")" = trusted=1 ] && [ "$(trust_of "$sig/tampered.exe")" = trusted=0 ] &&
      [ "$(trust_of "$bin/tests/app_win32/zenk-test-setup.exe")" = trusted=0 ] &&
      pass "trust service: signed and intact passes; changed after signing, or unsigned, does not" ||
      fail "trust service: signed '$(trust_of "$sig/signed.exe")', changed '$(trust_of "$sig/tampered.exe")'"
  else
    fail "could not make a signed test program: $(tail -3 "$sig.log")"
  fi

  # Port 9080 is held bound but not listening, so connects are refused and no other run's
  # server can answer there meanwhile.
  d=$work/unreachable
  mkdir -p "$d"
  python3 -c '
import socket, sys, time
s = socket.socket()
for _ in range(120):
    try:
        s.bind(("127.0.0.1", 9080))
        break
    except OSError:
        time.sleep(1)
else:
    sys.exit(1)
open(sys.argv[1], "w").write("held")
time.sleep(600)' "$d/held" &
  holder=$!
  pids+=("$holder")
  for ((i = 0; i < 250; i++)); do [ -s "$d/held" ] || ! alive "$holder" && break; sleep 0.5; done
  if [ -s "$d/held" ] && start_server "$d" --no-stat --http-port 80; then
    start_installer "$d"
    unsigned_not_started "$d" "statistics server unreachable"
    stop_server
    if [ -f "$sig/signed.exe" ]; then
      # The same unchecked run with a signed setup program: it is started.
      d=$work/unreachable-signed
      setup_program=$sig/signed.exe start_server "$d" --no-stat --http-port 80 &&
        start_installer "$d" &&
        { wait_exit "$inst_pid" 120 || fail "signed, server unreachable: the installer did not end"; }
      [ -s "$d/marker.txt" ] && [ -z "$(boxes)" ] &&
        pass "statistics server unreachable: a signed, intact setup program is started" ||
        fail "statistics server unreachable: the signed setup program did not run ($(boxes))"
      boxes dismiss >/dev/null
      stop_server
    fi
    kill "$holder" 2>/dev/null
  else
    note "no HTTP host on port 80 ($(cat "$d/server.out")): the unreachable-server case was not run"
  fi
}

unsigned_not_started() { # dir what
  local b i
  for ((i = 0; i < 80; i++)); do
    b=$(boxes)
    [ -n "$b" ] && break
    sleep 0.5
  done
  if [ "$b" = 'Ошибка|Ошибка при установке программы \nПожалуйста, попробуйте еще раз.' ]; then
    pass "$2: the launch-failure box, in Cyrillic as written"
  else
    fail "$2: box '$b'"
  fi
  boxes dismiss >/dev/null
  wait_exit "$inst_pid" 30 || fail "$2: the installer did not end after the box"
  [ -e "$1/marker.txt" ] && fail "$2: the unsigned setup program was started" ||
    pass "$2: the unsigned setup program was not started"
  if [ "${3:-}" = reported ]; then
    stop_server
    local saw
    saw=$(server_saw "$1/server.log")
    grep -Eq '^commands=(.*,)?11(,.*)?$' <<<"$saw" && ! grep -Eq '^commands=(.*,)?10(,.*)?$' <<<"$saw" &&
      grep -q '^records=.*install.runBigInstallerErr' <<<"$saw" &&
      pass "$2: reported as a failed launch (command 11, install.runBigInstallerErr)" ||
      fail "$2: not reported as a failed launch: $(tr '\n' ' ' <<<"$saw")"
  fi
}

case $mode in
  test)
    start_xvfb
    # A Wine session of this prefix left by display-less tests would make every window fail.
    timeout 60 wineserver -w 2>/dev/null
    note "display $DISPLAY, Wine prefix $WINEPREFIX"
    window_tests
    installer_tests
    ;;
  demo)
    "$root/tools/scripts/install-deps.sh"
    exec 9>/tmp/zenk-port-9080.lock
    flock -w 900 9 || true
    note "building the Windows executable and the native reference server"
    mkdir -p build
    { cmake --preset windows && cmake --build --preset windows --target ZenkInstaller zenk-test-setup winctl &&
      cmake --preset native && cmake --build --preset native --target zenk-statserver; } >build/demo-windows.log 2>&1 ||
      { tail -30 build/demo-windows.log; exit 1; }
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      note "creating the Wine prefix $WINEPREFIX"
      wineboot --init >/dev/null 2>&1
      wineserver -w
    fi
    [ -n "${DISPLAY:-}" ] || start_xvfb
    timeout 60 wineserver -w 2>/dev/null
    d=$work/demo
    start_server "$d" --http-port 0 --http-rate 8000 || exit 1
    note "zenk-statserver: $(cat "$d/ready"); running ZenkInstaller.exe on $DISPLAY"
    start_installer "$d"
    wait_state 'count=1 visible=1' 30 >/dev/null || { fail "the installer window did not appear"; exit 1; }
    sleep 3
    mkdir -p "$bin/demo" && shot "$bin/demo/installer-window.png" && note "screenshot: $bin/demo/installer-window.png"
    wait_exit "$inst_pid" 120 || fail "the installer did not end"
    stop_server
    note "server log:"
    cat "$d/server.log"
    [ -s "$d/marker.txt" ] && note "the setup program ran: $(tr -d '\r' <"$d/marker.txt")" ||
      fail "the setup program did not run"
    note "ZenkInstaller.exe: $(stat -c %s "$installer") bytes"
    ;;
  *)
    echo "usage: run-wine-gui.sh [test|demo]" >&2
    exit 2
    ;;
esac

note "$failures failure(s)"
[ "$failures" -eq 0 ]
