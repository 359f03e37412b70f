"""Following the slider of a PulseAudio sink whose monitor already carries its
volume: a null sink has no hardware volume (no HW_VOLUME_CTRL among its Flags),
so it applies its slider and mute in software before its monitor. The sender
says so once and adds no factor of its own: at 50% on the slider the phone gets
the sink's own 0.5³ = 1/8 of the tone, not 1/16.

Here the sink is found as the server's default sink, with no -device, and once
more with pactl speaking French.
"""

import subprocess
import unittest

from orvaltest import pulse, sound_server
from orvaltest.following import HOLD, Following, post_volume_line

TONE_HZ = 1000
AMPLITUDE = 0.25  # of full scale: twice that still fits in 16 bits


SKIP = sound_server.skip_reason(pulse)


@unittest.skipIf(SKIP, SKIP)
class PulsePostVolume(unittest.TestCase):
    def test_null_sink_hears_the_slider_once(self):
        srv = pulse.PulseServer(self)
        srv.set_volume(100)
        srv.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE)
        f = Following(self, srv)
        line = post_volume_line(srv.sink, "PulseAudio sink without HW_VOLUME_CTRL")
        f.steps([
            ("slider 50%: the sink's own 1/8, not 1/16", lambda: srv.set_volume(50), None, 1 / 8),
            ("muted: silent through the sink", lambda: srv.set_mute(True), None, 0),
            ("unmuted", lambda: srv.set_mute(False), None, 1 / 8),
            ("keys: 2 on top of the sink", lambda: f.sender.write("2\n"), "volume: 200%", 1 / 4),
            ("slider 100%", lambda: srv.set_volume(100), None, 2),
        ], hold=HOLD)
        self.assertEqual(f.sender.messages().count(line), 1, f.sender.stderr_text())
        self.assertEqual(f.os_lines(), [(100, 100)], "the follower moved its factor")
        f.stop()

    def test_pactl_in_another_language(self):
        # pactl translates its labels (French: "Nom\u00a0: orval_sink", "Marqueurs\u00a0: ..."),
        # which must not hide the kind of sink.
        srv = pulse.PulseServer(self)
        french = {"LANGUAGE": "fr", "LC_ALL": "C.UTF-8"}
        info = subprocess.run(["pactl", "info"], env=srv.env(**french), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=10)
        if "Nom du serveur" not in info.stdout:
            self.skipTest("pactl has no French translation here")
        srv.set_volume(100)
        srv.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE)
        f = Following(self, srv, **french)
        f.steps([("slider 50%: the sink's own 1/8, not 1/16", lambda: srv.set_volume(50), None, 1 / 8)], hold=HOLD)
        line = post_volume_line(srv.sink, "PulseAudio sink without HW_VOLUME_CTRL")
        self.assertEqual(f.sender.messages().count(line), 1, f.sender.stderr_text())
        f.stop()

if __name__ == "__main__":
    unittest.main()
