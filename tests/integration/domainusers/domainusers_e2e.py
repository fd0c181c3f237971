#!/usr/bin/python3
"""domainusers end to end: look-ups through the real name service (the files source, reading the
sandbox's own /etc/passwd), the markers under /kalvor/.conf, the result file, the error file and
the partner-box layout.

Runs inside scripts/sandbox.sh --tmpfs /tmp (private /etc, /kalvor and /tmp).
usage: domainusers_e2e.py DOMAINUSERS_BINARY
"""
import errno
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import traceback

BINARY = os.path.abspath(sys.argv[1])
RESULT = "/tmp/domain_users_info"
INPUT = "/tmp/users.json"
USERS = {
    "kvalice": (41001, 41000, "Alice", "/home/kvalice", "/bin/bash"),
    "kvbob": (41002, 41000, "Bob, Room 2", "/home/kvbob", "/bin/sh"),
    "kvjosé": (41003, 41000, "José Ærø", "/home/kvjose", "/bin/false"),
}


def add_passwd_entries():
    with open("/etc/passwd", "a", encoding="utf-8") as f:
        for name, (uid, gid, gecos, home, shell) in USERS.items():
            f.write(f"{name}:x:{uid}:{gid}:{gecos}:{home}:{shell}\n")


def expected(name):
    uid, gid, gecos, home, shell = USERS[name]
    return [name, "x", uid, gid, gecos, home, shell]


def reset(root="/kalvor", setup=False, ignore=False, db=False):
    for path in (RESULT, "/etc/frontview"):
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
    shutil.rmtree("/tmp/partner", ignore_errors=True)
    for entry in os.listdir("/kalvor"):
        shutil.rmtree(os.path.join("/kalvor", entry))
    os.makedirs(root + "/.conf", exist_ok=True)
    if setup:
        open(root + "/.conf/.setup_complete", "w").close()
    if ignore:
        open(root + "/.conf/.ignore_errors", "w").close()
    if db:
        con = sqlite3.connect(root + "/.conf/web_mapping.db")
        con.execute("CREATE TABLE mapping (local_name TEXT)")
        con.execute("INSERT INTO mapping VALUES ('kvalice')")
        con.commit()
        con.close()


