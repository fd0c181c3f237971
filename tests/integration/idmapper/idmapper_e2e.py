#!/usr/bin/python3
"""idmapper end to end against small real appliance web interfaces over HTTPS on loopback
addresses of the sandbox's own network namespace (certificates from a test CA trusted inside the
sandbox only), with XML inputs and .xlsx workbooks written by python3-openpyxl.

Runs inside scripts/sandbox.sh --net --overlay /usr/local/share (private /etc, CA store, loopback).
usage: idmapper_e2e.py IDMAPPER_BINARY
"""
import base64
import glob
import http.server
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import traceback
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures", "admin"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import https_peers  # noqa: E402
import kv_sandbox  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
WORK = "/run/idmapper-e2e"
DEFAULT_PW = "qwmzrtplk"
A, B, UNTRUSTED = "127.0.0.2", "127.0.0.3", "127.0.0.4"
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG   |INFO    |WARNING |ERROR   ) (.*)$")

# How each appliance treats a local user: ok (count +1), plus2 (count +2), none (iTotalRecords
# 0), mismatch (listing names another user), http500 (listing fails), refused (status false).
BEHAVIOUR = {
    A: {"alice": "ok", "bob": "plus2", "carol": "none", "dave": "mismatch", "erin": "http500", "frank": "refused",
        "o'neil +x": "ok"},
    B: {"gina": "ok", "hank": "ok"},
}
RESET_STATUS = {A: 500, B: 200}


class Appliance(http.server.BaseHTTPRequestHandler):
    seen = []      # (appliance, path, (user, password), form)
    mapped = {}    # appliance -> mapped_users

    def reply(self, status, payload=None):
        data = b"" if payload is None else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        ip = self.server.server_address[0]
        auth = self.headers.get("Authorization", "")
        creds = tuple(base64.b64decode(auth[6:]).decode().split(":", 1)) if auth.startswith("Basic ") else None
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        form = urllib.parse.parse_qs(body, keep_blank_values=True, strict_parsing=bool(body))
        Appliance.seen.append((ip, self.path, creds, {k: v[0] for k, v in form.items()}))
        users = BEHAVIOUR[ip]
        if self.path == "/mapping/userslist":
            name = form["term"][0]
            how = users.get(name, "none")
            if how == "http500":
                return self.reply(500)
            if how == "none":
                return self.reply(200, {"iTotalRecords": 0, "aaData": []})
            listed = name + "x" if how == "mismatch" else name
            uid = "S-1-5-21-%d" % sorted(users).index(name)
            return self.reply(200, {"iTotalRecords": 1, "aaData": [{"localUserName": "CORP\\ %s " % listed,
                                                                     "localUserUid": " %s " % uid}]})
        if self.path == "/mapping/do_save_mapping":
            count = Appliance.mapped.setdefault(ip, 10)
            if not form:
                return self.reply(200, {"data": {"mapped_users": count, "unmapped_users": 3}})
            (field, cloud), = ((k, v[0]) for k, v in form.items())
            name = sorted(users)[int(field[len("mapping_S-1-5-21-"):])]
            how = users[name]
            if how == "refused":
                return self.reply(200, {"status": False, "data": [{"message": "Cloud user %s is already mapped" % cloud}]})
            Appliance.mapped[ip] = count + (2 if how == "plus2" else 1)
            return self.reply(200, {"status": True, "data": {"mapped_users": Appliance.mapped[ip]}})
        if self.path == "/mapping/do_reset_all_perms":
            return self.reply(RESET_STATUS[ip])
        self.reply(404)

    def log_message(self, *args):
        pass


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def run(*args, cwd=None):
    """Runs idmapper in a fresh folder; gives (status, stderr, log text, folder)."""
    folder = cwd or WORK + "/run%d" % len(glob.glob(WORK + "/run*"))
    os.makedirs(folder, exist_ok=True)
    Appliance.seen = []
    p = subprocess.run([BINARY] + list(args), cwd=folder, capture_output=True, text=True, timeout=120)
    logs = glob.glob(folder + "/idmapper_*.log")
    log = kv_sandbox.read(logs[0]) if len(logs) == 1 else ""
    return p.returncode, p.stderr, log, folder


def messages(log, level=None):
    out = []
    for line in log.splitlines():
        m = LINE.match(line)
        check(m, "log line format: %r" % line)
        if level is None or m.group(1).strip() == level:
            out.append(m.group(2))
    return out


def xml_input(name, text):
    path = WORK + "/" + name
    kv_sandbox.write(path, text)
    return path


