#!/usr/bin/python3
"""The Active Directory migration end to end, in a domain member against a real Samba AD DC
(tests/support/ad_domain/ad_domain.sh): migrate12 and cfgmigrate on an AD appliance, with the
real smbconftool, pwrecrypt, kinit, net, nslookup, ping, testparm and winbindd, systemctl against
a fake systemd on a private bus, and recording stubs for what cannot act here: hostnamectl, the
synchronisation service's old-password helper, and ntpdate (the DC serves no time; the real one
would set the clock).

Order: a refused join through each command (wrong password: nothing joined, protected files as
they were), then a real join by cfgmigrate, then migrate12 joining again. The administrator's
password must never stand in an argument list, a log or an error text.

usage: ad_migration_e2e.py MIGRATE12 CFGMIGRATE SMBCONFTOOL PWRECRYPT
"""
import base64
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tarfile
import threading
import time

MIGRATE12, CFGMIGRATE, SMBCONFTOOL, PWRECRYPT = (os.path.abspath(a) for a in sys.argv[1:5])
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FIXTURES = os.path.join(SRC, "tests", "fixtures")
sys.path.insert(0, os.path.join(SRC, "tests", "support", "ad_domain"))
import dc_exec  # noqa: E402

REALM, DOMAIN, DC_IP = os.environ["AD_REALM"], os.environ["AD_DOMAIN"], os.environ["AD_DC_IP"]
DC_HOST, DNS_DOMAIN = os.environ["AD_DC_HOST"], os.environ["AD_DNS_DOMAIN"]
ADMIN = os.environ["AD_ADMIN_USER"]
with open(os.environ["AD_ADMIN_PASSWORD_FILE"]) as f:
    PASSWORD = f.read().strip()
WRONG = PASSWORD + "-wrong"

WORK = "/run/ad-mig"
BIN = WORK + "/bin"
BUS = WORK + "/bus"
XDG = WORK + "/xdg"
RECORD = WORK + "/systemd.jsonl"
STUB_LOG = WORK + "/stubs.log"
OLD_PASSWORD = WORK + "/old_ad_password"
CONF = "/kalvor/.conf"
V12 = CONF + "/.migrate12"
PROTECTED = ["/etc/resolv.conf", "/etc/ntp.conf", "/etc/samba/smb.conf", "/etc/krb5.conf", "/etc/nsswitch.conf",
             "/etc/hosts", "/etc/kalvor/kalvor_hostd_property.conf"]
SMB_CONF = ("[global]\n\tworkgroup = WORKGROUP\n\tsecurity = user\n\tadmin users = root\n\tkalvor:enable audit = no\n"
            "\tlog file = /var/log/samba/log.%m\n\n[ZRT]\n\tpath = /kalvor\n\n[TEST]\n\tpath = /tmp\n")
NTP_CONF = "driftfile /var/lib/ntp/ntp.drift\npool 2.debian.pool.ntp.org iburst\nserver 192.0.2.123 iburst\n"
HOSTD = "[host]\nis_read_only_domain_controller = False\n\n"
CRYPTO = ("[crypto]\nfallback_key = 00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
          "enc_label = xqz\nauth_label = vwpk\ncounter_block = 0123456789abcdeffedcba9876543210\n"
          "keyring_iv = 000102030405060708090a0b0c0d0e0f\n")
AD_SERVICE = "kalvor_brevane.ad_user_mapping"
ADMIN_NAME = ADMIN + "@" + DNS_DOMAIN
failures = []
children = []


def check(cond, what):
    if not cond:
        what = what.replace(PASSWORD, "<password>").replace(WRONG, "<wrong>")
        failures.append(what)
        print("FAIL:", what, flush=True)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def sh(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


def wait_for(pred, what):
    for _ in range(600):
        if pred():
            return
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what)


