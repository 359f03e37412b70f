"""Several phones at once (-phones 2), with the built program.

The sender serves in one private network namespace; the phones are addresses on
the veth of the other. parec, pactl and avahi-publish are fakes; the fake parec
counts its runs, so one capture for all phones shows.
"""

import os
import re
import signal
import subprocess
import time
import unittest

from orvaltest import fakes, netns, pcm, peers, sender_path, serving
from orvaltest.process import LOG_STAMP, exactly
from orvaltest.sender import Sender

PORT = 47125  # the control port
PAYLOAD = 960 * pcm.FRAME
PHONE_A = "10.77.0.3"
PHONE_B = "10.77.0.4"
SERIAL = "ORVT5EAC0DE"
USB_PORT = 45711


def _skip_reason():
    return netns.unavailable() or (None if os.access(sender_path(), os.X_OK) else "ORVALCAST_SENDER is not set")


def streaming(phone):
    return f"WiFi: phone registered at {phone.host}:{phone.port} — streaming (UDP)"


def begins(text):
    """A pattern for a log line that begins with text."""
    return LOG_STAMP.pattern + re.escape(text)


def full(ip, n=2):
    return f"WiFi: {ip} asked to listen, but {n} phones already do (-phones {n})"


@unittest.skipIf(_skip_reason(), _skip_reason())
class SeveralPhones(unittest.TestCase):
    def setUp(self):
        self.tools = fakes.FakeTools(self, prefix=f"orvt-phones-{os.getpid()}-")
        self.tools.pactl()
        self.pattern = pcm.ramp()
        self.pair = netns.NetnsPair(tag="orvt-phones")
        self.addCleanup(self.pair.close)
        self.pair.up()
        for ip in (PHONE_A, PHONE_B):
            self.ip_b("addr", "add", f"{ip}/24", "dev", self.pair.B_IF)
        self.control = (self.pair.A_IP, PORT)

    def serve(self, phones=2, usb="off"):
        args = [f"-usb={usb}", "-usb-port", str(USB_PORT), "-port", str(PORT), "-name", "Desk", "-follow-os-volume=false", "-phones", str(phones)]
        self.s = Sender(self, args, tools=self.tools, wrap=self.pair.argv(self.pair.a, []))
        self.s.wait_for_line(r"advertising .* on control port", 10)

    def ip_b(self, *args):
        subprocess.run([netns.IP, "-n", self.pair.b, *args], check=True, capture_output=True, timeout=15)

    def phone(self, host):
        return netns.call_in(self.pair.b, lambda: peers.UdpReceiver(self, host=host))

    def join(self, phone, timeout=4):
        """Registers phone as its app does, every second, until the sender streams
        to it within timeout s; the index of the streaming line."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            phone.register_with(self.control)
            try:
                i, _ = self.s.wait_for_line(exactly(streaming(phone)), min(1, max(deadline - time.monotonic(), 0.1)))
                return i
            except AssertionError:
                continue
        self.fail(f"no stream to {phone.host} within {timeout} s\n" + self.s.stderr_text())

    def drain(self, phone, seconds):
        """The packets phone gets over the next seconds."""
        end = time.monotonic() + seconds
        got = []
        while True:
            p = phone.recv(max(end - time.monotonic(), 0))
            if p is None:
                return got
            got.append(p)

    def assert_no_gap(self, pkts, first=None, what=""):
        seqs = [p.seq for p in pkts]
        start = seqs[0] if first is None else first
        self.assertEqual(seqs, list(range(start, start + len(seqs))), f"{what}: a gap or a restart")

    def assert_same_sound(self, a, b):
        """b's packets carry the sound a got under other numbers: one capture."""
        by_payload = {p.payload: p.seq for p in a}
        offsets = {by_payload[p.payload] - p.seq for p in b if p.payload in by_payload}
        self.assertEqual(len(offsets), 1, f"b's sound is not a's: {offsets}")

    def stop(self):
        self.s.signal(signal.SIGINT)
        self.assertEqual(self.s.wait(5), 0, self.s.stderr_text())
        self.assertEqual(self.s.messages()[-1], "stopped")
        self.tools.assert_no_children_left()

    def test_a_second_phone_joins_and_a_third_is_told(self):
        self.tools.parec(self.pattern)
        self.serve()
        a, b = self.phone(PHONE_A), self.phone(PHONE_B)
        self.join(a)
        before = self.drain(a, 1)
        self.join(b, timeout=4)
        after_a = self.drain(a, 2)
        got_b = b.recv_n(50, 5)
        # A plays on without a gap, B from packet 0, both from the one capture.
        self.assert_no_gap(before + after_a, first=0, what="A")
        self.assert_no_gap(got_b, first=0, what="B")
        self.assert_same_sound(before + after_a + a.recv_n(50, 2), got_b)
        self.assertEqual(len(self.tools.calls("parec")), 1)
        self.assertRegex(self.s.stderr_text(), re.escape(f"streaming [udp {PHONE_A}:{a.port}]: seq="))

        # A third phone: nothing, and the line once a minute however often it asks.
        c = self.phone(self.pair.B_IP)
        for _ in range(3):
            c.register_with(self.control)
            time.sleep(0.5)
        self.s.wait_for_line(exactly(full(self.pair.B_IP)), 5)
        self.assertIsNone(c.recv_raw(1), "the third phone got sound")
        self.assertEqual(self.s.count(re.escape(full(self.pair.B_IP))), 1, self.s.stderr_text())
        self.stop()

    def test_a_phone_that_leaves_frees_its_place(self):
        self.tools.parec(self.pattern)
        self.serve()
        a, b, c = self.phone(PHONE_A), self.phone(PHONE_B), self.phone(self.pair.B_IP)
        self.join(a)
        self.join(b)
        b_before = self.drain(b, 1)
        c.register_with(self.control)
        self.s.wait_for_line(exactly(full(self.pair.B_IP)), 5)

        gone = time.monotonic()
        self.ip_b("addr", "del", f"{PHONE_A}/24", "dev", self.pair.B_IF)
        i, _ = self.s.wait_for_line(exactly(f"WiFi: stream to {PHONE_A}:{a.port} ended"), 10)
        self.assertLessEqual(self.s.lines[i].t - gone, 5, self.s.stderr_text())
        self.assertRegex(self.s.messages()[i - 1],
                         rf"^WiFi: stream error for {re.escape(PHONE_A)}:{a.port}: phone unreachable: ")

        # The waiting phone asks as its app does: the place is its own once A's
        # address has had its usual while to come back.
        j = self.join(c, timeout=20)
        self.assertEqual(c.recv(5).seq, 0, self.s.stderr_text())
        self.assert_no_gap(b_before + self.drain(b, 1), first=0, what="B")
        self.assertGreater(j, i)
        self.assertEqual(len(self.tools.calls("parec")), 1)
        self.stop()

    def test_a_capture_outage_pauses_both_and_both_come_back(self):
        self.tools.parec(self.pattern, exit_after=150 * PAYLOAD, exit_status=1)
        self.serve()
        a, b = self.phone(PHONE_A), self.phone(PHONE_B)
        self.join(a)
        self.join(b)
        i, _ = self.s.wait_for_line(begins("trying the capture again (every 1s to 10s); "), 10)
        self.tools.parec(fail_status=1, fail_message="Connection refused")
        self.drain(a, 0.5)
        self.drain(b, 0.5)
        self.tools.wait_for_calls("parec", 3, timeout=10)
        self.tools.parec(self.pattern)
        self.s.wait_for_line(begins("sound is back; "), 15, i)
        # Both hear it again, on the streams they had: no register, no new stream.
        for phone in (a, b):
            p = phone.recv(5)
            self.assertIsNotNone(p, f"no sound at {phone.host} after the outage")
            self.assertGreater(p.seq, 0)
            self.assertEqual(self.s.count(re.escape(streaming(phone))), 1, self.s.stderr_text())
        self.assertEqual(self.s.count(begins("trying the capture again")), 1, self.s.stderr_text())
        self.stop()

    def test_wifi_and_usb_side_by_side(self):
        # The test's listener in the sender's namespace stands in for adb's forward.
        self.tools.parec(self.pattern)
        self.tools.adb(devices=[(SERIAL, "device")])
        usb = netns.call_in(self.pair.a, lambda: peers.TcpReceiver(self, port=USB_PORT))
        self.serve(usb="auto")
        self.s.wait_for_line(exactly("listening on both WiFi and USB — up to 2 phones at once"), 10)
        a = self.phone(PHONE_A)
        self.join(a)
        self.assertTrue(usb.accept(20), self.s.stderr_text())
        self.s.wait_for_line(serving.usb_streaming(SERIAL), 10)
        got_usb = [usb.recv(5) for _ in range(30)]
        self.assertNotIn(None, got_usb, self.s.stderr_text())
        self.assert_no_gap(got_usb, first=0, what="USB")
        got_a = self.drain(a, 1)
        self.assertEqual(len(self.tools.calls("parec")), 1)
        # Both places taken: a WiFi phone that asks is told.
        b = self.phone(PHONE_B)
        b.register_with(self.control)
        self.s.wait_for_line(exactly(full(PHONE_B)), 5)
        self.assertIsNone(b.recv_raw(1), "a third phone got sound")
        # The USB phone closes its app: A plays on, and B gets the place.
        usb.close()
        self.s.wait_for_line(serving.USB_REARMED, 10)
        self.join(b, timeout=5)
        self.assertEqual(b.recv(5).seq, 0)
        self.assert_no_gap(got_a + self.drain(a, 1), first=0, what="A")
        self.assertRegex(self.s.stderr_text(), re.escape(f"streaming [usb {SERIAL}]: seq="))
        self.stop()


if __name__ == "__main__":
    unittest.main()