MAIN_XML = """<NEWMAP>
  <DV><IP> 127.0.0.2 </IP><USER>admin</USER><PASSWORD>s3cr&amp;t</PASSWORD>
    <LOCAL_NAME>alice</LOCAL_NAME><CLOUD_NAME>alice@corp.example</CLOUD_NAME>
    <LOCAL_NAME>bob</LOCAL_NAME><CLOUD_NAME>bob@corp.example</CLOUD_NAME>
    <LOCAL_NAME>carol</LOCAL_NAME><CLOUD_NAME>carol@corp.example</CLOUD_NAME>
    <LOCAL_NAME>dave</LOCAL_NAME><CLOUD_NAME>dave@corp.example</CLOUD_NAME>
    <LOCAL_NAME>   </LOCAL_NAME><CLOUD_NAME>nobody@corp.example</CLOUD_NAME>
  </DV>
  <DV><IP>127.0.0.3</IP><RESETPERMS>no</RESETPERMS>
    <LOCAL_NAME>gina</LOCAL_NAME><CLOUD_NAME>gina@corp.example</CLOUD_NAME></DV>
  <DV><IP>127.0.0.2</IP><USER>other</USER><RESETPERMS>yes</RESETPERMS>
    <LOCAL_NAME>erin</LOCAL_NAME><CLOUD_NAME>erin@corp.example</CLOUD_NAME>
    <LOCAL_NAME>frank</LOCAL_NAME><CLOUD_NAME>frank@corp.example</CLOUD_NAME>
    <LOCAL_NAME>o'neil +x</LOCAL_NAME><CLOUD_NAME>o'neil+x@corp.example &amp; co</CLOUD_NAME></DV>
  <DV><IP>127.0.0.3</IP><LOCAL_NAME>hank</LOCAL_NAME><LOCAL_NAME>ivy</LOCAL_NAME><CLOUD_NAME>hank@corp.example</CLOUD_NAME></DV>
  <DV><IP>  </IP><LOCAL_NAME>x</LOCAL_NAME><CLOUD_NAME>y</CLOUD_NAME></DV>
  <DV><IP>127.0.0.4</IP><PASSWORD>untrusted-pw</PASSWORD><RESETPERMS>1</RESETPERMS>
    <LOCAL_NAME>jane</LOCAL_NAME><CLOUD_NAME>jane@corp.example</CLOUD_NAME></DV>
  <DV><IP>127.0.0.2/evil?x=</IP><LOCAL_NAME>kim</LOCAL_NAME><CLOUD_NAME>kim@corp.example</CLOUD_NAME></DV>
</NEWMAP>
"""

FAILED_A = [("bob", "bob@corp.example"), ("carol", "carol@corp.example"), ("dave", "dave@corp.example"),
            ("erin", "erin@corp.example"), ("frank", "frank@corp.example")]


