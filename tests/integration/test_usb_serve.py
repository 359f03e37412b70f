"""The USB loop of serve mode against a fake adb on PATH.

The test's own TCP listener stands in for the port that adb would forward, and
the sender runs in a private network namespace with only lo (the default mode
also advertises over mDNS; -usb=on does not, but its ports stay private too).
Times of the fake adb runs are wall-clock stamps taken by the fakes themselves;
log lines are stamped on arrival with the monotonic clock and converted.
"""

import os
import re
import select
import signal
import socket
import struct
import threading
import time
import unittest

from orvaltest import fakes, netns, pcm, peers, serving
from orvaltest.sender import Sender
from orvaltest.serving import STOPPED, USB_REARMED as REARMED, is_devices, is_forward, is_remove

SERIAL = "ORVT7A11C0DE"
USB_PORT = 45701
CONTROL_PORT = 45702
FRAMES = 960
PAYLOAD = FRAMES * pcm.FRAME
PATTERN = pcm.ramp()

CONNECTED = serving.usb_streaming(SERIAL)


@unittest.skipIf(serving.skip_reason(), serving.skip_reason())
class UsbServeCase(unittest.TestCase):
    def setUp(self):
        self.ns = netns.Netns("orvt-usb")
        self.addCleanup(self.ns.close)
        self.ns.up()
        self.fresh_tools()
        # Wall clock of a monotonic stamp, to set log lines beside the fakes' stamps.
        self.wall_offset = time.time() - time.monotonic()

    def fresh_tools(self):
        """New fakes with no recorded runs (one set per case of a table)."""
        self.tools = fakes.FakeTools(self, prefix=f"orvt-usb-{os.getpid()}-")
        self.tools.parec(PATTERN)
        self.tools.pactl()

    def wall(self, proc, index):
        return proc.lines[index].t + self.wall_offset

    def listen(self):
        with self.ns.inside():
            return peers.TcpReceiver(self, port=USB_PORT)

    def start(self, *args):
        return Sender(self, ["-usb-port", str(USB_PORT), "-port", str(CONTROL_PORT), "-follow-os-volume=false",
                             "-frames", str(FRAMES), *args], tools=self.tools, wrap=self.ns.argv())

    def adb_calls(self):
        """The fake adb's runs but for its watch (track-devices, which this fake lacks)
        and the look for a killed sender's forward at start."""
        return [c for c in self.tools.calls("adb")
                if not serving.is_track(c.argv) and not serving.is_list_forwards(c.argv)]

    def usb_lines(self, proc):
        return serving.usb_lines(proc)

    def assert_forwards_removed(self, calls=None):
        """Every forward the fake adb made was removed before the next one, and none is left."""
        calls = self.adb_calls() if calls is None else calls
        made = 0
        for c in calls:
            if is_forward(c.argv):
                self.assertEqual(made, 0, f"a forward was made again before its removal: {calls}")
                made += 1
            elif is_remove(c.argv):
                self.assertEqual(c.argv, ["-s", SERIAL, "forward", "--remove", f"tcp:{USB_PORT}"])
                made = 0
        self.assertEqual(made, 0, f"a forward is left: {calls}")

    def stop(self, proc, within=10):
        proc.signal(signal.SIGINT)
        self.assertEqual(proc.wait(within), 0, proc.stderr_text())
        self.tools.assert_no_children_left()


