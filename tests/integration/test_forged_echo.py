"""Echo replies forged by a host on the LAN do not make an absent address present.

The desk serves in one private network namespace (a) that lets its users ping
without privileges, as most desktops do; the phone and the attacker share the
other (b), joined by a veth pair. The attacker writes whole frames onto b's link:
registers from an address no host has, and ICMP echo replies "from" an address to
the desk. It is given every identifier the desk's ping sockets for that address
use (read from the desk's socket table, which a LAN host would learn from the
identifiers it sees, as the kernel gives them in sequence), sniffs the requests
that reach its link, and answers each identifier with every sequence number the
desk has used so far, with no payload or a wrong one. It cannot give back the
random value of a request it never saw; one it saw would make it a man in the
middle, which no probe can tell from the phone.
"""

import os
import re
import socket
import struct
import threading
import time
import unittest

from orvaltest import fakes, netns, peers
from orvaltest.process import exactly
from orvaltest.sender import Sender

pause = netns.pause

PORT = 47141  # control port
GHOST = "10.77.0.50"  # on the phone's link, used by no host
IP_TRANSPARENT = 19  # lets a test's socket send from an address its host does not have
ETH_P_IP = 0x0800
WALKED = ("WiFi: stream error: phone unreachable: no answer to presence probes for 3 s "
          "(the phone left the network)")
REARMED = "WiFi: stream ended; re-armed"
NFT = "/usr/sbin/nft"
SEQS = 32  # sequence numbers sprayed per identifier, beyond the highest one seen


def _skip_reason():
    return netns.serve_skip_reason()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def echo_reply_frame(dst_mac, src_mac, src_ip, dst_ip, ident, seq, payload):
    icmp = struct.pack("!BBHHH", 0, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0, 0, 64, socket.IPPROTO_ICMP, 0,
                     socket.inet_aton(src_ip), socket.inet_aton(dst_ip))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return dst_mac + src_mac + struct.pack("!H", ETH_P_IP) + ip + icmp


def ping_socket_ids(table, address):
    """The identifiers of the ping sockets connected to address in a /proc/net/icmp text."""
    ids = set()
    for line in table.splitlines()[1:]:
        f = line.split()
        if len(f) < 3:
            continue
        local, remote = f[1].split(":"), f[2].split(":")
        # Addresses print as the raw 32-bit word, in this (little-endian) host's order.
        if socket.inet_ntoa(struct.pack("<I", int(remote[0], 16))) == address:
            ids.add(int(local[1], 16))
    return ids


class EchoForger:
    """Forges echo replies from target to the desk until stop(), on a thread."""

    def __init__(self, test, pair, target):
        self.pair = pair
        self.target = target
        self.a_mac = self._mac(pair.a, pair.A_IF)
        self.b_mac = self._mac(pair.b, pair.B_IF)

        def sockets():
            out = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
            out.bind((pair.B_IF, 0))
            # Bound to one protocol, it sees what comes in, not what out sends.
            sniff = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
            sniff.bind((pair.B_IF, ETH_P_IP))
            sniff.setblocking(False)
            return out, sniff

        self.out, self.sniff = netns.call_in(pair.b, sockets)
        test.addCleanup(self.out.close)
        test.addCleanup(self.sniff.close)
        # The desk's socket table, as seen from its namespace.
        self.table = netns.call_in(pair.a, lambda: os.open("/proc/thread-self/net/icmp", os.O_RDONLY | os.O_CLOEXEC))
        test.addCleanup(os.close, self.table)
        self.ids_in_table = set()
        self.sniffed = {}  # identifier -> highest sequence number seen
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="echo-forger", daemon=True)
        self._thread.start()
        test.addCleanup(self.stop)

    def _mac(self, ns, ifname):
        text = self.pair.run(ns, ["cat", f"/sys/class/net/{ifname}/address"], check=True).stdout
        return bytes.fromhex(text.strip().replace(":", ""))

    def _read_table(self):
        os.lseek(self.table, 0, os.SEEK_SET)
        chunks = []
        while chunk := os.read(self.table, 65536):
            chunks.append(chunk)
        return b"".join(chunks).decode()

    def _sniff(self):
        while True:
            try:
                frame = self.sniff.recv(2048)
            except BlockingIOError:
                return
            ip = frame[14:]
            if len(ip) < 28 or ip[9] != socket.IPPROTO_ICMP or socket.inet_ntoa(ip[16:20]) != self.target:
                continue
            icmp = ip[(ip[0] & 0x0F) * 4:]
            if len(icmp) >= 8 and icmp[0] == 8:
                ident, seq = struct.unpack("!HH", icmp[4:8])
                self.sniffed[ident] = max(seq, self.sniffed.get(ident, 0))

    def _run(self):
        while not self._stop.is_set():
            self._sniff()
            now = ping_socket_ids(self._read_table(), self.target)
            self.ids_in_table |= now
            for ident in now | set(self.sniffed):
                for seq in range(1, self.sniffed.get(ident, 0) + SEQS):
                    for payload in (b"", os.urandom(16)):
                        self.out.send(echo_reply_frame(self.a_mac, self.b_mac, self.target, self.pair.A_IP,
                                                       ident, seq, payload))
                        self.sent += 1
            self._stop.wait(0.1)

    def stop(self):
        self._stop.set()
        self._thread.join(5)


