"""The SMB small-file workload against a share with kalvor_mac and an identical share without it,
served by the same smbd in the same run (the appliance around it as in production: the running
sweeper, a loaded permission map, the group list). Prints the time of each phase per share and
the ratio module/plain; the goal is at most 1.2.

usage (inside scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu):
    bench_smb.py BUILD_DIR [FILES] [ROUNDS]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "support"))
import kv_appliance  # noqa: E402
import kv_smbd  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
USER, PASSWORD = "alice", "alice-pw-1"
FOLDER = "Shared/Bench"
PHASES = ("create_write_close", "stat", "list", "rename", "delete", "total")


def run_workload(srv, share):
    out = subprocess.run([os.path.join(BUILD, "bench", "smb", "smb_workload"), str(srv.port), share, FOLDER,
                          USER, PASSWORD, str(FILES)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=1800)
    if out.returncode != 0:
        sys.exit("workload on %s failed:\n%s%s\n%s" % (share, out.stdout, out.stderr, srv.log()[-4000:]))
    kv_appliance.wait_sessions_gone(srv.proc.pid)
    return {k: float(v) for k, v in (line.split() for line in out.stdout.splitlines())}


def main():
    work = tempfile.mkdtemp(prefix="kv_bench_smb.")
    os.chmod(work, 0o755)
    # Debug level 0: production logging (failures only).
    app = kv_appliance.Appliance(BUILD, os.path.join(work, "app"), debug_level=0, flush_period=2,
                                 settings={"SWEEPER:staging buffer size": str(8 << 20)})
    srv = None
    try:
        app.start_sweeper()
        srv = kv_smbd.SmbServer(os.path.join(work, "srv"), app.module, library=app.library,
                                global_options={"log level": "0"})
        # Identical shares over the same folder; only "vfs objects" differs.
        srv.add_share("plain", "/kalvor", {}, with_module=False)
        srv.write_conf()
        uid = srv.add_user(USER, PASSWORD).pw_uid
        app.write_grouplist("reserved kalvor-admins 5001\nreserved kalvor-powerusers 5002\n"
                            "user alice 5002\n")
        os.makedirs("/kalvor/" + FOLDER)
        for d in ("/kalvor", "/kalvor/Shared", "/kalvor/" + FOLDER):
            os.chmod(d, 0o777)  # the plain share runs as alice
        app.load_map("/\n  Shared\n    Bench  u%d=3\n" % uid)
        srv.start()
        # Warm-up on both (first connection, caches), not counted.
        run_workload(srv, "kalvor")
        run_workload(srv, "plain")
        results = {"kalvor": [], "plain": []}
        for _ in range(ROUNDS):
            for share in ("plain", "kalvor"):
                results[share].append(run_workload(srv, share))
        events = len(app.take_events())
        print("SMB workload: %d files x (create+write+close, stat, list, rename, delete), %d rounds, "
              "median seconds" % (FILES, ROUNDS))
        print("%-20s %10s %10s %8s" % ("phase", "plain", "kalvor_mac", "ratio"))
        for phase in PHASES:
            p = statistics.median(r[phase] for r in results["plain"])
            k = statistics.median(r[phase] for r in results["kalvor"])
            print("%-20s %10.3f %10.3f %7.2fx" % (phase, p, k, k / p))
        # CREATE, OPEN (modified close), RENAME and UNLINK per file and module run (warm-up included).
        print("events flushed by the module's sessions: %d (expected %d)" % (events, 4 * FILES * (ROUNDS + 1)))
        print("goal: total ratio <= 1.20")
    finally:
        if srv:
            srv.stop()
        kv_smbd.install_library(None)
        app.stop_sweeper()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
