"""Private network namespaces for tests that multicast or serve.

Nothing a test sends through these can reach the machine's own interfaces: each
namespace is made here, linked only to its partner by a veth pair, and deleted
when the test ends, after everything started in it has been killed by PID.

Run as a script (``netns.py peer IFADDR GROUP PORT``) this file is the multicast
peer that McastPeer starts inside a namespace.
"""

import contextlib
import itertools
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

IP = shutil.which("ip") or "/usr/sbin/ip"
PYTHON = "/usr/bin/python3"
MDNS_GROUP = "224.0.0.251"
MDNS_PORT = 5353

_seq = itertools.count()


def pause(seconds):
    """A plain wait of the test's own, on no descriptor."""
    select.select([], [], [], seconds)


def serve_skip_reason(*tools):
    """Why a serve-mode test in namespaces cannot run here: no namespaces, one of the
    tools (paths) missing, or no built sender; None when it can."""
    from . import sender_path
    reason = unavailable()
    if reason:
        return reason
    for tool in tools:
        if not os.access(tool, os.X_OK):
            return f"{os.path.basename(tool)} is not installed"
    return None if os.access(sender_path(), os.X_OK) else "ORVALCAST_SENDER is not set"


def unavailable():
    """Why namespaces cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    if not os.path.exists(IP):
        return "needs the ip tool"
    return None


def _ip(*args, check=True):
    return subprocess.run([IP, *args], check=check, capture_output=True, text=True, timeout=15)


# The kernel's neighbour (ARP) timers, per interface: how long a confirmed entry
# stays REACHABLE (a random time between half and one and a half of
# base_reachable_time_ms), how long a STALE entry that is used waits in DELAY
# (delay_first_probe_time, whole seconds), then ucast_solicit unicast probes or,
# for an unresolved entry, mcast_solicit broadcasts, retrans_time_ms apart, before
# it is FAILED. The defaults (30 s, 5 s, 3 probes 1 s apart) make a confirmed
# phone unchecked for 15 to 45 s and a departure known to the kernel only about
# 8 s after that.
NEIGHBOUR_DEFAULTS = {"base_reachable_time_ms": 30000, "delay_first_probe_time": 5, "retrans_time_ms": 1000,
                      "ucast_solicit": 3, "mcast_solicit": 3, "gc_stale_time": 60}
# The same cycle in about 2.5 s (REACHABLE 0.5 to 1.5 s, DELAY 1 s, PROBE 0.75 s):
# what takes minutes of streaming at the defaults happens many times in seconds.
NEIGHBOURS_QUICK = {"base_reachable_time_ms": 1000, "delay_first_probe_time": 1, "retrans_time_ms": 250}
# The kernel checks a new entry after 1 s, then trusts it for 1 to 3 minutes:
# once confirmed, only the program's own probes can tell that the phone left.
NEIGHBOURS_TRUSTING = {"base_reachable_time_ms": 120000, "delay_first_probe_time": 1, "retrans_time_ms": 250}


def set_neighbour_timers(ns, ifname, timers):
    """Sets the neighbour timers of ifname in ns (names as in NEIGHBOUR_DEFAULTS);
    they hold for entries confirmed from then on."""
    unknown = set(timers) - set(NEIGHBOUR_DEFAULTS)
    if unknown:
        raise ValueError(f"no such neighbour timer: {sorted(unknown)}")
    # Written straight to /proc/sys (as sysctl -w would), which shows the namespace
    # of the process that opens it.
    script = "".join(f"echo {int(value)} > /proc/sys/net/ipv4/neigh/{ifname}/{key} && "
                     for key, value in timers.items()) + "true"
    done = subprocess.run([IP, "netns", "exec", ns, "/bin/sh", "-c", script], capture_output=True, text=True,
                          timeout=15)
    if done.returncode != 0:
        raise RuntimeError(f"setting neighbour timers in {ns} failed: {done.stderr.strip()}")


def neighbour_state(ns, ifname, addr):
    """The state of addr's neighbour entry in ns ("REACHABLE", "STALE", ...), or
    None when there is none."""
    out = _ip("-n", ns, "neigh", "show", addr, "dev", ifname).stdout.split()
    return out[-1] if out else None


class NetnsPair:
    """Two private hosts joined by a veth pair: a (10.77.0.1) and b (10.77.0.2).

    Multicast to 224.0.0.0/4 is routed over the veth in both, and IPv6 is off so
    its own chatter stays out of captures. Use as a context manager or call
    close() (addCleanup(pair.close) right after creating it).
    """

    A_IP = "10.77.0.1"
    B_IP = "10.77.0.2"
    A_IF = "veth-a"
    B_IF = "veth-b"

    def __init__(self, tag="orvt"):
        n = next(_seq)
        self.a = f"{tag}-{os.getpid()}-{n}-a"
        self.b = f"{tag}-{os.getpid()}-{n}-b"
        self._procs = []
        self._made = []

    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.close()

    def up(self):
        for ns in (self.a, self.b):
            _ip("netns", "add", ns)
            self._made.append(ns)
            # Before the veth exists, so it never gets an IPv6 address either.
            for key in ("all", "default"):
                self.run(ns, ["/bin/sh", "-c", f"echo 1 > /proc/sys/net/ipv6/conf/{key}/disable_ipv6 2>/dev/null || true"])
        _ip("link", "add", self.A_IF, "netns", self.a, "type", "veth", "peer", "name", self.B_IF, "netns", self.b)
        for ns, ifname, addr in ((self.a, self.A_IF, self.A_IP), (self.b, self.B_IF, self.B_IP)):
            _ip("-n", ns, "addr", "add", f"{addr}/24", "dev", ifname)
            _ip("-n", ns, "link", "set", "lo", "up")
            _ip("-n", ns, "link", "set", ifname, "up")
            _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", ifname)

    def argv(self, ns, argv):
        """The command line that runs argv inside ns."""
        return [IP, "netns", "exec", ns, *argv]

    def popen(self, ns, argv, **kw):
        """Starts argv inside ns; close() kills it if it is still running."""
        p = subprocess.Popen(self.argv(ns, argv), **kw)
        self._procs.append(p)
        return p

    def run(self, ns, argv, timeout=15, **kw):
        """Runs argv inside ns to its end (killed after timeout seconds)."""
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.argv(ns, argv), timeout=timeout, **kw)

    def close(self):
        for p in self._procs:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            for f in (p.stdin, p.stdout, p.stderr):
                if f:
                    f.close()
        self._procs.clear()
        for ns in self._made:
            # Whatever else was started in it (by a tool we ran, say).
            out = _ip("netns", "pids", ns, check=False).stdout.split()
            for pid in out:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for ns in self._made:
            _ip("netns", "del", ns, check=False)
        self._made.clear()


_CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def inside(ns):
    """Runs the with-block on this thread inside the named namespace ns.

    Sockets keep the namespace they were made in, so a test can make its peers'
    sockets here and use them from anywhere afterwards. Only the calling thread
    moves; it is moved back when the block ends.
    """
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        target = os.open(f"/run/netns/{ns}", os.O_RDONLY | os.O_CLOEXEC)
        try:
            if libc.setns(target, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f"setns {ns}")
        finally:
            os.close(target)
        try:
            yield
        finally:
            if libc.setns(home, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(home)


class Netns:
    """One private host with only lo (up): for a program that must not reach the
    machine's network, and the test's peers beside it (made inside()).

    close() (addCleanup it right after creating) kills whatever still runs in it
    by PID, then deletes it.
    """

    def __init__(self, tag="orvt"):
        self.name = f"{tag}-{os.getpid()}-{next(_seq)}"
        self._made = False

    def up(self):
        _ip("netns", "add", self.name)
        self._made = True
        _ip("-n", self.name, "link", "set", "lo", "up")
        return self

    def argv(self, argv=()):
        """The command line that runs argv inside (the program replaces ip in place)."""
        return [IP, "netns", "exec", self.name, *argv]

    def inside(self):
        return inside(self.name)

    def close(self):
        if not self._made:
            return
        for pid in _ip("netns", "pids", self.name, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        _ip("netns", "del", self.name, check=False)
        self._made = False


_CLONE_NEWNET = 0x40000000


def call_in(ns, fn):
    """fn() run on a thread that has entered network namespace ns; returns its result.

    A socket made there belongs to ns for good and may be used from any thread,
    so a test can be a peer inside a namespace without a process of its own.
    """
    import ctypes
    import threading
    box = {}

    def run():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY | os.O_CLOEXEC)
            try:
                # Only this thread moves; it ends right after fn.
                if libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns {ns}: {os.strerror(err)}")
            finally:
                os.close(fd)
            box["value"] = fn()
        except BaseException as e:  # handed to the caller
            box["error"] = e

    t = threading.Thread(target=run, name=f"in-{ns}", daemon=True)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


def mdns_query(labels, flags=0, qtype=12):
    """A one-question mDNS query for the name of labels (PTR by default); with QR
    set in flags, a datagram shaped like one that is an answer."""
    import struct
    name = b"".join(bytes([len(l)]) + l.encode() for l in labels) + b"\0"
    return struct.pack("!6H", 0, flags, 1, 0, 0, 0) + name + struct.pack("!HH", qtype, 1)


SERVICE_LABELS = ["_orvalcast", "_udp", "local"]


class Datagram:
    def __init__(self, t, src, data):
        self.t = t  # time.monotonic() on arrival (the clock is shared by all processes)
        self.src = src
        self.data = data

    def __repr__(self):
        return f"Datagram(t={self.t:.3f}, src={self.src}, {len(self.data)} bytes)"


class McastPeer:
    """A process in one namespace joined to a multicast group on one address.

    It reports every datagram that reaches the group port with its arrival time,
    and sends datagrams to the group on request. Its own sends do not come back.
    """

    def __init__(self, pair, ns, ifaddr, group=MDNS_GROUP, port=MDNS_PORT, ready_timeout=10):
        self._p = pair.popen(ns, [PYTHON, os.path.abspath(__file__), "peer", ifaddr, group, str(port)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._buf = b""
        line = self._line(time.monotonic() + ready_timeout)
        if line != b"ready":
            raise RuntimeError(f"multicast peer did not start: {line!r}")

    def _line(self, deadline):
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self._p.stdout], [], [], left)
            if not r:
                return None
            chunk = os.read(self._p.stdout.fileno(), 65536)
            if not chunk:
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line

    def recv(self, timeout):
        """The next datagram, or None when none arrives within timeout seconds."""
        line = self._line(time.monotonic() + timeout)
        if line is None:
            return None
        _, t, src, data = line.decode().split(" ")
        return Datagram(float(t), src, bytes.fromhex(data))

    def send(self, data):
        self._p.stdin.write(b"S " + data.hex().encode() + b"\n")
        self._p.stdin.flush()

    def close(self):
        if self._p.poll() is None:
            self._p.kill()
        self._p.wait(timeout=10)


def _peer(ifaddr, group, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    out = sys.stdout
    out.write("ready\n")
    out.flush()
    pending = b""
    while True:
        # Ends when the test closes our standard input, or kills us.
        r, _, _ = select.select([s, 0], [], [])
        if s in r:
            data, src = s.recvfrom(65535)
            out.write(f"R {time.monotonic():.6f} {src[0]} {data.hex()}\n")
            out.flush()
        if 0 in r:
            chunk = os.read(0, 65536)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                cmd, _, arg = line.partition(b" ")
                if cmd == b"S":
                    s.sendto(bytes.fromhex(arg.decode()), (group, port))


if __name__ == "__main__" and len(sys.argv) == 5 and sys.argv[1] == "peer":
    _peer(sys.argv[2], sys.argv[3], int(sys.argv[4]))
