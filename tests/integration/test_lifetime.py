"""Every way the sender ends leaves no child and no adb forward behind.

The sender runs in a private network namespace with only lo, with the fake tools
on PATH: the OS-volume follower on (its `pactl subscribe` is the long-lived child
most easily forgotten), and, where a USB stream runs, the test's TCP listener
standing in for the forwarded port. Children are listed through /proc before the
end; the fake adb keeps the forwards it made until they are removed, as adb's
server does.
"""

import os
import select
import signal
import socket
import struct
import subprocess
import unittest

from orvaltest import fakes, netns, peers, sender_path, serving
from orvaltest.process import children, still_running, strip_stamp
from orvaltest.sender import Sender

SERIAL = "ORVTL1FE"
USB_PORT = 45711
CONTROL_PORT = 45712
TCP_PORT = 45713
FOLLOWING = r"following OS volume via pactl"
CONNECTED = serving.usb_streaming(SERIAL)
# What the sender is meant to leave running: nothing.
NOTHING = []


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


@unittest.skipIf(serving.skip_reason(), serving.skip_reason())
class LifetimeCase(unittest.TestCase):
    def setUp(self):
        self.ns = netns.Netns("orvt-life")
        self.addCleanup(self.ns.close)
        self.ns.up()
        self.fresh_tools()

    def fresh_tools(self):
        """New fakes with no recorded runs and no forwards (one set per case of a table)."""
        self.tools = fakes.FakeTools(self, prefix=f"orvt-life-{os.getpid()}-")
        self.tools.parec()
        self.tools.pactl()
        self.tools.pactl_events()  # `pactl subscribe` stays until killed
        self.tools.adb(devices=[(SERIAL, "device")])

    def start(self, *args, **kw):
        return Sender(self, ["-port", str(CONTROL_PORT), "-usb-port", str(USB_PORT), "-os-volume-poll", "50ms",
                             *args], tools=self.tools, wrap=self.ns.argv(), **kw)

    def listen(self, port=USB_PORT):
        with self.ns.inside():
            return peers.TcpReceiver(self, port=port)

    def usb_streaming(self, **kw):
        """A sender in USB-only mode streaming through the fake forward, its
        follower watching; returns it and its children then."""
        rx = self.listen()
        s = self.start("-usb=on", **kw)
        self.assertTrue(rx.accept(20), s.stderr_text())
        s.wait_for_line(CONNECTED)
        self.assertIsNotNone(rx.recv(10))
        self.tools.wait_for_calls("pactl", match=lambda argv: argv == ["subscribe"])
        self.assertEqual(self.tools.forwards(), [f"{SERIAL} tcp:{USB_PORT} tcp:{USB_PORT}"])
        kids = children(s.pid)
        # parec, `pactl subscribe` and perhaps `adb track-devices`.
        self.assertGreaterEqual(len(kids), 2, self.tools.alive())
        return s, rx, kids

    def assert_left_nothing(self, kids, timeout=5):
        self.assertEqual(still_running(kids, timeout), NOTHING, "the sender's children outlived it")
        self.tools.assert_no_children_left(timeout)
        self.assertEqual(self.tools.forwards(), NOTHING, "a forward outlived the sender")


class EveryWayOut(LifetimeCase):
    def test_sighup_stops_like_sigterm(self):
        s, _, kids = self.usb_streaming()
        s.signal(signal.SIGHUP)
        self.assertEqual(s.wait(15), 0, s.stderr_text())
        self.assertEqual(s.messages()[-1], "stopped")
        self.assert_left_nothing(kids)

    def test_fatal_errors_end_every_thread_first(self):
        # (case, arguments, what the fatal line begins with). The unknown device is
        # tried a few times: the follower's watch may or may not have started by then.
        cases = [("tcp peer resets", ["-tcp-addr", f"127.0.0.1:{TCP_PORT}"], "tcp stream: usb send: ")]
        cases += [(f"unknown device, run {i}", ["-addr", "127.0.0.1:50040", "-device", "nosuch.monitor"], "stream: ")
                  for i in range(3)]
        for case, args, prefix in cases:
            with self.subTest(case):
                self.fresh_tools()
                if case == "tcp peer resets":
                    rx = self.listen(TCP_PORT)
                    s = self.start(*args)
                    self.assertTrue(rx.accept(10), s.stderr_text())
                    s.wait_for_line(FOLLOWING)
                    self.tools.wait_for_calls("pactl", match=lambda argv: argv == ["subscribe"])
                    kids = children(s.pid)
                    rx.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    rx.close()  # a reset
                else:
                    self.tools.parec(fail_status=1, fail_message="Stream error: No such entity")
                    s = self.start(*args)
                    kids = children(s.pid)
                self.assertEqual(s.wait(15), 1, s.stderr_text())
                last = s.messages()[-1]
                self.assertTrue(last.startswith(prefix), s.stderr_text())
                self.assertNotIn("stopped", s.messages())
                self.assert_left_nothing(kids)

    def test_usb_on_without_adb_ends_the_follower_too(self):
        self.tools.remove("adb")
        s = self.start("-usb=on")
        self.assertEqual(s.wait(15), 1, s.stderr_text())
        self.assertEqual(s.messages()[-1], "-usb=on but `adb` not found on PATH")
        self.assertNotIn("stopped", s.messages())
        self.tools.assert_no_children_left()

    def test_broken_stderr_ends_the_run(self):
        # As `orvalcast-sender 2>&1 | head -1`: the reader takes a line and goes.
        # (case, when the reader goes)
        for case in ("after the first line", "during a stream"):
            with self.subTest(case):
                self.fresh_tools()
                rx = self.listen()
                p = subprocess.Popen(self.ns.argv([sender_path(), "-usb=on", "-usb-port", str(USB_PORT)]),
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=self.tools.env(), cwd=self.tools.dir)
                self.addCleanup(self._end, p)
                first = self._line(p.stderr, 10)
                self.assertRegex(strip_stamp(first), r"^capturing from ")
                kids = []
                if case == "during a stream":
                    self.assertTrue(rx.accept(20))
                    self.assertIsNotNone(rx.recv(10))
                    self.tools.wait_for_calls("pactl", match=lambda argv: argv == ["subscribe"])
                    kids = children(p.pid)
                p.stderr.close()
                try:
                    p.stdin.write(b"+\n")  # a line to log, which finds no reader
                    p.stdin.flush()
                except BrokenPipeError:
                    pass  # it found one already, and has ended
                self.assertEqual(p.wait(15), 141)
                self.assert_left_nothing(kids)
                rx.close()

    def _line(self, f, timeout):
        r, _, _ = select.select([f], [], [], timeout)
        self.assertTrue(r, "no line on standard error")
        return f.readline().decode().rstrip("\n")

    @staticmethod
    def _end(p):
        if p.poll() is None:
            p.kill()
        p.wait(10)
        if p.stdin:
            try:
                p.stdin.close()
            except BrokenPipeError:
                pass

    def test_kill_9_takes_every_child_along(self):
        s, _, kids = self.usb_streaming()
        s.signal(signal.SIGKILL)
        self.assertEqual(s.wait(5), -signal.SIGKILL)
        self.assertEqual(still_running(kids, 1), NOTHING, "children outlived a sender killed with SIGKILL")
        self.tools.assert_no_children_left(1)


