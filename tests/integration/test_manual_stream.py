"""Manual streams (-addr over UDP, -tcp-addr over TCP) run by the built sender with a
fake parec, to Python peers on loopback: the packets on the wire, the volume, and
every way a stream ends."""

import array
import fcntl
import os
import select
import shutil
import signal
import socket
import struct
import sys
import termios
import time
import unittest

from orvaltest import fakes, netns, pcm, peers, sender_path
from orvaltest.sender import Sender

LOOP = "127.0.0.1"
DEVICE = "orvt_sink.monitor"
PAYLOAD = 960 * pcm.FRAME
PAREC_ARGS = ["--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20", f"--device={DEVICE}"]
UDP_TOO_LARGE = ("-frames 16375 makes 65508-byte datagrams; UDP carries at most 65507 bytes (-frames 16374): "
                 "every send will fail")
TCP_TOO_LARGE = ("-frames 16382 makes 65536-byte packets; a TCP frame carries at most 65535 bytes (-frames 16381): "
                 "every send will fail")
NO_PAREC = 'start parec (is PulseAudio/PipeWire running?): exec: "parec": executable file not found in $PATH'


def q8(volume):
    """The gain control's fixed-point factor for a -volume value."""
    q = int(volume * 256 + 0.5)
    return min(max(q, 0), 1024)


def scaled(data, volume):
    """data (s16le) as the sender scales it: (s * q) >> 8, saturated."""
    q = q8(volume)
    if q == 256:
        return data
    a = array.array("h", data)
    if sys.byteorder != "little":
        a.byteswap()
    for i, s in enumerate(a):
        a[i] = min(max((s * q) >> 8, -32768), 32767)
    if sys.byteorder != "little":
        a.byteswap()
    return a.tobytes()


def inq(sock):
    """Bytes waiting in sock's receive queue."""
    buf = fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0")
    return struct.unpack("i", buf)[0]


def wait_until_queue_full(sock, timeout):
    """Waits until a peer that does not read stops receiving: its queue has not
    grown for over half a second while the sender has more to send."""
    deadline = time.monotonic() + timeout
    last, still = -1, 0
    while time.monotonic() < deadline and still < 3:
        n = inq(sock)
        still = still + 1 if n == last and n > 0 else 0
        last = n
        select.select([], [], [], 0.2)
    return still >= 3


@unittest.skipUnless(os.access(sender_path(), os.X_OK), "ORVALCAST_SENDER is not the built sender")
class StreamTest(unittest.TestCase):
    def setUp(self):
        self.tools = fakes.FakeTools(self)

    def start(self, args, volume=None, frames=None, device=DEVICE):
        argv = list(args) + ["-follow-os-volume=false"]
        if device:
            argv += ["-device", device]
        if volume is not None:
            argv += ["-volume", str(volume)]
        if frames is not None:
            argv += ["-frames", str(frames)]
        return Sender(self, argv, tools=self.tools)

    def udp(self, **kw):
        rx = peers.UdpReceiver(self)
        return rx, self.start(["-addr", f"{LOOP}:{rx.port}"], **kw)

    def tcp(self, **kw):
        rx = peers.TcpReceiver(self)
        s = self.start(["-tcp-addr", f"{LOOP}:{rx.port}"], **kw)
        self.assertTrue(rx.accept(15), s.stderr_text())
        return rx, s

    def finish(self, s, status, timeout=15):
        self.assertEqual(s.wait(timeout), status, s.stderr_text())
        self.tools.assert_no_children_left()

    def assert_stopped(self, s, timeout=15):
        self.finish(s, 0, timeout)
        msgs = s.messages()
        self.assertEqual(msgs[-1], "stopped", s.stderr_text())
        self.assertFalse([m for m in msgs if m.startswith(("stream:", "tcp stream:"))], s.stderr_text())

    def assert_fatal(self, s, prefix, timeout=15):
        self.finish(s, 1, timeout)
        last = s.messages()[-1]
        self.assertTrue(last.startswith(prefix), s.stderr_text())
        self.assertNotIn("stopped", s.messages())
        return last


