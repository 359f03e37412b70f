"""A flood of forged registers cannot keep a real phone out, nor eat the desktop.

Three private hosts on one link: the desk (the sender, on a bridge), a phone and an
attacker. The attacker forges 10,000 registers a second from 250 absent on-link
addresses. The phone is there but slow: its kernel neither resolves its address
nor answers probes; a userspace responder answers them all 50 ms late. Broadcast
address requests reach the phone's link, where the test counts those the desk sends.
The same slow phone also shows that of two registers queued together from one
address, the first one's port is streamed to.
"""

import itertools
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

from orvaltest import fakes, netns, peers
from orvaltest.process import cpu_seconds, exactly
from orvaltest.sender import Sender

pause = netns.pause

PORT = 47133  # control port
NFT = "/usr/sbin/nft"
FLOOD = os.path.join(os.path.dirname(netns.__file__), "flood.py")
DESK_IP, PHONE_IP, ATTACKER_IP = "10.77.0.1", "10.77.0.2", "10.77.0.3"
FORGED_FROM, FORGED = "10.77.0.4", 250  # 10.77.0.4 .. 10.77.0.253
RATE = 10000  # forged registers a second
ANSWER_DELAY_MS = 50
ETH_P_ARP = 0x0806

_seq = itertools.count()


def _skip_reason():
    return netns.serve_skip_reason(NFT)


