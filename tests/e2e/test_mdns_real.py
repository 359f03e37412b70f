"""Discovery against real mDNS software.

A real avahi-daemon (and python3-zeroconf) in one private network namespace finds
and resolves the service that the program advertises from the other, and a phone
registers at what they resolved; and the program publishes through the real
avahi-publish and daemon, whose service another daemon sees come and go. Each
daemon runs in a private mount namespace with a system bus of its own.
"""

import os
import re
import shutil
import signal
import unittest

from orvaltest import avahi, fakes, netns, pcm, peers, sender_path
from orvaltest.process import LOG_STAMP
from orvaltest.sender import Sender

PORT = 47321
NAME = "Desk"
SERVICE = "_orvalcast._udp"


def _skip_reason():
    reason = avahi.unavailable()
    if reason:
        return reason
    if not os.access(sender_path(), os.X_OK):
        return "ORVALCAST_SENDER is not set to the built sender"
    return None


def advertising(backend):
    msg = f'advertising "{NAME}" via mDNS ({backend}) on control port {PORT}; waiting for a phone…'
    return LOG_STAMP.pattern + re.escape(msg) + "$"


def streaming(host, port):
    return LOG_STAMP.pattern + re.escape(f"WiFi: phone registered at {host}:{port} — streaming (UDP)") + "$"


class ServeCase(unittest.TestCase):
    def setUp(self):
        self.pair = netns.NetnsPair(tag="orvt-mdns")
        self.addCleanup(self.pair.close)
        self.pair.up()
        self.tools = fakes.FakeTools(self, prefix=f"orvt-mdns-{os.getpid()}-")
        self.tools.parec(pcm.constant(1000))
        self.tools.pactl()

    def start_sender(self, wrap):
        args = ["-usb=off", "-port", str(PORT), "-name", NAME, "-follow-os-volume=false"]
        return Sender(self, args, tools=self.tools, wrap=wrap)

    def register_and_stream(self, s, address, port):
        """A phone in b registers at what was resolved and gets the stream."""
        audio = netns.call_in(self.pair.b, lambda: peers.UdpReceiver(self, host=self.pair.B_IP))
        audio.register_with((address, port))
        s.wait_for_line(streaming(self.pair.B_IP, audio.port))
        pkts = audio.recv_n(3, 10)
        self.assertEqual([p.seq for p in pkts], [0, 1, 2])

    def stop(self, s):
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(10), 0, s.stderr_text())
        self.tools.assert_no_children_left()


@unittest.skipIf(_skip_reason(), _skip_reason())
class BuiltinResponderFoundByRealClients(ServeCase):
    """The program's own responder in a, with no avahi-publish on its PATH."""

    def setUp(self):
        super().setUp()
        self.sender = self.start_sender(self.pair.argv(self.pair.a, []))
        self.sender.wait_for_line(advertising("builtin"))

    def test_avahi_browse_resolves_it_and_the_phone_registers_there(self):
        daemon = avahi.AvahiDaemon(self, self.pair.b, host_name=f"orvt-b-{os.getpid()}")
        records = avahi.browse_once(daemon, SERVICE)
        resolved = [r for r in records if r.event == "=" and r.name == NAME]
        self.assertEqual(len(resolved), 1, f"{records}\ndaemon log:\n{daemon.log()}")
        r = resolved[0]
        self.assertEqual((r.iface, r.proto), (self.pair.B_IF, "IPv4"))
        self.assertEqual((r.host, r.address, r.port), ("orvalcast-desk.local", self.pair.A_IP, PORT))
        self.assertEqual(r.txt, "")  # the empty TXT record
        self.register_and_stream(self.sender, r.address, r.port)
        self.stop(self.sender)

    def test_zeroconf_resolves_it(self):
        if avahi.zeroconf_unavailable():
            self.skipTest(avahi.zeroconf_unavailable())
        fields, err = avahi.zeroconf_resolve(self.pair, self.pair.b, self.pair.B_IP, NAME)
        self.assertEqual(fields, ["orvalcast-desk.local.", str(PORT), self.pair.A_IP], err)
        self.stop(self.sender)


@unittest.skipIf(_skip_reason(), _skip_reason())
class PublishedThroughAvahi(ServeCase):
    """The program in a beside a daemon, running the real avahi-publish; a second
    daemon in b watches the link."""

    def test_service_is_seen_on_the_link_and_withdrawn_when_the_program_ends(self):
        publish = shutil.which("avahi-publish")
        if publish is None:
            self.skipTest("needs avahi-publish")
        # PATH stays the fakes' folder: the real publisher is the only real tool on it.
        os.symlink(publish, os.path.join(self.tools.dir, "avahi-publish"))
        host_a = f"orvt-a-{os.getpid()}"
        daemon_a = avahi.AvahiDaemon(self, self.pair.a, host_name=host_a)
        daemon_b = avahi.AvahiDaemon(self, self.pair.b, host_name=f"orvt-b-{os.getpid()}")
        watch = avahi.Browser(self, daemon_b, SERVICE)

        # A sender killed with SIGKILL takes its avahi-publish along, so the daemon
        # withdraws the service as it does after a clean stop.
        start = 0
        for sig, status in ((signal.SIGINT, 0), (signal.SIGKILL, -signal.SIGKILL)):
            with self.subTest(signal=sig.name):
                s = self.start_sender(daemon_a.wrap())
                s.wait_for_line(advertising("avahi"))
                i, r = watch.wait_event("=", NAME, timeout=20, start=start)
                self.assertEqual((r.iface, r.proto), (self.pair.B_IF, "IPv4"))
                self.assertEqual((r.host, r.address, r.port), (f"{host_a}.local", self.pair.A_IP, PORT))

                s.signal(sig)
                self.assertEqual(s.wait(10), status, s.stderr_text())
                self.tools.assert_no_children_left(1)
                start, _ = watch.wait_event("-", NAME, timeout=15, start=i)


@unittest.skipIf(_skip_reason(), _skip_reason())
class StoppedAvahiDaemon(ServeCase):
    """avahi-publish installed, its daemon stopped: the program in a says why and its
    own responder takes over, which a daemon in b resolves."""

    def test_publisher_fails_and_the_builtin_responder_is_found(self):
        publish = shutil.which("avahi-publish")
        if publish is None:
            self.skipTest("needs avahi-publish")
        os.symlink(publish, os.path.join(self.tools.dir, "avahi-publish"))
        daemon_a = avahi.AvahiDaemon(self, self.pair.a, host_name=f"orvt-a-{os.getpid()}")
        daemon_a.stop_daemon()
        daemon_b = avahi.AvahiDaemon(self, self.pair.b, host_name=f"orvt-b-{os.getpid()}")
        watch = avahi.Browser(self, daemon_b, SERVICE)

        s = self.start_sender(daemon_a.wrap())
        i, _ = s.wait_for_line(advertising("avahi"))
        j, _ = s.wait_for_line(LOG_STAMP.pattern + r"mDNS: avahi-publish failed: exit status \d+ \(.+\)$", start=i)
        s.wait_for_line(advertising("builtin"), start=j)

        _, r = watch.wait_event("=", NAME, timeout=20)
        self.assertEqual((r.iface, r.proto), (self.pair.B_IF, "IPv4"))
        self.assertEqual((r.host, r.address, r.port), ("orvalcast-desk.local", self.pair.A_IP, PORT))
        self.register_and_stream(s, r.address, r.port)
        self.stop(s)


if __name__ == "__main__":
    unittest.main()
