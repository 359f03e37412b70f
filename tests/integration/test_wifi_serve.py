"""Serve mode over WiFi, with the built program.

The sender runs in one private network namespace (it advertises over mDNS), the
test phones in the other, joined by a veth pair: nothing reaches the machine's
own interfaces. parec, pactl and avahi-publish are fakes.
"""

import os
import re
import select
import signal
import socket
import struct
import time
import unittest

from orvaltest import fakes, netns, pcm, peers, sender_path
from orvaltest.process import LOG_STAMP, cpu_seconds, exactly
from orvaltest.sender import Sender

PORT = 47123  # the control port: not the default, so the option is what counts
NAME = "Desk"
PAYLOAD = 960 * pcm.FRAME  # the default packet's PCM
ADVERTISING = 'advertising "{name}" via mDNS ({backend}) on control port {port}; waiting for a phone…'
BOTH = "listening on both WiFi and USB — first phone to connect wins"
NO_ADB = "USB: adb not found; USB path disabled"
REARMED = "WiFi: stream ended; re-armed"
PORT_TAKEN = f"WiFi: bind control port {PORT}: bind: address already in use — WiFi path disabled"
AVAHI_DOWN = "mDNS: avahi-publish failed: exit status 1 (Failed to create client object: Daemon not running)"
# Lines that may come between the ones a test follows: the serve mode's own
# (written once its loops have started), the stream's progress reports and the
# built-in responder's address (once it has one).
ASIDES = re.compile("^(WiFi-only mode|USB-only mode|" + re.escape(BOTH) + "|" + re.escape(NO_ADB)
                    + r"|streaming \[udp\]: .*|mDNS: builtin responder: advertising on .*)$")


def _skip_reason():
    reason = netns.unavailable()
    if reason:
        return reason
    if not os.access(sender_path(), os.X_OK):
        return "ORVALCAST_SENDER is not set to the built sender"
    return None


def followed_by(s, i, j=None):
    """The messages after line i (up to line j), without the asides."""
    return [m for m in s.messages()[i + 1:j] if not ASIDES.match(m)]


def streaming(host, port):
    return f"WiFi: phone registered at {host}:{port} — streaming (UDP)"


class WifiServeCase(unittest.TestCase):
    """The namespace pair and the fake tools; helpers to run the sender in a and
    phones in b."""

    def setUp(self):
        self.pair = netns.NetnsPair(tag="orvt-wifi")
        self.addCleanup(self.pair.close)
        self.pair.up()
        self.tools = self.fake_tools()
        self.control = (self.pair.A_IP, PORT)

    def fake_tools(self):
        tools = fakes.FakeTools(self, prefix=f"orvt-wifi-{os.getpid()}-")
        tools.pactl()
        return tools

    def start_sender(self, usb="off", name=NAME, tools=None):
        args = [f"-usb={usb}", "-port", str(PORT), "-name", name, "-follow-os-volume=false"]
        return Sender(self, args, tools=tools or self.tools, wrap=self.pair.argv(self.pair.a, []))

    def wait_advertising(self, s, start=0, backend="builtin", timeout=10):
        i, _ = s.wait_for_line(exactly(ADVERTISING.format(name=NAME, backend=backend, port=PORT)), timeout, start)
        return i

    def phone(self, host=None):
        """A phone's audio socket in namespace b (on host, default b's veth address)."""
        return netns.call_in(self.pair.b, lambda: peers.UdpReceiver(self, host=host or self.pair.B_IP))

    def ip(self, ns, *args):
        r = self.pair.run(ns, [netns.IP, *args])
        self.assertEqual(r.returncode, 0, r.stderr)

    def assert_stream(self, phone, pattern, n=5, timeout=10):
        """The next n datagrams at phone are packets 0..n-1 of a fresh capture of pattern."""
        pkts = phone.recv_n(n, timeout)
        self.assertEqual([p.seq for p in pkts], list(range(n)), "packets missing or out of order")
        pcm_bytes = pcm.render(pattern, 0, n * PAYLOAD)
        for p in pkts:
            self.assertEqual(p.src[0], self.pair.A_IP)
            self.assertEqual(p.payload, pcm_bytes[p.seq * PAYLOAD:(p.seq + 1) * PAYLOAD], f"payload of packet {p.seq}")
        return pkts

    def stop(self, s, timeout=5):
        """SIGINT; the program must end normally, leaving no fake running."""
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(timeout), 0, s.stderr_text())
        self.assertEqual(s.messages()[-1], "stopped")
        self.tools.assert_no_children_left()


