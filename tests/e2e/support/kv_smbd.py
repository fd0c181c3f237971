"""A private smbd with the kalvor_mac module, for end-to-end tests.

Runs only inside scripts/sandbox.sh started with `--net --overlay /usr/lib/x86_64-linux-gnu`:
the module goes into a bind-mounted private copy of Samba's vfs folder, the enforcement library
is bind-mounted at its fixed path over a file created in the sandbox's overlay, and smbd listens
on the sandbox's own loopback. Nothing reaches the host.

    with SmbServer(workdir, module=..., library=...) as srv:
        srv.add_user("alice", "pw")
        srv.start()
        res = srv.smbclient("alice", "pw", "ls")
"""

import os
import shutil
import pwd
import signal
import socket
import subprocess
import time

SAMBA_VFS_DIR = "/usr/lib/x86_64-linux-gnu/samba/vfs"
LIBRARY_PATH = "/usr/lib/x86_64-linux-gnu/libkalvorvfs.so"
LIB_DIR = "/usr/lib/x86_64-linux-gnu"


def _mounts():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            parts = line.split()
            sep = parts.index("-")
            yield parts[4], parts[sep + 1]  # mount point, file-system type


def _is_mountpoint(path):
    return any(mp == path for mp, _ in _mounts())


def require_sandbox():
    """Refuses to run where a mount would reach the host."""
    with open("/proc/1/cmdline", "rb") as f:
        init = f.read().split(b"\0")
    if not any(a.endswith(b"sandbox.sh") for a in init):
        raise RuntimeError("end-to-end tests run only inside scripts/sandbox.sh")
    if not any(mp == LIB_DIR and fs == "overlay" for mp, fs in _mounts()):
        raise RuntimeError("the sandbox needs --overlay " + LIB_DIR)


def _run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kw)


# One private copy per sandbox (/run is the sandbox's own tmpfs), shared by its servers.
PRIVATE_VFS_DIR = "/run/kv_e2e_samba_vfs"


def install_module_dir(module_so):
    """Samba's vfs folder, privately: its own modules plus the built kalvor_mac.so."""
    private = PRIVATE_VFS_DIR
    if not os.path.isdir(private):
        os.makedirs(private)
        if not os.path.isdir(SAMBA_VFS_DIR):
            # Absent without samba-vfs-modules: the mount point lands in the sandbox's overlay.
            os.makedirs(SAMBA_VFS_DIR)
        for name in os.listdir(SAMBA_VFS_DIR):
            src = os.path.join(SAMBA_VFS_DIR, name)
            if os.path.isfile(src) and name != "kalvor_mac.so":
                # Copies: a link back into the folder would point at itself once this one is
                # mounted over it.
                shutil.copy2(src, os.path.join(private, name))
    dst = os.path.join(private, "kalvor_mac.so")
    tmp = dst + ".new"
    # A copy: the private folder must not change when the build tree is rebuilt mid-test.
    with open(module_so, "rb") as s, open(tmp, "wb") as d:
        d.write(s.read())
    os.rename(tmp, dst)
    if not _is_mountpoint(SAMBA_VFS_DIR):
        _run(["mount", "--bind", private, SAMBA_VFS_DIR])


