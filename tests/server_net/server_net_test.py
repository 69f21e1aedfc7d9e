#!/usr/bin/env python3
"""zenk-server serve as a real process on loopback, case by case.

Each case starts the server on a free port with a configuration of its own in a temporary
folder, drives it with zenk-loadgen (whole install dialogues, or held sessions) or with raw
sockets, and reads back the server's JSON log and its SQLite database. Exit 0 is a pass, 1 a
failure, 77 a case that cannot run here (the disk cases need root to mount a file system).
"""
import argparse
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_rig import DB_FILE, RUNNING, Failure, Server, check, loadgen, wait_for  # noqa: E402

SKIP = 77
# The installer's hello: framing 1, cipher family 2, constant 1, client type 296, 2.4.5, tail 0.
HELLO = bytes([0, 1, 0, 2, 0, 1, 0x01, 0x28, 2, 4, 5, 0, 0, 0, 0])
OTHER_MD5 = "ffffffffffffffffffffffffffffffff"
# The queue limit of the disk cases: a burst of installs fills it, and then drops.
HELD = 300


def frame(payload):
    return len(payload).to_bytes(2, "big") + payload


def base_config(data_dir, **overrides):
    config = {
        "listen": "127.0.0.1:0",
        "data_dir": data_dir,
        "settings": {"stat.user.action": "user_action", "probe": "first"},
        "io_threads": 2,
        "commit_interval_ms": 50,
    }
    config.update(overrides)
    return config


def add_sent(total, report):
    """Sums what several loadgen runs sent."""
    sent, received = report["sent"], report["received"]
    total["hellos"] = total.get("hellos", 0) + sent["hellos"]
    for code, n in sent["commandCodes"].items():
        total.setdefault("codes", {})[int(code)] = total.get("codes", {}).get(int(code), 0) + n
    for key in ("entries", "count", "totalMs", "failures"):
        total[key] = total.get(key, 0) + sent["timings"][key]
    for verdict in ("confirmed", "rejected"):
        total[verdict] = total.get(verdict, 0) + received["checks"][verdict]
    return total


