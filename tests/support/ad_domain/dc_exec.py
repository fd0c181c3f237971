#!/usr/bin/python3
"""Runs commands on the test domain controller for a test that lives in the member namespace.

The member cannot enter the DC's namespaces itself (they are siblings), so the harness serves
this socket from the namespace that holds both, and runs each request with nsenter.

  dc_exec.py serve SOCKET DC_PID      (harness side; one request per connection)
  dc_exec.py [--] COMMAND [ARGS...]   (member side; $AD_DC_SOCKET; standard input is passed on,
                                       output and exit status come back)

A request is one JSON line {"argv": [...], "input": "..."}; the answer one JSON line
{"rc": N, "out": "...", "err": "..."}. Secrets travel in "input", never in argv.
"""
import json
import os
import socket
import subprocess
import sys


def serve(path, dc_pid):
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    os.chmod(path, 0o600)
    srv.listen(8)
    while True:
        conn, _ = srv.accept()
        with conn, conn.makefile("rwb") as f:
            try:
                req = json.loads(f.readline())
                p = subprocess.run(["nsenter", "-t", dc_pid, "-a", "--"] + list(req["argv"]),
                                   input=req.get("input", "").encode(), capture_output=True, timeout=300)
                ans = {"rc": p.returncode, "out": p.stdout.decode(errors="replace"),
                       "err": p.stderr.decode(errors="replace")}
            except Exception as e:  # a bad request must not stop the server
                ans = {"rc": 255, "out": "", "err": "dc_exec: %s\n" % e}
            f.write((json.dumps(ans) + "\n").encode())
            f.flush()


def run(argv, input_text="", sock_path=None):
    """Runs argv on the DC; returns (rc, out, err)."""
    sock_path = sock_path or os.environ["AD_DC_SOCKET"]
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(sock_path)
        with s.makefile("rwb") as f:
            f.write((json.dumps({"argv": argv, "input": input_text}) + "\n").encode())
            f.flush()
            line = f.readline()
    if not line:
        raise RuntimeError("dc_exec: no answer from the harness")
    ans = json.loads(line)
    return ans["rc"], ans["out"], ans["err"]


def main():
    args = sys.argv[1:]
    if args[:1] == ["serve"] and len(args) == 3:
        serve(args[1], args[2])
        return 0
    if args[:1] == ["--"]:
        args = args[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    data = "" if sys.stdin.isatty() else sys.stdin.read()
    rc, out, err = run(args, data)
    sys.stdout.write(out)
    sys.stderr.write(err)
    return rc


if __name__ == "__main__":
    sys.exit(main())
