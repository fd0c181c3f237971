#!/usr/bin/python3
"""foldersweep end to end, typed on a real terminal (tmux), against a small real synchronisation
service on 127.0.0.1:8806 in the sandbox's own network namespace.

Runs inside scripts/sandbox.sh --net (private /kalvor, /run and loopback).
usage: foldersweep_e2e.py FOLDERSWEEP_BINARY

Each case builds a fresh tree under /kalvor, serves its own answers, types its answers and
checks: the screen (questions, the list, the log lines), what is left on disk, the markers, and
the requests the service saw (all while synchronisation was paused).
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import traceback
import unicodedata

BINARY = os.path.abspath(sys.argv[1])
WORK = "/run/foldersweep-e2e"
SOCK = WORK + "/tmux.sock"
CONF = "/kalvor/.conf"
SYNC_OFF, LOCK, DIRTY = CONF + "/sync.off", CONF + "/.sync_in_progress", CONF + "/kalvor_event_status.dirty"

CAFE_NFD = unicodedata.normalize("NFD", "Café")
CAFE_NFC = unicodedata.normalize("NFC", "CAFÉ")
assert CAFE_NFD != CAFE_NFC.lower()

MANUAL = "Sync is in a MANUAL mode. This means that the data on the Orvane disk may not be completely aligned with the cloud."
PROCEED = "Do you want to proceed? Type yes/no:"
FREE_SPACE = ("Do you want to remove folders even if the last sync did not complete successfully? "
              "(this is recommended if there is no free disk space on the device) Please, type yes/no:")
IMPORTANT = "IMPORTANT! The above folders are going to be permanently deleted:"
MISTYPED = 'You might have mistyped. Please, try again. We expect a "yes" or "no" answer:'
LOG_LINE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[%s\]: %s"


class Service(http.server.BaseHTTPRequestHandler):
    """The synchronisation service's local interface; answers from Service.answers."""
    answers = {}
    seen = []  # (method, path, body, sync paused at that moment)

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        Service.seen.append((self.command, self.path, body, os.path.exists(SYNC_OFF)))
        status, payload = Service.answers.get(self.path, (404, None))
        data = b"" if payload is None else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = handle_one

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
    return tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "fs")


def wait_for(pred, what, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what + "\n--- screen ---\n" + screen())


RC = WORK + "/rc"


def exit_status():
    # tmux does not report a pane's exit status here: a shell around the program writes it. Its
    # trap keeps the shell alive through the interrupt meant for the program (a caught signal
    # is reset to its default in the program).
    try:
        text = open(RC).read()
    except FileNotFoundError:
        return None
    return int(text) if text.endswith("\n") else None


def make_tree(layout, extra=()):
    subprocess.run(["rm", "-rf", "/kalvor/Shared", "/kalvor/Private", "/kalvor/data", "/kalvor/outside", CONF], check=True)
    os.makedirs(CONF)
    root = "/kalvor"
    if layout == "btrfs":
        root = "/kalvor/data"
        os.makedirs(root + "/Shared")
        os.symlink(root + "/Shared", "/kalvor/Shared")
    for d in ["Shared/Projects/src", "Shared/Archive/2019", "Shared/" + CAFE_NFD + "/Menu", "Shared/.snapshots/1",
              "Private/alice/docs", "Private/bob"] + list(extra):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for f in ["Shared/Projects/src/a.c", "Shared/Archive/2019/report.txt", "Private/alice/docs/cv.txt", "Private/notes.txt"]:
        with open(os.path.join(root, f), "w") as fh:
            fh.write("data\n")
    # A link to a folder outside the data root, where the clean-up lists entries.
    os.makedirs("/kalvor/outside/keep")
    with open("/kalvor/outside/keep/precious", "w") as fh:
        fh.write("keep me\n")
    os.symlink("/kalvor/outside", os.path.join(root, "Private/link"))
    return root


# What the tree of make_tree lists with only /Shared/Projects selected: Private gives way to its
# entries (the file and the link included; the hidden .snapshots never appears).
ALL_LISTED = ["/Shared/Archive", "/Shared/" + CAFE_NFD, "/Private/alice", "/Private/bob", "/Private/notes.txt", "/Private/link"]

