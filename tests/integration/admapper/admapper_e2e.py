#!/usr/bin/python3
"""admapper end to end, typed on a real terminal (tmux) in a domain member of a real Samba AD DC
(winbind answers `wbinfo -i`), against a small real cloud user directory over HTTPS (test CA
trusted in the member's /etc overlay only) and a small real local web service on
127.0.0.1:8806, with real SQLite mapping databases on a private /kalvor.

Runs under tests/support/ad_domain/ad_domain.sh --join.
usage: admapper_e2e.py ADMAPPER_BINARY
"""
import base64
import http.server
import json
import os
import sqlite3
import subprocess
import sys
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fixtures", "admin"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support", "ad_domain"))
import dc_exec  # noqa: E402
import https_peers  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
WORK = "/run/admapper-e2e"
SOCK = WORK + "/tmux.sock"
RC = WORK + "/rc"
CONF = "/kalvor/.conf"
CLOUD_HOST, CLOUD_IP = "tenant.kalvor.test", "127.0.0.5"
ADMIN, ADMIN_PW, SERVICE_PW = "cloudadmin", "Cl0ud pw:'x", "qwmzrtplk"
QUOTED = "o'neil"
DIRECTORY = {"alice@corp.example": "c-100", "o'neil+x@corp.example": "c-200", "alice2@corp.example": 300}

PROMPTS = ["Kalvor Cloud Domain FQDN (ie. mycompany.kalvor.example): ", "Kalvor Admin User: ",
           "Kalvor Admin Password: ", "AD NetBIOS Name: ", "AD Domain FQDN: ",
           "User Mapping (ie. local_user1:cloud_user1,local_user2:cloud_user2): "]


class Peer(http.server.BaseHTTPRequestHandler):
    seen = []  # (host, method, path, (user, password), headers, body)

    def record(self):
        auth = self.headers.get("Authorization", "")
        creds = tuple(base64.b64decode(auth[6:]).decode().split(":", 1)) if auth.startswith("Basic ") else None
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        Peer.seen.append((self.server.server_address[0], self.command, self.path, creds, dict(self.headers), body))
        return creds

    def answer(self, status, payload=None):
        data = b"" if payload is None else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        creds = self.record()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path != "/api/v2/users" or creds != (ADMIN, ADMIN_PW) or list(query) != ["filter"]:
            return self.answer(403)
        name = query["filter"][0]
        prefix = 'username eq "'
        if not (name.startswith(prefix) and name.endswith('"')):
            return self.answer(400)
        uid = DIRECTORY.get(name[len(prefix):-1])
        self.answer(200, {"resources": [] if uid is None else [{"id": uid, "userName": name}], "totalResults": 1})

    def do_POST(self):
        self.record()
        self.answer(200, {"status": True})

    def log_message(self, *args):
        pass


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def tmux(*args):
    return subprocess.run(["tmux", "-S", SOCK] + list(args), check=True, capture_output=True, text=True).stdout


def screen():
    return tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "am")


def wait_for(pred, what, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what + "\n--- screen ---\n" + screen())


def exit_status():
    try:
        text = open(RC).read()
    except FileNotFoundError:
        return None
    return int(text) if text.endswith("\n") else None


def typed_run(answers):
    """Runs admapper in tmux, answering each question in order; gives (status, screen)."""
    if os.path.exists(RC):
        os.unlink(RC)
    Peer.seen = []
    tmux("new-session", "-d", "-s", "am", "-x", "400", "-y", "80", "sh", "-c", '"$0"; echo $? > ' + RC, BINARY)
    try:
        for prompt, answer in zip(PROMPTS, answers):
            wait_for(lambda: prompt in screen() or exit_status() is not None, repr(prompt))
            if exit_status() is not None:
                break
            time.sleep(0.1)
            tmux("send-keys", "-t", "am", "-l", answer)
            tmux("send-keys", "-t", "am", "Enter")
        wait_for(lambda: exit_status() is not None, "the end of admapper")
        return exit_status(), screen()
    finally:
        subprocess.run(["tmux", "-S", SOCK, "kill-session", "-t", "am"], capture_output=True)


def make_dbs():
    for name in ("sync_mapping.db", "web_mapping.db"):
        if os.path.exists(CONF + "/" + name):
            os.unlink(CONF + "/" + name)
    db = sqlite3.connect(CONF + "/sync_mapping.db")
    db.execute("CREATE TABLE user_mapping (local_id TEXT PRIMARY KEY, local_name TEXT, local_domain TEXT, local_san TEXT, "
               "local_upn TEXT, kalvor_id TEXT, kalvor_name TEXT, is_admin INTEGER, is_mapped INTEGER)")
    db.execute("INSERT INTO user_mapping VALUES ('99', 'zed', 'CORP', 'zed', 'zed@corp.example', 'c-9', 'zed@x', 0, 1)")
    db.commit()
    db = sqlite3.connect(CONF + "/web_mapping.db")
    db.execute("CREATE TABLE user_mapping (uid TEXT PRIMARY KEY, local_id TEXT, local_name TEXT, local_domain TEXT, "
               "local_dn TEXT, local_san TEXT, local_upn TEXT, kalvor_id TEXT, kalvor_name TEXT, first_name TEXT, "
               "last_name TEXT, is_admin INTEGER, is_mapped INTEGER, email TEXT, groups TEXT, is_enabled INTEGER, "
               "is_local INTEGER)")
    db.execute("INSERT INTO user_mapping VALUES ('L_99', '99', 'zed', 'CORP', 'CN=zed', 'zed', 'zed@corp.example', 'c-9', "
               "'zed@x', 'Zed', 'Z', 0, 1, '', '', 1, 1)")
    db.commit()


