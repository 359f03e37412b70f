"""A tone played into a real sound server and measured where it comes out: its
frequency and level in received payloads (s16le, 48000 frames a second, 2
channels). Needs numpy; unavailable() says when it is missing.

    played = tone.play_measured(server, 1000, seconds=60, amplitude=0.5, listen=38400)
    tone.assert_tone(self, packets, 1000, played, volume=0.5, measured=50)
"""

import wave

try:
    import numpy as np
except ImportError:  # pragma: no cover - CI has python3-numpy
    np = None

RATE = 48000
PAYLOAD = 3840  # bytes of one packet: 20 ms


def unavailable():
    """Why sound cannot be measured here, or None when it can."""
    return "needs numpy" if np is None else None


def left_channel(pcm_bytes):
    return np.frombuffer(pcm_bytes, dtype="<i2").reshape(-1, 2)[:, 0].astype(np.float64)


def rms(x):
    return float(np.sqrt(np.mean(x * x)))


def dominant_hz(x, rate=RATE):
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    spectrum[0] = 0
    k = int(np.argmax(spectrum))
    # Parabolic interpolation between the bins around the peak.
    if 0 < k < len(spectrum) - 1:
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-12)
        k = k + 0.5 * (a - c) / (a - 2 * b + c)
    return k * rate / len(x)


def play_measured(server, freq, seconds, amplitude, listen):
    """Plays a tone into server's sink; returns its RMS as played (the left channel
    of its second second, from the file), measured the same way as what is
    received. Fails when the monitor does not carry it before any sender starts:
    the last 0.1 s of listen bytes read from it must reach 0.9 of that level."""
    player = server.play_tone(freq, seconds=seconds, amplitude=amplitude)
    with wave.open(player.args[-1], "rb") as w:
        w.setpos(RATE)
        played = rms(left_channel(w.readframes(RATE)))
    got = server.read_monitor(listen, timeout=10)
    if len(got) < listen or rms(left_channel(got[-19200:])) < 0.9 * played:
        raise AssertionError(f"the tone does not reach the monitor {server.monitor}")
    return played


def assert_tone(test, packets, freq, played_rms, volume, measured):
    """packets (peers' received packets, from the first) are whole, in order and
    without gaps, and their last measured carry the tone of freq Hz at volume ×
    played_rms."""
    test.assertEqual([p.seq for p in packets], list(range(len(packets))), "packets lost or reordered")
    for p in packets:
        test.assertEqual(len(p.payload), PAYLOAD)
    x = left_channel(b"".join(p.payload for p in packets[-measured:]))
    test.assertAlmostEqual(dominant_hz(x), freq, delta=3)
    test.assertAlmostEqual(rms(x) / played_rms, volume, delta=0.02 * volume,
                           msg=f"received RMS {rms(x):.1f}, played {played_rms:.1f}")
