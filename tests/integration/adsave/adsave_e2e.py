#!/usr/bin/python3
"""adsave end to end, typed on a real terminal (a pty) in a domain member, against a real DC.

Runs inside tests/support/ad_domain/ad_domain.sh (member namespace, DC reachable).
usage: adsave_e2e.py ADSAVE_BINARY

Each case starts from fresh /kalvor/.conf contents, creates its own domain account on the DC
(the password typed into adsave is that account's real password) and checks: the screen
(prompts in order, answers echoed, the password not), both mapping databases, the keyring
entry read back with the Debian keyring package, the unit operations seen by a fake systemd
and the commands run, in order, `net setauthuser` done for real (the stored secret
authenticates at the DC), and the password in no argument list, environment or file written
in clear.
"""
import base64
import contextlib
import hashlib
import json
import os
import pty
import secrets
import select
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import traceback

ADSAVE = os.path.abspath(sys.argv[1])
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FIX_ADMIN = os.path.join(SRC, "tests", "fixtures", "admin")
BUS_CONF = os.path.join(SRC, "tests", "fixtures", "reporting", "test_bus.conf")
sys.path.insert(0, os.path.join(SRC, "tests", "support", "ad_domain"))
import dc_exec  # noqa: E402

WORK = "/run/adsave-e2e"
BIN = WORK + "/bin"
BUS = WORK + "/bus"
CONF = "/kalvor/.conf"
SYNC_DB, WEB_DB = CONF + "/sync_mapping.db", CONF + "/web_mapping.db"
OLD_CRYPT_FILE = CONF + "/mapping_crypted_pass.cfg"
AD_SERVICE = "kalvor_brevane.ad_user_mapping"
REALM, DOMAIN, DC_IP = os.environ["AD_REALM"], os.environ["AD_DOMAIN"], os.environ["AD_DC_IP"]
DNS_DOMAIN = os.environ["AD_DNS_DOMAIN"]
DC_CONF = "/etc/samba/dc.conf"

# The synchronisation service's table, columns in its order.
SCHEMA = """CREATE TABLE mapping_config (mode TEXT, workgroup TEXT, ldap_url TEXT, base_dn TEXT,
  org_units TEXT, security_groups TEXT, username_format TEXT, workgroup_admin_username TEXT,
  is_mode_changed INTEGER, group_mapping_backup_fname TEXT, user_mapping_backup_fname TEXT)"""
OLD_ROW = ("LDAP", "OLDWG", "ldap://192.0.2.1:389", "dc=old", "OU=x", "grp", "userPrincipalName",
           "old@old.example", 1, "groups.bak", "users.bak")

PROMPTS = {
    "netbios": "Domain NetBIOS Name: ",
    "fqdn": "Domain FQDN: ",
    "ip": "Domain Controller IP: ",
    "port": "LDAP Port (default=3268): ",
    "restrict": "Restrict by OUs or Security Groups (default='', OU, Security Group)? ",
    "ous": None,  # its text shows an example of the expected form; only its place is checked
    "groups": "Restrict to Security Groups (group one, group two): ",
    "format": "Username format (default=sAMAccountName, userPrincipalName): ",
    "admin": "Domain Administrator: ",
    "password": "Password: ",
}
DISCLAIMER = "DISCLAIMER: There is no validation for the following inputs. Ensure you type everything correctly."


PASSWORDS = []  # every password made, so that failure reports can blank them out


def new_password():
    # Both quotes, a blank and a dollar: none may be mangled on the way to the DC or the keyring.
    PASSWORDS.append("Q7'\"" + secrets.token_hex(6) + " ;$x")
    return PASSWORDS[-1]


def redact(text):
    for p in PASSWORDS:
        text = text.replace(p, "<password>").replace(repr(p)[1:-1], "<password>")
    return text