def setup():
    os.makedirs(BIN, exist_ok=True)
    os.makedirs("/kalvor", exist_ok=True)
    sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/kalvor"])
    os.makedirs("/orchestrator", exist_ok=True)
    sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/orchestrator"])
    # The programs live at their fixed place only inside this namespace.
    os.makedirs(WORK + "/usr-u")
    os.makedirs(WORK + "/usr-w")
    sh(["mount", "-t", "overlay", "overlay", "-o",
        "lowerdir=/usr/local/bin,upperdir=%s/usr-u,workdir=%s/usr-w" % (WORK, WORK), "/usr/local/bin"])
    os.makedirs("/usr/local/bin/kalvor", exist_ok=True)
    for p in (SMBCONFTOOL, PWRECRYPT):
        shutil.copy(p, "/usr/local/bin/kalvor/")
    shutil.copy(os.path.join(FIXTURES, "migration", "kvr_smb_conf.properties"), "/usr/local/bin/kalvor/")
    write("/usr/local/bin/kalvor/decrypt_old_ad_password", '#!/bin/sh\necho "decrypt_old_ad_password $*" >> %s\ncat %s\n'
          % (STUB_LOG, OLD_PASSWORD), 0o755)
    write(BIN + "/ntpdate", '#!/bin/sh\necho "ntpdate $*" >> %s\n' % STUB_LOG, 0o755)
    write(WORK + "/hostnamectl", '#!/bin/sh\necho "hostnamectl $*" >> %s\n' % STUB_LOG, 0o755)
    sh(["mount", "--bind", WORK + "/hostnamectl", "/usr/bin/hostnamectl"])
    write("/etc/kalvor/crypto.conf", CRYPTO, 0o600)
    os.makedirs("/run/systemd/system", exist_ok=True)
    children.append(subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + os.path.join(FIXTURES, "reporting", "test_bus.conf"),
                                      "--address=unix:path=" + BUS]))
    wait_for(lambda: os.path.exists(BUS), "the private bus")
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + BUS
    ready = WORK + "/ready"
    children.append(subprocess.Popen(["/usr/bin/python3", os.path.join(FIXTURES, "admin", "fake_systemd_manager.py"),
                                      ready, RECORD]))
    wait_for(lambda: os.path.exists(ready), "the fake systemd")
    for p in PROTECTED:  # the member as the harness made it, plus what an appliance has
        if not os.path.exists(p):
            write(p, "")
    global ORIGINAL
    ORIGINAL = {p: read(p) for p in PROTECTED}


def keyring_put(password):
    """The AD password as the appliance stores it: a Fernet token under the security key, in the
    plain-file keyring, written with the Debian keyring package."""
    from cryptography.fernet import Fernet
    from keyrings.alt.file import PlaintextKeyring
    if not os.path.exists(CONF + "/.security_key"):
        write(CONF + "/.security_key", os.urandom(32).hex(), 0o600)
    key = base64.urlsafe_b64encode(hashlib.md5(read(CONF + "/.security_key", "rb")).hexdigest().encode())
    os.environ["XDG_DATA_HOME"] = XDG
    PlaintextKeyring().set_password(AD_SERVICE, ADMIN_NAME, Fernet(key).encrypt(password.encode()).decode())


