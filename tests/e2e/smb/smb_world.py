"""The appliance the SMB end-to-end tests run against: the running sweeper, a permission map loaded
through its messenger, the group-list file, /kalvor with Shared/<folders> and Private/<users>, and
one smbd serving /kalvor through kalvor_mac under several shares that differ only in options.

Users (password "<name without $>-pw-1"):
  kvadmin     administrator (group kalvor-admins)
  alice       power user: Finance read-write, Legal read-only, Team read-write-delete,
              Projects navigate-only (with Projects/Open readable and Projects/Closed not)
  carol       standard user (no reserved group)
  kvreserved  the share's reserved user ("admin users")
  ws01$       a computer account
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kv_appliance  # noqa: E402
import kv_smbd  # noqa: E402

USERS = ("kvadmin", "alice", "carol", "kvreserved", "ws01$")
COMPUTER = "ws01$"
RESERVED = "kvreserved"

# Shares over the same folder: the options under test change, the server and tree do not.
SHARES = {
    "kalvor_audit": {"kalvor:enable audit": "yes"},
    "kalvor_cacct1": {"kalvor:allow_computeracct": "1"},
    "kalvor_cacct2": {"kalvor:allow_computeracct": "2"},
    # Named streams kept in extended attributes by Samba's own module below ours.
    "kalvor_streams": {"vfs objects": "kalvor_mac streams_xattr"},
    # A layer below ours whose connect always fails (no scanner configured).
    "kalvor_broken": {"vfs objects": "kalvor_mac virusfilter"},
}

FILES = {
    "Shared/Finance/budget.txt": "budget 2026\n",
    "Shared/Finance/.notes": "dot file below the root\n",
    "Shared/Legal/doc.txt": "legal text\n",
    "Shared/Projects/plan.txt": "plan\n",
    "Shared/Projects/Open/o.txt": "open\n",
    "Shared/Projects/Closed/c.txt": "closed\n",
    ".hidden_at_root": "not listed\n",
}
FOLDERS = ("Shared/Finance", "Shared/Legal", "Shared/Team", "Shared/Projects/Open",
           "Shared/Projects/Closed", "Private/alice", "Private/kvadmin")


def smbd_environment(library):
    """smbd carries no sanitizer runtime: a sanitizer build of the library needs it preloaded."""
    needed = subprocess.run(["ldd", library], stdout=subprocess.PIPE, text=True).stdout
    preload = [line.split("=>")[1].split()[0] for line in needed.splitlines()
               if "=>" in line and ("libasan" in line or "libubsan" in line)]
    if not preload:
        return None
    # smbd's own allocations are not ours to judge: leaks off, errors in our code still abort.
    return dict(os.environ, LD_PRELOAD=":".join(preload),
                ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:alloc_dealloc_mismatch=0",
                UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")


def password(user):
    return user.rstrip("$") + "-pw-1"


def map_tree(uid):
    a = uid["alice"]
    return "\n".join([
        "/",
        "  Shared",
        "    Finance  u%d=3" % a,
        "      budget.txt",
        "    Legal  u%d=1" % a,
        "      doc.txt",
        "    Team  u%d=7" % a,
        "    Projects  u%d=8" % a,
        "      plan.txt",
        "      Open  u%d=1" % a,
        "        o.txt",
        "      Closed",
        "        c.txt",
        "  Private",
        "    alice",
        "    kvadmin",
        ""])


GROUPLIST = "\n".join([
    "reserved kalvor-admins %d" % kv_appliance.ADMINS_GID,
    "reserved kalvor-powerusers %d" % kv_appliance.POWERUSERS_GID,
    "user kvadmin %d" % kv_appliance.ADMINS_GID,
    "user alice %d" % kv_appliance.POWERUSERS_GID,
    ""])


class World:
    def __init__(self, build_dir, port=None, global_options=None):
        self.work = tempfile.mkdtemp(prefix="kv_e2e_smb.")
        os.chmod(self.work, 0o755)
        self.app = kv_appliance.Appliance(build_dir, os.path.join(self.work, "app"))
        self.srv = None
        self.port = port
        self.global_options = global_options
        self.local = os.path.join(self.work, "local.txt")
        with open(self.local, "w") as f:
            f.write("twelve bytes")

    def start(self):
        self.app.start_sweeper()
        self.srv = kv_smbd.SmbServer(os.path.join(self.work, "srv"), self.app.module,
                                     library=self.app.library, port=self.port,
                                     share_options={"admin users": RESERVED},
                                     global_options=self.global_options,
                                     env=smbd_environment(self.app.library))
        for name, opts in SHARES.items():
            self.srv.add_share(name, "/kalvor", dict(opts, **{"admin users": RESERVED}))
        self.uid = {u: self.srv.add_user(u, password(u)).pw_uid for u in USERS}
        self.app.write_grouplist(GROUPLIST)
        self.reset_tree()
        self.app.load_map(map_tree(self.uid))
        self.srv.start()
        return self

    def reset_tree(self):
        """The tree on disk as the cloud knows it; everything else below /kalvor goes."""
        for name in os.listdir("/kalvor"):
            if name in ("Shared", "Private"):
                shutil.rmtree(os.path.join("/kalvor", name))
        for d in FOLDERS:
            os.makedirs(os.path.join("/kalvor", d), exist_ok=True)
        for rel, text in FILES.items():
            with open(os.path.join("/kalvor", rel), "w") as f:
                f.write(text)
        for user in ("alice", "kvadmin"):
            os.chown("/kalvor/Private/" + user, self.uid[user], -1)

    def stop(self):
        if self.srv:
            self.srv.stop()
        kv_smbd.install_library(None)
        self.app.stop_sweeper()
        shutil.rmtree(self.work, ignore_errors=True)

    def smb(self, user, commands, share=None, extra=()):
        res = self.srv.smbclient(user, password(user), commands, share=share, extra=extra)
        # Each session flushes its events when it disconnects: wait for that.
        kv_appliance.wait_sessions_gone(self.srv.proc.pid)
        return res

    def events(self):
        return self.app.take_events()

    def conn(self, user, share):
        """A session through Samba's own client library (needs smbd on port 445: the library
        connects to the standard ports only)."""
        from samba.credentials import Credentials
        from samba.samba3 import libsmb_samba_internal as libsmb
        from samba.samba3 import param as s3param
        lp = s3param.get_context()
        lp.load(self.srv.conf)
        creds = Credentials()
        creds.guess(lp)
        creds.set_username(user)
        creds.set_password(password(user))
        return libsmb.Conn("127.0.0.1", share, lp, creds)


def brief(records):
    """(optype, path, rename_path, uid) per record, paths without the share root."""
    def rel(p):
        return p[len("/kalvor/"):] if p and p.startswith("/kalvor/") else p
    return [(r["optype"][len("OPTYPE_"):], rel(r["path"]), rel(r["rename_path"]), r["uid"])
            for r in records]


def build_dir_from_argv():
    if len(sys.argv) < 2:
        sys.exit("usage: %s BUILD_DIR" % sys.argv[0])
    return sys.argv.pop(1)