class Udp(StreamTest):
    def test_packets_carry_the_capture_scaled_by_volume(self):
        cases = [
            # (-volume, pattern) — ramp frames are all distinct and negative on the right
            (1.0, pcm.ramp()),
            (0.5, pcm.ramp()),
            (0.5, pcm.constant(1001, -1001)),
            (0.1, pcm.constant(12345, -3)),
            (4.0, pcm.constant(10000, -10000)),  # saturates both ways
        ]
        for volume, pattern in cases:
            with self.subTest(volume=volume, pattern=pattern["kind"]):
                self.tools = fakes.FakeTools(self)
                self.tools.parec(pattern)
                rx, s = self.udp(volume=volume)
                for seq in range(10):
                    got = rx.recv_raw(15)
                    self.assertIsNotNone(got, s.stderr_text())
                    data, src, _ = got
                    self.assertEqual(len(data), 3848)
                    p = peers.parse_packet(data)
                    self.assertEqual(p.seq, seq)
                    self.assertEqual(p.payload, scaled(pcm.render(pattern, seq * PAYLOAD, PAYLOAD), volume),
                                     f"payload of packet {seq}")
                i, _ = s.wait_for_line(r"streaming \[", 15)
                self.assertEqual(s.lines[i].message, "streaming [udp]: seq=1, 0.0 MiB sent")
                self.assertIn(f"streaming directly to {LOOP}:{rx.port} (manual)", s.messages())
                # No case lands on a tie, so rounding rules cannot differ here.
                self.assertIn(f"volume: {q8(volume) * 100 / 256:.0f}% (use +/- to adjust, m to mute, u for unity)",
                              s.messages())
                s.signal(signal.SIGINT)
                self.assert_stopped(s)
                self.assertEqual([c.argv for c in self.tools.calls("parec")], [PAREC_ARGS])

    @unittest.skipIf(netns.unavailable(), netns.unavailable())
    def test_streams_by_hand_run_beside_a_serving_sender_and_each_other(self):
        ns = netns.Netns("orvt-manual").up()
        self.addCleanup(ns.close)
        self.tools.parec()
        serving = Sender(self, ["-usb=off", "-port", "47411", "-follow-os-volume=false", "-device", DEVICE],
                         tools=self.tools, wrap=ns.argv())
        serving.wait_for_line(r"advertising .* on control port", 10)
        with ns.inside():
            rxs = [peers.UdpReceiver(self), peers.UdpReceiver(self)]
        manual = [Sender(self, ["-addr", f"{LOOP}:{rx.port}", "-follow-os-volume=false", "-device", DEVICE],
                         tools=self.tools, wrap=ns.argv()) for rx in rxs]
        for rx, s in zip(rxs, manual):
            p = rx.recv(10)
            self.assertIsNotNone(p, s.stderr_text())
            self.assertEqual(p.seq, 0)
        for s in [serving, *manual]:
            s.signal(signal.SIGINT)
            self.assertEqual(s.wait(15), 0, s.stderr_text())
        self.tools.assert_no_children_left()

    def test_frames_at_the_datagram_limit(self):
        # (-frames, the start line or None; then the Part's behaviour: the datagram
        # arrives, or every send fails and the stream goes on)
        cases = [(16374, None), (16375, UDP_TOO_LARGE)]
        for frames, line in cases:
            with self.subTest(frames=frames):
                self.tools = fakes.FakeTools(self)
                self.tools.parec(realtime=False)
                rx, s = self.udp(frames=frames)
                if line is None:
                    got = rx.recv_raw(15)
                    self.assertIsNotNone(got, s.stderr_text())
                    self.assertEqual(len(got[0]), 65504)
                else:
                    s.wait_for_line("send error \\(continuing\\): write: message too long$", 15)
                    self.assertEqual(s.messages()[0], line)
                    self.assertEqual(s.messages().count(line), 1)
                s.signal(signal.SIGINT)
                self.assert_stopped(s)
                self.assertEqual([m for m in s.messages() if m.startswith("-frames")], [line] if line else [])

    def test_send_errors_do_not_end_the_stream(self):
        # Nobody listens: loopback refuses the datagrams, and the stream goes on
        # until the capture ends.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind((LOOP, 0))
        port = probe.getsockname()[1]
        probe.close()
        self.tools.parec(exit_after=150 * PAYLOAD)  # 3 s of sound
        s = self.start(["-addr", f"{LOOP}:{port}"])
        self.assert_stopped(s, timeout=30)
        errors = [l for l in s.lines if l.message.startswith("send error (continuing): ")]
        self.assertTrue(errors, s.stderr_text())
        self.assertIn("connection refused", errors[0].message)
        # Every other send fails here; the lines stay at about one a second.
        lasted = s.lines[-1].t - s.lines[0].t
        self.assertLessEqual(len(errors), lasted + 2, s.stderr_text())


