"""The follower against real sound servers speaking the PulseAudio protocol, with a
poll period of an hour: only the server's change events can bring the slider to
the phone. A spy pactl first on PATH notes every pactl the sender starts.

- PipeWire, a plain null-audio-sink (its monitor ignores the sink's volume and
  mute, as PipeWire's ALSA sinks do): the slider and mute reach the log and the
  received tone through the follower, as soon as they move.
- PulseAudio, a null sink (software volume: its monitor carries the slider, so
  the sender adds no factor): while nothing changes no pactl runs at all; a new
  default sink makes the sender ask about its sink again.

In both, after SIGINT no pactl the sender started is left running.
"""

import math
import os
import shutil
import signal
import statistics
import tempfile
import time
import unittest

from orvaltest import peers, pipewire, pulse, sound_server
from orvaltest.levels import LevelWatch, ratio_near, rms
from orvaltest.process import exactly
from orvaltest.sender import Sender

TONE_HZ = 1000
AMPLITUDE = 0.25  # of full scale: twice that still fits in 16 bits
PLAYED_RMS = AMPLITUDE * 32767 / math.sqrt(2)
POLL = "1h"
POLL_SHOWN = "1h0m0s"  # as the start line prints it
T = 20  # seconds: the bound of every wait
TOLERANCE = 0.05  # relative, on RMS ratios
RUN = 10  # packets in a row (0.2 s) that must show a level before it counts
MEASURED = 25  # packets (0.5 s) averaged for each level


def os_line(os_pct, effective_pct):
    return f"OS volume: {os_pct}% (effective phone volume {effective_pct}%)"