@unittest.skipIf(_skip_reason(), _skip_reason())
class StreamsToARegisteredPhone(WifiServeCase):
    def test_phone_gets_the_stream_at_the_port_it_announced(self):
        pattern = pcm.ramp()
        self.tools.parec(pattern)
        s = self.start_sender()
        i = self.wait_advertising(s)
        s.wait_for_line(exactly("WiFi-only mode"))

        audio = self.phone()
        # Sent from another socket: the audio port comes from inside the datagram,
        # not from its source port.
        netns.call_in(self.pair.b, lambda: peers.send_register(self.control, audio.port))
        j, _ = s.wait_for_line(exactly(streaming(self.pair.B_IP, audio.port)), start=i)
        self.assert_stream(audio, pattern, n=10)
        self.assertEqual(len(self.tools.calls("parec")), 1)

        self.stop(s)
        self.assertEqual(followed_by(s, j), [REARMED, "stopped"])


@unittest.skipIf(_skip_reason(), _skip_reason())
class IgnoredDatagrams(WifiServeCase):
    def setUp(self):
        super().setUp()
        self.pattern = pcm.ramp()
        self.tools.parec(self.pattern)

    def test_malformed_datagrams_are_dropped_without_a_word(self):
        s = self.start_sender()
        i = self.wait_advertising(s)
        decoy = self.phone()
        port = struct.pack(">H", decoy.port)
        malformed = [
            b"",
            b"OCR",  # shorter than the magic
            b"OCRG\x01\xc3",  # the magic, but no whole port
            b"OCAU\x01" + port + bytes(8),  # an audio packet
            b"XXXX\x01" + port,  # another magic
            b"OCRG\x01\x00\x00",  # port 0: nowhere to send the audio
        ]
        for data in malformed:
            decoy.sock.sendto(data, self.control)
        # Datagrams over the veth arrive in order: when this one is accepted, the
        # ones before it have all been read.
        real = self.phone()
        real.register_with(self.control)
        j, _ = s.wait_for_line(exactly(streaming(self.pair.B_IP, real.port)), start=i)
        self.assertEqual(followed_by(s, i, j), [], "a malformed datagram was logged")
        self.assert_stream(real, self.pattern)
        self.assertIsNone(decoy.recv_raw(0), "the sender answered a malformed datagram")
        self.stop(s)

    def test_register_from_a_foreign_address_is_ignored_and_logged_once(self):
        foreign_ip = "203.0.113.5"  # public, and in none of the sender's subnets
        self.ip(self.pair.b, "addr", "add", f"{foreign_ip}/32", "dev", self.pair.B_IF)
        self.ip(self.pair.a, "route", "add", f"{foreign_ip}/32", "dev", self.pair.A_IF)
        s = self.start_sender()
        i = self.wait_advertising(s)

        foreign = self.phone(foreign_ip)
        foreign.register_with(self.control)
        foreign.register_with(self.control)
        local = self.phone()
        local.register_with(self.control)

        ignoring = f"ignoring register from {foreign_ip}:{foreign.port}: not a local address"
        k, _ = s.wait_for_line(exactly(ignoring), start=i)
        j, _ = s.wait_for_line(exactly(streaming(self.pair.B_IP, local.port)), start=k)
        self.assertEqual(s.count(r"ignoring register from"), 1, s.stderr_text())
        self.assert_stream(local, self.pattern)
        self.assertIsNone(foreign.recv_raw(0), "the foreign address got datagrams")
        self.stop(s)

    def test_public_address_in_a_connected_subnet_is_accepted(self):
        self.ip(self.pair.a, "addr", "add", "198.51.100.1/24", "dev", self.pair.A_IF)
        self.ip(self.pair.b, "addr", "add", "198.51.100.2/24", "dev", self.pair.B_IF)
        s = self.start_sender()
        i = self.wait_advertising(s)
        audio = self.phone("198.51.100.2")
        audio.register_with(("198.51.100.1", PORT))
        s.wait_for_line(exactly(streaming("198.51.100.2", audio.port)), start=i)
        pkts = audio.recv_n(3, 10)
        self.assertEqual([p.seq for p in pkts], [0, 1, 2])
        self.assertEqual(s.count(r"ignoring register from"), 0)
        self.stop(s)


