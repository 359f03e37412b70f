"""orvalcast-recv against packets sent from Python, over UDP and TCP on loopback."""

import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import wave

from orvaltest import pcm, peers, recv_path, sender_path
from orvaltest.fakes import FakeTools
from orvaltest.recv import FakePacat, Recv
from orvaltest.sender import Sender

LOOP = "127.0.0.1"


def payload(frames, pattern, start_frame=0):
    return pcm.render(pattern, start_frame * pcm.FRAME, frames * pcm.FRAME)


@unittest.skipUnless(os.access(recv_path(), os.X_OK), "ORVALCAST_RECV is not the built receiver")
class UdpReceive(unittest.TestCase):
    def start(self, *args):
        r = Recv(self, ["--udp", "0", "--bind", LOOP, *args])
        return r, peers.UdpSender((LOOP, r.port()), self)

    def test_sequence_accounting_across_the_wrap(self):
        r, tx = self.start("--packets", "7")
        body = payload(4, pcm.constant(1000, -2000))
        top = 0xFFFFFFFF
        # 3 and 4 never come, 1 comes late, 1 comes twice; foreign datagrams are set aside.
        for seq in (top - 1, top, 0, 2, 1, 1):
            tx.send(seq, body)
        tx.send_raw(b"OCA")
        tx.send_raw(peers.register_datagram(5000))
        tx.send(5, body)
        s = r.summary()
        self.assertEqual(s["end"], "packets")
        self.assertEqual((s["packets"], s["bytes"]), (7, 7 * (8 + 16)))
        self.assertEqual((s["first_seq"], s["last_seq"]), (top - 1, 5))
        self.assertEqual((s["lost"], s["reordered"], s["duplicates"], s["restarts"], s["malformed"]), (2, 1, 1, 0, 2))
        self.assertEqual((s["payload_min"], s["payload_max"]), (16, 16))
        self.assertEqual(s["peak"], [1000, 2000])
        self.assertAlmostEqual(s["rms_dbfs"][0], 20 * math.log10(1000 / 32768), places=1)
        self.assertEqual(s["frames"], 6 * 4)  # the duplicate's sound is counted once

    def test_level_frequency_and_wav(self):
        tmp = tempfile.mkdtemp(prefix="orvt-recv-")
        self.addCleanup(shutil.rmtree, tmp, True)
        wav_path = os.path.join(tmp, "got.wav")
        r, tx = self.start("--packets", "51", "--wav", wav_path)
        tone = pcm.sine(1000, 16384, right_freq=250)
        sent = b""
        for seq in range(50):
            body = payload(960, tone, seq * 960)
            tx.send(seq, body)
            sent += body
        tx.send(49, payload(960, pcm.constant(30000)))  # a duplicate is not written
        s = r.summary()
        self.assertEqual((s["packets"], s["duplicates"], s["lost"]), (51, 1, 0))
        self.assertEqual(s["payload_min"], 3840)
        self.assertAlmostEqual(s["audio_seconds"], 1.0, places=3)
        self.assertAlmostEqual(s["rms_dbfs"][0], 20 * math.log10(16384 / 32768 / math.sqrt(2)), delta=0.05)
        self.assertAlmostEqual(s["freq_hz"][0], 1000, delta=2)
        self.assertAlmostEqual(s["freq_hz"][1], 250, delta=2)
        self.assertEqual(s["wav"], wav_path)
        with wave.open(wav_path, "rb") as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()), (2, 2, 48000, 48000))
            self.assertEqual(w.readframes(48000), sent)

    def test_register_repeats_until_the_first_packet(self):
        control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(control.close)
        control.bind((LOOP, 0))
        control.settimeout(5)
        r = Recv(self, ["--udp", "0", "--bind", LOOP, "--register", f"{LOOP}:{control.getsockname()[1]}",
                        "--packets", "2"])
        port = r.port()
        first, src = control.recvfrom(64)
        self.assertEqual(first, b"OCRG\x01" + struct.pack(">H", port))
        self.assertEqual(src, (LOOP, port))  # sent from the audio socket itself
        again, _ = control.recvfrom(64)  # no audio yet: it asks again
        self.assertEqual(again, first)
        # The sender answers as it would: audio to the datagram's source address.
        control.sendto(peers.packet(0, b"\0" * 4), src)
        control.sendto(peers.packet(1, b"\0" * 4), src)
        s = r.summary()
        self.assertEqual((s["packets"], s["lost"]), (2, 0))
        r.wait_for_line(r"register sent to 127\.0\.0\.1:\d+ \(audio port %d\)" % port)

    def test_register_to_a_closed_port_says_refused(self):
        closed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        closed.bind((LOOP, 0))
        port = closed.getsockname()[1]
        closed.close()
        r = Recv(self, ["--udp", "0", "--bind", LOOP, "--register", f"{LOOP}:{port}", "--quiet"], duration=2.5)
        s = r.summary()
        self.assertEqual((s["end"], s["packets"]), ("duration", 0))
        refused = (r"register: 127\.0\.0\.1:%d: connection refused \(no sender listens on that port, or it is "
                   r"streaming to another phone; asking again every second\)$" % port)
        # Every register sent gets its answer: at once, then every second.
        self.assertGreaterEqual(r.count(refused), 2, r.stderr_text())
        self.assertEqual(r.count(refused), r.count(r"register sent to "), r.stderr_text())

    def test_restart_lost_packets_and_wav_length(self):
        """A sender that starts over is a new stream with its sound kept; lost packets
        are silence in the WAV file, which keeps the stream's real length."""
        tmp = tempfile.mkdtemp(prefix="orvt-recv-")
        self.addCleanup(shutil.rmtree, tmp, True)
        wav_path = os.path.join(tmp, "got.wav")
        first = [seq for seq in range(30) if not 10 <= seq < 15]
        second = list(range(20))
        r, tx = self.start("--packets", str(len(first) + len(second)), "--wav", wav_path)
        # The lost packets' silence must fit in the time the run has lasted: its
        # first status line says a second has passed.
        r.wait_for_line(r"\d+ packets, \d+ lost")
        # Made before any is sent, so that the packets go out in one burst.
        bodies = [payload(960, pcm.ramp(), seq * 960) for seq in range(30)]
        other = payload(960, pcm.constant(1234, -1234))
        expected = b"".join(body if seq in first else bytes(len(body)) for seq, body in enumerate(bodies))
        expected += other * len(second)
        for seq in first:
            tx.send(seq, bodies[seq])
        for seq in second:
            tx.send(seq, other)
        s = r.summary()
        self.assertEqual((s["packets"], s["restarts"], s["duplicates"], s["lost"]), (45, 1, 0, 5))
        self.assertEqual((s["first_seq"], s["last_seq"]), (0, 19))
        self.assertAlmostEqual(s["loss_percent"], 10.0, places=3)
        self.assertEqual((s["longest_gap_packets"], s["longest_gap_ms"]), (5, 100.0))
        self.assertEqual(s["late"], 0)  # a burst comes early, never late
        self.assertEqual(s["frames"], 45 * 960)  # the second stream's sound is counted
        r.wait_for_line(r"sequence went back from 29 to 0: the sender started a new stream$")
        with wave.open(wav_path, "rb") as w:
            self.assertEqual(w.getnframes(), 50 * 960)
            self.assertEqual(w.readframes(w.getnframes()), expected)

    def test_wav_and_longest_gap_cover_a_sender_restart(self):
        """Two streams paced as the sender sends, a pause between them: the WAV file
        is as long as the time that passed, the pause is silence and the longest gap."""
        tmp = tempfile.mkdtemp(prefix="orvt-recv-")
        self.addCleanup(shutil.rmtree, tmp, True)
        wav_path = os.path.join(tmp, "got.wav")
        r, tx = self.start("--packets", "40", "--wav", wav_path, "--quiet")
        body = payload(960, pcm.constant(1000))

        def paced(n):
            """n packets from 0, one every 20 ms; the times of the first and last."""
            t0 = time.monotonic()
            for seq in range(n):
                delay = t0 + seq * 0.02 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)  # the sender's own pace
                tx.send(seq, body)
            return t0, time.monotonic()

        first, end1 = paced(20)
        time.sleep(1.0)  # the sender is restarting
        start2, last = paced(20)
        s = r.summary()
        self.assertEqual((s["restarts"], s["lost"]), (1, 0))
        pause = start2 - end1 - 0.02  # the last packet of the first stream plays 20 ms
        self.assertAlmostEqual(s["longest_gap_ms"], pause * 1000, delta=60)
        with wave.open(wav_path, "rb") as w:
            frames = w.getnframes()
            sound = w.readframes(frames)
        self.assertAlmostEqual(frames / 48000, last - first + 0.02, delta=0.06)
        gap = sound[20 * len(body):len(sound) - 20 * len(body)]
        self.assertEqual(gap, bytes(len(gap)), "the pause is silence")
        self.assertEqual(sound[:20 * len(body)], body * 20)

    def test_silence_never_outruns_the_time_that_passed(self):
        # Forged one-frame datagrams whose numbers jump by 100000 each claim hours of
        # lost sound; the file may hold no more silence than the run's wall time.
        tmp = tempfile.mkdtemp(prefix="orvt-recv-")
        self.addCleanup(shutil.rmtree, tmp, True)
        wav_path = os.path.join(tmp, "got.wav")
        began = time.monotonic()
        r, tx = self.start("--packets", "1000", "--wav", wav_path, "--quiet")
        for k in range(1000):
            tx.send(k * 100000, b"\1\0\1\0")
        s = r.summary()
        passed = time.monotonic() - began
        self.assertEqual((s["packets"], s["lost"]), (1000, 999 * 99999))
        with wave.open(wav_path, "rb") as w:
            self.assertLessEqual(w.getnframes(), 1000 + passed * 48000)

    def test_a_stream_that_stopped_and_a_flood(self):
        """A stream that dies early shows its end in the summary; packets forged faster
        than real time, restarting again and again, neither outgrow the time in the
        WAV file nor flood the log."""
        tmp = tempfile.mkdtemp(prefix="orvt-recv-")
        self.addCleanup(shutil.rmtree, tmp, True)
        body = payload(960, pcm.constant(1000))
        for case in ("stopped after 1 s of 3", "forged restarts for 2 s"):
            with self.subTest(case):
                wav_path = os.path.join(tmp, case.replace(" ", "-") + ".wav")
                began = time.monotonic()
                r, tx = self.start("--duration", "3", "--wav", wav_path, "--quiet")
                t0 = time.monotonic()
                if case.startswith("stopped"):
                    for seq in range(50):
                        delay = t0 + seq * 0.02 - time.monotonic()
                        if delay > 0:
                            time.sleep(delay)
                        tx.send(seq, body)
                    sent_until = time.monotonic() - began
                else:
                    seq = 0
                    while time.monotonic() < t0 + 2:
                        for n in (2000, 0, 1):  # far ahead, then back to the start: a restart each time
                            tx.send(n, body)
                        seq += 1
                    sent_until = time.monotonic() - began
                s = r.summary()
                passed = time.monotonic() - began
                with wave.open(wav_path, "rb") as w:
                    self.assertLessEqual(w.getnframes() / 48000, passed + 1.0)
                self.assertEqual(s["end"], "duration")
                self.assertLessEqual(s["last_packet_seconds"], s["seconds"])
                self.assertAlmostEqual(s["silent_end_seconds"], s["seconds"] - s["last_packet_seconds"], places=2)
                if case.startswith("stopped"):
                    self.assertEqual((s["packets"], s["lost"], s["loss_percent"]), (50, 0, 0.0))
                    self.assertAlmostEqual(s["last_packet_seconds"], sent_until, delta=0.5)
                    self.assertGreater(s["silent_end_seconds"], 1.5)
                else:
                    self.assertGreater(s["restarts"], 100)
                    self.assertLessEqual(r.count(r"the sender started a new stream"), 1, r.stderr_text())

    def test_takes_audio_only_from_the_registered_address(self):
        control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(control.close)
        control.bind((LOOP, 0))
        control.settimeout(5)
        r = Recv(self, ["--udp", "0", "--bind", LOOP, "--register", f"{LOOP}:{control.getsockname()[1]}",
                        "--packets", "2", "--quiet"])
        _, src = control.recvfrom(64)
        # Another host on the way sends first; the sender registered with comes after.
        other = peers.UdpSender(src, self, source="127.0.0.2")
        for seq in range(5):
            other.send(seq, payload(4, pcm.constant(30000)))
        for seq in range(2):
            control.sendto(peers.packet(seq, payload(4, pcm.constant(1000))), src)
        s = r.summary()
        self.assertEqual((s["packets"], s["malformed"], s["peak"]), (2, 0, [1000, 1000]))
        r.wait_for_line(r"ignoring datagrams from 127\.0\.0\.2:\d+: registered with 127\.0\.0\.1$")
        self.assertEqual(r.count(r"ignoring datagrams from"), 1, "said once")

    def test_play_keeps_the_sound_that_comes_while_pacat_starts(self):
        pacat = FakePacat(self, start_delay=0.5)
        r = Recv(self, ["--udp", "0", "--bind", LOOP, "--play", "--packets", "40", "--quiet"], env=pacat.env())
        tx = peers.UdpSender((LOOP, r.port()), self)
        bodies = [payload(960, pcm.ramp(), seq * 960) for seq in range(40)]
        for seq, body in enumerate(bodies):  # 0.8 s of sound at once, while pacat is still starting
            tx.send(seq, body)
        sent = b"".join(bodies)
        s = r.summary()
        self.assertEqual((s["packets"], s["lost"]), (40, 0))
        self.assertEqual(r.count(r"play: "), 0, r.stderr_text())
        self.assertEqual(pacat.received(), sent)

    def test_ends_by_duration_idle_and_signal(self):
        with self.subTest("duration, nothing received"):
            r, _ = self.start("--duration", "0.3")
            s = r.summary()
            self.assertEqual((s["end"], s["packets"], s["first_seq"], s["rms_dbfs"]), ("duration", 0, None, [None, None]))
        with self.subTest("idle after the last packet"):
            r, tx = self.start("--idle", "0.3")
            for seq in range(3):
                tx.send(seq, b"\0" * 8)
            s = r.summary()
            self.assertEqual((s["end"], s["packets"]), ("idle", 3))
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                r, tx = self.start()
                tx.send(7, b"\1\0\1\0")
                r.wait_for_line(r"first datagram from 127\.0\.0\.1:\d+: 12 bytes")
                r.signal(sig)
                s = r.summary(timeout=5)
                self.assertEqual((s["end"], s["packets"], s["first_seq"]), ("signal", 1, 7))

    def test_port_in_use(self):
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(busy.close)
        busy.bind((LOOP, 0))
        r = Recv(self, ["--udp", str(busy.getsockname()[1]), "--bind", LOOP])
        self.assertEqual(r.wait(10), 1)
        r.wait_for_line(r"listen udp 127\.0\.0\.1:\d+: bind: address already in use$")
        self.assertEqual(r.stdout, b"")


