"""The built-in responder follows the desktop's addresses while it waits for a phone.

The sender (serve mode, no avahi-publish on PATH) runs in namespace a; a phone,
orvalcast-recv --discover, runs on one of a's links: b (10.77.0.0/24, the veth pair)
or c (a second LAN, 10.88.0.0/24, a veth of its own). Its addresses change under it
as they do when WiFi joins after login or a network hands out a new address. Every
namespace is the test's own; nothing reaches the machine's interfaces.
"""

import itertools
import os
import signal
import subprocess
import time
import unittest

from orvaltest import fakes, netns, pcm, recv_path, sender_path
from orvaltest.process import exactly
from orvaltest.recv import Recv
from orvaltest.sender import Sender

PORT = 47351
NAME = "Desk"
NO_ADDRESS = "mDNS: builtin responder: no non-loopback IPv4 address found"
ON = "mDNS: builtin responder: advertising on "
C_IP, C_PEER = "10.88.0.1", "10.88.0.2"
NEW_IP = "10.77.0.5"
A_IP, A_IF = netns.NetnsPair.A_IP, netns.NetnsPair.A_IF
# Time from the change to a phone that found the new address and hears the stream.
WITHIN = 5.0
_seq = itertools.count()


def _skip_reason():
    reason = netns.unavailable()
    if reason:
        return reason
    if not os.access(recv_path(), os.X_OK) or not os.access(sender_path(), os.X_OK):
        return "needs the built sender and receiver"
    return None


def ip(*args):
    res = subprocess.run([netns.IP, *args], capture_output=True, text=True, timeout=15)
    if res.returncode != 0:
        raise AssertionError(f"ip {' '.join(args)}: {res.stderr}")


@unittest.skipIf(_skip_reason(), _skip_reason())
class FollowsTheAddresses(unittest.TestCase):
    def fresh(self):
        """A new pair, no second LAN, new fakes: one set per case."""
        self.pair = netns.NetnsPair(tag="orvt-addr")
        self.addCleanup(self.pair.close)
        self.pair.up()
        self.c = None
        self.tools = fakes.FakeTools(self, prefix=f"orvt-addr-{os.getpid()}-")
        self.tools.pactl()
        self.tools.parec(pcm.ramp())

    def second_lan(self):
        """Namespace c, joined to a by a veth of its own: a's veth-c2 10.88.0.1/24."""
        self.c = f"orvt-addr-{os.getpid()}-{next(_seq)}-c"
        ip("netns", "add", self.c)
        self.addCleanup(self.drop_c, self.c)
        subprocess.run([netns.IP, "netns", "exec", self.c, "/bin/sh", "-c",
                        "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6"], timeout=15)
        ip("link", "add", "veth-c2", "netns", self.pair.a, "type", "veth", "peer", "name", "veth-c", "netns", self.c)
        ip("-n", self.c, "addr", "add", f"{C_PEER}/24", "dev", "veth-c")
        ip("-n", self.c, "link", "set", "lo", "up")
        ip("-n", self.c, "link", "set", "veth-c", "up")
        # The phone's own multicast route; the sender needs none on this link.
        ip("-n", self.c, "route", "add", "224.0.0.0/4", "dev", "veth-c")

    def add_second_lan_address(self):
        ip("-n", self.pair.a, "addr", "add", f"{C_IP}/24", "dev", "veth-c2")
        ip("-n", self.pair.a, "link", "set", "veth-c2", "up")

    def drop_c(self, name):
        out = subprocess.run([netns.IP, "netns", "pids", name], capture_output=True, text=True).stdout.split()
        for pid in out:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run([netns.IP, "netns", "del", name], capture_output=True)

    def start_sender(self):
        s = Sender(self, ["-usb=off", "-port", str(PORT), "-name", NAME, "-follow-os-volume=false"], tools=self.tools,
                   wrap=self.pair.argv(self.pair.a, []))
        s.wait_for_line(r"advertising .* waiting for a phone", 15)
        return s

    def phone(self, ns):
        return Recv(self, ["--discover", "--packets", "5", "--quiet"], wrap=[netns.IP, "netns", "exec", ns], duration=20)

    def test_a_phone_finds_the_current_address_and_gets_sound(self):
        a = lambda: self.pair.a  # noqa: E731 (each case has its own pair)
        cases = [
            # (case, before the sender starts, the change while it waits, the phone's namespace, the address
            # found, what the responder says of its addresses)
            ("address added late",
             lambda: ip("-n", a(), "addr", "flush", "dev", A_IF),
             lambda: ip("-n", a(), "addr", "add", f"{A_IP}/24", "dev", A_IF),
             "b", A_IP, [NO_ADDRESS, ON + A_IP]),
            ("address changed while waiting",
             None,
             lambda: (ip("-n", a(), "addr", "del", f"{A_IP}/24", "dev", A_IF),
                      ip("-n", a(), "addr", "add", f"{NEW_IP}/24", "dev", A_IF)),
             "b", NEW_IP, [ON + A_IP, ON + NEW_IP]),
            ("a second LAN there from the start",
             lambda: (self.second_lan(), self.add_second_lan_address()),
             None,
             "c", C_IP, [ON + f"{A_IP}, {C_IP}"]),
            ("a second LAN that joins while waiting",
             self.second_lan,
             self.add_second_lan_address,
             "c", C_IP, [ON + A_IP, ON + f"{A_IP}, {C_IP}"]),
        ]
        for case, before, change, where, found, said in cases:
            with self.subTest(case):
                self.fresh()
                if before:
                    before()
                s = self.start_sender()
                if change:
                    # The change comes once the responder has said what it found first:
                    # a slow start (a sanitized build) must not see the change itself.
                    s.wait_for_line(exactly(said[0]))
                ns = self.pair.b if where == "b" else self.c
                # A phone that asks while there is nothing to find yet finds what the
                # change brings; one that looks after a change must not find the old.
                phone = None if found == NEW_IP else self.phone(ns)
                if phone:
                    phone.wait_for_line(r"looking for a sender")
                    time.sleep(1.2)
                t0 = time.monotonic()
                if change:
                    change()
                phone = phone or self.phone(ns)
                summary = phone.summary(timeout=25)
                self.assertIsNotNone(summary["discovered"], phone.stderr_text())
                self.assertEqual(summary["discovered"]["address"], f"{found}:{PORT}", phone.stderr_text())
                self.assertEqual((summary["end"], summary["packets"]), ("packets", 5))
                self.assertLess(time.monotonic() - t0, WITHIN + 0.5 if change else 20, s.stderr_text())
                peer = self.pair.B_IP if where == "b" else C_PEER
                s.wait_for_line(exactly(f"WiFi: phone registered at {peer}:{summary['port']} — streaming (UDP)"))
                s.signal(signal.SIGINT)
                self.assertEqual(s.wait(10), 0, s.stderr_text())
                # Each once, in order; a wait that starts the responder again on the
                # same addresses says nothing more.
                self.assertEqual([m for m in s.messages() if m == NO_ADDRESS or m.startswith(ON)], said,
                                 s.stderr_text())
                self.tools.assert_no_children_left()
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
