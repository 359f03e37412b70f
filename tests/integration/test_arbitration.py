"""WiFi and USB in serve mode sharing the one stream slot.

The sender runs in a private network namespace with only lo, with a fake parec,
a fake adb that lists a ready device, the test's TCP listener standing in for the
forwarded port, and a phone on lo that registers over WiFi (127.0.0.1 counts as
a local source). Both streams are read on threads of the test, so the sender
never stalls on a full socket buffer while the test watches its log.
"""

import os
import select
import signal
import socket
import threading
import time
import unittest

from orvaltest import fakes, netns, pcm, peers, serving
from orvaltest.sender import Sender
from orvaltest.serving import ADVERTISING, USB_REARMED, WIFI_REARMED, is_forward, is_remove

SERIAL = "ORVTARB01"
USB_PORT = 45711
CONTROL_PORT = 45712
FRAMES = 960
PAYLOAD = FRAMES * pcm.FRAME
PATTERN = pcm.ramp()

USB_STREAMING = serving.usb_streaming(SERIAL)


class Collector(threading.Thread):
    """Reads audio packets from a socket until it ends or stop() is called.

    framed: a TCP stream of length-prefixed packets; else one datagram per packet.
    """

    def __init__(self, test, sock, framed):
        super().__init__(daemon=True)
        self.sock = sock
        self.framed = framed
        self.seqs = []
        self.first_payload = None
        self.eof = False
        self.error = None
        self._cond = threading.Condition()
        self._stop_r, self._stop_w = os.pipe()
        self.start()
        test.addCleanup(self.stop)

    def run(self):
        buf = bytearray()
        try:
            while True:
                r, _, _ = select.select([self.sock, self._stop_r], [], [])
                if self._stop_r in r:
                    return
                data = self.sock.recv(1 << 16)
                if self.framed:
                    if not data:
                        return
                    buf += data
                    packets = []
                    while len(buf) >= 2 and len(buf) >= 2 + int.from_bytes(buf[:2], "big"):
                        n = int.from_bytes(buf[:2], "big")
                        packets.append(bytes(buf[2:2 + n]))
                        del buf[:2 + n]
                else:
                    packets = [data]
                with self._cond:
                    for raw in packets:
                        p = peers.parse_packet(raw)
                        if self.first_payload is None:
                            self.first_payload = p.payload
                        self.seqs.append(p.seq)
                    self._cond.notify_all()
        except (OSError, ValueError) as e:
            self.error = e
        finally:
            with self._cond:
                self.eof = True
                self._cond.notify_all()

    def count(self):
        with self._cond:
            return len(self.seqs)

    def wait_for(self, n, timeout=10):
        """Waits until n packets have come; fails if the stream ends or stalls first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.seqs) < n:
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    raise AssertionError(f"{len(self.seqs)} packets of {n} (ended: {self.eof}, {self.error})")
                self._cond.wait(left)
            return list(self.seqs)

    def stop(self):
        if self._stop_w >= 0:
            os.write(self._stop_w, b"x")
            self.join(10)
            os.close(self._stop_w)
            os.close(self._stop_r)
            self._stop_w = -1


@unittest.skipIf(serving.skip_reason(), serving.skip_reason())
class Arbitration(unittest.TestCase):
    def setUp(self):
        self.ns = netns.Netns("orvt-arb")
        self.addCleanup(self.ns.close)
        self.ns.up()
        self.tools = fakes.FakeTools(self, prefix=f"orvt-arb-{os.getpid()}-")
        self.tools.parec(PATTERN)
        self.tools.pactl()
        self.tools.adb(devices=[(SERIAL, "device")])
        self.tools.avahi_publish()  # runs until it is killed
        with self.ns.inside():
            self.phone = peers.UdpReceiver(self)
        self.s = Sender(self, ["-usb-port", str(USB_PORT), "-port", str(CONTROL_PORT), "-follow-os-volume=false",
                               "-frames", str(FRAMES)], tools=self.tools, wrap=self.ns.argv())
        self.s.wait_for_line(r"listening on both WiFi and USB — first phone to connect wins$")

    def listen(self):
        with self.ns.inside():
            return peers.TcpReceiver(self, port=USB_PORT)

    def listen_raw(self):
        """The forwarded port's listener, taking each connection as it comes."""
        with self.ns.inside():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", USB_PORT))
        sock.listen(8)
        return sock

    def accept(self, listener, timeout=15):
        self.assertTrue(select.select([listener], [], [], timeout)[0], self.s.stderr_text())
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        return conn

    def first_bytes(self, conn, timeout=10):
        """What the sender writes first, without taking it; b"" when it closes instead."""
        self.assertTrue(select.select([conn], [], [], timeout)[0], "the USB loop kept a connection open, silent")
        return conn.recv(64, socket.MSG_PEEK)

    def register(self):
        """Registers the phone once the control port is open."""
        self.s.wait_for_line(ADVERTISING, timeout=15)
        self.phone.register_with(("127.0.0.1", CONTROL_PORT))

    def nth_line(self, pattern, n):
        """Index of the n-th (1-based) line matching pattern."""
        i = -1
        for _ in range(n):
            i, _ = self.s.wait_for_line(pattern, start=i + 1)
        return i

    def usb_lines(self):
        """The USB loop's lines, but for a refused dial before the test's listener was up."""
        refused = f"USB: device {SERIAL}: dial tcp 127.0.0.1:{USB_PORT}: connect: connection refused"
        return [m for m in serving.usb_lines(self.s) if m != refused]

    def assert_contiguous(self, seqs):
        self.assertEqual(seqs, list(range(len(seqs))), "packets lost, repeated or renumbered")

    def stop(self):
        self.s.signal(signal.SIGINT)
        self.assertEqual(self.s.wait(15), 0, self.s.stderr_text())
        self.tools.assert_no_children_left()

    def test_wifi_stream_holds_the_slot_then_usb_takes_it(self):
        self.register()
        self.s.wait_for_line(serving.wifi_streaming(self.phone.port))
        wifi = Collector(self, self.phone.sock, framed=False)
        wifi.wait_for(5)

        # A device is ready, and from now on its forwarded port accepts: the USB loop
        # connects, sees the connection stay open, finds the slot taken, closes and
        # tries again about once a second.
        listener = self.listen_raw()
        accepted = []
        while len(accepted) < 4:
            conn = self.accept(listener)
            accepted.append(time.monotonic())
            if len(accepted) == 1:
                forward_works = time.time()
            self.assertEqual(self.first_bytes(conn), b"", "the USB loop sent data while WiFi streams")
        gaps = [b - a for a, b in zip(accepted, accepted[1:])]
        self.assertGreaterEqual(min(gaps), 0.9, gaps)
        self.assertLess(min(gaps), 2.2, gaps)
        self.assertEqual(self.usb_lines(), [])
        # The forward that works stays in place across the passes that found the slot
        # taken: they set up none and remove none.
        later = [c.argv for c in self.tools.calls("adb") if c.t > forward_works]
        self.assertEqual([a for a in later if is_forward(a) or is_remove(a)], [])

        # The WiFi stream was never disturbed.
        n = wifi.count()
        self.assert_contiguous(wifi.wait_for(n + 10))

        # Its capture ends: WiFi re-arms and the next USB pass takes the slot.
        (cap,) = self.tools.calls("parec")
        cap.kill()
        i, _ = self.s.wait_for_line(WIFI_REARMED)
        self.s.wait_for_line(USB_STREAMING, start=i)
        # Probes that still found the slot taken come and go without data.
        while True:
            conn = self.accept(listener)
            if self.first_bytes(conn):
                break
        usb = Collector(self, conn, framed=True)
        seqs = usb.wait_for(20)
        self.assertEqual(seqs[:20], list(range(20)))
        self.assertEqual(usb.first_payload, pcm.render(PATTERN, 0, PAYLOAD))
        self.assertEqual(self.s.count(USB_STREAMING), 1)
        self.stop()

    def test_registrations_during_a_usb_stream_keep_the_one_advertiser(self):
        # The phone app asks every second while USB streams: each time the line and
        # the re-arm, and the advertiser already running goes on.
        rx = self.listen()
        self.assertTrue(rx.accept(20), self.s.stderr_text())
        self.s.wait_for_line(USB_STREAMING)
        Collector(self, rx.conn, framed=True).wait_for(5)
        ignoring = rf"WiFi: phone registered at 127\.0\.0\.1:{self.phone.port} but USB is active; ignoring$"
        for n in range(1, 11):
            self.register()
            i = self.nth_line(ignoring, n)
            self.s.wait_for_line(ADVERTISING, start=i)
        self.assertEqual(self.s.count(ignoring), 10)
        self.assertEqual(self.s.count(r"advertising .* via mDNS \(avahi\) on control port"), 11)
        publishers = self.tools.calls("avahi-publish")
        self.assertEqual(len(publishers), 1, "one avahi-publish in all")
        self.assertTrue(publishers[0].alive())
        self.stop()

    def test_usb_stream_ignores_registrations_then_wifi_takes_the_slot(self):
        rx = self.listen()
        self.assertTrue(rx.accept(20), self.s.stderr_text())
        self.s.wait_for_line(USB_STREAMING)
        usb = Collector(self, rx.conn, framed=True)
        usb.wait_for(5)

        ignoring = rf"WiFi: phone registered at 127\.0\.0\.1:{self.phone.port} but USB is active; ignoring$"
        for n in (1, 2):
            # Each registration is answered by the line, and the WiFi loop listens again at once.
            adverts = self.s.count(ADVERTISING)
            self.register()
            i = self.nth_line(ignoring, n)
            self.s.wait_for_line(ADVERTISING, start=i)
            self.assertEqual(self.s.count(ADVERTISING), adverts + 1)
        self.assertEqual(self.s.count(ignoring), 2)

        # The USB stream went on undisturbed, and nothing went to the phone.
        n = usb.count()
        self.assert_contiguous(usb.wait_for(n + 10))
        self.assertEqual(self.usb_lines(), [f"USB: device {SERIAL} connected — streaming (TCP over adb forward)"])
        self.assertIsNone(self.phone.recv(0))

        # The USB stream ends; with the forwarded port closed now, the phone's next
        # registration takes the slot over WiFi.
        rx.listener.close()
        usb.stop()
        rx.conn.shutdown(socket.SHUT_RDWR)
        rx.conn.close()
        i, _ = self.s.wait_for_line(USB_REARMED)
        self.register()
        self.s.wait_for_line(serving.wifi_streaming(self.phone.port), start=i)
        got = self.phone.recv_n(10, 10)
        self.assertEqual([p.seq for p in got], list(range(10)))
        self.assertEqual(got[0].payload, pcm.render(PATTERN, 0, PAYLOAD))
        self.stop()
