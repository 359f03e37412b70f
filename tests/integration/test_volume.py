"""The volume features of the built program: keyboard commands on standard input
and the OS volume follower, seen in the log and in the payloads a phone receives.

The fake parec delivers a constant 1000 on both channels in real time, so every
payload is one value: 1000 scaled by the gain in force when it was cut, i.e.
(1000 × q8) >> 8. The fake pactl's answers change while the program runs. Manual
modes stream to a receiver on loopback; serve mode runs in a network namespace
of its own.
"""

import os
import signal
import time
import unittest

from orvaltest import fakes, netns, pcm, peers, sender_path
from orvaltest.levels import LevelWatch, constant_level
from orvaltest.process import exactly
from orvaltest.sender import Sender

LEVEL = 1000
SINK = "orval_sink"
DEVICE = f"{SINK}.monitor"
T = 20  # seconds: the bound of every wait, generous for sanitizer builds on a busy machine

CAPTURING = f"capturing from {DEVICE} (48000 Hz, 2 ch, s16le)"
UNAVAILABLE = 'OS-volume following unavailable (backend "pactl" not usable here)'


# The desktop's factor in Q8 for a slider position: the sound servers' own curve,
# (percent / 100)³, so the phone sounds like the speakers.
OS_Q8 = {100: 256, 90: 187, 80: 131, 70: 88, 60: 55, 51: 34, 50: 32, 40: 16, 30: 7, 25: 4, 20: 2, 0: 0}


def scaled(q8):
    return (LEVEL * q8) >> 8


def hint(percent):
    return f"volume: {percent}% (use +/- to adjust, m to mute, u for unity)"


def following(poll):
    return f"following OS volume via pactl (poll {poll})"


def os_line(os_pct, effective_pct):
    return f"OS volume: {os_pct}% (effective phone volume {effective_pct}%)"


def is_os_line(message):
    return message.startswith("OS volume: ")


def is_volume_line(message):
    return message.startswith("volume: ")


@unittest.skipUnless(os.access(sender_path(), os.X_OK), "ORVALCAST_SENDER is not the built sender")
class VolumeCase(unittest.TestCase):
    def setUp(self):
        self.tools = self.fake_tools()

    def fake_tools(self):
        tools = fakes.FakeTools(self, prefix=f"orvt-vol-{os.getpid()}-")
        tools.parec(pcm.constant(LEVEL))
        tools.pactl(default_sink=SINK)
        return tools

    def start_udp(self, *args, stdin="devnull"):
        """The sender in manual UDP mode, streaming to a receiver on loopback; waits
        for its first packet. Returns the index of the log line after the volume
        hint: the keyboard and the follower log only from there on."""
        rx = peers.UdpReceiver(self)
        s = Sender(self, ["-addr", f"127.0.0.1:{rx.port}", *args], tools=self.tools, stdin=stdin)
        s.wait_for_line(exactly(f"streaming directly to 127.0.0.1:{rx.port} (manual)"), T)
        i, _ = s.wait_for_line(r"volume: \d+% \(use ", T)
        watch = LevelWatch(rx, constant_level)
        watch.next(T)
        return s, watch, i + 1

    def startup(self, s):
        """The first three log lines, leaving out the follower's per-tick lines
        (those come from another thread)."""
        return [m for m in s.messages() if not is_os_line(m)][:3]

    def step(self, s, watch, message, level, start, run=3):
        """Waits for the log line, then for payloads at the new level; returns the
        index after the line."""
        j, _ = s.wait_for_line(exactly(message), T, start)
        watch.wait_for(level, run=run, timeout=T)
        return j + 1

    def stop(self, s):
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(T), 0, s.stderr_text())
        self.assertEqual(s.messages()[-1], "stopped")
        self.tools.assert_no_children_left(T)

    def pactl_calls(self):
        """The pactl runs that probe and read, without the change watch and the
        questions about the sink's kind."""
        return [c.argv for c in self.tools.calls("pactl") if c.argv not in (["subscribe"], ["info"], ["list", "sinks"])]