def _umount(path):
    """Unmounts path; a connection process that was just killed may still hold the mapped
    library for a moment, so a busy mount is retried and finally detached lazily."""
    for _ in range(50):
        if subprocess.run(["umount", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.1)
    _run(["umount", "-l", path])


def install_library(library_so):
    """Puts library_so at the library's fixed path, only in this mount namespace."""
    if not os.path.exists(LIBRARY_PATH):
        open(LIBRARY_PATH, "w").close()  # lands in the sandbox's overlay
    while _is_mountpoint(LIBRARY_PATH):
        _umount(LIBRARY_PATH)
    if library_so is not None:
        _run(["mount", "--bind", library_so, LIBRARY_PATH])


def remove_library():
    """No library at the fixed path (as on a machine without it)."""
    while _is_mountpoint(LIBRARY_PATH):
        _umount(LIBRARY_PATH)
    if os.path.exists(LIBRARY_PATH):
        os.unlink(LIBRARY_PATH)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SmbResult:
    def __init__(self, rc, out):
        self.rc = rc
        self.out = out

    def __repr__(self):
        return "SmbResult(rc=%d, out=%r)" % (self.rc, self.out)


class SmbServer:
    """One smbd serving `share` (path /kalvor by default) through the kalvor_mac module."""

    def __init__(self, workdir, module, library=None, port=None, share="kalvor",
                 share_path="/kalvor", share_options=None, global_options=None,
                 with_module=True, log_level=3, env=None):
        require_sandbox()
        self.workdir = os.path.abspath(workdir)
        self.module = module
        self.library = library
        self.port = port or free_port()
        self.share = share
        self.share_path = share_path
        self.share_options = dict(share_options or {})
        self.global_options = dict(global_options or {})
        self.with_module = with_module
        self.log_level = log_level
        self.env = env  # smbd's environment (None: this process's)
        self.extra_shares = {}
        self.proc = None
        for d in ("private", "lock", "state", "cache", "pid", "log", "ncalrpc"):
            os.makedirs(os.path.join(self.workdir, d), exist_ok=True)
        self.conf = os.path.join(self.workdir, "smb.conf")
        install_module_dir(module)
        if library is not None:
            install_library(library)
        self.write_conf()

    # ---- configuration ----

    def add_share(self, name, path, options=None, with_module=True):
        """A further share in the same smbd (e.g. one without the module, for comparisons)."""
        opts = dict(options or {})
        if with_module:
            opts.setdefault("vfs objects", "kalvor_mac")
        self.extra_shares[name] = (path, opts)
        self.write_conf()

    def write_conf(self):
        w = self.workdir
        g = {
            "server role": "standalone server",
            "smb ports": str(self.port),
            "interfaces": "127.0.0.1",
            "bind interfaces only": "yes",
            "disable netbios": "yes",
            "rpc start on demand helpers": "no",
            "private dir": w + "/private",
            "lock directory": w + "/lock",
            "state directory": w + "/state",
            "cache directory": w + "/cache",
            "pid directory": w + "/pid",
            "ncalrpc dir": w + "/ncalrpc",
            "passdb backend": "tdbsam:" + w + "/private/passdb.tdb",
            "log file": w + "/log/log.smbd",
            "max log size": "0",
            "log level": "%d vfs:10" % self.log_level,
            "load printers": "no",
            "printcap name": "/dev/null",
            "disable spoolss": "yes",
            "map to guest": "never",
            "hostname lookups": "no",
            "server min protocol": "SMB2_02",
        }
        g.update(self.global_options)
        share = {"path": self.share_path, "read only": "no", "browseable": "yes"}
        if self.with_module:
            share["vfs objects"] = "kalvor_mac"
        share.update(self.share_options)
        lines = ["[global]"] + ["  %s = %s" % kv for kv in g.items()]
        lines += ["", "[%s]" % self.share] + ["  %s = %s" % kv for kv in share.items()]
        for name, (path, opts) in self.extra_shares.items():
            o = {"path": path, "read only": "no"}
            o.update(opts)
            lines += ["", "[%s]" % name] + ["  %s = %s" % kv for kv in o.items()]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    # ---- users ----

    def add_user(self, name, password, uid=None, groups=()):
        """A Unix account in the sandbox's /etc and a Samba password for it."""
        try:
            pwd.getpwnam(name)
        except KeyError:
            cmd = ["useradd", "-M", "-N", "-s", "/usr/sbin/nologin"]
            if uid is not None:
                cmd += ["-u", str(uid)]
            if groups:
                cmd += ["-G", ",".join(groups)]
            _run(cmd + [name])
        subprocess.run(["smbpasswd", "-c", self.conf, "-s", "-a", name], check=True,
                       input="%s\n%s\n" % (password, password), text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return pwd.getpwnam(name)

    # ---- life cycle ----

    def start(self, timeout=30):
        # setsid: smbd signals its whole process group when it stops.
        with open(os.path.join(self.workdir, "smbd.out"), "w") as out:
            self.proc = subprocess.Popen(
                ["smbd", "--foreground", "--no-process-group", "-s", self.conf,
                 "-l", os.path.join(self.workdir, "log")],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True, env=self.env)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("smbd exited with %d:\n%s" % (self.proc.returncode, self.log()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError("smbd did not listen on port %d:\n%s" % (self.port, self.log()))

    def stop(self, timeout=15):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        # Connection children share the group; none may outlive the server.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # ---- clients and logs ----

    def smbclient(self, user, password, commands, share=None, timeout=60, extra=()):
        """Runs smbclient commands as user; the password travels in the environment."""
        env = dict(os.environ, PASSWD=password)
        cmd = ["smbclient", "//127.0.0.1/%s" % (share or self.share), "-p", str(self.port),
               "-U", user, "-m", "SMB3", "-c", commands] + list(extra)
        p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=timeout)
        return SmbResult(p.returncode, p.stdout)

    def log(self):
        parts = []
        for name in ("log/log.smbd", "smbd.out"):
            path = os.path.join(self.workdir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    parts.append(f.read())
        return "\n".join(parts)

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.1)
        return False
