#!/usr/bin/env python3
"""Several zenk-server front ends on one PostgreSQL behind HAProxy, case by case.

Each case starts a throw-away cluster with tools/scripts/run-cluster.sh (PostgreSQL in a
temporary folder, three front ends, HAProxy in TCP mode), drives it with zenk-loadgen through
the proxy or at one front end, and reads the sums back with `zenk-server report --json`. Exit 0
is a pass, 1 a failure, 77 a case that cannot run here (no PostgreSQL binaries or haproxy).
"""
import argparse
import functools
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server_net"))
import serve_rig  # noqa: E402
from serve_rig import Failure, check  # noqa: E402

SKIP = 77
PG_BIN = os.environ.get("PG_BIN", "/usr/lib/postgresql/15/bin")
READY_WAIT_S = 60
OTHER_MD5 = "ffffffffffffffffffffffffffffffff"
# The filed outage; the case takes about a minute for it.
OUTAGE_S = 30
# A change on one front end reaches the others within this.
SPREAD_S = 1.0
# A cluster's runs pass through the proxy to three front ends: they may take longer.
loadgen = functools.partial(serve_rig.loadgen, timeout=150)


class Cluster:
    def __init__(self, args, folder, frontends=3, config=None):
        self.args = args
        self.dir = os.path.join(folder, "cluster")
        cmd = [args.cluster, "--server", args.server, "--frontends", str(frontends),
               "--dir", self.dir]
        if config:
            cmd += ["--config-json", json.dumps(config)]
        self.log = open(os.path.join(folder, "cluster.log"), "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.monotonic() + READY_WAIT_S
        while not os.path.exists(os.path.join(self.dir, "ready")):
            if self.proc.poll() is not None:
                raise Failure("run-cluster.sh ended (%d): %s" % (self.proc.returncode,
                                                                 self.log_text()))
            check(time.monotonic() < deadline, "the cluster did not start")
            time.sleep(0.05)
        env = dict(line.strip().split("=", 1) for line in open(os.path.join(self.dir,
                                                                              "cluster.env")))
        self.port = int(env["CLUSTER_PORT"])

    def log_text(self):
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    def config(self, i):
        return os.path.join(self.dir, "fe%d" % i, "server.json")

    def frontend_port(self, i):
        with open(os.path.join(self.dir, "fe%d" % i, "port")) as f:
            return int(f.read())

    def script(self, name, *args):
        run = subprocess.run([os.path.join(self.dir, name), *map(str, args)],
                             capture_output=True, text=True, timeout=60)
        check(run.returncode == 0, "%s %s failed: %s" % (name, args, run.stderr))

    def server(self, i, *args):
        return subprocess.run([self.args.server, *args, "--config", self.config(i)],
                              capture_output=True, text=True, timeout=60)

    def report(self, i=1):
        run = self.server(i, "report", "--json")
        check(run.returncode == 0, "report failed: " + run.stderr)
        return json.loads(run.stdout)

    def publish(self, i, folder, content):
        path = os.path.join(folder, "zenk_setup.exe")
        with open(path, "wb") as f:
            f.write(content)
        run = self.server(i, "release", "add", path)
        check(run.returncode == 0, "release add failed: " + run.stderr)
        time.sleep(SPREAD_S)  # every front end has heard of it
        return hashlib.md5(content).hexdigest()

    def frontend_log(self, i):
        with open(os.path.join(self.dir, "fe%d" % i, "server.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def add_sent(total, report):
    sent, received = report["sent"], report["received"]
    total["sessions"] = total.get("sessions", 0) + sent["hellos"]
    codes = total.setdefault("commands", {})
    for code, n in sent["commandCodes"].items():
        codes[code] = codes.get(code, 0) + n
    for key in ("count", "totalMs", "failures"):
        total[key] = total.get(key, 0) + sent["timings"][key]
    for verdict in ("confirmed", "rejected"):
        total[verdict] = total.get(verdict, 0) + received["checks"][verdict]
    return total


def stored(report):
    timings = report["timings"]
    return {"sessions": report["sessions"], "commands": report["commands"],
            "confirmed": report["file_checks"]["confirmed"],
            "rejected": report["file_checks"]["rejected"],
            "count": sum(t["count"] for t in timings),
            "totalMs": sum(t["total_ms"] for t in timings),
            "failures": sum(t["failures"] for t in timings)}


def expect_sums(cluster, sent, timeout=20):
    """The report equals what was sent once the front ends have committed (or drained)."""
    deadline = time.monotonic() + timeout
    while True:
        now = stored(cluster.report())
        if now == sent:
            return now
        if time.monotonic() > deadline:
            diff = {k: (now.get(k), sent.get(k)) for k in sent if now.get(k) != sent.get(k)}
            raise Failure("stored != sent (stored, sent): %r" % diff)
        time.sleep(0.2)


# --- cases -------------------------------------------------------------------------------


def case_sums(args, folder):
    """Model clients through HAProxy to three front ends: the report's sums equal what was sent."""
    cluster = Cluster(args, folder)
    try:
        md5 = cluster.publish(1, folder, b"the setup program\n" * 100)
        sent = {}
        for installs, hash_ in ((3000, md5), (2000, OTHER_MD5)):
            rc, report = loadgen(args, cluster.port, "--installs", installs, "--concurrency", 60,
                                 "--md5", hash_, "--time-limit", 60)
            check(rc == 0 and report["installsDone"] == installs,
                  "loadgen did not complete: %s" % json.dumps(report)[:600])
            add_sent(sent, report)
        check(sent["confirmed"] == 3000 and sent["rejected"] == 2000, "verdicts: %r" % sent)
        expect_sums(cluster, sent)
        # Every front end took part, and each reads the same sums.
        for i in (1, 2, 3):
            check('"listening"' in cluster.frontend_log(i), "front end %d did not start" % i)
            check(stored(cluster.report(i)) == stored(cluster.report(1)), "report of %d" % i)
    finally:
        cluster.stop()


def first_verdict(args, port, md5, want, within):
    """Seconds until a file check at port gets the verdict want; None if not within."""
    start = time.monotonic()
    while time.monotonic() - start < within:
        rc, report = loadgen(args, port, "--installs", 1, "--concurrency", 1, "--md5", md5)
        checks = report["received"]["checks"]
        if checks["confirmed" if want else "rejected"] == 1:
            return time.monotonic() - start
        time.sleep(0.02)
    return None


def case_revoke(args, folder):
    """A release added or revoked on one front end is answered so by another within 1 s."""
    cluster = Cluster(args, folder)
    try:
        path = os.path.join(folder, "zenk_setup.exe")
        with open(path, "wb") as f:
            f.write(b"setup, first\n" * 50)
        md5 = hashlib.md5(b"setup, first\n" * 50).hexdigest()
        run = cluster.server(1, "release", "add", path)
        check(run.returncode == 0, "release add failed: " + run.stderr)
        took = first_verdict(args, cluster.frontend_port(2), md5, True, SPREAD_S)
        check(took is not None, "front end 2 did not confirm a new release within 1 s")
        releases = json.loads(cluster.server(1, "release", "list", "--json").stdout)
        rid = [r for r in releases if r["md5"] == md5][0]["id"]
        run = cluster.server(1, "release", "revoke", str(rid))
        check(run.returncode == 0, "revoke failed: " + run.stderr)
        took = first_verdict(args, cluster.frontend_port(3), md5, False, SPREAD_S)
        check(took is not None, "front end 3 still confirmed a revoked release after 1 s")
        print("revoke reached front end 3 in %.3f s" % took)
    finally:
        cluster.stop()


def settings_seen(args, port, within):
    """(seconds, settings pushed) of one install after another at port, for within seconds."""
    start = time.monotonic()
    while time.monotonic() - start < within:
        rc, report = loadgen(args, port, "--installs", 1, "--concurrency", 1)
        yield time.monotonic() - start, report["received"]["lastSettings"]
        time.sleep(0.02)


def case_settings(args, folder):
    """Settings pushed to the database from one machine are what every front end pushes within
    1 s; cleared, each front end's own file applies again."""
    cluster = Cluster(args, folder)
    try:
        with open(cluster.config(1)) as f:
            shared = json.load(f)
        shared["settings"] = {"stat.user.action": "shared_action", "probe": "from the database"}
        shared["rules"] = [{"match": {"client_type": 296}, "priority": 1,
                            "settings": {"probe": "by rule"}}]
        path = os.path.join(folder, "shared.json")
        with open(path, "w") as f:
            json.dump(shared, f)
        run = subprocess.run([args.server, "settings", "push", "--config", path],
                             capture_output=True, text=True, timeout=60)
        check(run.returncode == 0, "settings push failed: " + run.stderr)
        want = [["stat.user.action", "shared_action"], ["probe", "by rule"]]
        for i in (2, 3):
            seen = None
            for took, settings in settings_seen(args, cluster.frontend_port(i), SPREAD_S):
                if settings == want:
                    seen = took
                    break
            check(seen is not None, "front end %d did not push the shared settings within 1 s"
                  % i)
        run = subprocess.run([args.server, "settings", "clear", "--config", path],
                             capture_output=True, text=True, timeout=60)
        check(run.returncode == 0, "settings clear failed: " + run.stderr)
        own = [["stat.user.action", "user_action"]]
        check(any(s == own for _, s in settings_seen(args, cluster.frontend_port(2), SPREAD_S)),
              "front end 2 kept the cleared settings")
        # A document the configuration's rules refuse is never stored.
        shared["rules"] = [{"priority": "high"}]
        with open(path, "w") as f:
            json.dump(shared, f)
        run = subprocess.run([args.server, "settings", "push", "--config", path],
                             capture_output=True, text=True, timeout=60)
        check(run.returncode == 2, "a bad rule was pushed: %d %s" % (run.returncode, run.stderr))
    finally:
        cluster.stop()


def case_kill9(args, folder):
    """A front end killed with -9 under load: new dialogues go to the others through HAProxy,
    and every file check it answered a commit interval before the kill is stored."""
    cluster = Cluster(args, folder)
    try:
        base = stored(cluster.report())
        # Answered by front end 2 alone, then ten commit intervals, then the kill.
        rc, direct = loadgen(args, cluster.frontend_port(2), "--installs", 300,
                             "--concurrency", 20)
        check(rc == 0 and direct["installsDone"] == 300, "loadgen at front end 2")
        gen = subprocess.Popen([args.loadgen, "--port", str(cluster.port), "--installs",
                                "1000000", "--concurrency", "40", "--time-limit", "20"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(0.5)
        cluster.script("frontend-kill", 2)
        time.sleep(1.5)
        gen.send_signal(signal.SIGINT)
        during = json.loads(gen.communicate(timeout=60)[0])
        check(during["installsDone"] > 0, "nothing was done under load")
        # HAProxy has taken the dead one out: a whole run after the kill fails nothing.
        rc, after = loadgen(args, cluster.port, "--installs", 2000, "--concurrency", 40,
                            "--time-limit", 60)
        check(rc == 0 and after["installsDone"] == 2000 and not after["failures"],
              "after the kill: %s" % json.dumps(after)[:600])
        time.sleep(0.5)  # ten commit intervals: the survivors have written all they answered
        now = stored(cluster.report())
        checks = now["confirmed"] + now["rejected"] - base["confirmed"] - base["rejected"]
        answered = 300 + during["received"]["checks"]["rejected"] + 2000
        # Those answered by front end 2 within its last commit interval may be lost, no more.
        check(checks >= 300 + 2000 and checks <= answered,
              "file checks stored %d; 2300 at least, %d at most" % (checks, answered))
        # Started again, it takes its place back.
        cluster.script("frontend-start", 2)
        rc, report = loadgen(args, cluster.frontend_port(2), "--installs", 100)
        check(rc == 0 and report["installsDone"] == 100, "front end 2 after its restart")
        print("lost with the kill: %d of %d answered" % (answered + 100 - (checks + 100),
                                                         answered))
    finally:
        cluster.stop()


def case_outage(args, folder):
    """PostgreSQL away for 30 s under load: verdicts keep coming from the cached releases, the
    events wait in the spool, and once the database is back the sums are exact."""
    cluster = Cluster(args, folder)
    try:
        md5 = cluster.publish(1, folder, b"setup under an outage\n" * 10)
        rate, seconds = 200, OUTAGE_S + 12
        gen = subprocess.Popen([args.loadgen, "--port", str(cluster.port), "--installs",
                                str(rate * seconds), "--rate", str(rate), "--concurrency", "40",
                                "--md5", md5, "--time-limit", str(seconds + 30)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(4)
        cluster.script("pg-stop")
        time.sleep(OUTAGE_S)
        cluster.script("pg-start")
        out, _ = gen.communicate(timeout=seconds + 60)
        report = json.loads(out)
        check(report["installsDone"] == rate * seconds and not report["failures"],
              "verdicts stopped during the outage: %s" % json.dumps(report)[:600])
        check(report["received"]["checks"]["confirmed"] == rate * seconds,
              "not every file check was confirmed from the cache: %r" % report["received"])
        sent = add_sent({}, report)
        expect_sums(cluster, sent, timeout=30)
        logs = "".join(cluster.frontend_log(i) for i in (1, 2, 3))
        check("local spool" in logs and "spool drained" in logs,
              "the spool and its drain were not said in the front ends' logs")
    finally:
        cluster.stop()


def admin_port(cluster, i):
    """The port front end i's admin endpoint says it listens on."""
    for line in cluster.frontend_log(i).splitlines():
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if entry.get("msg") == "admin endpoint listening":
            return int(entry["port"])
    raise Failure("front end %d did not start its admin endpoint" % i)


def admin_get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as res:
        return res.status, res.read().decode()


def case_admin(args, folder):
    """A front end's dashboard on PostgreSQL shows what another front end answered, and its
    /api/report is `report --json`."""
    cluster = Cluster(args, folder, frontends=2,
                      config={"admin_listen": "127.0.0.1:0",
                              "admin_token": "a-long-admin-token-for-the-test"})
    try:
        md5 = cluster.publish(1, folder, b"the dashboard's setup\n" * 20)
        rc, report = loadgen(args, cluster.frontend_port(2), "--installs", 40, "--concurrency", 8,
                             "--md5", md5, "--time-limit", 30)
        check(rc == 0 and report["installsDone"] == 40, "loadgen: %s" % json.dumps(report)[:600])
        expect_sums(cluster, add_sent({}, report))
        port = admin_port(cluster, 1)
        run = cluster.server(1, "report", "--json")
        check(run.returncode == 0, "report failed: " + run.stderr)
        status, api = admin_get(port, "/api/report")
        check(status == 200 and api == run.stdout.strip(),
              "/api/report differs from report --json:\n%s\n%s" % (api, run.stdout))
        status, releases = admin_get(port, "/api/releases")
        check(json.loads(releases)["releases"][0]["confirmed"] == 40, releases)
        check(admin_get(port, "/readyz")[0] == 200, "/readyz")
    finally:
        cluster.stop()


CASES = {"sums": case_sums, "revoke": case_revoke, "settings": case_settings, "kill9": case_kill9,
         "outage": case_outage, "admin": case_admin}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--server", required=True)
    parser.add_argument("--loadgen", required=True)
    parser.add_argument("--cluster", required=True)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(PG_BIN, "initdb")):
        print("skipped: no PostgreSQL binaries in " + PG_BIN)
        return SKIP
    if subprocess.run(["sh", "-c", "command -v haproxy"], capture_output=True).returncode != 0:
        print("skipped: haproxy is not installed")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="zenk-cluster-test-") as folder:
        os.chmod(folder, 0o755)
        try:
            rc = CASES[args.case](args, folder)
        except Failure as e:
            print("FAILED:", e)
            return 1
    return rc or 0


if __name__ == "__main__":
    sys.exit(main())