@unittest.skipIf(_skip_reason(), _skip_reason())
class ReArms(WifiServeCase):
    PACKETS = 250  # 5 s of capture: room for two announcement periods

    def test_second_phone_is_served_after_the_first_stream_ends(self):
        pattern = pcm.ramp()
        self.tools.parec(pattern, exit_after=self.PACKETS * PAYLOAD)
        mdns = netns.McastPeer(self.pair, self.pair.b, self.pair.B_IP)
        self.addCleanup(mdns.close)
        s = self.start_sender()
        a1 = self.wait_advertising(s)

        first = self.phone()
        first.register_with(self.control)
        s1, _ = s.wait_for_line(exactly(streaming(self.pair.B_IP, first.port)), start=a1)
        pkts = self.assert_stream(first, pattern, n=self.PACKETS, timeout=20)
        r1, _ = s.wait_for_line(exactly(REARMED), start=s1)
        a2 = self.wait_advertising(s, start=r1)

        # The advertiser lives only as long as its wait: silence while streaming,
        # announcements again once re-armed. The margins cover the delay between
        # an event and the moment this process saw it.
        lines = s.lines
        quiet_from, quiet_to = lines[s1].t + 0.5, pkts[-1].t - 0.5
        while True:
            d = mdns.recv(5)
            self.assertIsNotNone(d, "no announcement after re-arming")
            if d.src != self.pair.A_IP:
                continue
            self.assertFalse(quiet_from < d.t < quiet_to, f"announced {d.t - lines[s1].t:.2f} s into the stream")
            if d.t > lines[a2].t:
                self.assertIn(struct.pack(">HHH", 0, 0, PORT), d.data)
                break

        second = self.phone()
        second.register_with(self.control)
        s.wait_for_line(exactly(streaming(self.pair.B_IP, second.port)), start=a2)
        self.assert_stream(second, pattern)  # a new capture: numbering and PCM from the start
        self.assertIsNone(first.recv_raw(0), "the first phone still gets packets")
        self.assertEqual(len(self.tools.calls("parec")), 2)
        self.stop(s)


