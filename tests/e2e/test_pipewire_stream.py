"""The sender against a real PipeWire server (pipewire, wireplumber and
pipewire-pulse, headless): a 1 kHz tone plays into the default sink, and the
manual UDP and TCP streams are received on loopback. The received sound must be
the tone, whole, at the level played, and at half of it with -volume 0.5.

PipeWire hands the monitor out in quanta of about 21 ms, so packets come in
uneven bursts; none may be lost or reordered on loopback.
"""

import os
import select
import signal
import unittest
import wave

from orvaltest import peers, pipewire, sender_path
from orvaltest.sender import Sender

try:
    import numpy as np
except ImportError:  # pragma: no cover - CI has python3-numpy
    np = None

LOOP = "127.0.0.1"
TONE_HZ = 1000
AMPLITUDE = 0.5  # of full scale, as sox plays it
PACKETS = 75  # 1.5 s; the last 50 (1 s) are measured
MEASURED = 50
T = 20  # seconds: the bound of every wait


def _skip_reason():
    if not os.access(sender_path(), os.X_OK):
        return "ORVALCAST_SENDER is not the built sender"
    if np is None:
        return "needs numpy"
    return pipewire.unavailable()


def left_channel(pcm_bytes):
    return np.frombuffer(pcm_bytes, dtype="<i2").reshape(-1, 2)[:, 0].astype(np.float64)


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


def _starttime(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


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


def still_running(procs, timeout=5):
    """Those of procs that are still the same live process after up to timeout s.
    A child that died but was not reaped (now a zombie of another parent) counts
    as ended: its pidfd is readable."""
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


@unittest.skipIf(_skip_reason(), _skip_reason())
class PipeWireStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pipewire.PipeWireServer(None)
        cls.addClassCleanup(cls.server.stop)
        cls.server.set_volume(100)
        player = cls.server.play_tone(TONE_HZ, seconds=120, amplitude=AMPLITUDE)
        with wave.open(player.args[-1], "rb") as w:
            w.setpos(48000)
            cls.played_rms = rms(left_channel(w.readframes(48000)))
        got = cls.server.read_monitor(48000 * 4, timeout=10)
        if len(got) < 48000 * 4 or rms(left_channel(got[-19200:])) < 0.9 * cls.played_rms:
            raise AssertionError("the tone does not reach the sink's monitor")

    def check_tone(self, packets, volume, s):
        self.assertEqual([p.seq for p in packets], list(range(len(packets))), "packets lost or reordered")
        for p in packets:
            self.assertEqual(len(p.payload), 3840)
        x = left_channel(b"".join(p.payload for p in packets[-MEASURED:]))
        self.assertAlmostEqual(dominant_hz(x), TONE_HZ, delta=3)
        self.assertAlmostEqual(rms(x) / self.played_rms, volume, delta=0.02 * volume,
                               msg=f"received RMS {rms(x):.1f}, played {self.played_rms:.1f}")
        # About 50 packets a second once the stream runs, in bursts or not. The first
        # packets may come at once, from what the server had buffered.
        steady = packets[10:]
        span = steady[-1].t - steady[0].t
        rate = (len(steady) - 1) / span
        self.assertAlmostEqual(rate, 50, delta=7.5, msg=f"{len(steady) - 1} packets in {span:.3f} s")
        kids = children(s.pid)
        self.assertTrue(kids, "parec runs as the sender's child")
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(T), 0, s.stderr_text())
        self.assertEqual(s.messages()[-1], "stopped")
        self.assertEqual(still_running(kids), [], "children left behind")

    def test_udp(self):
        for volume in (1.0, 0.5):
            with self.subTest(volume=volume):
                rx = peers.UdpReceiver(self)
                s = Sender(self, ["-addr", f"{LOOP}:{rx.port}", "-volume", str(volume)], env=self.server.env())
                s.wait_for_line(rf"capturing from {self.server.monitor} \(48000 Hz, 2 ch, s16le\)$", T)
                packets = rx.recv_n(PACKETS, T)
                self.assertEqual(len(packets), PACKETS, s.stderr_text())
                self.check_tone(packets, volume, s)

    def test_tcp(self):
        rx = peers.TcpReceiver(self)
        s = Sender(self, ["-tcp-addr", f"{LOOP}:{rx.port}", "-volume", "0.5"], env=self.server.env())
        self.assertTrue(rx.accept(T), s.stderr_text())
        packets = [rx.recv(T) for _ in range(PACKETS)]
        self.assertNotIn(None, packets, s.stderr_text())
        self.check_tone(packets, 0.5, s)
        self.assertTrue(rx.wait_closed(T))


if __name__ == "__main__":
    unittest.main()