class FollowsTheOSVolume(VolumeCase):
    def test_slider_and_mute_reach_the_payloads(self):
        s, watch, i = self.start_udp()
        self.assertEqual(self.startup(s), [CAPTURING, hint(100), following("250ms")])
        mark = len(watch.seen)
        steps = [
            ("at start", lambda: None, os_line(100, 100), LEVEL),
            ("slider at 50%", lambda: self.tools.set_volume(50), os_line(50, 50), scaled(OS_Q8[50])),
            # Channels at 50% and 52% average to 51%.
            ("channels apart", lambda: self.tools.set_volume(50, 52), os_line(51, 51), scaled(OS_Q8[51])),
            ("muted", lambda: self.tools.set_mute(True), os_line(0, 0), 0),
            ("unmuted at 100%", lambda: (self.tools.set_volume(100), self.tools.set_mute(False)), os_line(100, 100),
             LEVEL),
        ]
        for what, act, message, level in steps:
            with self.subTest(what):
                act()
                i = self.step(s, watch, message, level, i)

        # Each change logged once, and no other level ever reached the phone.
        self.assertEqual([m for m in s.messages() if is_os_line(m)], [m for _, _, m, _ in steps])
        self.assertEqual(watch.distinct(mark), [LEVEL, scaled(OS_Q8[50]), scaled(OS_Q8[51]), 0, LEVEL])
        self.stop(s)

        calls = self.pactl_calls()
        # Once for the capture device, once for each probe: never again per poll.
        self.assertEqual(calls.count(["get-default-sink"]), 3, calls)
        # The sink is the captured monitor's, without its suffix.
        self.assertEqual({tuple(a) for a in calls} - {("get-default-sink",)},
                         {("get-sink-mute", SINK), ("get-sink-volume", SINK)})

    def test_failed_polls_keep_the_last_good_factor(self):
        self.tools.set_volume(50)
        s, watch, i = self.start_udp("-os-volume-poll", "100ms")
        i = self.step(s, watch, os_line(50, 50), scaled(OS_Q8[50]), i)
        mark = len(watch.seen)

        def volume_queries():
            return sum(1 for a in self.pactl_calls() if a[:1] == ["get-sink-volume"])

        bad_answers = [
            ("query fails", lambda: self.tools.set_volume(25, status=1)),
            ("no percent group", lambda: self.tools.answer("pactl", "get-sink-volume", out="Volume: (none)\n")),
        ]
        for what, act in bad_answers:
            with self.subTest(what):
                n = volume_queries()
                act()
                # The query after the next one surely read the bad answer, and one more
                # has started when that poll is over.
                self.tools.wait_for_calls("pactl", n + 3, timeout=T, match=lambda a: a[:1] == ["get-sink-volume"])

        self.tools.set_volume(25)
        j, _ = s.wait_for_line(exactly(os_line(25, 25)), T, i)
        watch.wait_for(scaled(OS_Q8[25]), run=3, timeout=T)
        self.assertEqual([m for m in s.messages()[i:j] if is_os_line(m)], [], "a failed poll changed the factor")
        self.assertEqual(watch.distinct(mark), [scaled(OS_Q8[50]), scaled(OS_Q8[25])])
        # Said, once for both kinds of failure (at most once a minute).
        failed = [m for m in s.messages()[i:j] if m.startswith("OS-volume reading of ")]
        self.assertEqual(len(failed), 1, s.stderr_text())
        self.assertRegex(failed[0], rf'^OS-volume reading of sink "{SINK}" failed \(get-sink-volume {SINK}: exit '
                         r"status 1\); the phone keeps the level it had$")
        self.stop(s)

    def test_a_reading_that_fails_from_the_start_shows_no_level(self):
        # The slider stands at 70 %, but no answer says so: no level may be shown.
        for what, answer in [("fails", dict(status=1, err="Connection failure: Connection refused")),
                             ("hangs", dict(block=True))]:
            with self.subTest(what):
                self.tools.answer("pactl", "get-sink-volume", **answer)
                s, watch, i = self.start_udp("-os-volume-poll", "100ms")
                wait = 15 if what == "hangs" else T  # a hung pactl is given up after 5 s
                _, m = s.wait_for_line(r"OS-volume reading of sink ", wait, i)
                line = m.string
                self.assertRegex(line, r"failed \(get-sink-volume .*\); the phone keeps the level it had$")
                if what == "fails":
                    self.assertIn("Connection refused", line)
                else:
                    self.assertIn("no answer within 5s", line)
                watch.wait_for(LEVEL, run=3, timeout=T)  # the user's level, untouched
                self.assertEqual([m for m in s.messages() if is_os_line(m)], [], s.stderr_text())
                self.stop(s)


