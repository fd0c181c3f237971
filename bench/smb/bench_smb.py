"""The SMB small-file workload on three shares over the same folder, served by the same smbd in
the same run (the appliance around it as in production: the running sweeper, a loaded permission
map, the group list):
  plain       no VFS module;
  full_audit  Samba's own full_audit recording, success and failure, the operations that
              kalvor_mac records as events, into smbd's log (its nearest peer: auditing every
              change, without enforcement);
  kalvor      kalvor_mac.
The order of the shares rotates every round, so no share always runs first or after the same
one. For each number of files it prints the median seconds of every phase per share, the ratios
to plain and kalvor_mac against full_audit, and how every phase grows per file from one size to
the next. Goals: kalvor_mac no slower than full_audit in every phase and in total; total at most
1.1x plain. The load average is printed before and after: the figures are only as quiet as it.

usage (inside scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu --syslog FILE, with
KV_SYSLOG_FILE=FILE in the environment: the appliance's system log, to which the library writes a
line per event, as it does in production):
    bench_smb.py BUILD_DIR [FILES[,FILES...]] [ROUNDS]     (default 500,2000,8000 and 5)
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

BUILD = None
SIZES = [500, 2000, 8000]
# Medians of five: three rounds left single phases a few per cent apart from run to run.
ROUNDS = 5
USER, PASSWORD = "alice", "alice-pw-1"
FOLDER = "Shared/Bench"
PHASES = ("create_write_close", "stat", "list", "rename", "delete", "total")
SHARES = ("plain", "full_audit", "kalvor")
# What kalvor_mac records as events (creations, closes of modified files, renames, removals,
# changes of mode, owner and ACL), in full_audit's names: the same records, without enforcement.
AUDITED = ("mkdirat create_file close renameat unlinkat fchmod fchown fset_nt_acl sys_acl_set_fd "
           "fsetxattr fremovexattr")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def children(pid):
    """Process ids whose parent is `pid`."""
    out = set()
    for d in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % d) as f:
                if d.isdigit() and int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    out.add(int(d))
        except (OSError, ValueError):
            pass
    return out


def session_of(srv, before):
    """The connection process smbd forked since `before` (a set from children())."""
    new = children(srv.proc.pid) - before
    return min(new) if new else 0


def run_workload(srv, share, files):
    """One session's phases: {phase: seconds} and {phase: CPU seconds of the session process's main
    thread}.
    The session connects first (its own phase, "connect"), then the phases run while the
    workload reads the server process's CPU time around each."""
    before = children(srv.proc.pid)
    proc = subprocess.Popen([os.path.join(BUILD, "bench", "smb", "smb_workload"), str(srv.port), share, FOLDER,
                             USER, PASSWORD, str(files)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, KV_WORKLOAD_WAIT="1"))
    lines = []
    for line in proc.stdout:
        if line.strip() == "connected":
            break
        lines.append(line)
    proc.stdin.write("%d\n" % session_of(srv, before))
    proc.stdin.close()
    # Nothing is buffered past "connected": the workload waited for the line above.
    rest, err = proc.stdout.read(), proc.stderr.read()
    proc.wait(timeout=1800)
    if proc.returncode != 0:
        sys.exit("workload on %s failed:\n%s%s%s\n%s" % (share, "".join(lines), rest, err, srv.log()[-4000:]))
    kv_appliance.wait_sessions_gone(srv.proc.pid)
    wall, cpu = {}, {}
    for line in lines + rest.splitlines():
        f = line.split()
        wall[f[0]] = float(f[1])
        if len(f) > 2:
            cpu[f[0]] = float(f[2])
    return wall, cpu


def measure(srv, app, files):
    # Warm-up on every share (first connection, caches), not counted.
    for share in SHARES:
        run_workload(srv, share, files)
    results = {s: [] for s in SHARES}
    cpus = {s: [] for s in SHARES}
    for r in range(ROUNDS):
        for i in range(len(SHARES)):
            share = SHARES[(i + r) % len(SHARES)]
            wall, cpu = run_workload(srv, share, files)
            results[share].append(wall)
            cpus[share].append(cpu)
    events = len(app.take_events())
    med = {s: {p: statistics.median(x[p] for x in results[s]) for p in ("connect",) + PHASES} for s in SHARES}
    print("\nSMB workload: %d files x (create+write+close, stat, list, rename, delete), %d rounds, "
          "median seconds; load %s" % (files, ROUNDS, load()))
    print("%-20s %9s %10s %10s %11s %11s %13s" % ("phase", "plain", "full_audit", "kalvor_mac",
                                                 "audit/plain", "kalvor/plain", "kalvor/audit"))
    for p in ("connect",) + PHASES:
        a, f, k = med["plain"][p], med["full_audit"][p], med["kalvor"][p]
        print("%-20s %9.3f %10.3f %10.3f %10.2fx %11.2fx %12.2fx" % (p, a, f, k, f / a, k / a, k / f))
    # The same phases by the CPU time of the session's server process alone (its main thread,
    # where smbd and the module handle every request; the connection not included): steadier
    # than wall time, which also holds the client and the network.
    if all(p in c for s in SHARES for c in cpus[s] for p in PHASES):
        cmed = {s: {p: statistics.median(c[p] for c in cpus[s]) for p in PHASES} for s in SHARES}
        print("server CPU of the session process (main thread), median seconds (information; the goals "
              "are on the wall time)")
        for p in PHASES:
            a, f, k = cmed["plain"][p], cmed["full_audit"][p], cmed["kalvor"][p]
            print("%-20s %9.3f %10.3f %10.3f %10.2fx %11.2fx %12.2fx" % (p, a, f, k, f / a, k / a, k / f))
    else:
        print("server CPU of the session process: not measured (no /proc/PID/schedstat)")
    # CREATE, OPEN (modified close), RENAME and UNLINK per file and kalvor_mac run (warm-up included).
    print("events flushed by kalvor_mac's sessions: %d (expected %d)" % (events, 4 * files * (ROUNDS + 1)))
    slower = [p for p in PHASES if med["kalvor"][p] > med["full_audit"][p]]
    total = med["kalvor"]["total"] / med["plain"]["total"]
    print("goal kalvor_mac <= full_audit in every phase: %s; goal total <= 1.10x plain: %.2fx %s" % (
        "met" if not slower else "MISSED in " + ", ".join(slower), total, "met" if total <= 1.1 else "MISSED"))
    return med