def run(names=None, args=None):
    if args is None:
        with open(INPUT, "w", encoding="utf-8") as f:
            json.dump(names, f)
        args = [INPUT]
    p = subprocess.run([BINARY] + args, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def result_text():
    with open(RESULT, "rb") as f:
        return f.read().decode("ascii")  # non-ASCII must be escaped


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def test_usage_and_bad_input():
    reset()
    for args in ([], [""]):
        status, out = run(args=args)
        check(status == 1, f"status {status} for {args}")
        check(out == "domainusers: No input file specified\n", out)
    for text in ("{\"a\": 1}", "[\"kvalice\", 3]", "not json"):
        with open(INPUT, "w") as f:
            f.write(text)
        status, out = run(args=[INPUT])
        check(status == 1, out)
        check("domainusers: Error retrieving domain users info - " in out, out)
        check(out.endswith("domainusers exit status 1"), out)
    status, out = run(args=["/tmp/missing.json"])
    check(status == 1 and "Error retrieving domain users info - " in out, out)


def test_empty_list():
    reset(setup=True)
    status, out = run([])
    check(status == 0, out)
    check(result_text() == "[]", result_text())
    check(out == "Detected DV VM.\ndomainusers: Read 0 users\ndomainusers: Completed\ndomainusers exit status 0", out)
    check(not os.path.exists("/kalvor/.log"), "error file written without errors")


def test_all_found_non_ascii_escaped():
    reset(setup=True)
    status, out = run(["kvalice", "kvjosé", "kvbob"])
    check(status == 0, out)
    text = result_text()
    check("kvjos\\u00e9" in text and "Jos\\u00e9 \\u00c6r\\u00f8" in text, text)
    check(text.count(",\n[") == 2, text)
    check(json.loads(text) == [expected("kvalice"), expected("kvjosé"), expected("kvbob")], text)
    check("domainusers: Read 3 users\ndomainusers: Wrote user info batch #0\ndomainusers: Completed\n" in out, out)
    check(out.count("Wrote user info batch") == 1, out)


def test_fresh_install_leaves_missing_out():
    reset(setup=False)
    status, out = run(["kvalice", "nosuchkv1", "kvbob", "nosuchkv2"])
    check(status == 0, out)
    check(json.loads(result_text()) == [expected("kvalice"), expected("kvbob")], result_text())
    err = "/kalvor/.log/domain_users_fetching_errors.log"
    check("domainusers: Got 1 errors. Not proceeding with remaining users unless this is a fresh install. "
          f"Please check {err}\n" in out, out)
    check(out.count("Got ") == 1, out)
    check(f"domainusers: Total error count=2. Please check {err}\n" in out, out)
    with open(err) as f:
        lines = f.read().splitlines()
    check(len(lines) == 2, lines)
    for line, name in zip(lines, ("nosuchkv1", "nosuchkv2")):
        check(line.startswith("domainusers 20") and f": Error querying info for user {name}: " in line, line)
        check(line.endswith(" .Will continue for fresh install/ignore errors and abort for existing install."), line)


def test_set_up_stops_with_eusers():
    reset(setup=True, db=True)
    status, out = run(["kvalice", "kvbob", "nosuchkv", "kvjosé"])
    check(status == errno.EUSERS, f"status {status}: {out}")
    # A valid array of what was written before the stop.
    check(json.loads(result_text()) == [expected("kvalice"), expected("kvbob")], result_text())
    check(f"domainusers: domainusers failed with status {errno.EUSERS}\n" in out, out)
    check(out.endswith(f"domainusers exit status {errno.EUSERS}"), out)
    check(os.path.exists("/kalvor/.log/domain_users_fetching_errors.log"), "no error file")
    check(not os.path.exists("/kalvor/.conf/web_mapping.db.bak"), "backup without the ignore marker")


def test_ignore_marker_is_one_shot():
    reset(setup=True, ignore=True, db=True)
    status, out = run(["nosuchkv1", "kvalice", "nosuchkv2", "kvbob"])
    check(status == 0, out)
    check(json.loads(result_text()) == [expected("kvalice"), expected("kvbob")], result_text())
    check(not os.path.exists("/kalvor/.conf/.ignore_errors"), "marker left")
    con = sqlite3.connect("/kalvor/.conf/web_mapping.db.bak")
    check(con.execute("SELECT local_name FROM mapping").fetchall() == [("kvalice",)], "backup content")
    con.close()
    status, out = run(["kvalice", "nosuchkv1", "kvbob"])
    check(status == errno.EUSERS, out)
    check(json.loads(result_text()) == [expected("kvalice")], result_text())


def test_names_with_control_characters_are_shown_escaped():
    reset()
    status, out = run(["no\nsuch\x1b[2Jkv"])
    check(status == 0, out)
    check("\x1b" not in out, repr(out))
    with open("/kalvor/.log/domain_users_fetching_errors.log") as f:
        text = f.read()
    check("\x1b" not in text and text.count("\n") == 1, repr(text))


def test_partner_box():
    data = "/tmp/partner/data"
    reset(root=data, setup=True, ignore=True)
    os.makedirs("/etc/frontview/samba")
    with open("/etc/frontview/samba/Shares.conf", "w") as f:
        f.write("# shares\n[Media]\npath = /wrong\n\n[ZRT]\n  # path = /commented\n path = /tmp/partner/data \n[Other]\n")
    status, out = run(["nosuchkv", "kvalice"])
    check(status == 0, out)
    check(out.startswith("Detected DV for Tovalin.\nFound zrt share on path : /tmp/partner/data\n"), out)
    check(not os.path.exists(data + "/.conf/.ignore_errors"), "partner ignore marker left")
    check(os.path.exists(data + "/.log/domain_users_fetching_errors.log"), "partner error file")
    check(not os.path.exists("/kalvor/.log"), "error file under /kalvor on a partner box")

    with open("/etc/frontview/samba/Shares.conf", "w") as f:
        f.write("[Media]\npath = /media\n")
    status, out = run(["kvalice"])
    check(status == 1, out)
    check(out == "Detected DV for Tovalin.\nCannot find path to ZRT share on this tovalin will exit\n"
                 "domainusers exit status 1", out)


def test_batches():
    reset(setup=True)
    status, out = run(["kvalice"] * 1001)
    check(status == 0, out)
    batches = [l for l in out.splitlines() if "batch" in l]
    check(batches == [f"domainusers: Wrote user info batch #{n}" for n in (0, 1, 2)], batches)
    check(len(json.loads(result_text())) == 1001, "count")


def main():
    add_passwd_entries()
    failed = 0
    tests = [v for k, v in globals().items() if k.startswith("test_")]
    for t in tests:
        try:
            t()
            print("PASS", t.__name__)
        except Exception:
            failed += 1
            print("FAIL", t.__name__)
            traceback.print_exc()
    print(f"{len(tests) - failed}/{len(tests)} passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
