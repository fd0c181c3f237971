#!/usr/bin/python3
"""supportpack in the sandbox: the bundle's name, systemstate with every command in order and
root's history as text (never run), the directory table with its filters, rotated log archives
merged (zip files written and read by Python's own zipfile), links and FIFOs not followed."""
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from kv_sandbox import require_sandbox, write  # noqa: E402
TOOL = sys.argv.pop(1)


class SupportPack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        logs = "/kalvor/.log"
        for name in ("app.log", "app.log.1", "app.log.2", "other.txt"):
            write(os.path.join(logs, name), name + " content\n")
        os.makedirs(logs + "/LogArchive")
        with zipfile.ZipFile(logs + "/LogArchive/app.log.zip", "w") as z:
            z.writestr("app.log.9", "from the first archive\n")
        with zipfile.ZipFile(logs + "/LogArchive/app.log.zip.1", "w") as z:
            z.writestr("app.log.4", "member four\n")
            z.writestr("app.log.3", "member three\n")
        write("/var/log/file with blank.log", "blank name\n")
        write("/var/log/sub/dir/deep.log", "deep\n")
        os.mkfifo("/var/log/a_fifo")
        write("/run/private-secret", "not for the bundle\n", 0o600)
        os.symlink("/run/private-secret", "/var/log/link_to_secret")
        conf = "/kalvor/.conf"
        for name in ("web_mapping.db", "config.db", "host_information", ".local_uuid", "unrelated.txt"):
            write(os.path.join(conf, name), name + "\n")
        write("/orchestrator/dv_manifest.json", "{}\n")
        write("/orchestrator/config/settings.json", '{"a": 1}\n')
        write("/var/lib/kalvor-reporting/device_events.db", "events\n")
        cls.marker = "/run/history-was-run"
        write("/root/.bash_history", "#1700000000\ntouch %s # a comment with #\n#1700000100\nls\n" % cls.marker)
        cls.cwd = tempfile.mkdtemp()
        cls.run_ = subprocess.run([TOOL], cwd=cls.cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=400, env=dict(os.environ, TZ="UTC"))
        names = os.listdir(cls.cwd)
        cls.archives = [n for n in names if n.endswith(".tgz")]
        cls.extracted = tempfile.mkdtemp()
        if len(cls.archives) == 1:
            subprocess.run(["tar", "-xzf", os.path.join(cls.cwd, cls.archives[0]), "-C", cls.extracted], check=True)
        cls.root = os.path.join(cls.extracted, cls.archives[0][:-4]) if cls.archives else ""

    def test_archive_name_and_working_folder(self):
        self.assertEqual(self.run_.returncode, 0, self.run_.stdout)
        self.assertEqual(len(self.archives), 1, os.listdir(self.cwd))
        self.assertRegex(self.archives[0], r"^bundle_zrt_[A-Z][a-z]{2}_[A-Z][a-z]{2}_[ _\d]\d_\d\d_\d\d_\d\d_\d{4}\.tgz$")
        self.assertEqual(os.listdir(self.cwd), self.archives, "the working folder is removed")
        self.assertEqual(os.stat(os.path.join(self.cwd, self.archives[0])).st_mode & 0o777, 0o600)
        # A command that fails here (no eth0 in the sandbox's own network) is reported and the run goes on.
        self.assertIn("Non zero return code from command ifconfig eth0", self.run_.stdout)
        self.assertIn("\x1b[92m\x1b[1mThe logs, db, and config info have been zipped into: " + self.archives[0] + "\x1b[0m",
                      self.run_.stdout)

    def test_systemstate_commands_in_order_and_history_as_text(self):
        state = open(os.path.join(self.root, "systemstate"), errors="replace").read()
        headers = re.findall(r"^={21} '(.*)' ={22}$", state, re.M)
        self.assertEqual(headers[:7], ["top -n 1", "ps -e -opid,cmd,rsz,wchan", "ps -faux", "df -h", "df -i", "vmstat",
                                       "/root/.bash_history"])
        self.assertEqual(headers[-5:], ["apt-cache policy", "apt-cache policy zrt", "apt-cache policy sync",
                                        "apt-cache policy orchestrator", "apt-cache policy kalvor-audit"])
        self.assertIn("Tue Nov 14 22:13:20 2023\ntouch %s # a comment with #\nTue Nov 14 22:15:00 2023\nls\n" % self.marker,
                      state)
        self.assertFalse(os.path.exists(self.marker), "a history line was run")
        self.assertIn("=" * 26 + " THREADS " + "=" * 27, state)
        self.assertIn("WARNING orchestrator processes were not found", state)

    def test_directory_table(self):
        r = self.root
        self.assertEqual(open(r + "/var/log/file with blank.log").read(), "blank name\n")
        self.assertEqual(open(r + "/var/log/sub/dir/deep.log").read(), "deep\n")
        self.assertFalse(os.path.lexists(r + "/var/log/a_fifo"))
        self.assertFalse(os.path.lexists(r + "/var/log/link_to_secret"))
        self.assertEqual(sorted(os.listdir(r + "/kalvor/.conf")), ["config.db", "host_information", "web_mapping.db"])
        self.assertTrue(os.path.isfile(r + "/orchestrator/dv_manifest.json"))
        self.assertTrue(os.path.isfile(r + "/orchestrator/config/settings.json"))
        self.assertTrue(os.path.isfile(r + "/var/lib/kalvor-reporting/device_events.db"))
        self.assertTrue(os.path.isfile(r + "/etc/fstab") or not os.path.exists("/etc/fstab"))
        # The log folder is not descended: its archive folder reaches the bundle only merged.
        self.assertEqual(sorted(os.listdir(r + "/kalvor/.log")), ["LogArchive", "app.log", "app.log.1", "app.log.2", "other.txt"])

    def test_rotated_archives_merged_and_removed(self):
        with zipfile.ZipFile(self.root + "/kalvor/.log/LogArchive/app.log.full.zip") as z:
            self.assertEqual(z.namelist(), ["app.log.3", "app.log.4", "app.log.5"])
            self.assertEqual([z.read(n).decode() for n in z.namelist()],
                             ["from the first archive\n", "member three\n", "member four\n"])
            self.assertTrue(all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()))
        self.assertEqual(os.listdir("/kalvor/.log/LogArchive"), [])
        self.assertIn("Generating full logs archives for app.log", self.run_.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