@unittest.skipIf(_skip_reason(), _skip_reason())
class Stopping(WifiServeCase):
    def test_sigint_while_waiting_ends_the_program_at_once(self):
        self.tools.parec()
        s = self.start_sender()
        i = self.wait_advertising(s)
        s.signal(signal.SIGINT)
        # The wait tests for cancellation at least once a second.
        self.assertEqual(s.wait(3), 0, s.stderr_text())
        self.assertEqual(followed_by(s, i), ["stopped"])
        self.assertEqual(self.tools.calls("parec"), [])

    def test_sigint_while_streaming_still_re_arms_then_stops(self):
        self.tools.parec(pcm.constant(1000))
        s = self.start_sender()
        i = self.wait_advertising(s)
        audio = self.phone()
        audio.register_with(self.control)
        j, _ = s.wait_for_line(exactly(streaming(self.pair.B_IP, audio.port)), start=i)
        self.assertIsNotNone(audio.recv(10))
        self.stop(s)  # the capture child is gone too
        self.assertEqual(followed_by(s, j), [REARMED, "stopped"])

    def hold_control_port(self):
        holder = netns.call_in(self.pair.a, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.addCleanup(holder.close)
        netns.call_in(self.pair.a, lambda: holder.bind(("0.0.0.0", PORT)))

    def test_control_port_in_use_with_nothing_else_to_serve_is_a_failure(self):
        self.hold_control_port()
        self.tools.parec()
        # Without adb the USB loop ends too: nothing is left to serve in either mode.
        for usb, mode in (("off", "WiFi-only mode"), ("auto", BOTH)):
            with self.subTest(usb=usb):
                s = self.start_sender(usb=usb)
                self.assertEqual(s.wait(10), 1, s.stderr_text())
                msgs = s.messages()
                self.assertEqual(msgs.count(PORT_TAKEN), 1, msgs)
                self.assertIn(mode, msgs)
                self.assertEqual(msgs[-1], "stopped")
                self.assertFalse([m for m in msgs if m.startswith("advertising")], msgs)
                self.assertEqual(self.tools.calls("parec"), [])

    def test_control_port_in_use_leaves_usb_serving_alone(self):
        self.hold_control_port()
        self.tools.parec()
        self.tools.adb(devices=[])
        s = self.start_sender(usb="auto")
        s.wait_for_line(exactly(PORT_TAKEN))
        # The USB loop goes on polling for a device after the WiFi path is gone.
        self.tools.wait_for_calls("adb", n=2, timeout=10)
        self.assertTrue(s.running(), s.stderr_text())
        self.stop(s)
        self.assertEqual(s.count(re.escape(PORT_TAKEN)), 1)


@unittest.skipIf(_skip_reason(), _skip_reason())
class StreamErrors(WifiServeCase):
    def test_failed_stream_says_why_once_a_minute(self):
        # No parec on PATH: every stream fails as it starts.
        s = self.start_sender()
        audio = self.phone()
        i = 0
        for n in range(3):
            i = self.wait_advertising(s, start=i)
            audio.register_with(self.control)
            j, _ = s.wait_for_line(exactly(streaming(self.pair.B_IP, audio.port)), start=i)
            i, _ = s.wait_for_line(exactly(REARMED), start=j)
            between = followed_by(s, j, i)
            if n == 0:
                self.assertEqual(len(between), 1, between)
                self.assertRegex(between[0], r"^WiFi: stream error: .*parec")
            else:
                self.assertEqual(between, [], f"round {n}: the same error again within a minute")
        self.stop(s)


@unittest.skipIf(_skip_reason(), _skip_reason())
class CaptureTriedAgain(WifiServeCase):
    """A capture that fails during a stream (the sound server restarts): the phone
    keeps its place, and the capture is tried again, one parec per try, after 1 s,
    then twice as long each time; the sound comes back without a new register."""

    RETRYING = re.compile(r"^WiFi: trying the capture again \(every 1s to 10s\); the phone at (\S+) keeps the "
                          r"stream$")

    def test_the_same_phone_gets_the_sound_again(self):
        self.tools.parec(pcm.ramp(), exit_after=20 * PAYLOAD, exit_status=1)
        s = self.start_sender()
        self.wait_advertising(s)
        audio = self.phone()
        audio.register_with(self.control)
        i, _ = s.wait_for_line(exactly(REARMED))
        self.tools.parec(fail_status=1, fail_message="Connection refused")  # the server is away
        while audio.recv(0.2) is not None:  # the first stream's packets
            pass
        tries = self.tools.wait_for_calls("parec", 4, timeout=15)
        self.tools.parec(pcm.ramp())  # and back
        s.wait_for_line(exactly(f"WiFi: sound is back; streaming to {self.pair.B_IP}:{audio.port} again"), 20, i)
        # The first capture, then tries after 1, 2 and 4 s: each its own parec.
        gaps = [b.t - a.t for a, b in zip(tries[1:], tries[2:])]
        self.assertGreaterEqual(tries[1].t - tries[0].t, 0.9, gaps)
        for gap, want in zip(gaps, (2, 4)):
            self.assertGreaterEqual(gap, want - 0.1, gaps)
            self.assertLess(gap, want + 1, gaps)
        self.assertIsNotNone(audio.recv(5), "no sound after the line")
        self.stop(s)
        self.assertEqual([m for m in s.messages() if self.RETRYING.match(m)],
                         [f"WiFi: trying the capture again (every 1s to 10s); the phone at "
                          f"{self.pair.B_IP}:{audio.port} keeps the stream"], s.stderr_text())
        self.assertEqual(s.count(re.escape(streaming(self.pair.B_IP, audio.port))), 1, s.stderr_text())
        self.assertEqual(s.count(re.escape(REARMED)), 2, s.stderr_text())

    def test_a_phone_that_asks_every_second_meanwhile_is_told_once(self):
        # The sound server is away for 20 s while the app registers every second:
        # the outage is said once, the tries say nothing, the advertiser is not
        # announced again, and the phone's registers start no stream of their own.
        self.tools.parec(pcm.ramp(), exit_after=20 * PAYLOAD, exit_status=1)
        s = self.start_sender()
        self.wait_advertising(s)
        audio = self.phone()
        audio.register_with(self.control)
        i, _ = s.wait_for_line(exactly(REARMED))
        self.tools.parec(fail_status=1, fail_message="Connection refused")
        end = time.monotonic() + 20
        while time.monotonic() < end:
            audio.register_with(self.control)
            while audio.recv(1.0) is not None:
                pass
        during = followed_by(s, i - 1)
        self.assertLessEqual(len(during), 10, during)
        self.assertLessEqual(len([m for m in during if m.startswith("advertising ")]), 1, during)
        self.assertEqual(s.count(re.escape(streaming(self.pair.B_IP, audio.port))), 1, s.stderr_text())
        self.tools.parec(pcm.ramp())
        j, _ = s.wait_for_line(exactly(f"WiFi: sound is back; streaming to {self.pair.B_IP}:{audio.port} again"),
                               15, i)
        self.assertIsNotNone(audio.recv(5), "no sound after the line")
        self.stop(s)

    def test_a_capture_that_never_starts_keeps_the_usual_lines(self):
        # No sound ever came: no outage, each register its own stream and lines,
        # the cause said at most once in ten seconds.
        self.tools.parec(fail_status=1, fail_message="Connection refused")
        s = self.start_sender()
        i = self.wait_advertising(s)
        audio = self.phone()
        for _ in range(10):
            audio.register_with(self.control)
            i, _ = s.wait_for_line(exactly(REARMED), 10, i + 1)
            i = self.wait_advertising(s, start=i)
            time.sleep(0.5)
        self.assertEqual(s.count(re.escape(streaming(self.pair.B_IP, audio.port))), 10, s.stderr_text())
        self.assertLessEqual(s.count(r"WiFi: stream error: "), 2, s.stderr_text())
        self.assertEqual(s.count(r"WiFi: trying the capture again"), 0, s.stderr_text())
        self.stop(s)

    def test_another_phone_gets_the_stream_after_the_first_claim(self):
        # The capture keeps failing: the first phone keeps its claim for the usual
        # 10 s, then another phone that registered meanwhile gets the stream.
        self.tools.parec(pcm.ramp(), exit_after=20 * PAYLOAD, exit_status=1)
        self.ip(self.pair.b, "addr", "add", "10.77.0.3/24", "dev", self.pair.B_IF)
        s = self.start_sender()
        self.wait_advertising(s)
        first = self.phone()
        first.register_with(self.control)
        i, _ = s.wait_for_line(exactly(REARMED))
        self.tools.parec(fail_status=1)
        t0 = time.monotonic()
        second = self.phone(host="10.77.0.3")
        j = None
        while j is None and time.monotonic() < t0 + 15:
            second.register_with(self.control)
            try:
                j, _ = s.wait_for_line(exactly(streaming("10.77.0.3", second.port)), 0.5, i)
            except AssertionError:
                pass
        self.assertIsNotNone(j, s.stderr_text())
        self.assertGreater(time.monotonic() - t0, 9, s.stderr_text())
        self.stop(s)


FAILING_RECVMSG = os.environ.get("ORVALCAST_FAILING_RECVMSG", "")
# A sanitized build wants its runtime first among the libraries; the shim is
# preloaded before it on purpose.
PRELOAD_ASAN_OPTIONS = "verify_asan_link_order=0"


@unittest.skipIf(_skip_reason() or not os.path.exists(FAILING_RECVMSG), "needs the namespaces and the read shim")
class ControlReadsThatKeepFailing(WifiServeCase):
    """A control port whose every read fails while a register waits in it: the wait
    pauses between tries instead of spinning, then the WiFi path ends saying why."""

    def test_no_spin_then_the_failure_is_said(self):
        self.tools.parec(pcm.ramp())
        self.tools.avahi_publish()
        args = ["-usb=off", "-port", str(PORT), "-name", NAME, "-follow-os-volume=false"]
        s = Sender(self, args, tools=self.tools, wrap=self.pair.argv(self.pair.a, []),
                   extra_env={"LD_PRELOAD": FAILING_RECVMSG, "ASAN_OPTIONS": PRELOAD_ASAN_OPTIONS})
        self.wait_advertising(s, backend="avahi")
        # The register stays in the socket: every poll says it is there, every read fails.
        netns.call_in(self.pair.b, lambda: peers.send_register(self.control, 40000))
        time.sleep(0.5)
        used = cpu_seconds(s.pid)
        time.sleep(3)
        self.assertLess(cpu_seconds(s.pid) - used, 0.3, "the registration wait spins on a failing read")
        s.wait_for_line(exactly("WiFi: read control port: read: cannot allocate memory — WiFi path disabled"), 20)
        self.assertEqual(s.wait(10), 1, s.stderr_text())


@unittest.skipIf(_skip_reason(), _skip_reason())
class ResponderWithoutAnAddress(unittest.TestCase):
    """A host with only loopback: the built-in responder has nothing to publish."""

    def test_says_why_and_registration_goes_on(self):
        host = netns.Netns(tag="orvt-wifi").up()
        self.addCleanup(host.close)
        tools = fakes.FakeTools(self, prefix=f"orvt-wifi-{os.getpid()}-")
        tools.pactl()
        tools.parec()
        s = Sender(self, ["-usb=off", "-port", str(PORT), "-name", NAME, "-follow-os-volume=false"], tools=tools,
                   wrap=host.argv())
        i, _ = s.wait_for_line(exactly(ADVERTISING.format(name=NAME, backend="builtin", port=PORT)))
        j, _ = s.wait_for_line(exactly("mDNS: builtin responder: no non-loopback IPv4 address found"), start=i)
        # A phone that knows the address still gets the stream.
        audio = netns.call_in(host.name, lambda: peers.UdpReceiver(self))
        audio.register_with(("127.0.0.1", PORT))
        s.wait_for_line(exactly(streaming("127.0.0.1", audio.port)), start=j)
        self.assertIsNotNone(audio.recv(10))
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(5), 0, s.stderr_text())
        tools.assert_no_children_left()