def case_xml_run_and_retry():
    status, err, log, folder = run(xml_input("main.xml", MAIN_XML))
    check(status == 0, "status %d: %s" % (status, err))
    msgs = messages(log)
    check(msgs == messages(err), "standard error and the log file differ")
    check(msgs[0].startswith("Log file: idmapper_") and re.fullmatch(r"Log file: idmapper_\d{8}_\d{6}\.log", msgs[0]), msgs[0])
    for expected in [
            "LOCAL_NAME blank at index 4 for DV 127.0.0.2. Skipping entry.",
            "LOCAL_NAME/CLOUD_NAME count mismatch for DV 127.0.0.3. Skipping.",
            "Loaded 10 user mapping(s) from '%s'" % (WORK + "/main.xml"),
            "Processing: DV=127.0.0.2 LOCAL=alice CLOUD=alice@corp.example",
            "SUCCESS: Mapped 'alice' -> 'alice@corp.example' on DV 127.0.0.2",
            "FAILED:  Could not map 'bob' -> 'bob@corp.example' on DV 127.0.0.2",
            "Name mismatch: retrieved 'davex', input 'dave'",
            "UID fetch for 'erin' failed with HTTP 500",
            "SUCCESS: Mapped 'o'neil +x' -> 'o'neil+x@corp.example & co' on DV 127.0.0.2",
            "SUCCESS: Mapped 'gina' -> 'gina@corp.example' on DV 127.0.0.3",
            "FAILED:  Could not map 'jane' -> 'jane@corp.example' on DV 127.0.0.4",
            "FAILED:  Could not map 'kim' -> 'kim@corp.example' on DV 127.0.0.2/evil?x=",
            "Reset permissions failed on DV 127.0.0.2 with HTTP 500",
            "Reset permissions on DV 127.0.0.3",
            "--- Summary: 3/10 mapping(s) succeeded, 7 failed ---"]:
        check(expected in msgs, "missing log line %r" % expected)
    check("IP tag missing or blank for an DV. Skipping." in messages(log, "WARNING"), "blank IP warning")
    check("User 'carol' already mapped or nonexistent" in messages(log, "WARNING"), "iTotalRecords 0 warning")
    check("Mapping failure/remap: 'Cloud user frank@corp.example is already mapped'" in messages(log, "WARNING"), "refusal: %r" % messages(log))
    check(any(m.startswith("Network error retrieving uid for 'jane': ") for m in msgs), "untrusted certificate accepted")
    check(any(m.startswith("Network error resetting permissions on DV 127.0.0.4: ") for m in msgs), "reset on untrusted")
    for secret in ("s3cr&t", DEFAULT_PW, "untrusted-pw"):
        check(secret not in log and secret not in err, "a password reached the log")

    # What the appliances received: credentials, fields and their encoding, and nothing sent to
    # the address that tried to add a path.
    a_auth = ("admin", "s3cr&t")
    b_auth = ("kalvorservice", DEFAULT_PW)
    seen = Appliance.seen
    check(all(ip in (A, B) for ip, _, _, _ in seen), "request to an unexpected address: %r" % seen)
    other_auth = ("other", DEFAULT_PW)  # a DV's user name with the default password
    asked = {f["term"]: c for ip, p, c, f in seen if p == "/mapping/userslist"}
    check(asked == {"alice": a_auth, "bob": a_auth, "carol": a_auth, "dave": a_auth, "erin": other_auth,
                    "frank": other_auth, "o'neil +x": other_auth, "gina": b_auth}, "credentials: %r" % asked)
    alice = [s for s in seen if s[0] == A][:3]
    check(alice == [(A, "/mapping/userslist", a_auth, {"term": "alice", "state": "unmapped"}),
                    (A, "/mapping/do_save_mapping", a_auth, {}),
                    (A, "/mapping/do_save_mapping", a_auth, {"mapping_S-1-5-21-0": "alice@corp.example"})],
          "alice's requests: %r" % alice)
    check((A, "/mapping/do_save_mapping", other_auth, {"mapping_S-1-5-21-6": "o'neil+x@corp.example & co"}) in seen,
          "form field encoding")
    # The reset of A uses A's first credentials, requested by a later DV.
    resets = [(ip, c) for ip, p, c, _ in seen if p == "/mapping/do_reset_all_perms"]
    check(resets == [(A, a_auth), (B, b_auth)], "reset requests: %r" % resets)

    failed = glob.glob(folder + "/failed_mapping_*.xml")
    check(len(failed) == 1 and os.path.basename(failed[0])[15:30] == os.path.basename(glob.glob(folder + "/*.log")[0])[9:24],
          "failed file name: %r" % failed)
    check(stat.S_IMODE(os.stat(failed[0]).st_mode) == 0o600, "failed file mode")
    text = kv_sandbox.read(failed[0])
    check(not text.startswith("<?xml"), "declaration line written")
    check(("Failed entries written to: %s  (re-run with this file to retry)" % os.path.basename(failed[0])) in msgs, "failed file line")
    pairs = "".join("    <LOCAL_NAME>%s</LOCAL_NAME>\n    <CLOUD_NAME>%s</CLOUD_NAME>\n" % p for p in FAILED_A)
    expected = ("<NEWMAP>\n  <DV>\n    <USER>admin</USER>\n    <PASSWORD>s3cr&amp;t</PASSWORD>\n    <IP>127.0.0.2</IP>\n" + pairs +
                "    <RESETPERMS>yes</RESETPERMS>\n  </DV>\n  <DV>\n    <USER></USER>\n    <PASSWORD>untrusted-pw</PASSWORD>\n"
                "    <IP>127.0.0.4</IP>\n    <LOCAL_NAME>jane</LOCAL_NAME>\n    <CLOUD_NAME>jane@corp.example</CLOUD_NAME>\n"
                "    <RESETPERMS>1</RESETPERMS>\n  </DV>\n  <DV>\n    <USER></USER>\n    <PASSWORD></PASSWORD>\n    <IP>127.0.0.2/evil?x=</IP>\n"
                "    <LOCAL_NAME>kim</LOCAL_NAME>\n    <CLOUD_NAME>kim@corp.example</CLOUD_NAME>\n    <RESETPERMS></RESETPERMS>\n  </DV>\n</NEWMAP>\n")
    check(text == expected, "failed file:\n" + text)

    # Fed back in, the failed file gives the same entries, in the same order.
    status, err, log2, _ = run(failed[0])
    processing = [m for m in messages(log2) if m.startswith("Processing: ")]
    want = ["Processing: DV=127.0.0.2 LOCAL=%s CLOUD=%s" % p for p in FAILED_A] + \
           ["Processing: DV=127.0.0.4 LOCAL=jane CLOUD=jane@corp.example",
            "Processing: DV=127.0.0.2/evil?x= LOCAL=kim CLOUD=kim@corp.example"]
    check(processing == want, "second run: %r" % processing)
    check([c for ip, p, c, _ in Appliance.seen if ip == A][0] == a_auth, "second run credentials")


