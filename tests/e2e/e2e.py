#!/usr/bin/env python3
"""End-to-end runs of zenk-installer against zenk-statserver on loopback.

Each case runs real processes with a temporary HOME, runtime and temp folder, reads the
server's JSON-line log and the installer's marker files, and exits 0 (pass) or 1 (fail).
The cases named zenk_server_* run the operator's server instead, with the setup program
published as a release and nginx as the download host, and read its report.

The installer's statistics port is fixed (9080) and one case needs port 80, so a case first
takes the machine-wide lock PORT_LOCK: runs from other build trees on this machine wait for
each other instead of meeting on the same ports. Whatever else holds a port is a failure.
"""
import argparse
import fcntl
import hashlib
import json
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import termios
import sys
import tempfile
import threading
import time

STAT_PORT = 9080  # the installer's built-in statistics port
PORT_LOCK = "/tmp/zenk-port-9080.lock"
LOCK_WAIT_S = 300
UNAVAILABLE = "Zenk server is unavailable!\nPlease try again later."
LAUNCH_FAILED = "Ошибка при установке программы \nПожалуйста, попробуйте еще раз."


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def port_is_free(port, wait_s=60):
    """Whether the port can be bound, waiting a while for a holder that is about to let go."""
    deadline = time.monotonic() + wait_s
    while True:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                return True
            except OSError:
                pass
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)