class PactlSpy:
    """A pactl first on PATH that notes its PID and arguments, then becomes the real
    one (exec: same PID), so a test sees every pactl the sender starts."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="orvt-pactl-spy-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "calls")
        script = os.path.join(self.dir, "pactl")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\necho "$$ $*" >> {self.log}\nexec {shutil.which("pactl")} "$@"\n')
        os.chmod(script, 0o755)

    def path(self):
        return self.dir + os.pathsep + os.environ.get("PATH", "")

    def calls(self):
        """(pid, argument text) of each run so far."""
        try:
            with open(self.log) as f:
                return [(int(pid), args) for pid, _, args in (line.rstrip("\n").partition(" ") for line in f)]
        except FileNotFoundError:
            return []

    def wait_quiet(self, seconds, timeout):
        """Waits until no pactl has started for seconds; fails after timeout."""
        deadline = time.monotonic() + timeout
        n, since = len(self.calls()), time.monotonic()
        while time.monotonic() - since < seconds:
            if time.monotonic() > deadline:
                raise AssertionError(f"pactl keeps starting: {self.calls()[-10:]}")
            time.sleep(0.05)
            if len(self.calls()) != n:
                n, since = len(self.calls()), time.monotonic()

    def assert_none_running(self, test):
        """No pactl the spy saw is still running: the sender reaped every one."""
        alive = []
        for pid, args in self.calls():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except (FileNotFoundError, ProcessLookupError):
                continue
            name, state = stat.split("(", 1)[1].rsplit(")", 1)[0], stat.rsplit(")", 1)[1].split()[0]
            if name == "pactl" and state not in ("Z", "X"):
                alive.append((pid, args))
        test.assertEqual(alive, [], "a pactl outlived the sender")


class FollowerCase(unittest.TestCase):
    def start_sender(self, server, *args):
        """The sender streaming server's monitor to a receiver, with the spy; returns
        it, a level watch and the index after its start line."""
        self.spy = PactlSpy(self)
        rx = peers.UdpReceiver(self)
        s = Sender(self, ["-addr", f"127.0.0.1:{rx.port}", "-os-volume-poll", POLL, *args],
                   env=server.env(PATH=self.spy.path()), stdin="pipe")
        i, _ = s.wait_for_line(exactly(f"following OS volume via pactl (poll {POLL_SHOWN})"), T)
        watch = LevelWatch(rx, rms)
        watch.wait_until(lambda r: r > 0.9 * PLAYED_RMS, run=RUN, timeout=T, what="the tone")
        self.base = statistics.fmean(watch.take(MEASURED, T))
        self.assertAlmostEqual(self.base / PLAYED_RMS, 1.0, delta=TOLERANCE)
        return s, watch, i + 1

    def measure(self, watch, ratio):
        """Waits until the level settles at ratio × the start, then checks it there."""
        if ratio == 0:
            watch.wait_until(lambda r: r == 0, run=RUN, timeout=T, what="silence")
            self.assertEqual(statistics.fmean(watch.take(MEASURED, T)), 0)
            return
        watch.wait_until(lambda r: ratio_near(ratio, TOLERANCE)(r / self.base), run=RUN, timeout=T,
                         what=f"{ratio:g} of {self.base:.0f}")
        self.assertAlmostEqual(statistics.fmean(watch.take(MEASURED, T)) / self.base, ratio, delta=TOLERANCE * ratio)

    def assert_idle(self):
        """While nothing changes, the sender starts no pactl."""
        self.spy.wait_quiet(1.0, T)
        before = len(self.spy.calls())
        time.sleep(2)
        self.assertEqual(self.spy.calls()[before:], [], "pactl runs while nothing changes")

    def stop(self, s):
        watchers = [pid for pid, args in self.spy.calls() if args == "subscribe"]
        self.assertEqual(len(watchers), 1, self.spy.calls())
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(T), 0, s.stderr_text())
        self.assertEqual(s.messages()[-1], "stopped")
        self.spy.assert_none_running(self)
        self.assertFalse([m for m in s.messages() if m.startswith("OS-volume change events")], s.stderr_text())


@unittest.skipIf(sound_server.skip_reason(pipewire), sound_server.skip_reason(pipewire))
class PipeWireEvents(FollowerCase):
    def test_slider_mute_and_keys_arrive_as_they_move(self):
        srv = pipewire.PipeWireServer(self, sink=pipewire.PRE_SINK)
        srv.set_volume(100)
        srv.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE)
        s, watch, i = self.start_sender(srv)
        self.assert_idle()
        steps = [
            # what, action, log line, level against the start
            # The speakers' own curve: 0.5³ = 1/8 at 50%.
            ("slider 50%", lambda: srv.set_volume(50), os_line(50, 50), 1 / 8),
            ("muted", lambda: srv.set_mute(True), os_line(0, 0), 0),
            ("unmuted", lambda: srv.set_mute(False), os_line(50, 50), 1 / 8),
            ("keys: 2", lambda: s.write("2\n"), "volume: 200%", 1 / 4),
            ("slider 100% with the user at 2", lambda: srv.set_volume(100), os_line(100, 200), 2),
            ("keys: unity", lambda: s.write("u\n"), "volume: 100%", 1),
        ]
        for what, act, message, ratio in steps:
            with self.subTest(what):
                act()
                j, _ = s.wait_for_line(exactly(message), T, i)
                i = j + 1
                self.measure(watch, ratio)
        self.stop(s)


@unittest.skipIf(sound_server.skip_reason(pulse), sound_server.skip_reason(pulse))
class PulseAudioEvents(FollowerCase):
    def test_nothing_runs_while_nothing_changes(self):
        srv = pulse.PulseServer(self)
        srv.set_volume(100)
        srv.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE)
        s, watch, i = self.start_sender(srv)
        self.assert_idle()

        # The null sink carries its own slider: 0.5³ = 1/8 on the phone, no second factor.
        srv.set_volume(50)
        self.measure(watch, 1 / 8)
        srv.set_mute(True)
        self.measure(watch, 0)
        srv.set_mute(False)
        self.measure(watch, 1 / 8)

        # Another default sink: the server reports it, and the sender asks about its
        # sink once more (and reads nothing: that sink still carries its volume).
        asked = [args for _, args in self.spy.calls()].count("list sinks")
        srv.pactl("load-module", "module-null-sink", "sink_name=orvt_other")
        srv.pactl("set-default-sink", "orvt_other")
        deadline = time.monotonic() + T
        while [args for _, args in self.spy.calls()].count("list sinks") == asked and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreater([args for _, args in self.spy.calls()].count("list sinks"), asked, self.spy.calls())
        self.assertFalse([a for _, a in self.spy.calls() if a.startswith("get-sink")], "a software sink was read")
        self.stop(s)


if __name__ == "__main__":
    unittest.main()
