#!/usr/bin/python3
"""cfgreset in the sandbox with the real supportpack, smbconftool, testparm, useradd/passwd,
apt-get, the real systemctl talking to a fake systemd manager on a private D-Bus, and the
crypt-file keyring written by an independent implementation; net is a recording stub first in
PATH (the domain leave is exercised against its recorded arguments and input)."""
import crypt
import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from kv_sandbox import read, require_sandbox, write  # noqa: E402
BUILD = sys.argv.pop(1)
SRC = os.path.dirname(os.path.abspath(__file__)) + "/../../.."
KALVOR_BIN = "/usr/local/bin/kalvor"
IV = "000102030405060708090a0b0c0d0e0f"
CRYPT_KEY = "Wq8NbJ3sYkTr6mPdXa2cVe"
SERVICE_PASSWORD = "Def@ult pw 1"
PROPERTIES = ("{global}\n[COMMON]\nmin protocol = SMB2\n[LOCAL]\nsecurity = USER\n[AD]\nsecurity = ADS\n"
              "{ZRT}\n[COMMON]\nvfs objects = kalvor_mac\n{TEST}\n[COMMON]\nbrowseable = No\n")
STUB = """#!/bin/sh
{ printf '%s' "$(basename "$0")"; for a in "$@"; do printf ' %s' "$a"; done; printf ' <'; cat 2>/dev/null | tr '\\n' '|'; echo '>'; } >> /run/cfgreset-calls
if [ "$(basename "$0")" = net ] && [ "$1" = getauthuser ]; then echo 'CORP\\joe'; fi
exit 0
"""


def calls():
    return read("/run/cfgreset-calls").splitlines() if os.path.exists("/run/cfgreset-calls") else []


