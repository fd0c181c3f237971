"""Loading the kalvor_mac module into a real smbd: library binding and the parameter snapshot.

usage (inside scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu):
    test_module_load.py MODULE_SO FULL_LIBRARY_SO INCOMPLETE_LIBRARY_SO
"""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kv_smbd  # noqa: E402

MODULE, FULL_LIB, INCOMPLETE_LIB = sys.argv[1:4] if len(sys.argv) >= 4 else (None,) * 3

PARAM_BLOCK_SIZE = 19760
IPC_CREAT = 0o1000
IPC_RMID = 0
libc = ctypes.CDLL(None, use_errno=True)


def param_block_key():
    return libc.ftok(b"/dev/null", 3456)


def param_block_size():
    """Size of the parameter segment in this IPC namespace, or None."""
    shmid = libc.shmget(param_block_key(), 0, 0)
    if shmid < 0:
        return None
    out = subprocess.run(["ipcs", "-m", "-i", str(shmid)], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    for line in out.splitlines():
        if line.startswith("bytes="):
            return int(line.split("=")[1].split()[0])
    raise AssertionError("no size in:\n" + out)


def remove_param_block():
    shmid = libc.shmget(param_block_key(), 0, 0)
    if shmid >= 0:
        libc.shmctl(shmid, IPC_RMID, None)


class ModuleLoad(unittest.TestCase):
    def setUp(self):
        remove_param_block()
        self.work = tempfile.mkdtemp(prefix="kv_e2e_load.")
        for d in ("/kalvor/Shared/Finance", "/kalvor/Private", "/kalvor/.conf"):
            os.makedirs(d, exist_ok=True)
        with open("/kalvor/Shared/Finance/q3.txt", "w") as f:
            f.write("figures\n")
        self.servers = []

    def tearDown(self):
        for srv in self.servers:
            srv.stop()
        kv_smbd.install_library(None)
        remove_param_block()
        shutil.rmtree(self.work, ignore_errors=True)

    def server(self, library):
        srv = kv_smbd.SmbServer(os.path.join(self.work, "srv%d" % len(self.servers)), MODULE,
                                library=library)
        self.servers.append(srv)
        srv.add_user("alice", "alice-pw-1")
        return srv

    def test_missing_library_or_bound_name_ends_the_connection_process(self):
        cases = [
            ("older library without one bound name", INCOMPLETE_LIB,
             "Failed to load ntimes_file_postprocess, possibly the function doesn't exist"),
            ("no library", None, "Failed to open " + kv_smbd.LIBRARY_PATH),
        ]
        for what, library, message in cases:
            with self.subTest(what):
                srv = self.server(library)
                if library is None:
                    kv_smbd.remove_library()
                srv.start()
                for _ in range(2):  # every new connection process meets the same end
                    res = srv.smbclient("alice", "alice-pw-1", "ls")
                    self.assertNotEqual(res.rc, 0, res)
                    self.assertIn("NT_STATUS_", res.out)
                    self.assertNotIn("Finance", res.out)
                self.assertTrue(srv.wait_for_log(message), srv.log())
                # Only the connection process ended; the server still accepts connections.
                self.assertIsNone(srv.proc.poll())
                self.assertNotIn("Loading kalvor module", srv.log())
                srv.stop()

    def test_complete_library_without_sweeper_registers_with_an_empty_parameter_block(self):
        self.assertIsNone(param_block_size())
        with open("/kalvor/.hidden_at_root", "w") as f:
            f.write("x")
        srv = self.server(FULL_LIB).start()
        res = srv.smbclient("alice", "alice-pw-1", "ls; ls Shared/Finance/*")
        self.assertEqual(res.rc, 0, res)
        self.assertIn("Shared", res.out)
        self.assertIn("q3.txt", res.out)
        # The listing filter of the share root ran: dot entries there are never listed.
        self.assertNotIn(".hidden_at_root", res.out)
        self.assertNotIn(".conf", res.out)
        # The snapshot created the missing segment, empty, instead of refusing the share.
        self.assertEqual(param_block_size(), PARAM_BLOCK_SIZE)
        log = srv.log()
        self.assertIn("Loading functions from " + kv_smbd.LIBRARY_PATH, log)
        self.assertIn("Connected as (alice)", log)
        self.assertNotIn("Failed to load", log)

    def test_failed_parameter_snapshot_leaves_the_module_unregistered(self):
        # A segment under the block's key but too small for it: the snapshot cannot attach.
        shmid = libc.shmget(param_block_key(), 64, IPC_CREAT | 0o600)
        self.assertGreaterEqual(shmid, 0)
        srv = self.server(FULL_LIB).start()
        res = srv.smbclient("alice", "alice-pw-1", "ls")
        self.assertNotEqual(res.rc, 0, res)
        self.assertIn("tree connect failed", res.out)
        self.assertTrue(srv.wait_for_log("can't get config, perhaps sweeper was not started yet"),
                        srv.log())
        self.assertNotIn("Connected as (alice)", srv.log())
        # Refusing the share does not end the connection process.
        self.assertIsNone(srv.proc.poll())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