class Link:
    """desk, phone and attacker, each with one interface on the desk's bridge."""

    def __init__(self):
        tag = f"orvt-flood-{os.getpid()}-{next(_seq)}"
        self.desk, self.phone, self.attacker = (f"{tag}-{r}" for r in ("desk", "phone", "att"))
        self._made = []
        self._procs = []

    def ip(self, *args):
        subprocess.run([netns.IP, *args], check=True, capture_output=True, timeout=15)

    def sh(self, ns, script):
        subprocess.run([netns.IP, "netns", "exec", ns, "/bin/sh", "-c", script], check=True, capture_output=True,
                       timeout=15)

    def up(self):
        for ns in (self.desk, self.phone, self.attacker):
            self.ip("netns", "add", ns)
            self._made.append(ns)
            self.sh(ns, "for k in all default; do echo 1 > /proc/sys/net/ipv6/conf/$k/disable_ipv6; done")
            self.ip("-n", ns, "link", "set", "lo", "up")
        self.ip("-n", self.desk, "link", "add", "br0", "type", "bridge")
        for ns, port, addr in ((self.phone, "to-phone", PHONE_IP), (self.attacker, "to-att", ATTACKER_IP)):
            self.ip("link", "add", port, "netns", self.desk, "type", "veth", "peer", "name", "eth0", "netns", ns)
            self.ip("-n", self.desk, "link", "set", port, "master", "br0")
            self.ip("-n", self.desk, "link", "set", port, "up")
            self.ip("-n", ns, "addr", "add", f"{addr}/24", "dev", "eth0")
            self.ip("-n", ns, "link", "set", "eth0", "up")
        self.ip("-n", self.desk, "addr", "add", f"{DESK_IP}/24", "dev", "br0")
        self.ip("-n", self.desk, "link", "set", "br0", "up")
        # As most desktops have it: the probe may ping.
        self.sh(self.desk, "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range")
        # The phone's kernel stays silent; its responder answers, late.
        self.sh(self.phone, "echo 8 > /proc/sys/net/ipv4/conf/all/arp_ignore")
        subprocess.run([netns.IP, "netns", "exec", self.phone, NFT, "-f", "-"], check=True, capture_output=True,
                       timeout=15, input=b"table inet late {\n chain in {\n type filter hook input priority 0;\n"
                                         b" tcp dport 9 drop\n icmp type echo-request drop\n }\n}\n")

    def argv(self, ns, argv):
        return [netns.IP, "netns", "exec", ns, *argv]

    def popen(self, ns, argv):
        p = subprocess.Popen(self.argv(ns, argv), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self._procs.append(p)
        line = self.readline(p, time.monotonic() + 10)
        if line != "ready":
            raise RuntimeError(f"{argv} did not start: {line!r}")
        return p

    @staticmethod
    def readline(p, deadline):
        r, _, _ = select.select([p.stdout], [], [], max(0, deadline - time.monotonic()))
        return p.stdout.readline().decode().strip() if r else None

    def close(self):
        for p in self._procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            p.stdout.close()
        self._procs.clear()
        for ns in self._made:
            for pid in subprocess.run([netns.IP, "netns", "pids", ns], capture_output=True, text=True,
                                      timeout=15).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for ns in self._made:
            subprocess.run([netns.IP, "netns", "del", ns], capture_output=True, timeout=15)
        self._made.clear()


class ArpRequests:
    """Counts the desk's broadcast address requests for the forged addresses, as
    the phone's link sees them."""

    def __init__(self, ns):
        def make():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
            s.setsockopt(socket.SOL_SOCKET, peers.SO_RCVBUFFORCE, 8 << 20)
            s.bind(("eth0", ETH_P_ARP))
            s.setblocking(False)
            return s
        self.sock = netns.call_in(ns, make)
        self.desk = socket.inet_aton(DESK_IP)
        first = int.from_bytes(socket.inet_aton(FORGED_FROM), "big")
        self.forged = {(first + i).to_bytes(4, "big") for i in range(FORGED)}

    def take(self):
        """How many came since the last call."""
        n = 0
        while True:
            try:
                frame = self.sock.recv(128)
            except BlockingIOError:
                return n
            arp = frame[14:]
            if len(arp) >= 28 and arp[6:8] == b"\0\1" and arp[14:18] == self.desk and arp[24:28] in self.forged:
                n += 1

    def close(self):
        self.sock.close()


@unittest.skipIf(_skip_reason(), _skip_reason())
class Flood(unittest.TestCase):
    def setUp(self):
        self.tools = fakes.FakeTools(self, prefix=f"orvt-flood-{os.getpid()}-")
        self.tools.pactl()
        self.tools.parec()
        self.link = Link()
        self.addCleanup(self.link.close)
        self.link.up()
        args = ["-usb=off", "-port", str(PORT), "-name", "Desk", "-follow-os-volume=false"]
        self.s = Sender(self, args, tools=self.tools, wrap=self.link.argv(self.link.desk, []))
        self.s.wait_for_line(r"advertising .* on control port", 10)

    def tearDown(self):
        self.s.signal()
        self.s.wait(5)
        self.tools.assert_no_children_left()

    def late_phone(self):
        self.link.popen(self.link.phone, [netns.PYTHON, FLOOD, "late-phone", "eth0", PHONE_IP,
                                          str(ANSWER_DELAY_MS)])

    def test_two_registers_from_one_address_at_once_stream_to_the_first_port(self):
        self.late_phone()
        first, second = (netns.call_in(self.link.phone, lambda p=p: peers.UdpReceiver(self, host=PHONE_IP, port=p))
                         for p in (50010, 50011))
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        netns.call_in(self.link.phone, lambda: [peers.send_register((DESK_IP, PORT), p) for p in (50010, 50011)])
        self.s.wait_for_line(exactly(f"WiFi: phone registered at {PHONE_IP}:50010 — streaming (UDP)"), 5)
        self.assertEqual(first.recv(5).seq, 0, self.s.stderr_text())
        self.assertIsNone(second.recv(0.5))

    def flood(self, seconds):
        """Starts the forger; returns a function giving how many it had sent by a time."""
        forger = self.link.popen(self.link.attacker, [netns.PYTHON, FLOOD, "forge", DESK_IP, str(PORT),
                                                      FORGED_FROM, str(FORGED), str(RATE), str(seconds)])
        progress = []  # (time, sent)

        def sent_by(t):
            deadline = time.monotonic() + 2
            while not progress or progress[-1][0] < t:
                line = self.link.readline(forger, deadline)
                self.assertTrue(line, "the forger stopped")
                at, n = line.split()
                progress.append((float(at), int(n)))
            return max([0] + [n for at, n in progress if at <= t])
        self.addCleanup(forger.kill)
        return sent_by

    def phone_streams(self, flood_start):
        """The phone registers every second, as the app does, until it is streamed
        to; how long after its first register that was."""
        phone = netns.call_in(self.link.phone, lambda: peers.UdpReceiver(self, host=PHONE_IP))
        self.addCleanup(phone.close)
        streaming = exactly(f"WiFi: phone registered at {PHONE_IP}:{phone.port} — streaming (UDP)")
        asked = time.monotonic()
        next_register, got = 0, None
        while got is None and time.monotonic() < asked + 10:
            if time.monotonic() >= next_register:
                phone.register_with((DESK_IP, PORT))
                next_register = time.monotonic() + 1
            pause(0.05)
            got = next((ln for ln in self.s.lines if re.match(streaming, ln.text)), None)
        self.assertIsNotNone(got, "no stream to the phone\n" + self.s.stderr_text()[-3000:])
        print(f"flood: the phone streamed {got.t - asked:.2f} s after its first register, "
              f"{asked - flood_start:.1f} s into the flood", file=sys.stderr)
        self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text()[-3000:])
        return got.t - asked

    def test_a_slow_phone_streams_within_3_s_amid_10000_forged_registers_a_second(self):
        self.late_phone()
        arp = ArpRequests(self.link.phone)
        self.addCleanup(arp.close)
        # Long enough for every forged address to come back after its first chance.
        window = 12.0
        flood_start = time.monotonic()
        sent_by = self.flood(window + 10)
        pause(0.5)
        arp.take()
        t0, cpu0, sent0 = time.monotonic(), cpu_seconds(self.s.pid), sent_by(time.monotonic())
        pause(window)
        t1, cpu1, sent1 = time.monotonic(), cpu_seconds(self.s.pid), sent_by(time.monotonic())
        requests = arp.take()
        forged, took = sent1 - sent0, t1 - t0
        rate, cores = forged / took, (cpu1 - cpu0) / took
        print(f"\nflood: {rate:.0f} forged registers/s over {FORGED} addresses; sender CPU {cores:.3f} cores; "
              f"{requests} ARP requests for them in {took:.1f} s ({requests / max(forged, 1):.5f} per datagram, "
              f"one per {FORGED * took / max(requests, 1):.1f} s per address)", file=sys.stderr)
        self.assertGreater(rate, 0.9 * RATE, "the forger fell short of its rate")
        self.assertFalse([m for m in self.s.messages() if "streaming" in m], self.s.stderr_text()[-2000:])

        self.assertLessEqual(self.phone_streams(flood_start), 3, self.s.stderr_text()[-3000:])
        self.assertLess(cores, 0.5, self.s.stderr_text()[-2000:])
        # Each forged address had two chances at most, and the kernel resolves an
        # address with three requests at most. (Unbounded, the kernel resolves them
        # all back to back: 3 requests every 2.5 s.)
        self.assertLessEqual(requests, 2 * 3 * FORGED, self.s.stderr_text()[-2000:])

    def test_a_slow_phone_that_comes_with_the_flood_streams_within_3_s(self):
        # Every forged address is new too: the phone waits behind them at most.
        self.late_phone()
        flood_start = time.monotonic()
        self.flood(10)
        pause(0.3)
        self.assertLessEqual(self.phone_streams(flood_start), 3, self.s.stderr_text()[-3000:])


if __name__ == "__main__":
    unittest.main()
