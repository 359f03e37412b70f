"""Following the desktop's slider on a real sound server, step by step.

    f = Following(self, server, extra_args)   # a sender streaming to a receiver
    f.steps([("slider 50%", lambda: server.set_volume(50), os_line(50, 50), 0.5), ...])

Each step acts (moves the slider, types a command), waits for its log line after
the previous step's, then for the received tone to settle at ratio × the level at
the start, and checks it there. server is a pulse.PulseServer or a
pipewire.PipeWireServer playing a tone into the followed sink at 100%.
"""

import re
import signal
import statistics

from . import peers
from .levels import LevelWatch, rms
from .process import LOG_STAMP
from .sender import Sender

POLL = "100ms"
T = 20  # seconds: the bound of every wait
TOLERANCE = 0.05  # relative, on RMS ratios
RUN = 10  # packets in a row (0.2 s) that must show a level before it counts
MEASURED = 25  # packets (0.5 s) averaged for each level
HOLD = 50  # packets (1 s, ten polls) a level must then keep, when a step asks


def exactly(message):
    return LOG_STAMP.pattern + re.escape(message) + "$"


def os_line(os_pct, effective_pct):
    return f"OS volume: {os_pct}% (effective phone volume {effective_pct}%)"


def speakers(percent):
    """The speakers' level for a slider at percent, against 100%, as an amplitude
    ratio: the sound servers' curve, (percent / 100)³ (50% is -18.06 dB)."""
    return (percent / 100) ** 3


def post_volume_line(sink, why):
    return (f'OS volume: sink "{sink}" applies its volume before its monitor ({why}); '
            "the phone follows it without an extra factor")


# Every "OS volume: N% (...)" line of the follower.
OS_LINE = re.compile(r"^OS volume: (\d+)% \(effective phone volume (\d+)%\)$")


class Following:
    def __init__(self, test, server, args=(), **env):
        """env: variables to add to the server's environment for the sender."""
        self.test = test
        self.rx = peers.UdpReceiver(test)
        self.sender = Sender(test, ["-addr", f"127.0.0.1:{self.rx.port}", "-os-volume-poll", POLL, *args],
                             env=server.env(**env), stdin="pipe")
        self.sender.wait_for_line(exactly(f"following OS volume via pactl (poll {POLL})"), T)
        self.next_line, _ = self.sender.wait_for_line(exactly(os_line(100, 100)), T)
        self.watch = LevelWatch(self.rx, rms)
        self.watch.wait_until(lambda r: r > 1000, run=RUN, timeout=T, what="the tone")
        self.base = statistics.fmean(self.watch.take(MEASURED, T))

    def level(self, ratio):
        """Waits until the level settles at ratio × base; the mean ratio of the next packets."""
        if ratio == 0:
            self.watch.wait_until(lambda r: r == 0, run=RUN, timeout=T, what="silence")
            return statistics.fmean(self.watch.take(MEASURED, T))
        self.watch.wait_until(lambda r: abs(r / self.base - ratio) <= TOLERANCE * ratio, run=RUN, timeout=T,
                              what=f"{ratio:g} of {self.base:.0f}")
        return statistics.fmean(self.watch.take(MEASURED, T)) / self.base

    def steps(self, steps, hold=0):
        """steps: (what, action, log line or None, level against the start). With
        hold, each level must then stay for that many packets more (hold × 20 ms):
        a factor applied a second time, a poll later, would show there."""
        for what, act, message, ratio in steps:
            with self.test.subTest(what):
                act()
                if message is not None:
                    j, _ = self.sender.wait_for_line(exactly(message), T, self.next_line)
                    self.next_line = j + 1
                got = self.level(ratio)
                if ratio == 0:
                    self.test.assertEqual(got, 0)
                else:
                    self.test.assertAlmostEqual(got, ratio, delta=TOLERANCE * ratio)
                for r in self.watch.take(hold, T):
                    self.test.assertAlmostEqual(r / self.base, ratio, delta=TOLERANCE * ratio,
                                                msg=f"the level moved on from {ratio:g}: {self.watch.recent()}\n" + self.sender.stderr_text())

    def os_lines(self):
        """(OS percent, effective percent) of every "OS volume: N%" line so far."""
        return [(int(m[1]), int(m[2])) for m in map(OS_LINE.match, self.sender.messages()) if m]

    def stop(self):
        self.sender.signal(signal.SIGINT)
        self.test.assertEqual(self.sender.wait(T), 0, self.sender.stderr_text())
        self.test.assertEqual(self.sender.messages()[-1], "stopped")
