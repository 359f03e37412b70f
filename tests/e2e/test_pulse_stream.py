"""The sender against a real sound server: a private PulseAudio daemon with a null
sink as default, a 1 kHz tone playing into it, and the manual UDP and TCP streams
received on loopback. The received sound must be the tone, at the level played,
and at half of it with -volume 0.5."""

import unittest

from orvaltest import peers, pulse, sound_server, tone
from orvaltest.sender import Sender, assert_sigint_ends_parec

LOOP = "127.0.0.1"
TONE_HZ = 1000
AMPLITUDE = 0.5  # of full scale, as sox plays it
PACKETS = 60  # 1.2 s; the last 50 (1 s) are measured
MEASURED = 50


SKIP = sound_server.skip_reason(pulse, tone.unavailable())


@unittest.skipIf(SKIP, SKIP)
class PulseStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pulse.PulseServer(None)
        cls.addClassCleanup(cls.server.stop)
        cls.server.set_volume(100)
        cls.played_rms = tone.play_measured(cls.server, TONE_HZ, seconds=60, amplitude=AMPLITUDE, listen=48000 * 4 // 5)

    def run_sender(self, args):
        # -follow-os-volume stays on: the follower reads the real sink, at 100%.
        return Sender(self, args, env=self.server.env())

    def check_tone(self, packets, volume, s):
        tone.assert_tone(self, packets, TONE_HZ, self.played_rms, volume, MEASURED)
        s.wait_for_line(r"following OS volume via ", 10)
        assert_sigint_ends_parec(self, s, 15)

    def test_udp(self):
        for volume in (1.0, 0.5):
            with self.subTest(volume=volume):
                rx = peers.UdpReceiver(self)
                s = self.run_sender(["-addr", f"{LOOP}:{rx.port}", "-volume", str(volume)])
                s.wait_for_line(rf"capturing from {self.server.monitor} ", 15)
                packets = rx.recv_n(PACKETS, 30)
                self.assertEqual(len(packets), PACKETS, s.stderr_text())
                self.check_tone(packets, volume, s)

    def test_tcp(self):
        for volume in (1.0, 0.5):
            with self.subTest(volume=volume):
                rx = peers.TcpReceiver(self)
                s = self.run_sender(["-tcp-addr", f"{LOOP}:{rx.port}", "-volume", str(volume)])
                self.assertTrue(rx.accept(15), s.stderr_text())
                packets = [rx.recv(15) for _ in range(PACKETS)]
                self.assertNotIn(None, packets, s.stderr_text())
                self.check_tone(packets, volume, s)
                self.assertTrue(rx.wait_closed(10))


if __name__ == "__main__":
    unittest.main()