@unittest.skipUnless(os.access(recv_path(), os.X_OK), "ORVALCAST_RECV is not the built receiver")
class TcpReceive(unittest.TestCase):
    def start(self, *args):
        r = Recv(self, ["--tcp", "0", "--bind", LOOP, *args])
        port = r.port()
        tx = peers.TcpSender((LOOP, port), self)
        r.wait_for_line(r"tcp: sender connected")
        return r, tx

    def test_frames_split_anywhere_until_the_sender_closes(self):
        r, tx = self.start()
        body = payload(960, pcm.ramp())
        stream = b"".join(peers.frame(peers.packet(seq, body)) for seq in (0, 1, 3, 2, 2, 6))
        stream += peers.frame(b"OCAX" + bytes(8))  # a frame that is not a packet
        # Cut at odd places, so lengths and headers straddle the writes.
        for cut in range(0, len(stream), 1001):
            tx.send_raw(stream[cut:cut + 1001])
        tx.close()
        s = r.summary()
        self.assertEqual(s["end"], "closed")
        self.assertEqual((s["packets"], s["bytes"]), (6, 6 * 3848))
        self.assertEqual((s["first_seq"], s["last_seq"]), (0, 6))
        self.assertEqual((s["lost"], s["reordered"], s["duplicates"], s["malformed"]), (2, 1, 1, 1))
        self.assertEqual(s["payload_min"], 3840)

    def test_packet_limit_is_exact_within_one_read(self):
        r, tx = self.start("--packets", "3")
        tx.send_raw(b"".join(peers.frame(peers.packet(seq, b"\0" * 4)) for seq in range(10)))
        s = r.summary()
        self.assertEqual((s["end"], s["packets"], s["last_seq"]), ("packets", 3, 2))

    def test_close_in_the_middle_of_a_frame(self):
        r, tx = self.start()
        tx.send(0, b"\0" * 4)
        tx.send_raw(peers.frame(peers.packet(1, b"\0" * 100))[:50])
        tx.close()
        s = r.summary()
        self.assertEqual((s["end"], s["packets"]), ("closed", 1))
        r.wait_for_line(r"in the middle of a frame \(50 bytes dropped\)")


