"""Host names in -addr and -tcp-addr: looked up through the system resolver, and a
lookup that hangs does not hold off Ctrl-C.

The sender runs in a network namespace of the test's own, behind a mount namespace
whose resolv.conf points at a local port the test holds and never answers (and
whose hosts file names one phone), so no query can leave the namespace.
"""

import os
import select
import shutil
import signal
import socket
import tempfile
import time
import unittest

from orvaltest import fakes, netns, peers, sender_path
from orvaltest.sender import Sender

DEVICE = "orvt_sink.monitor"
PHONE = "phone.orvt.test"  # in the namespace's hosts file
HANGS = "hangs.orvt.test"  # only the silent resolver could answer for it
UNSHARE = shutil.which("unshare")
MOUNT = shutil.which("mount")


def _skip_reason():
    if not os.access(sender_path(), os.X_OK):
        return "ORVALCAST_SENDER is not the built sender"
    if UNSHARE is None or MOUNT is None:
        return "needs unshare and mount"
    return netns.unavailable()


@unittest.skipIf(_skip_reason(), _skip_reason())
class NameLookup(unittest.TestCase):
    def setUp(self):
        self.ns = netns.Netns("orvt-lookup").up()
        self.addCleanup(self.ns.close)
        self.etc = tempfile.mkdtemp(prefix=f"orvt-lookup-{os.getpid()}-")
        self.addCleanup(shutil.rmtree, self.etc, True)
        files = {
            "resolv.conf": "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n",
            "nsswitch.conf": "hosts: files dns\n",
            "hosts": f"127.0.0.1 localhost\n127.0.0.1 {PHONE}\n",
        }
        for name, text in files.items():
            with open(os.path.join(self.etc, name), "w") as f:
                f.write(text)
        # The resolver's server: takes the queries in and never answers.
        with self.ns.inside():
            self.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(self.dns.close)
            self.dns.bind(("127.0.0.1", 53))
        self.tools = fakes.FakeTools(self)
        self.tools.parec()

    def start(self, args):
        mounts = " && ".join(f"{MOUNT} --bind {os.path.join(self.etc, n)} /etc/{n}"
                             for n in ("resolv.conf", "nsswitch.conf", "hosts"))
        wrap = self.ns.argv([UNSHARE, "-m", "--propagation", "private", "/bin/sh", "-c", mounts + ' && exec "$@"', "sh"])
        return Sender(self, [*args, "-device", DEVICE, "-follow-os-volume=false"], tools=self.tools, wrap=wrap)

    def test_ctrl_c_during_a_lookup_that_hangs(self):
        for option in ("-addr", "-tcp-addr"):
            with self.subTest(option=option):
                self.tools = fakes.FakeTools(self)
                self.tools.parec()
                while select.select([self.dns], [], [], 0)[0]:  # an earlier run's queries
                    self.dns.recv(4096)
                s = self.start([option, f"{HANGS}:5000"])
                s.wait_for_line("volume: ", 10)  # set up, signals handled
                # A query has reached the resolver's server: the lookup is under way.
                r, _, _ = select.select([self.dns], [], [], 10)
                self.assertTrue(r, s.stderr_text())
                exited = os.pidfd_open(s.pid)
                self.addCleanup(os.close, exited)
                t0 = time.monotonic()
                s.signal(signal.SIGINT)
                r, _, _ = select.select([exited], [], [], 5)
                took = time.monotonic() - t0
                self.assertTrue(r, "still running 5 s after SIGINT")
                # The resolver would wait 30 s: well under a second shows the lookup was
                # abandoned, with room for a sanitized build on a loaded machine.
                self.assertLess(took, 0.5, s.stderr_text())
                self.assertEqual(s.wait(5), 0, s.stderr_text())
                self.assertEqual(s.messages()[-1], "stopped")
                self.assertEqual(self.tools.calls("parec"), [])

    def test_names_resolve(self):
        for transport in ("udp", "tcp"):
            with self.subTest(transport=transport):
                self.tools = fakes.FakeTools(self)
                self.tools.parec()
                with self.ns.inside():
                    rx = (peers.UdpReceiver if transport == "udp" else peers.TcpReceiver)(self)
                if transport == "udp":
                    s = self.start(["-addr", f"{PHONE}:{rx.port}"])
                    s.wait_for_line(f"streaming directly to 127.0.0.1:{rx.port} \\(manual\\)$", 10)
                else:
                    s = self.start(["-tcp-addr", f"{PHONE}:{rx.port}"])
                    self.assertTrue(rx.accept(10), s.stderr_text())
                self.assertEqual(rx.recv(10).seq, 0, s.stderr_text())
                s.signal(signal.SIGINT)
                self.assertEqual(s.wait(5), 0, s.stderr_text())


if __name__ == "__main__":
    unittest.main()
