#!/usr/bin/python3
"""reserveduser with the real useradd and smbpasswd, then a real SMB login as the reserved
account with the password read back from the keyring through Debian's keyring and Fernet
packages. A second run changes the password in Samba and in the keyring. Every program the
tool starts is traced: the password must be in no argument list and no log."""
import base64
import hashlib
import os
import pwd
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from kv_sandbox import require_sandbox  # noqa: E402
TOOL = sys.argv.pop(1)
ACCOUNT = "kalvor_smb_admin_reserved"
WORK = "/run/kvsmb"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keyring_password(home):
    """The reserved account's password as another program of the appliance reads it."""
    from cryptography.fernet import Fernet
    from keyrings.alt.file import PlaintextKeyring
    k = PlaintextKeyring()
    k.file_path = os.path.join(home, ".local/share/python_keyring/keyring_pass.cfg")
    token = k.get_password("smb_config", ACCOUNT)
    with open("/kalvor/.conf/.security_key", "rb") as f:
        key = base64.urlsafe_b64encode(hashlib.md5(f.read()).hexdigest().encode())
    return Fernet(key).decrypt(token.encode()).decode()


class ReservedUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.home = tempfile.mkdtemp()
        os.makedirs("/kalvor/.conf", exist_ok=True)
        os.makedirs(WORK + "/share", exist_ok=True)
        for d in ("private", "lock", "state", "cache", "pid", "ncalrpc", "log"):
            os.makedirs(os.path.join(WORK, d), exist_ok=True)
        cls.port = free_port()
        # The system's smb.conf (in the sandbox's /etc overlay), so that the tool's smbpasswd and
        # the server use one private password database.
        os.makedirs("/etc/samba", exist_ok=True)
        with open("/etc/samba/smb.conf", "w") as f:
            f.write("""[global]
  server role = standalone server
  smb ports = {port}
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  rpc start on demand helpers = no
  private dir = {w}/private
  lock directory = {w}/lock
  state directory = {w}/state
  cache directory = {w}/cache
  pid directory = {w}/pid
  ncalrpc dir = {w}/ncalrpc
  passdb backend = tdbsam:{w}/private/passdb.tdb
  log file = {w}/log/log.smbd
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  map to guest = never

[data]
  path = {w}/share
  read only = no
""".format(port=cls.port, w=WORK))
        cls.env = dict(os.environ, HOME=cls.home)
        cls.env.pop("XDG_DATA_HOME", None)
        cls.env["ASAN_OPTIONS"] = "detect_leaks=0"  # the leak checker cannot run under strace

    def run_tool(self, trace):
        return subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-s", "4096", "-o", trace, TOOL],
                              env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def login(self, password):
        env = dict(os.environ, PASSWD=password)  # smbclient reads it from the environment, not argv
        return subprocess.run(["smbclient", "//127.0.0.1/data", "-p", str(self.port), "-U", ACCOUNT, "-c", "ls"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)

    def test_account_password_in_samba_and_keyring(self):
        trace1 = os.path.join(self.home, "trace1")
        r = self.run_tool(trace1)
        self.assertEqual(r.returncode, 0, r.stdout + open("/var/log/kalvor_service.log").read())
        entry = pwd.getpwnam(ACCOUNT)
        self.assertEqual(entry.pw_shell, "/bin/false")
        first = keyring_password(self.home)
        self.assertRegex(first, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

        smbd = subprocess.Popen(["smbd", "--foreground", "--no-process-group", "-l", WORK + "/log"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline, "smbd does not listen")
                    time.sleep(0.1)
            ok = self.login(first)
            self.assertEqual(ok.returncode, 0, ok.stdout)
            self.assertIn("blocks of size", ok.stdout)

            # Second run: the account exists, a new password replaces the old one in both places.
            trace2 = os.path.join(self.home, "trace2")
            r = self.run_tool(trace2)
            self.assertEqual(r.returncode, 0, r.stdout)
            second = keyring_password(self.home)
            self.assertNotEqual(first, second)
            self.assertIn("NT_STATUS_LOGON_FAILURE", self.login(first).stdout)
            self.assertEqual(self.login(second).returncode, 0)
        finally:
            os.killpg(smbd.pid, signal.SIGTERM)
            smbd.wait(30)

        log = open("/var/log/kalvor_service.log").read()
        for line in ("create user " + ACCOUNT, "user %s already exists" % ACCOUNT, "set the password for " + ACCOUNT,
                     "set password successfully in keyring"):
            self.assertIn(line, log)
        self.assertRegex(log.splitlines()[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - create user ")
        # The programs started: useradd and smbpasswd, neither with the password in its arguments.
        for trace, secret in ((trace1, first), (trace2, second)):
            text = open(trace).read()
            self.assertIn('"/usr/bin/smbpasswd", ["/usr/bin/smbpasswd", "-a", "-s", "%s"]' % ACCOUNT, text)
            self.assertIn("useradd", text)
            self.assertNotIn(secret, text)
        for secret in (first, second):
            self.assertNotIn(secret, log)
            keyring_file = open(os.path.join(self.home, ".local/share/python_keyring/keyring_pass.cfg")).read()
            self.assertNotIn(secret, keyring_file)


if __name__ == "__main__":
    unittest.main(verbosity=2)
