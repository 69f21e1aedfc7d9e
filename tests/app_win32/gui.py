#!/usr/bin/env python3
"""The Windows window and the whole Windows installer under Wine, on an X display of their own.

Each case starts a private Xvfb and a Wine session of the test prefix on it, looks at the
window with screenshots (ImageMagick's import, pixels read from its PPM output), pokes it with
real X input (xdotool) and with window messages from the Windows side (winctl.exe), and ends
the session again. The window cases drive zenk-window-harness.exe (the real window with a
scripted session); the installer cases run ZenkInstaller.exe against zenk-statserver on
loopback with the rig of the end-to-end tests (tests/e2e/e2e.py), the same port lock included.

    gui.py CASE --bin BUILD/windows --server zenk-statserver    one case; exit 0 = pass
    gui.py demo --bin BUILD/windows --server zenk-statserver    one normal installation shown
                                                                 on $DISPLAY (or a private Xvfb)
"""
import argparse
import getpass
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e  # noqa: E402  (the shared rig)
from e2e import Failure, check  # noqa: E402

CAPTION = "Installation Zenk"
WIDTH, HEIGHT = 472, 245
# The progress line: row 178 of the window from x 150 to x 321, white up to the percentage and
# the track colour after it.
TRACK_ROW, TRACK_X, TRACK_LEN = 178, 150, 172
WHITE, TRACK = (255, 255, 255), (0x4D, 0xDD, 0xA2)
LAUNCH_FAILED_BOX = "Ошибка|Ошибка при установке программы \\nПожалуйста, попробуйте еще раз."
TRAY_TITLE = "Установка Mirvol"
TRAY_MESSAGE = "message 0x84D2 wParam=1234 lParam=0x203"
# Bounds for a slow, busy machine: conditions are polled, so a fast one does not wait them out.
SHOW_S = 60
SETTLE_S = 20
HOLD_S = 2