def rows(name):
    db = sqlite3.connect(CONF + "/" + name)
    return sorted(db.execute("SELECT * FROM user_mapping").fetchall(), key=repr)


def uid_of(user):
    out = subprocess.run(["getent", "passwd", "CORP\\" + user], capture_output=True, text=True, check=True).stdout
    return out.split(":")[2]


def lines_of(text):
    return [l.rstrip() for l in text.splitlines()]


def case_map_then_remap():
    make_dbs()
    alice, oneil = uid_of("alice"), uid_of(QUOTED)
    answers = [CLOUD_HOST, ADMIN, ADMIN_PW, "CORP", "corp.example",
               "alice:nobody@corp.example, %s:o'neil+x@corp.example,alice:alice@corp.example,bob:unknown@corp.example" % QUOTED]
    status, text = typed_run(answers)
    check(status == 0, "status %s\n%s" % (status, text))
    check(ADMIN_PW not in text, "the password was echoed")
    lines = lines_of(text)
    check("Parsed user mapping (AD -> Cloud): {'alice': 'alice@corp.example', \"o'neil\": \"o'neil+x@corp.example\", "
          "'bob': 'unknown@corp.example'}" in lines, "parsed mapping line")
    check("Failed to get uid for cloud user unknown@corp.example" in lines and
          "Could not uid for cloud user 'unknown@corp.example'. Skipping ..." in lines, "unknown cloud user lines")
    check("Updating '/kalvor/.conf/sync_mapping.db'" in lines and "Updating '/kalvor/.conf/web_mapping.db'" in lines, "updating")
    check(not any("will be overwritten" in l for l in lines), "overwrite notice on a first run")
    zed_sync = ('99', 'zed', 'CORP', 'zed', 'zed@corp.example', 'c-9', 'zed@x', 0, 1)
    check(rows("sync_mapping.db") == sorted([
        zed_sync,
        (alice, "alice", "CORP", "alice", "alice@corp.example", "c-100", "alice@corp.example", 0, 1),
        (oneil, QUOTED, "CORP", QUOTED, QUOTED + "@corp.example", "c-200", "o'neil+x@corp.example", 0, 1)], key=repr),
        "sync rows: %r" % rows("sync_mapping.db"))
    zed_web = ('L_99', '99', 'zed', 'CORP', 'CN=zed', 'zed', 'zed@corp.example', 'c-9', 'zed@x', 'Zed', 'Z', 0, 1, '', '', 1, 1)
    check(rows("web_mapping.db") == sorted([
        zed_web,
        ("L_" + alice, alice, "alice", "CORP", "CN=alice,CN=Users,DC=corp,DC=example", "alice", "alice@corp.example",
         "c-100", "alice@corp.example", "", "", 0, 1, "", "", 1, 1),
        ("L_" + oneil, oneil, QUOTED, "CORP", "CN=o'neil,CN=Users,DC=corp,DC=example", QUOTED, QUOTED + "@corp.example",
         "c-200", "o'neil+x@corp.example", "", "", 0, 1, "", "", 1, 1)], key=repr),
        "web rows: %r" % rows("web_mapping.db"))

    # The directory saw URL-encoded filters with the administrator's credentials, the local
    # service one empty POST as the service account.
    gets = [(h, p) for h, m, p, _, _, _ in Peer.seen if m == "GET"]
    check(gets == [(CLOUD_IP, "/api/v2/users?filter=username%20eq%20%22alice%40corp.example%22"),
                   (CLOUD_IP, "/api/v2/users?filter=username%20eq%20%22o%27neil%2Bx%40corp.example%22"),
                   (CLOUD_IP, "/api/v2/users?filter=username%20eq%20%22unknown%40corp.example%22")], "directory: %r" % gets)
    posts = [(h, p, c, hd.get("Content-Length"), b) for h, m, p, c, hd, b in Peer.seen if m == "POST"]
    check(posts == [("127.0.0.1", "/mapping/do_reset_all_perms", ("kalvorservice", SERVICE_PW), "0", b"")], "reset: %r" % posts)

    # Mapped again: both rows replaced in place, no row added, and the operator sees what goes.
    before_sync, before_web = len(rows("sync_mapping.db")), len(rows("web_mapping.db"))
    status, text = typed_run([CLOUD_HOST, ADMIN, ADMIN_PW, "CORP", "corp.example", "alice:alice2@corp.example"])
    check(status == 0, "second run status %s\n%s" % (status, text))
    lines = lines_of(text)
    check("The following are existing sync mappings that will be overwritten: [('%s', 'alice', 'CORP', 'alice', "
          "'alice@corp.example', 'c-100', 'alice@corp.example', 0, 1)]" % alice in lines, "sync overwrite notice")
    check(any(l.startswith("The following are existing web mappings that will be overwritten: [('L_%s', " % alice) for l in lines),
          "web overwrite notice")
    check(len(rows("sync_mapping.db")) == before_sync and len(rows("web_mapping.db")) == before_web, "a row was added")
    sync_alice = [r for r in rows("sync_mapping.db") if r[1] == "alice"]
    web_alice = [r for r in rows("web_mapping.db") if r[2] == "alice"]
    check(sync_alice == [(alice, "alice", "CORP", "alice", "alice@corp.example", "300", "alice2@corp.example", 0, 1)],
          "sync row after remap: %r" % sync_alice)
    check(web_alice == [("L_" + alice, alice, "alice", "CORP", "CN=alice,CN=Users,DC=corp,DC=example", "alice",
                         "alice@corp.example", "300", "alice2@corp.example", "", "", 0, 1, "", "", 1, 1)],
          "web row after remap: %r" % web_alice)
    check(zed_sync in rows("sync_mapping.db") and zed_web in rows("web_mapping.db"), "another user's rows changed")


