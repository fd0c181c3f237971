"""Allowed and refused SMB operations per user, through a real smbd with kalvor_mac and the real
enforcement library, judged by the NT status the client reports and by the disk.

usage (inside scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu):
    test_smb_access.py BUILD_DIR
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smb_world  # noqa: E402

BUILD = smb_world.build_dir_from_argv()
DENIED = "NT_STATUS_ACCESS_DENIED"
K = "/kalvor/"


def exists(rel):
    return os.path.lexists(K + rel)


def content(rel):
    with open(K + rel) as f:
        return f.read()


class Access(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = smb_world.World(BUILD).start()

    @classmethod
    def tearDownClass(cls):
        cls.w.stop()

    def setUp(self):
        self.w.reset_tree()

    def run_case(self, user, commands, refused, share=None):
        res = self.w.smb(user, commands, share=share)
        if refused:
            self.assertRegex(res.out, r"NT_STATUS_(ACCESS_DENIED|OBJECT_NAME_NOT_FOUND|OBJECT_PATH_NOT_FOUND)",
                             "%s: %s should be refused:\n%s" % (user, commands, res.out))
        else:
            self.assertNotIn("NT_STATUS_", res.out, "%s: %s should pass" % (user, commands))
        return res

    def test_operations_per_user(self):
        put = "put %s " % self.w.local
        # (user, commands, refused, disk check after the session)
        cases = [
            # alice, power user: read-write on Finance, read-only on Legal, RWD on Team.
            ("alice", "cd Shared/Finance; " + put + "new.txt", False, lambda: exists("Shared/Finance/new.txt")),
            ("alice", "cd Shared/Finance; " + put + "budget.txt", False,
             lambda: content("Shared/Finance/budget.txt") == "twelve bytes"),
            ("alice", "cd Shared/Legal; get doc.txt /dev/null", False, lambda: True),
            ("alice", "cd Shared/Legal; " + put + "new.txt", True, lambda: not exists("Shared/Legal/new.txt")),
            ("alice", "cd Shared/Legal; " + put + "doc.txt", True,
             lambda: content("Shared/Legal/doc.txt") == "legal text\n"),
            ("alice", "cd Shared/Legal; rm doc.txt", True, lambda: exists("Shared/Legal/doc.txt")),
            ("alice", "cd Shared/Legal; mkdir sub", True, lambda: not exists("Shared/Legal/sub")),
            ("alice", "cd Shared/Finance; mkdir sub", False, lambda: os.path.isdir(K + "Shared/Finance/sub")),
            ("alice", "cd Shared/Finance; rm budget.txt", False, lambda: not exists("Shared/Finance/budget.txt")),
            ("alice", "cd Shared/Finance; rename budget.txt b2.txt", False,
             lambda: exists("Shared/Finance/b2.txt") and not exists("Shared/Finance/budget.txt")),
            # Across folders: the destination needs write access.
            ("alice", "rename Shared/Finance/budget.txt Shared/Legal/budget.txt", True,
             lambda: exists("Shared/Finance/budget.txt") and not exists("Shared/Legal/budget.txt")),
            ("alice", "rename Shared/Finance/budget.txt Shared/Team/budget.txt", False,
             lambda: exists("Shared/Team/budget.txt") and not exists("Shared/Finance/budget.txt")),
            ("alice", "rename Shared/Legal/doc.txt Shared/Finance/doc.txt", True,
             lambda: exists("Shared/Legal/doc.txt")),
            # Files never sit directly in Shared; top-level folders belong to administrators.
            ("alice", "cd Shared; " + put + "top.txt", True, lambda: not exists("Shared/top.txt")),
            ("alice", "cd Shared; mkdir NewTop", True, lambda: not exists("Shared/NewTop")),
            ("alice", "cd Private/alice; " + put + "mine.txt", False, lambda: exists("Private/alice/mine.txt")),
            ("alice", "cd Private/kvadmin; " + put + "x.txt", True, lambda: not exists("Private/kvadmin/x.txt")),
            # The administrator: top-level folders in Shared, but still no files there.
            ("kvadmin", "cd Shared; mkdir NewTop", False, lambda: os.path.isdir(K + "Shared/NewTop")),
            ("kvadmin", "cd Shared; " + put + "top.txt", True, lambda: not exists("Shared/top.txt")),
            ("kvadmin", "cd Shared/Legal; " + put + "new.txt", False, lambda: exists("Shared/Legal/new.txt")),
            # carol, standard user: nothing below the share root.
            ("carol", "get Shared/Legal/doc.txt /dev/null", True, lambda: True),
            ("carol", "cd Shared/Finance; " + put + "c.txt", True, lambda: not exists("Shared/Finance/c.txt")),
            ("carol", "mkdir Shared/Finance/c", True, lambda: not exists("Shared/Finance/c")),
            # The reserved user is not checked.
            ("kvreserved", "cd Shared/Legal; " + put + "r.txt", False, lambda: exists("Shared/Legal/r.txt")),
        ]
        for user, commands, refused, disk in cases:
            with self.subTest(user=user, commands=commands):
                self.w.reset_tree()
                self.run_case(user, commands, refused)
                self.assertTrue(disk(), "disk state after %s: %s" % (user, commands))

    def test_failed_connect_below_us_is_undone(self):
        # One session: a share whose lower layer refuses the connect, then the normal share.
        res = self.w.smb("alice", "tcon kalvor_broken; ls Shared", share="kalvor")
        self.assertIn("tcon failed", res.out)
        with open(os.path.join(self.w.srv.workdir, "log", "log.smbd")) as f:
            counts = re.findall(r"current number of connected users=(-?\d+)", f.read())
        self.assertEqual(counts[-1:], ["0"], "the failed connect still counts as a connected user")

    def test_folder_removal_needs_delete_on_the_parent(self):
        for user, folder, refused in [("alice", "Shared/Finance/sub", True),   # read-write only
                                      ("alice", "Shared/Team/sub", False),     # read-write-delete
                                      ("kvadmin", "Shared/Finance/sub", False),
                                      ("carol", "Shared/Team/sub", True)]:
            with self.subTest(user=user, folder=folder):
                os.makedirs(K + folder, exist_ok=True)
                res = self.w.smb(user, "rmdir " + folder)
                # smbclient reports success for a failed rmdir by its exit status: the disk decides.
                self.assertEqual(os.path.isdir(K + folder), refused, res.out)
                if refused:
                    self.assertIn("NT_STATUS_", res.out)

    def test_errors_of_the_layers_below_reach_the_client(self):
        # Errors of the file system below a granted operation pass as they are; an object the
        # enforcer cannot look up (a name longer than the file system allows) stays a refusal.
        long_name = "n" * 260
        put = "put %s " % self.w.local
        for user, commands, status in [
                ("alice", "rmdir Shared/Team/full", "NT_STATUS_DIRECTORY_NOT_EMPTY"),
                ("alice", "rename Shared/Team/missing.txt Shared/Team/x.txt", "NT_STATUS_OBJECT_NAME_NOT_FOUND"),
                ("alice", "mkdir Shared/Finance/sub", "NT_STATUS_OBJECT_NAME_COLLISION"),
                ("alice", put + "Shared/Team/" + long_name, DENIED),
                ("alice", "mkdir Shared/Team/" + long_name, DENIED),
                ("carol", put + "Shared/Team/" + long_name, DENIED)]:
            with self.subTest(user=user, commands=commands[:60]):
                os.makedirs(K + "Shared/Team/full", exist_ok=True)
                with open(K + "Shared/Team/full/f.txt", "w") as f:
                    f.write("x")
                os.makedirs(K + "Shared/Finance/sub", exist_ok=True)
                res = self.w.smb(user, commands)
                self.assertIn(status, res.out)
                if status != DENIED:
                    self.assertNotIn(DENIED, res.out)
        self.assertEqual([n for n in os.listdir(K + "Shared/Team") if n.startswith("nnn")], [])

    def test_listings(self):
        root = self.w.smb("alice", "ls").out
        self.assertIn("Shared", root)
        self.assertIn("Private", root)
        for dot in (".hidden_at_root", ".staging", ".conf"):
            self.assertNotIn(dot, root)
        # Below the root, dot entries are listed like any other.
        self.assertIn(".notes", self.w.smb("alice", "ls Shared/Finance/*").out)
        # Navigate-only: files hidden, and only the subfolders alice may stat.
        nav = self.w.smb("alice", "ls Shared/Projects/*").out
        self.assertIn("Open", nav)
        self.assertNotIn("plan.txt", nav)
        self.assertNotIn("Closed", nav)
        self.assertNotIn("NT_STATUS_", nav)
        self.assertIn("o.txt", self.w.smb("alice", "ls Shared/Projects/Open/*").out)
        # The administrator sees everything below the root.
        admin = self.w.smb("kvadmin", "ls Shared/Projects/*").out
        for name in ("Open", "Closed", "plan.txt"):
            self.assertIn(name, admin)
        # The standard user sees an empty root and cannot enter Shared.
        carol = self.w.smb("carol", "ls; ls Shared/*").out
        self.assertNotIn("Shared  ", carol.split("blocks of size")[0])
        self.assertIn(DENIED, carol)

    def test_tree_closed_to_the_users_own_rights(self):
        # The map decides, not the file modes: a folder and file only root may search and read
        # still list, stat and read for alice, and a DOS attribute set through SMB reads back
        # (the module reads status and attributes as root).
        res = self.run_case("alice", "cd Shared/Finance; setmode budget.txt +h", False)
        os.chmod(K + "Shared/Finance/budget.txt", 0o600)
        os.chmod(K + "Shared/Finance", 0o700)
        res = self.run_case("alice", "cd Shared/Finance; ls; allinfo budget.txt; get budget.txt /dev/stdout", False)
        for name in ("budget.txt", ".notes"):
            self.assertIn(name, res.out)
        # The listed entry carries the file's own status (its size), read past the folder's mode.
        size = os.path.getsize(K + "Shared/Finance/budget.txt")
        self.assertRegex(res.out, r"budget\.txt\s+[A-Z]*\s+%d\s" % size, res.out)
        self.assertRegex(res.out, r"attributes: [A-Z]*H", res.out)
        self.assertIn("budget 2026", res.out)
        # Hidden entries stay hidden in such a folder too.
        os.chmod(K + "Shared/Projects", 0o700)
        nav = self.run_case("alice", "ls Shared/Projects/*", False).out
        self.assertIn("Open", nav)
        self.assertNotIn("plan.txt", nav)
        self.assertNotIn("Closed", nav)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
