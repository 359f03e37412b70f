"""The desktop's own address changes under a running stream, and the log says whose
side a failure is on.

The sender runs in one private network namespace (the desktop), the phone in the
other, joined by a veth pair. The desktop keeps a second address on the same
subnet when its first one goes, as desktops are set up to (promote_secondaries): a
new lease is the new address added, then the old one deleted. A phone whose app
closes its socket still answers the presence probes, while its host refuses each
datagram.
"""

import os
import re
import signal
import subprocess
import time
import unittest

from orvaltest import fakes, netns, peers
from orvaltest.process import exactly
from orvaltest.sender import Sender

pause = netns.pause

PORT = 47137  # control port
NEW_IP = "10.77.0.5"  # the desktop's next lease, on the same subnet
REARMED = "WiFi: stream ended; re-armed"
NFT = "/usr/sbin/nft"


def no_route(ip):
    return f"WiFi: this desktop has no route to {ip} now; waiting for its address to come back"


def route_back(ip):
    return rf"WiFi: this desktop reaches {re.escape(ip)} again after \d+\.\d s; the stream goes on$"


def _skip_reason():
    return netns.serve_skip_reason()


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.tools = fakes.FakeTools(self, prefix=f"orvt-addr-{os.getpid()}-")
        self.tools.pactl()
        self.tools.parec()

    def hosts(self):
        """A fresh desktop (a) and phone (b); the desktop keeps its second address
        when the first goes."""
        self.pair = netns.NetnsPair(tag="orvt-addr")
        self.addCleanup(self.pair.close)
        self.pair.up()
        self.in_a("sysctl", "-qw", "net.ipv4.conf.all.promote_secondaries=1",
                  f"net.ipv4.conf.{self.pair.A_IF}.promote_secondaries=1")

    def in_a(self, *argv):
        subprocess.run(self.pair.argv(self.pair.a, list(argv)), check=True, capture_output=True, timeout=15)

    def addr_a(self, verb, ip):
        self.in_a(netns.IP, "addr", verb, f"{ip}/24", "dev", self.pair.A_IF)

    def receiver(self):
        return netns.call_in(self.pair.b, lambda: peers.UdpReceiver(self, host=self.pair.B_IP))

    def stop(self, s):
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(5), 0, s.stderr_text())
        self.tools.assert_no_children_left()

    @staticmethod
    def drain(phone):
        """The packets that had arrived by now."""
        got = []
        while (p := phone.recv(0)) is not None:
            got.append(p)
        return got

    def resumes(self, phone, s, before, source, back_at, within):
        """The first packet sent from source after the change: it must come within
        `within` s of back_at and carry on the sequence of before, as every packet
        up to it does."""
        last = before
        while True:
            p = phone.recv(max(back_at + within - time.monotonic(), 0))
            self.assertIsNotNone(p, f"no packet from {source} within {within} s of the address\n" + s.stderr_text())
            self.assertGreater(p.seq, last.seq, s.stderr_text())
            self.assertLess(p.seq - last.seq, 500, "the sequence started over\n" + s.stderr_text())
            last = p
            if p.src[0] == source:
                return p


