"""The entry command run as a whole: list mode, choosing the capture device,
help and command-line errors, and the log format. Fake pactl and parec on PATH."""

import calendar
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from orvaltest import fakes, peers, recv_path, sender_path
from orvaltest.process import strip_stamp
from orvaltest.sender import Sender

# Each run by hand gets a network of its own.
NETNS = [shutil.which("unshare") or "/usr/bin/unshare", "-n"]
MISSING = 'exec: "pactl": executable file not found in $PATH'
STAMP = re.compile(r"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$")


@unittest.skipUnless(os.access(sender_path(), os.X_OK), "ORVALCAST_SENDER is not the built sender")
class EntryTest(unittest.TestCase):
    def setUp(self):
        self.fresh_tools()

    def fresh_tools(self):
        """A new folder of fakes, so each case sees only its own runs."""
        self.tools = fakes.FakeTools(self)

    def run_sender(self, args, **kw):
        return Sender(self, args, tools=self.tools, **kw)

    def finish(self, s, status, timeout=15):
        self.assertEqual(s.wait(timeout), status, s.stderr_text())
        self.tools.assert_no_children_left()

    def assert_fatal(self, s, line):
        """The process ended with status 1 and its last log line is line."""
        self.finish(s, 1)
        msgs = s.messages()
        self.assertTrue(msgs, "no log line")
        self.assertEqual(msgs[-1], line, s.stderr_text())
        self.assertNotIn("stopped", msgs)

    def stream_then_stop(self, args, **kw):
        """Runs args (a manual UDP stream to a receiver here) until the first packet,
        then stops it with SIGINT; returns the ended sender and the parec runs."""
        rx = peers.UdpReceiver(self)
        self.tools.parec()
        s = self.run_sender(["-addr", f"127.0.0.1:{rx.port}", *args], **kw)
        self.assertIsNotNone(rx.recv(15), s.stderr_text())
        s.signal(signal.SIGINT)
        self.finish(s, 0)
        self.assertEqual(s.messages()[-1], "stopped")
        return s, self.tools.calls("parec")


class ListMode(EntryTest):
    def test_listing(self):
        cases = [
            # (sources pactl lists, expected stdout)
            ([], "no monitor sources found\n"),
            (["alsa_input.usb-mic", "alsa_output.hdmi.monitor", "orvt_null.monitor"],
             "Capturable monitor sources:\n  alsa_output.hdmi.monitor\n  orvt_null.monitor\n"),
        ]
        for sources, want in cases:
            with self.subTest(sources=sources):
                self.fresh_tools()
                self.tools.pactl(sources=sources)
                s = self.run_sender(["-list"])
                self.finish(s, 0)
                self.assertEqual(s.stdout.decode(), want)
                self.assertEqual(s.lines, [], "list mode logs nothing")
                self.assertEqual([c.argv for c in self.tools.calls()], [["list", "short", "sources"]])

    def test_list_ignores_the_other_options(self):
        # Neither the device nor an address matters: nothing but the listing runs.
        self.tools.pactl(sources=["s.monitor"])
        s = self.run_sender(["-list", "-device", "x.monitor", "-addr", "not-an-address"])
        self.finish(s, 0)
        self.assertEqual(s.stdout.decode(), "Capturable monitor sources:\n  s.monitor\n")
        self.assertEqual([c.argv for c in self.tools.calls()], [["list", "short", "sources"]])

    def test_pactl_failing_or_missing(self):
        cases = [
            # (how pactl behaves, fatal line)
            ("fails", "list monitors: list sources: exit status 3: Connection failure: Connection refused"),
            ("missing", f"list monitors: list sources: {MISSING}"),
        ]
        for how, line in cases:
            with self.subTest(how=how):
                self.fresh_tools()
                if how == "fails":
                    self.tools.pactl()
                    # pactl's reason is its last line, escaped; earlier lines do not matter.
                    self.tools.answer("pactl", "list-short-sources",
                                      err="Warning: x\nConnection failure: Connection refused\n", status=3)
                else:
                    self.tools.remove("pactl")
                s = self.run_sender(["-list"])
                self.assert_fatal(s, line)
                self.assertEqual(s.stdout, b"", "nothing on standard output")


