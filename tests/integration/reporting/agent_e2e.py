#!/usr/bin/python3
"""The whole agent as a process: fed by its pollers (stub commands, a private bus with a fake
systemd, a veth eth0, inotify, the update-status and event files), reporting to a local HTTPS
endpoint, and stopped by SIGTERM. Runs inside scripts/sandbox.sh (own network namespace)."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

SRC = os.environ["KV_SOURCE_DIR"]
BIN = os.environ["KV_BINARY_DIR"]
FIX = os.path.join(SRC, "tests/fixtures/reporting")
REF = os.path.join(SRC, "tests/unit/secure_storage/token_layout_ref.py")
AGENT = os.path.join(BIN, "reporting/reporting")
TOKEN = "0b6d2f0e-8e54-4c1a-9a3b-55c1f0d7e2a9"
CRYPT_KEY = "3kTMd9x2QfnB7PwYcZr8Lh"
COUNTER = "0123456789abcdeffedcba9876543210"
DB = "/var/lib/kalvor-reporting/device_events.db"
T_NTP = 1700000000

children = []
AGENT_OUT = []  # where the agent's stdout and stderr go, once known


def start(argv, **kw):
    p = subprocess.Popen(argv, **kw)
    children.append(p)
    return p


def stop_all():
    for p in reversed(children):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def wait_for(pred, timeout=30, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def rows():
    if not os.path.exists(DB):
        return []
    con = sqlite3.connect(DB)
    try:
        return con.execute("SELECT rowid, name, module, timestamp, properties FROM events ORDER BY rowid").fetchall()
    finally:
        con.close()


def cursor():
    """How many stored events the endpoint has acknowledged."""
    con = sqlite3.connect(DB)
    try:
        row = con.execute("SELECT value FROM info WHERE key = 'last_sent_event'").fetchone()
        return int(row[0]) if row else 0
    finally:
        con.close()


def main():
    assert os.stat("/kalvor").st_dev != os.stat("/").st_dev, "run inside scripts/sandbox.sh"
    tmp = tempfile.mkdtemp(dir="/run")
    AGENT_OUT.append(os.path.join(tmp, "agent.out"))
    stub = os.path.join(tmp, "bin")
    # Stub commands first on PATH.
    write(os.path.join(stub, "last"), "#!/bin/bash\ncat <<'X'\n"
          "reboot   system boot  6.1.0-13-amd64   2023-11-14T22:13:20+00:00   still running\n"
          "shutdown system down  6.1.0-13-amd64   2023-11-14T22:10:00+00:00 - 2023-11-14T22:13:20+00:00 (00:03)\n"
          "X\n", 0o755)
    write(os.path.join(stub, "df"), "#!/bin/bash\nprintf 'Filesystem\\n/dev/vda1\\n'\n", 0o755)
    # ntpq: a baseline first, then the clock 90 s ahead of its expected advance with a new reftime.
    write(os.path.join(stub, "ntpq"), f"""#!/bin/bash
