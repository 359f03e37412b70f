"""The built-in mDNS responder, watched by another host on the link.

The responder runs in one private network namespace, the listener in another,
joined by a veth pair: nothing reaches the machine's own interfaces.
"""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from orvaltest import avahi, netns
from orvaltest.process import cpu_seconds

DRIVER = os.environ.get("ORVALCAST_MDNS_DRIVER", "")
PORT = 45678
SERVICE = ["_orvalcast", "_udp", "local"]


def _skip_reason():
    reason = netns.unavailable()
    if reason:
        return reason
    if not os.access(DRIVER, os.X_OK):
        return "ORVALCAST_MDNS_DRIVER is not set to the built driver"
    return None


def read_name(msg, off):
    labels = []
    while True:
        n = msg[off]
        off += 1
        if n == 0:
            return labels, off
        assert n <= 63, f"label of {n} bytes"
        labels.append(msg[off:off + n].decode("utf-8", "replace"))
        off += n


def parse(msg):
    """Header fields and (owner labels, type, class, ttl, rdata, rdata offset) per record."""
    _id, flags, qd, an, ns, ar = struct.unpack("!6H", msg[:12])
    off, records = 12, []
    for _ in range(an + ns + ar):
        owner, off = read_name(msg, off)
        rtype, rclass, ttl, rdlen = struct.unpack("!HHIH", msg[off:off + 10])
        off += 10
        records.append((owner, rtype, rclass, ttl, msg[off:off + rdlen], off))
        off += rdlen
    assert off == len(msg), "trailing bytes"
    return (flags, qd, an, ns, ar), records