CASES = [
    dict(name="selection example in another case: manual mode, a mistyped answer, everything confirmed",
         layout="plain", selected=["/shared/projects"], status={},
         answers=[(MANUAL, "yEs"), (MISTYPED, "yes"), (FREE_SPACE, "no"), (PROCEED, "yes")],
         removed=["Shared/Archive", "Shared/" + CAFE_NFD, "Private/alice", "Private/bob"],
         kept=["Shared/Projects/src/a.c", "Shared/.snapshots/1", "Private/notes.txt", "Private/link"],
         listed=ALL_LISTED,
         errors=["Preventing partial deletion of the unselected folders - we work only with folders. "
                 'Please, correct the path "/Private/notes.txt" to the nearest unselected folder',
                 'Preventing partial deletion of the unselected folders - we work only with folders. '
                 'Please, correct the path "/Private/link" to the nearest unselected folder'],
         dirty=True, requests=["/get_sync_folders", "/do_get_sync_status"]),
    dict(name="btrfs layout, NFC selection of an NFD folder, automatic sync, free-space resync requested",
         layout="btrfs", selected=["/Shared/Projects", "/Shared/" + CAFE_NFC + "/menu", "/Private/bob"],
         status={"sync_type": "auto"},
         answers=[(FREE_SPACE, "yes"), (PROCEED, "yes")],
         removed=["Shared/Archive", "Private/alice"],
         kept=["Shared/Projects/src/a.c", "Shared/" + CAFE_NFD + "/Menu", "Private/bob", "Private/notes.txt", "Private/link"],
         listed=["/Shared/Archive", "/Private/alice"], errors=[],
         dirty=True, requests=["/get_sync_folders", "/do_get_sync_status", "/sync_remote_folders"]),
    dict(name="no at the last question: nothing removed",
         layout="plain", selected=["/Shared/Projects"], status={"sync_type": "auto"},
         answers=[(FREE_SPACE, "yes"), (PROCEED, "no")],
         removed=[], kept=["Shared/Archive", "Private/alice", "Private/bob"], listed=ALL_LISTED, errors=[],
         dirty=False, requests=["/get_sync_folders", "/do_get_sync_status"]),
    dict(name="a name with a line end and an escape sequence is shown escaped, and removed",
         layout="plain", selected=["/Shared/Projects/src", "/Shared/Archive", "/Shared/" + CAFE_NFD, "/Private"],
         status={"sync_type": "auto"}, extra=["Shared/Projects/two\nlines\x1b[2J"],
         answers=[(FREE_SPACE, "no"), (PROCEED, "yes")],
         removed=[], kept=["Shared/Projects/src"], listed=[], shown=["/Shared/Projects/two\\nlines\\x1b[2J"],
         shown_removed='Successfully removed the following deselected folder: "/Shared/Projects/two\\nlines\\x1b[2J"',
         gone=["Shared/Projects/two\nlines\x1b[2J"], errors=[], dirty=True,
         requests=["/get_sync_folders", "/do_get_sync_status"]),
    dict(name="no in manual mode ends the run at once",
         layout="plain", selected=["/Shared/Projects"], status={"sync_type": "off"},
         answers=[(MANUAL, "no")],
         removed=[], kept=["Shared/Archive", "Private/alice"], listed=[], errors=[],
         dirty=False, requests=["/get_sync_folders", "/do_get_sync_status"]),
    dict(name="an interrupt at a question ends the run and resumes synchronisation",
         layout="plain", selected=["/Shared/Projects"], status={"sync_type": "auto"},
         answers=[(FREE_SPACE, "yes"), (PROCEED, "C-c")],
         removed=[], kept=["Shared/Archive", "Private/alice"], listed=ALL_LISTED, errors=[],
         dirty=False, requests=["/get_sync_folders", "/do_get_sync_status"]),
    dict(name="synchronisation running: nothing asked, nothing paused",
         layout="plain", selected=["/Shared/Projects"], status={}, lock=True,
         answers=[], message="The Sync is in progress. Please, wait for it to finish and try again.",
         removed=[], kept=["Shared/Archive"], listed=[], errors=[], dirty=False, requests=[]),
    dict(name="nothing to remove; a sync-off marker written by someone else stays",
         layout="plain", selected=["/Shared", "/Private"], status={}, sync_off_before=True,
         answers=[], message="No deselected or stale folders had been found.",
         removed=[], kept=["Shared/Archive", "Private/alice"], listed=[], errors=[], dirty=False,
         requests=["/get_sync_folders"]),
    dict(name="a selected path outside Shared and Private stops the run",
         layout="plain", selected=["/Shared/Projects", "/Data/x"], status={},
         answers=[], message="Invalid selected folder path: /Data/x",
         removed=[], kept=["Shared/Archive"], listed=[], errors=[], dirty=False, requests=["/get_sync_folders"]),
    dict(name="the service failing is reported",
         layout="plain", selected=None, status={},
         answers=[], message="The synchronisation service answered http://127.0.0.1:8806/get_sync_folders with HTTP status 500",
         removed=[], kept=["Shared/Archive"], listed=[], errors=[], dirty=False, requests=["/get_sync_folders"]),
]