@unittest.skipIf(_skip_reason(), _skip_reason())
class ModeLines(WifiServeCase):
    """Every -usb value but on and off is auto; the WiFi loop serves either way."""

    def test_mode_lines_and_the_usb_loop(self):
        cases = [
            # -usb, adb on PATH, the lines expected once each
            ("off", True, ["WiFi-only mode"]),
            ("auto", False, [NO_ADB, BOTH]),
            ("", False, [NO_ADB, BOTH]),
            ("ON", False, [NO_ADB, BOTH]),
        ]
        for usb, with_adb, expected in cases:
            with self.subTest(usb=usb):
                self.tools = tools = self.fake_tools()
                tools.parec()
                if with_adb:
                    tools.adb(devices=[("R5CT1234", "device")])
                s = self.start_sender(usb=usb, tools=tools)
                i = self.wait_advertising(s)
                audio = self.phone()
                audio.register_with(self.control)
                s.wait_for_line(exactly(streaming(self.pair.B_IP, audio.port)), start=i)
                self.assertIsNotNone(audio.recv(10))
                self.stop(s)
                msgs = s.messages()
                for line in expected:
                    self.assertEqual(msgs.count(line), 1, f"{line!r} in {msgs}")
                others = {"WiFi-only mode", "USB-only mode", BOTH, NO_ADB} - set(expected)
                self.assertFalse([m for m in msgs if m in others], msgs)
                self.assertEqual(tools.calls("adb"), [])