def mapping_db(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE mapping_config (mode TEXT, workgroup TEXT, ldap_url TEXT, workgroup_admin_username TEXT)")
    db.execute("INSERT INTO mapping_config VALUES ('AD', ?, ?, ?)", (DOMAIN, "ldaps://%s:636" % DC_IP, ADMIN_NAME))
    db.execute("CREATE TABLE user_mapping (local_name TEXT, uid TEXT)")
    db.commit()
    db.close()


def config_db(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE configuration (id INTEGER PRIMARY KEY, proxy_password encrypted, access_token encrypted, "
               "refresh_token encrypted, ad_password encrypted, cert_state TEXT, last_event INTEGER)")
    db.execute("INSERT INTO configuration (cert_state, last_event) VALUES ('PULLED', 5)")
    db.commit()
    db.close()


def reset():
    """The appliance before a run: the member's system files as the harness made them."""
    for name in os.listdir("/kalvor"):
        path = os.path.join("/kalvor", name)
        shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
    shutil.rmtree(XDG, ignore_errors=True)
    os.makedirs(CONF)
    for p, text in ORIGINAL.items():
        write(p, text)
        if os.path.exists(p + ".bak"):
            os.unlink(p + ".bak")
    write("/etc/samba/smb.conf", SMB_CONF)
    write("/etc/ntp.conf", NTP_CONF)
    write("/etc/kalvor/kalvor_hostd_property.conf", HOSTD, 0o640)
    write("/etc/kalvor/sharename.txt", "Corp Files\n")
    write("/orchestrator/config/settings.json", '{"a": 1}')
    for p in (RECORD, STUB_LOG, "/var/log/kalvor_migrate12.log", "/var/log/kalvor_cfgmigrate.log", "/etc/dhcp/dhclient.conf"):
        if os.path.exists(p):
            os.unlink(p)
    for p in ("/var/lib/samba/private/secrets.tdb", "/etc/krb5.keytab", "/run/krb5cc_0"):
        if os.path.exists(p):
            os.unlink(p)
    return {p: read(p, "rb") for p in PROTECTED}


def folder(path, hostname="member1"):
    """The older appliance's files (the v12 folder, or the archive's content)."""
    os.makedirs(path, exist_ok=True)
    for name, text in [(".permbe_map", "map\n"), ("groupmap_refresh", "groups\n"), ("permission_refresh", "perms\n"),
                       ("sharename.txt", "Corp Files\n"), ("hosts", "127.0.0.1\tlocalhost\n"),
                       ("resolv.conf", "nameserver 192.0.2.53\n"), ("ifcfg-eth0", "BOOTPROTO=dhcp"),
                       ("hostname", hostname + "\n"), ("settings.json", '{"a": 2}'),
                       ("kalvor_hostd_property.conf", "[host]\nis_read_only_domain_controller = True\n"),
                       ("smb.conf", "[global]\n\tadmin users = @\"%s\\Domain Admins\"\n\tkalvor:enable audit = yes\n" % DOMAIN),
                       ("cloud_users.csv", ""), ("local_users.csv", ""), ("idmapper_report", ""),
                       ("mapping_crypted_pass.cfg", "[old]\n")]:
        write(os.path.join(path, name), text)
    mapping_db(path + "/web_mapping.db")
    config_db(path + "/config.db")
    for name in ("sync_mapping.db", "group_mapping.db", "fixed_folders.db"):
        db = sqlite3.connect(os.path.join(path, name))
        db.execute("CREATE TABLE t (x)")
        db.commit()
        db.close()


def prepare_v12(password):
    folder(V12)
    for name in ("web_mapping.db", "config.db"):
        shutil.copy(os.path.join(V12, name), CONF + "/" + name)
    keyring_put(password)


def prepare_archive(password):
    src = WORK + "/src"
    shutil.rmtree(src, ignore_errors=True)
    folder(src)
    write(OLD_PASSWORD, password + "\n", 0o600)
    archive = WORK + "/export.tar.gz"
    with tarfile.open(archive, "w:gz") as t:
        for name in sorted(os.listdir(src)):
            t.add(os.path.join(src, name), arcname=name)
    return archive


class ArgvWatch(threading.Thread):
    """Samples every process's argument list while a command runs."""

    def __init__(self, secrets):
        super().__init__(daemon=True)
        self.secrets = [s.encode() for s in secrets]
        self.hits, self.seen = [], set()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    data = read("/proc/%s/cmdline" % pid, "rb")
                except OSError:
                    continue
                if data:
                    self.seen.add(os.path.basename(data.split(b"\0")[0]).decode(errors="replace"))
                if any(s in data for s in self.secrets):
                    self.hits.append(data.split(b"\0")[0])
            time.sleep(0.002)


def run(argv, name, joins):
    env = dict(os.environ, PATH=BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", XDG_DATA_HOME=XDG)
    watch = ArgvWatch([PASSWORD, WRONG])
    watch.start()
    try:
        r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=600)
    finally:
        watch.done.set()
        watch.join()
    check(not watch.hits, name + ": the password stood in an argument list: %s" % watch.hits)
    wanted = {"kinit", "net"} if joins else {"kinit"}
    check(wanted <= watch.seen, name + ": %s seen running: %s" % (sorted(wanted), sorted(watch.seen)))
    for text in (r.stdout, r.stderr):
        check(PASSWORD not in text and WRONG not in text, name + ": the password in the output")
    return r


def jobs():
    if not os.path.exists(RECORD):
        return []
    rows = [json.loads(l) for l in read(RECORD).splitlines()]
    return [(r["method"], r["unit"]) for r in rows if r.get("method") in ("StartUnit", "StopUnit", "RestartUnit")]


def testjoin():
    return subprocess.run(["net", "ads", "testjoin"], capture_output=True, text=True).returncode == 0


def machine_account():
    rc, out, _ = dc_exec.run(["ldbsearch", "-H", "/var/lib/samba/private/sam.ldb", "(sAMAccountName=MEMBER1$)", "dn"])
    return rc == 0 and "dn: CN=MEMBER1," in out


def check_log(path, name):
    log = read(path)
    check(PASSWORD not in log and WRONG not in log, name + ": the password in the log")
    for line in ["Detected authmode AD", "Getting AD join info...", "username = " + ADMIN, "workgroup = " + DOMAIN,
                 "dc_ip = " + DC_IP, "domain = " + REALM, "Joining domain"]:
        check(" INFO %s\n" % line in log, name + ": log line %r" % line)
    return log


def case_refused(program):
    """A wrong password: kinit is refused, the join error is reported, the files are as they were."""
    before = reset()
    if program == "migrate12":
        prepare_v12(WRONG)
        r = run([MIGRATE12], program, False)
        log = check_log("/var/log/kalvor_migrate12.log", program)
        check(r.returncode == 2, "%s refused: exit 2, got %d: %s" % (program, r.returncode, log[-1500:]))
        check(" ERROR Failed to configure a connection to Active Directory: Got an error while joining AD: "
              "Failed to execute \"kinit %s@%s\"" % (ADMIN, REALM) in log, program + ": join error logged: " + log[-1500:])
    else:
        r = run([CFGMIGRATE, prepare_archive(WRONG)], program, False)
        log = check_log("/var/log/kalvor_cfgmigrate.log", program)
        check(r.returncode == 1, "%s refused: exit 1, got %d: %s" % (program, r.returncode, log[-1500:]))
        check("Got an error while joining AD: Failed to execute \"kinit %s@%s\"" % (ADMIN, REALM) in log,
              program + ": join error logged")
        units = [("StopUnit", u + ".service") for u in ("smbd", "orchestrator", "kalvor")]
        check(jobs()[:3] == units and jobs()[-3:] == [("StartUnit", u) for _, u in units],
              program + ": services stopped, then running again: %s" % jobs())
    check({p: read(p, "rb") for p in PROTECTED} == before, program + ": protected files restored byte for byte")
    check(not testjoin() and not machine_account(), program + ": not joined")


def case_joined(program):
    reset()
    if program == "migrate12":
        prepare_v12(PASSWORD)
        r = run([MIGRATE12], program, True)
        log = check_log("/var/log/kalvor_migrate12.log", program)
    else:
        r = run([CFGMIGRATE, prepare_archive(PASSWORD)], program, True)
        log = check_log("/var/log/kalvor_cfgmigrate.log", program)
        check(read(STUB_LOG).count("decrypt_old_ad_password") >= 1, program + ": the old password file was read")
    check(r.returncode == 0, "%s: exit 0, got %d: %s" % (program, r.returncode, log[-3000:]))
    check(testjoin(), program + ": net ads testjoin succeeds")
    check(machine_account(), program + ": the machine account exists on the DC")
    check(read("/etc/krb5.conf") == "[libdefaults]\n    default_realm = %s\n[realms]\n    %s = {\n        kdc = %s\n    }\n"
          "[domain_realms]\n    .kerberos.server = %s\n" % (REALM, REALM, DC_HOST, REALM), program + ": krb5.conf")
    ns = read("/etc/nsswitch.conf")
    check("passwd:\t\tcompat winbind\n" in ns and "group:\t\tcompat winbind\n" in ns and "shadow:\t\tcompat\n" in ns
          and "hosts:          files dns\n" in ns, program + ": nsswitch.conf: " + ns)
    # The member's own name server line stays as the administrator's.
    check(read("/etc/resolv.conf") == "search %s\nnameserver %s  # added by Dravolen (AD)\nnameserver %s\n" % (REALM, DC_IP, DC_IP),
          program + ": resolv.conf: " + read("/etc/resolv.conf"))
    hosts = read("/etc/hosts")
    check("127.0.0.1 MEMBER1.%s MEMBER1\t# DRAVOLEN DO NOT REMOVE\n" % REALM in hosts and
          "127.0.0.1 member1.%s member1\t# dravolen do not remove\n" % REALM.lower() in hosts, program + ": hosts: " + hosts)
    check(read("/etc/ntp.conf") == "driftfile /var/lib/ntp/ntp.drift\npool 2.debian.pool.ntp.org iburst\n"
          "server %s  # added by Dravolen (AD)\nserver 192.0.2.123 iburst\n" % DC_IP, program + ": ntp.conf: " + read("/etc/ntp.conf"))
    check(read(STUB_LOG).count("ntpdate -d %s\n" % DC_IP) == 1 and "ntpdate -u %s\n" % DC_IP in read(STUB_LOG),
          program + ": time server checked and the clock set once: " + read(STUB_LOG))
    dh = read("/etc/dhcp/dhclient.conf")
    check(dh.endswith('supersede domain-name "%s";\nprepend domain-name-servers %s;\n' % (REALM, DC_IP)), program + ": dhclient.conf")
    restarts = [u for m, u in jobs() if m == "RestartUnit"]
    check(restarts == ["networking.service", "ntp.service", "winbind.service", "smbd.service"],
          program + ": restarts in order: %s" % restarts)
    tp = subprocess.run(["testparm", "-s", "--suppress-prompt", "/etc/samba/smb.conf"], capture_output=True, text=True)
    check(tp.returncode == 0, program + ": testparm accepts smb.conf: " + tp.stderr[-500:])
    smb = read("/etc/samba/smb.conf")
    for line in ["workgroup = %s" % DOMAIN, "realm = %s" % REALM, "password server = %s" % DC_HOST, "security = ads",
                 "idmap config * : range = 35000-1000000", "kerberos method = secrets only", "[Corp Files]",
                 "\tadmin users = @\"%s\\Domain Admins\"\n" % DOMAIN, "\tkalvor:enable audit = yes\n"]:
        check(line in smb, program + ": smb.conf has %r: %s" % (line, smb))
    # winbind, started here as the service would be, answers for a domain user through the new files.
    subprocess.run(["winbindd", "-D"], check=True)
    user = "%s\\alice" % DOMAIN
    wait_for(lambda: subprocess.run(["wbinfo", "-i", user], capture_output=True).returncode == 0, "winbind to answer")
    pw = subprocess.run(["getent", "passwd", user], capture_output=True, text=True).stdout
    uid = int(pw.split(":")[2]) if pw.count(":") == 6 else -1
    check(35000 <= uid <= 1000000, program + ": %s through nsswitch in the ID range: %r" % (user, pw))
    pid = int(read("/run/samba/winbindd.pid").strip())
    os.kill(pid, 15)
    wait_for(lambda: not os.path.exists("/proc/%d" % pid), "winbindd to stop")


def main():
    setup()
    try:
        case_refused("migrate12")
        case_refused("cfgmigrate")
        case_joined("cfgmigrate")
        case_joined("migrate12")
    finally:
        for p in reversed(children):
            p.terminate()
            p.wait()
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
