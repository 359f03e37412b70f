"""A private Avahi daemon, a real mDNS peer for tests, and its command-line clients.

    pair = netns.NetnsPair(); pair.up()
    daemon = avahi.AvahiDaemon(self, pair.b, host_name="orvt-b")   # stopped at clean-up
    daemon.stop_daemon()                                             # only the daemon: its bus stays
    rec = avahi.browse_once(daemon, "_orvalcast._udp")               # avahi-browse -rpt
    watch = avahi.Browser(self, daemon, "_orvalcast._udp")          # avahi-browse -rp, as it goes
    watch.wait_event("=", "Desk", timeout=15)
    fields, err = avahi.zeroconf_resolve(pair, pair.b, pair.B_IP, "Desk")  # python3-zeroconf

The daemon runs in a network namespace that the test made, inside a private
mount namespace with a tmpfs over /run and a system D-Bus of its own, so it never
meets the machine's bus, daemon or /run. Whatever talks to it (avahi-browse,
avahi-publish, the program under test when it runs avahi-publish) must join both
namespaces: daemon.wrap() is the command prefix that does it (nsenter execs in
place, so a process started behind it keeps its PID).

One supervisor shell per daemon is the test's child; the bus and the daemon are
its children. stop() asks it to end them and reaps it, so nothing is orphaned.
"""

import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

from . import netns
from .process import Proc

TOOLS = ("avahi-daemon", "avahi-browse", "dbus-daemon", "unshare", "nsenter")

# Runs as the test's child inside the daemon's namespaces. The bus must listen
# before the daemon starts, so its address line (on a FIFO) is awaited; the
# daemon logs to standard error, which the test reads; the bus to a file.
_SUPERVISOR_SH = r'''
set -eu
st=$1
mount -t tmpfs -o mode=755 tmpfs /run
mkdir /run/dbus /run/avahi-daemon
mkfifo "$st/bus-ready"
avahi=
dbus-daemon --system --nofork --nopidfile --print-address=4 4>"$st/bus-ready" </dev/null 2>"$st/bus.log" &
bus=$!
stop() { kill $avahi $bus 2>/dev/null; wait; }
trap stop EXIT
trap 'exit 0' TERM
read -r _ <"$st/bus-ready"
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$st/avahi.conf" </dev/null &
avahi=$!
wait "$avahi" || true
# The daemon may be stopped on purpose (stop_daemon): the bus stays, as on a host
# whose avahi-daemon service is stopped, until the test ends the supervisor.
wait "$bus" || true
'''

