"""Keyboard volume commands on a real PipeWire server: each command typed on the
sender's standard input logs its line and scales the tone the phone receives by
the user's factor (in steps of 1/256), while the sink stays at 100%."""

import signal
import statistics
import unittest

from orvaltest import peers, pipewire, sound_server
from orvaltest.levels import LevelWatch, rms
from orvaltest.process import exactly
from orvaltest.sender import Sender

TONE_HZ = 1000
AMPLITUDE = 0.25  # of full scale: twice that still fits in 16 bits
T = 20  # seconds: the bound of every wait
TOLERANCE = 0.05  # relative, on RMS ratios
RUN = 10  # packets in a row (0.2 s) that must show a level before it counts
MEASURED = 25  # packets (0.5 s) averaged for each level


SKIP = sound_server.skip_reason(pipewire)


@unittest.skipIf(SKIP, SKIP)
class PipeWireKeys(unittest.TestCase):
    def setUp(self):
        self.server = pipewire.PipeWireServer(self)
        self.server.set_volume(100)
        self.server.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE)

    def level(self, watch, ratio, base):
        """Waits until the level settles at ratio × base; the mean ratio of the next packets."""
        if ratio == 0:
            watch.wait_until(lambda r: r == 0, run=RUN, timeout=T, what="silence")
            return statistics.fmean(watch.take(MEASURED, T))
        watch.wait_until(lambda r: abs(r / base - ratio) <= TOLERANCE * ratio, run=RUN, timeout=T,
                         what=f"{ratio:g} of {base:.0f}")
        return statistics.fmean(watch.take(MEASURED, T)) / base

    def test_commands_scale_the_received_tone(self):
        rx = peers.UdpReceiver(self)
        s = Sender(self, ["-addr", f"127.0.0.1:{rx.port}"], env=self.server.env(), stdin="pipe")
        s.wait_for_line(exactly(f"capturing from {self.server.monitor} (48000 Hz, 2 ch, s16le)"), T)
        i, _ = s.wait_for_line(exactly("OS volume: 100% (effective phone volume 100%)"), T)
        watch = LevelWatch(rx, rms)
        watch.wait_until(lambda r: r > 1000, run=RUN, timeout=T, what="the tone")
        base = statistics.fmean(watch.take(MEASURED, T))

        steps = [
            # typed, logged line, level against the start (Q8 / 256)
            ("+", "volume: 110%", 282 / 256),
            ("=", "volume: 120%", 308 / 256),
            ("_", "volume: 110%", 282 / 256),
            ("-", "volume: 100%", 1),
            ("m", "volume: muted", 0),
            ("+", "volume: 10%", 26 / 256),
            ("u", "volume: 100%", 1),
            ("0.5", "volume: 50%", 128 / 256),
            ("2", "volume: 200%", 2),
        ]
        for typed, message, ratio in steps:
            with self.subTest(typed=typed, after=message):
                s.write(typed + "\n")
                j, _ = s.wait_for_line(exactly(message), T, i)
                i = j + 1
                got = self.level(watch, ratio, base)
                if ratio == 0:
                    self.assertEqual(got, 0)
                else:
                    self.assertAlmostEqual(got, ratio, delta=TOLERANCE * ratio)

        # Words and a doubled sign change nothing and log nothing.
        s.write("abc\n++\nMute\n")
        s.write("1.0\n")
        j, _ = s.wait_for_line(exactly("volume: 100%"), T, i)
        volume_lines = [line.message for line in s.lines[i:j] if "volume" in line.message]
        self.assertEqual(volume_lines, [], "ignored lines changed the volume")
        self.assertAlmostEqual(self.level(watch, 1, base), 1, delta=TOLERANCE)

        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(T), 0, s.stderr_text())
        self.assertEqual(s.messages()[-1], "stopped")


if __name__ == "__main__":
    unittest.main()