@unittest.skipIf(_skip_reason(), _skip_reason())
class ForgedEcho(unittest.TestCase):
    def setUp(self):
        self.tools = fakes.FakeTools(self, prefix=f"orvt-fecho-{os.getpid()}-")
        self.tools.pactl()
        self.tools.parec()
        self.pair = netns.NetnsPair(tag="orvt-fecho")
        self.addCleanup(self.pair.close)
        self.pair.up()
        # As systemd's defaults have it on most desktops: every group may ping.
        self.pair.run(self.pair.a, ["/bin/sh", "-c", "echo 0 2147483647 > /proc/sys/net/ipv4/ping_group_range"],
                      check=True)
        self.control = (self.pair.A_IP, PORT)
        args = ["-usb=off", "-port", str(PORT), "-name", "Desk", "-follow-os-volume=false"]
        self.s = Sender(self, args, tools=self.tools, wrap=self.pair.argv(self.pair.a, []))
        self.s.wait_for_line(r"advertising .* on control port", 10)

    def tearDown(self):
        self.s.signal()
        self.s.wait(5)
        self.tools.assert_no_children_left()

    def receiver(self):
        return netns.call_in(self.pair.b, lambda: peers.UdpReceiver(self, host=self.pair.B_IP))

    def forge_register(self, src):
        def forger():
            f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            f.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
            return f

        f = netns.call_in(self.pair.b, forger)
        try:
            f.bind((src, 0))
            f.sendto(peers.register_datagram(50000), self.control)
        finally:
            f.close()

    def streaming(self, ip, port=None):
        port = str(port) if port else r"\d+"
        return rf"WiFi: phone registered at {re.escape(ip)}:{port} — streaming \(UDP\)"

    def test_a_ghost_with_forged_echo_replies_gets_nothing_and_the_phone_streams(self):
        forger = EchoForger(self, self.pair, GHOST)
        phone = self.receiver()
        # The ghost registers every second, as a phone would, from before the phone
        # comes until after it streams.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            self.forge_register(GHOST)
            pause(1)
        self.assertTrue(forger.ids_in_table, "the desk never pinged the ghost; the test proves nothing\n"
                        + self.s.stderr_text())
        start = len(self.s.lines)
        asked = time.monotonic()
        streaming = re.compile(self.streaming(self.pair.B_IP, phone.port))
        found = None
        next_register = 0
        while found is None and time.monotonic() < asked + 10:
            if time.monotonic() >= next_register:
                phone.register_with(self.control)
                self.forge_register(GHOST)
                next_register = time.monotonic() + 1
            pause(0.05)
            found = next((l for l in self.s.lines[start:] if streaming.search(l.text)), None)
        self.assertIsNotNone(found, "no stream to the phone within 10 s\n" + self.s.stderr_text())
        self.assertLessEqual(found.t - asked, 3, self.s.stderr_text())
        self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text())
        self.assertGreater(forger.sent, 1000)
        ghost = re.compile(self.streaming(GHOST))
        self.assertFalse([l for l in self.s.lines if ghost.search(l.text)], self.s.stderr_text())

    def phone_leaves_under_forged_replies(self):
        phone = self.receiver()
        deadline = time.monotonic() + 10
        i = None
        while i is None and time.monotonic() < deadline:
            phone.register_with(self.control)
            pause(1)
            i = next((n for n, l in enumerate(self.s.lines)
                      if re.search(self.streaming(self.pair.B_IP, phone.port), l.text)), None)
        self.assertIsNotNone(i, "no stream to the phone\n" + self.s.stderr_text())
        self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text())
        forger = EchoForger(self, self.pair, self.pair.B_IP)
        pause(3)
        left = time.monotonic()
        self.pair.run(self.pair.b, [netns.IP, "addr", "del", f"{self.pair.B_IP}/24", "dev", self.pair.B_IF],
                      check=True)
        j, _ = self.s.wait_for_line(exactly(WALKED), 10, i)
        self.assertLessEqual(self.s.lines[j].t - left, 5, self.s.stderr_text())
        self.s.wait_for_line(exactly(REARMED), 5, j)
        # The desk did ask by echo after the phone left, and the forger answered.
        self.assertTrue(forger.sniffed, "no echo request reached the phone's link\n" + self.s.stderr_text())
        self.assertGreater(forger.sent, 100)

    def test_forged_echo_replies_do_not_keep_a_phone_that_left(self):
        self.phone_leaves_under_forged_replies()

    @unittest.skipUnless(os.access(NFT, os.X_OK), "nft is not installed")
    def test_a_phone_that_answers_only_echo_is_judged_by_its_own_replies(self):
        # Its own replies count: it is noticed leaving by the probes within seconds,
        # not by address resolution 15 s or more later.
        for rule in (["add", "table", "inet", "fw"],
                     ["add", "chain", "inet", "fw", "in", "{ type filter hook input priority 0; policy accept; }"],
                     ["add", "rule", "inet", "fw", "in", "tcp", "dport", "9", "drop"]):
            self.pair.run(self.pair.b, [NFT, *rule], check=True)
        self.phone_leaves_under_forged_replies()

if __name__ == "__main__":
    unittest.main()