n=$(( $(cat {tmp}/ntpq.count 2>/dev/null || echo 0) + 1 )); echo $n > {tmp}/ntpq.count
ref={T_NTP}; clock=$(( {T_NTP} + 500 + n - 1 ))
if [ $n -ge 2 ]; then ref=$(( {T_NTP} + 50 )); clock=$(( clock + 90 )); fi
printf 'associd=0 status=0615 leap_none,\\nreftime=%x.00000000  Tue,\\nclock=%x.00000000  Tue,\\n' $(( ref + 2208988800 )) $(( clock + 2208988800 ))
""", 0o755)

    # Shared secrets settings, crypt key and the appliance's configuration database.
    write("/etc/kalvor/crypto.conf", "[crypto]\nfallback_key = " + "ab" * 32 +
          "\nenc_label = xqz\nauth_label = vwpk\ncounter_block = " + COUNTER +
          "\nkeyring_iv = 000102030405060708090a0b0c0d0e0f\n", 0o600)
    write("/kalvor/.conf/.local_uuid", CRYPT_KEY, 0o600)
    blob = bytes.fromhex(subprocess.check_output(
        ["/usr/bin/python3", REF, "encrypt", CRYPT_KEY.encode().hex(), "xqz", "vwpk", COUNTER,
         TOKEN.encode().hex()]).decode().strip())
    con = sqlite3.connect("/kalvor/.conf/config.db")
    con.execute("CREATE TABLE configuration (client_id TEXT, url TEXT, access_token BLOB, user TEXT)")
    con.execute("INSERT INTO configuration VALUES (?, ?, ?, ?)",
                ("dev-e2e", "https://cloud.example.test", blob, "appliance@tenant"))
    con.commit()
    con.close()
    # Every event counts as new: the cursor starts at 0.
    os.makedirs(os.path.dirname(DB), exist_ok=True)
    con = sqlite3.connect(DB)
    con.execute("CREATE TABLE IF NOT EXISTS info (key TEXT NOT NULL PRIMARY KEY, value TEXT)")
    con.execute("INSERT INTO info VALUES ('last_sent_event', '0')")
    con.commit()
    con.close()
    write("/etc/kalvor/reporting.yaml", "db:\n  events: " + DB + "\nreport:\n  interval: 2\npoll:\n"
          "  services: [kalvor.service, orchestrator.service]\n  interval: 1\n  ntp_threshold: 60\n"
          "log:\n  level: Debug\n")

    # HTTPS endpoint with a CA trusted inside the sandbox, reached by the tenant's host name.
    certs = os.path.join(tmp, "certs")
    subprocess.run(["bash", os.path.join(FIX, "make_test_ca.sh"), certs, "--trust", "tenant.example.test"], check=True)
    with open("/etc/hosts", "a") as f:
        f.write("127.0.0.1 tenant.example.test\n")
    reqlog = os.path.join(tmp, "requests.jsonl")
    start(["/usr/bin/python3", os.path.join(FIX, "https_sink.py"), certs + "/server.crt", certs + "/server.key",
           "443", reqlog, os.path.join(tmp, "status"), os.path.join(tmp, "https.ready"), os.path.join(tmp, "hold")])
    wait_for(lambda: os.path.exists(os.path.join(tmp, "https.ready")), what="https endpoint")

    # Private system bus with a fake systemd.
    bus = "unix:path=" + tmp + "/bus"
    start(["dbus-daemon", "--nofork", "--config-file=" + os.path.join(FIX, "test_bus.conf"), "--address=" + bus],
          stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(tmp + "/bus"), what="bus")
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus)
    start(["/usr/bin/python3", os.path.join(FIX, "fake_systemd.py"), tmp + "/systemd.ready", "kalvor.service",
           "orchestrator.service"], env=env)
    wait_for(lambda: os.path.exists(tmp + "/systemd.ready"), what="fake systemd")

    sh("ip link add eth0 type veth peer name eth0p && ip link set eth0 up && ip addr add 192.0.2.20/24 dev eth0")
    os.makedirs("/kalvor/.core")
    os.makedirs("/kalvor/.reporting")
    # Left from before the start: neither may stall the event-file poller or leak into the log.
    os.mkfifo("/kalvor/.reporting/0000.fifo")
    write(os.path.join(tmp, "secret"), "root:$6$E2ESECRETHASH:19000::::::\n", 0o600)
    os.symlink(os.path.join(tmp, "secret"), "/kalvor/.reporting/0000.link")

    agent_env = dict(env, PATH=stub + ":" + os.environ["PATH"], LANG="de_DE.UTF-8")
    out = open(os.path.join(tmp, "agent.out"), "w")
    agent = start([AGENT], env=agent_env, stdout=out, stderr=subprocess.STDOUT)
    wait_for(lambda: "Start real-time polling" in open(os.path.join(tmp, "agent.out")).read(), what="agent start")
    time.sleep(0.5)

    now = int(time.time())
    subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.systemd1",
                    "/org/freedesktop/systemd1", "test.kalvor.Control.SetState", "string:kalvor.service",
                    "string:failed", "uint64:%d" % ((now + 5) * 1000000)], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    write("/orchestrator/.update_status.json",
          json.dumps({"status": "installed", "version": "3.2.1", "component": "zrt", "timestamp": now + 100}))
    write("/kalvor/.core/core.smbd.4242", "dump")
    write("/kalvor/.reporting/0001.json", json.dumps(
        {"module": "sync", "event": "events_dropped", "event_datetime": 1700000500, "properties": {"count": "7"}}))
    write("/kalvor/.reporting/0002.json", json.dumps(
        {"module": "sync", "event": "bad", "event_datetime": 1700000501, "foo": "bar"}))

    expected = {("system_boot", "system"), ("system_shutdown", "system"), ("state_changed", "kalvor.service"),
                ("installed", "zrt"), ("core_dump_found", "system"), ("ip_address_changed", "system"),
                ("ntp_time_change", "system"), ("events_dropped", "sync")}
    wait_for(lambda: expected <= {(r[1], r[2]) for r in rows()}, timeout=40, what="all events stored")

    def sent():
        if not os.path.exists(reqlog):
            return []
        with open(reqlog) as f:
            return [json.loads(line) for line in f]

    # Reported means acknowledged: the cursor moves only once the endpoint has answered.
    wait_for(lambda: cursor() == len(rows()), timeout=30, what="all events reported")
    agent.send_signal(signal.SIGTERM)
    rc = agent.wait(20)
    out.close()
    assert rc == 0, "agent exit status %d" % rc

    stored = rows()
    by_name = {r[1]: r for r in stored}
    assert len(stored) == len(expected), [r[1:3] for r in stored]
    assert "bad" not in by_name
    assert not os.listdir("/kalvor/.reporting"), "event files are deleted"
    props = {r[1]: json.loads(r[4]) for r in stored}
    assert by_name["system_boot"][3] == 1700000000 and props["system_boot"]["boot_partition"] == "/dev/vda1"
    assert by_name["system_shutdown"][3] == 1699999800
    assert by_name["state_changed"][3] == now + 5 and props["state_changed"]["state"] == "failed"
    assert props["installed"]["version"] == "3.2.1" and by_name["installed"][3] == now + 100
    assert props["core_dump_found"]["file"] == "/kalvor/.core/core.smbd.4242"
    assert props["ip_address_changed"]["ip"] == "192.0.2.20"
    assert props["ntp_time_change"]["time_shift"] == "90" and by_name["ntp_time_change"][3] == T_NTP
    assert props["events_dropped"]["count"] == "7"
    for p in props.values():
        assert {"os_version", "os_long_version", "client_version"} <= set(p), p

    reqs = sent()
    reported = [e for r in reqs for e in json.loads(r["body"])["events"]]
    assert [(e["event"], e["module"]) for e in reported] == [(r[1], r[2]) for r in stored], reported
    for r in reqs:
        h = dict(r["headers"])
        assert r["path"] == "/rest/public/1.0/device/dev-e2e/events"
        assert h["Authorization"] == "OAUTH oauth_token=%s,oauth_version=2.0" % TOKEN
        assert "; de_DE; " in h["User-Agent"], h["User-Agent"]
    con = sqlite3.connect(DB)
    ip = con.execute("SELECT value FROM info WHERE key = 'ip'").fetchone()[0]
    con.close()
    assert cursor() == len(stored)
    assert ip == "192.0.2.20"

    log = open("/var/log/kalvor_reporting.log").read()
    stdout = open(os.path.join(tmp, "agent.out")).read()
    for text in (log, stdout):
        assert "terminated signal received. Stopping..." in text
        assert "level=info msg=Stopped." in text
        assert TOKEN not in text, "the token never reaches the log"
        assert "Authorization:[***]" in text
        assert "E2ESECRETHASH" not in text and "root:" not in text
        assert "Removing event file /kalvor/.reporting/0000.fifo: not a regular file (fifo)" in text

    # Stopped while the endpoint has not answered yet: the agent leaves at once and cleanly, and
    # the events of that request are sent again by the next start.
    write(os.path.join(tmp, "hold"), "")
    write("/kalvor/.reporting/0003.json", json.dumps(
        {"module": "sync", "event": "events_dropped", "event_datetime": 1700000600, "properties": {"count": "3"}}))
    before = cursor()
    held_out = os.path.join(tmp, "agent-held.out")
    with open(held_out, "w") as f:
        agent = start([AGENT], env=agent_env, stdout=f, stderr=subprocess.STDOUT)
    AGENT_OUT.append(held_out)
    wait_for(lambda: any("2023-11-14T22:23:20Z" in r["body"] for r in sent()), timeout=30,
             what="the request of the new event")
    t0 = time.time()
    agent.send_signal(signal.SIGTERM)
    rc = agent.wait(20)
    assert rc == 0, "agent stopped during a request: exit status %d" % rc
    assert time.time() - t0 < 10, "the stop waited for the endpoint"
    assert cursor() == before, "an unanswered request counts as not sent"

    os.unlink(os.path.join(tmp, "hold"))
    again_out = os.path.join(tmp, "agent-again.out")
    with open(again_out, "w") as f:
        agent = start([AGENT], env=agent_env, stdout=f, stderr=subprocess.STDOUT)
    AGENT_OUT.append(again_out)
    wait_for(lambda: cursor() == len(rows()) and cursor() > before, timeout=30, what="the held events sent again")
    agent.send_signal(signal.SIGTERM)
    assert agent.wait(20) == 0
    resent = [r for r in sent() if "2023-11-14T22:23:20Z" in r["body"]]
    assert len(resent) == 2, "sent once unanswered, once answered: %d" % len(resent)
    for path in (held_out, again_out):
        assert TOKEN not in open(path).read()
    print("agent_e2e: 1 passed, 0 failed")


try:
    main()
except Exception:
    stop_all()
    # The agent's own output holds what its log cannot: sanitizer reports and crashes.
    for f in ("/var/log/kalvor_reporting.log", *AGENT_OUT):
        if os.path.exists(f):
            sys.stderr.write("--- %s ---\n%s\n" % (f, open(f).read()[-6000:]))
    raise
finally:
    stop_all()
    subprocess.run("ip link del eth0 2>/dev/null", shell=True)