@unittest.skipIf(_skip_reason(), _skip_reason())
class Advertising(WifiServeCase):
    def test_avahi_publish_gets_the_name_unchanged_and_the_log_quotes_it(self):
        plain = ["-s", "{name}", "_orvalcast._udp", str(PORT)]
        cases = [
            # -name, as the log line prints it, the publisher's arguments
            ("Desk", '"Desk"', plain),
            ("Living.Room", '"Living.Room"', plain),
            ('My "PC" \\ 2', '"My \\"PC\\" \\\\ 2"', plain),
            ("Büro", '"Büro"', plain),
            # Names that look like options come after "--", so the tool takes them as names.
            ("-x", '"-x"', ["-s", "--", "{name}", "_orvalcast._udp", str(PORT)]),
            ("--domain=evil.example", '"--domain=evil.example"', ["-s", "--", "{name}", "_orvalcast._udp", str(PORT)]),
        ]
        self.tools.parec()
        self.tools.avahi_publish()
        for name, quoted, argv in cases:
            with self.subTest(name=name):
                s = self.start_sender(name=name)
                line = f"advertising {quoted} via mDNS (avahi) on control port {PORT}; waiting for a phone…"
                s.wait_for_line(exactly(line))
                call = self.tools.wait_for_calls("avahi-publish", match=lambda a: name in a)[0]
                self.assertEqual(call.argv, [a.format(name=name) for a in argv])
                self.stop(s)  # the publisher is killed with the program

    def test_publisher_ends_with_its_wait(self):
        self.tools.parec()
        self.tools.avahi_publish()
        s = self.start_sender()
        i = self.wait_advertising(s, backend="avahi")
        publisher = self.tools.wait_for_calls("avahi-publish")[0]
        audio = self.phone()
        audio.register_with(self.control)
        s.wait_for_line(exactly(streaming(self.pair.B_IP, audio.port)), start=i)
        self.assertIsNotNone(audio.recv(10))
        self.assertTrue(_ended(publisher.pid, 5), "avahi-publish still runs while streaming")
        self.stop(s)

    def test_failing_publisher_hands_over_to_the_builtin_responder(self):
        self.tools.parec()
        self.tools.avahi_publish(fail=True)
        mdns = netns.McastPeer(self.pair, self.pair.b, self.pair.B_IP)
        self.addCleanup(mdns.close)
        s = self.start_sender()
        i = self.wait_advertising(s, backend="avahi")
        j, _ = s.wait_for_line(exactly(AVAHI_DOWN), start=i)
        k = self.wait_advertising(s, start=j, backend="builtin")
        self.assertEqual(followed_by(s, i, k), [AVAHI_DOWN])

        # An announcement, then a query more than a second later: what comes back at
        # once is the answer, well before the next announcement is due.
        tick = mdns.recv(5)
        self.assertIsNotNone(tick, "the built-in responder announces nothing")
        self.assertEqual(tick.src, self.pair.A_IP)
        self.assertIn(struct.pack(">HHH", 0, 0, PORT), tick.data)
        time.sleep(1.1)
        sent = time.monotonic()
        mdns.send(netns.mdns_query(netns.SERVICE_LABELS))
        answer = mdns.recv(2)
        self.assertIsNotNone(answer, "the query got no answer")
        self.assertLess(answer.t - sent, 0.5, "not an answer to the query")
        self.assertEqual(answer.data, tick.data)
        self.stop(s)

    def test_after_a_failure_the_next_waits_use_the_builtin_responder_at_once(self):
        # Each stream ends after 5 packets. The failure is said once, with the
        # responder's address; the three re-arms of the next minute use the built-in
        # responder at once and add nothing to the Part's own lines.
        self.tools.parec(exit_after=5 * PAYLOAD)
        self.tools.avahi_publish(fail=True)
        s = self.start_sender()
        i = self.wait_advertising(s, backend="avahi")
        i, _ = s.wait_for_line(exactly(AVAHI_DOWN), start=i)
        i = self.wait_advertising(s, start=i, backend="builtin")
        address = f"mDNS: builtin responder: advertising on {self.pair.A_IP}"
        i, _ = s.wait_for_line(exactly(address), start=i)
        for _ in range(3):
            audio = self.phone()
            audio.register_with(self.control)
            j, _ = s.wait_for_line(exactly(REARMED), start=i)
            k = self.wait_advertising(s, start=j, backend="builtin")
            self.assertEqual(followed_by(s, j, k), [], "nothing beside the re-arm's own lines")
            i = k
        time.sleep(0.5)  # a line the last re-arm would add comes meanwhile
        self.assertEqual([m for m in s.messages()[i + 1:] if m.startswith("mDNS:")], [], s.stderr_text())
        self.assertEqual(len(self.tools.calls("avahi-publish")), 1, "not tried again within the minute")
        self.assertEqual(s.count(re.escape(AVAHI_DOWN)), 1)
        self.assertEqual(s.count(re.escape(address)), 1)
        self.assertEqual(s.count(r"avahi-publish (failed \d+ s ago|still fails)"), 0)
        self.stop(s)

    def test_failing_publisher_does_not_stop_registration(self):
        self.tools.parec()
        self.tools.avahi_publish(fail=True)
        s = self.start_sender()
        i = self.wait_advertising(s, backend="avahi")
        self.tools.wait_for_calls("avahi-publish")
        audio = self.phone()
        audio.register_with(self.control)
        s.wait_for_line(exactly(streaming(self.pair.B_IP, audio.port)), start=i)
        self.assertIsNotNone(audio.recv(10))
        self.stop(s)


