"""orvalcast-recv as the phone: it finds the sender through mDNS, registers its
audio port, receives the stream, plays it through pacat and reports as it goes.

Whatever multicasts runs in private network namespaces joined by a veth pair
(the sender, or a real Avahi daemon, in a; the receiver in b), so nothing reaches
the machine's own interfaces. parec, pactl and pacat are fakes.
"""

import os
import shutil
import signal
import socket
import struct
import tempfile
import unittest
import wave

from orvaltest import avahi, fakes, netns, pcm, peers, recv_path, sender_path
from orvaltest.process import LOG_STAMP, Proc, exactly
from orvaltest.recv import FakePacat, Recv
from orvaltest.sender import Sender

PORT = 47321  # the sender's control port: not the default, so what is found counts
PAYLOAD = 960 * pcm.FRAME
PACAT_ARGS = ["--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=60"]
LIVE = r"\d+ packets, \d+ lost, \d+ reordered, jitter (-|\d+\.\d\d ms), level (-|L \S+ R \S+ dBFS)$"


def _skip_reason():
    reason = netns.unavailable()
    if reason:
        return reason
    if not os.access(recv_path(), os.X_OK) or not os.access(sender_path(), os.X_OK):
        return "needs the built sender and receiver"
    return None


def question(msg):
    """(flags, question count, name labels, qtype, qclass) of a one-question query."""
    flags, qd = struct.unpack("!2xHH", msg[:6])
    off, labels = 12, []
    while msg[off]:
        labels.append(msg[off + 1:off + 1 + msg[off]].decode())
        off += 1 + msg[off]
    qtype, qclass = struct.unpack("!HH", msg[off + 1:off + 5])
    return flags, qd, labels, qtype, qclass


class PairCase(unittest.TestCase):
    def setUp(self):
        self.pair = netns.NetnsPair(tag="orvt-phone")
        self.addCleanup(self.pair.close)
        self.pair.up()

    def recv_in_b(self, args, env=None, duration=20):
        return Recv(self, args, env=env, wrap=self.pair.argv(self.pair.b, []), duration=duration)


@unittest.skipIf(_skip_reason(), _skip_reason())
class FindsTheSender(PairCase):
    """The sender in serve mode, its built-in responder answering (no avahi-publish)."""

    NAME = "Living Room"
    PACKETS = 100

    def setUp(self):
        super().setUp()
        self.tools = fakes.FakeTools(self, prefix=f"orvt-phone-{os.getpid()}-")
        self.tools.pactl()
        self.tools.parec(pcm.ramp())
        self.sender = Sender(self, ["-usb=off", "-port", str(PORT), "-name", self.NAME, "-follow-os-volume=false"],
                             tools=self.tools, wrap=self.pair.argv(self.pair.a, []))
        self.sender.wait_for_line(r"advertising .* waiting for a phone")

    def stop_sender(self):
        self.sender.signal(signal.SIGINT)
        self.assertEqual(self.sender.wait(10), 0, self.sender.stderr_text())
        self.tools.assert_no_children_left()

    def check_stream(self, r, s):
        """The run found the sender, registered with it and got its packets intact."""
        found = f"{self.pair.A_IP}:{PORT}"
        self.assertEqual(s["discovered"], {"instance": self.NAME, "host": "orvalcast-living-room.local", "address": found})
        self.assertEqual(s["end"], "packets")
        self.assertEqual((s["packets"], s["first_seq"], s["last_seq"]), (self.PACKETS, 0, self.PACKETS - 1))
        self.assertEqual((s["lost"], s["reordered"], s["duplicates"], s["malformed"]), (0, 0, 0, 0))
        self.assertGreaterEqual(s["jitter_ms"], 0)
        r.wait_for_line(exactly(f"found {self.NAME} at {found}"))
        r.wait_for_line(exactly(f"register sent to {found} (audio port {s['port']})"))
        self.sender.wait_for_line(exactly(f"WiFi: phone registered at {self.pair.B_IP}:{s['port']} — streaming (UDP)"))

    def test_discovers_registers_and_receives(self):
        tmp = tempfile.mkdtemp(prefix="orvt-phone-")
        self.addCleanup(shutil.rmtree, tmp, True)
        wav_path = os.path.join(tmp, "got.wav")
        r = self.recv_in_b(["--discover", "--packets", str(self.PACKETS), "--wav", wav_path])
        s = r.summary()
        self.check_stream(r, s)
        with wave.open(wav_path, "rb") as w:
            self.assertEqual(w.readframes(w.getnframes()), pcm.render(pcm.ramp(), 0, self.PACKETS * PAYLOAD))
        # Not a terminal: the status line is a log line of its own, once a second.
        r.wait_for_line(LOG_STAMP.pattern + LIVE)
        self.stop_sender()

    def test_plays_what_it_receives_through_pacat(self):
        pacat = FakePacat(self)
        r = self.recv_in_b(["--discover", "--packets", str(self.PACKETS), "--play", "--quiet"], env=pacat.env())
        s = r.summary()
        self.check_stream(r, s)
        self.assertEqual(pacat.argv(), PACAT_ARGS)
        got = pacat.received()
        self.assertEqual(len(got), self.PACKETS * PAYLOAD)
        self.assertEqual(got, pcm.render(pcm.ramp(), 0, self.PACKETS * PAYLOAD))
        self.assertEqual(r.count(LIVE), 0, "--quiet still printed the status line")
        self.assertEqual(r.count(r"play: "), 0, r.stderr_text())
        self.stop_sender()