def fallen_back(poll, why):
    return f"OS-volume change events unavailable ({why}); polling every {poll}"


RESUMED = "OS-volume change events resumed; polling stopped"


def is_reading(argv):
    """Every reading starts with the mute query (and stops there when muted)."""
    return argv[:1] == ["get-sink-mute"]


class WatchesChanges(VolumeCase):
    """A pactl whose `subscribe` reports changes: the sink is read once per batch of
    events that can change it, and not polled while the watch runs."""

    POLL = "100ms"

    def fake_tools(self):
        tools = super().fake_tools()
        tools.pactl_events()
        return tools

    def readings(self):
        return sum(1 for a in self.pactl_calls() if is_reading(a))

    def assert_no_reading_for(self, seconds, what):
        """No reading starts within the next seconds (10 poll periods or more)."""
        n = self.readings()
        with self.assertRaises(AssertionError, msg=what):
            self.tools.wait_for_calls("pactl", n + 1, timeout=seconds, match=is_reading)

    def wait_quiet(self, seconds, what):
        """Waits until no reading has started for seconds (10 poll periods or more)."""
        deadline = time.monotonic() + T
        while True:
            n = self.readings()
            try:
                self.tools.wait_for_calls("pactl", n + 1, timeout=seconds, match=is_reading)
            except AssertionError:
                return
            if time.monotonic() > deadline:
                self.fail(what)

    def start_watching(self):
        """The sender, watching: its first reading is done and polling has stopped."""
        s, watch, i = self.start_udp("-os-volume-poll", self.POLL)
        i = self.step(s, watch, os_line(100, 100), LEVEL, i)
        self.tools.wait_for_calls("pactl", 1, timeout=T, match=lambda a: a == ["subscribe"])
        self.wait_quiet(1.0, "the sender polls while the watch runs")
        return s, watch, i

    def test_a_reading_follows_each_relevant_event_only(self):
        s, watch, i = self.start_watching()
        ignored = [
            "Event 'new' on client #12",
            "Event 'change' on client #12",
            "Event 'remove' on client #12",
            "Event 'change' on source #1",
            "Event 'new' on source-output #3",
            "Event 'change' on sink-input #7",
            "Event 'change' on card #0",
            "Event 'new' on module #2",
            "Event 'new' on server #-1",
            "Event 'change' on sinks #0",
            "Event 'change' on sink",
            "Connection failure: Connection terminated",
            "",
        ]
        self.tools.set_volume(10)  # what a reading would find, were one taken
        self.tools.emit(ignored)
        self.assert_no_reading_for(1.0, "an event that cannot change the sink caused a reading")

        relevant = [
            ("Event 'change' on sink #0", 40, None),
            ("Event 'new' on sink #1", 60, None),
            ("Event 'remove' on sink #1", 70, None),
            ("Event 'change' on server #4294967295", 80, None),
            ("Event 'change' on server #-1", 90, None),
            ("Event 'change' on sink #0", 90, True),
        ]
        for event, percent, mute in relevant:
            with self.subTest(event, percent=percent, mute=mute):
                n = self.readings()
                self.tools.set_volume(percent)
                if mute is not None:
                    self.tools.set_mute(mute)
                self.tools.emit([event])
                shown = 0 if mute else percent
                i = self.step(s, watch, os_line(shown, shown), scaled(OS_Q8[shown]), i)
                self.assertEqual(self.readings() - n, 1, "one event, one reading")
        self.stop(s)

    def test_a_burst_costs_a_few_readings(self):
        s, watch, i = self.start_watching()
        n = self.readings()
        self.tools.set_volume(30)
        self.tools.emit(["Event 'change' on sink #0"] * 100)
        self.step(s, watch, os_line(30, 30), scaled(OS_Q8[30]), i)
        self.wait_quiet(1.0, "readings go on after the burst")
        self.assertLessEqual(self.readings() - n, 3)
        self.stop(s)

    def test_a_watch_that_dies_falls_back_to_polling_then_resumes(self):
        s, watch, i = self.start_watching()
        [sub] = [c for c in self.tools.calls("pactl") if c.argv == ["subscribe"]]
        n = self.readings()
        sub.kill()  # as if it had crashed
        killed = time.time()
        j, _ = s.wait_for_line(exactly(fallen_back(self.POLL, "pactl subscribe: signal: killed")), T, i)
        # Polling at once: the slider is followed while nothing watches it.
        first = self.tools.wait_for_calls("pactl", n + 1, timeout=T, match=is_reading)[n]
        self.assertLess(first.t - killed, 0.1 + 0.5, "the first poll came later than one period")
        self.tools.set_volume(20)
        i = self.step(s, watch, os_line(20, 20), scaled(OS_Q8[20]), j + 1)

        # A second later the watch is tried again, proves itself, and polling stops.
        j, _ = s.wait_for_line(exactly(RESUMED), T, i)
        self.tools.wait_for_calls("pactl", 2, timeout=T, match=lambda a: a == ["subscribe"])
        self.wait_quiet(1.0, "the sender polls while the watch runs again")
        self.tools.set_volume(60)
        self.tools.emit(["Event 'change' on sink #0"])
        self.step(s, watch, os_line(60, 60), scaled(OS_Q8[60]), j + 1)
        self.assertEqual([m for m in s.messages() if m.startswith("OS-volume change events")],
                         [fallen_back(self.POLL, "pactl subscribe: signal: killed"), RESUMED])
        self.stop(s)

    def test_a_watch_that_prints_no_events_falls_back_to_polling(self):
        """A `pactl subscribe` that prints garbage follows nothing: it is given up
        at once, with the fall-back line, and the sink is polled."""
        self.tools = super().fake_tools()
        self.tools.answer("pactl", "subscribe", flood="garbage")
        s, watch, i = self.start_udp("-os-volume-poll", self.POLL)
        s.wait_for_line(exactly(fallen_back(self.POLL, 'pactl subscribe: prints lines that are no change event: '
                                                       '"garbage"')), T, i)
        self.tools.set_volume(50)
        s.wait_for_line(exactly(os_line(50, 50)), T, i)
        watch.wait_for(scaled(OS_Q8[50]), run=3, timeout=T)
        # Each try is killed at once: no child is left talking.
        tries = self.tools.wait_for_calls("pactl", 2, timeout=T, match=lambda a: a == ["subscribe"])
        self.assertGreater(tries[1].t - tries[0].t, 0.5)
        self.stop(s)
        self.assertEqual(len([m for m in s.messages() if m.startswith("OS-volume change events")]), 1,
                         s.stderr_text())

    def test_without_events_the_sink_is_polled(self):
        """A pactl whose `subscribe` ends at once: polling, one line, and the watch
        tried again with growing pauses."""
        self.tools = super().fake_tools()
        s, watch, i = self.start_udp("-os-volume-poll", self.POLL)
        s.wait_for_line(exactly(fallen_back(self.POLL, "pactl subscribe: ended")), T, i)
        # 1 s, then 2 s: the third try comes about 3 s after the first.
        tries = self.tools.wait_for_calls("pactl", 3, timeout=T, match=lambda a: a == ["subscribe"])
        self.assertGreater(tries[2].t - tries[0].t, 2.5)
        self.assertGreaterEqual(self.readings(), 20, "the sink was not polled every period")
        self.stop(s)
        self.assertEqual([m for m in s.messages() if m.startswith("OS-volume change events")],
                         [fallen_back(self.POLL, "pactl subscribe: ended")])