def db_sums(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    try:
        one = lambda sql: db.execute(sql).fetchone()
        entries, count, total, failures = one(
            "SELECT COUNT(*), COALESCE(SUM(count),0), COALESCE(SUM(total_ms),0),"
            " COALESCE(SUM(failures),0) FROM timings")
        return {
            "hellos": one("SELECT COUNT(*) FROM sessions")[0],
            "unclosed": one("SELECT COUNT(*) FROM sessions WHERE closed_ms IS NULL")[0],
            "codes": dict(db.execute("SELECT code, COUNT(*) FROM commands GROUP BY code")),
            "confirmed": one("SELECT COUNT(*) FROM file_checks WHERE confirmed = 1")[0],
            "rejected": one("SELECT COUNT(*) FROM file_checks WHERE confirmed = 0")[0],
            "entries": entries, "count": count, "totalMs": total, "failures": failures,
            "undecodable": one("SELECT COUNT(*) FROM undecodable")[0],
        }
    finally:
        db.close()


def integrity(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


def closed_within(sock, seconds):
    """Whether the server ends the connection within the time (anything it sends is read)."""
    sock.settimeout(0.05)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            data = sock.recv(65536)
            if not data:
                return True
        except socket.timeout:
            continue
        except ConnectionResetError:
            return True
    return False


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=5)


def publish(server, folder, content):
    path = os.path.join(folder, "zenk_setup.exe")
    with open(path, "wb") as f:
        f.write(content)
    run = server.command("release", "add", path)
    check(run.returncode == 0, "release add failed: " + run.stderr)
    import hashlib
    return hashlib.md5(content).hexdigest()


# --- cases -------------------------------------------------------------------------------


def case_sums(args, folder):
    """What many clients sent equals what the store holds, across a SIGTERM and a restart."""
    data = os.path.join(folder, "data")
    server = Server(args.server, folder, base_config(data))
    md5 = publish(server, folder, b"the setup program\n" * 100)
    server.start()
    sent = {}
    for installs, hash_ in ((1500, md5), (1000, OTHER_MD5)):
        if server.proc is None:
            server.start()
        rc, report = loadgen(args, server.port, "--installs", installs, "--concurrency", 40,
                             "--threads", 2, "--md5", hash_, "--time-limit", 60)
        check(rc == 0 and report["installsDone"] == installs,
              "loadgen did not complete: %s" % json.dumps(report)[:600])
        add_sent(sent, report)
        check(server.stop() == 0, "SIGTERM did not end the server with 0: " + server.log_tail())
    stored = db_sums(server.db_path(data))
    for key in ("hellos", "codes", "confirmed", "rejected", "entries", "count", "totalMs",
                "failures"):
        check(stored[key] == sent[key], "%s: stored %r, sent %r" % (key, stored[key], sent[key]))
    check(stored["unclosed"] == 0, "%d sessions have no close" % stored["unclosed"])
    check(sent["confirmed"] == 1500 and sent["rejected"] == 1000, "verdicts: %r" % sent)
    report = server.command("report", "--json")
    check(report.returncode == 0, "report failed: " + report.stderr)
    sums = json.loads(report.stdout)
    check(sums.get("sessions") == sent["hellos"], "report sessions %r" % sums.get("sessions"))


def case_kill9(args, folder):
    """kill -9 under load, again and again: the database opens intact every time."""
    data = os.path.join(folder, "data")
    server = Server(args.server, folder, base_config(data))
    path = server.db_path(data)
    rows = 0
    for round_ in range(4):
        server.start()
        gen = subprocess.Popen([args.loadgen, "--port", str(server.port), "--installs", "1000000",
                                "--concurrency", "40", "--time-limit", "20"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        # Killed in mid-stream, once this round has committed a good many sessions.
        wait_for(lambda: db_sums(path)["hellos"] > rows + 200,
                 "sessions stored under load (round %d)" % round_)
        server.kill9()
        gen.send_signal(signal.SIGINT)  # ends the run and prints what was done
        out, _ = gen.communicate(timeout=60)
        done = json.loads(out)["installsDone"]
        check(done > 0, "round %d: no install finished before the kill" % round_)
        check(integrity(path) == "ok", "round %d: integrity_check: %s" % (round_, integrity(path)))
        now = db_sums(path)["hellos"]
        check(now > rows, "round %d: no session stored (%d before, %d now)" % (round_, rows, now))
        rows = now
    # What was answered and committed before a kill is all there after it.
    server.start()
    before = db_sums(path)
    rc, report = loadgen(args, server.port, "--installs", 300, "--concurrency", 20)
    check(rc == 0, "loadgen before the last kill")
    stored = lambda: sum(db_sums(path)[v] - before[v] for v in ("confirmed", "rejected"))
    wait_for(lambda: stored() == 300, "300 answered file checks stored", lambda: str(stored()))
    # What was committed stays committed through a kill -9.
    server.kill9()
    check(stored() == 300, "after kill -9, %d of 300 answered file checks are stored" % stored())
    check(integrity(server.db_path(data)) == "ok", "integrity after the last kill")
    server.start()
    check(server.stop() == 0, "the server did not stop cleanly after the kills")


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path],
                          capture_output=True).returncode == 0


def umount(path):
    subprocess.run(["umount", "-l", path], capture_output=True)


def fill(path):
    """Fills the file system that holds path; returns the filler's name."""
    filler = os.path.join(path, "filler")
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    return filler


def expect_degraded(args, server, installs, md5, what):
    """Verdicts still come (from the releases in memory) while the store refuses writes; drops
    are counted and said."""
    rc, report = loadgen(args, server.port, "--installs", installs, "--concurrency", 20,
                         "--md5", md5, "--time-limit", 30)
    checks = report["received"]["checks"]
    check(report["installsDone"] == installs and checks["confirmed"] == installs,
          "%s: verdicts not answered: %s" % (what, json.dumps(report)[:600]))
    dropped = server.wait_line(lambda l: "dropped" in l.get("msg", "") and l.get("dropped", 0) > 0,
                               "the drops (" + what + ")", timeout=5)
    check(dropped["level"] in ("warn", "error"), "drops said at level %r" % dropped["level"])
    return dropped


def expect_held_in_report(server, before):
    """The sessions held while the store refused writes are in the report once it writes."""
    run = server.command("report", "--json")
    check(run.returncode == 0, "report failed: " + run.stderr)
    sessions = json.loads(run.stdout).get("sessions", 0)
    check(sessions > before, "the report has %d sessions, %d before the fault" % (sessions, before))


def case_full_disk(args, folder):
    """A full disk: verdicts still answered, events held up to the queue limit, drops said."""
    if os.geteuid() != 0:
        print("skipped: mounting a small file system needs root")
        return SKIP
    data = os.path.join(folder, "data")
    if not mount_tmpfs(data, "4m"):
        print("skipped: cannot mount a tmpfs here")
        return SKIP
    try:
        server = Server(args.server, folder, base_config(data, queue_limit=HELD))
        md5 = publish(server, folder, b"setup\n" * 1000)
        server.start()
        filler = fill(data)
        dropped = expect_degraded(args, server, 400, md5, "full disk")
        # Said at most once a second, not once an event.
        drops = [l for l in server.lines() if "dropped" in l.get("msg", "")]
        check(len(drops) <= 4, "%d drop lines for one short run" % len(drops))
        failing = [l for l in server.lines() if l.get("level") in ("warn", "error")
                   and l is not dropped and "dropped" not in l.get("msg", "")]
        check(failing, "the store's failure was not said: " + server.log_tail())
        os.remove(filler)
        # Room again: the server writes what it held without a restart.
        server.wait_line(lambda l: l.get("msg") == "store writes again",
                         "the writes after the disk had room again", timeout=10)
        expect_held_in_report(server, 0)
        check(server.stop() == 0, "the stop after the disk came back: " + server.log_tail())
        stopped = server.wait_line(lambda l: l.get("msg") == "stopped", "the stop")
        check(stopped["events_written"] >= HELD and stopped["events_dropped"] > 0,
              "written and dropped after a full disk: %r" % stopped)
        check(integrity(server.db_path(data)) == "ok", "integrity after a full disk")
        print("dropped", stopped["events_dropped"], "written", stopped["events_written"])
    finally:
        umount(data)


def read_only_data_dir(args, folder, crashed):
    """A read-only data_dir: the server starts and answers, holds and drops events, says so,
    and writes what it still holds once the folder is writable again, without a restart."""
    data = os.path.join(folder, "data")
    server = Server(args.server, folder, base_config(data, queue_limit=HELD))
    md5 = publish(server, folder, b"setup\n" * 1000)
    server.start()
    before = 20  # sessions stored before the fault
    rc, _ = loadgen(args, server.port, "--installs", before, "--concurrency", 4)
    check(rc == 0, "first run")
    if crashed:
        # As after a crash: the write-ahead log and its index stay beside the database.
        server.kill9()
        check(os.path.exists(server.db_path(data) + "-shm"), "no WAL index after kill -9")
    else:
        check(server.stop() == 0, "first stop")
        # A clean stop removes the log and its index. (Nothing reads the database before the
        # fault: a reader would leave both behind.)
        check(os.listdir(data) == [DB_FILE], "files left after a clean stop: %r" % os.listdir(data))
    bound = False
    if os.geteuid() == 0:
        bound = subprocess.run(["mount", "--bind", data, data]).returncode == 0
        if not bound or subprocess.run(["mount", "-o", "remount,ro,bind", data]).returncode != 0:
            umount(data)
            print("skipped: cannot make a read-only bind mount here")
            return SKIP
    else:
        for name in os.listdir(data):
            os.chmod(os.path.join(data, name), 0o444)
        os.chmod(data, 0o555)
    try:
        server.start()
        start = server.wait_line(lambda l: "not writable" in l.get("msg", ""),
                                 "the read-only start")
        # Without a WAL index beside it the file is read as it stands, and that is said.
        unchanging = start.get("reading") == "as an unchanging file"
        check(unchanging != crashed, "the read-only start: %r" % start)
        expect_degraded(args, server, 400, md5, "read-only data_dir")
        server.wait_line(lambda l: l.get("level") == "error" and "cannot write" in l.get("msg", ""),
                         "the store's failure")
    finally:
        if bound:
            umount(data)
        else:
            os.chmod(data, 0o755)
            for name in os.listdir(data):
                os.chmod(os.path.join(data, name), 0o644)
    # Writable again: the server finds out by itself, and writes all it held.
    again = server.wait_line(lambda l: l.get("msg") == "store writes again",
                             "the writes after the folder came back", timeout=10)
    check(again["written"] == HELD, "written once writable: %r, held %d" % (again, HELD))
    expect_held_in_report(server, before)
    check(server.stop() == 0, "stop after the folder came back: " + server.log_tail())
    check(integrity(server.db_path(data)) == "ok", "integrity after read-only")
    stopped = server.wait_line(lambda l: l.get("msg") == "stopped", "the stop")
    check(stopped["events_written"] == HELD and stopped["events_dropped"] > 0,
          "written and dropped after read-only: %r" % stopped)


def case_read_only(args, folder):
    return read_only_data_dir(args, folder, crashed=False)


def case_read_only_crash(args, folder):
    return read_only_data_dir(args, folder, crashed=True)


def case_bad_input(args, folder):
    """Garbage, oversized frames, no hello, silence: each connection ends, the server serves on."""
    data = os.path.join(folder, "data")
    server = Server(args.server, folder,
                    base_config(data, hello_timeout_ms=400, idle_timeout_ms=700))
    server.start()
    rnd = random.Random(7)
    garbage = bytes(rnd.randrange(256) for _ in range(64))
    # (what, bytes to send, closed by the server within (lo, hi) seconds or None = stays open)
    cases = [
        ("no hello", b"", (0.3, 2.5)),
        ("hello then silence", frame(HELLO), (0.6, 3.0)),
        ("oversized frame before hello", bytes([0xEA, 0x61]) + b"x" * 100, (0.0, 1.0)),
        ("oversized frame after hello", frame(HELLO) + bytes([0xFF, 0xFF]), (0.0, 1.0)),
        ("garbage as hello", frame(garbage), (0.0, 1.0)),
        ("unframed garbage", garbage, (0.0, 2.5)),
        ("garbage in the session", frame(HELLO) + frame(garbage), None),
    ]
    for what, data_, window in cases:
        sock = connect(server.port)
        started = time.monotonic()
        sock.sendall(data_)
        if window is None:
            check(not closed_within(sock, 0.3), what + ": the session was ended")
        else:
            lo, hi = window
            check(closed_within(sock, hi), what + ": not closed within %.1f s" % hi)
            took = time.monotonic() - started
            check(took >= lo, what + ": closed after %.2f s, before %.1f s" % (took, lo))
        sock.close()
    rc, report = loadgen(args, server.port, "--installs", 50, "--concurrency", 10)
    check(rc == 0, "the server does not serve after bad input: %s" % json.dumps(report)[:400])
    check(server.stop() == 0, "stop")
    stored = db_sums(server.db_path(data))
    check(stored["undecodable"] >= 1, "the garbage message was not recorded as undecodable")
    # The codec's texts about it are log lines; standard output stays empty.
    check(any(l.get("msg") == "codec diagnostic" for l in server.lines()),
          "the codec's diagnostic is not in the log")
    with open(server.log_path + ".stdout", "rb") as f:
        printed = f.read()
    check(printed == b"", "serve wrote to standard output: %r" % printed[:200])
    check(stored["unclosed"] == 0, "sessions without a close: %d" % stored["unclosed"])


def settings_seen(args, port):
    rc, report = loadgen(args, port, "--installs", 1, "--concurrency", 1)
    check(rc == 0, "loadgen: %s" % json.dumps(report)[:400])
    return dict(report["received"]["lastSettings"])


def case_reload(args, folder):
    """SIGHUP: the next connection gets the new settings; a bad file is refused, the old stays."""
    data = os.path.join(folder, "data")
    config = base_config(data)
    server = Server(args.server, folder, config)
    server.start()
    check(settings_seen(args, server.port).get("probe") == "first", "settings at start")

    config["settings"]["probe"] = "second"
    server.write_config(config)
    server.send(signal.SIGHUP)
    server.wait_line(lambda l: l.get("msg") == "configuration reloaded", "the reload")
    check(settings_seen(args, server.port).get("probe") == "second", "settings after SIGHUP")

    for broken, fault in (('{"listen": 5, "data_dir": "x"}', "listen"),
                          ('{"data_dir": "x", "settings": {"probe": ', "")):
        server.write_config(broken)
        server.send(signal.SIGHUP)
        line = server.wait_line(lambda l: "refused" in l.get("msg", ""), "the refusal")
        check(line["level"] == "error", "refusal at level %r" % line["level"])
        check(server.config_path in line.get("error", ""), "the fault does not name the file: %r" % line)
        check(fault in line.get("error", ""), "the fault does not name %r: %r" % (fault, line))
        check(settings_seen(args, server.port).get("probe") == "second",
              "a broken file changed the settings")
        server.mark = os.path.getsize(server.log_path)
    check(server.stop() == 0, "stop")


def case_release_commands(args, folder):
    """Releases published and revoked beside a running serve are in force without a reload."""
    # The store reads the releases' fingerprint four times a second; the bound leaves room for a
    # loaded machine and the sanitizer trees.
    bound_s = 2.0
    data = os.path.join(folder, "data")
    server = Server(args.server, folder, base_config(data))
    server.start()

    def verdicts():
        rc, report = loadgen(args, server.port, "--installs", 1, "--concurrency", 1, "--md5", md5)
        check(rc == 0, "loadgen: %s" % json.dumps(report)[:400])
        return report["received"]["checks"]

    md5 = publish(server, folder, b"a release published while serve runs\n")
    added = time.monotonic()
    while verdicts()["confirmed"] != 1:
        check(time.monotonic() - added < bound_s, "the new release was not confirmed in time")
    release_id = json.loads(server.command("release", "list", "--json").stdout)[0]["id"]
    run = server.command("release", "revoke", str(release_id))
    check(run.returncode == 0, "release revoke failed: " + run.stderr)
    revoked = time.monotonic()
    while verdicts()["rejected"] != 1:
        check(time.monotonic() - revoked < bound_s, "the revoked release was still confirmed")
    check(server.stop() == 0, "stop")


def case_max_connections(args, folder):
    """Beyond max_connections new connections are accepted and closed at once, and counted."""
    data = os.path.join(folder, "data")
    server = Server(args.server, folder, base_config(data, max_connections=4))
    server.start()
    held = subprocess.Popen([args.loadgen, "--port", str(server.port), "--hold", "4",
                             "--hold-seconds", "3", "--concurrency", "4"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = held.stderr.readline()
    check('"held":4' in line, "loadgen did not hold 4 sessions: %r" % line)
    for i in range(3):
        sock = connect(server.port)
        check(closed_within(sock, 1.0), "connection %d over the cap was not closed at once" % i)
        sock.close()
    refused = server.wait_line(lambda l: l.get("refused", 0) >= 3, "the refused count")
    check(refused["level"] == "warn", "refusals said at %r" % refused["level"])
    out, _ = held.communicate(timeout=30)
    check(held.returncode == 0, "the held sessions were disturbed: " + out)
    # The server records a session's close once it has given its place back: when all four
    # closes are stored, the four places are free again.
    path = server.db_path(data)
    closed = lambda sums: sums["hellos"] == 4 and sums["unclosed"] == 0
    wait_for(lambda: closed(db_sums(path)), "the held sessions' closes",
             lambda: "%r; the log ends:\n%s" % (db_sums(path), server.log_tail()))
    rc, report = loadgen(args, server.port, "--installs", 20, "--concurrency", 3)
    check(rc == 0, "no room after the held sessions left: %s" % json.dumps(report)[:400])
    check(server.stop() == 0, "stop")


def case_startup(args, folder):
    """Exit codes and reasons at start, and SIGINT as a clean stop."""
    data = os.path.join(folder, "data")
    server = Server(args.server, folder, base_config(data))
    server.start()
    taken = server.port

    def serve(config):
        path = os.path.join(folder, "other.json")
        with open(path, "w") as f:
            f.write(config if isinstance(config, str) else json.dumps(config))
        run = subprocess.run([args.server, "serve", "--config", path], capture_output=True,
                             text=True, timeout=30)
        lines = [json.loads(l) for l in run.stderr.splitlines() if l.startswith("{")]
        return run.returncode, lines

    afile = os.path.join(folder, "a-file")
    open(afile, "w").close()
    # (what, configuration, exit code, a text the error line must hold)
    cases = [
        ("broken JSON", '{"listen": ', 2, "other.json"),
        ("bad key", {"listen": "nowhere", "data_dir": data}, 2, "listen"),
        ("port taken", base_config(os.path.join(folder, "d2"), listen="127.0.0.1:%d" % taken),
         1, str(taken)),
        ("store cannot open", base_config(os.path.join(afile, "sub")), 1, "a-file"),
    ]
    for what, config, code, text in cases:
        rc, lines = serve(config)
        check(rc == code, "%s: exit %r, not %d: %r" % (what, rc, code, lines))
        errors = [l for l in lines if l.get("level") == "error"]
        check(errors and text in json.dumps(errors), "%s: no error naming %r: %r" % (what, text, lines))
    check(server.stop(signal.SIGINT) == 0, "SIGINT did not stop the server with 0")
    server.wait_line(lambda l: l.get("msg") == "stopped", "the stop")


CASES = {
    "startup": case_startup,
    "sums": case_sums,
    "kill9": case_kill9,
    "full_disk": case_full_disk,
    "read_only": case_read_only,
    "read_only_crash": case_read_only_crash,
    "bad_input": case_bad_input,
    "reload": case_reload,
    "max_connections": case_max_connections,
    "release_commands": case_release_commands,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--server", required=True)
    parser.add_argument("--loadgen", required=True)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="zenk-server-net-")
    try:
        rc = CASES[args.case](args, folder)
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        for server in RUNNING:
            if server.proc is not None:
                server.proc.kill()
                server.proc.wait()
        subprocess.run(["rm", "-rf", folder])
    print("PASS" if rc is None else "SKIP")
    return SKIP if rc == SKIP else 0


if __name__ == "__main__":
    sys.exit(main())
