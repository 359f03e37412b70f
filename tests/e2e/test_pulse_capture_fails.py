"""A capture device the real sound server does not know: parec fails at once, and
the sender says so with parec's own words instead of ending normally."""

import unittest

from orvaltest import peers, pulse, sound_server
from orvaltest.sender import Sender

LOOP = "127.0.0.1"


SKIP = sound_server.skip_reason(pulse)


@unittest.skipIf(SKIP, SKIP)
class CaptureFails(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pulse.PulseServer(None)
        cls.addClassCleanup(cls.server.stop)

    def test_unknown_device(self):
        for transport in ("udp", "tcp"):
            with self.subTest(transport=transport):
                if transport == "udp":
                    rx = peers.UdpReceiver(self)
                    option, prefix = "-addr", "stream: "
                else:
                    rx = peers.TcpReceiver(self)
                    option, prefix = "-tcp-addr", "tcp stream: "
                s = Sender(self, [option, f"{LOOP}:{rx.port}", "-device", "orvt_nosuch.monitor",
                                  "-follow-os-volume=false"], env=self.server.env())
                self.assertEqual(s.wait(15), 1, s.stderr_text())
                last = s.messages()[-1]
                self.assertTrue(last.startswith(prefix + "capture: parec exited: exit status "), s.stderr_text())
                # parec's own reason follows its status.
                self.assertRegex(last, r"exit status \d+: \S", s.stderr_text())
                self.assertNotIn("stopped", s.messages())


if __name__ == "__main__":
    unittest.main()