@unittest.skipIf(_skip_reason(), _skip_reason())
class AddressChange(DesktopTest):
    def serve(self):
        args = ["-usb=off", "-port", str(PORT), "-name", "Desk", "-follow-os-volume=false"]
        s = Sender(self, args, tools=self.tools, wrap=self.pair.argv(self.pair.a, []))
        s.wait_for_line(r"advertising .* on control port", 10)
        return s

    def stream_to_phone(self, s):
        """A phone that registers once and gets the stream; the index of its line."""
        phone = self.receiver()
        phone.register_with((self.pair.A_IP, PORT))
        i, _ = s.wait_for_line(exactly(f"WiFi: phone registered at {self.pair.B_IP}:{phone.port} — streaming (UDP)"),
                               10)
        self.assertEqual(phone.recv(5).seq, 0, s.stderr_text())
        return phone, i

    def test_the_stream_outlives_a_change_of_the_desktops_address(self):
        def new_lease(phone):
            got = self.drain(phone)
            before = got[-1] if got else None
            self.addr_a("add", NEW_IP)
            self.addr_a("del", self.pair.A_IP)
            return before, NEW_IP, None

        def gone_for_2_s(phone):
            self.drain(phone)
            self.addr_a("del", self.pair.A_IP)
            pause(2)
            # Nothing went out meanwhile but what was on its way (40 ms at most).
            gap = self.drain(phone)
            self.assertLessEqual(len(gap), 3, s.stderr_text())
            before = gap[-1] if gap else None
            self.addr_a("add", self.pair.A_IP)
            return before, self.pair.A_IP, no_route(self.pair.B_IP)

        # (what, the change: the packet before the address was back, the desktop's
        # address after it, and the line the sender says; whether the phone answers
        # only pings)
        cases = [("a new lease on the same subnet", new_lease, False),
                 ("the address gone for 2 s", gone_for_2_s, False),
                 ("a new lease, a phone that answers only pings", new_lease, True)]
        for n, (what, change, pings_only) in enumerate(cases):
            with self.subTest(what):
                if pings_only and not os.access(NFT, os.X_OK):
                    self.skipTest("nft is not installed")
                if n > 0:
                    self.pair.close()
                self.hosts()
                if pings_only:
                    self.answer_only_pings()
                s = self.serve()
                phone, i = self.stream_to_phone(s)
                pause(3)  # the phone has answered its probes
                last = phone.recv(5)
                before, source, said = change(phone)
                back_at = time.monotonic()
                p = self.resumes(phone, s, before or last, source, back_at, 1.0)
                if said is not None:
                    # The packets of the gap were lost, the sequence went on.
                    self.assertGreater(p.seq - (before or last).seq, 50, s.stderr_text())
                # Still the same stream some seconds on: no departure, no new register.
                pause(6)
                self.assertIsNotNone(self.drain(phone), "the stream stopped\n" + s.stderr_text())
                after = s.messages()[i + 1:]
                self.assertNotIn(REARMED, after, s.stderr_text())
                self.assertFalse([m for m in after if "unreachable" in m or "registered" in m or "left" in m],
                                 s.stderr_text())
                self.assertFalse([m for m in after if m.startswith("send error")], s.stderr_text())
                back = [m for m in after if re.match(route_back(self.pair.B_IP), m)]
                if said is None:
                    self.assertFalse([m for m in after if "route" in m], s.stderr_text())
                else:
                    self.assertEqual(after.count(said), 1, s.stderr_text())
                    self.assertEqual(len(back), 1, s.stderr_text())
                    self.assertLess(after.index(said), after.index(back[0]), s.stderr_text())
                self.stop(s)

    def answer_only_pings(self):
        """The desktop may ping; the phone drops the other probes (TCP)."""
        self.in_a("sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647")
        for argv in (["add", "table", "inet", "probe"],
                     ["add", "chain", "inet", "probe", "in", "{ type filter hook input priority 0; policy accept; }"],
                     ["add", "rule", "inet", "probe", "in", "tcp", "dport", "9", "drop"]):
            subprocess.run(self.pair.argv(self.pair.b, [NFT, *argv]), check=True, capture_output=True, timeout=15)

    def test_an_app_that_closes_its_port_on_a_present_phone(self):
        self.hosts()
        s = self.serve()
        phone, i = self.stream_to_phone(s)
        pause(2)  # heard, and the phone has answered its probes
        phone.close()
        closed_at = time.monotonic()
        line = f"WiFi: the app on {self.pair.B_IP} closed its port (the phone is still there)"
        j, _ = s.wait_for_line(exactly(line), 12, i)
        self.assertLessEqual(s.lines[j].t - closed_at, 8, s.stderr_text())
        self.assertFalse([m for m in s.messages() if "phone unreachable" in m], s.stderr_text())
        # The phone keeps its place for a while, as after any departure.
        s.wait_for_line(exactly(f"keeping the stream for {self.pair.B_IP} for 10 s"), 5, j)
        self.assertEqual(s.messages()[j + 1:j + 3], [REARMED, f"keeping the stream for {self.pair.B_IP} for 10 s"],
                         s.stderr_text())
        self.stop(s)


@unittest.skipIf(_skip_reason(), _skip_reason())
class AddressChangeByHand(DesktopTest):
    def test_a_stream_to_an_address_given_by_hand_follows_the_new_address(self):
        self.hosts()
        phone = self.receiver()
        s = Sender(self, ["-addr", f"{self.pair.B_IP}:{phone.port}", "-follow-os-volume=false"], tools=self.tools,
                   wrap=self.pair.argv(self.pair.a, []))
        self.assertEqual(phone.recv(10).seq, 0, s.stderr_text())
        pause(1)
        before = self.drain(phone)[-1]  # a second of packets
        self.addr_a("add", NEW_IP)
        self.addr_a("del", self.pair.A_IP)
        self.resumes(phone, s, before, NEW_IP, time.monotonic(), 1.0)
        self.stop(s)


if __name__ == "__main__":
    unittest.main()
