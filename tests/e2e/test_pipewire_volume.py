"""Following the desktop's slider on a real PipeWire server, on both kinds of sink.

A sink whose monitor ignores its volume and mute (a plain null-audio-sink, as
PipeWire's ALSA sinks by default): the phone hears the slider once, through the
follower, and a muted sink is silent on the phone.

A sink whose monitor already carries its volume and mute (module-null-sink, with
monitor.channel-volumes = "true"): the sender says so once and adds no factor of
its own, so the phone hears the slider once, through the sink. At 50% on the
slider the sink scales the sound by 0.5³ = 1/8; the follower must not halve it
again to 1/16.
"""

import unittest

from orvaltest import pipewire, sound_server
from orvaltest.following import HOLD, Following, os_line, post_volume_line

TONE_HZ = 1000
AMPLITUDE = 0.25  # of full scale: twice that still fits in 16 bits


SKIP = sound_server.skip_reason(pipewire)


@unittest.skipIf(SKIP, SKIP)
class PipeWireFollower(unittest.TestCase):
    def start(self, sink, args=()):
        """Follows sink, playing the tone into it, with pre_sink the default."""
        self.server = pipewire.PipeWireServer(self, sink=pipewire.PRE_SINK)
        self.server.set_volume(100, sink)
        self.server.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE, sink=sink)
        return Following(self, self.server, args)

    def test_pre_volume_sink_hears_the_slider_once(self):
        f = self.start(pipewire.PRE_SINK)
        srv = self.server
        f.steps([
            ("slider 50%: the follower halves", lambda: srv.set_volume(50), os_line(50, 50), 0.5),
            ("muted: silent through the follower", lambda: srv.set_mute(True), os_line(0, 0), 0),
            ("unmuted", lambda: srv.set_mute(False), os_line(50, 50), 0.5),
            ("keys: 2 cancels the slider", lambda: f.sender.write("2\n"), "volume: 200%", 1),
            ("slider 100% with the user at 2", lambda: srv.set_volume(100), os_line(100, 200), 2),
        ])
        self.assertFalse([m for m in f.sender.messages() if "applies its volume before its monitor" in m])
        f.stop()

    def test_post_volume_sink_hears_the_slider_once(self):
        # Named on the command line, while another sink is the default.
        f = self.start(pipewire.POST_SINK, ["-device", f"{pipewire.POST_SINK}.monitor"])
        srv = self.server
        post = pipewire.POST_SINK
        line = post_volume_line(pipewire.POST_SINK, 'PipeWire sink with monitor.channel-volumes = "true"')
        f.steps([
            ("slider 50%: the sink's own 1/8, not 1/16", lambda: srv.set_volume(50, post), None, 1 / 8),
            ("muted: silent through the sink", lambda: srv.set_mute(True, post), None, 0),
            ("unmuted", lambda: srv.set_mute(False, post), None, 1 / 8),
            ("keys: 2 on top of the sink", lambda: f.sender.write("2\n"), "volume: 200%", 1 / 4),
        ], hold=HOLD)
        self.assertEqual(f.sender.messages().count(line), 1, f.sender.stderr_text())
        self.assertEqual(f.os_lines(), [(100, 100)], "the follower moved its factor")
        f.stop()


if __name__ == "__main__":
    unittest.main()
