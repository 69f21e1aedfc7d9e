#!/usr/bin/env bash
# The Windows window's GUI tests under Wine on a private Xvfb display: the picture and region
# test binary, then the real installer window (run by the window harness) looked at with
# screenshots and poked with real X input (xdotool) and window messages (winctl.exe).
# Expects the cross tree in build/windows. Exits non-zero on any failure.
set -uo pipefail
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

start_xvfb
note "display $DISPLAY, Wine prefix $WINEPREFIX"

# ---- the picture, region and message-box cases (they need a display)
if wine "$bin/tests/app_win32/app_win32_tests.exe" >"$work/app_win32_tests.log" 2>&1 &&
  grep -q '\[  PASSED  \]' "$work/app_win32_tests.log" && ! grep -q '\[  FAILED  \]' "$work/app_win32_tests.log"; then
  pass "picture and region tests ($(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$work/app_win32_tests.log"))"
else
  tail -30 "$work/app_win32_tests.log"
  fail "picture and region tests"
fi

# ---- the window, driven by the harness
h1=$work/h1 && mkdir -p "$h1"
ZENK_HARNESS_DIR=$(winpath "$h1") ZENK_HARNESS_STEP_MS=150 \
  wine "$bin/tests/app_win32/zenk-window-harness.exe" >/dev/null 2>&1 &
harness=$!
pids+=("$harness")
if ! state=$(wait_state 'count=1 visible=1' 30); then
  fail "the window did not appear: $state"
  exit 1
fi
pass "window shown: $state"
[ "$(field right "$state")" -eq $(($(field left "$state") + 472)) ] &&
  [ "$(field bottom "$state")" -eq $(($(field top "$state") + 245)) ] &&
  [ "$(field client_x "$state")" -eq "$(field left "$state")" ] &&
  [ "$(field client_y "$state")" -eq "$(field top "$state")" ] &&
  pass "472x245, no frame" || fail "window size or frame: $state"

# Screenshots: the track colour along row 178 and a white line that grows with the percentage.
sleep 1
p0=$(last_percent "$h1"); shot "$work/shot1.png"; p1=$(last_percent "$h1")
sleep 2
q0=$(last_percent "$h1"); shot "$work/shot2.png"; q1=$(last_percent "$h1")
if w1=$(progress_line "$work/shot1.png") && w2=$(progress_line "$work/shot2.png"); then
  lo1=$((172 * p0 / 100)) hi1=$((172 * p1 / 100)) lo2=$((172 * q0 / 100)) hi2=$((172 * q1 / 100))
  if [ "$w1" -ge "$lo1" ] && [ "$w1" -le "$hi1" ] && [ "$w2" -ge "$lo2" ] && [ "$w2" -le "$hi2" ] && [ "$w2" -gt "$w1" ]; then
    pass "track RGB(77,221,162) on row 178, x 150..321; white line $w1 px at ${p0}-${p1}%, $w2 px at ${q0}-${q1}%"
  else
    fail "white line $w1 px at ${p0}-${p1}%, $w2 px at ${q0}-${q1}%"
  fi
else
  fail "row 178 is not the track and progress line"
  convert "$work/shot1.png" -crop 172x1+150+178 +repage -depth 8 txt:- | head -5
fi
mkdir -p "$bin/gui-shots" && cp "$work/shot1.png" "$work/shot2.png" "$bin/gui-shots/" 2>/dev/null

# Keys change nothing: Escape and Return would end the dialog, alt+F4 would close it.
xwin=$(xdotool search --name "^$caption\$" | head -1)
xdotool windowactivate --sync "$xwin" >/dev/null 2>&1 || xdotool windowfocus "$xwin" 2>/dev/null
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
  sleep 0.5
  s=$(winctl state "$caption")
  echo "$(($(field left "$s") - l)) $(($(field top "$s") - t))"
}
moved=$(drag 20)
[ "$moved" = "50 40" ] && pass "press at y 20 drags (moved $moved)" || fail "press at y 20 moved the window by '$moved', not '50 40'"
moved=$(drag 21)
[ "$moved" = "0 0" ] && pass "press at y 21 does not drag" || fail "press at y 21 moved the window by '$moved'"

# WM_CLOSE without permission minimises to the notification area; the run goes on.
before=$(last_percent "$h1")
winctl close "$caption"
if state=$(wait_state 'count=1 .*iconic=1' 10); then
  pass "WM_CLOSE without permission keeps the window (minimised): $state"
  grep -q 'visible=0' <<<"$state" && note "the notification icon was added (window hidden)" ||
    note "the window stays visible while minimised: no notification area answered Shell_NotifyIcon"
else
  fail "WM_CLOSE without permission: $state"
fi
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

# Allowed close: the window really closes; the session sees a success and is deleted.
alive() { [ -n "$(ps -p "$1" -o stat= 2>/dev/null | grep -v Z)" ]; }
touch "$h1/close"
for ((i = 0; i < 40; i++)); do alive "$harness" || break; sleep 0.5; done
if ! alive "$harness" && grep -q 'destroying failed=0 succeeded=1' "$h1/events.log" &&
  [ "$(tail -1 "$h1/events.log" | tr -d "\r")" = "session deleted" ]; then
  pass "allowed close ends the program: destroy handling, then the session deleted"
else
  fail "allowed close: $(tail -3 "$h1/events.log" | tr '\n' ';')"
fi

note "$failures failure(s)"
[ "$failures" -eq 0 ]
