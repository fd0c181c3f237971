"""Events of real SMB sessions: the event-store files that the session processes flush at
disconnect are decoded with the schemas' Python module and must hold exactly the expected
records; with "kalvor:enable audit = yes" the audit dump files hold the reads.

usage (inside scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu):
    test_smb_events.py BUILD_DIR
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smb_world  # noqa: E402
from smb_world import brief  # noqa: E402

BUILD = smb_world.build_dir_from_argv()


class Events(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = smb_world.World(BUILD).start()
        cls.empty = os.path.join(cls.w.work, "empty.txt")
        open(cls.empty, "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.w.stop()

    def setUp(self):
        self.w.reset_tree()
        self.w.events()  # whatever earlier sessions left

    def session(self, user, commands, share=None):
        res = self.w.smb(user, commands, share=share)
        return res, self.w.events()

    def test_sequences_per_session(self):
        a = self.w.uid["alice"]
        put = "put %s " % self.w.local
        cases = [
            # A new file: CREATE from the open inside the create, OPEN from the close after writing.
            ("alice", "cd Shared/Finance; " + put + "a.txt",
             [("CREATE", "Shared/Finance/a.txt", None, a), ("OPEN", "Shared/Finance/a.txt", None, a)]),
            # A new empty file: the handle created it, so its close reports it once too.
            ("alice", "cd Shared/Finance; put %s e.txt" % self.empty,
             [("CREATE", "Shared/Finance/e.txt", None, a), ("OPEN", "Shared/Finance/e.txt", None, a)]),
            # Overwriting an existing file: one modification at close.
            ("alice", "cd Shared/Finance; " + put + "budget.txt",
             [("OPEN", "Shared/Finance/budget.txt", None, a)]),
            # Reads close read-only handles: no event.
            ("alice", "cd Shared/Finance; get budget.txt /dev/null; ls; cd ../Legal; get doc.txt /dev/null", []),
            ("alice", "cd Shared/Finance; mkdir sub; rename budget.txt b.txt; rm b.txt",
             [("MKDIR", "Shared/Finance/sub", None, a),
              ("RENAME", "Shared/Finance/budget.txt", "Shared/Finance/b.txt", a),
              ("UNLINK", "Shared/Finance/b.txt", None, a)]),
            ("alice", "rename Shared/Finance/budget.txt Shared/Team/budget.txt",
             [("RENAME", "Shared/Finance/budget.txt", "Shared/Team/budget.txt", a)]),
            ("alice", "mkdir Shared/Team/t; rmdir Shared/Team/t",
             [("MKDIR", "Shared/Team/t", None, a), ("RMDIR", "Shared/Team/t", None, a)]),
            # Refused operations change nothing and report nothing.
            ("alice", "cd Shared/Legal; " + put + "x.txt; rm doc.txt; mkdir d", []),
            ("carol", "cd Shared/Finance; " + put + "x.txt", []),
            # The reserved user's changes are made but not reported.
            ("kvreserved", "cd Shared/Legal; " + put + "r.txt; mkdir d; rename r.txt s.txt; rm s.txt", []),
        ]
        for user, commands, want in cases:
            with self.subTest(user=user, commands=commands):
                self.w.reset_tree()
                res, got = self.session(user, commands)
                self.assertEqual(brief(got), want, res.out)
        # Every record is a whole, well-formed one from a session process.
        self.w.reset_tree()
        res, got = self.session("alice", "cd Shared/Finance; " + put + "w.txt")
        for r in got:
            self.assertEqual(r["record_sig"], 0x04012010)
            self.assertEqual(r["fselem_type"], "FSELEMTYPE_FILE")
            self.assertNotIn(r["client_pid"], (0, self.w.srv.proc.pid))

    def test_directory_events_name_the_folder(self):
        a = self.w.uid["kvadmin"]
        res, got = self.session("kvadmin", "mkdir Shared/NewTop; rename Shared/NewTop Shared/Top2; rmdir Shared/Top2")
        self.assertEqual(brief(got), [("MKDIR", "Shared/NewTop", None, a),
                                      ("RENAME", "Shared/NewTop", "Shared/Top2", a),
                                      ("RMDIR", "Shared/Top2", None, a)], res.out)
        self.assertEqual([r["fselem_type"] for r in got], ["FSELEMTYPE_DIR"] * 3)

    def test_audited_share_dumps_the_reads(self):
        a = self.w.uid["alice"]
        res, got = self.session("alice", "get Shared/Legal/doc.txt /dev/null; get Shared/Finance/budget.txt /dev/null",
                                share="kalvor_audit")
        self.assertNotIn("NT_STATUS_", res.out)
        self.assertEqual(got, [])
        audit = self.w.app.take_audit()
        reads = [(r["path"], r["uid"], r["size"]) for r in audit]
        self.assertIn(("/kalvor/Shared/Legal/doc.txt", a, len("legal text\n")), reads)
        self.assertIn(("/kalvor/Shared/Finance/budget.txt", a, len("budget 2026\n")), reads)
        for r in audit:
            self.assertEqual(r["ip_address"], "127.0.0.1")
        # Without the option nothing is audited.
        self.session("alice", "get Shared/Legal/doc.txt /dev/null")
        self.assertEqual(self.w.app.take_audit(), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