@unittest.skipUnless(os.access(recv_path(), os.X_OK) and os.access(sender_path(), os.X_OK), "needs both programs")
class FromTheSender(unittest.TestCase):
    """What the sender captures arrives intact: a fake parec's ramp, byte for byte."""

    PACKETS = 100
    PAYLOAD = 960 * pcm.FRAME

    def run_stream(self, transport):
        tmp = tempfile.mkdtemp(prefix="orvt-recv-")
        self.addCleanup(shutil.rmtree, tmp, True)
        wav_path = os.path.join(tmp, "got.wav")
        tools = FakeTools(self)
        # The half payload at the end is dropped by the sender when parec ends. In
        # real time, as a sound server gives it: the WAV file keeps to the time passed.
        tools.parec(pcm.ramp(), exit_after=self.PACKETS * self.PAYLOAD + self.PAYLOAD // 2)
        r = Recv(self, [f"--{transport}", "0", "--bind", LOOP, "--wav", wav_path, "--packets", str(self.PACKETS)])
        target = f"{LOOP}:{r.port()}"
        s = Sender(self, ["-addr" if transport == "udp" else "-tcp-addr", target, "-device", "orval_sink.monitor",
                          "-follow-os-volume=false"], tools=tools)
        summary = r.summary()
        self.assertEqual(s.wait(20), 0)
        self.assertIn("stopped", s.messages()[-1])
        tools.assert_no_children_left()
        self.assertIn("--device=orval_sink.monitor", tools.calls("parec")[0].argv)
        self.assertEqual((summary["packets"], summary["first_seq"], summary["last_seq"]), (self.PACKETS, 0, self.PACKETS - 1))
        self.assertEqual((summary["lost"], summary["reordered"], summary["duplicates"], summary["malformed"]), (0, 0, 0, 0))
        with wave.open(wav_path, "rb") as w:
            got = w.readframes(w.getnframes())
        self.assertEqual(got, pcm.render(pcm.ramp(), 0, self.PACKETS * self.PAYLOAD))

    def test_udp(self):
        self.run_stream("udp")

    def test_tcp(self):
        self.run_stream("tcp")


class CommandLine(unittest.TestCase):
    @unittest.skipUnless(os.access(recv_path(), os.X_OK), "ORVALCAST_RECV is not the built receiver")
    def test_help_and_usage_errors(self):
        h = subprocess.run([recv_path(), "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(h.returncode, 0)
        self.assertIn("--register HOST:PORT", h.stdout)
        for args, message in ((["--udp", "x"], '--udp: invalid port "x"'),
                              (["--tcp", "1", "--register", "h:1"], "--register needs --udp")):
            with self.subTest(args=args):
                p = subprocess.run([recv_path(), *args], capture_output=True, text=True, timeout=10)
                self.assertEqual(p.returncode, 2)
                self.assertIn(message, p.stderr.splitlines()[0])
                self.assertIn("Usage:", p.stderr)
                self.assertEqual(p.stdout, "")


if __name__ == "__main__":
    unittest.main()
