"""A WiFi phone that goes away frees the sender; one that only loses packets does not.

The sender serves in one private network namespace, the phone is in the other,
joined by a veth pair. A closed audio port makes the phone's host answer each
datagram with an ICMP "port unreachable"; a phone whose socket is full drops
datagrams without a word.
"""

import os
import re
import select
import signal
import socket
import time
import unittest

from orvaltest import fakes, netns, peers, sender_path
from orvaltest.process import LOG_STAMP
from orvaltest.sender import Sender

PORT = 47124  # control port
CLOSED = 50321  # an audio port nothing listens on in the phone's namespace
REARMED = "WiFi: stream ended; re-armed"


def _skip_reason():
    return netns.unavailable() or (None if os.access(sender_path(), os.X_OK) else "ORVALCAST_SENDER is not set")


def exactly(message):
    return LOG_STAMP.pattern + re.escape(message) + "$"


def pause(seconds):
    select.select([], [], [], seconds)


@unittest.skipIf(_skip_reason(), _skip_reason())
class PhoneGone(unittest.TestCase):
    def setUp(self):
        self.pair = netns.NetnsPair(tag="orvt-gone")
        self.addCleanup(self.pair.close)
        self.pair.up()
        self.tools = fakes.FakeTools(self, prefix=f"orvt-gone-{os.getpid()}-")
        self.tools.pactl()
        self.tools.parec()
        self.control = (self.pair.A_IP, PORT)
        args = ["-usb=off", "-port", str(PORT), "-name", "Desk", "-follow-os-volume=false"]
        self.s = Sender(self, args, tools=self.tools, wrap=self.pair.argv(self.pair.a, []))
        self.s.wait_for_line(r"advertising .* on control port", 10)

    def register(self, audio_port, start=0):
        """Registers audio_port from the phone's namespace; the index of the
        sender's streaming line."""
        netns.call_in(self.pair.b, lambda: peers.send_register(self.control, audio_port))
        line = f"WiFi: phone registered at {self.pair.B_IP}:{audio_port} — streaming (UDP)"
        i, _ = self.s.wait_for_line(exactly(line), 10, start)
        return i

    def receiver(self, port=0, rcvbuf=4 << 20):
        return netns.call_in(self.pair.b, lambda: peers.UdpReceiver(self, host=self.pair.B_IP, port=port,
                                                                    rcvbuf=rcvbuf))

    def stop(self):
        self.s.signal(signal.SIGINT)
        self.assertEqual(self.s.wait(5), 0, self.s.stderr_text())
        self.assertEqual(self.s.messages()[-1], "stopped")
        self.tools.assert_no_children_left()

    def test_closed_audio_port_ends_the_stream(self):
        i = self.register(CLOSED)
        j, _ = self.s.wait_for_line(exactly(REARMED), 12, i)
        lasted = self.s.lines[j].t - self.s.lines[i].t
        self.assertGreaterEqual(lasted, 4.5, self.s.stderr_text())
        self.assertLessEqual(lasted, 8, self.s.stderr_text())
        # When the loop says why, the reason is the phone.
        for m in self.s.messages()[i:j]:
            if m.startswith("WiFi: stream error: "):
                self.assertEqual(m, "WiFi: stream error: phone unreachable: write: connection refused")
        # The phone comes back: a new register gets a new stream from packet 0.
        phone = self.receiver()
        self.register(phone.port, j)
        self.assertEqual(phone.recv(10).seq, 0, self.s.stderr_text())
        self.stop()

    def test_silent_or_late_phone_keeps_its_stream(self):
        cases = [
            # A phone that takes nothing in: its full socket drops every datagram,
            # and nothing comes back.
            "drops without a word",
            # Refused for 2 s, then the app opens its socket: no reason to give up.
            "opens its port late",
        ]
        for case in cases:
            with self.subTest(case):
                if case == "drops without a word":
                    phone = self.receiver(rcvbuf=4096)
                    i = self.register(phone.port, len(self.s.lines))
                    pause(9)
                else:
                    i = self.register(CLOSED, len(self.s.lines))
                    pause(2)
                    phone = self.receiver(port=CLOSED)
                    pause(7)
                after = self.s.messages()[i + 1:]
                self.assertNotIn(REARMED, after, self.s.stderr_text())
                self.assertFalse([m for m in after if "unreachable" in m], self.s.stderr_text())
                # Still streaming: what arrives now is recent.
                while phone.recv_raw(0) is not None:
                    pass
                self.assertGreater(phone.recv(5).seq, 350, self.s.stderr_text())
                phone.close()
                # Free the stream for the next case: the closed port ends it.
                self.s.wait_for_line(exactly(REARMED), 12, i)
        self.stop()


if __name__ == "__main__":
    unittest.main()