def wait_until(condition, seconds, what, every=0.25):
    """Polls condition() until it returns something true; fails with what and the last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("%s (within %d s; last seen: %r)" % (what, seconds, value))
        time.sleep(every)


def holds(condition, seconds, what, every=0.25):
    """Checks that condition() stays true for the whole span."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        check(value, "%s (last seen: %r)" % (what, value))
        time.sleep(every)


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def read_ppm(data):
    """(width, height, rgb bytes) of a binary PPM."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    check(fields[0] == b"P6" and fields[3] == b"255", "an 8-bit PPM picture")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:pos + 1 + width * height * 3]


class Picture:
    def __init__(self, path):
        out = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], capture_output=True, check=True)
        self.width, self.height, self.rgb = read_ppm(out.stdout)

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def progress_line(self):
        """The white length of the progress line, or None when the row is not white then track."""
        if self.width < TRACK_X + TRACK_LEN or self.height <= TRACK_ROW:
            return None
        row = [self.pixel(TRACK_X + i, TRACK_ROW) for i in range(TRACK_LEN)]
        white = 0
        while white < TRACK_LEN and row[white] == WHITE:
            white += 1
        return white if all(p == TRACK for p in row[white:]) else None


class Session:
    """A private Xvfb and a Wine session of the test prefix on it."""

    def __init__(self, bin_dir, keep=False, own_display=True):
        self.bin = os.path.abspath(bin_dir)
        self.keep = keep
        self.root = tempfile.mkdtemp(prefix="zenk-gui-")
        self.procs = []
        self.xvfb = None
        self.env = dict(os.environ)
        self.env.setdefault("WINEPREFIX", os.path.join(self.bin, "..", "wineprefix"))
        self.env.setdefault("WINEDEBUG", "-all")
        # A Wine session of this prefix left by display-less tests would make every window fail.
        subprocess.run(["timeout", "60", "wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL)
        if own_display or not self.env.get("DISPLAY"):
            self._start_xvfb()
        # The session's first program starts Wine's services, which keep its standard streams:
        # a pipe given to it would never reach its end. Output is read from files for that
        # reason too.
        subprocess.run(["wine", self.path("tests", "app_win32", "winctl.exe"), "state", CAPTION], env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def _start_xvfb(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        check(number.strip().isdigit(), "Xvfb started")
        self.env["DISPLAY"] = ":" + number.strip().decode()

    def path(self, *parts):
        return os.path.join(self.bin, *parts)

    def wine(self, *args, env=None, stdout=subprocess.DEVNULL):
        proc = subprocess.Popen(["wine"] + list(args), env=dict(self.env, **(env or {})),
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def winctl(self, *args):
        with tempfile.TemporaryFile(dir=self.root) as out:
            subprocess.run(["wine", self.path("tests", "app_win32", "winctl.exe")] + list(args), env=self.env,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL, timeout=90)
            out.seek(0)
            return out.read().decode("utf-8", "replace").replace("\r", "").strip()

    def state(self, caption=CAPTION):
        """count, visible, iconic, left, top, right, bottom, client_x, client_y as ints."""
        fields = dict(f.split("=", 1) for f in self.winctl("state", caption).split() if "=" in f)
        return {k: int(v) for k, v in fields.items() if v.lstrip("-").isdigit()}

    def wait_state(self, seconds=SETTLE_S, **wanted):
        last = []

        def matches():
            last[:] = [self.state()]
            return all(last[0].get(k) == v for k, v in wanted.items()) and last[0]

        try:
            return wait_until(matches, seconds, "window state %s" % wanted)
        except Failure:
            raise Failure("window state %s within %d s; last seen %s" % (wanted, seconds, last[0]))

    def boxes(self, dismiss=False):
        return self.winctl("boxes", CAPTION, *(["dismiss"] if dismiss else []))

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def key(self, name):
        self.xdotool("key", "--clearmodifiers", name)

    def shot(self, name):
        """A screenshot of the window's area, kept under the session folder."""
        s = self.state()
        check(s.get("count") == 1, "a window to take a picture of: %s" % s)
        path = os.path.join(self.root, name)
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (WIDTH, HEIGHT, s["left"], s["top"]),
                        "+repage", path], env=self.env, check=True, stderr=subprocess.DEVNULL)
        return path

    def keep_shot(self, path, name):
        folder = self.path("gui-shots")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(path, os.path.join(folder, name))

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["timeout", "30", "wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL)
        if self.xvfb:
            self.xvfb.kill()
            self.xvfb.wait()
        if self.keep:
            print("kept", self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


class Harness:
    """zenk-window-harness.exe with a folder of its own: it walks the percentage up to the
    number in the file "limit" and holds there, shows the launch-failure box when "message"
    appears, closes (allowed) when "close" appears, and logs to "events.log"."""

    def __init__(self, gui, name, limit=None, step_ms=None):
        self.dir = os.path.join(gui.root, name)
        os.makedirs(self.dir)
        if limit is not None:
            self.set_limit(limit)
        env = {"ZENK_HARNESS_DIR": winpath(self.dir)}
        if step_ms:
            env["ZENK_HARNESS_STEP_MS"] = str(step_ms)
        self.proc = gui.wine(gui.path("tests", "app_win32", "zenk-window-harness.exe"), env=env)

    def set_limit(self, percent):
        # Written whole, by a rename: the harness never reads half a number.
        with open(os.path.join(self.dir, "limit.new"), "w") as f:
            f.write("%d\n" % percent)
        os.replace(os.path.join(self.dir, "limit.new"), os.path.join(self.dir, "limit"))

    def touch(self, name):
        open(os.path.join(self.dir, name), "w").close()

    def events(self):
        try:
            with open(os.path.join(self.dir, "events.log"), encoding="utf-8", errors="replace") as f:
                return [line.rstrip("\r\n") for line in f]
        except FileNotFoundError:
            return []

    def percent(self):
        steps = [int(e.split()[1]) for e in self.events() if e.startswith("progress ")]
        return steps[-1] if steps else 0

    def wait_percent(self, percent):
        wait_until(lambda: self.percent() == percent, SHOW_S, "the harness reached %d%%" % percent)


def shown_window(gui, **harness_options):
    harness = Harness(gui, "h1", **harness_options)
    state = gui.wait_state(SHOW_S, count=1, visible=1)
    return harness, state


def progress_at(gui, harness, percent, shot_name):
    """Holds the harness at percent and returns the white length once the repaint shows it."""
    harness.set_limit(percent)
    harness.wait_percent(percent)
    wanted = TRACK_LEN * percent // 100
    seen = []

    def line():
        path = gui.shot(shot_name)
        seen.append(Picture(path).progress_line())
        return seen[-1] == wanted

    try:
        wait_until(line, SETTLE_S, "white line of %d px at %d%%" % (wanted, percent), every=0.5)
    except Failure:
        raise Failure("white line at %d%%: %d px wanted, shots showed %s (None: the row is not "
                      "white then RGB(77,221,162))" % (percent, wanted, seen[-5:]))
    return os.path.join(gui.root, shot_name)


# ---- the window, driven by the harness


def case_window_frame(gui):
    _, state = shown_window(gui)
    check(state["right"] - state["left"] == WIDTH and state["bottom"] - state["top"] == HEIGHT,
          "the window is 472x245: %s" % state)
    check(state["client_x"] == state["left"] and state["client_y"] == state["top"],
          "no frame (client area at the window's origin): %s" % state)


def case_messenger_terminated(gui):
    # A running messenger (zenk.exe) is terminated when the window starts, without a box.
    folder = os.path.join(gui.root, "messenger")
    os.makedirs(folder)
    exe = os.path.join(folder, "zenk.exe")
    shutil.copy(gui.path("tests", "app_win32", "zenk-test-setup.exe"), exe)
    out = os.path.join(folder, "out")
    with open(out, "wb") as f:
        runner = gui.wine(gui.path("tests", "app_win32", "winctl.exe"), "run", "-", winpath(exe), stdout=f)

    def text():
        with open(out, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r", "")

    wait_until(lambda: "started" in text(), SHOW_S, "the stand-in zenk.exe started")
    shown_window(gui)
    wait_until(lambda: runner.poll() is not None, SETTLE_S, "zenk.exe ended")
    check("exit=FFFFFFFF" in text(), "zenk.exe was terminated (exit code 0xFFFFFFFF): %r" % text())
    check(gui.boxes() == "", "no \"Close Zenk\" box: %r" % gui.boxes())


def case_progress_line(gui):
    # Screenshots at percentages the harness is held at: the track colour along row 178 and a
    # white line of 172 * percent / 100 px (floored).
    harness, _ = shown_window(gui, limit=0, step_ms=150)
    for percent, name in ((20, "shot1.png"), (40, "shot2.png"), (100, "shot100.png")):
        gui.keep_shot(progress_at(gui, harness, percent, name), name)


def case_keys_ignored(gui):
    # Escape and Return would end the dialog, alt+F4 would close it: none may.
    harness, _ = shown_window(gui)
    xwin = subprocess.run(["xdotool", "search", "--name", "^%s$" % CAPTION], env=gui.env,
                          capture_output=True, text=True).stdout.split()
    check(xwin, "the window is seen on the X display")
    # No window manager on the display: give the X focus directly (Wine then activates the window).
    gui.xdotool("windowfocus", "--sync", xwin[0])
    for key in ("Escape", "Return", "alt+F4", "Tab", "space"):
        gui.key(key)
    holds(lambda: (lambda s: s.get("count") == 1 and s.get("visible") == 1 and s.get("iconic") == 0)(gui.state())
          and not any(e.startswith("destroying") for e in harness.events()),
          HOLD_S * 2, "the window stays shown and the session alive after the keys")


def drag(gui, client_y):
    """Drags from client (100, client_y) by (50, 40); returns the window's start state."""
    s = gui.state()
    x, y = s["left"] + 100, s["top"] + client_y
    gui.xdotool("mousemove", x, y, "mousedown", "1")
    # The pointer moves in steps, as a hand does; Wine follows each motion event.
    for dx, dy in ((10, 8), (30, 20), (50, 40)):
        time.sleep(0.2)
        gui.xdotool("mousemove", x + dx, y + dy)
    time.sleep(0.2)
    gui.xdotool("mouseup", "1")
    return s


def moved_by(gui, start):
    s = gui.state()
    return (s["left"] - start["left"], s["top"] - start["top"])


def case_drag(gui):
    # A press at client y 20 moves the window with the mouse, at y 21 it does not.
    shown_window(gui)
    start = drag(gui, 20)
    wait_until(lambda: moved_by(gui, start) == (50, 40), SETTLE_S, "a press at y 20 drags by (50, 40)")
    start = drag(gui, 21)
    holds(lambda: moved_by(gui, start) == (0, 0), HOLD_S * 2, "a press at y 21 does not drag")


def minimise_by_close(gui):
    gui.winctl("close", CAPTION)
    return gui.wait_state(count=1, iconic=1)


def case_close_minimises(gui):
    # WM_CLOSE without permission minimises to the notification area and the run goes on.
    harness, _ = shown_window(gui, limit=40, step_ms=150)
    harness.wait_percent(40)
    state = minimise_by_close(gui)
    print("the notification icon was added (window hidden)" if state["visible"] == 0 else
          "the window stays visible while minimised: no notification area answered Shell_NotifyIcon")
    harness.set_limit(100)
    wait_until(lambda: harness.percent() > 40, SETTLE_S, "the percentage moves on while minimised")
    check(not any(e.startswith("destroying") for e in harness.events()), "the session did not see the window destroyed")


def case_second_start(gui):
    # A second start opens no second window; it brings the minimised one back.
    shown_window(gui)
    minimise_by_close(gui)
    second = Harness(gui, "h2")
    rc = second.proc.wait(120)
    check(rc == 0, "the second start exits 0: %d" % rc)
    check(second.events() == [], "the second start ran no session: %s" % second.events())
    gui.wait_state(count=1, visible=1, iconic=0)


def case_title_search(gui):
    # A minimised window titled like the notification icon is the other installer's: a new start
    # sends it the icon's double-click message and ends.
    out = os.path.join(gui.root, "fake.out")
    with open(out, "wb") as f:
        gui.wine(gui.path("tests", "app_win32", "winctl.exe"), "window", TRAY_TITLE, "60", stdout=f)

    def text():
        with open(out, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r", "")

    wait_until(lambda: "shown" in text(), SHOW_S, "the stand-in window is shown")
    start = Harness(gui, "h3")
    rc = start.proc.wait(120)
    check(rc == 0, "the new start exits 0: %d" % rc)
    check(start.events() == [], "the new start ran no session: %s" % start.events())
    wait_until(lambda: TRAY_MESSAGE in text(), SETTLE_S, "the \"%s\" window got %s" % (TRAY_TITLE, TRAY_MESSAGE))
    check(gui.state().get("count") == 0, "the new start shows no window")


def case_minimise_button(gui):
    # The button at the top right minimises; the notification icon's double-click restores.
    shown_window(gui)
    s = gui.state()
    gui.xdotool("mousemove", s["left"] + 440, s["top"] + 14, "click", "1")
    gui.wait_state(iconic=1)
    gui.winctl("trayclick", CAPTION)
    gui.wait_state(count=1, visible=1, iconic=0)


def case_message_box(gui):
    # Windows-1251 texts shown as the Cyrillic they are, whatever the code page; keys cannot
    # dismiss the box (the hook covers the whole thread), its OK button can.
    harness, _ = shown_window(gui)
    harness.touch("message")
    box = wait_until(gui.boxes, SHOW_S, "a message box")
    check(box == LAUNCH_FAILED_BOX, "the box in Cyrillic: %r" % box)
    gui.key("Return")
    gui.key("Escape")
    holds(gui.boxes, HOLD_S, "Return and Escape do not dismiss the box")
    gui.boxes(dismiss=True)
    wait_until(lambda: "message closed" in harness.events() and gui.boxes() == "", SETTLE_S,
               "its OK button closes it")


def case_allowed_close(gui):
    # Allowed close: the window really closes; the session sees a success and is deleted.
    harness, _ = shown_window(gui)
    harness.touch("close")
    wait_until(lambda: harness.proc.poll() is not None, SHOW_S, "the harness ended")
    events = harness.events()
    check("destroying failed=0 succeeded=1" in events, "the session saw a successful destroy: %s" % events)
    check(events and events[-1] == "session deleted", "then the session was deleted: %s" % events)


# ---- the whole installer against the reference server on loopback


class InstallerRig(e2e.Rig):
    """The end-to-end rig with ZenkInstaller.exe under Wine in place of the Linux installer."""

    def __init__(self, gui, server):
        super().__init__(gui.path("app", "win32", "ZenkInstaller.exe"), server, gui.keep)
        check(os.path.isfile(self.installer), "the product was built: %s" % self.installer)
        check(os.access(self.server_exe, os.X_OK), "the native tree's zenk-statserver: %s" % self.server_exe)
        self.gui = gui
        self.marker = os.path.join(self.root, "marker.txt")
        self.appdata = os.path.join(gui.env["WINEPREFIX"], "drive_c", "users", getpass.getuser(),
                                    "AppData", "Roaming", "Zenk")

    def setup_program(self, source=None):
        path = os.path.join(self.root, "zenk_setup.exe")
        shutil.copy(source or self.gui.path("tests", "app_win32", "zenk-test-setup.exe"), path)
        return path

    def start_installer(self):
        shutil.rmtree(self.appdata, ignore_errors=True)
        return self.gui.wine(self.installer, env={"ZENK_SETUP_MARKER": winpath(self.marker)})

    def wait_exit(self, proc, seconds, what):
        wait_until(lambda: proc.poll() is not None, seconds, what)

    def ran(self):
        try:
            with open(self.marker, encoding="utf-8", errors="replace") as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    # Only the connections of a Windows client (Wine's user SIDs are S-1-5-21-...): the port is
    # fixed, so a Linux installer of a parallel run could reach this server too.
    def windows_events(self, kind=None):
        mine = {e.get("conn") for e in self.events("request") if e.get("command") == 117
                and str(e.get("user", "")).startswith("S-1-5-21-")}
        return [e for e in self.events(kind) if e.get("conn") in mine]

    def saw(self):
        """Request codes, file checks and the user.action records of the Windows client."""
        md5 = next((e.get("setupMd5") for e in self.events("ready")), None)
        codes = [e.get("code") for e in self.windows_events("request") if e.get("command") == 117]
        checks = [("md5-ok" if e.get("hash") == md5 else "md5-other", e.get("verdict"))
                  for e in self.windows_events("request") if e.get("command") == 118]
        records = [x.get("phase") for e in self.windows_events("report") for x in e.get("entries", [])
                   if x.get("name") == "user.action"]
        return codes, checks, records


def run_with_lock(server, gui, body):
    lock = e2e.take_port_lock()
    rig = InstallerRig(gui, server)
    try:
        body(rig)
    except Failure:
        print(rig.describe())
        raise
    finally:
        rig.close()
        lock.close()


def case_installer_normal(gui, server):
    # A normal run: the download (slowed so the window can be seen), the server confirms the
    # MD5, the setup program runs, the window closes by itself.
    def body(rig):
        server_proc = rig.start_server("--serve", rig.setup_program(), "--http-rate", "6000")
        proc = rig.start_installer()
        gui.wait_state(SHOW_S, count=1, visible=1)
        # The download starts after the settings arrive, so the first shots may still show 0 %.
        seen = []

        def grows():
            check(proc.poll() is None, "the installer still runs while the line is watched: %s" % seen)
            path = gui.shot("downloading.png")
            seen.append(Picture(path).progress_line())
            check(seen[-1] is not None, "the progress line is white then RGB(77,221,162): %s" % seen)
            started = [w for w in seen if w > 0]
            if len(started) == 1 and seen[-1] > 0:
                gui.keep_shot(path, "installer-downloading.png")
            return started and started[-1] > started[0]

        wait_until(grows, SHOW_S, "the progress line grows while downloading", every=1)
        print("white line while downloading:", seen)
        rig.wait_exit(proc, 120, "the window closed by itself")
        ran = wait_until(rig.ran, SETTLE_S, "the setup program ran")
        print("setup program:", ran.splitlines()[0])
        rig.stop(server_proc)
        codes, checks, records = rig.saw()
        for record in ("install.run", "install.downloadOk", "install.runBigInstaller"):
            check(record in records, "record %s: %s" % (record, records))
        check(all(c in codes for c in (23, 1, 10)), "commands 23, 1 and 10: %s" % codes)
        check(checks == [("md5-ok", True)], "one file check with the served MD5, confirmed: %s" % checks)

    run_with_lock(server, gui, body)


def unsigned_not_started(rig, proc, what):
    box = wait_until(rig.gui.boxes, 60, "%s: a message box" % what)
    check(box == LAUNCH_FAILED_BOX, "%s: the launch-failure box, in Cyrillic as written: %r" % (what, box))
    rig.gui.boxes(dismiss=True)
    rig.wait_exit(proc, 60, "%s: the installer ended after the box" % what)
    check(rig.ran() is None, "%s: the unsigned setup program was not started" % what)


def case_installer_check_error(gui, server):
    # The file check is answered with an error, so only a valid signature could let the file
    # run; the test setup program has none. It is reported as a failed launch.
    def body(rig):
        server_proc = rig.start_server("--serve", rig.setup_program(), "--error-answer", "5")
        proc = rig.start_installer()
        unsigned_not_started(rig, proc, "file check answered with an error")
        rig.stop(server_proc)
        codes, _, records = rig.saw()
        check(11 in codes and 10 not in codes, "command 11, not 10: %s" % codes)
        check("install.runBigInstallerErr" in records, "install.runBigInstallerErr: %s" % records)

    run_with_lock(server, gui, body)


def make_signed(folder, unsigned):
    """A code-signing certificate of a throw-away test root, the test setup program signed with
    it, and a copy with one byte changed after signing."""
    os.makedirs(folder)
    p = lambda name: os.path.join(folder, name)  # noqa: E731
    with open(p("ca.cnf"), "w") as f:
        f.write("[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Zenk Test Root\n"
                "[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                "subjectKeyIdentifier=hash\n"
                "[v3_leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    steps = [
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out",
         p("ca.pem"), "-days", "2", "-config", p("ca.cnf"), "-extensions", "v3_ca"],
        ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("leaf.key"), "-out", p("leaf.csr"),
         "-subj", "/CN=Zenk Test Publisher"],
        ["openssl", "x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("leaf.pem"), "-days", "2", "-extfile", p("ca.cnf"), "-extensions", "v3_leaf"],
        ["osslsigncode", "sign", "-certs", p("leaf.pem"), "-key", p("leaf.key"), "-ac", p("ca.pem"), "-h",
         "sha256", "-n", "Zenk test setup", "-in", unsigned, "-out", p("signed.exe")],
    ]
    for step in steps:
        out = subprocess.run(step, capture_output=True, text=True)
        check(out.returncode == 0, "%s: %s" % (" ".join(step[:2]), out.stderr[-300:]))
    data = bytearray(open(p("signed.exe"), "rb").read())
    data[0x400] ^= 0xFF
    open(p("tampered.exe"), "wb").write(data)
    return p("signed.exe"), p("tampered.exe")


def case_trust_service(gui):
    # Wine checks that a signed file is intact, but not whether its publisher's root is trusted
    # (a throw-away root passes), so only those two are judged here.
    unsigned = gui.path("tests", "app_win32", "zenk-test-setup.exe")
    signed, tampered = make_signed(os.path.join(gui.root, "signing"), unsigned)
    trust = lambda path: gui.winctl("trust", "-", winpath(path))  # noqa: E731
    check(trust(signed) == "trusted=1", "signed and intact passes: %s" % trust(signed))
    check(trust(tampered) == "trusted=0", "changed after signing does not: %s" % trust(tampered))
    check(trust(unsigned) == "trusted=0", "unsigned does not: %s" % trust(unsigned))


def bound(sock, port):
    try:
        sock.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False


def unreachable_run(gui, server, source, judge):
    """The statistics server unreachable: port 9080 is held bound but not listening, so connects
    are refused and no other run's server can answer there meanwhile. The watchdog starts the
    download from the built-in host (port 80) after 12 s; no session, so no file check."""
    def body(rig):
        with socket.socket() as holder:
            wait_until(lambda: bound(holder, e2e.STAT_PORT), 120, "port %d came free" % e2e.STAT_PORT, every=1)
            rig.start_server("--serve", rig.setup_program(source), stat=False, http_port=80)
            judge(rig, rig.start_installer())

    run_with_lock(server, gui, body)


def case_installer_unreachable_unsigned(gui, server):
    unreachable_run(gui, server, None,
                    lambda rig, proc: unsigned_not_started(rig, proc, "statistics server unreachable"))


def case_installer_unreachable_signed(gui, server):
    # The same unchecked run with a signed, intact setup program: it is started.
    signed, _ = make_signed(os.path.join(gui.root, "signing"), gui.path("tests", "app_win32", "zenk-test-setup.exe"))

    def judge(rig, proc):
        rig.wait_exit(proc, 120, "the installer ended")
        wait_until(rig.ran, SETTLE_S, "the signed setup program ran")
        check(rig.gui.boxes() == "", "no message box: %r" % rig.gui.boxes())

    unreachable_run(gui, server, signed, judge)


def demo(gui, server):
    """One normal installation, the download slowed so the window can be watched."""
    lock = e2e.take_port_lock()
    rig = InstallerRig(gui, server)
    try:
        server_proc = rig.start_server("--serve", rig.setup_program(), "--http-rate", "8000")
        print("gui: running ZenkInstaller.exe on", gui.env["DISPLAY"])
        proc = rig.start_installer()
        gui.wait_state(SHOW_S, count=1, visible=1)
        time.sleep(3)  # let the download show in the picture
        folder = gui.path("demo")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(gui.shot("installer-window.png"), os.path.join(folder, "installer-window.png"))
        print("gui: screenshot:", os.path.join(folder, "installer-window.png"))
        rig.wait_exit(proc, 120, "the installer ended")
        rig.stop(server_proc)
        print("gui: server log:")
        print("".join(open(rig.log_path, encoding="utf-8").readlines()), end="")
        ran = wait_until(rig.ran, SETTLE_S, "the setup program ran")
        print("gui: the setup program ran:", ran)
        print("gui: ZenkInstaller.exe: %d bytes" % os.path.getsize(rig.installer))
    finally:
        rig.close()
        lock.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES) + ["demo"])
    p.add_argument("--bin", required=True, help="the Windows build tree")
    p.add_argument("--server", required=True, help="the native tree's zenk-statserver")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    a = p.parse_args()
    gui = Session(a.bin, a.keep, own_display=a.case != "demo")
    try:
        if a.case == "demo":
            demo(gui, os.path.abspath(a.server))
            return 0
        fn = CASES[a.case]
        if fn.__code__.co_argcount == 2:
            fn(gui, os.path.abspath(a.server))
        else:
            fn(gui)
        print("PASS", a.case)
        return 0
    except (Failure, OSError, subprocess.SubprocessError) as e:
        print("FAIL", a.case + ":", e)
        return 1
    finally:
        gui.close()


if __name__ == "__main__":
    sys.exit(main())
