"""Following the slider of a PulseAudio sink whose monitor already carries its
volume: a null sink has no hardware volume (no HW_VOLUME_CTRL among its Flags),
so it applies its slider and mute in software before its monitor. The sender
says so once and adds no factor of its own: for any slider position the phone
plays at the speakers' level, (percent / 100)³ (at 50%, 1/8 of the tone, not
1/16).

Here the sink is found as the server's default sink, with no -device, and once
more for a user who reads French.
"""

import unittest

from orvaltest import language, pulse, sound_server
from orvaltest.following import HOLD, Following, post_volume_line, speakers

TONE_HZ = 1000
AMPLITUDE = 0.25  # of full scale: twice that still fits in 16 bits


SKIP = sound_server.skip_reason(pulse)


@unittest.skipIf(SKIP, SKIP)
class PulsePostVolume(unittest.TestCase):
    def test_null_sink_plays_at_the_speakers_level(self):
        srv = pulse.PulseServer(self)
        srv.set_volume(100)
        srv.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE)
        f = Following(self, srv)
        line = post_volume_line(srv.sink, "PulseAudio sink without HW_VOLUME_CTRL")
        f.steps([
            ("slider 50%: the sink's own -18.06 dB, once", lambda: srv.set_volume(50), None, speakers(50)),
            ("slider 30%", lambda: srv.set_volume(30), None, speakers(30)),
            ("slider 150%", lambda: srv.set_volume(150), None, speakers(150)),
            ("slider 50%", lambda: srv.set_volume(50), None, speakers(50)),
            ("muted: silent through the sink", lambda: srv.set_mute(True), None, 0),
            ("unmuted", lambda: srv.set_mute(False), None, speakers(50)),
            ("keys: 2 on top of the sink", lambda: f.sender.write("2\n"), "volume: 200%", 2 * speakers(50)),
            ("slider 100%", lambda: srv.set_volume(100), None, 2),
        ], hold=HOLD)
        self.assertEqual(f.sender.messages().count(line), 1, f.sender.stderr_text())
        self.assertEqual(f.os_lines(), [(100, 100)], "the follower moved its factor")
        f.stop()

    def test_pactl_in_french(self):
        # pactl would translate its labels and words ("Nom\u00a0: orval_sink",
        # "Mute: oui"), which must not hide the kind of sink, nor mute.
        srv = pulse.PulseServer(self)
        french, why = language.french(self, srv)
        if why:
            self.skipTest(why)
        srv.set_volume(100)
        srv.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE)
        f = Following(self, srv, **french)
        f.steps([
            ("slider 50%: the sink's own 1/8, not 1/16", lambda: srv.set_volume(50), None, speakers(50)),
            ("muted", lambda: srv.set_mute(True), None, 0),
            ("unmuted", lambda: srv.set_mute(False), None, speakers(50)),
        ], hold=HOLD)
        line = post_volume_line(srv.sink, "PulseAudio sink without HW_VOLUME_CTRL")
        self.assertEqual(f.sender.messages().count(line), 1, f.sender.stderr_text())
        self.assertEqual(f.os_lines(), [(100, 100)], "the follower moved its factor")
        f.stop()


if __name__ == "__main__":
    unittest.main()