class Tcp(StreamTest):
    def test_framing_and_packets(self):
        pattern = pcm.ramp()
        self.tools.parec(pattern)
        rx, s = self.tcp(volume=0.5)
        for seq in range(5):
            self.assertEqual(rx.recv_raw(2, 15), b"\x0f\x08")
            p = peers.parse_packet(rx.recv_raw(3848, 15))
            self.assertEqual(p.seq, seq)
            self.assertEqual(p.payload, scaled(pcm.render(pattern, seq * PAYLOAD, PAYLOAD), 0.5))
        i, _ = s.wait_for_line(r"streaming \[", 15)
        self.assertEqual(s.lines[i].message, "streaming [usb]: seq=1, 0.0 MiB sent")
        self.assertIn(f"streaming over TCP to {LOOP}:{rx.port} (manual)", s.messages())
        s.signal(signal.SIGTERM)
        self.assert_stopped(s)
        self.assertTrue(rx.wait_closed(10))

    def test_largest_frame(self):
        pattern = pcm.ramp()
        self.tools.parec(pattern, realtime=False)
        rx, s = self.tcp(frames=16381)
        self.assertFalse([m for m in s.messages() if m.startswith("-frames")])
        for seq in range(2):
            self.assertEqual(rx.recv_raw(2, 15), b"\xff\xfc")
            p = peers.parse_packet(rx.recv_raw(65532, 15))
            self.assertEqual(p.seq, seq)
            self.assertEqual(p.payload, pcm.render(pattern, seq * 65524, 65524))
        s.signal(signal.SIGINT)
        self.assert_stopped(s)

    def test_frame_too_large(self):
        self.tools.parec(realtime=False)
        rx, s = self.tcp(frames=16382)
        last = self.assert_fatal(s, "tcp stream: ")
        self.assertEqual(s.messages()[0], TCP_TOO_LARGE, "said once at start")
        self.assertEqual(last, "tcp stream: usb send: frame too large: 65536")
        self.assertEqual(rx.recv_raw(1, 10), b"", "nothing of the packet may be written")
        self.assertTrue(rx.eof)

    def test_peer_closes(self):
        self.tools.parec()
        rx, s = self.tcp()
        self.assertIsNotNone(rx.recv(15))
        rx.close()
        self.assert_fatal(s, "tcp stream: usb send: ")

    def test_peer_stops_reading(self):
        self.tools.parec(realtime=False)
        rx, s = self.tcp()
        i, _ = s.wait_for_line(r"streaming \[usb\]", 15)
        first = s.lines[i].t
        self.assertEqual(s.wait(40), 1, s.stderr_text())
        self.tools.assert_no_children_left()
        last = s.lines[-1]
        self.assertEqual(last.message, "tcp stream: usb send: write: no progress for 5s")
        self.assertGreater(last.t - first, 4.5, "the stall is only given up after 5 s")

    def test_signal_while_blocked_on_peer(self):
        self.tools.parec(realtime=False)
        rx, s = self.tcp()
        s.wait_for_line(r"streaming \[usb\]", 15)
        self.assertTrue(wait_until_queue_full(rx.conn, 15), "the peer's queue never filled")
        s.signal(signal.SIGINT)
        # Well before the 5 s stall would end it.
        self.assert_stopped(s, timeout=3)
        self.assertFalse([m for m in s.messages() if "no progress" in m])


class StalledPhone(StreamTest):
    """A phone that stops reading for a while must not stay late once it reads again.
    It plays every sample it gets, in order, so it is late by whatever sound reached
    it late. Its own socket holds some of that; this phone keeps its buffer small."""

    RCVBUF = 16384

    def read_for(self, rx, secs, got):
        """Reads frames for secs seconds into got as (arrival, seq, payload)."""
        end = time.monotonic() + secs
        while (left := end - time.monotonic()) > 0:
            data = rx.recv_frame(left)
            if data is not None:
                p = peers.parse_packet(data)
                got.append((time.monotonic(), p.seq, p.payload))

    def phone(self, small_buffer=True):
        rx = peers.TcpReceiver(self)
        if small_buffer:
            # Before the sender connects, so the window it is offered follows it.
            rx.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.RCVBUF)
        s = self.start(["-tcp-addr", f"{LOOP}:{rx.port}"])
        self.assertTrue(rx.accept(15), s.stderr_text())
        return rx, s

    @staticmethod
    def late_by(got):
        """How late a player that plays each sample once it has it, in order, stays:
        the least sound it still has to play as a packet arrives, over the last
        second (a reader that was held up for a moment catches up at once)."""
        at, left = None, []
        for t, _, payload in got:
            start = t if at is None else max(t, at)
            at = start + len(payload) / pcm.FRAME / pcm.RATE
            left.append((t, at - t))
        return min(late for t, late in left if t >= got[-1][0] - 1)

    def test_live_again_after_a_stall(self):
        self.tools.parec(pcm.ramp())
        rx, s = self.phone()
        got = []
        self.read_for(rx, 2, got)
        self.assertLess(self.late_by(got), 0.1, "late before any stall")
        time.sleep(2)  # the phone's app stops reading
        self.read_for(rx, 5, got)
        self.assertLess(self.late_by(got), 0.2, s.stderr_text())
        # Sound was dropped, never a packet: the sequence has no gap.
        self.assertEqual([seq for _, seq, _ in got], list(range(len(got))))
        s.wait_for_line(r"streaming \[usb\]: seq=\d+, [\d.]+ MiB sent, [\d.]+ s of sound dropped "
                        r"while the phone was not reading$", 10)
        s.signal(signal.SIGINT)
        self.assert_stopped(s)

    def test_steady_phone_gets_every_sample(self):
        pattern = pcm.ramp()
        self.tools.parec(pattern)
        rx, s = self.phone(small_buffer=False)
        got = []
        self.read_for(rx, 3, got)
        self.assertGreater(len(got), 100)
        self.assertEqual([seq for _, seq, _ in got], list(range(len(got))))
        self.assertEqual(b"".join(p for _, _, p in got), pcm.render(pattern, 0, len(got) * PAYLOAD))
        s.signal(signal.SIGINT)
        self.assert_stopped(s)
        self.assertFalse([m for m in s.messages() if "dropped" in m], s.stderr_text())