@unittest.skipIf(_skip_reason(), _skip_reason())
class FindsThePortTheSystemPicked(PairCase):
    def test_port_0_advertises_the_port_bound(self):
        tools = fakes.FakeTools(self, prefix=f"orvt-phone-{os.getpid()}-")
        tools.pactl()
        tools.parec(pcm.ramp())
        sender = Sender(self, ["-usb=off", "-port", "0", "-name", "Any", "-follow-os-volume=false"],
                        tools=tools, wrap=self.pair.argv(self.pair.a, []))
        _, m = sender.wait_for_line(r'advertising "Any" via mDNS \(builtin\) on control port (\d+); waiting for a phone')
        port = int(m.group(1))
        self.assertNotEqual(port, 0)
        r = self.recv_in_b(["--discover", "--packets", "5", "--quiet"])
        s = r.summary()
        self.assertEqual(s["discovered"]["address"], f"{self.pair.A_IP}:{port}")
        self.assertEqual((s["end"], s["packets"]), ("packets", 5))
        sender.wait_for_line(exactly(f"WiFi: phone registered at {self.pair.B_IP}:{s['port']} — streaming (UDP)"))
        sender.signal(signal.SIGINT)
        self.assertEqual(sender.wait(10), 0, sender.stderr_text())
        tools.assert_no_children_left()


@unittest.skipIf(_skip_reason(), _skip_reason())
class AsksUntilAnswered(PairCase):
    def test_repeats_the_query_and_gives_up_with_the_duration(self):
        peer = netns.McastPeer(self.pair, self.pair.a, self.pair.A_IP)
        self.addCleanup(peer.close)
        r = self.recv_in_b(["--discover"], duration=2.5)
        s = r.summary(timeout=15)
        self.assertEqual((s["end"], s["packets"], s["discovered"], s["jitter_ms"]), ("duration", 0, None, None))
        r.wait_for_line(exactly("no sender found"))
        queries = []
        while True:
            d = peer.recv(0.5)
            if d is None:
                break
            queries.append(d)
        # At once, then every second: a phone that asks again, not a flood.
        self.assertTrue(2 <= len(queries) <= 4, queries)
        for d in queries:
            self.assertEqual(d.src, self.pair.B_IP)
            self.assertEqual(question(d.data), (0, 1, ["_orvalcast", "_udp", "local"], 12, 1))


def mdns_answer(instance, host, ip, port):
    """A responder's answer: PTR, SRV and A records, every name in full."""
    def name(*labels):
        return b"".join(bytes([len(l)]) + l.encode() for l in labels) + b"\0"

    def rr(owner, rtype, rdata):
        return owner + struct.pack("!HHIH", rtype, 0x8001, 120, len(rdata)) + rdata

    service = ("_orvalcast", "_udp", "local")
    inst, target = name(instance, *service), name(host, "local")
    return (struct.pack("!6H", 0, 0x8400, 0, 3, 0, 0) + rr(name(*service), 12, inst)
            + rr(inst, 33, struct.pack("!HHH", 0, 0, port) + target) + rr(target, 1, socket.inet_aton(ip)))


@unittest.skipIf(_skip_reason(), _skip_reason())
class TrustsOnlyTheLink(PairCase):
    """Answers that no responder on the link could have sent, or that name no one
    host, are passed over; the real one after them is taken."""

    SPOOF_SRC = "203.0.113.7"  # an address on nobody's network, added to a's side

    def test_ignores_spoofed_and_unusable_answers(self):
        a, b = self.pair.a, self.pair.b
        self.pair.run(a, [netns.IP, "addr", "add", f"{self.SPOOF_SRC}/32", "dev", self.pair.A_IF], check=True)
        # Without this b's reverse-path filter would drop the forged source before
        # the receiver could see it, and the test would prove nothing.
        self.pair.run(b, ["/bin/sh", "-c", "for k in all default veth-b; do "
                          "echo 0 > /proc/sys/net/ipv4/conf/$k/rp_filter; done"], check=True)

        def sockets():
            made = {}
            for key, addr in (("offlink", (self.SPOOF_SRC, 5353)), ("port9999", (self.pair.A_IP, 9999)),
                              ("mdns", (self.pair.A_IP, 5353)), ("control", (self.pair.A_IP, PORT))):
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.addCleanup(sock.close)
                sock.bind(addr)
                made[key] = sock
            return made

        socks = netns.call_in(a, sockets)
        r = self.recv_in_b(["--discover", "--packets", "1"])
        r.wait_for_line(r"looking for a sender via mDNS")
        phone = (self.pair.B_IP, 5353)
        forged = mdns_answer("Spoof", "spoof", "203.0.113.9", 1)
        socks["offlink"].sendto(forged, phone)
        socks["port9999"].sendto(forged, phone)
        for bad in (mdns_answer("Zero", "zero", self.pair.A_IP, 0),
                    mdns_answer("Group", "group", "224.0.0.1", PORT),
                    mdns_answer("Everyone", "everyone", "10.77.0.255", PORT),
                    mdns_answer("Real", "real", self.pair.A_IP, PORT)):
            socks["mdns"].sendto(bad, phone)

        control = socks["control"]
        control.settimeout(15)
        data, src = control.recvfrom(64)
        self.assertEqual(data, peers.register_datagram(src[1]))
        control.sendto(peers.packet(0, b"\0" * 16), src)
        s = r.summary()
        self.assertEqual(s["discovered"], {"instance": "Real", "host": "real.local", "address": f"{self.pair.A_IP}:{PORT}"})
        self.assertEqual(s["packets"], 1)
        r.wait_for_line(exactly(f"mdns: ignoring an answer from {self.SPOOF_SRC}:5353 (not on a connected network)"))
        r.wait_for_line(exactly(f"mdns: ignoring an answer from {self.pair.A_IP}:9999 (not from port 5353)"))
        self.assertEqual(r.count(r"203\.0\.113\.9|Spoof|Zero|Group|Everyone"), 0, r.stderr_text())


