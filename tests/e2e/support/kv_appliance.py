"""The appliance around a private smbd, for end-to-end tests, the demo and the SMB benchmark.

Runs only inside scripts/sandbox.sh (see kv_smbd.py): writes /etc/kalvor/sweeper.conf, starts the
real `sweeper` daemon (parameter block, staging buffer, messenger), loads a permission map through
the messenger's socket from a JSON pair written by `permgen`, writes the group-list file with
`mkgrouplist`, and decodes the flushed event-store and audit files with the schemas' generated
Python module (python3-protobuf), independently of the C code that wrote them.

    app = Appliance(build_dir, workdir)
    app.start_sweeper()
    app.write_grouplist("reserved kalvor-admins 5001\\nuser alice 5002\\n")
    app.load_map("/\\n  Shared\\n    Finance  u1001=3\\n")
    events = app.take_events()
"""

import glob
import json
import os
import re
import signal
import socket
import struct
import subprocess
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
CONF = "/etc/kalvor/sweeper.conf"
SOCKET_PATH = "/run/kalvor_messenger.sock"
PID_FILE = "/var/run/kalvor_sweeper.pid"
PERM_LOG = "/var/log/kalvor_perms.log"
GROUPLIST = "/etc/kalvor/groupmap_refresh"
PERMISSION_MARKER = "/etc/kalvor/permission_refresh"
STAGING_DIR = "/kalvor/.staging"
AUDITING_DIR = "/kalvor/.auditing"
ADMINS_GID = 5001
POWERUSERS_GID = 5002
# Debian's interpreter: it has python3-protobuf (a pyenv python3 on PATH may not).
SYSTEM_PYTHON = "/usr/bin/python3"


def _run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s" % (" ".join(cmd), p.returncode, p.stdout))
    return p.stdout