# One table of cases. "dbs" gives the rows present before the run; "expect" the row adsave makes
# (columns 1 to 8); "fail" makes a unit job fail on the fake systemd.
CASES = [
    dict(name="security groups: sync empty (insert), web has a row (update); default port and format",
         admin="svcmap1", old_crypt_file=True,
         dbs={SYNC_DB: [], WEB_DB: [OLD_ROW]},
         answers=[("netbios", DOMAIN), ("fqdn", DNS_DOMAIN), ("ip", DC_IP), ("port", ""),
                  ("restrict", "  sECURITY gROUP "), ("groups", "Eng \"core\", O'Brien's team"),
                  ("format", "")],
         expect=("AD", DOMAIN, "ldap://%s:3268" % DC_IP, "dc=corp,dc=example", "",
                 "Eng \"core\", O'Brien's team", "sAMAccountName", "svcmap1@" + DNS_DOMAIN)),
    dict(name="OUs: web empty (insert), sync has two rows (both updated); three-label FQDN, own port",
         admin="svcmap2", old_crypt_file=False,
         dbs={SYNC_DB: [OLD_ROW, OLD_ROW[:8] + (0, "", "")], WEB_DB: []},
         answers=[("netbios", DOMAIN), ("fqdn", "eu." + DNS_DOMAIN), ("ip", DC_IP), ("port", "389"),
                  ("restrict", "OU"), ("ous", "\"Sales 'EU'\";\"R&D \"2\"\""),
                  ("format", "userPrincipalName")],
         expect=("AD", DOMAIN, "ldap://%s:389" % DC_IP, "dc=eu,dc=corp,dc=example",
                 "\"Sales 'EU'\";\"R&D \"2\"\"", "", "userPrincipalName", "svcmap2@eu." + DNS_DOMAIN)),
    dict(name="a broken database is reported and skipped; a failing winbind restart stops the tool",
         admin="svcmap3", old_crypt_file=False, fail="RestartUnit:winbind.service",
         dbs={SYNC_DB: [], WEB_DB: None},  # None: the database has no mapping_config table
         answers=[("netbios", DOMAIN), ("fqdn", DNS_DOMAIN), ("ip", DC_IP), ("port", ""),
                  ("restrict", ""), ("format", "")],
         expect=("AD", DOMAIN, "ldap://%s:3268" % DC_IP, "dc=corp,dc=example", "", "",
                 "sAMAccountName", "svcmap3@" + DNS_DOMAIN)),
]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def sh(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


# ---------------------------------------------------------------------------------------------
class Children:
    """Background processes started by this test, stopped by pid."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs.remove(p)

    def stop_all(self):
        for p in list(self.procs):
            self.stop(p)


def wait_for(pred, what, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def setup(children):
    os.makedirs(WORK, exist_ok=True)
    os.makedirs("/kalvor", exist_ok=True)  # the empty mount point is the only trace on the host
    sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/kalvor"])
    os.makedirs("/run/systemd/system", exist_ok=True)  # systemctl talks to a bus only under systemd
    os.makedirs(BIN, exist_ok=True)
    for name in ("net", "systemctl"):
        os.symlink(os.path.join(FIX_ADMIN, "record_exec.py"), os.path.join(BIN, name))
    children.start(["dbus-daemon", "--nofork", "--config-file=" + BUS_CONF, "--address=unix:path=" + BUS])
    wait_for(lambda: os.path.exists(BUS), "the private bus")


def start_systemd(children, record, fail):
    ready = WORK + "/systemd.ready"
    if os.path.exists(ready):
        os.unlink(ready)
    argv = ["/usr/bin/python3", os.path.join(FIX_ADMIN, "fake_systemd_manager.py"), ready, record]
    if fail:
        argv += ["--fail", fail]
    p = children.start(argv, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + BUS))
    wait_for(lambda: os.path.exists(ready), "the fake systemd")
    return p


def dc(argv, input_text=""):
    rc, out, err = dc_exec.run(argv, input_text)
    if rc != 0:
        raise Failure("on the DC, %s failed (%d): %s" % (argv[:3], rc, err.strip()[-500:]))
    return out


def logon_count(user):
    out = dc(["ldbsearch", "-H", "/var/lib/samba/private/sam.ldb", "samAccountName=" + user, "logonCount"])
    return int(next(l.split(":", 1)[1] for l in out.splitlines() if l.startswith("logonCount:")))


def prepare_conf(case, home):
    shutil.rmtree(CONF, ignore_errors=True)
    os.makedirs(CONF)
    with open(CONF + "/.local_uuid", "w") as f:
        f.write("crypt-key-" + case["admin"])
    for path, rows in case["dbs"].items():
        with contextlib.closing(sqlite3.connect(path)) as db, db:
            if rows is None:
                db.execute("CREATE TABLE something_else (x TEXT)")
                continue
            db.execute(SCHEMA)
            db.executemany("INSERT INTO mapping_config VALUES (?,?,?,?,?,?,?,?,?,?,?)", rows)
    if case["old_crypt_file"]:
        with open(OLD_CRYPT_FILE, "w") as f:
            f.write("[old]\n")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home, mode=0o700)


# ---------------------------------------------------------------------------------------------
class ArgvWatch(threading.Thread):
    """Samples every process's argument list and environment while adsave runs."""

    def __init__(self, secret):
        super().__init__(daemon=True)
        self.secret, self.hits, self.samples, self.seen = secret.encode(), [], 0, set()
        self.done = threading.Event()

    def run(self):
        me = str(os.getpid())
        while not self.done.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or pid == me:
                    continue
                for part in ("cmdline", "environ"):
                    try:
                        with open("/proc/%s/%s" % (pid, part), "rb") as f:
                            data = f.read()
                    except OSError:
                        continue
                    if part == "cmdline" and data:
                        self.seen.add(os.path.basename(data.split(b"\0")[0]).decode(errors="replace"))
                    if self.secret in data:
                        self.hits.append((pid, part, data.split(b"\0")[0]))
            self.samples += 1
            time.sleep(0.002)


def drive(env, dialogue, limit=240.0):
    """Runs adsave on a new pty, answering each prompt once it is on the screen.
    Returns (exit status, everything the screen showed)."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execve(ADSAVE, [ADSAVE], env)
        finally:
            os._exit(127)
    screen = b""
    end = time.monotonic() + limit

    def read_some():
        nonlocal screen
        r, _, _ = select.select([master], [], [], max(0.0, min(1.0, end - time.monotonic())))
        if not r:
            return True
        try:
            data = os.read(master, 4096)
        except OSError:  # EIO: the terminal's other side is closed
            return False
        screen += data
        return bool(data)

    try:
        pos = 0
        for prompt, answer in dialogue:
            while True:
                i = screen.find(prompt.encode(), pos)
                if i >= 0:
                    pos = i + len(prompt)
                    break
                if time.monotonic() > end or not read_some():
                    raise Failure("prompt %r never came; the screen showed:\n%s" % (prompt, screen.decode(errors="replace")))
            os.write(master, (answer + "\n").encode())
        while time.monotonic() < end and read_some():
            pass
    finally:
        try:
            wpid, status = os.waitpid(pid, os.WNOHANG)
            if wpid == 0:
                os.kill(pid, signal.SIGKILL)
                _, status = os.waitpid(pid, 0)
        finally:
            os.close(master)
    return os.waitstatus_to_exitcode(status), screen.decode(errors="replace").replace("\r\n", "\n")


def expected_screen(answered, tail):
    text = DISCLAIMER + "\n"
    for key, answer in answered:
        if key == "password":
            text += PROMPTS["password"] + "\n"  # the newline only: the password is not echoed
        elif key == "ous":
            text += "\0OU\0" + answer + "\n"    # the prompt's own text is matched apart
        else:
            text += PROMPTS[key] + answer + "\n"
    return text + "\n" + "".join(l + "\n" for l in tail)


def compare_screen(got, want, prefix_only=False):
    """Exact comparison (or of want as a prefix): no prompt missing, extra, or out of order."""
    if "\0OU\0" in want:
        # The OU prompt shows an example of the expected form: match it as one "Restrict to OUs
        # ...: " line followed by the typed answer.
        head, rest = want.split("\0OU\0", 1)
        check(got.startswith(head), "screen differs before the OU prompt:\n%s\n--- wanted ---\n%s" % (got, want))
        line_end = got.index("\n", len(head))
        ou_line = got[len(head):line_end]
        typed = rest.split("\n", 1)[0]
        check(ou_line.startswith("Restrict to OUs (") and ou_line.endswith("): " + typed),
              "OU prompt line is %r" % ou_line)
        got, want = got[line_end:], rest[len(typed):]
    same = got.startswith(want) if prefix_only else got == want
    check(same, "the screen showed:\n%s\n--- wanted%s ---\n%s" % (got, " to begin with" if prefix_only else "", want))


def read_rows(path):
    with contextlib.closing(sqlite3.connect(path)) as db:
        return db.execute("SELECT * FROM mapping_config").fetchall()


def keyring_secret(home, user):
    """The password adsave stored, read with the Debian keyring package and the security key."""
    saved = {k: os.environ.get(k) for k in ("HOME", "XDG_DATA_HOME")}
    os.environ["HOME"] = home
    os.environ.pop("XDG_DATA_HOME", None)
    try:
        from keyrings.alt.file import PlaintextKeyring
        ring = PlaintextKeyring()
        check(ring.file_path == home + "/.local/share/python_keyring/keyring_pass.cfg",
              "keyring path %s" % ring.file_path)
        token = ring.get_password(AD_SERVICE, user)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    check(token, "no keyring entry %s / %s" % (AD_SERVICE, user))
    from cryptography.fernet import Fernet
    with open(CONF + "/.security_key", "rb") as f:
        key = base64.urlsafe_b64encode(hashlib.md5(f.read()).hexdigest().encode())
    return Fernet(key).decrypt(token.encode()).decode()


def files_holding(secret, roots, skip):
    hits = []
    for root in roots:
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if os.path.join(d, x) not in skip]
            for name in files:
                p = os.path.join(d, name)
                try:
                    with open(p, "rb") as f:
                        if secret.encode() in f.read():
                            hits.append(p)
                except OSError:
                    pass
    return hits


def events(path):
    """The record reduced to what matters: commands run (and how their input came) and the
    unit jobs systemd was asked for, in order."""
    out = []
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            e = json.loads(line)
            if e["who"] == "exec":
                out.append(("run", " ".join(e["argv"]), e["stdin"]))
            else:
                out.append(("job", e["method"], e["unit"], e["mode"]))
    return out


# ---------------------------------------------------------------------------------------------
def check_preconditions():
    """Each missing precondition stops adsave before its first question, touching nothing."""
    record = WORK + "/record-preconditions.jsonl"
    env = {"HOME": WORK + "/home-pre", "PATH": BIN + ":/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
           "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + BUS, "RECORD_EXEC_LOG": record}
    table = [
        ("not root", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ADSAVE], True, True,
         "You need to run this script as root. Aborting...\n"),
        ("no configuration folder", [ADSAVE], False, False, CONF + " does not exist! Aborting...\n"),
        ("no crypt key file", [ADSAVE], True, False, None),
    ]
    for name, argv, make_conf, with_key, message in table:
        shutil.rmtree(CONF, ignore_errors=True)
        if make_conf:
            os.makedirs(CONF)
            if with_key:
                with open(CONF + "/.local_uuid", "w") as f:
                    f.write("crypt-key")
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env)
        check(p.returncode == 1, "%s: status %d" % (name, p.returncode))
        if message:
            check(p.stdout == message, "%s: printed %r" % (name, p.stdout))
        check("DISCLAIMER" not in p.stdout, "%s: went on to the questions" % name)
        check(not os.path.exists(record), "%s: ran commands: %r" % (name, events(record)))
        left = sorted(os.listdir(CONF)) if os.path.isdir(CONF) else []
        check(left == ([".local_uuid"] if with_key else []), "%s: left %r in %s" % (name, left, CONF))

    # Input that ends before the last answer: nothing is stopped, stored or written.
    shutil.rmtree(CONF, ignore_errors=True)
    os.makedirs(CONF)
    with open(CONF + "/.local_uuid", "w") as f:
        f.write("crypt-key")
    p = subprocess.run([ADSAVE], input="CORP\ncorp.example\n", capture_output=True, text=True, env=env)
    check(p.returncode == 1, "end of input: status %d" % p.returncode)
    check(p.stdout.endswith("No answer: input ended. Aborting...\n"), "end of input: printed %r" % p.stdout)
    check(not os.path.exists(record), "end of input: ran commands: %r" % (events(record),))
    check(sorted(os.listdir(CONF)) == [".local_uuid"], "end of input: left %r" % sorted(os.listdir(CONF)))


def run_case(n, case, children):
    admin, password = case["admin"], new_password()
    home = "%s/home-%d" % (WORK, n)
    record = "%s/record-%d.jsonl" % (WORK, n)
    dc(["samba-tool", "user", "create", admin, "-s", DC_CONF], "%s\n%s\n" % (password, password))
    prepare_conf(case, home)
    systemd = start_systemd(children, record, case.get("fail"))
    env = {"HOME": home, "PATH": BIN + ":/usr/sbin:/usr/bin:/sbin:/bin", "TERM": "xterm", "LANG": "C.UTF-8",
           "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + BUS, "RECORD_EXEC_LOG": record}
    dialogue = [(PROMPTS[k] if k != "ous" else "Restrict to OUs", a) for k, a in case["answers"]]
    dialogue += [(PROMPTS["admin"], admin), (PROMPTS["password"], password)]
    full_name = "%s@%s" % (admin, case["expect"][7].split("@", 1)[1])
    fails = bool(case.get("fail"))

    watch = ArgvWatch(password)
    watch.start()
    try:
        status, screen = drive(env, dialogue)
    finally:
        watch.done.set()
        watch.join()
        children.stop(systemd)

    # The screen: every prompt in order with its text, answers echoed, the password never.
    check(password not in screen, "the password was shown on the screen")
    tail = ["Stopping kalvor services ...", "Creating %s ..." % OLD_CRYPT_FILE,
            "Successfully encrypted AD password for " + full_name]
    for path, rows in case["dbs"].items():
        tail.append(("An error occurred when trying to update '%s'" if rows is None else
                     "Updating %s" if rows else "Creating %s") % path)
    tail.append("Restarting windbind ...")
    if not fails:
        tail += ["Running 'net setauthuser' ...", "Starting kalvor services ..."]
    answered = case["answers"] + [("admin", admin), ("password", password)]
    want_screen = expected_screen(answered, tail)
    compare_screen(screen, want_screen, prefix_only=fails)
    if fails:  # an error naming the failed command, and nothing of the later steps
        rest = screen.split("Restarting windbind ...\n", 1)[1]
        check("winbind" in rest and "Running" not in rest and "Starting" not in rest,
              "after the failed restart the screen showed %r" % rest)
    check(status == (1 if fails else 0), "adsave ended with status %d" % status)

    # Both databases: a new row gets the eleven values, existing rows columns 1 to 8 only.
    want = case["expect"]
    for path, rows in case["dbs"].items():
        if rows is None:
            continue
        got = read_rows(path)
        wanted = [want + (0, "", "")] if not rows else [want + tuple(r[8:]) for r in rows]
        check(got == wanted, "%s holds %r, wanted %r" % (path, got, wanted))

    # The keyring holds the password, encrypted; the old-style file is gone.
    check(keyring_secret(home, full_name) == password, "the keyring entry does not give the password back")
    check(not os.path.exists(OLD_CRYPT_FILE), OLD_CRYPT_FILE + " was left")

    # Commands and unit jobs, in order; net got the password on a pipe, not in its arguments.
    run_net = ("run", "net setauthuser -U " + admin, "pipe")
    seq = [("run", "systemctl stop kalvor", "pipe"), ("job", "StopUnit", "kalvor.service", "replace"),
           ("run", "systemctl restart winbind", "pipe"), ("job", "RestartUnit", "winbind.service", "replace")]
    if not fails:
        seq += [run_net, ("run", "systemctl start kalvor", "pipe"), ("job", "StartUnit", "kalvor.service", "replace")]
    check(events(record) == seq, "commands and jobs were %r, wanted %r" % (events(record), seq))

    # No argument list or environment held the password at any sample; no file written in clear.
    check(not watch.hits, "the password was in a process's arguments or environment: %r" % watch.hits)
    # (/var/lib/samba is left out: secrets.tdb is where net setauthuser is meant to keep it.)
    leaks = files_holding(password, ["/kalvor", "/run", "/tmp", "/var/log", "/var/cache/samba"],
                          skip={"/run/ad-domain"})
    check(not leaks, "files holding the password in clear: %r" % leaks)

    if not fails:
        # net setauthuser really stored the account, and the stored secret is accepted by the DC.
        stored = sh(["net", "getauthuser"]).stdout.rstrip("\n")
        user_part, _, secret = stored.partition("%")
        check(user_part == "%s\\%s" % (DOMAIN, admin), "net getauthuser shows %r" % user_part)
        check(secret == password, "the secret stored by net setauthuser is not the typed password")
        before = logon_count(admin)
        k = subprocess.run(["kinit", "%s@%s" % (admin, REALM)], input=secret + "\n", capture_output=True, text=True,
                           env=dict(os.environ, KRB5CCNAME="FILE:%s/cc-%d" % (WORK, n)))
        check(k.returncode == 0, "kinit with the stored secret failed: " + k.stderr.strip())
        check(logon_count(admin) > before, "the DC recorded no logon for " + admin)
    else:
        check(not any(e[:2] == run_net[:2] for e in events(record)), "net ran after the failure")
    return "%d samples of /proc, saw %s" % (watch.samples, ",".join(sorted(x for x in watch.seen if x in ("net", "systemctl"))))


def main():
    t0 = time.monotonic()
    children = Children()
    failed = 0
    try:
        if not os.access(ADSAVE, os.X_OK):
            raise Failure("no adsave program at %s: build the adsave target" % ADSAVE)
        setup(children)
        try:
            check_preconditions()
            print("ok   - missing preconditions stop adsave before it asks anything", flush=True)
        except Failure as e:
            failed += 1
            print("FAIL - missing preconditions\n%s" % e, flush=True)
        for n, case in enumerate(CASES):
            try:
                note = run_case(n, case, children)
                print("ok   - %s (%s)" % (case["name"], note), flush=True)
            except Exception as e:
                failed += 1
                detail = str(e) if isinstance(e, Failure) else traceback.format_exc()
                print("FAIL - %s\n%s" % (case["name"], redact(detail)), flush=True)
    finally:
        children.stop_all()
        subprocess.run(["umount", "/kalvor"], check=False)
    print("adsave e2e: %d of %d cases passed in %.1f s" % (len(CASES) + 1 - failed, len(CASES) + 1, time.monotonic() - t0))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
