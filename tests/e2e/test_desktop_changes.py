"""A serving sender left running while the desktop changes under it, on real sound
servers: the user switches the default output, the sound server restarts, the
sink named by -device leaves and comes back. The phone keeps hearing what the
desktop plays, at its level, and registers only once.

Levels are RMS of the received payloads against the tone's own (a sine at half of
full scale: 0.5 × 32767 / √2), within 0.5 dB.
"""

import math
import re
import signal
import subprocess
import time
import unittest

from orvaltest import netns, peers, pipewire, pulse, sound_server
from orvaltest.levels import LevelWatch, rms
from orvaltest.sender import Sender

LOOP = "127.0.0.1"
AMPLITUDE = 0.5
TONE = AMPLITUDE * 32767 / math.sqrt(2)
HALF_DB = 10 ** (0.5 / 20)
T = 20  # seconds: the bound of every wait
RUN = 10  # packets in a row (0.2 s) that must show a level


def skip(server):
    return sound_server.skip_reason(server, netns.unavailable())


def keep(test, server, sink):
    """A low-latency reader of sink's monitor, as a desktop's own meters are: an idle
    PulseAudio null sink renders in 2 s blocks without one, and a capture moved onto
    it would wait that long for its first bytes."""
    p = subprocess.Popen(["parec", "--raw", "--latency-msec=20", f"--device={sink}.monitor"], env=server.env(),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def end():
        p.kill()
        p.wait()
    test.addCleanup(end)
    return end


def db(ratio):
    return 20 * math.log10(ratio) if ratio > 0 else -200


class Phone:
    """A phone in the sender's namespace that registers once and measures what it gets."""

    def __init__(self, test, ns, control):
        self.test = test
        with ns.inside():
            self.rx = peers.UdpReceiver(test)
        self.rx.register_with((LOOP, control))
        self.watch = LevelWatch(self.rx, rms)

    def hears(self, ratio, timeout=T, what="the tone"):
        """Waits until the level is ratio × the tone's (±0.5 dB) for RUN packets;
        returns the seconds until the first of them came."""
        start = time.monotonic()
        target = ratio * TONE
        self.watch.wait_until(lambda r: target / HALF_DB <= r <= target * HALF_DB, run=RUN, timeout=timeout,
                              what=f"{what} at {db(ratio):.1f} dB")
        return time.monotonic() - start - RUN * 0.02

    def first_packet(self):
        """Waits for the stream's first packet (a new capture's first bytes take the
        sound server's own time)."""
        self.watch.next(T)


class Serving:
    """Serve mode (WiFi only) in a namespace of its own, on server's environment."""

    _port = 47411

    def __init__(self, test, server, args=()):
        Serving._port += 1
        self.port = Serving._port
        self.ns = netns.Netns("orvt-desk").up()
        test.addCleanup(self.ns.close)
        self.sender = Sender(test, ["-usb=off", "-port", str(self.port), *args], env=server.env(),
                             wrap=self.ns.argv())
        self.sender.wait_for_line(r"advertising .* on control port", T)

    def phone(self, test):
        return Phone(test, self.ns, self.port)

    def stop(self, test):
        self.sender.signal(signal.SIGINT)
        test.assertEqual(self.sender.wait(T), 0, self.sender.stderr_text())

    def said(self, pattern):
        return [m for m in self.sender.messages() if re.search(pattern, m)]


class DesktopChanges:
    """The cases, run on each server (the subclasses below)."""

    server_module = None
    other = None  # a second sink: the output the user switches to

    def setUp(self):
        self.server = self.server_module.PulseServer(self) if self.server_module is pulse else \
            pipewire.PipeWireServer(self, sink=pipewire.PRE_SINK)
        self.add_other_sink()
        for sink in (self.server.sink, self.other):
            self.server.set_volume(100, sink)

    def add_other_sink(self):
        pass

    def test_the_default_output_changes(self):
        """After `pactl set-default-sink B`, the phone hears B within 2 s: the
        stream that runs (the server moves it) and a stream started after the
        change (it captures the new default, with or without the follower)."""
        cases = [("the current stream", ()), ("a new stream", ()),
                 ("a new stream, not following", ("-follow-os-volume=false",))]
        a, b = self.server.sink, self.other
        for what, args in cases:
            with self.subTest(what):
                self.server.pactl("set-default-sink", a)
                self.server.play_tone(1000, seconds=60, amplitude=AMPLITUDE, sink=b)
                try:
                    self.switch(what, args, b)
                finally:
                    self.server.stop_playing()

    def switch(self, what, args, b):
        serving = Serving(self, self.server, args)
        if what == "the current stream":
            phone = serving.phone(self)
            phone.hears(0, what="the silence of A")
            self.server.pactl("set-default-sink", b)
            self.assertLessEqual(phone.hears(1), 2.0, phone.watch.recent())
        else:
            self.server.pactl("set-default-sink", b)
            if not args:  # the follower hears of it
                serving.sender.wait_for_line(re.escape(f'following sink "{b}" (the default output changed)'), T)
            phone = serving.phone(self)
            phone.first_packet()
            self.assertLessEqual(phone.hears(1), 2.0, phone.watch.recent())
            self.assertEqual(serving.said(r"^capturing from .* \(the default output changed\)$"),
                             [f"capturing from {b}.monitor (the default output changed)"],
                             serving.sender.stderr_text())
        serving.stop(self)

    def test_a_restart_of_the_sound_server_costs_seconds(self):
        """The phone registered once; the server restarts; sound is back within 3 s
        of the server answering, without a new register."""
        self.server.play_tone(1000, seconds=60, amplitude=AMPLITUDE)
        serving = Serving(self, self.server)
        phone = serving.phone(self)
        phone.hears(1)
        self.server.restart()
        answered = time.monotonic()
        self.server.play_tone(1000, seconds=60, amplitude=AMPLITUDE)
        phone.hears(1, timeout=10, what="the tone after the restart")
        back = time.monotonic() - answered
        self.assertLessEqual(back, 3.0, serving.sender.stderr_text())
        serving.stop(self)
        s = serving.sender
        self.assertEqual(len(serving.said(r"^WiFi: trying the capture again ")), 1, s.stderr_text())
        self.assertEqual(serving.said(r"^WiFi: sound is back"), [f"WiFi: sound is back; streaming to {LOOP}:"
                                                                 f"{phone.rx.port} again"], s.stderr_text())
        self.assertEqual(len(serving.said(r"^WiFi: phone registered at ")), 1, s.stderr_text())


@unittest.skipIf(skip(pulse), skip(pulse))
class PulseAudio(DesktopChanges, unittest.TestCase):
    server_module = pulse
    other = "orval_b"

    def add_other_sink(self):
        self.server.pactl("load-module", "module-null-sink", f"sink_name={self.other}", "rate=48000", "channels=2")
        keep(self, self.server, self.other)

    def test_the_device_leaves_and_returns(self):
        """-device C.monitor: C goes (the server moves the capture elsewhere) and
        comes back; both are said, and a tone on C reaches the phone again."""
        c = "orval_c"

        def load():
            return self.server.pactl("load-module", "module-null-sink", f"sink_name={c}", "rate=48000",
                                     "channels=2").stdout.strip()

        module = load()
        unkeep = keep(self, self.server, c)
        self.server.set_volume(100, c)
        self.server.play_tone(1000, seconds=60, amplitude=AMPLITUDE, sink=c)
        serving = Serving(self, self.server, ["-device", f"{c}.monitor"])
        phone = serving.phone(self)
        phone.hears(1)
        self.server.stop_playing()
        unkeep()
        self.server.pactl("unload-module", module)
        serving.sender.wait_for_line(re.escape(f'capture device "{c}.monitor" left'), T)
        load()
        keep(self, self.server, c)
        self.server.set_volume(100, c)
        self.server.play_tone(1000, seconds=60, amplitude=AMPLITUDE, sink=c)
        serving.sender.wait_for_line(re.escape(f'capture device "{c}.monitor" is back; capturing from it again'), T)
        # A new capture on the returned sink: its first bytes take the server up to a second or two.
        self.assertLessEqual(phone.hears(1, what="the tone on the returned device"), 3.0, phone.watch.recent())
        serving.stop(self)


@unittest.skipIf(skip(pipewire), skip(pipewire))
class PipeWire(DesktopChanges, unittest.TestCase):
    server_module = pipewire
    other = pipewire.POST_SINK

    def test_the_follower_follows_the_new_default(self):
        """Default A (pre-volume), then B (post-volume): B at 50 % gives the sink's
        own -18 dB at the phone, no factor of the follower on top, and muting A
        changes nothing."""
        a, b = self.server.sink, self.other
        self.server.play_tone(1000, seconds=60, amplitude=AMPLITUDE, sink=b)
        serving = Serving(self, self.server)
        serving.sender.wait_for_line(re.escape("OS volume: 100% (effective phone volume 100%)"), T)
        self.server.pactl("set-default-sink", b)
        serving.sender.wait_for_line(re.escape(f'OS volume: sink "{b}" applies its volume before its monitor'), T)
        phone = serving.phone(self)
        phone.hears(1)
        self.server.set_volume(50, b)
        phone.hears(0.5 ** 3, what="the sink's own curve")
        self.server.set_mute(True, a)
        # A follower still on A would silence the phone within a reading: 1.2 s of packets.
        levels = phone.watch.take(60, T)
        self.assertGreater(min(levels), 0, phone.watch.recent(60))
        self.assertAlmostEqual(db(sum(levels) / len(levels) / TONE), db(0.5 ** 3), delta=0.5,
                               msg=serving.sender.stderr_text())
        serving.stop(self)


if __name__ == "__main__":
    unittest.main()