def case_xlsx():
    import openpyxl
    wb = openpyxl.Workbook()
    wb.active.title = "Notes"
    wb.active.append(["IP", "LOCAL_NAME", "CLOUD_NAME"])
    wb.active.append(["127.0.0.9", "never", "read"])
    sheet = wb.create_sheet("Mappings")
    sheet.append([" ip ", "local_name", "Cloud_Name", "user", "Password", "resetperms"])
    sheet.append(["127.0.0.3", " hank ", "hank@corp.example", None, None, "no"])
    sheet.append([None, "x", "y"])
    sheet.append(["127.0.0.3", "ivy", "  ", None, None, None])
    sheet.append(["127.0.0.2", "alice", "alice2@corp.example", "admin", "s3cr&t", None])
    sheet.append(["127.0.0.2", "carol", "carol@corp.example", "admin", 123456789, None])
    wb.active = 1
    path = WORK + "/map.xlsx"
    wb.save(path)
    Appliance.mapped.clear()
    status, err, log, folder = run(path)
    msgs = messages(log)
    check("Row 4: LOCAL_NAME or CLOUD_NAME blank for IP 127.0.0.3. Skipping." in msgs, "blank cloud name row")
    check([m for m in msgs if m.startswith("Processing")] ==
          ["Processing: DV=127.0.0.3 LOCAL=hank CLOUD=hank@corp.example",
           "Processing: DV=127.0.0.2 LOCAL=alice CLOUD=alice2@corp.example",
           "Processing: DV=127.0.0.2 LOCAL=carol CLOUD=carol@corp.example"], "entries: %r" % msgs)
    creds = sorted({(ip, c) for ip, _, c, _ in Appliance.seen})
    check(creds == [(A, ("admin", "123456789")), (A, ("admin", "s3cr&t")), (B, ("kalvorservice", DEFAULT_PW))],
          "credentials: %r" % creds)
    check("--- Summary: 2/3 mapping(s) succeeded, 1 failed ---" in msgs, "summary")
    check([ip for ip, p, _, _ in Appliance.seen if p == "/mapping/do_reset_all_perms"] == [B], "reset requests")

    # Missing columns, no data rows, a file that is no workbook, and the legacy format.
    wb = openpyxl.Workbook()
    wb.active.append(["IP", "LOCAL", "CLOUD_NAME"])
    wb.active.append(["127.0.0.2", "alice", "x"])
    wb.save(WORK + "/cols.xlsx")
    wb = openpyxl.Workbook()
    wb.active.append(["IP", "LOCAL_NAME", "CLOUD_NAME"])
    wb.save(WORK + "/empty.xlsx")
    kv_sandbox.write(WORK + "/broken.xlsx", "not a zip")
    kv_sandbox.write(WORK + "/old.XLS", "x")
    for name, want in [("cols.xlsx", "Excel missing required columns: LOCAL_NAME. Found: IP, LOCAL, CLOUD_NAME"),
                       ("empty.xlsx", "Excel file has no data rows."),
                       ("broken.xlsx", "Cannot read Excel '%s/broken.xlsx': " % WORK),
                       ("old.XLS", "Unsupported file format '.xls'. Use .xml or .xlsx"),
                       ("absent.xml", "Input file not found: %s/absent.xml" % WORK)]:
        status, err, log, folder = run(WORK + "/" + name)
        msgs = messages(log)
        check(status == 0 and any(m.startswith(want) for m in msgs), "%s: %r" % (name, msgs))
        check(msgs[-1] == "No valid entries to process. Exiting." and not Appliance.seen, name)
        check(not glob.glob(folder + "/failed_mapping_*"), "failed file for " + name)


