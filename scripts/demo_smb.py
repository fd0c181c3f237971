"""The demo's SMB part, run by scripts/demo.sh inside the sandbox (own network namespace, private
/etc, /run, /kalvor and Samba vfs folder):

the sweeper daemon starts, a sample permission map is loaded through its messenger, smbd serves
/kalvor through the kalvor_mac module on a loopback port, two users work through smbclient (one
operation is refused), and the events the sessions flushed are decoded and printed.

usage: demo_smb.py BUILD_DIR
"""

import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "support"))
import kv_appliance  # noqa: E402
import kv_smbd  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release"))
WORK = "/run/kalvor_demo"
USERS = {"kvadmin": "admin-pw-1", "alice": "alice-pw-1"}


def say(text):
    print("\n== " + text, flush=True)


def show(cmd, **kw):
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw).stdout
    print(out.rstrip(), flush=True)


def main():
    os.makedirs(WORK, exist_ok=True)
    os.chmod(WORK, 0o755)
    app = kv_appliance.Appliance(BUILD, os.path.join(WORK, "app"), flush_period=2)

    say("start the sweeper (parameter block, staging buffer, messenger)")
    app.start_sweeper()
    print("daemon pid %d; System V objects:" % app.sweeper_pid())
    show(["ipcs", "-m", "-s"])

    say("the tree below /kalvor and the SMB users")
    srv = kv_smbd.SmbServer(os.path.join(WORK, "smbd"), app.module, library=app.library)
    uid = {name: srv.add_user(name, pw).pw_uid for name, pw in USERS.items()}
    for d in ("Shared/Finance", "Shared/Legal", "Private/alice"):
        os.makedirs("/kalvor/" + d, exist_ok=True)
    os.chown("/kalvor/Private/alice", uid["alice"], -1)
    with open("/kalvor/Shared/Legal/contract.txt", "w") as f:
        f.write("terms and conditions\n")
    show(["find", "/kalvor/Shared", "/kalvor/Private"])

    say("group list: kvadmin is an administrator, alice a power user")
    app.write_grouplist("reserved kalvor-admins 5001\nreserved kalvor-powerusers 5002\n"
                        "user kvadmin 5001\nuser alice 5002\n")
    show([os.path.join(BUILD, "tools", "groupdump", "groupdump"), kv_appliance.GROUPLIST])

    tree = ("/\n  Shared\n    Finance  u%d=3\n    Legal  u%d=1\n      contract.txt\n  Private\n    alice\n"
            % (uid["alice"], uid["alice"]))
    say("permission map, loaded through the messenger: alice read-write on Finance, read-only on Legal")
    print(tree.rstrip())
    app.load_map(tree)
    show(["tail", "-n", "2", kv_appliance.PERM_LOG])

    say("smbd with vfs objects = kalvor_mac on 127.0.0.1:%d" % srv.port)
    srv.start()
    local = os.path.join(WORK, "q3.xlsx")
    with open(local, "w") as f:
        f.write("quarterly figures\n")

    sessions = [
        ("alice", "cd Shared/Finance; put %s q3.xlsx; rename q3.xlsx q3-final.xlsx; mkdir Reports; ls; "
                  "get ../Legal/contract.txt /dev/null; cd ../Legal; put %s q3.xlsx" % (local, local)),
        ("kvadmin", "cd Shared/Legal; put %s notes.txt; del contract.txt; cd ../Finance; rmdir Reports; ls" % local),
    ]
    for user, commands in sessions:
        say("smbclient as %s" % user)
        for c in commands.split("; "):
            print("  smb: " + c)
        res = srv.smbclient(user, USERS[user], commands)
        print(res.out.rstrip())
        kv_appliance.wait_sessions_gone(srv.proc.pid)
    print("\n(alice may not write into Legal: NT_STATUS_ACCESS_DENIED above)")

    say("events flushed by the sessions into /kalvor/.staging, decoded with evdump")
    time.sleep(0.2)
    names = {v: k for k, v in uid.items()}
    files = app.new_files(kv_appliance.STAGING_DIR, "pending_")
    out = subprocess.run([os.path.join(BUILD, "tools", "evdump", "evdump")] + files,
                         stdout=subprocess.PIPE, text=True).stdout if files else ""
    for r in map(json.loads, out.splitlines()):
        line = "%-7s %-4s %-9s %-40s" % (r["operation"], r["element"], names.get(r["uid"], r["uid"]), r["path"])
        if r["rename_path"]:
            line += " -> " + r["rename_path"]
        print(line)

    say("stop smbd and the sweeper (SIGUSR2)")
    srv.stop()
    kv_smbd.install_library(None)
    app.stop_sweeper()
    print("pid file %s" % ("still there" if os.path.exists(kv_appliance.PID_FILE) else "removed"))


if __name__ == "__main__":
    main()
