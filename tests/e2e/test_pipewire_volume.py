"""Following the desktop's slider on a real PipeWire server, on both kinds of sink:
for any slider position the phone plays at the speakers' level.

The server turns a slider at P percent into the amplitude factor (P / 100)³, so
the speakers drop by 18.06 dB at 50%, 31.4 dB at 30% and rise 10.6 dB at 150%.

A sink whose monitor ignores its volume and mute (a plain null-audio-sink, as
PipeWire's ALSA sinks by default): the follower applies the same curve, and a
muted sink is silent on the phone.

A sink whose monitor already carries its volume and mute (module-null-sink, with
monitor.channel-volumes = "true"): the sender says so once and adds no factor of
its own, so the phone hears the slider once, through the sink.
"""

import unittest

from orvaltest import language, pipewire, sound_server
from orvaltest.following import HOLD, Following, os_line, post_volume_line, speakers

TONE_HZ = 1000
AMPLITUDE = 0.25  # of full scale: at 150% (x 3.375) it still fits in 16 bits


SKIP = sound_server.skip_reason(pipewire)


@unittest.skipIf(SKIP, SKIP)
class PipeWireFollower(unittest.TestCase):
    def start(self, sink, args=(), **env):
        """Follows sink, playing the tone into it, with pre_sink the default."""
        self.server = pipewire.PipeWireServer(self, sink=pipewire.PRE_SINK)
        self.server.set_volume(100, sink)
        self.server.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE, sink=sink)
        return Following(self, self.server, args, **env)

    def test_pre_volume_sink_plays_at_the_speakers_level(self):
        f = self.start(pipewire.PRE_SINK)
        srv = self.server
        f.steps([
            ("slider 50%: -18.06 dB", lambda: srv.set_volume(50), os_line(50, 50), speakers(50)),
            ("slider 30%: -31.4 dB", lambda: srv.set_volume(30), os_line(30, 30), speakers(30)),
            ("slider 150%: +10.6 dB", lambda: srv.set_volume(150), os_line(150, 150), speakers(150)),
            ("slider 100%", lambda: srv.set_volume(100), os_line(100, 100), 1),
            ("slider 50% again", lambda: srv.set_volume(50), os_line(50, 50), speakers(50)),
            ("muted: silent through the follower", lambda: srv.set_mute(True), os_line(0, 0), 0),
            ("unmuted", lambda: srv.set_mute(False), os_line(50, 50), speakers(50)),
            # The keys stay a linear factor on top of the slider's level.
            ("keys: 2 on top of the slider", lambda: f.sender.write("2\n"), "volume: 200%", 2 * speakers(50)),
            ("slider 100% with the user at 2", lambda: srv.set_volume(100), os_line(100, 200), 2),
        ])
        self.assertFalse([m for m in f.sender.messages() if "applies its volume before its monitor" in m])
        f.stop()

    def test_post_volume_sink_plays_at_the_speakers_level(self):
        # Named on the command line, while another sink is the default.
        f = self.start(pipewire.POST_SINK, ["-device", f"{pipewire.POST_SINK}.monitor"])
        srv = self.server
        post = pipewire.POST_SINK
        line = post_volume_line(pipewire.POST_SINK, 'PipeWire sink with monitor.channel-volumes = "true"')
        f.steps([
            ("slider 50%: the sink's own -18.06 dB, once", lambda: srv.set_volume(50, post), None, speakers(50)),
            ("slider 30%", lambda: srv.set_volume(30, post), None, speakers(30)),
            ("slider 150%", lambda: srv.set_volume(150, post), None, speakers(150)),
            ("slider 50%", lambda: srv.set_volume(50, post), None, speakers(50)),
            ("muted: silent through the sink", lambda: srv.set_mute(True, post), None, 0),
            ("unmuted", lambda: srv.set_mute(False, post), None, speakers(50)),
            ("keys: 2 on top of the sink", lambda: f.sender.write("2\n"), "volume: 200%", 2 * speakers(50)),
        ], hold=HOLD)
        self.assertEqual(f.sender.messages().count(line), 1, f.sender.stderr_text())
        self.assertEqual(f.os_lines(), [(100, 100)], "the follower moved its factor")
        f.stop()

    def test_mute_reaches_the_phone_in_french(self):
        # A user who reads French: pactl would answer "Mute: oui".
        srv = pipewire.PipeWireServer(self, sink=pipewire.PRE_SINK)
        french, why = language.french(self, srv)
        if why:
            self.skipTest(why)
        srv.set_volume(100)
        srv.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE)
        self.server = srv
        f = Following(self, srv, **french)
        f.steps([
            ("slider 50%", lambda: srv.set_volume(50), os_line(50, 50), speakers(50)),
            ("muted: silent", lambda: srv.set_mute(True), os_line(0, 0), 0),
            ("unmuted", lambda: srv.set_mute(False), os_line(50, 50), speakers(50)),
        ])
        # The kind of sink was read, so nothing says it could not be.
        self.assertFalse([m for m in f.sender.messages() if m.startswith("OS volume: cannot tell")],
                         f.sender.stderr_text())
        f.stop()


if __name__ == "__main__":
    unittest.main()