def case_entities_refused():
    kv_sandbox.write(WORK + "/secret.txt", "127.0.0.2")
    docs = {
        "internal.xml": '<!DOCTYPE NEWMAP [<!ENTITY ip "127.0.0.2">]>\n<NEWMAP><DV><IP>&ip;</IP>'
                        '<LOCAL_NAME>alice</LOCAL_NAME><CLOUD_NAME>a</CLOUD_NAME></DV></NEWMAP>',
        "external.xml": '<!DOCTYPE NEWMAP [<!ENTITY ip SYSTEM "file://%s/secret.txt">]>\n<NEWMAP><DV><IP>&ip;</IP>'
                        '<LOCAL_NAME>alice</LOCAL_NAME><CLOUD_NAME>a</CLOUD_NAME></DV></NEWMAP>' % WORK,
        "dtd.xml": '<!DOCTYPE NEWMAP SYSTEM "https://127.0.0.2/map.dtd">\n<NEWMAP><DV><IP>127.0.0.2</IP>'
                   '<LOCAL_NAME>alice</LOCAL_NAME><CLOUD_NAME>a</CLOUD_NAME></DV></NEWMAP>',
        "undeclared.xml": '<NEWMAP><DV><IP>127.0.0.2</IP><LOCAL_NAME>&x;</LOCAL_NAME><CLOUD_NAME>a</CLOUD_NAME></DV></NEWMAP>',
        "broken.xml": '<NEWMAP><DV><IP>127.0.0.2</IP></NEWMAP>',
    }
    for name, text in docs.items():
        status, err, log, folder = run(xml_input(name, text))
        msgs = messages(log)
        check(status == 0 and any(m.startswith("Cannot parse XML '%s/%s': " % (WORK, name)) for m in msgs), "%s: %r" % (name, msgs))
        check(msgs[-1] == "No valid entries to process. Exiting.", name)
        check(not Appliance.seen, "%s: requests made %r" % (name, Appliance.seen))


def case_command_line():
    for args, want in [(["--help"], 0), (["-d", "-l", "warn", "x.xml"], 2), (["-l", "verbose", "x.xml"], 2), ([], 2)]:
        p = subprocess.run([BINARY] + args, cwd=WORK, capture_output=True, text=True)
        check(p.returncode == want, "%r: status %d" % (args, p.returncode))
    help_text = subprocess.run([BINARY, "--help"], capture_output=True, text=True).stdout
    for part in ("Map local Dravolen users to cloud users from an XML or Excel input file.",
                 "Input file: XML (.xml) or Excel (.xlsx)", "Enable debug logging (most verbose)",
                 "Log level: debug | info | warn | error  (default: info)", "RESETPERMS", ".xlsx", "failed_mapping_"):
        check(part in help_text, "help lacks %r" % part)
    # With a level of warn, the information lines are left out of both outputs.
    status, err, log, _ = run("-l", "warn", xml_input("one.xml", "<NEWMAP><DV><IP>127.0.0.3</IP><LOCAL_NAME>zed</LOCAL_NAME>"
                                                     "<CLOUD_NAME>z</CLOUD_NAME></DV></NEWMAP>"))
    check(messages(log) == ["User 'zed' already mapped or nonexistent",
                           "FAILED:  Could not map 'zed' -> 'z' on DV 127.0.0.3"] and messages(err) == messages(log), "warn level: %r" % log)
    status, err, log, _ = run("-d", WORK + "/one.xml")
    check(messages(log, "DEBUG") is not None and "Log file" in log, "debug level")


def main():
    kv_sandbox.require_sandbox()
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    kv_sandbox.write("/etc/kalvor/crypto.conf", "[service_account]\ndefault_password = %s\n" % DEFAULT_PW, 0o600)
    ca = https_peers.make_ca(WORK, "kalvor-test-ca")
    other = https_peers.make_ca(WORK, "untrusted-ca", trust=False)
    cert = https_peers.server_cert(WORK, ca, "appliances", ips=[A, B])
    servers = [https_peers.serve((A, 443), Appliance, cert), https_peers.serve((B, 443), Appliance, cert),
               https_peers.serve((UNTRUSTED, 443), Appliance, https_peers.server_cert(WORK, other, "rogue", ips=[UNTRUSTED]))]
    failed = 0
    try:
        for case in (case_xml_run_and_retry, case_xlsx, case_entities_refused, case_command_line):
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
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