def _ended(pid, timeout):
    """True once pid has ended (or was reaped) within timeout seconds."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        if select.select([fd], [], [], timeout)[0]:
            return True
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    finally:
        os.close(fd)


def _resources(pid):
    """Threads, sockets, all descriptors and children of a running process."""
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = sockets = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        fds += 1
        sockets += target.startswith("socket:")
    children = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, ValueError):
            continue
        children += ppid == pid  # zombies too: a child never reaped is a leak
    return {"threads": threads, "sockets": sockets, "fds": fds, "children": children}


@unittest.skipIf(_skip_reason(), _skip_reason())
class NothingPilesUp(WifiServeCase):
    ROUNDS = 50

    def test_many_registrations_leave_no_threads_sockets_or_children(self):
        # One packet per capture, so each stream ends right away.
        self.tools.parec(pcm.constant(1000), realtime=False, exit_after=PAYLOAD)
        mdns = netns.McastPeer(self.pair, self.pair.b, self.pair.B_IP)
        self.addCleanup(mdns.close)
        s = self.start_sender()
        audio = self.phone()

        def back_in_wait(start):
            # The advertising line, then an announcement sent after it was read:
            # the wait's socket and its advertiser are both up.
            i = self.wait_advertising(s, start=start)
            self.assertEqual(os.readlink(f"/proc/{s.pid}/exe"), os.path.realpath(sender_path()),
                             "measuring another process")
            since = s.lines[i].t
            while True:
                d = mdns.recv(5)
                self.assertIsNotNone(d, "no announcement from the new wait")
                if d.src == self.pair.A_IP and d.t > since:
                    return i, _resources(s.pid)

        i = 0
        first = None
        for n in range(self.ROUNDS):
            i = self.wait_advertising(s, start=i)
            audio.register_with(self.control)
            i, _ = s.wait_for_line(exactly(streaming(self.pair.B_IP, audio.port)), start=i)
            p = audio.recv(10)
            self.assertIsNotNone(p, f"round {n}: no packet")
            self.assertEqual(p.seq, 0)
            i, _ = s.wait_for_line(exactly(REARMED), start=i)
            if n == 0:
                i, first = back_in_wait(i)
        _, last = back_in_wait(i)

        self.assertEqual(first["children"], 0, first)
        for key in first:
            self.assertLessEqual(last[key], first[key], f"{key} after {self.ROUNDS} rounds: {last} vs {first}")
        self.assertEqual(len(self.tools.calls("parec")), self.ROUNDS)
        self.stop(s, timeout=10)


if __name__ == "__main__":
    unittest.main()


@unittest.skipIf(_skip_reason(), _skip_reason())
class DeviceThatIsNoSource(WifiServeCase):
    """-device names something that is not a source now: the start line says so, and
    a sink's name gets its monitor as the hint. The sinks are asked for only then."""

    def test_the_start_line_and_its_hint(self):
        missing = ('capture device "{}" is not a source now (see `-list`); phones will get no audio until it '
                   "appears")
        cases = [
            # (-device, the sinks, the line expected; None: no line)
            ("nc_sink", "1\tnc_sink\tmodule-null-sink.c\ts16le 2ch 48000Hz\tIDLE\n",
             missing.format("nc_sink") + " (did you mean nc_sink.monitor?)"),
            ("headset", "1\tnc_sink\tmodule-null-sink.c\ts16le 2ch 48000Hz\tIDLE\n", missing.format("headset")),
            ("nc_sink.monitor", "1\tnc_sink\tmodule-null-sink.c\ts16le 2ch 48000Hz\tIDLE\n", None),
        ]
        for device, sinks, line in cases:
            with self.subTest(device=device):
                self.tools = tools = self.fake_tools()
                tools.pactl(default_sink="nc_sink")
                tools.answer("pactl", "list-short-sinks", out=sinks)
                tools.parec()
                s = Sender(self, ["-usb=off", "-port", str(PORT), "-name", NAME, "-device", device,
                                  "-follow-os-volume=false"],
                           tools=tools, wrap=self.pair.argv(self.pair.a, []))
                self.wait_advertising(s)
                self.stop(s)
                said = [m for m in s.messages() if "is not a source now" in m]
                self.assertEqual(said, [line] if line else [], s.stderr_text())
                asked = [c.argv for c in tools.calls("pactl") if c.argv[:1] == ["list"]]
                self.assertEqual(["list", "short", "sinks"] in asked, line is not None, asked)