@unittest.skipIf(_skip_reason(), _skip_reason())
class ResponderOnTheLink(unittest.TestCase):
    def setUp(self):
        self.pair = netns.NetnsPair()
        self.addCleanup(self.pair.close)
        self.pair.up()
        self.peer = netns.McastPeer(self.pair, self.pair.b, self.pair.B_IP)
        self.addCleanup(self.peer.close)
        tools = tempfile.mkdtemp(prefix="orvalcast-mdns-")
        self.addCleanup(shutil.rmtree, tools, True)
        # A PATH without avahi-publish, so the built-in responder runs.
        self.t_start = time.monotonic()
        self.driver = self.pair.popen(self.pair.a, [DRIVER, "Desk", str(PORT)], env={"PATH": tools},
                                      stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def next_datagram(self, timeout):
        d = self.peer.recv(timeout)
        self.assertIsNotNone(d, f"nothing within {timeout} s")
        return d

    def test_announces_at_once_then_every_two_seconds(self):
        first = self.next_datagram(5)
        self.assertLess(first.t - self.t_start, 1.5, "first announcement is late")
        self.assertEqual(first.src, self.pair.A_IP)

        hdr, rr = parse(first.data)
        self.assertEqual(hdr, (0x8400, 0, 3, 0, 1))
        full = ["Desk"] + SERVICE
        host = ["orvalcast-desk", "local"]
        ptr, srv, a, txt = rr
        self.assertEqual(ptr[:4], (SERVICE, 12, 1, 120))
        self.assertEqual(read_name(first.data, ptr[5])[0], full)
        self.assertEqual(srv[:4], (full, 33, 0x8001, 120))
        self.assertEqual(struct.unpack("!HHH", srv[4][:6]), (0, 0, PORT))
        self.assertEqual(read_name(first.data, srv[5] + 6)[0], host)
        self.assertEqual(a[:5], (host, 1, 0x8001, 120, bytes(map(int, self.pair.A_IP.split(".")))))
        self.assertEqual(txt[:5], (full, 16, 0x8001, 120, b"\0"))

        # Each tick's announcement goes out at most about 500 ms after the tick.
        for k in (1, 2, 3):
            d = self.next_datagram(4)
            self.assertEqual(d.data, first.data)
            offset = d.t - first.t
            self.assertGreater(offset, 2 * k - 0.25, f"announcement {k} early")
            self.assertLess(offset, 2 * k + 1.0, f"announcement {k} late")

    def test_answers_only_queries_that_mention_the_service(self):
        first = self.next_datagram(5)
        tick1 = self.next_datagram(4)
        self.assertGreater(tick1.t - first.t, 1.75)

        # Right after a tick: none of these may be answered before the next tick.
        answer_like = bytearray(netns.mdns_query(SERVICE))
        answer_like[2] |= 0x80
        self.peer.send(bytes(answer_like))
        self.peer.send(netns.mdns_query(["_airplay", "_tcp", "local"]))
        self.peer.send(b"x_orvalcast")  # 11 bytes: too short for a DNS header
        sent = time.monotonic()
        tick2 = self.next_datagram(4)
        self.assertGreater(tick2.t - first.t, 4 - 0.25, f"answered {tick2.t - sent:.3f} s after a non-query")

        # A query that mentions the service, after a quiet second, is answered at once
        # with the whole message: sooner than any announcement could come, since the
        # last one was at least 1.1 s ago and they are 2 s apart.
        for query in (netns.mdns_query(SERVICE),
                      netns.mdns_query(["Desk"] + SERVICE, qtype=33),
                      netns.mdns_query(["x_orvalcast_y", "local"])):
            self.quiet()
            sent = time.monotonic()
            self.peer.send(query)
            d = self.next_datagram(2)
            self.assertLess(d.t - sent, 0.3, "answer is not immediate")
            self.assertEqual(d.data, first.data)

    def test_a_burst_of_queries_gets_one_answer_a_second(self):
        first = self.next_datagram(5)
        self.quiet()
        query = netns.mdns_query(SERVICE)
        start = time.monotonic()
        for i in range(200):  # evenly over one second
            time.sleep(max(0.0, start + i * 0.005 - time.monotonic()))
            self.peer.send(query)
        got = []
        while True:
            d = self.peer.recv(max(0.0, start + 1.25 - time.monotonic()))
            if d is None:
                break
            got.append(d)
        self.assertGreaterEqual(len(got), 1, "the burst got no answer")
        self.assertLessEqual(len(got), 2, f"{len(got)} answers, at {[round(d.t - start, 3) for d in got[:5]]} s ...")
        self.assertLess(got[0].t - start, 0.3, "the first query is not answered at once")
        self.assertEqual(got[0].data, first.data)

        # After a quiet second the next single query is answered at once again.
        self.quiet()
        sent = time.monotonic()
        self.peer.send(query)
        self.assertLess(self.next_datagram(2).t - sent, 0.3)

    def test_queries_from_off_link_sources_get_nothing(self):
        stranger_ip = "203.0.113.9"  # public, and in none of the responder's subnets
        for ns, args in ((self.pair.b, ["addr", "add", f"{stranger_ip}/32", "dev", self.pair.B_IF]),
                         (self.pair.a, ["route", "add", f"{stranger_ip}/32", "dev", self.pair.A_IF])):
            r = self.pair.run(ns, [netns.IP, *args])
            self.assertEqual(r.returncode, 0, r.stderr)
        stranger = netns.McastPeer(self.pair, self.pair.b, stranger_ip)
        self.addCleanup(stranger.close)

        def udp(ns, host):
            sock = netns.call_in(ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            self.addCleanup(sock.close)
            netns.call_in(ns, lambda: sock.bind((host, 0)))
            return sock

        # Datagrams from the stranger's address do reach the responder's host.
        unicast, probe = udp(self.pair.b, stranger_ip), udp(self.pair.a, self.pair.A_IP)
        probe.settimeout(5)
        unicast.sendto(b"probe", probe.getsockname())
        self.assertEqual(probe.recvfrom(64)[1][0], stranger_ip)

        # Queries by multicast and by unicast right after an announcement: an answer
        # would come within a second, the next announcement not before 1.5 s.
        tick = self.next_datagram(5)
        query = netns.mdns_query(SERVICE)
        for _ in range(3):
            stranger.send(query)
            unicast.sendto(query, (self.pair.A_IP, netns.MDNS_PORT))
        d = self.peer.recv(max(0.0, tick.t + 1.4 - time.monotonic()))
        self.assertIsNone(d, f"answered {d.t - tick.t:.3f} s after an off-link query" if d else "")

    def quiet(self, gap=1.1, limit=10):
        """Returns once nothing has come from the responder for gap seconds."""
        deadline = time.monotonic() + limit
        while self.peer.recv(gap) is not None:
            self.assertLess(time.monotonic(), deadline, "the responder never falls quiet")

    def test_stops_on_sigterm(self):
        self.next_datagram(5)
        self.driver.terminate()
        _, err = self.driver.communicate(timeout=5)
        self.assertEqual(self.driver.returncode, 0, err)
        self.assertIn(b"backend builtin", err)
        self.assertIn(b"context canceled", err)


@unittest.skipIf(_skip_reason(), _skip_reason())
class ResolvedByAStandardClient(unittest.TestCase):
    """A real DNS-SD client finds the instance, its host, port and address."""

    def test_zeroconf_resolves_the_instance(self):
        if avahi.zeroconf_unavailable():
            self.skipTest(avahi.zeroconf_unavailable())
        pair = netns.NetnsPair()
        self.addCleanup(pair.close)
        pair.up()
        tools = tempfile.mkdtemp(prefix="orvalcast-mdns-")
        self.addCleanup(shutil.rmtree, tools, True)
        pair.popen(pair.a, [DRIVER, "Desk", str(PORT)], env={"PATH": tools},
                   stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fields, err = avahi.zeroconf_resolve(pair, pair.b, pair.B_IP, "Desk", timeout_ms=6000)
        self.assertEqual(fields, ["orvalcast-desk.local.", str(PORT), pair.A_IP], err)


FAILING_RECVMSG = os.environ.get("ORVALCAST_FAILING_RECVMSG", "")
# A sanitized build wants its runtime first among the libraries; the shim is
# preloaded before it on purpose.
PRELOAD_ASAN_OPTIONS = "verify_asan_link_order=0"


@unittest.skipIf(_skip_reason() or not os.path.exists(FAILING_RECVMSG),
                 _skip_reason() or "ORVALCAST_FAILING_RECVMSG is not set to the built library")
class ReadsThatKeepFailing(unittest.TestCase):
    """A socket whose every read fails while a datagram waits: the responder pauses
    between tries instead of spinning, keeps announcing, then gives up and says why."""

    def test_no_spin_then_the_failure_is_said(self):
        pair = netns.NetnsPair()
        self.addCleanup(pair.close)
        pair.up()
        peer = netns.McastPeer(pair, pair.b, pair.B_IP)
        self.addCleanup(peer.close)
        tools = tempfile.mkdtemp(prefix="orvalcast-mdns-")
        self.addCleanup(shutil.rmtree, tools, True)
        driver = pair.popen(pair.a, [DRIVER, "Desk", str(PORT)], env={"PATH": tools, "LD_PRELOAD": FAILING_RECVMSG, "ASAN_OPTIONS": PRELOAD_ASAN_OPTIONS},
                            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.assertIsNotNone(peer.recv(5), "no first announcement")
        # The query stays in the socket: every poll says it is there, every read fails.
        peer.send(netns.mdns_query(SERVICE))
        pid = int(subprocess.run([netns.IP, "netns", "pids", pair.a], capture_output=True, text=True).stdout.split()[0])
        used = cpu_seconds(pid)
        time.sleep(3)
        self.assertLess(cpu_seconds(pid) - used, 0.3, "the responder spins on a failing read")
        self.assertIsNotNone(peer.recv(3), "the announcements stopped while reads failed")
        _, err = driver.communicate(timeout=20)
        self.assertEqual(driver.returncode, 1, err)
        self.assertEqual(err.decode().splitlines()[-1], "builtin read mdns: read: cannot allocate memory")


@unittest.skipIf(netns.unavailable() or not os.access(DRIVER, os.X_OK), "needs root, unshare and the driver")
class OnlyLoopback(unittest.TestCase):
    def test_reports_no_address(self):
        unshare = shutil.which("unshare")
        if not unshare:
            self.skipTest("needs unshare")
        tools = tempfile.mkdtemp(prefix="orvalcast-mdns-")
        self.addCleanup(shutil.rmtree, tools, True)
        # A throwaway namespace with only lo, brought up.
        res = subprocess.run([unshare, "-n", "/bin/sh", "-c", f'{netns.IP} link set lo up && exec "$0" Desk {PORT}', DRIVER],
                             env={"PATH": tools}, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        self.assertEqual(res.returncode, 1, res.stderr)
        self.assertEqual(res.stderr, "backend builtin\nbuiltin responder: no non-loopback IPv4 address found\n")


if __name__ == "__main__":
    unittest.main()
