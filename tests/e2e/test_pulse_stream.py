"""The sender against a real sound server: a private PulseAudio daemon with a null
sink as default, a 1 kHz tone playing into it, and the manual UDP and TCP streams
received on loopback. The received sound must be the tone, at the level played,
and at half of it with -volume 0.5."""

import os
import select
import signal
import unittest
import wave

from orvaltest import peers, pulse, sender_path
from orvaltest.sender import Sender

try:
    import numpy as np
except ImportError:  # pragma: no cover - CI has python3-numpy
    np = None

LOOP = "127.0.0.1"
TONE_HZ = 1000
AMPLITUDE = 0.5  # of full scale, as sox plays it
PACKETS = 60  # 1.2 s; the last 50 (1 s) are measured
MEASURED = 50


def _skip_reason():
    if not os.access(sender_path(), os.X_OK):
        return "ORVALCAST_SENDER is not the built sender"
    if np is None:
        return "needs numpy"
    return pulse.unavailable()


def left_channel(pcm_bytes):
    return np.frombuffer(pcm_bytes, dtype="<i2").reshape(-1, 2)[:, 0].astype(np.float64)


def children(pid):
    """(pid, start time) of every child of pid's threads."""
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids = [int(k) for k in f.read().split()]
        except FileNotFoundError:
            continue
        for k in kids:
            try:
                out.append((k, _starttime(k)))
            except FileNotFoundError:
                pass
    return out


def _starttime(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


def still_running(procs, timeout=5):
    """Those of procs that are still the same live process after up to timeout s."""
    left = []
    for pid, start in procs:
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            try:
                same = _starttime(pid) == start
            except FileNotFoundError:
                same = False
            if same and not select.select([fd], [], [], timeout)[0]:
                left.append(pid)
        finally:
            os.close(fd)
    return left


def rms(x):
    return float(np.sqrt(np.mean(x * x)))


def dominant_hz(x, rate=48000):
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    spectrum[0] = 0
    k = int(np.argmax(spectrum))
    # Parabolic interpolation between the bins around the peak.
    if 0 < k < len(spectrum) - 1:
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-12)
        k = k + 0.5 * (a - c) / (a - 2 * b + c)
    return k * rate / len(x)


@unittest.skipIf(_skip_reason(), _skip_reason())
class PulseStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pulse.PulseServer(None)
        cls.addClassCleanup(cls.server.stop)
        cls.server.set_volume(100)
        player = cls.server.play_tone(TONE_HZ, seconds=60, amplitude=AMPLITUDE)
        # What was played, measured the same way as what is received.
        path = player.args[-1]
        with wave.open(path, "rb") as w:
            w.setpos(48000)
            cls.played_rms = rms(left_channel(w.readframes(48000)))
        # The monitor carries the tone before any sender starts.
        got = cls.server.read_monitor(48000 * 4 // 5, timeout=10)
        if len(got) < 48000 * 4 // 5 or rms(left_channel(got[-19200:])) < 0.9 * cls.played_rms:
            cls.server.stop()
            raise AssertionError("the tone does not reach the null sink's monitor")

    def run_sender(self, args):
        # -follow-os-volume stays on: the follower reads the real sink, at 100%.
        return Sender(self, args, env=self.server.env())

    def check_tone(self, packets, volume, s):
        self.assertEqual([p.seq for p in packets], list(range(len(packets))), "packets lost or reordered")
        for p in packets:
            self.assertEqual(len(p.payload), 3840)
        x = left_channel(b"".join(p.payload for p in packets[-MEASURED:]))
        self.assertAlmostEqual(dominant_hz(x), TONE_HZ, delta=3)
        self.assertAlmostEqual(rms(x) / self.played_rms, volume, delta=0.02 * volume,
                               msg=f"received RMS {rms(x):.1f}, played {self.played_rms:.1f}")
        s.wait_for_line(r"following OS volume via ", 10)
        kids = children(s.pid)
        self.assertTrue(kids, "parec runs as the sender's child")
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(15), 0, s.stderr_text())
        self.assertEqual(s.messages()[-1], "stopped")
        self.assertEqual(still_running(kids), [], "children left behind")

    def test_udp(self):
        for volume in (1.0, 0.5):
            with self.subTest(volume=volume):
                rx = peers.UdpReceiver(self)
                s = self.run_sender(["-addr", f"{LOOP}:{rx.port}", "-volume", str(volume)])
                s.wait_for_line(rf"capturing from {self.server.monitor} ", 15)
                packets = rx.recv_n(PACKETS, 30)
                self.assertEqual(len(packets), PACKETS, s.stderr_text())
                self.check_tone(packets, volume, s)

    def test_tcp(self):
        for volume in (1.0, 0.5):
            with self.subTest(volume=volume):
                rx = peers.TcpReceiver(self)
                s = self.run_sender(["-tcp-addr", f"{LOOP}:{rx.port}", "-volume", str(volume)])
                self.assertTrue(rx.accept(15), s.stderr_text())
                packets = [rx.recv(15) for _ in range(PACKETS)]
                self.assertNotIn(None, packets, s.stderr_text())
                self.check_tone(packets, volume, s)
                self.assertTrue(rx.wait_closed(10))


if __name__ == "__main__":
    unittest.main()