@unittest.skipIf(_skip_reason() or avahi.unavailable(), _skip_reason() or avahi.unavailable())
class FindsAnAvahiService(PairCase):
    """A real responder, which compresses names and answers a query from another
    port than 5353 directly."""

    def setUp(self):
        super().setUp()
        self.daemon = avahi.AvahiDaemon(self, self.pair.a, host_name="orvt-desk")
        publish = ["/bin/sh", "-c", 'exec "$@" 1>&2', "sh", "avahi-publish", "-s", "Desk Two", "_orvalcast._udp",
                   str(PORT)]
        pub = Proc(publish, test=self, wrap=self.daemon.wrap(), env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"},
                   name="avahi-publish")
        pub.wait_for_line(r"Established under name", timeout=15)
        self.control = netns.call_in(self.pair.a, lambda: self._control_socket())

    def _control_socket(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.bind((self.pair.A_IP, PORT))
        s.settimeout(15)
        return s

    def run_phone(self, port_5353_taken):
        if port_5353_taken:
            # A program on the phone's host that holds 5353 and shares it with nobody.
            holder = netns.call_in(self.pair.b, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            self.addCleanup(holder.close)
            holder.bind(("0.0.0.0", 5353))
        r = self.recv_in_b(["--discover", "--packets", "3"])
        data, src = self.control.recvfrom(64)
        port = r.port()
        self.assertEqual((data, src), (peers.register_datagram(port), (self.pair.B_IP, port)))
        for seq in range(3):
            self.control.sendto(peers.packet(seq, b"\0" * 16), src)
        s = r.summary()
        self.assertEqual(s["discovered"],
                         {"instance": "Desk Two", "host": "orvt-desk.local", "address": f"{self.pair.A_IP}:{PORT}"})
        self.assertEqual((s["packets"], s["lost"]), (3, 0))
        if port_5353_taken:
            r.wait_for_line(exactly("mdns: port 5353: bind: address already in use; asking from another port"))
        else:
            self.assertEqual(r.count("asking from another port"), 0)

    def test_from_the_mdns_port(self):
        self.run_phone(port_5353_taken=False)

    def test_from_another_port_when_5353_is_taken(self):
        self.run_phone(port_5353_taken=True)


@unittest.skipUnless(os.access(recv_path(), os.X_OK), "ORVALCAST_RECV is not the built receiver")
class PlayerTrouble(unittest.TestCase):
    """Without a working pacat the receiver says so once and keeps receiving."""

    def test_missing_or_failing_pacat(self):
        cases = (
            ("missing", None, 'play: exec: "pacat": executable file not found in $PATH; receiving without sound'),
            ("fails", 1, "play: pacat ended (exit status 1); receiving without sound"),
        )
        for name, status, line in cases:
            with self.subTest(name):
                if status is None:
                    env = {"PATH": tempfile.mkdtemp(prefix="orvt-empty-")}
                    self.addCleanup(shutil.rmtree, env["PATH"], True)
                else:
                    env = FakePacat(self, fail_status=status).env()
                r = Recv(self, ["--udp", "0", "--bind", "127.0.0.1", "--play", "--packets", "60"], env=env)
                tx = peers.UdpSender(("127.0.0.1", r.port()), self)
                r.wait_for_line(exactly(line), timeout=10)
                # The failing pacat is noticed whether or not sound was written to it.
                for seq in range(60):
                    tx.send(seq, b"\1\0\2\0" * 960)
                s = r.summary()
                self.assertEqual((s["end"], s["packets"], s["lost"]), ("packets", 60, 0))
                self.assertEqual(r.count(r"play: "), 1, r.stderr_text())


if __name__ == "__main__":
    unittest.main()