class CaptureDevice(EntryTest):
    def test_default_sink_monitor(self):
        self.tools.pactl(default_sink="orvt_sink")  # printed with its line feed
        s, parecs = self.stream_then_stop(["-follow-os-volume=false"])
        msgs = s.messages()
        self.assertIn("capturing from orvt_sink.monitor (48000 Hz, 2 ch, s16le)", msgs)
        self.assertEqual([c.argv for c in self.tools.calls("pactl")], [["get-default-sink"]])
        self.assertEqual(parecs[0].argv[-1], "--device=orvt_sink.monitor")

    def test_device_option_skips_pactl(self):
        self.tools.pactl()
        device = "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor"
        s, parecs = self.stream_then_stop(["-device", device, "-follow-os-volume=false"])
        self.assertEqual(self.tools.calls("pactl"), [], "pactl must not run at all")
        msgs = s.messages()
        self.assertEqual(msgs[:2], [f"capturing from {device} (48000 Hz, 2 ch, s16le)",
                                    "volume: 100% (use +/- to adjust, m to mute, u for unity)"])
        self.assertEqual(parecs[0].argv[-1], f"--device={device}")

    def test_default_monitor_failures(self):
        cases = [
            # (get-default-sink answer, or None for no pactl; fatal line)
            ({"out": ""}, "default monitor: no default sink reported by pactl"),
            ({"out": " \t\n\n"}, "default monitor: no default sink reported by pactl"),
            ({"err": "Connection failure: Connection refused\n", "status": 1},
             "default monitor: get-default-sink: exit status 1: Connection failure: Connection refused"),
            ({"status": 1}, "default monitor: get-default-sink: exit status 1"),
            (None, f"default monitor: get-default-sink: {MISSING}"),
        ]
        for answer, line in cases:
            with self.subTest(answer=answer):
                self.fresh_tools()
                self.tools.pactl()
                if answer is None:
                    self.tools.remove("pactl")
                else:
                    self.tools.answer("pactl", "get-default-sink", **answer)
                self.tools.parec()
                s = self.run_sender(["-addr", "127.0.0.1:9", "-follow-os-volume=false"])
                self.assert_fatal(s, line)
                self.assertEqual(self.tools.calls("parec"), [], "no stream may start")

    def test_signal_while_default_monitor_runs(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                self.fresh_tools()
                self.tools.pactl()
                self.tools.answer("pactl", "get-default-sink", block=True)
                self.tools.parec()
                s = self.run_sender(["-addr", "127.0.0.1:9", "-follow-os-volume=false"])
                [run] = self.tools.wait_for_calls("pactl", match=lambda a: a == ["get-default-sink"], timeout=15)
                self.assertTrue(run.alive())
                s.signal(sig)
                self.assert_fatal(s, "default monitor: get-default-sink: signal: killed")
                self.assertFalse(run.alive(), "the pactl child must be killed")
                self.assertEqual(self.tools.calls("parec"), [])


class CommandLine(EntryTest):
    def test_help(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag=flag):
                self.fresh_tools()
                s = self.run_sender([flag, "-device", "ignored.monitor"])
                self.finish(s, 0)
                self.assertEqual(s.stdout, b"")
                text = s.stderr_text()
                self.assertTrue(text.startswith(f"Usage of {sender_path()}:\n"), text)
                options = re.findall(r"^  -(\S+)", text, re.M)
                self.assertEqual(options, sorted(options))
                self.assertEqual(set(options), {"addr", "device", "follow-os-volume", "frames", "list", "name",
                                                "os-volume-poll", "phones", "port", "tcp-addr", "usb", "usb-port", "volume"})
                # -name defaults to the host name.
                self.assertIn(f'    \tserver name advertised to phones (default "{os.uname().nodename}")\n', text)
                self.assertIsNone(re.search(r"^\d{4}/", text, re.M), "help is not a log line")
                self.assertEqual(self.tools.calls(), [])

    def test_version(self):
        for program, name in ((sender_path(), "orvalcast-sender"), (recv_path(), "orvalcast-recv")):
            for flag in ("--version", "-version"):
                if name == "orvalcast-recv" and flag == "-version":
                    continue  # the receiver's options are GNU-style
                with self.subTest(program=name, flag=flag):
                    res = subprocess.run([*NETNS, program, flag, "-bogus"], env=self.tools.env(), timeout=15,
                                         capture_output=True)
                    self.assertEqual(res.returncode, 0, res.stderr)
                    self.assertEqual(res.stderr, b"")
                    self.assertRegex(res.stdout.decode(), rf"^{name} \d+\.\d+\.\d+\n$")
        self.assertEqual(self.tools.calls(), [])

    def test_arguments_after_the_options(self):
        cases = [
            # (words after the options, the line; the manual stream runs as the options before them say)
            (["-follow-os-volume", "false", "-usb=off"],
             "ignoring arguments after the options: false -usb=off "
             "(a boolean option is set with -follow-os-volume=false)"),
            (["extra-arg", "-list"], "ignoring arguments after the options: extra-arg -list"),
            (["--", "-volume", "0"], "ignoring arguments after the options: -volume 0"),
        ]
        for words, line in cases:
            with self.subTest(words=words):
                self.fresh_tools()
                self.tools.pactl()
                s, parecs = self.stream_then_stop(["-device", "d.monitor", *words])
                msgs = s.messages()
                self.assertEqual(msgs[0], line)
                self.assertEqual(msgs.count(line), 1)
                self.assertIn("volume: 100% (use +/- to adjust, m to mute, u for unity)", msgs)
                self.assertEqual(len(parecs), 1)
                self.assertEqual(s.stdout, b"", "no listing")

    def test_frames_lines_in_serve_mode(self):
        # Each path the mode serves is checked against its own limit.
        udp = ("-frames 16382 makes 65536-byte datagrams; UDP carries at most 65507 bytes (-frames 16374): "
               "every send will fail")
        tcp = ("-frames 16382 makes 65536-byte packets; a TCP frame carries at most 65535 bytes (-frames 16381): "
               "every send will fail")
        for usb, lines in (("off", [udp]), ("on", [tcp]), ("auto", [udp, tcp])):
            with self.subTest(usb=usb):
                self.fresh_tools()
                self.tools.pactl()
                s = self.run_sender([f"-usb={usb}", "-frames", "16382", "-follow-os-volume=false"], wrap=NETNS)
                s.wait_for_line(r"capturing from ")
                s.signal(signal.SIGINT)
                s.wait(15)
                self.assertEqual([m for m in s.messages() if m.startswith("-frames")], lines)
                self.assertTrue(s.messages()[0].startswith("-frames"), "said at start")

    def test_unknown_option(self):
        self.tools.pactl()
        self.tools.parec()
        s = self.run_sender(["-bogus", "-addr", "127.0.0.1:9"])
        self.finish(s, 2)
        self.assertEqual(s.stdout, b"")
        lines = s.stderr_text().split("\n")
        self.assertEqual(lines[0], "flag provided but not defined: -bogus")
        self.assertEqual(lines[1], f"Usage of {sender_path()}:")
        self.assertEqual(self.tools.calls(), [], "no tool may run after a command-line error")


class LogFormat(EntryTest):
    def test_lines_carry_local_date_and_time(self):
        # A fixed zone five hours ahead of UTC, written as a POSIX TZ string, so the
        # check does not depend on the machine's zone files.
        self.tools.pactl()
        before = time.time()
        s, _ = self.stream_then_stop(["-follow-os-volume=false"], extra_env={"TZ": "ORV-5"})
        after = time.time()
        self.assertGreaterEqual(len(s.lines), 4)
        for line in s.lines:
            m = STAMP.match(line.text)
            self.assertIsNotNone(m, f"not a log line: {line.text!r}")
            self.assertFalse(m.group(7).startswith(" "), line.text)
            y, mo, d, h, mi, sec = (int(g) for g in m.groups()[:6])
            as_utc = calendar.timegm((y, mo, d, h, mi, sec)) - 5 * 3600
            self.assertGreaterEqual(as_utc, int(before) - 1, line.text)
            self.assertLessEqual(as_utc, after + 1, line.text)
            self.assertEqual(strip_stamp(line.text), m.group(7))

    def test_journal_form(self):
        """Under systemd, when standard error is the journal stream that
        JOURNAL_STREAM names, lines go without date and time."""
        line = "ignoring arguments after the options: x"
        with tempfile.TemporaryFile() as err:
            st = os.fstat(err.fileno())
            cases = [
                # (JOURNAL_STREAM, or None to leave it out; stamped?)
                (f"{st.st_dev}:{st.st_ino}", False),
                (f"{st.st_dev}:{st.st_ino + 1}", True),  # inherited, but not our stream
                ("garbage", True),
                (None, True),
            ]
            for value, stamped in cases:
                with self.subTest(value=value):
                    err.seek(0)
                    err.truncate()
                    self.fresh_tools()
                    self.tools.pactl(sources=["s.monitor"])
                    env = self.tools.env()
                    env.pop("JOURNAL_STREAM", None)
                    if value is not None:
                        env["JOURNAL_STREAM"] = value
                    res = subprocess.run([*NETNS, sender_path(), "-list", "x"], env=env, stdout=subprocess.DEVNULL,
                                         stderr=err, timeout=15)
                    self.assertEqual(res.returncode, 0)
                    err.seek(0)
                    text = err.read().decode()
                    self.assertEqual(strip_stamp(text), line + "\n")
                    self.assertEqual(text != line + "\n", stamped, text)


if __name__ == "__main__":
    unittest.main()
