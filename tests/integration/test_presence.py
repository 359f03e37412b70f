"""A WiFi phone must show it is there before it gets the stream, and a phone that
stops answering is noticed within seconds, however long it had been listening.

The sender serves in one private network namespace (a), the phone is in the other
(b), joined by a veth pair. A phone that walks out of range keeps its link and
address but takes nothing in: an nft ingress chain in b drops every frame, ARP
included. Registers from absent addresses are forged from b with IP_TRANSPARENT,
and forged ARP replies are written straight onto b's link.
"""

import os
import re
import socket
import struct
import subprocess
import time
import unittest

from orvaltest import fakes, netns, peers
from orvaltest.process import exactly
from orvaltest.recv import Recv
from orvaltest.sender import Sender

pause = netns.pause

PORT = 47131  # control port
IP_TRANSPARENT = 19  # lets a test's socket send from an address its host does not have
WALKED = ("WiFi: stream error: phone unreachable: no answer to presence probes for 3 s "
          "(the phone left the network)")
LEFT = "WiFi: stream error: phone unreachable: no answer to address resolution (the phone left the network)"
REARMED = "WiFi: stream ended; re-armed"
NFT = "/usr/sbin/nft"


def _skip_reason():
    return netns.serve_skip_reason(NFT)


@unittest.skipIf(_skip_reason(), _skip_reason())
class Presence(unittest.TestCase):
    def setUp(self):
        self.tools = fakes.FakeTools(self, prefix=f"orvt-pres-{os.getpid()}-")
        self.tools.pactl()
        self.tools.parec()
        self.pair = netns.NetnsPair(tag="orvt-pres")
        self.addCleanup(self.pair.close)
        self.pair.up()
        self.control = (self.pair.A_IP, PORT)
        args = ["-usb=off", "-port", str(PORT), "-name", "Desk", "-follow-os-volume=false"]
        self.s = Sender(self, args, tools=self.tools, wrap=self.pair.argv(self.pair.a, []))
        self.s.wait_for_line(r"advertising .* on control port", 10)

    def tearDown(self):
        self.s.signal()
        self.s.wait(5)
        self.tools.assert_no_children_left()

    def in_b(self, *argv):
        subprocess.run(self.pair.argv(self.pair.b, list(argv)), check=True, capture_output=True, timeout=15)

    def walk_away(self):
        """Nothing reaches the phone any more; its link and address stay."""
        self.in_b(NFT, "add", "table", "netdev", "gone")
        self.in_b(NFT, "add", "chain", "netdev", "gone", "in",
                  f"{{ type filter hook ingress device {self.pair.B_IF} priority 0; policy drop; }}")

    def come_back(self):
        self.in_b(NFT, "delete", "table", "netdev", "gone")

    def receiver(self):
        return netns.call_in(self.pair.b, lambda: peers.UdpReceiver(self, host=self.pair.B_IP))

    def streaming(self, phone):
        return exactly(f"WiFi: phone registered at {self.pair.B_IP}:{phone.port} — streaming (UDP)")

    def register_until_streaming(self, phone, start, timeout=20, between=None):
        """Registers phone every second, as the app does, until the sender streams to
        it (between() runs between two registers); the index of the streaming line."""
        deadline = time.monotonic() + timeout
        next_register = 0
        while time.monotonic() < deadline:
            if time.monotonic() >= next_register:
                phone.register_with(self.control)
                next_register = time.monotonic() + 1
            if between:
                between()
            else:
                pause(0.05)
            for n in range(start, len(self.s.lines)):
                if re.match(self.streaming(phone), self.s.lines[n].text):
                    return n
        self.fail(f"no stream to the phone within {timeout} s\n" + self.s.stderr_text())

    def assert_still_streaming(self, phone, since):
        self.assertNotIn(REARMED, self.s.messages()[since:], self.s.stderr_text())
        while phone.recv_raw(0) is not None:
            pass
        self.assertIsNotNone(phone.recv(3), "the stream stopped\n" + self.s.stderr_text())

    def test_a_phone_on_loopback_streams_as_before(self):
        r = Recv(self, ["--udp", "0", "--bind", "127.0.0.1", "--register", f"127.0.0.1:{PORT}", "--packets", "50",
                        "--quiet"], wrap=self.pair.argv(self.pair.a, []), duration=15)
        s = r.summary(20)
        self.assertEqual((s["packets"], s["first_seq"], s["lost"]), (50, 0, 0), self.s.stderr_text())
        self.s.wait_for_line(exactly(f"WiFi: phone registered at 127.0.0.1:{s['port']} — streaming (UDP)"), 5)

    def quick_neighbours(self, timers):
        """The desktop's kernel checks the phone's address with these timers
        (netns.NEIGHBOURS_*), from an empty neighbour table."""
        netns.set_neighbour_timers(self.pair.a, self.pair.A_IF, timers)
        subprocess.run([netns.IP, "-n", self.pair.a, "neigh", "flush", "dev", self.pair.A_IF], check=True,
                       capture_output=True, timeout=15)

    def trusted_from_now_on(self):
        """Waits until the desktop's kernel holds the phone's address as confirmed,
        under timers that then trust it for minutes (they take effect at once)."""
        netns.set_neighbour_timers(self.pair.a, self.pair.A_IF, netns.NEIGHBOURS_TRUSTING)
        deadline = time.monotonic() + 10
        while (state := netns.neighbour_state(self.pair.a, self.pair.A_IF, self.pair.B_IP)) != "REACHABLE":
            self.assertLess(time.monotonic(), deadline, f"the phone's address is still {state}")
            pause(0.05)

    def test_a_phone_that_walks_away_after_a_long_stream_is_noticed_within_5_s(self):
        # The kernel has confirmed the phone's address and will not ask again for a
        # long time (at its default timers 15 to 45 s, as after any stream of a
        # minute): only the probes can tell.
        cases = [
            ("confirmed once", 0),
            # Checked again every few seconds, many times over, for longer than any
            # of the sender's own waits: what takes minutes at the default timers.
            ("confirmed again and again", 15),
        ]
        start = 0
        for what, checked_for in cases:
            with self.subTest(what):
                self.quick_neighbours(netns.NEIGHBOURS_QUICK)
                phone = self.receiver()
                i = self.register_until_streaming(phone, start)
                self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text())
                pause(checked_for)
                self.trusted_from_now_on()
                left = time.monotonic()
                self.walk_away()
                j, _ = self.s.wait_for_line(exactly(WALKED), 20, i)
                self.assertLessEqual(self.s.lines[j].t - left, 5, self.s.stderr_text())
                self.s.wait_for_line(exactly(REARMED), 5, j)
                self.come_back()
                phone.close()
                start = j

    def test_a_phone_that_walks_away_while_the_kernel_checks_its_address_is_noticed_within_5_s(self):
        # The kernel checks the address every few seconds, and gives up on it within
        # about 3 s of the phone's leaving, often before the probes do. The phone
        # answered them: they still say when and why it left (at the default timers
        # the same happens to a phone that leaves in the 8 s of a check).
        self.quick_neighbours(netns.NEIGHBOURS_QUICK)
        phone = self.receiver()
        i = self.register_until_streaming(phone, 0)
        self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text())
        pause(10)
        left = time.monotonic()
        self.walk_away()
        j, _ = self.s.wait_for_line(exactly(WALKED), 20, i)
        self.assertLessEqual(self.s.lines[j].t - left, 5, self.s.stderr_text())
        self.s.wait_for_line(exactly(REARMED), 5, j)

    def test_registers_from_where_no_phone_is_are_ignored(self):
        # Without this a's reverse-path filter could drop the off-link source before
        # the sender saw it, and the test would prove nothing.
        self.pair.run(self.pair.a, ["/bin/sh", "-c", "for k in all default veth-a; do "
                                    "echo 0 > /proc/sys/net/ipv4/conf/$k/rp_filter; done"], check=True)

        def forger():
            f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            f.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
            return f

        def forge(src, audio_port):
            f = netns.call_in(self.pair.b, forger)
            try:
                f.bind((src, 0))
                f.sendto(peers.register_datagram(audio_port), self.control)
            finally:
                f.close()

        phone = self.receiver()
        cases = [
            ("off-link source", lambda: forge("10.99.0.5", 50000), "ignoring register from 10.99.0.5:"),
            ("mDNS port", lambda: netns.call_in(self.pair.b, lambda: peers.send_register(self.control, 5353)),
             f"ignoring register from {self.pair.B_IP} naming port 5353: a phone app cannot listen there"),
            ("privileged port", lambda: netns.call_in(self.pair.b, lambda: peers.send_register(self.control, 80)),
             f"ignoring register from {self.pair.B_IP} naming port 80: a phone app cannot listen there"),
            ("the control port", lambda: netns.call_in(self.pair.b, lambda: peers.send_register(self.control, PORT)),
             f"ignoring register from {self.pair.B_IP} naming port {PORT}: a phone app cannot listen there"),
        ]
        for what, send, line in cases:
            with self.subTest(what):
                start = len(self.s.lines)
                send()
                self.s.wait_for_line(re.escape(line), 5, start)
        self.assertFalse([m for m in self.s.messages() if "streaming" in m], self.s.stderr_text())

        # Absent on-link addresses at 10 a second while the phone asks every second.
        sent = {"n": 0, "at": 0.0}

        def forge_some():
            if time.monotonic() - sent["at"] >= 0.1:
                forge(f"10.77.0.{100 + sent['n'] % 100}", 50000)
                sent["n"] += 1
                sent["at"] = time.monotonic()
            pause(0.01)

        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            forge_some()
        start = len(self.s.lines)
        asked = time.monotonic()
        i = self.register_until_streaming(phone, start, timeout=10, between=forge_some)
        self.assertLessEqual(self.s.lines[i].t - asked, 3, self.s.stderr_text())
        self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text())
        self.assertGreater(sent["n"], 30)
        ghosts = [m for m in self.s.messages() if re.search(r"10\.77\.0\.1\d\d", m)]
        self.assertTrue(ghosts, self.s.stderr_text())
        for m in ghosts:
            self.assertRegex(m, r"^ignoring register from 10\.77\.0\.1\d\d: no answer from that address (within 3 s|"
                             r"before newer registers needed its place) \(is the phone on this network\?\)$",
                             self.s.stderr_text())

    def test_forged_arp_replies_cost_a_gap_not_the_stream(self):
        phone = self.receiver()
        i = self.register_until_streaming(phone, 0)
        self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text())
        pause(3)

        def arp_writer():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
            s.bind((self.pair.B_IF, 0))
            return s

        raw = netns.call_in(self.pair.b, arp_writer)
        self.addCleanup(raw.close)
        bogus = bytes.fromhex("02deadbeef00")
        reply = (b"\xff" * 6 + bogus + struct.pack("!H", 0x0806) +
                 struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + bogus + socket.inet_aton(self.pair.B_IP) +
                 b"\xff" * 6 + socket.inet_aton(self.pair.A_IP))
        for n in range(3):
            raw.send(reply)
            pause(1.2)
            if n == 0:
                # The forgery took: the desktop now sends the phone's packets elsewhere.
                entry = self.pair.run(self.pair.a, [netns.IP, "neigh", "show", self.pair.B_IP]).stdout
                self.assertIn("02:de:ad:be:ef:00", entry)
        # The kernel finds the phone again within about 8 s; the stream goes on.
        pause(17)
        self.assert_still_streaming(phone, i + 1)
        self.assertFalse([m for m in self.s.messages()[i:] if "unreachable" in m], self.s.stderr_text())

    def test_a_firewalled_phone_keeps_its_stream_until_it_leaves(self):
        # Drops TCP and ICMP, answers ARP: it never answers a probe, its address resolves.
        self.in_b(NFT, "add", "table", "inet", "fw")
        self.in_b(NFT, "add", "chain", "inet", "fw", "in", "{ type filter hook input priority 0; policy accept; }")
        self.in_b(NFT, "add", "rule", "inet", "fw", "in", "meta", "l4proto", "{ tcp, icmp }", "drop")
        # The kernel checks the address every few seconds: in 20 s it has been
        # confirmed again many times (at its default timers that takes minutes), and
        # it gives up within seconds of the phone's leaving.
        self.quick_neighbours(netns.NEIGHBOURS_QUICK)
        phone = self.receiver()
        i = self.register_until_streaming(phone, 0)
        self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text())
        pause(20)
        self.assert_still_streaming(phone, i + 1)
        # Gone now: the kernel's own resolution says so, as it always did.
        left = time.monotonic()
        self.walk_away()
        j, _ = self.s.wait_for_line(exactly(LEFT), 30, i)
        self.assertLessEqual(self.s.lines[j].t - left, 10, self.s.stderr_text())
        self.s.wait_for_line(exactly(REARMED), 5, j)


    def test_a_firewalled_phone_whose_entry_is_stale_is_said_to_be_waited_for(self):
        # The kernel knew the phone's address, but not lately: it waits before it
        # asks again, and the phone drops the probes. The user hears why the sound
        # is late, once, and the stream comes.
        self.in_b(NFT, "add", "table", "inet", "fw")
        self.in_b(NFT, "add", "chain", "inet", "fw", "in", "{ type filter hook input priority 0; policy accept; }")
        self.in_b(NFT, "add", "rule", "inet", "fw", "in", "meta", "l4proto", "{ tcp, icmp }", "drop")
        mac = subprocess.run(self.pair.argv(self.pair.b, ["cat", f"/sys/class/net/{self.pair.B_IF}/address"]),
                             capture_output=True, text=True, check=True, timeout=15).stdout.strip()
        subprocess.run([netns.IP, "-n", self.pair.a, "neigh", "replace", self.pair.B_IP, "lladdr", mac, "dev",
                        self.pair.A_IF, "nud", "stale"], check=True, capture_output=True, timeout=15)
        phone = self.receiver()
        i = self.register_until_streaming(phone, 0)
        waited = exactly(f"WiFi: waiting for {self.pair.B_IP} to answer (up to 9 s)")
        self.assertEqual(self.s.count(waited), 1, self.s.stderr_text())
        j, _ = self.s.wait_for_line(waited, 1, 0)
        self.assertLess(j, i, "said after the stream began")


if __name__ == "__main__":
    unittest.main()