def post_volume_line(why="PulseAudio sink without HW_VOLUME_CTRL"):
    return (f'OS volume: sink "{SINK}" applies its volume before its monitor ({why}); '
            "the phone follows it without an extra factor")


class SinkKinds(VolumeCase):
    """A sink whose monitor already carries its volume is not followed a second time."""

    def fake_tools(self):
        tools = super().fake_tools()
        tools.pactl_events()
        tools.set_volume(50)
        return tools

    def os_lines(self, s):
        return [m for m in s.messages() if is_os_line(m)]

    def test_a_software_sink_keeps_the_factor_at_one(self):
        self.tools.set_sinks([SINK], hw_volume=False)
        s, watch, i = self.start_udp()
        i = self.step(s, watch, os_line(100, 100), LEVEL, i)
        self.tools.emit(["Event 'change' on sink #0"])
        watch.drain()
        self.assertEqual(set(watch.take(25, T)), {LEVEL})
        self.stop(s)
        self.assertEqual(self.os_lines(s), [post_volume_line(), os_line(100, 100)])
        self.assertEqual([a for a in self.pactl_calls() if a[0].startswith("get-sink")], [], "the sink was read")

    def test_an_unreadable_answer_follows_as_usual(self):
        self.tools.answer("pactl", "list-sinks-", out="Ungültige Antwort\n")
        s, watch, i = self.start_udp()
        i = self.step(s, watch, os_line(50, 50), scaled(OS_Q8[50]), i)
        self.tools.emit(["Event 'change' on server #-1"])  # asked again: the same answer, no second line
        self.tools.set_volume(25)
        self.tools.emit(["Event 'change' on sink #0"])
        self.step(s, watch, os_line(25, 25), scaled(OS_Q8[25]), i)
        self.stop(s)
        unreadable = [m for m in s.messages() if m.startswith("OS volume: cannot tell whether")]
        self.assertEqual(unreadable, [f'OS volume: cannot tell whether sink "{SINK}" applies its volume before its '
                                      'monitor (pactl list sinks: no sink named "orval_sink"); '
                                      "following the slider as usual"], s.stderr_text())

    def test_the_sink_is_asked_again_when_it_may_have_changed(self):
        s, watch, i = self.start_udp()
        i = self.step(s, watch, os_line(50, 50), scaled(OS_Q8[50]), i)
        asked = len([a for a in self.tools.calls("pactl") if a.argv == ["list", "sinks"]])
        steps = [
            # what, set-up, event, log lines in order, level
            ("became a software sink", lambda: self.tools.set_sinks([SINK], hw_volume=False),
             "Event 'change' on server #4294967295", [post_volume_line(), os_line(100, 100)], LEVEL),
            ("a sink came: ours has hardware volume again", lambda: self.tools.set_sinks([SINK, "usb"]),
             "Event 'new' on sink #1", [os_line(50, 50)], scaled(OS_Q8[50])),
            ("a sink went", lambda: self.tools.set_sinks([SINK], hw_volume=False), "Event 'remove' on sink #1",
             [post_volume_line(), os_line(100, 100)], LEVEL),
        ]
        for what, setup, event, lines, level in steps:
            with self.subTest(what):
                setup()
                self.tools.emit([event])
                for line in lines:
                    i, _ = s.wait_for_line(exactly(line), T, i)
                    i += 1
                watch.wait_for(level, run=3, timeout=T)
        self.stop(s)
        again = len([a for a in self.tools.calls("pactl") if a.argv == ["list", "sinks"]]) - asked
        self.assertEqual(again, len(steps), "asked once per change of sink, and only then")


