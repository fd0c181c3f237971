#!/usr/bin/python3
"""migrate12 on the sandbox's fixed paths with a local-mode appliance: the folder fixture copied
to /kalvor/.conf/.migrate12, real SQLite databases, the real smbconftool, pwrecrypt, useradd and
testparm, and a recording stub for hostnamectl. No systemd answers here, so a service the command
must not touch would fail the run.

usage: migrate12_e2e.py MIGRATE12 SMBCONFTOOL PWRECRYPT
"""
import os
import re
import shutil
import sqlite3
import subprocess
import sys

MIGRATE12, SMBCONFTOOL, PWRECRYPT = (os.path.abspath(a) for a in sys.argv[1:4])
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FIXTURE = os.path.join(SRC, "tests", "fixtures", "migration", "v12")
WORK = "/run/m12"
HOSTNAMECTL_LOG = WORK + "/hostnamectl.log"
LOG = "/var/log/kalvor_migrate12.log"
CONF = "/kalvor/.conf"
FOLDER = CONF + "/.migrate12"
COPIED = [".permbe_map", "groupmap_refresh", "permission_refresh", "sharename.txt"]
REQUIRED = COPIED + ["kalvor_hostd_property.conf", "hosts", "resolv.conf", "smb.conf", "ifcfg-eth0", "hostname"]
PROTECTED = ["/etc/samba/smb.conf", "/etc/kalvor/kalvor_hostd_property.conf"]
SMB_CONF = ("[global]\n\tworkgroup = WORKGROUP\n\tadmin users = root\n\tkalvor:enable audit = no\n\n"
            "[ZRT]\n\tpath = /kalvor\n\n[TEST]\n\tpath = /tmp\n")
HOSTD = "[host]\nis_read_only_domain_controller = False\nname = thisbox\n\n"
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


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def setup():
    os.makedirs(WORK, exist_ok=True)
    os.makedirs("/usr/local/bin/kalvor", exist_ok=True)
    for p in (SMBCONFTOOL, PWRECRYPT):
        shutil.copy(p, "/usr/local/bin/kalvor/")
    shutil.copy(os.path.join(FIXTURE, "..", "kvr_smb_conf.properties"), "/usr/local/bin/kalvor/")
    write(WORK + "/hostnamectl", '#!/bin/sh\necho "$*" >> %s\n' % HOSTNAMECTL_LOG, 0o755)
    subprocess.run(["mount", "--bind", WORK + "/hostnamectl", "/usr/bin/hostnamectl"], check=True)
    write("/etc/kalvor/crypto.conf", CRYPTO, 0o600)


def reset(edit=None):
    """The appliance before the run, with the folder an earlier step prepared."""
    for name in os.listdir("/kalvor"):
        path = os.path.join("/kalvor", name)
        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
    shutil.copytree(FIXTURE, FOLDER)
    db = sqlite3.connect(CONF + "/web_mapping.db")
    db.execute("CREATE TABLE mapping_config (mode TEXT, workgroup TEXT, workgroup_admin_username TEXT, ldap_url TEXT)")
    db.execute("INSERT INTO mapping_config VALUES ('LOCAL', 'WG', '', '')")
    db.execute("CREATE TABLE user_mapping (local_name TEXT, uid TEXT)")
    db.execute("INSERT INTO user_mapping VALUES ('erin', 'L_7')")
    db.commit()
    db = sqlite3.connect(CONF + "/config.db")
    db.execute("CREATE TABLE configuration (id INTEGER PRIMARY KEY, proxy_password encrypted, access_token encrypted, "
               "refresh_token encrypted, ad_password encrypted, cert_state TEXT, last_event INTEGER)")
    db.execute("INSERT INTO configuration (cert_state, last_event) VALUES ('PULLED', 812)")
    db.commit()
    write("/etc/samba/smb.conf", SMB_CONF)
    write("/etc/kalvor/kalvor_hostd_property.conf", HOSTD, 0o640)
    for name in COPIED:
        write("/etc/kalvor/" + name, "this box's %s\n" % name)
    for p in PROTECTED:
        if os.path.exists(p + ".bak"):
            os.unlink(p + ".bak")
    for p in (HOSTNAMECTL_LOG, LOG):
        if os.path.exists(p):
            os.unlink(p)
    subprocess.run(["userdel", "erin"], capture_output=True)
    if edit:
        edit()


def snapshot():
    return {p: read(p, "rb") for p in PROTECTED + ["/etc/kalvor/" + n for n in COPIED]}


def run(*args):
    return subprocess.run([MIGRATE12, *args], capture_output=True, text=True, timeout=600)


