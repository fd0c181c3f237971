"""Where an SMB session's time goes: the appliance and smbd of bench_smb.py, one session that
creates FILES files, then one session that runs PHASES (default: stat,list three times over)
while `perf record -g -e cpu-clock` watches that session's smbd process. Prints perf's report of
the session (children and self, the top lines) and keeps perf.data in OUT.

usage (inside scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu; see profile.sh):
    profile_smb.py BUILD_DIR OUT_DIR [SHARES [FILES [PHASES]]]   (default kalvor 2000)
    SHARES: one share, or several separated by commas watched in turn
"""

import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_smb  # noqa: E402
import kv_appliance  # noqa: E402  (bench_smb put its folder on the path)

BUILD = os.path.abspath(sys.argv[1])
OUT = os.path.abspath(sys.argv[2])
SHARE = sys.argv[3] if len(sys.argv) > 3 else "kalvor"
FILES = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
PHASES = sys.argv[5] if len(sys.argv) > 5 else "stat,list,stat,list,stat,list"
# KV_PROFILE=strace counts the session's system calls (strace -c) instead of sampling: the module's
# cost is mostly calls into the kernel (identity switches, path look-ups), which this shows per
# operation when compared with the plain share. KV_PROFILE=cpu only counts the CPU time the session
# process used (perf stat): on a loaded machine the server's CPU per operation is steadier than the
# client's wall time. KV_PROFILE=trace keeps the session's whole system-call trace (strace, one
# line per call; KV_TRACE_STACKS=1 with stacks), to read the sequence that one operation makes.
TOOL = os.environ.get("KV_PROFILE", "perf")


def workload(srv, phases, share, wait=False):
    env = dict(os.environ, KV_WORKLOAD_WAIT="1") if wait else None
    return subprocess.Popen([os.path.join(BUILD, "bench", "smb", "smb_workload"), str(srv.port), share,
                             bench_smb.FOLDER, bench_smb.USER, bench_smb.PASSWORD, str(FILES), phases],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def finish(srv, proc):
    out, err = proc.communicate(timeout=1800)
    if proc.returncode != 0:
        sys.exit("workload failed:\n%s%s\n%s" % (out, err, srv.log()[-4000:]))
    kv_appliance.wait_sessions_gone(srv.proc.pid)
    return out


def watch(srv, share, phases):
    """Runs `phases` on `share` in one session while the tool watches its process; prints what it
    measured and returns the path of its data."""
    before = bench_smb.children(srv.proc.pid)
    proc = workload(srv, phases, share, wait=True)
    # The session's own process is the child smbd forks for the connection; the workload waits,
    # connected (after the connection's own timing line), until the tool watches it.
    if not any(line.strip() == "connected" for line in iter(proc.stdout.readline, "")):
        finish(srv, proc)
        sys.exit("the workload did not connect")
    pid = bench_smb.session_of(srv, before)
    if TOOL == "strace":
        data = os.path.join(OUT, "strace.%s.txt" % share)
        cmd = ["strace", "-c", "-S", "calls", "-p", str(pid), "-o", data]
    elif TOOL == "trace":
        data = os.path.join(OUT, "trace.%s.txt" % share)
        # KV_TRACE_STACKS=1 adds each call's stack (strace -k): which handler made it.
        cmd = ["strace"] + (["-k"] if os.environ.get("KV_TRACE_STACKS") else []) + ["-p", str(pid), "-o", data]
    elif TOOL == "cpu":
        data = os.path.join(OUT, "cpu.%s.txt" % share)
        cmd = ["perf", "stat", "-x", ",", "-e", "task-clock", "-p", str(pid), "-o", data]
    else:
        data = os.path.join(OUT, "perf.%s.data" % share)
        # DWARF call graphs: smbd and its libraries keep no frame pointers.
        cmd = ["perf", "record", "-q", "--call-graph", "dwarf,16384", "-e", "cpu-clock", "-F", "1000",
               "-p", str(pid), "-o", data]
    tracer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)  # perf and strace attach within this
    proc.stdin.write("go\n")
    proc.stdin.flush()
    out = finish(srv, proc)
    tracer.wait(timeout=120)
    print("share %s, %d files, phases %s; load %s" % (share, FILES, phases, bench_smb.load()))
    print(out, end="")
    if TOOL == "strace":
        with open(data) as f:
            print(f.read())
    elif TOOL == "cpu":
        with open(data) as f:
            ms = [float(l.split(",")[0]) for l in f if "task-clock" in l][0]
        print("session CPU %.1f ms: %.1f us per file and phase" % (ms, ms * 1000 / (FILES * len(phases.split(",")))))
    return data


def main():
    os.makedirs(OUT, exist_ok=True)
    print("load before: %s" % bench_smb.load())
    work = tempfile.mkdtemp(prefix="kv_profile_smb.", dir="/run")
    os.chmod(work, 0o755)
    try:
        app, srv = bench_smb.start(BUILD, work)
        try:
            shares = SHARE.split(",")
            finish(srv, workload(srv, "create_write_close", shares[0]))
            # "a,b;c": a session for a and b, then one for c, on every share.
            datas = [watch(srv, share, phases) for share in shares for phases in PHASES.split(";")]
            shares = [share for share in shares for _ in PHASES.split(";")]
            if TOOL in ("strace", "trace", "cpu"):
                return
            # By library, then by function with what it calls (children): the module's and its
            # library's functions with the share of the session's time spent below them.
            for (share, data), (title, args) in itertools.product(zip(shares, datas), (("self time by library", ["--no-children", "--sort", "dso"]),
                                ("time by function, callees included", ["--children", "--sort", "dso,symbol"]))):
                rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none",
                                      "--percent-limit", "0.5"] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                lines = [l.rstrip() for l in rep.stdout.splitlines() if l.strip() and not l.startswith("#")]
                print("\nperf report, share %s: %s (percent of the session's samples)" % (share, title))
                print("\n".join(lines[:70]))
        finally:
            bench_smb.stop(app, srv)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
