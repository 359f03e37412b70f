"""The phone's volume against a real sound server: a private PulseAudio daemon with
a null sink as default and a 1 kHz tone playing into it; the sender streams the
sink's monitor to a receiver on loopback and follows the sink's volume, learning of
each change from the server's change events.

A null sink applies its own volume and mute before its monitor, in software: at
50% on its slider the captured level is already 0.5³ = 1/8 of what was played.
The follower's factor (0.5) comes on top, so the phone gets 1/16. Mute zeroes the
capture and the factor alike. Keyboard commands scale whatever is captured.
"""

import math
import os
import re
import shutil
import signal
import statistics
import tempfile
import time
import unittest

from orvaltest import peers, pulse, sender_path
from orvaltest.levels import LevelWatch, ratio_near, rms
from orvaltest.process import LOG_STAMP
from orvaltest.sender import Sender

TONE_HZ = 1000
AMPLITUDE = 0.25  # of full scale: twice that still fits in 16 bits
PLAYED_RMS = AMPLITUDE * 32767 / math.sqrt(2)
POLL = "100ms"
T = 20  # seconds: the bound of every wait
TOLERANCE = 0.05  # relative, on RMS ratios
RUN = 10  # packets in a row (0.2 s) that must show a level before it counts
MEASURED = 25  # packets (0.5 s) averaged for each level


def _skip_reason():
    if not os.access(sender_path(), os.X_OK):
        return "ORVALCAST_SENDER is not the built sender"
    return pulse.unavailable()


def exactly(message):
    return LOG_STAMP.pattern + re.escape(message) + "$"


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


def running_pactls(pids):
    """Those of pids that are still a live pactl."""
    alive = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        name, state = stat.split("(", 1)[1].rsplit(")", 1)[0], stat.rsplit(")", 1)[1].split()[0]
        if name == "pactl" and state not in ("Z", "X"):
            alive.append(pid)
    return alive


@unittest.skipIf(_skip_reason(), _skip_reason())
class PulseVolume(unittest.TestCase):
    def setUp(self):
        self.server = pulse.PulseServer(self)
        self.server.set_volume(100)
        self.server.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE)
        got = self.server.read_monitor(48000 * 4 // 5, timeout=10)
        self.assertGreater(rms(got[-19200:]), 0.9 * PLAYED_RMS, "the tone does not reach the null sink's monitor")

    def measure(self, watch, ratio, base):
        """Waits until the level settles at ratio × base, then returns the mean
        ratio over the next packets."""
        if ratio == 0:
            watch.wait_until(lambda r: r == 0, run=RUN, timeout=T, what="silence")
            return statistics.fmean(watch.take(MEASURED, T))
        watch.wait_until(lambda r: ratio_near(ratio, TOLERANCE)(r / base), run=RUN, timeout=T,
                         what=f"{ratio:g} of {base:.0f}")
        return statistics.fmean(watch.take(MEASURED, T)) / base

    def test_slider_mute_and_keys_change_the_received_tone(self):
        rx = peers.UdpReceiver(self)
        s = Sender(self, ["-addr", f"127.0.0.1:{rx.port}", "-os-volume-poll", POLL], env=self.server.env(),
                   stdin="pipe")
        s.wait_for_line(exactly(f"capturing from {self.server.monitor} (48000 Hz, 2 ch, s16le)"), T)
        s.wait_for_line(exactly(f"following OS volume via pactl (poll {POLL})"), T)
        i, _ = s.wait_for_line(exactly(os_line(100, 100)), T)
        watch = LevelWatch(rx, rms)
        watch.wait_until(lambda r: r > 0.9 * PLAYED_RMS, run=RUN, timeout=T, what="the tone")
        base = statistics.fmean(watch.take(MEASURED, T))
        self.assertAlmostEqual(base / PLAYED_RMS, 1.0, delta=TOLERANCE)

        steps = [
            # what, action, log line, level against the start
            ("slider 50%: sink 1/8 × follower 1/2", lambda: self.server.set_volume(50), os_line(50, 50), 1 / 16),
            ("muted", lambda: self.server.set_mute(True), os_line(0, 0), 0),
            ("unmuted", lambda: self.server.set_mute(False), os_line(50, 50), 1 / 16),
            # The user's 2 cancels the follower's 1/2; the sink's own 1/8 stays.
            ("keys: 2", lambda: s.write("2\n"), "volume: 200%", 1 / 8),
            ("slider 100% with the user at 2", lambda: self.server.set_volume(100), os_line(100, 200), 2),
            ("keys: 0.5", lambda: s.write("0.5\n"), "volume: 50%", 1 / 2),
            ("keys: unity", lambda: s.write("u\n"), "volume: 100%", 1),
        ]
        for what, act, message, ratio in steps:
            with self.subTest(what):
                act()
                j, _ = s.wait_for_line(exactly(message), T, i)
                i = j + 1
                got = self.measure(watch, ratio, base)
                if ratio == 0:
                    self.assertEqual(got, 0)
                else:
                    self.assertAlmostEqual(got, ratio, delta=TOLERANCE * ratio)

        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(T), 0, s.stderr_text())
        self.assertEqual(s.messages()[-1], "stopped")

    def test_changes_arrive_as_events_and_nothing_polls_meanwhile(self):
        """With a poll period of an hour only the server's change events can bring the
        slider to the phone; while it rests, the sender starts no pactl at all."""
        spy = PactlSpy(self)
        rx = peers.UdpReceiver(self)
        s = Sender(self, ["-addr", f"127.0.0.1:{rx.port}", "-os-volume-poll", "1h"],
                   env=self.server.env(PATH=spy.path()), stdin="pipe")
        i, _ = s.wait_for_line(exactly("following OS volume via pactl (poll 1h0m0s)"), T)
        watch = LevelWatch(rx, rms)
        watch.wait_until(lambda r: r > 0.9 * PLAYED_RMS, run=RUN, timeout=T, what="the tone")
        base = statistics.fmean(watch.take(MEASURED, T))

        spy.wait_quiet(1.0, T)
        idle = len(spy.calls())
        time.sleep(2)
        self.assertEqual(spy.calls()[idle:], [], "pactl runs while nothing changes")

        steps = [
            ("slider 50%", lambda: self.server.set_volume(50), os_line(50, 50), 1 / 16),
            ("muted", lambda: self.server.set_mute(True), os_line(0, 0), 0),
            ("unmuted", lambda: self.server.set_mute(False), os_line(50, 50), 1 / 16),
            ("slider 100%", lambda: self.server.set_volume(100), os_line(100, 100), 1),
        ]
        for what, act, message, ratio in steps:
            with self.subTest(what):
                act()
                j, _ = s.wait_for_line(exactly(message), T, i)
                i = j + 1
                got = self.measure(watch, ratio, base)
                if ratio == 0:
                    self.assertEqual(got, 0)
                else:
                    self.assertAlmostEqual(got, ratio, delta=TOLERANCE * ratio)
        self.assertFalse([m for m in s.messages() if m.startswith("OS-volume change events")], s.stderr_text())

        watchers = [pid for pid, args in spy.calls() if args == "subscribe"]
        self.assertEqual(len(watchers), 1, spy.calls())
        self.assertEqual(running_pactls(watchers), watchers, "the change watch is not running")
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(T), 0, s.stderr_text())
        self.assertEqual(s.messages()[-1], "stopped")
        self.assertEqual(running_pactls([pid for pid, _ in spy.calls()]), [], "a pactl outlived the sender")


if __name__ == "__main__":
    unittest.main()
