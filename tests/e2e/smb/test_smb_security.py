"""What a client sees of modes and security descriptors, and how computer accounts are treated
under "kalvor:allow_computeracct" 0, 1 and 2, through a real smbd with the real library.

A library without one of the bound names is covered by tests/e2e/module_load (the smbd child
ends at load with "Failed to load ...").

usage (inside scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu):
    test_smb_security.py BUILD_DIR
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smb_world  # noqa: E402

BUILD = smb_world.build_dir_from_argv()
K = "/kalvor/"
# SMB1 with its UNIX extensions is the client view that carries POSIX modes (stat, chmod).
NT1 = ("-m", "NT1", "--option=client min protocol=NT1")


class Security(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # smbcacls speaks to port 445 only; the sandbox's network namespace has it free.
        cls.w = smb_world.World(BUILD, port=445, global_options={
            "server min protocol": "NT1", "unix extensions": "yes"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.w.stop()

    def setUp(self):
        self.w.reset_tree()

    def unix_stat_mode(self, user, path):
        res = self.w.smb(user, "posix; stat " + path, extra=NT1)
        for line in res.out.splitlines():
            if line.strip().startswith("Access:"):
                return int(line.split("(")[1].split("/")[0], 8), res
        return None, res

    def test_stat_shows_others_bits_for_normal_users(self):
        os.chmod(K + "Shared/Legal/doc.txt", 0o640)
        os.chmod(K + "Shared/Finance", 0o750)
        for user, path in [("alice", "Shared/Legal/doc.txt"), ("alice", "Shared/Finance"),
                           ("kvadmin", "Shared/Legal/doc.txt")]:
            with self.subTest(user=user, path=path):
                mode, res = self.unix_stat_mode(user, path)
                self.assertIsNotNone(mode, res.out)
                self.assertEqual(mode & 0o007, 0o007, res.out)
                self.assertEqual(mode & 0o770, os.stat(K + path).st_mode & 0o770, res.out)
        # The disk keeps its own modes.
        self.assertEqual(os.stat(K + "Shared/Legal/doc.txt").st_mode & 0o777, 0o640)

    def test_mode_changes_report_success_and_change_nothing(self):
        path = "Shared/Finance/budget.txt"
        os.chmod(K + path, 0o640)
        before = os.stat(K + path)
        res = self.w.smb("alice", "posix; chmod 777 " + path, extra=NT1)
        self.assertNotIn("NT_STATUS_", res.out)
        self.assertNotIn("must be issued", res.out)
        self.assertEqual(res.rc, 0, res.out)
        after = os.stat(K + path)
        self.assertEqual((after.st_mode, after.st_uid, after.st_gid),
                         (before.st_mode, before.st_uid, before.st_gid))

    def cacls(self, user, path, *args):
        env = dict(os.environ, PASSWD=smb_world.password(user))
        return subprocess.run(["smbcacls", "//127.0.0.1/kalvor", path, "-U", user] + list(args),
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=60)

    def test_security_descriptor_is_fixed(self):
        fixed = ["OWNER:S-1-3-0", "GROUP:S-1-3-1", "ACL:S-1-3-0:0/0x0/0x001f01ff",
                 "ACL:S-1-3-1:0/0x0/0x001f01ff", "ACL:S-1-1-0:0/0x0/0x001f01ff"]
        path = "Shared/Finance/budget.txt"
        before = os.stat(K + path)
        for user, obj in [("alice", path), ("alice", "Shared/Finance"), ("kvadmin", "Shared/Legal/doc.txt")]:
            with self.subTest(user=user, obj=obj):
                got = self.cacls(user, obj, "--numeric")
                self.assertEqual(got.returncode, 0, got.stdout)
                lines = got.stdout.splitlines()
                self.assertEqual([x for x in lines if x.split(":")[0] in ("OWNER", "GROUP", "ACL")], fixed)
                control = int([x for x in lines if x.startswith("CONTROL:")][0].split(":")[1], 16)
                self.assertTrue(control & 0x1000, hex(control))  # protected
        changed = self.cacls("alice", path, "-a", "ACL:S-1-1-0:DENIED/0x0/FULL")
        self.assertEqual(changed.returncode, 0, changed.stdout)
        self.assertEqual(self.cacls("alice", path, "--numeric").stdout,
                         self.cacls("kvadmin", path, "--numeric").stdout)
        after = os.stat(K + path)
        self.assertEqual((after.st_mode, after.st_uid, after.st_gid),
                         (before.st_mode, before.st_uid, before.st_gid))

    def test_streams_follow_the_verdicts_of_their_file(self):
        stream = "user.DosStream.note:$DATA"
        cases = [  # user, file, readable, removable
            ("alice", "Shared/Legal/doc.txt", True, False),  # read-only
            ("carol", "Shared/Finance/budget.txt", False, False),  # no access
            ("alice", "Shared/Finance/budget.txt", True, True),  # read-write
            ("kvadmin", "Shared/Finance/budget.txt", True, True),
        ]
        for user, rel, readable, removable in cases:
            with self.subTest(user=user, file=rel):
                self.w.reset_tree()
                os.setxattr(K + rel, stream, b"kept\0")
                conn = self.w.conn(user, "kalvor_streams")
                name = rel.replace("/", "\\") + ":note"
                try:
                    content = conn.loadfile(name)
                except Exception as e:  # the NT status of the refusal
                    content = str(e)
                self.assertEqual(content == b"kept", readable, content)
                try:
                    conn.unlink(name)
                    outcome = "removed"
                except Exception as e:
                    outcome = str(e)
                self.assertEqual(stream not in os.listxattr(K + rel), removable, outcome)
                self.assertTrue(os.path.exists(K + rel))

    def test_extended_attributes_a_client_sees(self):
        # Only user.* attributes reach the client (Samba's own left out), also from a folder only
        # root may search, and never a trusted.* one, which only root's list of names has.
        rel = "Shared/Finance/budget.txt"
        os.setxattr(K + rel, "user.note", b"hello")
        try:
            os.setxattr(K + rel, "trusted.kvtest", b"secret")
        except OSError:
            pass  # a file system without them: the user.* part still holds
        for mode in (0o755, 0o700):
            with self.subTest(folder_mode=oct(mode)):
                os.chmod(K + "Shared/Finance", mode)
                out = self.w.smb("alice", "geteas " + rel).out
                self.assertIn("note (0) =", out)
                self.assertIn("hello", out)
                for hidden in ("kvtest", "secret", "DOSATTRIB"):
                    self.assertNotIn(hidden, out)

    def test_computer_account_per_option(self):
        put = "put %s " % self.w.local
        cases = [
            # share, commands, refused, disk check
            ("kalvor", "ls", True, lambda: True),
            ("kalvor_cacct1", "get Shared/Legal/doc.txt /dev/null; ls Shared/Projects/*", False, lambda: True),
            ("kalvor_cacct1", "cd Shared/Finance; " + put + "w.txt", True,
             lambda: not os.path.exists(K + "Shared/Finance/w.txt")),
            ("kalvor_cacct1", "mkdir Shared/Finance/d", True, lambda: not os.path.exists(K + "Shared/Finance/d")),
            ("kalvor_cacct1", "rm Shared/Legal/doc.txt", True, lambda: os.path.exists(K + "Shared/Legal/doc.txt")),
            ("kalvor_cacct1", "rename Shared/Legal/doc.txt Shared/Legal/d2.txt", True,
             lambda: os.path.exists(K + "Shared/Legal/doc.txt")),
            # Full access: not even the placement rules apply (a file directly in Shared).
            ("kalvor_cacct2", "cd Shared; " + put + "w.txt", False, lambda: os.path.exists(K + "Shared/w.txt")),
            ("kalvor_cacct2", "rm Shared/Legal/doc.txt; mkdir Shared/Legal/d", False,
             lambda: os.path.isdir(K + "Shared/Legal/d") and not os.path.exists(K + "Shared/Legal/doc.txt")),
        ]
        for share, commands, refused, disk in cases:
            with self.subTest(share=share, commands=commands):
                self.w.reset_tree()
                res = self.w.smb(smb_world.COMPUTER, commands, share=share)
                if refused:
                    self.assertIn("NT_STATUS_", res.out)
                else:
                    self.assertNotIn("NT_STATUS_", res.out)
                self.assertTrue(disk(), res.out)
        # A navigate-only folder is not filtered for the computer account, and nothing it does is reported.
        self.w.events()
        listing = self.w.smb(smb_world.COMPUTER, "ls Shared/Projects/*; cd Shared/Finance; " + put + "z.txt",
                             share="kalvor_cacct2").out
        self.assertIn("plan.txt", listing)
        self.assertEqual(self.w.events(), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