class StreamThroughTheForward(UsbServeCase):
    def start_streaming(self, *, devices=((SERIAL, "device"),), remove_delay=None):
        self.tools.adb(devices=list(devices))
        if remove_delay is not None:
            self.tools.answer("adb", "forward-remove", delay=remove_delay)
        rx = self.listen()
        s = self.start("-usb=on")
        self.assertTrue(rx.accept(20), s.stderr_text())
        s.wait_for_line(CONNECTED)
        return s, rx

    def test_packets_arrive_framed_in_order(self):
        # The first ready device in adb's list is the one used.
        s, rx = self.start_streaming(devices=[("emulator-5554", "offline"), (SERIAL, "device"), ("ORVT2", "device")])
        head = rx.recv_raw(10, 10)
        self.assertEqual(head, struct.pack(">H", 8 + PAYLOAD) + b"OCAU" + bytes(4))
        self.assertEqual(head[:2], b"\x0f\x08")
        self.assertEqual(rx.recv_raw(PAYLOAD, 10), pcm.render(PATTERN, 0, PAYLOAD))
        for seq in range(1, 26):
            p = rx.recv(10)
            self.assertIsNotNone(p, f"stream ended before packet {seq}")
            self.assertEqual(p.seq, seq)
            self.assertEqual(p.payload, pcm.render(PATTERN, seq * PAYLOAD, PAYLOAD), f"payload of packet {seq}")

        port = f"tcp:{USB_PORT}"
        self.assertEqual([c.argv for c in self.adb_calls()],
                         [["devices"], ["-s", SERIAL, "forward", port, port]])
        self.assertIn("USB-only mode", s.messages())
        self.stop(s)

    def test_peer_closing_removes_the_forward_then_probes_again(self):
        s, rx = self.start_streaming(remove_delay=0.5)
        self.assertIsNotNone(rx.recv(10))
        rx.conn.close()

        i, _ = s.wait_for_line(REARMED)
        removes = self.tools.wait_for_calls("adb", match=is_remove)
        self.assertEqual(removes[0].argv, ["-s", SERIAL, "forward", "--remove", f"tcp:{USB_PORT}"])
        # The removal (0.5 s here) is waited for before the line.
        self.assertGreaterEqual(self.wall(s, i), removes[0].t + 0.45)

        # Half a second later a new pass starts with a device query, and streams again.
        probes = self.tools.wait_for_calls("adb", 2, match=is_devices)
        gap = probes[1].t - self.wall(s, i)
        self.assertGreaterEqual(gap, 0.4)
        self.assertLess(gap, 1.5)
        self.assertTrue(rx.accept(20), s.stderr_text())
        s.wait_for_line(CONNECTED, start=i)
        self.assertEqual(rx.recv(10).seq, 0)
        self.assertEqual(len(self.adb_calls()), 5, self.adb_calls())  # devices, forward, remove, devices, forward
        self.stop(s)

    def test_sigint_during_a_stream_still_removes_the_forward(self):
        s, rx = self.start_streaming(remove_delay=0.3)
        self.assertIsNotNone(rx.recv(10))
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(10), 0, s.stderr_text())

        removes = self.adb_calls()[2:]
        self.assertEqual([c.argv for c in removes], [["-s", SERIAL, "forward", "--remove", f"tcp:{USB_PORT}"]])
        msgs = s.messages()
        self.assertEqual(msgs[-2:], ["USB: stream ended; re-armed", "stopped"])
        stopped = len(msgs) - 1
        self.assertGreaterEqual(self.wall(s, stopped), removes[0].t + 0.25)
        self.assertTrue(rx.wait_closed(5))
        self.tools.assert_no_children_left()