class NotFollowing(VolumeCase):
    def test_volume_is_the_users_alone(self):
        def pactl_fails():
            self.tools.answer("pactl", "get-default-sink", err="Connection failure: Connection refused", status=1)

        cases = [
            # what, set-up, options, the follower's line, pactl runs
            ("pactl fails", pactl_fails, [], UNAVAILABLE, [["get-default-sink"]]),
            ("pactl missing", lambda: self.tools.remove("pactl"), [], UNAVAILABLE, []),
            ("switched off", lambda: None, ["-follow-os-volume=false"], None, []),
        ]
        for what, setup, opts, line, runs in cases:
            with self.subTest(what):
                self.tools = self.fake_tools()  # each case counts its own pactl runs
                setup()
                # A device given, so main needs no pactl of its own.
                s, watch, _ = self.start_udp("-device", DEVICE, "-volume", "0.5", *opts)
                watch.wait_for(scaled(128), run=25, timeout=T)
                self.stop(s)
                expected = [CAPTURING, hint(50)] + ([line] if line else [])
                self.assertEqual(s.messages()[:len(expected)], expected)
                self.assertFalse(any(is_os_line(m) or m.startswith("following OS volume") for m in s.messages()),
                                 s.stderr_text())
                self.assertEqual(watch.distinct(), [scaled(128)])
                self.assertEqual([c.argv for c in self.tools.calls("pactl")], runs)


