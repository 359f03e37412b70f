"""Sound levels of received audio payloads, and waits for a level to show.

    watch = LevelWatch(rx, constant_level)   # rx: peers.UdpReceiver or TcpReceiver
    watch.wait_for(500)                      # a payload of nothing but 500s
    watch = LevelWatch(rx, rms)
    watch.wait_until(lambda r: r < 10, what="silence")

A watch reads packets as they come and keeps every level it saw, in order, so a
test can check which levels passed by between two steps (distinct()). Standard
library only.
"""

import array
import math
import socket
import sys
import time


def samples(payload):
    """The payload's 16-bit samples (both channels, interleaved)."""
    a = array.array("h")
    a.frombytes(payload[:len(payload) // 2 * 2])
    if sys.byteorder != "little":
        a.byteswap()
    return a


def constant_level(payload):
    """The one value every sample of payload holds; None when they differ (or
    there are none)."""
    a = samples(payload)
    if not a:
        return None
    first = a[0]
    return first if a.count(first) == len(a) else None


def rms(payload):
    """Root mean square of every sample of payload (0.0 for an empty one)."""
    a = samples(payload)
    if not a:
        return 0.0
    return math.sqrt(math.fsum(float(s) * s for s in a) / len(a))


def ratio_near(expected, tolerance):
    """A predicate for a measured ratio within tolerance (relative) of expected."""
    return lambda r: abs(r - expected) <= tolerance * expected


class LevelWatch:
    """Reads packets from a receiver and measures each payload with measure."""

    def __init__(self, rx, measure):
        self.rx = rx
        self.measure = measure
        self.seen = []  # (seq, level) of every packet read, in arrival order

    def drain(self):
        """Drops the datagrams already queued (UDP receivers only), so the next
        level read comes from a packet sent after this call."""
        sock = self.rx.sock
        while True:
            try:
                sock.recv(65536, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return

    def next(self, timeout):
        """The level of the next packet; fails when none comes within timeout s."""
        p = self.rx.recv(timeout)
        if p is None:
            raise AssertionError(f"no packet within {timeout} s; last levels: {self.recent()}")
        level = self.measure(p.payload)
        self.seen.append((p.seq, level))
        return level

    def take(self, n, timeout=10):
        """The levels of the next n packets, all within timeout s."""
        deadline = time.monotonic() + timeout
        return [self.next(max(deadline - time.monotonic(), 0)) for _ in range(n)]

    def wait_until(self, pred, *, run=1, timeout=10, what="the level"):
        """Reads until run packets in a row have levels satisfying pred; returns
        those levels. Fails when that does not happen within timeout s."""
        deadline = time.monotonic() + timeout
        got = []
        while len(got) < run:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{what} did not show within {timeout} s; last levels: {self.recent()}")
            p = self.rx.recv(left)
            if p is None:
                continue
            level = self.measure(p.payload)
            self.seen.append((p.seq, level))
            got = got + [level] if pred(level) else []
        return got

    def wait_for(self, level, *, run=1, timeout=10):
        """Reads until run packets in a row have exactly this level."""
        return self.wait_until(lambda v: v == level, run=run, timeout=timeout, what=f"level {level}")

    def distinct(self, since=0):
        """The levels seen from index since on, with repeats in a row collapsed."""
        out = []
        for _, level in self.seen[since:]:
            if not out or out[-1] != level:
                out.append(level)
        return out

    def recent(self, n=8):
        return [level if not isinstance(level, float) else round(level, 1) for _, level in self.seen[-n:]]