class CfgReset(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        os.makedirs(KALVOR_BIN, exist_ok=True)
        for tool in ("supportpack", "smbconftool", "cfgreset"):
            shutil.copy("%s/admin/%s/%s" % (BUILD, tool, tool), KALVOR_BIN)
        write(KALVOR_BIN + "/kvr_smb_conf.properties", PROPERTIES)
        cls.stubs = tempfile.mkdtemp()
        write(os.path.join(cls.stubs, "net"), STUB, 0o755)
        # systemctl talks to a bus only under systemd; the manager records each unit job.
        fixtures = SRC + "/tests/fixtures"
        os.makedirs("/run/systemd/system", exist_ok=True)
        cls.bus = "/run/cfgreset-bus"
        cls.record = "/run/cfgreset-units.jsonl"
        cls.children = [subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + fixtures + "/reporting/test_bus.conf",
                                          "--address=unix:path=" + cls.bus])]
        for _ in range(100):
            if os.path.exists(cls.bus):
                break
            time.sleep(0.05)
        ready = "/run/cfgreset-systemd.ready"
        cls.children.append(subprocess.Popen(
            ["/usr/bin/python3", fixtures + "/admin/fake_systemd_manager.py", ready, cls.record],
            env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + cls.bus)))
        for _ in range(200):
            if os.path.exists(ready):
                break
            time.sleep(0.05)
        subprocess.run(["useradd", "-M", "-s", "/bin/false", "kalvorservice"], check=True)

    @classmethod
    def tearDownClass(cls):
        for c in reversed(cls.children):
            c.terminate()
            c.wait(10)

    def unit_jobs(self):
        if not os.path.exists(self.record):
            return []
        jobs = [json.loads(l) for l in read(self.record).splitlines() if l.strip()]
        return [(j["method"], j["unit"]) for j in jobs if j.get("method") in ("StartUnit", "StopUnit", "RestartUnit")]

    def prepare(self, mode, ldap_url="ldaps://dc1.corp.example:636"):
        for p in glob.glob("/kalvor/*") + glob.glob("/kalvor/.*"):
            shutil.rmtree(p) if os.path.isdir(p) else os.unlink(p)
        for p in ("/run/cfgreset-calls", self.record):
            if os.path.exists(p):
                os.unlink(p)
        os.makedirs("/kalvor/.conf")
        write("/kalvor/.conf/.local_uuid", CRYPT_KEY, 0o600)
        db = sqlite3.connect("/kalvor/.conf/web_mapping.db")
        db.execute("CREATE TABLE mapping_config (mode TEXT, workgroup TEXT, ldap_url TEXT)")
        if mode:
            db.execute("INSERT INTO mapping_config VALUES (?, 'CORP', ?)", (mode, ldap_url))
        db.commit()
        db.close()
        write("/etc/kalvor/crypto.conf", "[crypto]\nkeyring_iv = %s\n" % IV, 0o600)
        keyring = "/etc/kalvor/default_crypted_pass.cfg"
        if os.path.exists(keyring):
            os.unlink(keyring)
        subprocess.run(["/usr/bin/python3", SRC + "/tests/unit/credentials/credentials_ref.py", "crypt-set", keyring, IV,
                        "kalvor_brevane.default_passwords", "kalvorservice"],
                       input=CRYPT_KEY + "\n" + SERVICE_PASSWORD, text=True, check=True)
        write("/etc/kalvor/kalvor_hostd_property.conf", "[host]\nis_read_only_domain_controller = yes\nother = 1\n\n")
        write("/orchestrator/config/settings.json", json.dumps({"a": 1}))
        write("/etc/kalvor/sharename.txt", "Company Files\n")
        write("/etc/samba/smb.conf", "[global]\n\tworkgroup = CORP\n[Company Files]\n\tpath = /kalvor\n[TEST]\n")
        write("/etc/environment", "http_proxy=http://proxy:3128\n")
        write("/etc/apt/apt.conf.d/proxy.conf", 'Acquire::http::Proxy "http://proxy:3128";\n')
        write("/etc/kalvor/no_ssl.conf", "server { listen 80; }\n")
        write("/etc/nginx/conf.d/kvr_ngx.conf", "server { listen 443 ssl; }\n")
        write("/etc/kalvor/.permbe_map", "map")
        write("/etc/kalvor/groupmap_refresh", "groups")
        write("/etc/nsswitch.conf", "passwd:         files winbind\ngroup:          files winbind\nshadow:         files winbind\nhosts: files dns\n")
        write("/etc/ntp.conf", "server dc1.corp.example iburst\npool 2.debian.pool.ntp.org iburst\n")
        write("/var/lib/samba/winbindd_cache.tdb", "x")
        write("/var/lib/samba/sub/gencache.tdb", "x")
        write("/var/lib/samba/private/secrets.tdb", "x")

    def run_reset(self, stdin=""):
        env = dict(os.environ, PATH=self.stubs + ":" + os.environ["PATH"], DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.bus)
        cwd = tempfile.mkdtemp()
        return subprocess.run([KALVOR_BIN + "/cfgreset"], input=stdin, cwd=cwd, env=env, capture_output=True,
                              text=True, timeout=500)

    def test_local_mode_reset(self):
        self.prepare("LOCAL")
        nss_before = read("/etc/nsswitch.conf")
        r = self.run_reset()
        log = read("/var/log/kalvor_reset_conf.log")
        self.assertEqual(r.returncode, 0, r.stdout + log)
        self.assertEqual(r.stdout.strip().splitlines()[-1], "Reset config successfully")
        services = ["kalvor", "smbd", "ntp", "winbind", "orchestrator", "nginx"]
        self.assertEqual(self.unit_jobs(), [("StopUnit", s + ".service") for s in services] +
                         [("StartUnit", s + ".service") for s in services])
        self.assertFalse([c for c in calls() if c.startswith("net")], "local mode runs no net command")
        self.assertEqual(read("/etc/nsswitch.conf"), nss_before)
        self.assertIn("server dc1.corp.example", read("/etc/ntp.conf"))
        # Bundle saved into the log folder, state folder moved aside.
        self.assertEqual(len(glob.glob("/kalvor/.log/cfgreset_bundle_zrt_*.tgz")), 1, os.listdir("/kalvor/.log"))
        self.assertFalse(os.path.exists("/kalvor/.conf"))
        moved = glob.glob("/kalvor/reset_conf_*")
        self.assertEqual(len(moved), 1)
        self.assertTrue(os.path.exists(moved[0] + "/web_mapping.db"))
        # Settings back to their defaults.
        self.assertIn("is_read_only_domain_controller = no", read("/etc/kalvor/kalvor_hostd_property.conf"))
        self.assertFalse(os.path.exists("/orchestrator/config/settings.json"))
        self.assertEqual(read("/etc/kalvor/sharename.txt"), "ZRT")
        self.assertEqual(read("/etc/kalvor/sharename.txt.bak"), "Company Files\n")
        self.assertIn("[ZRT]", read("/etc/samba/smb.conf"))
        self.assertNotIn("[Company Files]", read("/etc/samba/smb.conf"))
        self.assertIn("security = USER", read("/etc/samba/smb.conf"))
        tp = subprocess.run(["testparm", "-s", "/etc/samba/smb.conf"], capture_output=True, text=True)
        self.assertIn("Loaded services file OK.", tp.stderr)
        self.assertIn("[ZRT]", tp.stdout)
        self.assertEqual(read("/etc/environment"), "")
        self.assertFalse(os.path.exists("/etc/apt/apt.conf.d/proxy.conf"))
        self.assertEqual(read("/etc/nginx/conf.d/kvr_ngx.conf"), "server { listen 80; }\n")
        self.assertFalse(os.path.exists("/etc/kalvor/.permbe_map") or os.path.exists("/etc/kalvor/groupmap_refresh"))
        # The service account's password is the keyring's default, never on a command line or in the log.
        shadow = [l for l in read("/etc/shadow").splitlines() if l.startswith("kalvorservice:")][0].split(":")[1]
        self.assertEqual(crypt.crypt(SERVICE_PASSWORD, shadow), shadow)
        self.assertNotIn(SERVICE_PASSWORD, log)
        for line in ("Start config reset", "Collect logs", "Reset hostd config", "LOCAL mode detected",
                     "Change sharename to default Company Files -> ZRT", "Reset kalvorservice password",
                     "Reset config successfully"):
            self.assertIn(line, log)

    def test_ad_mode_leaves_the_domain(self):
        self.prepare("AD")
        r = self.run_reset(stdin="J0e's pass\n")
        log = read("/var/log/kalvor_reset_conf.log")
        self.assertEqual(r.returncode, 0, r.stdout + log)
        net = [c for c in calls() if c.startswith("net")]
        self.assertEqual(net, ["net getauthuser <>", "net ads leave CORP -S dc1.corp.example -U joe <J0e's pass|>",
                               "net setauthuser delete <>"])
        self.assertEqual(read("/etc/nsswitch.conf"),
                         "passwd:\t\tfiles systemd\ngroup:\t\tfiles systemd\nshadow:\t\tfiles\nhosts: files dns\n")
        self.assertEqual(read("/etc/ntp.conf"), "pool 2.debian.pool.ntp.org iburst\n")
        self.assertEqual(sorted(p[len("/var/lib/samba/"):] for p in glob.glob("/var/lib/samba/**/*.tdb", recursive=True)),
                         ["private/secrets.tdb"])
        for line in ("AD mode detected", "workgroup = CORP", "dc_ip = dc1.corp.example", "Leave domain", "Remove authuser"):
            self.assertIn(line, log)
        self.assertNotIn("J0e's pass", log)

    def test_failures(self):
        # No default password in the keyring: the run stops with the services stopped.
        self.prepare("local")
        os.unlink("/etc/kalvor/default_crypted_pass.cfg")
        r = self.run_reset()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.strip().splitlines()[-1],
                         "ERROR: failed to reset config, for more information see /var/log/kalvor_reset_conf.log")
        self.assertEqual([m for m, _ in self.unit_jobs()], ["StopUnit"] * 6, "the services stay stopped")
        self.assertTrue(os.path.exists("/kalvor/.conf"))
        # An AD row without a controller in its URL.
        self.prepare("AD", ldap_url="not a url")
        r = self.run_reset()
        self.assertEqual(r.returncode, 1)
        self.assertIn("Failed to get domain controller address", read("/var/log/kalvor_reset_conf.log"))
        # Not root.
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KALVOR_BIN + "/cfgreset"],
                           capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout), (1, 'You need to be root or use "sudo" to perform this command.\n'))


if __name__ == "__main__":
    unittest.main(verbosity=2)