class KeyboardCommands(VolumeCase):
    def test_commands_scale_the_payloads(self):
        s, watch, i = self.start_udp("-follow-os-volume=false", stdin="pipe")
        watch.wait_for(LEVEL)
        mark = len(watch.seen) - 1
        steps = [
            # typed, logged, payload level (scaled by the user's factor in Q8)
            ("+\n", "volume: 110%", scaled(282)),
            ("=\n", "volume: 120%", scaled(308)),
            ("m\n", "volume: muted", 0),
            ("u\n", "volume: 100%", LEVEL),
            ("0.5\n", "volume: 50%", scaled(128)),
            ("_\n", "volume: 40%", scaled(102)),
            ("-\n", "volume: 30%", scaled(76)),
            # Lines that are no command change nothing and log nothing.
            ("abc\nM\n++\n\n 2 \n", "volume: 200%", scaled(512)),
            ("mute\r\n", "volume: muted", 0),
            ("unity\n", "volume: 100%", LEVEL),
        ]
        for typed, message, level in steps:
            with self.subTest(typed=typed):
                s.write(typed)
                j, _ = s.wait_for_line(exactly(message), T, i)
                self.assertEqual([m for m in s.messages()[i:j] if is_volume_line(m)], [])
                watch.wait_for(level, run=2, timeout=T)
                i = j + 1
        self.assertEqual(watch.distinct(mark), [LEVEL] + [level for _, _, level in steps])
        self.stop(s)

    def test_commands_combine_with_the_os_factor(self):
        self.tools.set_volume(50)
        s, watch, i = self.start_udp("-os-volume-poll", "100ms", stdin="pipe")
        i = self.step(s, watch, os_line(50, 50), scaled(OS_Q8[50]), i)
        first_os = i - 1
        steps = [
            ("user 2 × OS 0.5³", lambda: s.write("2\n"), "volume: 200%", scaled(2 * OS_Q8[50])),
            # The line tells the user's factor; the phone plays at the slider's level.
            ("unity", lambda: s.write("u\n"), "volume: 100%", scaled(OS_Q8[50])),
            ("OS muted", lambda: self.tools.set_mute(True), os_line(0, 0), 0),
        ]
        for what, act, message, level in steps:
            with self.subTest(what):
                act()
                i = self.step(s, watch, message, level, i)
        # Raised while muted: the phone stays silent...
        s.write("+\n")
        i, _ = s.wait_for_line(exactly("volume: 110%"), T, i)
        watch.drain()
        self.assertEqual(set(watch.take(5, T)), {0})
        # ...and unmuting brings the raised factor back: 282 × 32 / 256 = 35. The
        # line tells it in the slider's terms: 110% of 50%.
        self.tools.set_mute(False)
        self.step(s, watch, os_line(50, 55), scaled(35), i)
        # Keyboard commands never log a line of the follower's.
        self.assertEqual([m for m in s.messages()[first_os:] if is_os_line(m)],
                         [os_line(50, 50), os_line(0, 0), os_line(50, 55)])
        self.stop(s)

    def test_end_of_input_keeps_the_volume_and_the_stream(self):
        cases = [
            # what, stdin, typed before closing, start volume, logged, level
            ("null device", "devnull", None, "1.5", None, scaled(384)),
            # A last line without a line feed still counts.
            ("closed after a line", "pipe", "0.5", "1", "volume: 50%", scaled(128)),
        ]
        for what, stdin, typed, start, logged, level in cases:
            with self.subTest(what):
                s, watch, i = self.start_udp("-volume", start, stdin=stdin)
                if typed is not None:
                    s.write(typed)
                    s.close_stdin()
                    # Logged only once the reader has met the end of its input.
                    i, _ = s.wait_for_line(exactly(logged), T, i)
                    i += 1
                watch.drain()
                # A second of stream after the end of input, all at one level.
                self.assertEqual(set(watch.take(50, T)), {level})
                self.assertTrue(s.running())
                self.assertEqual([m for m in s.messages()[i:] if is_volume_line(m)], [])
                self.stop(s)