def wait_until(pred, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def _pending_key(path):
    # "pending_<pid>_<sec>.<usec>": order by the flush time written into the name.
    numbers = [int(n) for n in re.findall(r"\d+", os.path.basename(path))]
    if len(numbers) < 3:
        return (0, 0, 0, path)
    return (numbers[1], numbers[2], numbers[0], path)


class Appliance:
    def __init__(self, build_dir, workdir, debug_level=3, flush_period=3600, settings=None):
        self.build = os.path.abspath(build_dir)
        self.workdir = os.path.abspath(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        self.sweeper_bin = os.path.join(self.build, "sweeper", "sweeper")
        self.permgen = os.path.join(self.build, "tools", "permgen", "permgen")
        self.mkgrouplist = os.path.join(self.build, "tools", "mkgrouplist", "mkgrouplist")
        self.library = os.path.join(self.build, "vfs", "libkalvorvfs.so")
        self.module = os.path.join(self.build, "samba_module", "kalvor_mac.so")
        self.maps = 0
        self.seen = set()
        self.pb_dir = None
        # A long flush period by default: tests see the flushes of the session processes
        # (at disconnect) and of an explicit stop, not timer ticks in between.
        self.settings = {
            "SWEEPER:staging buffer size": "1048576",
            "SWEEPER:flush fill threshold pct": "80",
            "SWEEPER:flush period": str(flush_period),
            "SWEEPER:disable sweeper flush": "no",
            "SWEEPER:staging dir": STAGING_DIR,
            "SWEEPER:auditing dir": AUDITING_DIR,
            "SWEEPER:auditing buffer size": "65536",
            "SWEEPER:auditing flush interval": "3600",
            "MESSENGER:socket path": SOCKET_PATH,
            "MESSENGER:socket backlog": "8",
            "MESSENGER:socket message size": "1024",
            "VFS:debug level": str(debug_level),
            "VFS:enable forbidden rmdir": "yes",
        }
        self.settings.update(settings or {})

    # ---- the daemon ----

    def write_config(self):
        os.makedirs("/etc/kalvor", exist_ok=True)
        sections = {}
        for key, value in self.settings.items():
            section, name = key.split(":", 1)
            sections.setdefault(section, []).append("%s = %s" % (name, value))
        with open(CONF, "w") as f:
            for section, lines in sections.items():
                f.write("[%s]\n%s\n" % (section, "\n".join(lines)))

    def start_sweeper(self):
        self.write_config()
        os.makedirs("/kalvor/.conf", exist_ok=True)
        # The daemon parent returns once the daemon reports that it is ready.
        _run([self.sweeper_bin])
        if not wait_until(lambda: os.path.exists(SOCKET_PATH), 10):
            raise RuntimeError("the messenger did not open " + SOCKET_PATH)
        # Session processes (the users) write flushed event files into the staging folder.
        for d in (STAGING_DIR, AUDITING_DIR):
            os.chmod(d, 0o777)
        open(PERMISSION_MARKER, "a").close()
        return self

    def sweeper_pid(self):
        with open(PID_FILE) as f:
            return int(f.read().split()[0])

    def stop_sweeper(self):
        """SIGUSR2: the daemon flushes once more and removes its staging buffer and pid file."""
        if not os.path.exists(PID_FILE):
            return
        pid = self.sweeper_pid()
        try:
            os.kill(pid, signal.SIGUSR2)
        except ProcessLookupError:
            return
        wait_until(lambda: not os.path.exists("/proc/%d" % pid) or not os.path.exists(PID_FILE), 15)

    # ---- permission map and groups ----

    def _perm_log(self):
        try:
            with open(PERM_LOG, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def load_map(self, tree, timeout=20):
        """Writes the JSON pair from a permgen tree description and asks the messenger to load it;
        returns once the builder has recorded the outcome in the permission log."""
        self.maps += 1
        size_file = os.path.join(self.workdir, "perm%d.size.json" % self.maps)
        data_file = os.path.join(self.workdir, "perm%d.data.json" % self.maps)
        _run([self.permgen, "--tree", "-", size_file, data_file], input=tree)
        before_ok = self._perm_log().count("Successfully processed permission map")
        before_bad = self._perm_log().count("Failed processing permission map")
        sp, dp = size_file.encode(), data_file.encode()
        msg = struct.pack("<IIII", 1, 16 + len(sp) + len(dp), len(sp), len(dp)) + sp + dp
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(SOCKET_PATH)
            s.sendall(msg)
        done = lambda: (self._perm_log().count("Successfully processed permission map") > before_ok
                        or self._perm_log().count("Failed processing permission map") > before_bad)
        if not wait_until(done, timeout):
            raise RuntimeError("no outcome of the map load in " + PERM_LOG)
        if self._perm_log().count("Successfully processed permission map") <= before_ok:
            raise RuntimeError("the map did not load:\n" + self._perm_log())
        # Session processes keep cached verdicts until the marker moves.
        now = time.time() + 1
        os.utime(PERMISSION_MARKER, (now, now))

    def write_grouplist(self, description):
        _run([self.mkgrouplist, "-", GROUPLIST], input=description)
        os.chmod(GROUPLIST, 0o644)

    # ---- events ----

    def _schema_module(self):
        if self.pb_dir is None:
            self.pb_dir = os.path.join(self.workdir, "pb")
            os.makedirs(self.pb_dir, exist_ok=True)
            _run(["protoc", "--python_out=" + self.pb_dir, "--proto_path=" + os.path.join(SOURCE_DIR, "vfs"),
                  "samba.proto", "audit_events.proto"])
        return self.pb_dir

    def decode(self, kind, path):
        out = _run([SYSTEM_PYTHON, os.path.join(SOURCE_DIR, "tests", "integration", "events", "decode_records.py"),
                    self._schema_module(), kind, path])
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def new_files(self, folder, prefix):
        files = [p for p in glob.glob(os.path.join(folder, prefix + "*"))
                 if p not in self.seen and not p.endswith(".tmp") and os.path.isfile(p)]
        files.sort(key=_pending_key)
        self.seen.update(files)
        return files

    def take_events(self):
        """The records of event-store files flushed since the last call, in flush order."""
        records = []
        for path in self.new_files(STAGING_DIR, "pending_"):
            records += self.decode("vfs", path)
        return records

    def take_audit(self):
        records = []
        for path in sorted(self.new_files(AUDITING_DIR, "")):
            records += self.decode("audit", path)
        return records


def session_processes(server_pid):
    """Connection processes of an smbd (its children named after a client)."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % d, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == server_pid and b"client" in cmd:
            out.append(int(d))
    return out


def wait_sessions_gone(server_pid, timeout=15):
    """Waits until every connection process has ended (and so has flushed at disconnect)."""
    return wait_until(lambda: not session_processes(server_pid), timeout)
