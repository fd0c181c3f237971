#!/usr/bin/python3
"""cfgmigrate end to end on the sandbox's fixed paths: a real .tar.gz made from a fixture folder
and real SQLite databases, the real smbconftool, testparm, useradd, pwrecrypt, apt-get and
update-ca-certificates, systemctl against a fake systemd on a private bus, and a recording stub
for hostnamectl.

usage: cfgmigrate_e2e.py CFGMIGRATE SMBCONFTOOL PWRECRYPT
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import re
import tarfile
import time

CFGMIGRATE, SMBCONFTOOL, PWRECRYPT = (os.path.abspath(a) for a in sys.argv[1:4])
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FIXTURE = os.path.join(SRC, "tests", "fixtures", "migration", "local")
FIX_ADMIN = os.path.join(SRC, "tests", "fixtures", "admin")
BUS_CONF = os.path.join(SRC, "tests", "fixtures", "reporting", "test_bus.conf")
WORK = "/run/cfgm"
BUS = WORK + "/bus"
RECORD = WORK + "/systemd.jsonl"
HOSTNAMECTL_LOG = WORK + "/hostnamectl.log"
LOG = "/var/log/kalvor_cfgmigrate.log"
CONF = "/kalvor/.conf"
PROTECTED = ["/etc/samba/smb.conf", "/etc/kalvor/kalvor_hostd_property.conf"]
SMB_CONF = "[global]\n\tworkgroup = WORKGROUP\n\tadmin users = root\n\tkalvor:enable audit = no\n\n[ZRT]\n\tpath = /kalvor\n\tread only = no\n\n[TEST]\n\tpath = /tmp\n"
HOSTD = "[host]\nis_read_only_domain_controller = False\nname = thisbox\n\n"
ORCH = '{"b": 1, "a": "current", "c": [3]}'
CRYPTO = ("[crypto]\nfallback_key = 00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
          "enc_label = xqz\nauth_label = vwpk\ncounter_block = 0123456789abcdeffedcba9876543210\n"
          "keyring_iv = 000102030405060708090a0b0c0d0e0f\n")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    with open(path) as f:
        return f.read()


def setup():
    os.makedirs(WORK, exist_ok=True)
    os.makedirs("/run/systemd/system", exist_ok=True)
    os.makedirs("/usr/local/bin/kalvor", exist_ok=True)
    for p in (SMBCONFTOOL, PWRECRYPT):
        shutil.copy(p, "/usr/local/bin/kalvor/")
    # The properties file the appliance ships beside smbconftool.
    shutil.copy(os.path.join(FIXTURE, "..", "kvr_smb_conf.properties"), "/usr/local/bin/kalvor/")
    write(WORK + "/hostnamectl", '#!/bin/sh\necho "$*" >> %s\n' % HOSTNAMECTL_LOG, 0o755)
    subprocess.run(["mount", "--bind", WORK + "/hostnamectl", "/usr/bin/hostnamectl"], check=True)
    write("/etc/kalvor/crypto.conf", CRYPTO, 0o600)
    dbus = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + BUS_CONF, "--address=unix:path=" + BUS])
    wait_for(lambda: os.path.exists(BUS))
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + BUS
    return dbus


def wait_for(pred):
    for _ in range(600):
        if pred():
            return
        time.sleep(0.05)
    raise SystemExit("timed out")


def start_systemd(fail=None):
    ready = WORK + "/ready"
    if os.path.exists(ready):
        os.unlink(ready)
    argv = ["/usr/bin/python3", os.path.join(FIX_ADMIN, "fake_systemd_manager.py"), ready, RECORD]
    if fail:
        argv += ["--fail", fail]
    p = subprocess.Popen(argv)
    wait_for(lambda: os.path.exists(ready))
    return p


def make_dbs(folder, mode="LOCAL"):
    db = sqlite3.connect(folder + "/web_mapping.db")
    db.execute("CREATE TABLE mapping_config (mode TEXT, workgroup TEXT, workgroup_admin_username TEXT, ldap_url TEXT)")
    db.execute("INSERT INTO mapping_config VALUES (?, 'WG', '', '')", (mode,))
    db.execute("CREATE TABLE user_mapping (local_name TEXT, uid TEXT)")
    db.executemany("INSERT INTO user_mapping VALUES (?, ?)",
                   [("alice", "L_1"), ("bobby", "l_2"), ("carol", "C_3"), ("root", "L_4"), ("-ohno", "L_5"), ("dave", "L")])
    db.commit()
    db = sqlite3.connect(folder + "/config.db")
    db.execute("CREATE TABLE configuration (id INTEGER PRIMARY KEY, device_name TEXT, proxy_password encrypted, "
               "access_token encrypted, refresh_token encrypted, ad_password encrypted, cert_state TEXT, last_event INTEGER)")
    db.execute("INSERT INTO configuration (device_name, cert_state, last_event) VALUES ('old', 'PULLED', 812)")
    db.commit()
    for name in ("sync_mapping.db", "group_mapping.db", "fixed_folders.db"):
        db = sqlite3.connect(folder + "/" + name)
        db.execute("CREATE TABLE t (x)")
        db.commit()


def make_archive(edit=None, extra=None):
    """Fixture folder + databases + a fresh self-signed certificate, packed as .tar.gz."""
    src = WORK + "/src"
    shutil.rmtree(src, ignore_errors=True)
    shutil.copytree(FIXTURE, src)
    make_dbs(src)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=kalvor test proxy",
                    "-days", "2", "-keyout", WORK + "/key.pem", "-out", src + "/kalvor-trusted-proxy.crt"],
                   check=True, capture_output=True)
    if edit:
        edit(src)
    archive = WORK + "/export.tar.gz"
    with tarfile.open(archive, "w:gz") as t:
        for name in sorted(os.listdir(src)):
            t.add(os.path.join(src, name), arcname=name)
        if extra:
            extra(t)
    return archive


def reset():
    """The appliance as it is before a migration."""
    for name in os.listdir("/kalvor"):
        path = os.path.join("/kalvor", name)
        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
    os.makedirs(CONF)
    write("/etc/samba/smb.conf", SMB_CONF)
    write("/etc/kalvor/kalvor_hostd_property.conf", HOSTD, 0o640)
    write("/orchestrator/config/settings.json", ORCH)
    for p in PROTECTED:
        if os.path.exists(p + ".bak"):
            os.unlink(p + ".bak")
    for p in (RECORD, HOSTNAMECTL_LOG, LOG):
        if os.path.exists(p):
            os.unlink(p)


def run(archive):
    return subprocess.run([CFGMIGRATE, archive], capture_output=True, text=True, timeout=600)


def unit_calls():
    if not os.path.exists(RECORD):
        return []
    rows = [json.loads(l) for l in read(RECORD).splitlines()]
    return [(r["method"], r["unit"]) for r in rows if r.get("method") in ("StartUnit", "StopUnit")]


STOPS = [("StopUnit", u + ".service") for u in ("smbd", "orchestrator", "kalvor")]
STARTS = [("StartUnit", u + ".service") for u in ("smbd", "orchestrator", "kalvor")]


def case_success():
    reset()
    r = run(make_archive())
    log = read(LOG)
    check(r.returncode == 0, "success exit 0, got %d: %s" % (r.returncode, log[-2000:]))
    check(unit_calls() == STOPS + STARTS, "services stopped and started in order: %s" % unit_calls())
    check(not os.path.exists("/kalvor/.migration_configs"), "working folder removed")
    for name in ("cloud_users.csv", "local_users.csv", "idmapper_report"):
        check(read(CONF + "/" + name) == "archived %s\n" % name, name + " copied")
    check(read("/etc/kalvor/sharename.txt") == "Data Share\n", "share name copied")
    smb = read("/etc/samba/smb.conf")
    check("[Data Share]" in smb and "[ZRT]" not in smb and "security = USER" in smb, "share renamed: " + smb)
    check('\tadmin users = @"users" alice\n' in smb and "\tkalvor:enable audit = yes\n" in smb, "key lines carried")
    tp = subprocess.run(["testparm", "-s", "--suppress-prompt", "/etc/samba/smb.conf"], capture_output=True, text=True)
    check(tp.returncode == 0 and "[Data Share]" in tp.stdout, "testparm accepts the merged smb.conf: " + tp.stderr[-500:])
    for user in ("alice", "bobby"):
        pw = subprocess.run(["getent", "passwd", user], capture_output=True, text=True).stdout
        check(pw.endswith(":/bin/false\n"), user + " created without a login shell: " + pw)
    for user in ("carol", "dave"):
        check(subprocess.run(["getent", "passwd", user], capture_output=True).returncode != 0, user + " not created")
    check("Failed to create local user root" in log and "Failed to create local user -ohno" in log, "user failures logged")
    check(os.path.exists(CONF + "/.local_uuid"), "pwrecrypt -m made the appliance's own key")
    check("is_read_only_domain_controller = True\nname = thisbox" in read("/etc/kalvor/kalvor_hostd_property.conf"), "hostd flag")
    check(os.path.exists(HOSTNAMECTL_LOG) and read(HOSTNAMECTL_LOG) == "--transient --static set-hostname oldbox\n", "host name set")
    apt = "/etc/apt/apt.conf.d/proxy.conf"
    check(read(apt) == 'Acquire::http::Proxy "http://proxy.example:3128/";\nAcquire::https::Proxy "http://proxy.example:3128/";', "apt proxy lines")
    check(os.stat(apt).st_mode & 0o777 == 0o644 and "pw9x" not in read(apt), "apt proxy world-readable, no password")
    auth = "/etc/apt/auth.conf.d/kalvor-proxy.conf"
    check(os.stat(auth).st_mode & 0o777 == 0o600 and read(auth) == "machine proxy.example:3128\nlogin bob\npassword pw9x\n", "auth file")
    check("pw9x" not in log, "proxy password never logged")
    check(os.path.islink("/etc/ssl/certs/kalvor-trusted-proxy.pem") and
          read(WORK + "/src/kalvor-trusted-proxy.crt").strip() in read("/etc/ssl/certs/ca-certificates.crt") and os.path.exists("/etc/trusted-proxy-certificate.pem"),
          "certificate installed by update-ca-certificates")
    check(os.path.exists(CONF + "/disable_proxy_file_encryption"), "plain-text marker installed")
    check(read("/orchestrator/config/settings.json") == '{"b":1,"a":"migrated","c":[3]}', "orchestrator merge")
    row = sqlite3.connect(CONF + "/config.db").execute("SELECT cert_state, last_event FROM configuration").fetchall()
    check(row == [("NOT_PULLED", -1)], "config.db columns: %s" % row)
    check(os.path.exists(CONF + "/.setup_complete") and os.path.exists(CONF + "/.do_automapping"), "markers")
    check("Replaced /kalvor/.conf/config.db with the archived config.db" in log, "replaced files named in the log")
    check(log.splitlines()[-1].endswith(" INFO Migration successful!"), "last line")
    import re
    check(all(re.match(r"\d\d:\d\d:\d\d,\d+ (INFO|WARNING|ERROR) ", l) for l in log.splitlines() if l[:1].isdigit()), "line format")
    subprocess.run(["userdel", "alice"], check=False)
    subprocess.run(["userdel", "bobby"], check=False)


def case_failures():
    def drop(name):
        return lambda src: os.unlink(os.path.join(src, name))

    def no_admin_users(src):
        write(src + "/smb.conf", "[global]\n\tkalvor:enable audit = yes\n")

    def outside_link(t):
        info = tarfile.TarInfo("hostname2")
        info.type, info.linkname = tarfile.SYMTYPE, "/etc/shadow"
        t.addfile(info)

    def dotdot(t):
        info = tarfile.TarInfo("../../etc/evil")
        data = b"x\n"
        info.size = len(data)
        import io
        t.addfile(info, io.BytesIO(data))

    cases = [
        ("no idmapper_report", drop("idmapper_report"), None, False, "Config /kalvor/.migration_configs/idmapper_report doesn't exists"),
        ("smb.conf without admin users", no_admin_users, None, False, "Couldn't find key admin users in"),
        ("completion marker present", None, None, True, "/kalvor/.conf/.setup_complete"),
        ("link out of the working folder", None, outside_link, False, "is a link, refused"),
        ("member with ..", None, dotdot, False, "would land outside the working folder"),
    ]
    for name, edit, extra, marker, text in cases:
        reset()
        before = {p: read(p) for p in PROTECTED}
        if marker:
            write(CONF + "/.setup_complete", "")
        r = run(make_archive(edit, extra))
        log = read(LOG)
        check(r.returncode == 1, name + ": exit 1, got %d" % r.returncode)
        check("Failed to perform config migration" in log and text in log, name + ": log says why: " + log[-1500:])
        check(unit_calls()[-3:] == STARTS, name + ": services running again")
        check(not os.path.exists("/kalvor/.migration_configs"), name + ": working folder removed")
        if marker:  # fails after every other change has been made
            check("[Data Share]" in read("/etc/samba/smb.conf"), name + ": migration applied")
        else:
            check({p: read(p) for p in PROTECTED} == before, name + ": protected files as before")
        check(not os.path.exists("/etc/evil") and not os.path.exists("/kalvor/etc/evil"), name + ": nothing outside")
        subprocess.run(["userdel", "alice"], capture_output=True)
        subprocess.run(["userdel", "bobby"], capture_output=True)


def storage_key(label, crypt_key):
    import hashlib
    return hashlib.sha512(hashlib.sha512(crypt_key).digest() + label.encode() * 13).digest()[:16]


def storage_crypt(data, crypt_key, prefix=None):
    """The secure-storage layout, made (or opened, given the prefix) with the cryptography package:
    prefix | AES-128-CTR | HMAC-SHA-512 over both."""
    from cryptography.hazmat.primitives import hashes, hmac
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    enc, auth = storage_key("xqz", crypt_key), storage_key("vwpk", crypt_key)
    if prefix is None:
        prefix = os.urandom(16)
        c = Cipher(algorithms.AES(enc), modes.CTR(prefix)).encryptor()
        body = prefix + c.update(data) + c.finalize()
        h = hmac.HMAC(auth, hashes.SHA512())
        h.update(body)
        return body + h.finalize()
    body, tag = data[:-64], data[-64:]
    h = hmac.HMAC(auth, hashes.SHA512())
    h.update(body)
    h.verify(tag)
    c = Cipher(algorithms.AES(enc), modes.CTR(body[:16])).decryptor()
    return c.update(body[16:]) + c.finalize()


def case_encrypted_environment():
    """The archived proxy settings encrypted with the shared configuration key: read through the
    secure-storage layout, and afterwards re-encrypted under the appliance's own new key."""
    fallback = bytes.fromhex(re.search(r"fallback_key = (\w+)", CRYPTO).group(1))
    plain = b"http_proxy=http://carl:pw7z@10.0.0.5:8080/\nPATH=/usr/bin\n"
    apt = "/etc/apt/apt.conf.d/proxy.conf"
    auth = "/etc/apt/auth.conf.d/kalvor-proxy.conf"
    cases = [
        ("encrypted", lambda data: data, 0, "10.0.0.5:8080", "machine 10.0.0.5:8080\nlogin carl\npassword pw7z\n"),
        # Read as empty settings, but pwrecrypt -m then refuses to re-encrypt the file, which
        # fails the migration.
        ("tampered", lambda data: data[:20] + bytes([data[20] ^ 1]) + data[21:], 1, ":", None),
    ]
    for name, spoil, status, address, auth_text in cases:
        def edit(src):
            os.unlink(src + "/disable_proxy_file_encryption")
            with open(src + "/environment", "wb") as f:
                f.write(spoil(storage_crypt(plain, fallback)))

        reset()
        for p in (apt, auth):
            if os.path.exists(p):
                os.unlink(p)
        r = run(make_archive(edit))
        log = read(LOG)
        check(r.returncode == status, name + ": exit %d, got %d: %s" % (status, r.returncode, log[-1500:]))
        check(read(apt) == 'Acquire::http::Proxy "http://%s/";\nAcquire::https::Proxy "http://%s/";' % (address, address),
              name + ": apt proxy lines: " + read(apt))
        check((read(auth) if os.path.exists(auth) else None) == auth_text, name + ": auth file")
        check(not os.path.exists(CONF + "/disable_proxy_file_encryption"), name + ": no plain-text marker")
        check("pw7z" not in log, name + ": proxy password never logged")
        if auth_text:
            # pwrecrypt -m moved the file to the appliance's own key: it opens with that key only.
            with open("/etc/environment", "rb") as f:
                check(storage_crypt(f.read(), read(CONF + "/.local_uuid").encode(), prefix=True) == plain,
                      name + ": /etc/environment re-encrypted under the new key")
        else:
            check("Could not decrypt proxy settings" in log and "Failed to re-encrypt passwords" in log,
                  name + ": decryption and re-encryption failures logged")
            check(unit_calls()[-3:] == STARTS, name + ": services running again")
        subprocess.run(["userdel", "alice"], capture_output=True)
        subprocess.run(["userdel", "bobby"], capture_output=True)


def main():
    dbus = setup()
    systemd = start_systemd()
    try:
        case_success()
        case_encrypted_environment()
        case_failures()
    finally:
        for p in (systemd, dbus):
            p.terminate()
            p.wait()
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