class WaitsBetweenPasses(UsbServeCase):
    def test_retries_after_each_failure_saying_why_once(self):
        # (case, adb devices, forward status, the run that precedes the wait, wait in s,
        # the one USB line). Nothing listens on the forwarded port, so a connection is
        # refused at once; a forward that was made is removed before the wait.
        cases = [
            ("no ready device", [(SERIAL, "unauthorized")], 0, is_devices, 2.0,
             f'USB: device {SERIAL} is unauthorized — unlock the phone and accept "Allow USB debugging"'),
            ("forward fails", [(SERIAL, "device")], 1, is_forward, 2.0,
             f"USB: device {SERIAL}: adb forward failed: exit status 1: "
             "adb: error: cannot bind listener: Address already in use"),
            ("connection refused", [(SERIAL, "device")], 0, is_remove, 1.5,
             f"USB: device {SERIAL}: dial tcp 127.0.0.1:{USB_PORT}: connect: connection refused"),
        ]
        for name, devices, forward_status, before, wait, line in cases:
            with self.subTest(name):
                self.fresh_tools()
                self.tools.adb(devices=devices, forward_status=forward_status,
                               forward_err="adb: error: cannot bind listener: Address already in use")
                s = self.start("-usb=on")
                self.tools.wait_for_calls("adb", 4, timeout=30, match=is_devices)
                calls = self.adb_calls()
                gaps = []
                for prev, nxt in zip(calls, calls[1:]):
                    if before(prev.argv) and is_devices(nxt.argv):
                        gaps.append(nxt.t - prev.t)
                self.assertGreaterEqual(len(gaps), 3, calls)
                self.assertGreaterEqual(min(gaps), wait - 0.1, gaps)
                self.assertLess(min(gaps), wait + 0.45, gaps)
                self.assertEqual(self.usb_lines(s), [line])
                if forward_status != 0:
                    self.assertEqual([c for c in calls if is_remove(c.argv)], [])
                if before is is_devices:
                    self.assertEqual([c for c in calls if is_forward(c.argv)], [])
                self.stop(s)
                if forward_status == 0:
                    self.assert_forwards_removed()

    def test_outside_text_is_one_log_line(self):
        # (case, adb devices, forward's standard error, the one USB line): adb's
        # lines joined with " / ", a serial's terminal controls escaped.
        evil = "X\x1b]0;PWNED\x07\x1b[31mRED"
        cases = [
            ("forward error after adb's own start lines", [(SERIAL, "device")],
             "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
             "  error: cannot bind listener\n",
             f"USB: device {SERIAL}: adb forward failed: exit status 1: * daemon not running; starting now at "
             "tcp:5037 / * daemon started successfully / error: cannot bind listener"),
            # A cable pulled before adb's list shows it: adb's words become the advice
            # for a device listed offline.
            ("forward finds the device offline", [(SERIAL, "device")], "adb: error: device offline\n",
             f"USB: device {SERIAL} is offline — replug the cable or restart adb (adb kill-server)"),
            ("a serial with terminal controls", [(evil, "unauthorized")], None,
             "USB: device X\\x1b]0;PWNED\\x07\\x1b[31mRED is unauthorized — unlock the phone and accept "
             '"Allow USB debugging"'),
        ]
        for name, devices, forward_err, line in cases:
            with self.subTest(name):
                self.fresh_tools()
                self.tools.adb(devices=devices, forward_status=1, forward_err=forward_err)
                s = self.start("-usb=on")
                self.tools.wait_for_calls("adb", 2, timeout=30, match=is_devices)
                self.stop(s)
                self.assertEqual(self.usb_lines(s), [line])
                for l in s.lines:
                    self.assertRegex(l.text, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S", "one dated line per event")
                    self.assertNotIn("\x1b", l.text)

    def test_an_adb_without_track_devices_is_polled_every_2_s(self):
        self.tools.adb(devices=[])
        s = self.start("-usb=on")
        polls = self.tools.wait_for_calls("adb", 5, timeout=30, match=is_devices)
        gaps = [b.t - a.t for a, b in zip(polls, polls[1:])]
        self.assertGreaterEqual(min(gaps), 1.9, gaps)
        self.assertLess(max(gaps), 2.45, gaps)
        self.stop(s)
        # The watch was tried first, then again less and less often; said once.
        tries = [c.t for c in self.tools.calls("adb") if serving.is_track(c.argv)]
        self.assertGreaterEqual(len(tries), 3, tries)
        self.assertLessEqual(tries[0], polls[0].t)
        # Tries come at the start of a pass, so 1 s and 2 s of back-off both read as
        # one 2 s poll; the spacing never shrinks.
        waits = [b - a for a, b in zip(tries, tries[1:])]
        self.assertGreaterEqual(min(waits), 0.9, waits)
        for a, b in zip(waits, waits[1:]):
            self.assertGreater(b, a - 0.3, waits)
        self.assertEqual(s.count(serving.WATCH_FALLBACK), 1, s.stderr_text())
        self.assertEqual(self.usb_lines(s), [])

    def test_sigint_during_a_wait_or_an_adb_run_stops_at_once(self):
        # (case, adb devices, `adb devices` never ends, the run whose end starts the wait)
        cases = [
            ("waiting after no device", [], False, "devices"),
            ("waiting after a refused connection", [(SERIAL, "device")], False, "remove"),
            ("adb devices running", [], True, None),
        ]
        for name, devices, blocks, settled_after in cases:
            with self.subTest(name):
                self.fresh_tools()
                self.tools.adb(devices=devices)
                if blocks:
                    self.tools.answer("adb", "devices", block=True)
                s = self.start("-usb=on")
                if settled_after == "remove":
                    run = self.tools.wait_for_calls("adb", match=is_remove)[-1]
                else:
                    run = self.tools.wait_for_calls("adb", match=is_devices)[-1]
                if settled_after:
                    self.assertTrue(run.wait_ended(10), f"{run} still running")
                sent = time.monotonic()
                s.signal(signal.SIGINT)
                i, _ = s.wait_for_line(STOPPED, timeout=10)
                self.assertLess(s.lines[i].t - sent, 1.0, s.stderr_text())
                self.assertEqual(s.wait(10), 0)
                self.tools.assert_no_children_left()


class Slammer(threading.Thread):
    """Listens on the forwarded port and closes every connection at once, as adb does
    when nothing listens on the phone."""

    def __init__(self, test, ns):
        super().__init__(daemon=True)
        with ns.inside():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", USB_PORT))
        self.sock.listen(8)
        self.accepted = 0
        self._stop_r, self._stop_w = os.pipe()
        self.start()
        test.addCleanup(self.stop)

    def run(self):
        while True:
            r, _, _ = select.select([self.sock, self._stop_r], [], [])
            if self._stop_r in r:
                return
            conn, _ = self.sock.accept()
            conn.close()
            self.accepted += 1

    def stop(self):
        if self._stop_w >= 0:
            os.write(self._stop_w, b"x")
            self.join(10)
            for fd in (self._stop_r, self._stop_w):
                os.close(fd)
            self._stop_w = -1
            self.sock.close()


class SaysWhy(UsbServeCase):
    NO_PERMISSIONS = ("no permissions (user in plugdev group; are your udev rules wrong?); "
                      "see [http://developer.android.com/tools/device.html]")

    def wait_devices_runs(self, n):
        self.tools.wait_for_calls("adb", n, timeout=30, match=is_devices)

    def test_states_say_one_line_per_change_then_the_accepted_device_streams(self):
        self.tools.adb(devices=[(SERIAL, "unauthorized")])
        rx = self.listen()
        s = self.start("-usb=on")
        self.wait_devices_runs(3)
        self.tools.set_devices([(SERIAL, "offline"), ("ORVT2", self.NO_PERMISSIONS)])
        self.wait_devices_runs(len(self.adb_calls()) + 2)
        # The phone's prompt is accepted.
        self.tools.set_devices([(SERIAL, "device"), ("ORVT2", self.NO_PERMISSIONS)])
        self.assertTrue(rx.accept(20), s.stderr_text())
        s.wait_for_line(CONNECTED)
        self.assertEqual(rx.recv(10).seq, 0)
        self.assertEqual(self.usb_lines(s), [
            f'USB: device {SERIAL} is unauthorized — unlock the phone and accept "Allow USB debugging"',
            f"USB: device {SERIAL} is offline — replug the cable or restart adb (adb kill-server)",
            "USB: device ORVT2 has no permissions — add a udev rule for it (see the README), then replug",
            f"USB: device {SERIAL} connected — streaming (TCP over adb forward)",
        ])
        self.stop(s)

    def test_two_ready_devices_say_once_which_is_used(self):
        self.tools.adb(devices=[(SERIAL, "device"), ("ORVT2", "device")])
        s = self.start("-usb=on")
        self.wait_devices_runs(3)
        self.stop(s)
        self.assertEqual(self.usb_lines(s)[0], f"USB: 2 devices are ready ({SERIAL}, ORVT2); using {SERIAL}")
        self.assertEqual(s.count(r"devices are ready"), 1)

    def test_a_connection_closed_at_once_is_no_stream(self):
        # The forward works, the phone's app does not listen: adb accepts and closes.
        self.tools.adb(devices=[(SERIAL, "device")])
        slammer = Slammer(self, self.ns)
        s = self.start("-usb=on")
        self.wait_devices_runs(4)
        self.stop(s)
        self.assertGreaterEqual(slammer.accepted, 3)
        self.assertEqual(self.usb_lines(s), [
            f"USB: device {SERIAL}: the connection through the forward closed at once — "
            f"open the app on the phone (it listens on port {USB_PORT})"])
        self.assertEqual(self.tools.calls("parec"), [])
        self.assert_forwards_removed()

    def test_the_hint_again_after_a_stream_and_a_line_when_the_device_leaves(self):
        hint = (f"USB: device {SERIAL}: the connection through the forward closed at once — "
                f"open the app on the phone (it listens on port {USB_PORT})")
        left = f"USB: device {SERIAL} left adb's list — unplugged, or adb restarted"
        self.tools.adb(devices=[(SERIAL, "device")])
        slammer = Slammer(self, self.ns)
        s = self.start("-usb=on")
        # (what the phone does, the line it gives): each step after the one before.
        i = 0
        for step, line in [("app closed", hint), ("app open, then closed", hint), ("unplugged", left)]:
            with self.subTest(step):
                if step == "app open, then closed":
                    slammer.stop()
                    rx = self.listen()
                    self.assertTrue(rx.accept(20), s.stderr_text())
                    self.assertIsNotNone(rx.recv(10))
                    rx.close()
                    i, _ = s.wait_for_line(REARMED, start=i)
                    slammer = Slammer(self, self.ns)
                elif step == "unplugged":
                    self.tools.set_devices([])
                i, _ = s.wait_for_line(re.escape(line) + "$", start=i, timeout=15)
                i += 1
        # Still plugged in and closed before it left: said once each time, no more.
        self.assertEqual(s.count(re.escape(hint)), 2, s.stderr_text())
        self.assertEqual(s.count(re.escape(left)), 1, s.stderr_text())
        self.stop(s)

    def test_a_stream_that_fails_says_why_before_rearming(self):
        self.tools.adb(devices=[(SERIAL, "device")])
        rx = self.listen()
        s = self.start("-usb=on")
        self.assertTrue(rx.accept(20), s.stderr_text())
        s.wait_for_line(CONNECTED)
        self.assertIsNotNone(rx.recv(10))
        # The phone resets the connection: the next send fails.
        rx.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        rx.conn.close()
        i, _ = s.wait_for_line(REARMED)
        self.assertRegex(s.lines[i - 1].message, r"^USB: stream error: \S.*")
        self.stop(s)
        self.assert_forwards_removed()

    def test_no_forward_is_left_on_any_way_out(self):
        # (case, how the pass ends before SIGINT)
        for case in ("stream ended by the phone", "sigint during a stream", "sigint while adb forward runs"):
            with self.subTest(case):
                self.fresh_tools()
                self.tools.adb(devices=[(SERIAL, "device")])
                if case == "sigint while adb forward runs":
                    self.tools.answer("adb", "forward", block=True)
                    s = self.start("-usb=on")
                    self.tools.wait_for_calls("adb", match=is_forward)
                else:
                    rx = self.listen()
                    s = self.start("-usb=on")
                    self.assertTrue(rx.accept(20), s.stderr_text())
                    s.wait_for_line(CONNECTED)
                    self.assertIsNotNone(rx.recv(10))
                    if case == "stream ended by the phone":
                        rx.close()
                        s.wait_for_line(REARMED)
                self.stop(s)
                self.assert_forwards_removed()
                self.assertTrue(any(is_remove(c.argv) for c in self.adb_calls()))


class ModesAndAMissingAdb(UsbServeCase):
    def register_phone(self, s):
        """A phone on lo registers over WiFi; returns it once the WiFi stream runs."""
        with self.ns.inside():
            phone = peers.UdpReceiver(self)
        s.wait_for_line(serving.ADVERTISING, timeout=15)
        phone.register_with(("127.0.0.1", CONTROL_PORT))
        s.wait_for_line(serving.wifi_streaming(phone.port))
        got = phone.recv_n(5, 10)
        self.assertEqual([p.seq for p in got], [0, 1, 2, 3, 4])
        self.assertEqual(got[0].payload, pcm.render(PATTERN, 0, PAYLOAD))
        return phone

    def test_usb_on_without_adb_is_fatal(self):
        s = self.start("-usb=on")
        self.assertEqual(s.wait(10), 1, s.stderr_text())
        msgs = s.messages()
        self.assertIn("-usb=on but `adb` not found on PATH", msgs)
        self.assertNotIn("stopped", msgs)
        self.assertEqual(self.tools.calls("parec"), [])

    def test_other_modes_without_adb_serve_wifi_alone(self):
        # Only "on" and "off", exactly, are modes of their own.
        for args in ([], ["-usb=auto"], ["-usb=ON"], ["-usb="]):
            with self.subTest(args=args):
                self.fresh_tools()
                s = self.start(*args)
                s.wait_for_line(r"USB: adb not found; USB path disabled$")
                s.wait_for_line(r"listening on both WiFi and USB — first phone to connect wins$")
                self.register_phone(s)
                self.stop(s)
                self.assertEqual(s.count(r"USB: adb not found; USB path disabled$"), 1)
                self.assertEqual(self.usb_lines(s), ["USB: adb not found; USB path disabled"])

    def test_usb_off_never_runs_adb(self):
        self.tools.adb(devices=[(SERIAL, "device")])
        rx = self.listen()
        s = self.start("-usb=off")
        s.wait_for_line(r"WiFi-only mode$")
        self.register_phone(s)
        self.stop(s)
        self.assertEqual(self.tools.calls("adb"), [])
        self.assertFalse(rx.accept(0))
        self.assertEqual(self.usb_lines(s), [])
