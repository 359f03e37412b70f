"""A serving sender given a -device that is not a source, on real sound servers.

PipeWire (with WirePlumber) links a capture of a name it does not know to another
sink's monitor without a word: the phone would get a normal-looking stream of
silence. So no stream may start on such a device, on either server: the phone is
turned away with the line that says why, and gets no packet. A headset that comes
late is captured once it is there, and nothing says it "left" or "is back", since
it never was there.
"""

import re
import time
import unittest

import test_desktop_changes as desk
from orvaltest import pipewire, pulse

T = desk.T
NOT_A_SOURCE = ('WiFi: stream error: capture device "{d}" is not a source now (see `-list`); phones will get no '
                'audio until it appears')
QUIET = 2.0  # seconds a turned-away phone must get nothing


class DeviceNotASource:
    """The cases, run on each server (the subclasses below)."""

    server_module = None

    def setUp(self):
        self.server = pulse.PulseServer(self) if self.server_module is pulse else \
            pipewire.PipeWireServer(self, sink=pipewire.PRE_SINK)
        self.server.set_volume(100)
        # Sound on the default sink: a capture moved there would not be silent.
        self.server.play_tone(1000, seconds=60, amplitude=desk.AMPLITUDE)

    def turned_away(self, serving, device, hint=""):
        """A phone registers: the line says why, and no packet comes."""
        phone = serving.phone(self)
        serving.sender.wait_for_line(re.escape(NOT_A_SOURCE.format(d=device) + hint) + "$", T)
        self.assertIsNone(phone.rx.recv(QUIET), serving.sender.stderr_text())
        return phone

    def test_a_name_that_is_not_a_source(self):
        """A typo, and a sink's name given for its monitor (with the hint)."""
        sink = self.server.sink
        for device, hint in (("no_such_device.monitor", ""), (sink, f" (did you mean {sink}.monitor?)")):
            with self.subTest(device=device):
                serving = desk.Serving(self, self.server, ["-device", device])
                self.turned_away(serving, device, hint)
                self.assertEqual(serving.said(r"^capture device .* (left|is back)"), [],
                                 serving.sender.stderr_text())
                serving.stop(self)

    def test_a_headset_that_comes_late(self):
        """Absent at start: turned away. Plugged in (a null sink loaded now) with a
        tone on it: the phone, registering again, hears that tone; no "left" or "is
        back" is said of it."""
        late = "orval_late"
        device = f"{late}.monitor"
        serving = desk.Serving(self, self.server, ["-device", device])
        phone = self.turned_away(serving, device)
        self.server.pactl("load-module", "module-null-sink", f"sink_name={late}", "rate=48000", "channels=2")
        desk.keep(self, self.server, late)
        self.server.set_volume(100, late)
        self.server.play_tone(1000, seconds=60, amplitude=desk.AMPLITUDE, sink=late)
        deadline = time.monotonic() + T
        while phone.rx.recv(1.0) is None:  # the app asks again until sound comes
            self.assertLess(time.monotonic(), deadline, serving.sender.stderr_text())
            phone.rx.register_with(("127.0.0.1", serving.port))
        phone.hears(1, what="the tone on the late headset")
        self.assertEqual(serving.said(r"^capture device .* (left|is back)"), [], serving.sender.stderr_text())
        serving.stop(self)


@unittest.skipIf(desk.skip(pipewire), desk.skip(pipewire))
class PipeWire(DeviceNotASource, unittest.TestCase):
    server_module = pipewire

    def test_the_device_leaves_and_returns(self):
        """-device C.monitor under a running stream: "left" says the server captures
        its default output (WirePlumber moves the capture there), and "is back" comes
        once the capture reads C again; the phone hears C's tone again."""
        c = "orval_c"

        def load():
            return self.server.pactl("load-module", "module-null-sink", f"sink_name={c}", "rate=48000",
                                     "channels=2").stdout.strip()

        module = load()
        self.server.set_volume(100, c)
        self.server.stop_playing()
        self.server.play_tone(1000, seconds=60, amplitude=desk.AMPLITUDE, sink=c)
        serving = desk.Serving(self, self.server, ["-device", f"{c}.monitor"])
        phone = serving.phone(self)
        phone.hears(1)
        self.server.stop_playing()
        self.server.pactl("unload-module", module)
        serving.sender.wait_for_line(re.escape(f'capture device "{c}.monitor" left; the sound server captures its '
                                               'default output until it returns') + "$", T)
        phone.hears(0, what="the silent default output")
        load()
        self.server.set_volume(100, c)
        self.server.play_tone(1000, seconds=60, amplitude=desk.AMPLITUDE, sink=c)
        serving.sender.wait_for_line(re.escape(f'capture device "{c}.monitor" is back; capturing from it again'), T)
        self.assertLessEqual(phone.hears(1, what="the tone on the returned device"), 3.0, phone.watch.recent())
        self.assertEqual(len(serving.said(r"^WiFi: phone registered at ")), 1, serving.sender.stderr_text())
        serving.stop(self)


@unittest.skipIf(desk.skip(pulse), desk.skip(pulse))
class PulseAudio(DeviceNotASource, unittest.TestCase):
    server_module = pulse


if __name__ == "__main__":
    unittest.main()
