"""The sender against a real PipeWire server (pipewire, wireplumber and
pipewire-pulse, headless): a 1 kHz tone plays into the default sink, and the
manual UDP and TCP streams are received on loopback. The received sound must be
the tone, whole, at the level played, and at half of it with -volume 0.5.

PipeWire hands the monitor out in quanta of about 21 ms, so packets come in
uneven bursts; none may be lost or reordered on loopback.
"""

import unittest

from orvaltest import peers, pipewire, sound_server, tone
from orvaltest.sender import Sender, assert_sigint_ends_parec

LOOP = "127.0.0.1"
TONE_HZ = 1000
AMPLITUDE = 0.5  # of full scale, as sox plays it
PACKETS = 75  # 1.5 s; the last 50 (1 s) are measured
MEASURED = 50
T = 20  # seconds: the bound of every wait


SKIP = sound_server.skip_reason(pipewire, tone.unavailable())


@unittest.skipIf(SKIP, SKIP)
class PipeWireStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pipewire.PipeWireServer(None)
        cls.addClassCleanup(cls.server.stop)
        cls.server.set_volume(100)
        cls.played_rms = tone.play_measured(cls.server, TONE_HZ, seconds=120, amplitude=AMPLITUDE, listen=48000 * 4)

    def check_tone(self, packets, volume, s):
        tone.assert_tone(self, packets, TONE_HZ, self.played_rms, volume, MEASURED)
        # About 50 packets a second once the stream runs, in bursts or not. The first
        # packets may come at once, from what the server had buffered.
        steady = packets[10:]
        span = steady[-1].t - steady[0].t
        rate = (len(steady) - 1) / span
        self.assertAlmostEqual(rate, 50, delta=7.5, msg=f"{len(steady) - 1} packets in {span:.3f} s")
        assert_sigint_ends_parec(self, s, T)

    def test_udp(self):
        for volume in (1.0, 0.5):
            with self.subTest(volume=volume):
                rx = peers.UdpReceiver(self)
                s = Sender(self, ["-addr", f"{LOOP}:{rx.port}", "-volume", str(volume)], env=self.server.env())
                s.wait_for_line(rf"capturing from {self.server.monitor} \(48000 Hz, 2 ch, s16le\)$", T)
                packets = rx.recv_n(PACKETS, T)
                self.assertEqual(len(packets), PACKETS, s.stderr_text())
                self.check_tone(packets, volume, s)

    def test_tcp(self):
        rx = peers.TcpReceiver(self)
        s = Sender(self, ["-tcp-addr", f"{LOOP}:{rx.port}", "-volume", "0.5"], env=self.server.env())
        self.assertTrue(rx.accept(T), s.stderr_text())
        packets = [rx.recv(T) for _ in range(PACKETS)]
        self.assertNotIn(None, packets, s.stderr_text())
        self.check_tone(packets, 0.5, s)
        self.assertTrue(rx.wait_closed(T))


if __name__ == "__main__":
    unittest.main()
