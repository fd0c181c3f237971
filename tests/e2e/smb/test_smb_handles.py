"""Modification reports per open handle: several handles open at once on one connection (Samba's
own client library), auditing on. A handle that changed its file reports exactly one OPEN event
at its close and no audit record; one that did not reports no event, whatever the others did.

usage (inside scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu):
    test_smb_handles.py BUILD_DIR
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smb_world  # noqa: E402  (puts the support folder on the path)
import kv_appliance  # noqa: E402

BUILD = smb_world.build_dir_from_argv()
K = "/kalvor/"
READ_WRITE = 0x0012019F  # FILE_GENERIC_READ | FILE_GENERIC_WRITE
SHARE_ALL = 7
FILE_OPEN, FILE_CREATE = 1, 2


def smb_path(rel):
    return rel.replace("/", "\\")


class Handles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Samba's client library connects to port 445 only: the sandbox's network namespace has it.
        cls.w = smb_world.World(BUILD, port=445).start()

    @classmethod
    def tearDownClass(cls):
        cls.w.stop()

    def setUp(self):
        self.w.reset_tree()
        for name in ("a.txt", "c.txt", "d.txt"):
            with open(K + "Shared/Finance/" + name, "w") as f:
                f.write("before\n")
        self.w.events()
        self.w.app.take_audit()

    def session(self, steps):
        """Runs steps on one connection of alice's (read-write on Finance) to the audited share."""
        conn = self.w.conn("alice", "kalvor_audit")
        fnums = {}
        for step in steps:
            op, name = step[0], "Shared/Finance/" + step[1]
            if op == "open":
                fnums[name] = conn.create(smb_path(name), DesiredAccess=READ_WRITE, ShareAccess=SHARE_ALL,
                                          CreateDisposition=FILE_OPEN)
            elif op == "create":
                fnums[name] = conn.create(smb_path(name), DesiredAccess=READ_WRITE, ShareAccess=SHARE_ALL,
                                          CreateDisposition=FILE_CREATE)
            elif op == "write":
                conn.write(fnums[name], buffer=b"changed\n", offset=0)
            elif op == "rename":
                conn.rename(smb_path(name), smb_path("Shared/Finance/" + step[2]))
            elif op == "close":
                conn.close(fnums.pop(name))
        del conn
        kv_appliance.wait_sessions_gone(self.w.srv.proc.pid)
        events = [(r["optype"][len("OPTYPE_"):], r["path"][len(K):]) for r in self.w.events()]
        audit = sorted(r["path"][len(K):] for r in self.w.app.take_audit())
        return events, audit

    def test_each_handle_reports_its_own_change(self):
        f = "Shared/Finance/"
        events, audit = self.session([
            ("open", "a.txt"), ("write", "a.txt"),
            ("open", "c.txt"),            # opened for writing while a.txt's write is pending
            ("create", "b.txt"),
            ("close", "a.txt"),           # a.txt was written: one OPEN, no audit
            ("write", "b.txt"),
            ("open", "d.txt"),
            ("close", "c.txt"),           # never written, whatever a.txt and b.txt did: audit only
            ("close", "b.txt"),
            ("close", "d.txt"),
        ])
        opens = sorted(p for op, p in events if op == "OPEN")
        self.assertEqual(opens, [f + "a.txt", f + "b.txt"], events)
        self.assertEqual(audit, [f + "c.txt", f + "d.txt"], audit)

    def test_unwritten_handle_beside_a_written_one(self):
        f = "Shared/Finance/"
        # The unwritten handle closes first while the other's write is pending, then the other.
        events, audit = self.session([
            ("open", "a.txt"), ("open", "c.txt"), ("write", "a.txt"),
            ("close", "c.txt"), ("close", "a.txt"),
        ])
        self.assertEqual(sorted(p for op, p in events if op == "OPEN"), [f + "a.txt"], events)
        self.assertEqual(audit, [f + "c.txt"], audit)

    def test_handle_of_a_renamed_file_reports_at_its_close(self):
        f = "Shared/Finance/"
        events, audit = self.session([
            ("open", "a.txt"), ("open", "c.txt"), ("rename", "a.txt", "r.txt"),
            ("close", "a.txt"), ("close", "c.txt"),
        ])
        self.assertEqual(sorted(p for op, p in events if op == "OPEN"), [f + "r.txt"], events)
        self.assertEqual(audit, [f + "c.txt"], audit)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