class Endings(StreamTest):
    def test_signal_during_stream(self):
        cases = [
            # (transport, signal, parec behaviour)
            ("udp", signal.SIGINT, {}),
            ("tcp", signal.SIGINT, {}),
            ("udp", signal.SIGTERM, {}),
            ("udp", signal.SIGINT, {"hang": True}),  # waiting for the first bytes
            ("tcp", signal.SIGTERM, {"hang": True}),
        ]
        for transport, sig, parec in cases:
            with self.subTest(transport=transport, signal=sig.name, parec=parec):
                self.tools = fakes.FakeTools(self)
                self.tools.parec(**parec)
                rx, s = self.udp() if transport == "udp" else self.tcp()
                if parec.get("hang"):
                    self.tools.wait_for_calls("parec", timeout=15)
                else:
                    self.assertIsNotNone(rx.recv(15), s.stderr_text())
                s.signal(sig)
                self.assert_stopped(s)

    def test_capture_ends(self):
        cases = [
            # (transport, parec exit status, the fatal line; None: stopped)
            ("udp", 0, None),
            ("tcp", 0, None),
            ("udp", 1, "stream: capture: parec exited: exit status 1: W: underrun"),
            ("tcp", 1, "tcp stream: capture: parec exited: exit status 1: W: underrun"),
        ]
        for transport, status, fatal in cases:
            with self.subTest(transport=transport, status=status):
                self.tools = fakes.FakeTools(self)
                # Five payloads and half of a sixth, which is dropped. What parec says
                # shows only when it fails.
                self.tools.parec(exit_after=5 * PAYLOAD + PAYLOAD // 2, exit_status=status, warn="W: underrun")
                rx, s = self.udp() if transport == "udp" else self.tcp()
                if fatal is None:
                    self.assert_stopped(s)
                    self.assertNotIn("underrun", s.stderr_text())
                else:
                    self.assertEqual(self.assert_fatal(s, fatal), fatal)
                if transport == "udp":
                    got = rx.recv_n(6, 0.5)
                else:
                    got = [rx.recv(10) for _ in range(6)]
                    self.assertTrue(rx.eof)
                self.assertEqual([p.seq for p in got if p is not None], [0, 1, 2, 3, 4])

    def test_parec_fails(self):
        # A wrong -device: parec says why on its standard error and exits 1. Only
        # its last line is shown, and only because it failed.
        for transport in ("udp", "tcp"):
            with self.subTest(transport=transport):
                self.tools = fakes.FakeTools(self)
                self.tools.parec(fail_status=1, fail_message="Warning: filler\nStream error: No such entity")
                rx, s = self.udp() if transport == "udp" else self.tcp()
                prefix = "stream: " if transport == "udp" else "tcp stream: "
                last = self.assert_fatal(s, prefix)
                self.assertEqual(last, prefix + "capture: parec exited: exit status 1: Stream error: No such entity")
                self.assertFalse([m for m in s.messages() if "filler" in m], s.stderr_text())

    def test_parec_missing(self):
        for transport in ("udp", "tcp"):
            with self.subTest(transport=transport):
                self.tools = fakes.FakeTools(self)
                rx, s = self.udp() if transport == "udp" else self.tcp()
                prefix = "stream: " if transport == "udp" else "tcp stream: "
                last = self.assert_fatal(s, prefix)
                self.assertEqual(last, prefix + NO_PAREC)
                if transport == "tcp":
                    self.assertEqual(rx.recv_raw(1, 10), b"")
                    self.assertTrue(rx.eof)

    def test_unresolvable_addr(self):
        cases = ["127.0.0.1", "127.0.0.1:no-such-service", "[::1", "no-such-host.invalid:5000"]
        unshare = shutil.which("unshare")
        for addr in cases:
            with self.subTest(addr=addr):
                self.tools = fakes.FakeTools(self)
                self.tools.parec()
                wrap = None
                if addr.endswith(".invalid:5000"):
                    # A name goes to the resolver: keep its queries in a namespace of
                    # our own, with no way out.
                    if os.geteuid() != 0 or unshare is None:
                        continue
                    wrap = [unshare, "-n"]
                s = Sender(self, ["-addr", addr, "-device", DEVICE, "-follow-os-volume=false"], tools=self.tools,
                           wrap=wrap)
                last = self.assert_fatal(s, "resolve -addr: ")
                self.assertGreater(len(last), len("resolve -addr: "))
                self.assertFalse([m for m in s.messages() if m.startswith("streaming")])
                self.assertEqual(self.tools.calls("parec"), [])

    def test_ports_above_65535(self):
        cases = [
            # (option, port, the fatal line; None: streams)
            ("-addr", 65536, f"resolve -addr: address {LOOP}:65536: invalid port"),
            ("-addr", 99999, f"resolve -addr: address {LOOP}:99999: invalid port"),
            ("-tcp-addr", 65536, f"tcp stream: dial tcp {LOOP}:65536: address {LOOP}:65536: invalid port"),
            ("-tcp-addr", 99999, f"tcp stream: dial tcp {LOOP}:99999: address {LOOP}:99999: invalid port"),
        ]
        for option, port, fatal in cases:
            with self.subTest(option=option, port=port):
                self.tools = fakes.FakeTools(self)
                self.tools.parec()
                s = self.start([option, f"{LOOP}:{port}"])
                self.assertEqual(self.assert_fatal(s, fatal), fatal)
                self.assertEqual(self.tools.calls("parec"), [])

    def test_port_65535_streams(self):
        # The highest port, in a namespace of our own so that nothing else on the
        # machine can hold it.
        why = netns.unavailable()
        if why:
            self.skipTest(why)
        for transport in ("udp", "tcp"):
            with self.subTest(transport=transport):
                ns = netns.Netns("orvt-p65535").up()
                self.addCleanup(ns.close)
                self.tools = fakes.FakeTools(self)
                self.tools.parec()
                argv = ["-follow-os-volume=false", "-device", DEVICE]
                with ns.inside():
                    rx = (peers.UdpReceiver if transport == "udp" else peers.TcpReceiver)(self, port=65535)
                option = "-addr" if transport == "udp" else "-tcp-addr"
                s = Sender(self, [option, f"{LOOP}:65535", *argv], tools=self.tools, wrap=ns.argv())
                if transport == "tcp":
                    self.assertTrue(rx.accept(15), s.stderr_text())
                self.assertEqual(rx.recv(15).seq, 0, s.stderr_text())
                s.signal(signal.SIGINT)
                self.assert_stopped(s)

    def test_refused_tcp_addr(self):
        # Bound but not listening: a connect is refused, and the port stays ours.
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(closed.close)
        closed.bind((LOOP, 0))
        port = closed.getsockname()[1]
        self.tools.parec()
        s = self.start(["-tcp-addr", f"{LOOP}:{port}"])
        last = self.assert_fatal(s, "tcp stream: ")
        self.assertEqual(last, f"tcp stream: dial tcp {LOOP}:{port}: connect: connection refused")
        self.assertEqual(self.tools.calls("parec"), [])

    def test_tcp_addr_wins_over_addr(self):
        self.tools.parec()
        rx = peers.TcpReceiver(self)
        # -addr would not even resolve: it must never be looked at.
        s = self.start(["-addr", "not-an-address", "-tcp-addr", f"{LOOP}:{rx.port}"])
        self.assertTrue(rx.accept(15), s.stderr_text())
        self.assertEqual(rx.recv(15).seq, 0)
        s.signal(signal.SIGINT)
        self.assert_stopped(s)
        msgs = s.messages()
        self.assertIn(f"streaming over TCP to {LOOP}:{rx.port} (manual)", msgs)
        self.assertFalse([m for m in msgs if "resolve" in m or m.startswith("streaming directly")])


if __name__ == "__main__":
    unittest.main()