_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
"""


def unavailable():
    """Why a private daemon cannot be run here, or None when it can."""
    reason = netns.unavailable()
    if reason:
        return reason
    missing = [t for t in TOOLS if shutil.which(t) is None and not os.path.exists(f"/usr/sbin/{t}")]
    if missing:
        return f"needs {', '.join(missing)}"
    try:
        pwd.getpwnam("messagebus")  # the system bus drops to this user
    except KeyError:
        return "needs the messagebus user of dbus-daemon"
    return None


def _tool(name):
    return shutil.which(name) or f"/usr/sbin/{name}"


class AvahiDaemon:
    """avahi-daemon with its own system bus, in network namespace ns."""

    def __init__(self, test, ns, host_name, ready_timeout=15):
        self.ns = ns
        self.host_name = host_name
        self.state = tempfile.mkdtemp(prefix=f"orvt-avahi-{os.getpid()}-")
        test.addCleanup(shutil.rmtree, self.state, True)
        with open(os.path.join(self.state, "avahi.conf"), "w") as f:
            f.write(_CONF.format(host=host_name))
        argv = [netns.IP, "netns", "exec", ns, _tool("unshare"), "--mount", "--propagation", "private",
                "/bin/bash", "-c", _SUPERVISOR_SH, "supervisor", self.state]
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        self.proc = Proc(argv, test=test, env=env, name=f"avahi-daemon ({ns})")
        # Runs before Proc's own SIGKILL clean-up: lets the supervisor end its children.
        test.addCleanup(self.stop)
        try:
            self.proc.wait_for_line(r"Server startup complete", ready_timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}\nbus log:\n{self._bus_log()}") from None

    @property
    def pid(self):
        """A process inside the daemon's namespaces (the supervisor)."""
        return self.proc.pid

    def wrap(self):
        """The prefix that runs a command in the daemon's mount and network namespaces."""
        return [_tool("nsenter"), "-t", str(self.pid), "-m", "-n"]

    def log(self):
        """What the daemon has logged so far."""
        return self.proc.stderr_text()

    def _bus_log(self):
        try:
            with open(os.path.join(self.state, "bus.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop_daemon(self, timeout=10):
        """Stops only avahi-daemon (avahi-daemon -k), as a stopped system service
        would be; its bus stays, so clients fail as they do on such a host."""
        r = subprocess.run(self.wrap() + [_tool("avahi-daemon"), "-k"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise AssertionError(f"avahi-daemon -k: status {r.returncode}: {r.stderr.strip()}")
        self.proc.wait_for_line(r"exiting", timeout)

    def stop(self, timeout=10):
        """Ends the daemon and its bus through the supervisor, then reaps it."""
        if self.proc.running():
            self.proc.signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except AssertionError:
                pass
        self.proc.kill()


def unescape(text):
    """A name as avahi-browse -p prints it (\\DDD decimal bytes, \\X for X) as text."""
    out = bytearray()
    i = 0
    raw = text.encode()
    while i < len(raw):
        c = raw[i]
        if c == 0x5C and i + 3 < len(raw) and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        elif c == 0x5C and i + 1 < len(raw):
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(c)
            i += 1
    return out.decode("utf-8", "replace")


class Service:
    """One line of avahi-browse -p: event "+" (found), "=" (resolved) or "-" (gone)."""

    __slots__ = ("event", "iface", "proto", "name", "type", "domain", "host", "address", "port", "txt")

    def __init__(self, line):
        f = line.split(";")
        if len(f) < 6 or f[0] not in ("+", "=", "-"):
            raise ValueError(f"not an avahi-browse record: {line!r}")
        self.event, self.iface, self.proto = f[0], f[1], f[2]
        self.name, self.type, self.domain = unescape(f[3]), f[4], f[5]
        self.host = self.address = self.txt = None
        self.port = None
        if self.event == "=" and len(f) >= 9:
            self.host, self.address, self.port = f[6], f[7], int(f[8])
            self.txt = ";".join(f[9:])

    def __repr__(self):
        where = f"{self.iface}/{self.proto}"
        return f"Service({self.event} {self.name!r} on {where}: {self.host} {self.address}:{self.port})"


def browse_argv(service_type, resolve=True, terminate=True):
    flags = "-p" + ("r" if resolve else "") + ("t" if terminate else "")
    return [_tool("avahi-browse"), flags, service_type]


def browse_once(daemon, service_type, resolve=True, timeout=20):
    """avahi-browse -rpt through daemon: the records it listed before it ended."""
    r = subprocess.run(daemon.wrap() + browse_argv(service_type, resolve), stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError(f"avahi-browse: status {r.returncode}: {r.stderr.strip()}")
    return [Service(l) for l in r.stdout.splitlines() if l[:2] in ("+;", "=;", "-;")]


class Browser:
    """avahi-browse -p (and -r) left running: reports services as they come and go."""

    def __init__(self, test, daemon, service_type, resolve=True):
        # Its results go to standard output; the shell sends them down the
        # standard-error pipe, which Proc reads line by line.
        argv = ["/bin/sh", "-c", 'exec "$@" 1>&2', "sh", *browse_argv(service_type, resolve, terminate=False)]
        self.proc = Proc(argv, test=test, wrap=daemon.wrap(), env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"},
                         name="avahi-browse")

    def wait_event(self, event, name, timeout=15, start=0, iface=None):
        """The first record from line index start on with this event for instance
        name (and iface, when given); fails the test after timeout seconds.
        Returns (index, Service)."""
        deadline = time.monotonic() + timeout
        i = start
        while True:
            i, _ = self.proc.wait_for_line(r"^[+=-];", max(deadline - time.monotonic(), 0.01), start=i)
            rec = Service(self.proc.lines[i].text)
            if rec.event == event and rec.name == name and (iface is None or rec.iface == iface):
                return i, rec
            i += 1

    def records(self):
        return [Service(l.text) for l in self.proc.lines if l.text[:2] in ("+;", "=;", "-;")]


# python3-zeroconf, a second real client that shares nothing with Avahi.
_ZEROCONF_RESOLVE = """
import sys
from zeroconf import IPVersion, Zeroconf
ifaddr, instance, timeout_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
zc = Zeroconf(interfaces=[ifaddr], ip_version=IPVersion.V4Only)
try:
    info = zc.get_service_info("_orvalcast._udp.local.", instance + "._orvalcast._udp.local.", timeout=timeout_ms)
    print(info.server, info.port, *info.parsed_addresses()) if info else print("unresolved")
finally:
    zc.close()
"""


def zeroconf_unavailable():
    """Why python3-zeroconf cannot be used, or None when it can."""
    res = subprocess.run([netns.PYTHON, "-c", "import zeroconf"], capture_output=True)
    return None if res.returncode == 0 else "python3-zeroconf is not installed"


def zeroconf_resolve(pair, ns, ifaddr, instance, timeout_ms=8000):
    """Resolves instance of _orvalcast._udp with python3-zeroconf run in namespace ns
    of pair, on the interface with address ifaddr. Returns the fields it printed
    ([server, port, addresses...], or ["unresolved"]) and its standard error."""
    res = pair.run(ns, [netns.PYTHON, "-c", _ZEROCONF_RESOLVE, ifaddr, instance, str(timeout_ms)],
                   timeout=timeout_ms / 1000 + 20)
    return res.stdout.split(), res.stderr
