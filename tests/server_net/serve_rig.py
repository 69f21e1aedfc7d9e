"""The zenk-server process rig the process tests share: start serve with --ready-file on a free
port, read its port, its JSON log lines, stop it; Failure and check for the cases' verdicts; and
zenk-loadgen run to its end.
"""
import json
import os
import signal
import subprocess
import time

READY_WAIT_S = 15
DB_FILE = "zenk-server.db"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


RUNNING = []  # every server started, so a failing case leaves no process behind


class Server:
    """One zenk-server serve process and its folder."""

    def __init__(self, binary, folder, config):
        RUNNING.append(self)
        self.binary = binary
        self.folder = folder
        self.config_path = os.path.join(folder, "server.json")
        self.log_path = os.path.join(folder, "server.log")
        self.ready_path = os.path.join(folder, "ready")
        self.proc = None
        self.port = None
        self.write_config(config)

    def write_config(self, config):
        text = config if isinstance(config, str) else json.dumps(config, indent=1)
        temporary = self.config_path + ".tmp"
        # A configuration may hold the admin token: readable by its owner only.
        with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text)
        os.replace(temporary, self.config_path)  # a reload never reads half a file

    def command(self, *args):
        return subprocess.run([self.binary, *args, "--config", self.config_path],
                              capture_output=True, text=True, timeout=60)

    def start(self):
        if os.path.exists(self.ready_path):
            os.remove(self.ready_path)
        self.mark = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        log = open(self.log_path, "ab")
        out = open(self.log_path + ".stdout", "ab")
        self.proc = subprocess.Popen(
            [self.binary, "serve", "--config", self.config_path, "--ready-file", self.ready_path],
            stdout=out, stderr=log)
        log.close()
        out.close()
        deadline = time.monotonic() + READY_WAIT_S
        while time.monotonic() < deadline:
            if os.path.exists(self.ready_path):
                with open(self.ready_path) as f:
                    text = f.read()
                if text.startswith("port="):
                    self.port = int(text.split("=", 1)[1])
                    return
            if self.proc.poll() is not None:
                raise Failure("the server ended at start (%d): %s" % (self.proc.returncode,
                                                                      self.log_tail()))
            time.sleep(0.02)
        raise Failure("the server did not become ready: " + self.log_tail())

    def lines(self, since_start=True):
        out = []
        if not os.path.exists(self.log_path):
            return out
        with open(self.log_path, "rb") as f:
            if since_start:
                f.seek(self.mark)
            for raw in f.read().decode("utf-8", "replace").splitlines():
                try:
                    out.append(json.loads(raw))
                except ValueError:
                    pass  # a line being written
        return out

    def log_tail(self, n=15):
        with open(self.log_path, "rb") as f:
            return "\n".join(f.read().decode("utf-8", "replace").splitlines()[-n:])

    def wait_line(self, predicate, what, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.lines():
                if predicate(line):
                    return line
            time.sleep(0.05)
        raise Failure("no log line for " + what + "; the log ends:\n" + self.log_tail())

    def send(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc is None:
            return None
        self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("the server did not stop within %d s" % timeout)
        self.proc = None
        return rc

    def kill9(self):
        self.proc.kill()
        self.proc.wait()
        self.proc = None

    def db_path(self, data_dir):
        return os.path.join(data_dir, DB_FILE)


def wait_for(predicate, what, detail=lambda: "", timeout=10.0):
    """Polls until the predicate holds (a condition, never a fixed wait)."""
    deadline = time.monotonic() + timeout
    while not predicate():
        check(time.monotonic() < deadline, "no " + what + " within %.0f s: %s" % (timeout, detail()))
        time.sleep(0.05)


def loadgen(args, port, *extra, timeout=120):
    """Runs zenk-loadgen to its end; its JSON report and exit status."""
    run = subprocess.run([args.loadgen, "--port", str(port), *map(str, extra)],
                         capture_output=True, text=True, timeout=timeout)
    try:
        report = json.loads(run.stdout)
    except ValueError:
        raise Failure("zenk-loadgen printed no report (%d): %s" % (run.returncode, run.stderr))
    return run.returncode, report