def print_growth(by_size):
    sizes = sorted(by_size)
    if len(sizes) < 2:
        return
    print("\nGrowth: microseconds per file of each phase (median), per size")
    print("%-20s %-11s %s" % ("phase", "share", "  ".join("%9d" % n for n in sizes)))
    for p in PHASES:
        for s in SHARES:
            print("%-20s %-11s %s" % (p, s, "  ".join("%9.1f" % (by_size[n][s][p] / n * 1e6) for n in sizes)))


def start(build, work):
    """The appliance and one smbd with the three shares, as measured; returns (app, srv). The
    caller stops both (stop() below) also when this fails half-way."""
    # Debug level 0: production logging (failures only).
    app = kv_appliance.Appliance(build, os.path.join(work, "app"), debug_level=0, flush_period=2,
                                 settings={"SWEEPER:staging buffer size": str(8 << 20)})
    srv = None
    try:
        app.start_sweeper()
        # full_audit's records go to smbd's log (a tmpfs, like the module's staging buffer), at
        # its own debug class, so that the rest of smbd still logs failures only.
        srv = kv_smbd.SmbServer(os.path.join(work, "srv"), app.module, library=app.library,
                                global_options={"log level": "0 full_audit:1"})
        # Identical shares over the same folder; only "vfs objects" differs.
        srv.add_share("plain", "/kalvor", {}, with_module=False)
        srv.add_share("full_audit", "/kalvor", {
            "vfs objects": "full_audit",
            "full_audit:syslog": "no",
            "full_audit:prefix": "%u|%I|%S",
            "full_audit:success": AUDITED,
            "full_audit:failure": AUDITED,
        }, with_module=False)
        srv.write_conf()
        uid = srv.add_user(USER, PASSWORD).pw_uid
        app.write_grouplist("reserved kalvor-admins 5001\nreserved kalvor-powerusers 5002\n"
                            "user alice 5002\n")
        os.makedirs("/kalvor/" + FOLDER)
        for d in ("/kalvor", "/kalvor/Shared", "/kalvor/" + FOLDER):
            os.chmod(d, 0o777)  # the shares without kalvor_mac run as alice
        app.load_map("/\n  Shared\n    Bench  u%d=3\n" % uid)
        srv.start()
    except BaseException:
        stop(app, srv)
        raise
    return app, srv


def stop(app, srv):
    if srv:
        srv.stop()
    kv_smbd.install_library(None)
    app.stop_sweeper()


def main():
    global BUILD, SIZES, ROUNDS
    BUILD = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2:
        SIZES = [int(n) for n in sys.argv[2].split(",")]
    if len(sys.argv) > 3:
        ROUNDS = int(sys.argv[3])
    print("load before: %s" % load())
    if not os.path.exists("/dev/log"):
        print("no /dev/log: every line the library logs costs a failed connection instead of a send")
    work = tempfile.mkdtemp(prefix="kv_bench_smb.", dir="/run")
    os.chmod(work, 0o755)
    try:
        app, srv = start(BUILD, work)
        try:
            by_size = {}
            for files in SIZES:
                by_size[files] = measure(srv, app, files)
                # The audit records of a size are counted, then not kept for the next one.
                log = os.path.join(srv.workdir, "log", "log.smbd")
                with open(log, errors="replace") as f:
                    records = sum(1 for line in f if "|full_audit|" in line)
                print("records written by full_audit: %d" % records)
                open(log, "w").close()
                syslog = os.environ.get("KV_SYSLOG_FILE")
                if syslog:
                    with open(syslog, errors="replace") as f:
                        print("lines in the system log: %d" % sum(1 for _ in f))
                    open(syslog, "w").close()
            print_growth(by_size)
            print("load after: %s" % load())
        finally:
            stop(app, srv)
    finally:
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