def case_success():
    reset()
    r = run()
    log = read(LOG)
    check(r.returncode == 0, "success: exit 0, got %d: %s" % (r.returncode, log[-2000:]))
    for name in COPIED:
        check(read("/etc/kalvor/" + name, "rb") == read(os.path.join(FIXTURE, name), "rb"), name + " copied as it was")
        check("INFO Copy %s/%s to /etc/kalvor/%s\n" % (FOLDER, name, name) in log, name + " copy logged")
    check("Copy %s/hosts" % FOLDER not in log, "only the four files are copied")
    smb = read("/etc/samba/smb.conf")
    check("[Team Files]" in smb and "[ZRT]" not in smb and "security = USER" in smb, "smb.conf for local mode: " + smb)
    check('\tadmin users = @"users" carol\n' in smb and "\tkalvor:enable audit = yes\n" in smb, "key lines carried")
    tp = subprocess.run(["testparm", "-s", "--suppress-prompt", "/etc/samba/smb.conf"], capture_output=True, text=True)
    check(tp.returncode == 0 and "[Team Files]" in tp.stdout, "testparm accepts smb.conf: " + tp.stderr[-500:])
    check(subprocess.run(["getent", "passwd", "erin"], capture_output=True, text=True).stdout.endswith(":/bin/false\n"),
          "local user created")
    check(read(HOSTNAMECTL_LOG) == "--transient --static set-hostname v12box\n", "host name set")
    check("is_read_only_domain_controller = True\nname = thisbox" in read("/etc/kalvor/kalvor_hostd_property.conf"),
          "host daemon flag")
    check(os.path.exists(CONF + "/.do_automapping"), "automapping requested")
    row = sqlite3.connect(CONF + "/config.db").execute("SELECT cert_state, last_event FROM configuration").fetchall()
    check(row == [("NOT_PULLED", 812)], "certificate marked, no full synchronisation: %s" % row)
    check(not os.path.exists(CONF + "/.setup_complete"), "no completion marker")
    check(sorted(os.listdir(FOLDER)) == sorted(REQUIRED), "the folder is left in place")
    check(log.index("Copy configs...") < log.index("Detected authmode LOCAL") < log.index("Start migration")
          < log.index("Migrated successfully"), "steps in order")
    check(all(re.match(r"\d\d:\d\d:\d\d,\d{1,3} (INFO|WARNING|ERROR) ", l) for l in log.splitlines() if l[:1].isdigit())
          and log[:1].isdigit(), "line format: " + log[:200])
    subprocess.run(["userdel", "erin"], capture_output=True)


def case_missing_inputs():
    """Each required file missing (or a link in its place): status 1 naming it, nothing changed."""
    def drop(name):
        return lambda: os.unlink(os.path.join(FOLDER, name))

    def link(name):
        def edit():
            os.unlink(os.path.join(FOLDER, name))
            os.symlink("/etc/shadow", os.path.join(FOLDER, name))
        return edit

    cases = [(name, drop(name), "Config %s/%s doesn't exists" % (FOLDER, name)) for name in REQUIRED]
    cases.append(("sharename.txt as a link", link("sharename.txt"), "Config %s/sharename.txt is not a regular file" % FOLDER))
    for name, edit, text in cases:
        reset(edit)
        before = snapshot()
        r = run()
        log = read(LOG)
        check(r.returncode == 1, name + ": exit 1, got %d" % r.returncode)
        check(" ERROR Cannot proceed migration, some configs are missing: " + text in log, name + ": log: " + log[-800:])
        check(snapshot() == before, name + ": nothing changed")
        check(not os.path.exists(HOSTNAMECTL_LOG) and not os.path.exists(CONF + "/.do_automapping"), name + ": no step ran")


def case_other_failure():
    """A failing engine step: status 3, the protected files restored byte for byte."""
    def no_admin_users():
        write(FOLDER + "/smb.conf", "[global]\n\tkalvor:enable audit = yes\n")

    reset(no_admin_users)
    before = {p: read(p, "rb") for p in PROTECTED}
    r = run()
    log = read(LOG)
    check(r.returncode == 3, "engine failure: exit 3, got %d" % r.returncode)
    check(" ERROR Migration failed, unknown error.\n" in log and "Couldn't find key admin users in %s/smb.conf" % FOLDER in log,
          "engine failure logged: " + log[-800:])
    check({p: read(p, "rb") for p in PROTECTED} == before, "protected files restored")
    check(not os.path.exists(CONF + "/.do_automapping"), "no automapping after a failure")
    subprocess.run(["userdel", "erin"], capture_output=True)


def case_command_line():
    r = run("--help")
    check(r.returncode == 0 and "migrate12" in r.stdout and FOLDER in r.stdout, "--help: %d %s" % (r.returncode, r.stdout))
    r = run("extra")
    check(r.returncode == 2, "an argument is a usage error: %d" % r.returncode)


def main():
    setup()
    case_success()
    case_missing_inputs()
    case_other_failure()
    case_command_line()
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
