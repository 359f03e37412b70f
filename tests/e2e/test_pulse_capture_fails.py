"""A capture device the real sound server does not know: parec fails at once, and
the sender says so with parec's own words instead of ending normally."""

import os
import re
import shutil
import signal
import tempfile
import time
import unittest

from orvaltest import netns, peers, pulse, sound_server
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


@unittest.skipIf(SKIP or netns.unavailable(), SKIP or netns.unavailable())
class ServeWithAnUnknownDevice(unittest.TestCase):
    """Serve mode says at start that the device is not there, serves all the same,
    starts no capture on it, and says why each stream cannot start, counted, at most
    once every 10 s."""

    def test_the_start_line_then_counted_reasons(self):
        server = pulse.PulseServer(self)
        ns = netns.Netns("orvt-nodev").up()
        self.addCleanup(ns.close)
        port = 47331
        s = Sender(self, ["-usb=off", "-port", str(port), "-device", "orvt_nosuch.monitor",
                          "-follow-os-volume=false"], env=server.env(), wrap=ns.argv())
        s.wait_for_line(r"advertising .* on control port", 15)
        self.assertIn('capture device "orvt_nosuch.monitor" is not a source now (see `-list`); phones will get '
                      "no audio until it appears", s.messages())
        with ns.inside():
            phone = peers.UdpReceiver(self)
        # No stream starts on a device the server does not list: the reason is that line.
        reason = re.compile(r'^WiFi: stream error: capture device "orvt_nosuch\.monitor" is not a source now '
                            r"\(see `-list`\); phones will get no audio until it appears"
                            r"(?: \((\d+) streams ended this way since the last such line\))?$")
        deadline = time.monotonic() + 13
        while time.monotonic() < deadline:
            phone.register_with((LOOP, port))
            time.sleep(0.25)
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(15), 0, s.stderr_text())
        said = [(l.t, reason.match(l.message)) for l in s.lines if reason.match(l.message)]
        ended = s.count(r"WiFi: stream ended; re-armed$")
        self.assertGreaterEqual(ended, 10, s.stderr_text())
        self.assertEqual(len(said), 2, s.stderr_text())
        # The first says it plainly; the next, 10 s on, counts the ends since.
        self.assertIsNone(said[0][1].group(1), s.stderr_text())
        self.assertGreaterEqual(said[1][0] - said[0][0], 10, s.stderr_text())
        counted = int(said[1][1].group(1))
        self.assertGreater(counted, 1, s.stderr_text())
        self.assertLessEqual(counted, ended - 1, s.stderr_text())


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
