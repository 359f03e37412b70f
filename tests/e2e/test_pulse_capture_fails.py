"""A capture device the real sound server does not know: parec fails at once, and
the sender says so with parec's own words instead of ending normally."""

import os
import shutil
import tempfile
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


@unittest.skipIf(SKIP, SKIP)
class NoSoundServer(unittest.TestCase):
    """The real pactl with no server to reach: its reason ends the fatal line."""

    def test_the_fatal_line_ends_with_pactls_reason(self):
        runtime = tempfile.mkdtemp(prefix="orvt-noserver-")
        self.addCleanup(shutil.rmtree, runtime, True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
        env.update(XDG_RUNTIME_DIR=runtime, HOME=runtime)
        cases = [
            # pactl's last line: "pa_context_connect() failed: Connection refused" from PulseAudio 16's.
            (["-list"], r"^list monitors: list sources: exit status 1: \S.*Connection refused$"),
            (["-addr", f"{LOOP}:9", "-follow-os-volume=false"],
             r"^default monitor: get-default-sink: exit status 1: \S.*Connection refused$"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                s = Sender(self, args, env=env, wrap=["unshare", "-n"])
                self.assertEqual(s.wait(15), 1, s.stderr_text())
                self.assertEqual(len(s.messages()), 1, s.stderr_text())
                self.assertRegex(s.messages()[0], line)


if __name__ == "__main__":
    unittest.main()