def case_refusals():
    make_dbs()
    before = (rows("sync_mapping.db"), rows("web_mapping.db"))
    for mapping, message in [("alice", "Invalid user mapping 'alice': expected local_user:cloud_user"),
                             ("alice:a:b", "Invalid user mapping 'alice:a:b': expected local_user:cloud_user"),
                             ("nosuchuser:x@corp.example", "wbinfo -i 'CORP\\\\nosuchuser' failed")]:
        status, text = typed_run([CLOUD_HOST, ADMIN, ADMIN_PW, "CORP", "corp.example", mapping])
        check(status == 1 and any(l.startswith(message) for l in lines_of(text)), "%s: %s\n%s" % (mapping, status, text))
    status, text = typed_run(["evil.example/x?", ADMIN, ADMIN_PW, "CORP", "corp.example", "alice:alice@corp.example"])
    check(status == 1 and "Invalid cloud domain 'evil.example/x?'" in lines_of(text), "domain with a path: " + text)
    check((rows("sync_mapping.db"), rows("web_mapping.db")) == before, "a refused run changed the databases")
    check(not any(m == "POST" for _, m, _, _, _, _ in Peer.seen), "reset asked after a refusal")
    os.rename(CONF, CONF + ".away")
    try:
        status, text = typed_run([])
        check(status == 1 and "Cannot find an kalvor data path" in lines_of(text) and PROMPTS[0] not in text, "no data path")
    finally:
        os.rename(CONF + ".away", CONF)


def main():
    os.makedirs(WORK, exist_ok=True)
    os.makedirs("/kalvor", exist_ok=True)  # the empty mount point is the only trace on the host
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/kalvor"], check=True)
    os.makedirs(CONF)
    os.makedirs("/etc/kalvor", exist_ok=True)
    with open("/etc/kalvor/crypto.conf", "w") as f:
        f.write("[service_account]\ndefault_password = %s\n" % SERVICE_PW)
    os.chmod("/etc/kalvor/crypto.conf", 0o600)
    # The member's /etc is an overlay: the test CA is trusted here only.
    ca = https_peers.make_ca(WORK, "kalvor-test-ca", trust=False)
    with open(ca[1]) as src, open("/etc/ssl/certs/ca-certificates.crt", "a") as dst:
        dst.write(src.read())
    with open("/etc/hosts", "a") as f:
        f.write("%s %s\n" % (CLOUD_IP, CLOUD_HOST))
    pw = "Quote-pw-1234!"
    rc, out, err = dc_exec.run(["samba-tool", "user", "create", QUOTED, "-s", "/etc/samba/dc.conf"], "%s\n%s\n" % (pw, pw))
    if rc != 0:
        raise SystemExit("cannot create the user %s on the DC: %s" % (QUOTED, err))
    with open(WORK + "/tmux.conf", "w") as f:
        f.write("set -g remain-on-exit on\nset -g history-limit 10000\n")
    subprocess.run(["tmux", "-S", SOCK, "-f", WORK + "/tmux.conf", "start-server", ";",
                    "new-session", "-d", "-s", "keep", "sleep 3600"], check=True)
    servers = [https_peers.serve((CLOUD_IP, 443), Peer, https_peers.server_cert(WORK, ca, "cloud", dns=[CLOUD_HOST])),
               https_peers.serve(("127.0.0.1", 8806), Peer)]
    failed = 0
    try:
        for case in (case_map_then_remap, case_refusals):
            try:
                case()
                print("ok   ", case.__name__)
            except Exception:
                failed += 1
                print("FAIL ", case.__name__)
                traceback.print_exc()
    finally:
        for s in servers:
            s.shutdown()
        subprocess.run(["tmux", "-S", SOCK, "kill-server"], capture_output=True)
        subprocess.run(["umount", "--lazy", "/kalvor"], check=False)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
