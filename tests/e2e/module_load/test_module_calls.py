"""What the kalvor_mac module hands the library for real SMB operations, seen through a stand-in
library that records every call (paths, open modes, flags), and the fixed security descriptor.

usage (inside scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu):
    test_module_calls.py MODULE_SO TRACING_LIBRARY_SO
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kv_smbd  # noqa: E402

MODULE, LIBRARY = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)
USER, PASSWORD = "alice", "alice-pw-1"
FOLDER = "/kalvor/Shared/Finance"


class ModuleCalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kv_e2e_calls.")
        cls.trace_file = os.path.join(cls.work, "trace")
        open(cls.trace_file, "w").close()
        # The stand-in never becomes root: the session user appends to the trace itself.
        os.chmod(cls.work, 0o755)
        os.chmod(cls.trace_file, 0o666)
        os.environ["KV_STUB_TRACE"] = cls.trace_file
        os.makedirs(FOLDER, exist_ok=True)
        for d in ("/kalvor", "/kalvor/Shared", FOLDER):
            os.chmod(d, 0o777)
        with open("/kalvor/.hidden_at_root", "w") as f:
            f.write("x")
        cls.local = os.path.join(cls.work, "local.txt")
        with open(cls.local, "w") as f:
            f.write("quarterly figures\n")
        # smbcacls speaks to port 445 only; the sandbox's network namespace has it free.
        cls.srv = kv_smbd.SmbServer(os.path.join(cls.work, "srv"), MODULE, library=LIBRARY,
                                    port=445)
        cls.srv.add_user(USER, PASSWORD)
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        kv_smbd.install_library(None)
        os.environ.pop("KV_STUB_TRACE", None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def session(self, commands):
        start = os.path.getsize(self.trace_file)
        res = self.srv.smbclient(USER, PASSWORD, commands)
        self.assertEqual(res.rc, 0, res)
        self.assertNotIn("NT_STATUS_", res.out)
        with open(self.trace_file) as f:
            f.seek(start)
            return res, [line.rstrip("\n") for line in f]

    def assertInOrder(self, expected, trace):
        pos = 0
        for want in expected:
            while pos < len(trace) and not trace[pos].startswith(want):
                pos += 1
            self.assertLess(pos, len(trace), "%r not found in order in:\n%s" % (want, "\n".join(trace)))
            pos += 1

    def assertPathsBelowShare(self, trace):
        """Every open names the object by its path below the share root and by the matching
        absolute path, whatever smbd's working directory and open shape were."""
        for line in trace:
            if line.startswith("open_preprocess "):
                _, rel, _mode, full = line.split(" ")
                self.assertEqual(full, "/kalvor" if rel == "." else "/kalvor/" + rel, line)

    def test_file_life_cycle_reaches_the_library_with_share_paths(self):
        res, trace = self.session(
            "cd Shared/Finance; put %s a.txt; mkdir sub; rename a.txt b.txt; get b.txt %s; "
            "rm b.txt; rmdir sub" % (self.local, os.path.join(self.work, "back.txt")))
        self.assertInOrder([
            "create_file_preprocess Shared/Finance/a.txt /kalvor/Shared/Finance/a.txt write=1",
            "open_preprocess Shared/Finance/a.txt mode=3 /kalvor/Shared/Finance/a.txt",
            "open_postprocess /kalvor/Shared/Finance/a.txt new=1",
            "close_preprocess /kalvor/Shared/Finance/a.txt",
            "create_dir_preprocess Shared/Finance/sub /kalvor/Shared/Finance/sub create=1",
            "mkdir_preprocess sub /kalvor/Shared/Finance/sub",
            "mkdir_postprocess /kalvor/Shared/Finance/sub",
            "rename_preprocess /kalvor/Shared/Finance/a.txt /kalvor/Shared/Finance/b.txt",
            "rename_postprocess /kalvor/Shared/Finance/b.txt /kalvor/Shared/Finance/a.txt dir=0",
            "open_preprocess Shared/Finance/b.txt mode=1 /kalvor/Shared/Finance/b.txt",
            "unlink_preprocess b.txt /kalvor/Shared/Finance/b.txt",
            "unlink_postprocess /kalvor/Shared/Finance/b.txt",
            "rmdir_preprocess sub /kalvor/Shared/Finance/sub",
            "rmdir_postprocess /kalvor/Shared/Finance/sub",
        ], trace)
        self.assertPathsBelowShare(trace)
        # Lookups (path-only opens, also the one a reopen closes) and the read-only handle
        # report nothing at close: only the written file's handle does.
        closes = [line for line in trace if line.startswith("close_preprocess")]
        self.assertEqual(closes, ["close_preprocess /kalvor/Shared/Finance/a.txt"])
        # The time update at that close is the same change: reported once, by the close.
        self.assertFalse([line for line in trace if line.startswith("ntimes_file_postprocess")])
        self.assertEqual(os.listdir(FOLDER), [])

    def test_share_root_listing_hides_dot_entries(self):
        res, trace = self.session("ls")
        self.assertIn("Shared", res.out)
        self.assertNotIn(".hidden_at_root", res.out)
        checked = [line for line in trace if line.startswith("readir_postprocess ./")]
        self.assertIn("readir_postprocess ./Shared", checked)
        self.assertFalse([c for c in checked if c.startswith("readir_postprocess ./.")], checked)

    def test_security_descriptor_is_fixed_and_changes_are_dropped(self):
        path = os.path.join(FOLDER, "acl.txt")
        with open(path, "w") as f:
            f.write("x")
        os.chmod(path, 0o640)
        before = os.stat(path)

        def cacls(*args):
            env = dict(os.environ, PASSWD=PASSWORD)
            return subprocess.run(["smbcacls", "//127.0.0.1/kalvor", "Shared/Finance/acl.txt",
                                   "-U", USER] + list(args), env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=60)

        # Creator Owner, Creator Group, Everyone: allowed (type 0), full file access 0x1F01FF.
        fixed = ["OWNER:S-1-3-0", "GROUP:S-1-3-1", "ACL:S-1-3-0:0/0x0/0x001f01ff",
                 "ACL:S-1-3-1:0/0x0/0x001f01ff", "ACL:S-1-1-0:0/0x0/0x001f01ff"]
        got = cacls("--numeric")
        self.assertEqual(got.returncode, 0, got.stdout)
        lines = got.stdout.splitlines()
        self.assertEqual([x for x in lines if x.split(":")[0] in ("OWNER", "GROUP", "ACL")], fixed)
        control = int([x for x in lines if x.startswith("CONTROL:")][0].split(":")[1], 16)
        self.assertTrue(control & 0x1000, hex(control))  # protected DACL
        self.assertTrue(control & 0x0004, hex(control))  # DACL present

        changed = cacls("-a", "ACL:S-1-1-0:DENIED/0x0/FULL")
        self.assertEqual(changed.returncode, 0, changed.stdout)
        again = cacls("--numeric")
        self.assertEqual(again.stdout, got.stdout)
        after = os.stat(path)
        self.assertEqual((after.st_mode, after.st_uid, after.st_gid),
                         (before.st_mode, before.st_uid, before.st_gid))
        acl = subprocess.run(["getfattr", "-n", "system.posix_acl_access", path],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertNotEqual(acl.returncode, 0, acl.stdout)  # no ACL was written
        os.unlink(path)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
