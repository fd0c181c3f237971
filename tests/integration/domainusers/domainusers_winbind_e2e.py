#!/usr/bin/python3
"""domainusers on a domain member of a real Samba AD DC: the look-ups go through NSS winbind,
and the records are compared with what winbind itself reports (`wbinfo -i`).

Runs under tests/support/ad_domain/ad_domain.sh --join (private /etc, /tmp; /kalvor is a tmpfs
mounted here).
usage: domainusers_winbind_e2e.py DOMAINUSERS_BINARY
"""
import errno
import json
import os
import subprocess
import sys

BINARY = os.path.abspath(sys.argv[1])
RESULT, INPUT = "/tmp/domain_users_info", "/tmp/users.json"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def winbind_record(name):
    out = subprocess.run(["wbinfo", "-i", name], capture_output=True, text=True, check=True).stdout.strip()
    f = out.split(":")
    return [f[0], f[1], int(f[2]), int(f[3]), f[4], f[5], f[6]]


def run(names):
    with open(INPUT, "w") as f:
        json.dump(names, f)
    p = subprocess.run([BINARY, INPUT], capture_output=True, text=True, timeout=120)
    with open(RESULT) as f:
        return p.returncode, p.stdout, json.load(f)


def main():
    os.makedirs("/kalvor", exist_ok=True)  # the empty mount point is the only trace on the host
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/kalvor"], check=True)
    try:
        os.makedirs("/kalvor/.conf")
        open("/kalvor/.conf/.setup_complete", "w").close()
        alice, bob = winbind_record("CORP\\alice"), winbind_record("CORP\\bob")

        # Found through winbind; a name asked in another case is written as asked.
        status, out, records = run(["CORP\\alice", "corp\\BOB"])
        check(status == 0, out)
        check(records == [alice, ["corp\\BOB"] + bob[1:]], "records %r, winbind %r" % (records, [alice, bob]))
        check("domainusers: fix username %s -> corp\\BOB" % bob[0] in out, out)

        # A domain user winbind does not know stops a set-up appliance with EUSERS, keeping a
        # valid array of what was written.
        status, out, records = run(["CORP\\alice", "CORP\\nosuchuser", "CORP\\bob"])
        check(status == errno.EUSERS, "status %d: %s" % (status, out))
        check(records == [alice], "partial result %r" % records)
        with open("/kalvor/.log/domain_users_fetching_errors.log") as f:
            check("Error querying info for user CORP\\nosuchuser" in f.read(), "error file")
    finally:
        subprocess.run(["umount", "--lazy", "/kalvor"], check=False)
    print("ok    domainusers through winbind")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print("FAIL ", e)
        sys.exit(1)
