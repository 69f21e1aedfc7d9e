#!/usr/bin/env python3
"""The admin endpoint inside zenk-server serve: after zenk-loadgen's installs, /api/report is the
report command's JSON byte for byte, the live figures and the metrics count what was sent, the
probes answer, and an address other than loopback asks for the token.

usage: serve_admin_test.py --server zenk-server --loadgen zenk-loadgen
"""
import argparse
import hashlib
import json
import os
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server_net"))
from serve_rig import Failure, Server, check, loadgen  # noqa: E402

TOKEN = "a-long-admin-token-for-the-test"
INSTALLS = 30


def get(port, path, token=None, host="127.0.0.1"):
    req = urllib.request.Request("http://%s:%d%s" % (host, port, path))
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=10) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def start(args, folder, admin_host):
    data = os.path.join(folder, "data")
    server = Server(args.server, folder, {
        "listen": "127.0.0.1:0",
        "data_dir": data,
        "settings": {"stat.user.action": "user_action"},
        "io_threads": 2,
        "commit_interval_ms": 20,
        "admin_listen": admin_host + ":0",
        "admin_token": TOKEN,
    })
    setup = os.path.join(folder, "zenk_setup.exe")
    with open(setup, "wb") as f:
        f.write(b"the setup program\n" * 50)
    run = server.command("release", "add", setup)
    check(run.returncode == 0, "release add failed: " + run.stderr)
    server.start()
    admin = server.wait_line(lambda l: l.get("msg") == "admin endpoint listening",
                             "the admin endpoint")
    return server, admin["port"], setup


def case_loopback(args, folder):
    server, admin, setup = start(args, folder, "127.0.0.1")
    try:
        md5 = hashlib.md5(open(setup, "rb").read()).hexdigest()
        rc, sent = loadgen(args, server.port, "--installs", INSTALLS, "--concurrency", 5,
                           "--md5", md5, "--time-limit", 30, timeout=60)
        check(rc == 0, "loadgen failed: " + json.dumps(sent)[-600:])
        # The writer commits every 20 ms; wait until it holds nothing and every session closed.
        deadline = time.monotonic() + 10
        while True:
            status, body = get(port=admin, path="/api/live")
            check(status == 200, "/api/live: %d %s" % (status, body))
            live = json.loads(body)
            if (live["queue_depth"] == 0 and live["open_connections"] == 0
                    and live["messages"]["hello"] == INSTALLS) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        check(live["connections_total"] == INSTALLS, "connections: %r" % live)
        check(live["messages"]["hello"] == INSTALLS, "hellos: %r" % live)
        check(live["verdicts"]["true"] == INSTALLS and live["verdicts"]["false"] == 0,
              "verdicts: %r" % live["verdicts"])
        check(live["messages"]["command"] > 0 and live["commits"] > 0, "live: %r" % live)
        check(live["drops"] == 0 and live["queue_depth"] == 0, "live: %r" % live)

        report = server.command("report", "--json")
        check(report.returncode == 0, "report failed: " + report.stderr)
        status, api = get(admin, "/api/report")
        check(status == 200, "/api/report: %d" % status)
        check(api == report.stdout.strip(), "/api/report differs from report --json:\n%s\n%s"
              % (api, report.stdout))
        funnel = json.loads(api)["funnel"]
        check(funnel["confirmed"] == INSTALLS, "funnel: %r" % funnel)
        status, day = get(admin, "/api/funnel")
        check(json.loads(day)["total"]["confirmed"] == INSTALLS, "per day: " + day)
        status, releases = get(admin, "/api/releases")
        check(json.loads(releases)["releases"][0]["confirmed"] == INSTALLS, releases)

        status, metrics = get(admin, "/metrics")
        check(status == 200, "/metrics: %d" % status)
        for line in ("zenk_connections_total %d" % INSTALLS,
                     'zenk_messages_total{kind="hello"} %d' % INSTALLS,
                     'zenk_file_check_verdicts_total{verdict="true"} %d' % INSTALLS,
                     "zenk_writer_drops_total 0", "zenk_connections_open 0"):
            check(line + "\n" in metrics, "metrics lack %r:\n%s" % (line, metrics))
        check(get(admin, "/healthz")[0] == 200 and get(admin, "/readyz")[0] == 200, "probes")
        check(get(admin, "/")[0] == 200, "the page")
    finally:
        rc = server.stop()
    check(rc == 0, "serve ended with %d" % rc)
    check(TOKEN not in open(server.log_path).read(), "the token is in the log")


def case_token(args, folder):
    server, admin, _ = start(args, folder, "0.0.0.0")
    try:
        check(get(admin, "/api/report")[0] == 401, "no token")
        check(get(admin, "/metrics", token="wrong")[0] == 401, "a wrong token")
        check(get(admin, "/api/report", token=TOKEN)[0] == 200, "the token")
    finally:
        rc = server.stop()
    check(rc == 0, "serve ended with %d" % rc)
    check(TOKEN not in open(server.log_path).read(), "the token is in the log")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["loopback", "token"])
    parser.add_argument("--server", required=True)
    parser.add_argument("--loadgen", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="zenk-admin-serve-") as folder:
        try:
            {"loopback": case_loopback, "token": case_token}[args.case](args, folder)
        except Failure as e:
            print("FAILED: %s" % e)
            return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