class OneShotRunsAreBounded(LifetimeCase):
    def test_adb_devices_that_never_stops_printing(self):
        self.tools.answer("adb", "devices", flood=f"{SERIAL}\toffline")
        s = self.start("-usb=on", "-follow-os-volume=false")
        calls = self.tools.wait_for_calls("adb", 2, timeout=20, match=serving.is_devices)
        before = rss_kib(s.pid)
        self.tools.wait_for_calls("adb", len(calls) + 3, timeout=20, match=serving.is_devices)
        after = rss_kib(s.pid)
        self.assertLess(after - before, 4096, f"RSS grew from {before} to {after} KiB")
        self.assertLess(after, 64 * 1024)
        self.assertEqual(s.count(r"USB: adb devices: more than 64 KiB of output; killed$"), 1, s.stderr_text())
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(10), 0, s.stderr_text())
        self.tools.assert_no_children_left()

    def test_hung_adb_devices_is_killed_and_the_loop_goes_on(self):
        self.tools.answer("adb", "devices", block=True)
        s = self.start("-usb=on", "-follow-os-volume=false")
        first = self.tools.wait_for_calls("adb", match=serving.is_devices)[0]
        s.wait_for_line(r"USB: adb devices: no answer within 5s; killed$", timeout=15)
        self.assertTrue(first.wait_ended(2), "the hung adb still runs")
        # The next pass asks again, and says nothing new.
        self.tools.wait_for_calls("adb", 2, timeout=15, match=serving.is_devices)
        self.tools.answer("adb", "devices", out=f"List of devices attached\n{SERIAL}\tdevice\n")
        rx = self.listen()
        self.assertTrue(rx.accept(30), s.stderr_text())
        s.wait_for_line(CONNECTED)
        self.assertEqual(s.count(r"no answer within"), 1, s.stderr_text())
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(15), 0, s.stderr_text())
        self.tools.assert_no_children_left()
        self.assertEqual(self.tools.forwards(), NOTHING)


if __name__ == "__main__":
    unittest.main()


class ChildrenByProc(unittest.TestCase):
    """The /proc helpers the tests above count children with: a process that ends
    while it is looked at counts as ended, never as an error of the test."""

    def test_a_process_that_ends_while_it_is_read(self):
        from unittest import mock
        from orvaltest import process

        class Gone:
            """A stat file whose process ended after the open: the read fails."""
            def __init__(self, error):
                self.error = error

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                return False

            def read(self):
                raise self.error

        ended = subprocess.Popen(["/bin/true"])
        ended.wait()
        me = os.getpid()
        cases = [
            # (what, how the stat file is read, the pid, the start time wanted: None = ended)
            ("reaped before the open", None, ended.pid, None),
            ("ended between open and read", ProcessLookupError(3, "No such process"), me, None),
            ("its folder gone between open and read", FileNotFoundError(2, "gone"), me, None),
        ]
        for what, error, pid, want in cases:
            with self.subTest(what):
                if error is None:
                    self.assertEqual(process._starttime(pid), want)
                    continue
                with mock.patch.object(process, "open", create=True, return_value=Gone(error)):
                    self.assertEqual(process._starttime(pid), want)
                    self.assertEqual(process.still_running([(pid, "1")], timeout=0), [])
        self.assertIsNotNone(process._starttime(me), "a live process has a start time")
