"""Deterministic PCM patterns (s16le, 48000 frames a second, 2 channels).

A pattern is a small dict so it can be handed to a fake tool as JSON. Every
pattern is one cycle of bytes repeated forever; render() gives any stretch of it,
so a test can compute exactly what a fake parec delivered from frame N on.
"""

import array
import math
import struct
import sys

RATE = 48000
CHANNELS = 2
FRAME = 4  # bytes per frame


def constant(left, right=None):
    """Every frame the same: left, right (right defaults to left)."""
    return {"kind": "constant", "left": left, "right": left if right is None else right}


def silence():
    return constant(0)


def ramp():
    """Frame n carries n mod 65536 on the left and its complement on the right, as
    signed samples, so every frame of a 65536-frame stretch is distinct."""
    return {"kind": "ramp"}


def sine(freq=1000.0, amplitude=16384, right_freq=None):
    """A tone; over one second of frames, so an integer frequency loops seamlessly."""
    return {"kind": "sine", "freq": freq, "amplitude": amplitude, "right_freq": right_freq or freq}


def _s16(v):
    return ((v + 32768) & 0xFFFF) - 32768


def cycle(pattern):
    """The bytes of one cycle of the pattern."""
    kind = pattern["kind"]
    if kind == "constant":
        return struct.pack("<hh", pattern["left"], pattern["right"])
    a = array.array("h")
    if kind == "ramp":
        for n in range(65536):
            a.append(_s16(n))
            a.append(_s16(~n & 0xFFFF))
    elif kind == "sine":
        amp, fl, fr = pattern["amplitude"], pattern["freq"], pattern["right_freq"]
        for n in range(RATE):
            a.append(int(round(amp * math.sin(2 * math.pi * fl * n / RATE))))
            a.append(int(round(amp * math.sin(2 * math.pi * fr * n / RATE))))
    else:
        raise ValueError(f"unknown pattern {kind!r}")
    if sys.byteorder != "little":
        a.byteswap()
    return a.tobytes()


class Stream:
    """Reads a pattern as an endless byte stream, from any byte offset."""

    def __init__(self, pattern, offset=0):
        self._cycle = cycle(pattern)
        # Long enough that one read rarely needs to wrap.
        while len(self._cycle) < 1 << 16:
            self._cycle *= 2
        self.offset = offset

    def read(self, n):
        out = bytearray()
        c = self._cycle
        while n > 0:
            at = self.offset % len(c)
            piece = c[at:at + n]
            out += piece
            n -= len(piece)
            self.offset += len(piece)
        return bytes(out)


def render(pattern, start_byte, nbytes):
    """nbytes of the pattern's stream starting at byte start_byte."""
    return Stream(pattern, start_byte).read(nbytes)


def samples(data):
    """Interleaved bytes as a list of (left, right) pairs."""
    n = len(data) // FRAME
    return list(struct.iter_unpack("<hh", data[:n * FRAME]))