class EveryStreamingMode(VolumeCase):
    """The keyboard reader and the follower run in every mode that streams."""

    PORT = 47311  # serve mode's control port, in its own namespace

    def udp(self):
        rx = peers.UdpReceiver(self)
        return ["-addr", f"127.0.0.1:{rx.port}"], [], rx, None

    def tcp(self):
        rx = peers.TcpReceiver(self)
        return ["-tcp-addr", f"127.0.0.1:{rx.port}"], [], rx, lambda s: self.assertTrue(rx.accept(T))

    def serve(self):
        ns = netns.Netns(tag="orvt-vol")
        self.addCleanup(ns.close)
        ns.up()
        rx = netns.call_in(ns.name, lambda: peers.UdpReceiver(self))

        def connect(s):
            s.wait_for_line(r"on control port %d; waiting for a phone" % self.PORT, T)
            rx.register_with(("127.0.0.1", self.PORT))
            s.wait_for_line(exactly(f"WiFi: phone registered at 127.0.0.1:{rx.port} — streaming (UDP)"), T)

        return ["-usb=off", "-port", str(self.PORT)], ns.argv(), rx, connect

    def test_keyboard_and_follower_in_each_mode(self):
        for mode in (self.udp, self.tcp, self.serve):
            with self.subTest(mode.__name__):
                if mode == self.serve and netns.unavailable():
                    self.skipTest(netns.unavailable())
                args, wrap, rx, connect = mode()
                s = Sender(self, [*args, "-os-volume-poll", "100ms"], tools=self.tools, stdin="pipe", wrap=wrap)
                if connect:
                    connect(s)
                watch = LevelWatch(rx, constant_level)
                watch.wait_for(LEVEL, timeout=T)
                self.assertEqual(self.startup(s), [CAPTURING, hint(100), following("100ms")])
                s.write("0.5\n")
                s.wait_for_line(exactly("volume: 50%"), T)
                watch.wait_for(scaled(128), run=3, timeout=T)
                self.stop(s)

    def test_list_mode_does_not_follow(self):
        s = Sender(self, ["-list"], tools=self.tools, stdin="pipe")
        self.assertEqual(s.wait(T), 0, s.stderr_text())
        self.assertEqual(s.stdout.decode(), f"Capturable monitor sources:\n  {DEVICE}\n")
        self.assertEqual(s.messages(), [])
        self.assertEqual(self.pactl_calls(), [["list", "short", "sources"]])


if __name__ == "__main__":
    unittest.main()