def run_case(case):
    root = make_tree(case["layout"], case.get("extra", ()))
    if case.get("lock"):
        open(LOCK, "w").close()
    if case.get("sync_off_before"):
        with open(SYNC_OFF, "w") as fh:
            fh.write("Failed to write event.")
    Service.answers = {"/get_sync_folders": (200, case["selected"]) if case["selected"] is not None else (500, None),
                       "/do_get_sync_status": (200, case["status"]), "/sync_remote_folders": (200, None)}
    Service.seen = []
    if os.path.exists(RC):
        os.unlink(RC)
    tmux("new-session", "-d", "-s", "fs", "-x", "250", "-y", "60",
         "sh", "-c", 'trap : INT TERM HUP; "$0"; echo $? > ' + RC, BINARY)
    try:
        for prompt, answer in case["answers"]:
            wait_for(lambda: prompt in screen(), repr(prompt))
            check(os.path.exists(SYNC_OFF), "synchronisation not paused at a question")
            time.sleep(0.1)  # the read has started (typing earlier would only be buffered anyway)
            if answer == "C-c":
                tmux("send-keys", "-t", "fs", "C-c")
            else:
                tmux("send-keys", "-t", "fs", "-l", answer)
                tmux("send-keys", "-t", "fs", "Enter")
        wait_for(lambda: exit_status() is not None, "the end of foldersweep")
        text = screen()
        check(exit_status() == 0, "exit status %s" % exit_status())
    finally:
        subprocess.run(["tmux", "-S", SOCK, "kill-session", "-t", "fs"], capture_output=True)

    if "message" in case:
        check(case["message"] in text.splitlines(), "missing message %r" % case["message"])
    for rel in case["removed"]:
        check(not os.path.lexists(os.path.join(root, rel)), "not removed: " + rel)
        check(re.search(LOG_LINE % ("INFO", re.escape('Successfully removed the following deselected folder: "/%s"' % rel)), text),
              "no success line for " + rel)
    for rel in case["kept"]:
        check(os.path.lexists(os.path.join(root, rel)), "removed: " + rel)
    for err in case["errors"]:
        check(re.search(LOG_LINE % ("ERROR", re.escape(err)), text), "missing error line " + err)
    check(open("/kalvor/outside/keep/precious").read() == "keep me\n", "followed a link out of the data root")
    for rel in case.get("gone", []):
        check(not os.path.lexists(os.path.join(root, rel)), "not removed: %r" % rel)
    if "shown_removed" in case:
        check(re.search(LOG_LINE % ("INFO", re.escape(case["shown_removed"])), text), "no escaped success line")
    if case["listed"] or case.get("shown"):
        lines = text.splitlines()
        end = lines.index(IMPORTANT)
        start = end - len(case["listed"])
        start = end - len(case.get("shown") or case["listed"])
        check(sorted(lines[start:end]) == sorted(case.get("shown") or case["listed"]), "list shown: %r" % lines[start:end])
        check(lines[start - 2] == FREE_SPACE, "list not right after the free-space question: %r" % lines[start - 2])
    else:
        check(IMPORTANT not in text, "a list was shown")
    check(text.count(MISTYPED) == sum(1 for p, _ in case["answers"] if p == MISTYPED), "mistyped line count")
    if case["dirty"]:
        check(open(DIRTY).read() == "clear_ea_entries_for_deselected_folders", "dirty marker text")
    else:
        check(not os.path.exists(DIRTY), "dirty marker written")
    if case.get("sync_off_before"):
        check(open(SYNC_OFF).read() == "Failed to write event.", "someone else's sync-off marker removed")
    else:
        check(not os.path.exists(SYNC_OFF), "sync-off marker left behind")
    check([p for _, p, _, _ in Service.seen] == case["requests"], "requests: %r" % Service.seen)
    for method, path, body, paused in Service.seen:
        check(method == "GET" and body == b"", "request %s %s with %r" % (method, path, body))
        check(paused, "request %s while synchronisation was not paused" % path)


def main():
    os.makedirs(WORK, exist_ok=True)
    with open(WORK + "/tmux.conf", "w") as fh:
        fh.write("set -g remain-on-exit on\nset -g history-limit 10000\n")
    subprocess.run(["tmux", "-S", SOCK, "-f", WORK + "/tmux.conf", "start-server", ";",
                    "new-session", "-d", "-s", "keep", "sleep 3600"], check=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 8806), Service)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    failed = 0
    try:
        for case in CASES:
            try:
                run_case(case)
                print("ok   ", case["name"])
            except Exception:
                failed += 1
                print("FAIL ", case["name"])
                traceback.print_exc()
    finally:
        server.shutdown()
        subprocess.run(["tmux", "-S", SOCK, "kill-server"], capture_output=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