class Output:
    """Collects a process's standard output on a thread, so a case can wait for a line."""

    def __init__(self, stream):
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self.lock:
                self.text += chunk.decode("utf-8", "replace")

    def get(self):
        with self.lock:
            return self.text

    def wait_for(self, needle, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if needle in self.get():
                return True
            time.sleep(0.05)
        return needle in self.get()


def free_port():
    """A loopback port nobody listens on now (the caller binds it soon after)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


NGINX = "/usr/sbin/nginx"
SETUP_URL = "/zenk/zenk_setup.exe"
# Every statistic the installer knows, so the report has timings of each kind.
ZENK_SERVER_STATISTICS = {
    "stat.connection": "connection",
    "stat.serialization": "serialization",
    "stat.encryption": "encryption",
    "stat.command.latency.primary": "latency.primary",
    "stat.user.action": "user.action",
    "stat.session.info": "session.info",
    "error.dump": "on",
}


class Rig:
    def __init__(self, installer, server, keep, zenk_server=None):
        self.installer = os.path.abspath(installer)
        self.server_exe = os.path.abspath(server)
        self.zenk_server_exe = os.path.abspath(zenk_server) if zenk_server else None
        self.keep = keep
        self.root = tempfile.mkdtemp(prefix="zenk-e2e-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        self.tmp = os.path.join(self.root, "tmp")
        for d in (self.home, self.runtime, self.tmp):
            os.makedirs(d, mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, TMPDIR=self.tmp, LANG="C.UTF-8")
        self.procs = []
        self.log_path = None
        self.marker = os.path.join(self.home, "setup-ran")
        self.zenk = os.path.join(self.home, ".local", "share", "Zenk")

    # The setup program the host serves: a script that says it ran and leaves a marker with the
    # MD5 of the file that was started. Padding after "exit" makes a download take a while.
    def setup_program(self, padding=0):
        path = os.path.join(self.root, "zenk_setup.exe")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
            f.write('echo "demo setup program: ran from $0"\n')
            f.write('md5sum "$0" | cut -d" " -f1 > "$HOME/setup-ran"\n')
            f.write("exit 0\n")
            line = "# " + "z" * 76 + "\n"
            f.write(line * (padding // len(line)))
        return path

    def start_server(self, *options, stat=True, http_port=0, name="server"):
        if stat and not port_is_free(STAT_PORT):
            raise Failure("port %d is held by another program (not a test of ours) for over 60 s" % STAT_PORT)
        if http_port and not port_is_free(http_port):
            raise Failure("port %d is held by another program for over 60 s" % http_port)
        self.log_path = os.path.join(self.root, name + ".log")
        ready = os.path.join(self.root, name + ".ready")
        args = [self.server_exe, "--http-port", str(http_port), "--log", self.log_path,
                "--ready-file", ready] + list(options)
        args += ["--port", str(STAT_PORT)] if stat else ["--no-stat"]
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(proc)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if proc.poll() is not None:
                raise Failure("zenk-statserver ended: " + proc.stderr.read().decode())
            check(time.monotonic() < deadline, "zenk-statserver did not get ready")
            time.sleep(0.05)
        return proc

    def start_nginx(self, source):
        """nginx in the foreground on a free port, serving the file at SETUP_URL."""
        folder = os.path.join(self.root, "nginx")
        www = os.path.join(folder, "www")
        os.makedirs(os.path.join(www, os.path.dirname(SETUP_URL).lstrip("/")))
        os.makedirs(os.path.join(folder, "temp"))
        shutil.copy(source, os.path.join(www, SETUP_URL.lstrip("/")))
        # nginx's workers may run as another user: they need a way through to the file.
        os.chmod(self.root, 0o711)
        for dirpath, dirnames, filenames in os.walk(www):
            os.chmod(dirpath, 0o755)
            for name in filenames:
                os.chmod(os.path.join(dirpath, name), 0o644)
        self.nginx_log = os.path.join(folder, "access.log")
        for _ in range(3):  # another program may take the free port before nginx does
            port = free_port()
            with open(os.path.join(folder, "nginx.conf"), "w") as f:
                f.write("daemon off;\nworker_processes 1;\npid %s/nginx.pid;\n" % folder)
                f.write("error_log %s/error.log;\nevents { worker_connections 64; }\n" % folder)
                f.write("http {\n  log_format probe '$request_method $request_uri $status';\n")
                f.write("  access_log %s probe;\n" % self.nginx_log)
                for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
                    f.write("  %s_temp_path %s/temp/%s;\n" % (kind, folder, kind))
                f.write("  server { listen 127.0.0.1:%d; root %s; }\n}\n" % (port, www))
            proc = subprocess.Popen([NGINX, "-p", folder, "-e", folder + "/error.log", "-c",
                                     folder + "/nginx.conf"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            deadline = time.monotonic() + 10
            while proc.poll() is None and time.monotonic() < deadline:
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", port)) == 0:
                        self.procs.append(proc)
                        return port
                time.sleep(0.05)
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        raise Failure("nginx did not start: " + proc.stderr.read().decode())

    def nginx_gets(self):
        """Status codes of the GETs of the setup program, in order."""
        if not os.path.exists(self.nginx_log):
            return []
        with open(self.nginx_log) as f:
            return [int(line.split()[2]) for line in f
                    if line.startswith("GET " + SETUP_URL + " ")]

    def zenk_server(self, *args):
        """Runs one zenk-server command on this rig's configuration; its standard output."""
        done = subprocess.run([self.zenk_server_exe] + list(args) + ["--config", self.config],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        check(done.returncode == 0, "zenk-server %s: exit %d: %s" % (
            " ".join(args), done.returncode, done.stderr.decode()))
        return done.stdout.decode()

    def configure_zenk_server(self, download_port):
        """The configuration: the installer's port, a data folder of its own, settings that point
        the installer at nginx."""
        settings = {"installer.serverName": "127.0.0.1:%d" % download_port,
                    "installer.fileUrl": SETUP_URL}
        settings.update(ZENK_SERVER_STATISTICS)
        self.config = os.path.join(self.root, "zenk-server.json")
        with open(self.config, "w") as f:
            json.dump({"listen": "127.0.0.1:%d" % STAT_PORT, "data_dir": os.path.join(self.root, "data"),
                       "cipher": 2, "settings": settings, "commit_interval_ms": 50}, f)

    def start_zenk_server(self):
        if not port_is_free(STAT_PORT):
            raise Failure("port %d is held by another program (not a test of ours) for over 60 s" % STAT_PORT)
        ready = os.path.join(self.root, "zenk-server.ready")
        self.zenk_server_stderr = os.path.join(self.root, "zenk-server.log")
        proc = subprocess.Popen([self.zenk_server_exe, "serve", "--config", self.config,
                                 "--ready-file", ready], stdout=subprocess.DEVNULL,
                                stderr=open(self.zenk_server_stderr, "w"))
        self.procs.append(proc)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if proc.poll() is not None:
                raise Failure("zenk-server serve ended: " + self.server_output())
            check(time.monotonic() < deadline, "zenk-server did not get ready")
            time.sleep(0.05)
        return proc

    def server_output(self):
        if not getattr(self, "zenk_server_stderr", None) or not os.path.exists(self.zenk_server_stderr):
            return ""
        with open(self.zenk_server_stderr, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def start_installer(self):
        proc = subprocess.Popen([self.installer], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=self.env, cwd=self.root)
        self.procs.append(proc)
        return proc, Output(proc.stdout)

    def run_installer(self, seconds=60):
        proc, out = self.start_installer()
        try:
            rc = proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise Failure("zenk-installer still ran after %d s:\n%s" % (seconds, out.get()))
        out.thread.join(5)
        return rc, out.get()

    def events(self, kind=None):
        result = []
        if self.log_path and os.path.exists(self.log_path):
            with open(self.log_path, encoding="utf-8") as f:
                for line in f:
                    try:
                        e = json.loads(line)
                    except ValueError:
                        continue
                    if kind is None or e.get("event") == kind:
                        result.append(e)
        return result

    def commands(self):
        return [e["code"] for e in self.events("request") if e.get("command") == 117]

    def file_checks(self):
        return [e for e in self.events("request") if e.get("command") == 118]

    def counted(self):
        """Counts of the records the server received, by record value."""
        counts = {}
        for report in self.events("report"):
            for entry in report.get("entries", []):
                for key in ("phase", "name"):
                    counts[entry.get(key)] = counts.get(entry.get(key), 0) + entry.get("count", 0)
        return counts

    def downloads(self):
        return [e for e in self.events("http") if e.get("method") == "GET"]

    def marker_file(self, name):
        return os.path.join(self.zenk, name)

    def wait_marker(self, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if os.path.exists(self.marker) and os.path.getsize(self.marker) > 0:
                with open(self.marker) as f:
                    return f.read().strip()
            time.sleep(0.05)
        return None

    def close(self):
        for proc in self.procs:
            self.stop(proc)
        if self.keep:
            print("kept", self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def describe(self):
        return ("server log:\n" + "".join(json.dumps(e) + "\n" for e in self.events()) +
                self.server_output())


def take_port_lock():
    f = open(PORT_LOCK, "a")
    deadline = time.monotonic() + LOCK_WAIT_S
    while True:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return f
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise SystemExit("FAIL: %s stayed locked for %d s" % (PORT_LOCK, LOCK_WAIT_S))
            time.sleep(0.2)


def in_order(seq, wanted):
    it = iter(seq)
    return all(any(x == w for x in it) for w in wanted)


def expect_installed(rig, source, out):
    check("\r" not in out, "plain output has no carriage returns")
    check("Installation Zenk  [####################] 100%" in out, "progress reached 100%:\n" + out)
    ran = rig.wait_marker()
    check(ran is not None, "the setup program did not run")
    check(ran == md5_of(source), "the started file is the served one")
    counted = rig.counted()
    for record in ("install.run", "install.downloadOk", "install.runBigInstaller"):
        check(counted.get(record, 0) >= 1, "record %s counted: %s" % (record, counted))
    cmds = rig.commands()
    check(in_order(cmds, [0, 23, 1, 10]), "commands 0, 23, 1, 10 in order: %s" % cmds)
    check(2 not in cmds, "no command 2 after an outcome: %s" % cmds)
    checks = rig.file_checks()
    check(checks and checks[-1]["hash"] == md5_of(source) and checks[-1]["verdict"] is True,
          "file check with the served file's MD5: %s" % checks)
    check(not os.path.exists(rig.marker_file("instPath.dat")), "instPath.dat is gone")
    check(not os.path.exists(rig.marker_file("setuprunfail.dat")), "setuprunfail.dat is gone")


def case_happy(rig):
    source = rig.setup_program()
    rig.start_server("--serve", source)
    rc, out = rig.run_installer()
    check(rc == 0, "installer exit status 0, got %d:\n%s" % (rc, out))
    expect_installed(rig, source, out)
    with open(rig.marker_file("CountRun.dat")) as f:
        check(f.read().strip() == "1", "CountRun.dat is 1")


def case_unreachable(rig):
    source = rig.setup_program()
    check(port_is_free(STAT_PORT), "port %d is held by another program (not a test of ours) for over 60 s" % STAT_PORT)
    # Without settings the installer uses its built-in host, 127.0.0.1, on port 80.
    rig.start_server("--serve", source, stat=False, http_port=80)
    started = time.monotonic()
    proc, out = rig.start_installer()
    first_get = None
    while proc.poll() is None and time.monotonic() - started < 40:
        if first_get is None and rig.downloads():
            first_get = time.monotonic() - started
        time.sleep(0.05)
    check(proc.poll() is not None, "the installer ended")
    out.thread.join(5)
    check(first_get is not None, "a download was made:\n" + out.get())
    check(11.5 <= first_get <= 16, "download began after the 12 s watchdog, at %.1f s" % first_get)
    check(rig.downloads()[0]["path"] == "/bt/_win_int/zenk_setup.exe", "built-in file path")
    # Nobody confirmed the file and it carries no trusted signature: it is not started.
    check(rig.wait_marker(2) is None, "an unconfirmed download was not started")
    check(LAUNCH_FAILED in out.get(), "the launch-failure message (UTF-8):\n" + out.get())


def case_rejected(rig):
    source = rig.setup_program()
    rig.start_server("--serve", source, "--reject-checks")
    rc, out = rig.run_installer()
    checks = rig.file_checks()
    check(len(checks) == 3 and not any(c["verdict"] for c in checks), "three rejected checks: %s" % checks)
    check(len([d for d in rig.downloads() if d.get("status") == 200]) == 3, "three downloads")
    check(rig.wait_marker(2) is None, "nothing was started")
    check(UNAVAILABLE in out, "the failure message:\n" + out)
    cmds = rig.commands()
    check(3 in cmds and 10 not in cmds and 11 not in cmds, "command 3, no launch: %s" % cmds)
    check(rc != 0, "a failed run does not exit 0")


def case_notfound(rig):
    source = rig.setup_program()
    rig.start_server("--serve", source, "--http-404")
    rc, out = rig.run_installer()
    check(UNAVAILABLE in out, "the failure message:\n" + out)
    check(rig.counted().get("install.error.notfound", 0) >= 1, "install.error.notfound counted: %s" % rig.counted())
    cmds = rig.commands()
    check(in_order(cmds, [17, 3]), "commands 17 and 3: %s" % cmds)
    check(rig.wait_marker(1) is None, "nothing was started")
    check(rc != 0, "a failed run does not exit 0")


def case_resume(rig):
    source = rig.setup_program(padding=600_000)
    server = rig.start_server("--serve", source, "--http-rate", "60000", name="slow")
    proc, out = rig.start_installer()
    inst_path = rig.marker_file("instPath.dat")
    partial, deadline = None, time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(inst_path):
            with open(inst_path) as f:
                target = f.read().strip()
            if target and os.path.exists(target) and os.path.getsize(target) >= 100_000:
                partial = target
                break
        time.sleep(0.05)
    check(partial is not None, "a partial download appeared:\n" + out.get())
    proc.send_signal(signal.SIGTERM)
    proc.wait(15)
    check(proc.returncode == 128 + signal.SIGTERM, "stopped by the request: %d" % proc.returncode)
    check(os.path.exists(inst_path), "instPath.dat stays for the next start")
    size = os.path.getsize(partial)
    check(0 < size < os.path.getsize(source), "partial size %d" % size)
    check(2 in rig.commands(), "command 2 for a run without outcome: %s" % rig.commands())
    rig.stop(server)

    rig.start_server("--serve", source, name="full")
    rc, out2 = rig.run_installer()
    ranges = [d.get("range") for d in rig.downloads()]
    check(ranges and ranges[0] == "bytes=%d-" % size, "resumed with Range bytes=%d-: %s" % (size, ranges))
    expect_installed(rig, source, out2)


def case_messenger(rig):
    bindir = os.path.join(rig.root, "bin")
    os.makedirs(bindir)
    exe = os.path.join(bindir, "zenk.exe")
    shutil.copy("/bin/sleep", exe)
    messenger = subprocess.Popen([exe, "300"])
    rig.procs.append(messenger)
    source = rig.setup_program()
    rig.start_server("--serve", source)
    rc, out = rig.run_installer()
    check(messenger.poll() == -signal.SIGKILL, "zenk.exe was killed: %s" % messenger.poll())
    check("Close Zenk" not in out, "no prompt when the messenger could be ended")
    check(rc == 0, "installer exit status 0:\n" + out)


def case_second_start(rig):
    source = rig.setup_program(padding=400_000)
    rig.start_server("--serve", source, "--http-rate", "40000")
    first, first_out = rig.start_installer()
    check(first_out.wait_for("Installation Zenk", 15), "the first installer runs")
    started = time.monotonic()
    second, second_out = rig.start_installer()
    second.wait(5)
    check(time.monotonic() - started < 3, "the second start ends at once")
    check(second.returncode == 0, "the second start exits 0")
    check("already running" in second_out.get(), "the second start says why:\n" + second_out.get())
    check(first_out.wait_for("asked to show", 3), "the first one heard it:\n" + first_out.get())
    check(first.poll() is None, "the first one goes on")


class PtyInstaller:
    """The installer with a pseudo-terminal as its standard streams."""

    def __init__(self, rig):
        self.master, slave = pty.openpty()
        # The terminal becomes the installer's controlling one, so Ctrl-C typed on it is a SIGINT
        # to the installer alone.
        self.proc = subprocess.Popen([rig.installer], stdin=slave, stdout=slave, stderr=slave,
                                     env=rig.env, cwd=rig.root, start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        rig.procs.append(self.proc)
        os.close(slave)
        self.seen = b""

    def read_until(self, needle, seconds):
        deadline = time.monotonic() + seconds
        while needle not in self.seen and time.monotonic() < deadline:
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    break
        return needle in self.seen

    def close(self):
        os.close(self.master)


def case_ctrl_c(rig):
    source = rig.setup_program(padding=600_000)
    rig.start_server("--serve", source, "--http-rate", "60000")
    term = PtyInstaller(rig)
    try:
        check(term.read_until(b"] 1", 20), "the download is under way: %r" % term.seen)
        os.write(term.master, b"\x03")
        term.proc.wait(15)
        term.read_until(b"\0", 0.3)
    finally:
        term.close()
    check(term.proc.returncode == 128 + signal.SIGINT, "ended by Ctrl-C: %s" % term.proc.returncode)
    check(b"stopping" in term.seen, "it says it stops: %r" % term.seen)
    check(os.path.exists(rig.marker_file("instPath.dat")), "instPath.dat stays for the next start")
    check(2 in rig.commands(), "command 2 for a run without outcome: %s" % rig.commands())
    check(rig.wait_marker(1) is None, "nothing was started")


def case_terminal(rig):
    # On a terminal the failure box waits for Enter, and the loop keeps running meanwhile: the
    # pump sends the failure's command 3 while the prompt is still up.
    source = rig.setup_program()
    rig.start_server("--serve", source, "--http-404")
    term = PtyInstaller(rig)
    try:
        check(term.read_until(b"Press Enter to continue.", 20), "the box waits for Enter:\n%r" % term.seen)
        deadline = time.monotonic() + 5
        while 3 not in rig.commands() and time.monotonic() < deadline:
            time.sleep(0.05)
        check(3 in rig.commands(), "command 3 left while the box waited: %s" % rig.commands())
        time.sleep(0.5)
        check(term.proc.poll() is None, "the installer waits for the answer")
        os.write(term.master, b"\n")
        term.proc.wait(10)
        term.read_until(b"\0", 0.3)
    finally:
        term.close()
    check(term.proc.returncode == 1, "a failed run exits 1, got %s" % term.proc.returncode)
    text = term.seen.decode("utf-8", "replace")
    check("\rInstallation Zenk  [" in text and "\x1b[K" in text, "the line is redrawn in place: %r" % text)
    check("== Error ==" in text and UNAVAILABLE.replace("\n", "\r\n") in text, "the failure box: %r" % text)


TEMP_FOLDER = ("Unable to save the setup program in the temporary folder!\nPlease check that the folder "
               "exists and can be written to, then try the installation again.")


def tmp_files(rig):
    return sorted(os.listdir(rig.tmp)) if os.path.isdir(rig.tmp) else []


def remember(rig, path):
    """An instPath.dat as an interrupted run (or someone else) left it."""
    os.makedirs(rig.zenk, exist_ok=True)
    with open(rig.marker_file("instPath.dat"), "w") as f:
        f.write(path)


def case_arguments(rig):
    # The questions are answered and anything else refused, before any installation begins.
    for args, status, needle in ((["--help"], 0, "Usage: zenk-installer"),
                                 (["--version"], 0, "zenk-installer 2.4.5"),
                                 (["--bogus"], 2, "unexpected argument '--bogus'"),
                                 (["--help", "extra"], 2, "unexpected argument 'extra'")):
        proc = subprocess.run([rig.installer] + args, stdin=subprocess.DEVNULL, capture_output=True,
                              env=rig.env, cwd=rig.root, timeout=10)
        said = proc.stdout.decode() + proc.stderr.decode()
        check(proc.returncode == status, "%s exits %d, got %d:\n%s" % (args, status, proc.returncode, said))
        check(needle in said, "%s says %r:\n%s" % (args, needle, said))
        check(not os.path.exists(rig.zenk), "%s started no installation" % args)
        check(not tmp_files(rig), "%s left nothing in the temporary folder" % args)


def case_refused_launch(rig):
    # The server cannot check the file and it carries no trusted signature: it is not started,
    # the run says so by its exit status, and the refused file does not stay behind.
    source = rig.setup_program()
    rig.start_server("--serve", source, "--error-answer", "5")
    rc, out = rig.run_installer()
    check(LAUNCH_FAILED in out, "the launch-failure message:\n" + out)
    check(rig.wait_marker(1) is None, "nothing was started")
    check(rc == 1, "a run that started nothing exits 1, got %d" % rc)
    check(tmp_files(rig) == [], "the temporary folder is left empty: %s" % tmp_files(rig))


def case_foreign_path(rig):
    # instPath.dat naming a file outside the temporary folder, then a link planted in it under
    # a name the installer gives: neither is written, emptied, deleted, made executable or run.
    source = rig.setup_program()
    precious = os.path.join(rig.home, "precious")
    with open(precious, "w") as f:
        f.write("someone else's\n")
    os.chmod(precious, 0o600)
    link = os.path.join(rig.tmp, "MRV1234.exe")
    os.symlink(precious, link)
    for remembered in (precious, link):
        server = rig.start_server("--serve", source, name="server-" + os.path.basename(remembered))
        remember(rig, remembered)
        rc, out = rig.run_installer()
        check(rc == 0, "installed from a fresh file, status %d:\n%s" % (rc, out))
        expect_installed(rig, source, out)
        with open(precious) as f:
            check(f.read() == "someone else's\n", "the foreign file keeps its bytes")
        check(os.stat(precious).st_mode & 0o777 == 0o600, "the foreign file keeps its rights")
        check(os.path.islink(link) and os.readlink(link) == precious, "the link stays as it was")
        check(all(d.get("range") is None for d in rig.downloads()), "nothing was resumed: %s" % rig.downloads())
        rig.stop(server)
        os.remove(rig.marker)


def case_stale_path(rig):
    # A remembered path that is a folder costs nothing: the download starts at once, fresh.
    source = rig.setup_program()
    rig.start_server("--serve", source)
    folder = os.path.join(rig.tmp, "MRV99.exe")
    os.mkdir(folder)
    remember(rig, folder)
    started = time.monotonic()
    rc, out = rig.run_installer()
    took = time.monotonic() - started
    check(rc == 0, "installed, status %d:\n%s" % (rc, out))
    expect_installed(rig, source, out)
    check(took < 15, "no open tries on the folder: %.1f s" % took)
    check(os.path.isdir(folder), "the folder stays")
    left = [n for n in tmp_files(rig) if n != "MRV99.exe"]
    check(len(left) == 1 and left[0].endswith(".exe"), "only the started program stays: %s" % left)

    # A cleaned-up temporary folder: the message names the folder, not the server.
    shutil.rmtree(rig.tmp)
    remember(rig, folder)
    gets = len(rig.downloads())
    started = time.monotonic()
    rc, out = rig.run_installer()
    took = time.monotonic() - started
    check(TEMP_FOLDER in out, "the temporary-folder message:\n" + out)
    check(UNAVAILABLE not in out, "the server is not blamed:\n" + out)
    check(rc == 1, "a failed run exits 1, got %d" % rc)
    check(took < 15, "it says so at once: %.1f s" % took)
    check(len(rig.downloads()) == gets, "no download without a file to put it in")


def case_huge_partial(rig):
    # A remembered partial file of 4 GiB + 100 bytes (sparse) is not resumed at byte 100.
    source = rig.setup_program()
    rig.start_server("--serve", source)
    partial = os.path.join(rig.tmp, "MRVA.exe")
    with open(partial, "wb") as f:
        f.truncate((1 << 32) + 100)
    remember(rig, partial)
    rc, out = rig.run_installer()
    check(rc == 0, "installed, status %d:\n%s" % (rc, out))
    ranges = [d.get("range") for d in rig.downloads()]
    check(ranges == [None], "the file started over without a range: %s" % ranges)
    check(os.path.getsize(partial) == os.path.getsize(source), "the file is the download")
    expect_installed(rig, source, out)
    check("100%" in out and not any(p in out for p in ("101%", "200000%")), "percent within 0-100")


def zenk_server_rig(rig):
    """zenk-server with the setup program published, nginx serving it; the release's record."""
    check(rig.zenk_server_exe, "--zenk-server is required for this case")
    source = rig.setup_program()
    rig.configure_zenk_server(rig.start_nginx(source))
    release = json.loads(rig.zenk_server("release", "add", source, "--name", "zenk_setup.exe"))
    check(release["md5"] == md5_of(source), "the release carries the file's MD5: %s" % release)
    return source, release


def zenk_server_report(rig, server):
    """Stops the server (which writes everything it received) and reads its report."""
    rig.stop(server)
    check(server.returncode == 0, "zenk-server serve exit status 0 after SIGTERM: %s" % server.returncode)
    return json.loads(rig.zenk_server("report", "--json"))


def case_zenk_server_happy(rig):
    source, _ = zenk_server_rig(rig)
    server = rig.start_zenk_server()
    rc, out = rig.run_installer()
    check(rc == 0, "installer exit status 0, got %d:\n%s" % (rc, out))
    check("Installation Zenk  [####################] 100%" in out, "progress reached 100%:\n" + out)
    ran = rig.wait_marker()
    check(ran == md5_of(source), "the started file is the published one: %s" % ran)
    check(rig.nginx_gets() == [200], "one download from nginx: %s" % rig.nginx_gets())

    report = zenk_server_report(rig, server)
    check(report["sessions"] >= 1, "the session was stored: %s" % report)
    commands = report["commands"]
    for code in ("0", "23", "1", "10"):
        check(commands.get(code, 0) >= 1, "command %s in the report: %s" % (code, commands))
    check("2" not in commands and "3" not in commands, "no command 2 or 3 after a launch: %s" % commands)
    check(report["file_checks"] == {"confirmed": 1, "rejected": 0}, "one confirmed check: %s" % report)
    funnel = report["funnel"]
    for step in ("started", "downloaded", "confirmed", "launched"):
        check(funnel[step] == 1, "funnel step %s is 1: %s" % (step, funnel))
    phases = {(t["name"], t["phase"]) for t in report["timings"]}
    for wanted in (("user.action", "install.run"), ("connection", "session"),
                   ("serialization", "pack")):
        check(wanted in phases, "timing %s in the report: %s" % (wanted, sorted(phases)))


def case_zenk_server_revoked(rig):
    _, release = zenk_server_rig(rig)
    rig.zenk_server("release", "revoke", str(release["id"]))
    server = rig.start_zenk_server()
    rc, out = rig.run_installer()
    check(rc != 0, "a failed run does not exit 0:\n" + out)
    check(UNAVAILABLE in out, "the failure message:\n" + out)
    check(rig.wait_marker(2) is None, "a revoked release is not started")
    # Each rejected verdict sends the installer back to the download host, three in all.
    check(rig.nginx_gets() == [200, 200, 200], "three downloads from nginx: %s" % rig.nginx_gets())

    report = zenk_server_report(rig, server)
    check(report["file_checks"] == {"confirmed": 0, "rejected": 3}, "three rejected checks: %s" % report)
    commands = report["commands"]
    check(commands.get("3", 0) == 1 and "10" not in commands, "command 3, no launch: %s" % commands)
    funnel = report["funnel"]
    check(funnel["started"] == 1 and funnel["confirmed"] == 0 and funnel["launched"] == 0,
          "the funnel stops before the confirmation: %s" % funnel)


def peak_rss_mb(proc):
    """The process's peak resident size so far, in MB (0 once it has gone)."""
    try:
        with open("/proc/%d/status" % proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


FLOOD_PINGS = 200_000  # about 1 KB each: some 200 MB if the installer queued them all
# Unbounded, the queue alone would pass 200 MB. A sanitizer's shadow memory and quarantine about
# triple what the same run holds, so those trees get a wider bound that still shows the fault.
FLOOD_RSS_LIMIT_MB = 160 if os.environ.get("ZENK_SANITIZE") else 48


def case_ping_flood(rig):
    # The server sends a burst of pings and reads none of the echoes, so the installer's echoes
    # stall while its receive thread goes on reading: the queue's bound ends the connection.
    source = rig.setup_program(padding=400_000)
    rig.start_server("--serve", source, "--http-rate", "40000", "--ping-flood", str(FLOOD_PINGS))
    proc, out = rig.start_installer()
    peak, deadline = 0, time.monotonic() + 20
    while time.monotonic() < deadline and proc.poll() is None:
        peak = max(peak, peak_rss_mb(proc))
        if rig.events("ping-flood"):
            break
        time.sleep(0.05)
    peak = max(peak, peak_rss_mb(proc))
    floods = rig.events("ping-flood")
    check(floods, "the flood ended:\n" + out.get() + rig.describe())
    check(floods[0]["pings"] < FLOOD_PINGS, "the installer ended the connection during the flood: %s" % floods)
    check(peak < FLOOD_RSS_LIMIT_MB, "peak RSS %.1f MB stays under %d MB" % (peak, FLOOD_RSS_LIMIT_MB))
    print("peak RSS %.1f MB after %d of %d pings" % (peak, floods[0]["pings"], FLOOD_PINGS))
    check(proc.poll() is None, "the installer goes on:\n" + out.get())
    proc.send_signal(signal.SIGTERM)
    proc.wait(15)


def log_events(path, kind):
    events = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
                if e.get("event") == kind:
                    events.append(e)
    return events


OUTAGE_S = 1.5


def case_outage(rig):
    # The statistics server restarts for a moment while the download runs (the download host is
    # another process and goes on). The check made during the outage is sent again until the
    # session is back, and the confirmed file is started.
    source = rig.setup_program(padding=300_000)
    rig.start_server("--serve", source, "--http-rate", "60000", stat=False, name="http")
    http_log = rig.log_path
    with open(os.path.join(rig.root, "http.ready")) as f:
        http_port = int(f.read().split("http=")[1])
    settings = os.path.join(rig.root, "settings.json")
    with open(settings, "w") as f:
        json.dump({"installer.serverName": "127.0.0.1:%d" % http_port}, f)
    first = rig.start_server("--serve", source, "--settings", settings, name="stat1")
    proc, out = rig.start_installer()
    deadline = time.monotonic() + 20
    while not log_events(http_log, "http") and not [e for e in rig.events("request")]:
        check(time.monotonic() < deadline and proc.poll() is None, "the run got going:\n" + out.get())
        time.sleep(0.05)
    # Some requests of the session are in; the download runs for some seconds yet.
    time.sleep(0.5)
    rig.stop(first)
    away = time.monotonic()
    time.sleep(OUTAGE_S)
    rig.start_server("--serve", source, "--settings", settings, name="stat2")
    back = time.monotonic()
    downloaded = None
    while proc.poll() is None and time.monotonic() < back + 60:
        if downloaded is None and [e for e in log_events(http_log, "http") if e.get("complete")]:
            downloaded = time.monotonic()
        if rig.file_checks():
            break
        time.sleep(0.05)
    checked = time.monotonic()
    check(downloaded is not None, "the download completed:\n" + out.get())
    check(downloaded > back - OUTAGE_S, "the download ended after the server went away")
    checks = rig.file_checks()
    check(checks and checks[-1]["verdict"] is True and checks[-1]["hash"] == md5_of(source),
          "the returned server confirmed the file: %s" % checks)
    print("server away %.1f s; download complete %.1f s after it left; check confirmed %.1f s "
          "after the download (%.1f s after the server was back)"
          % (back - away, downloaded - away, checked - downloaded, checked - back))
    rc = proc.wait(30)
    out.thread.join(5)
    check(rc == 0, "installer exit status 0, got %d:\n%s" % (rc, out.get()))
    check(rig.wait_marker() == md5_of(source), "the confirmed file was started")


def case_no_handshake(rig):
    # A server that takes the connection and never answers the hello: after one watchdog
    # period the installer goes on with its defaults (the built-in host on port 80).
    source = rig.setup_program()
    check(port_is_free(STAT_PORT), "port %d is held by another program for over 60 s" % STAT_PORT)
    rig.start_server("--serve", source, "--no-handshake", http_port=80)
    started = time.monotonic()
    proc, out = rig.start_installer()
    first_get = None
    while proc.poll() is None and time.monotonic() - started < 40:
        if first_get is None and rig.downloads():
            first_get = time.monotonic() - started
        time.sleep(0.05)
    check(proc.poll() is not None, "the installer ended")
    out.thread.join(5)
    check(len(rig.events("hello")) >= 1, "the server read a hello")
    check(first_get is not None, "a download was made:\n" + out.get())
    check(11.5 <= first_get <= 16, "download began after one watchdog period, at %.1f s" % first_get)
    check(rig.downloads()[0]["path"] == "/bt/_win_int/zenk_setup.exe", "built-in file path")
    # Nobody confirmed the file and it carries no trusted signature: not started, not a success.
    check(rig.wait_marker(2) is None, "an unconfirmed download was not started")
    check(proc.returncode == 1, "a run that started nothing exits 1, got %d" % proc.returncode)


class BlackHole:
    """A listener on the statistics port whose queue is full: a connect gets no answer at all."""

    def __init__(self, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(0)
        self.fillers = []
        for _ in range(8):
            s = socket.socket()
            s.setblocking(False)
            self.fillers.append(s)
            if s.connect_ex(("127.0.0.1", port)) != 0:
                # Not completed at once: wait a moment; an unanswered one means the queue is full.
                if not select.select([], [s], [], 0.2)[1]:
                    break

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


def case_connect_stop(rig):
    # The server pushes a huge connect time-out and goes away; the port then takes connections
    # without ever answering. The installer's reconnect waits at most the clamped time, and a
    # SIGTERM during that wait ends the installer at once.
    source = rig.setup_program(padding=1_000_000)
    rig.start_server("--serve", source, "--http-rate", "40000", stat=False, name="http")
    with open(os.path.join(rig.root, "http.ready")) as f:
        http_port = int(f.read().split("http=")[1])
    settings = os.path.join(rig.root, "settings.json")
    with open(settings, "w") as f:
        json.dump({"installer.serverName": "127.0.0.1:%d" % http_port,
                   "connect.timeout": "2000000000"}, f)
    server = rig.start_server("--serve", source, "--settings", settings, name="stat")
    proc, out = rig.start_installer()
    deadline = time.monotonic() + 20
    while not rig.events("request"):
        check(time.monotonic() < deadline and proc.poll() is None, "the session began:\n" + out.get())
        time.sleep(0.05)
    rig.stop(server)
    hole = BlackHole(STAT_PORT)
    try:
        # By the next watchdog tick at the latest the installer is waiting in a connect.
        time.sleep(13)
        check(proc.poll() is None, "the installer still runs:\n" + out.get())
        asked = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            raise Failure("SIGTERM was not answered within 5 s while the installer connected")
        took = time.monotonic() - asked
    finally:
        hole.close()
    check(proc.returncode == 128 + signal.SIGTERM, "stopped by the request: %d" % proc.returncode)
    print("SIGTERM answered in %.1f s during a connect" % took)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--installer", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--zenk-server", help="the operator's server, for the zenk_server_* cases")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    a = p.parse_args()
    lock = take_port_lock()
    rig = Rig(a.installer, a.server, a.keep, a.zenk_server)
    try:
        CASES[a.case](rig)
        print("PASS", a.case)
        return 0
    except (Failure, OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
        print("FAIL", a.case + ":", e)
        print(rig.describe())
        return 1
    finally:
        rig.close()
        lock.close()


if __name__ == "__main__":
    sys.exit(main())
