#!/usr/bin/python3
"""netsetup answered on a real terminal (a pty) in the sandbox's own network namespace, with
real files in the /etc overlay: refused answers start the questions again, the static and DHCP
set-ups write the interface, resolver and DHCP-client files, backups are kept."""
import os
import pty
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from kv_sandbox import read, require_sandbox, write  # noqa: E402
TOOL = sys.argv.pop(1)
IFDIR = "/etc/network/interfaces.d"


class Terminal:
    """netsetup on a pty: answers are typed when the expected text has appeared."""

    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(argv[0], argv)
        self.screen = ""

    def wait_for(self, text, timeout=20):
        end = time.monotonic() + timeout
        while text not in self.screen:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r on the screen:\n%s" % (text, self.screen))
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    self.screen += os.read(self.fd, 4096).decode(errors="replace")
                except OSError:
                    break
        # Later waits look only at what comes next.
        self.seen, self.screen = self.screen, self.screen[self.screen.index(text) + len(text):]
        return self.seen

    def type(self, *lines):
        for line in lines:
            os.write(self.fd, (line + "\n").encode())

    def finish(self):
        rest = ""
        while True:
            try:
                r, _, _ = select.select([self.fd], [], [], 10)
                if not r:
                    break
                data = os.read(self.fd, 4096)
                if not data:
                    break
                rest += data.decode(errors="replace")
            except OSError:
                break
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status), self.screen + rest


class NetSetup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        subprocess.run(["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"], check=True)
        write("/etc/network/interfaces", "auto lo\niface lo inet loopback\n\nallow-hotplug eth0\niface eth0 inet dhcp\n")
        write("/etc/resolv.conf", "nameserver 198.51.100.1\n")
        if os.path.exists("/etc/dhcp/dhclient.conf"):
            os.unlink("/etc/dhcp/dhclient.conf")

    def test_1_refused_answers_then_static(self):
        t = Terminal([TOOL])
        t.wait_for("Do you want to configure the network?\r\n\x1b[1;33;40myes/no/quit\x1b[0m")
        t.type("maybe")
        t.wait_for("\x1b[1;31;40mInvalid input\x1b[0m")
        t.wait_for("Do you want to configure the network?")
        t.type("yes")
        t.wait_for("static/dynamic/quit")
        t.type("static")
        t.wait_for("Which interface would you like to configure?\r\n")
        listed = t.wait_for("\x1b[0m")
        choices = listed.split("\x1b[1;33;40m")[-1].split("\x1b[0m")[0].split("/")
        self.assertEqual(sorted(choices), ["eth0", "eth0p"])
        t.type("ETH0")
        t.wait_for("Enter IP address: ")
        t.type("300.1.1.1")
        t.wait_for("Invalid IP specified")
        t.wait_for("Do you want to configure the network?")  # from the start again
        t.type("yes", "static", "eth0")
        for prompt, answer in (("Enter IP address: ", "192.0.2.10"), ("Enter Netmask: ", "255.255.255.0"),
                               ("Enter Gateway: ", "192.0.2.1"), ("Enter primary DNS: ", "192.0.2.53"),
                               ("Enter secondary DNS: ", "192.0.2.54")):
            t.wait_for(prompt)
            t.type(answer)
        status, screen = t.finish()
        self.assertEqual(status, 0)
        self.assertIn("Configured network for interface eth0, updated network file %s/eth0" % IFDIR, screen)
        self.assertIn('Please restart the network using the command "sudo systemctl restart networking"', screen)
        self.assertEqual(read(IFDIR + "/eth0"),
                         "auto eth0\niface eth0 inet static\n\taddress 192.0.2.10\n\tnetmask 255.255.255.0\n\tgateway 192.0.2.1")
        self.assertEqual(read("/etc/network/interfaces"), "auto lo\niface lo inet loopback\n\nallow-hotplug eth0\n")
        self.assertEqual(read("/etc/resolv.conf"), "nameserver 198.51.100.1\n\nnameserver 192.0.2.53\nnameserver 192.0.2.54")
        self.assertEqual(read("/etc/resolv.conf.bak"), "nameserver 198.51.100.1\n")

    def test_2_dynamic_twice_keeps_backups_and_additions(self):
        for dns in (("192.0.2.53", "192.0.2.54"), ("203.0.113.1", "203.0.113.2")):
            t = Terminal([TOOL])
            t.wait_for("yes/no/quit")
            t.type("yes", "dynamic", "eth0")
            t.wait_for("Enter primary DNS: ")
            t.type(dns[0])
            t.wait_for("Enter secondary DNS: ")
            t.type(dns[1])
            status, screen = t.finish()
            self.assertEqual(status, 0, screen)
        self.assertEqual(read(IFDIR + "/eth0"), "auto eth0\niface eth0 inet dhcp\n\t")
        self.assertEqual(read(IFDIR + "/backup/eth0.bak"), "auto eth0\niface eth0 inet dhcp\n\t")
        self.assertEqual(read("/etc/dhcp/dhclient.conf"),
                         "prepend domain-name-servers 192.0.2.53, 192.0.2.54;\n"
                         "prepend domain-name-servers 203.0.113.1, 203.0.113.2;\n")

    def test_3_quit_empty_input_and_not_root(self):
        t = Terminal([TOOL])
        t.wait_for("yes/no/quit")
        t.type("yes", "static", "")
        t.wait_for("Input is empty")
        t.wait_for("yes/no/quit")
        t.type("quit")
        status, _ = t.finish()
        self.assertEqual(status, 0)
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOOL],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, '\x1b[1;31;40mYou need to be root or use "sudo" to perform this command.\x1b[0m\n')


if __name__ == "__main__":
    unittest.main(verbosity=2)
