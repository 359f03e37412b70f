"""A WiFi phone that goes away frees the sender; one that only loses packets does not.

The sender serves in one private network namespace, the phone is in the other,
joined by a veth pair. A closed audio port makes the phone's host answer each
datagram with an ICMP "port unreachable"; a phone whose socket is full, or whose
firewall drops our datagrams, drops them without a word but still answers the
presence probes; a phone that leaves the network (its link goes down, its address
goes, its interface goes) says nothing at all and stops answering the probes.
"""

import os
import re
import signal
import socket
import struct
import subprocess
import time
import unittest

from orvaltest import fakes, netns, peers
from orvaltest.process import exactly
from orvaltest.sender import Sender

pause = netns.pause

PORT = 47124  # control port
CLOSED = 50321  # an audio port nothing listens on in the phone's namespace
REARMED = "WiFi: stream ended; re-armed"
LEFT = "WiFi: stream error: phone unreachable: no answer to address resolution (the phone left the network)"
# A phone that answered the presence probes is judged by them.
WALKED = ("WiFi: stream error: phone unreachable: no answer to presence probes for 3 s "
          "(the phone left the network)")
APP_CLOSED = "WiFi: the app on 10.77.0.2 closed its port (the phone is still there)"
ABSENT = "10.77.0.9"  # on the phone's link, used by no host
IP_TRANSPARENT = 19  # lets a test's socket send from an address its host does not have


def keeping(ip):
    return f"keeping the stream for {ip} for 10 s"


def _skip_reason():
    return netns.serve_skip_reason()


@unittest.skipIf(_skip_reason(), _skip_reason())
class PhoneGone(unittest.TestCase):
    def setUp(self):
        self.tools = fakes.FakeTools(self, prefix=f"orvt-gone-{os.getpid()}-")
        self.tools.pactl()
        self.tools.parec()
        self.serve()

    def serve(self):
        """A fresh pair of hosts, and the sender serving in a."""
        self.pair = netns.NetnsPair(tag="orvt-gone")
        self.addCleanup(self.pair.close)
        self.pair.up()
        self.control = (self.pair.A_IP, PORT)
        args = ["-usb=off", "-port", str(PORT), "-name", "Desk", "-follow-os-volume=false"]
        self.s = Sender(self, args, tools=self.tools, wrap=self.pair.argv(self.pair.a, []))
        self.s.wait_for_line(r"advertising .* on control port", 10)

    def register(self, audio_port, start=0):
        """Registers audio_port from the phone's namespace; the index of the
        sender's streaming line."""
        netns.call_in(self.pair.b, lambda: peers.send_register(self.control, audio_port))
        line = f"WiFi: phone registered at {self.pair.B_IP}:{audio_port} — streaming (UDP)"
        i, _ = self.s.wait_for_line(exactly(line), 10, start)
        return i

    def receiver(self, port=0, rcvbuf=4 << 20):
        return netns.call_in(self.pair.b, lambda: peers.UdpReceiver(self, host=self.pair.B_IP, port=port,
                                                                    rcvbuf=rcvbuf))

    def register_until_streaming(self, phone, start, timeout=20):
        """Registers phone from its namespace every second, as the app does, until the
        sender streams to it; the index of the streaming line."""
        line = exactly(f"WiFi: phone registered at {self.pair.B_IP}:{phone.port} — streaming (UDP)")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            phone.register_with(self.control)
            try:
                i, _ = self.s.wait_for_line(line, 1, start)
                return i
            except AssertionError:
                continue
        self.fail(f"no stream to the phone within {timeout} s\n" + self.s.stderr_text())

    def stop(self):
        self.s.signal(signal.SIGINT)
        self.assertEqual(self.s.wait(5), 0, self.s.stderr_text())
        self.assertEqual(self.s.messages()[-1], "stopped")
        self.tools.assert_no_children_left()

    def test_closed_audio_port_ends_the_stream(self):
        i = self.register(CLOSED)
        j, _ = self.s.wait_for_line(exactly(REARMED), 12, i)
        lasted = self.s.lines[j].t - self.s.lines[i].t
        self.assertGreaterEqual(lasted, 4.5, self.s.stderr_text())
        self.assertLessEqual(lasted, 8, self.s.stderr_text())
        # The phone answers its probes: what refused is its app, and the loop says so.
        said = [m for m in self.s.messages()[i:j] if m.startswith("WiFi: stream error: ") or "closed its port" in m]
        self.assertEqual(said, [APP_CLOSED], self.s.stderr_text())
        # Refused from the first datagram on: the port was never a phone's, and whoever
        # named it keeps no claim.
        self.assertNotIn(keeping(self.pair.B_IP), self.s.messages(), self.s.stderr_text())
        # The phone comes back: a new register gets a new stream from packet 0.
        phone = self.receiver()
        self.register(phone.port, j)
        self.assertEqual(phone.recv(10).seq, 0, self.s.stderr_text())
        self.stop()

    def ip_b(self, *args):
        subprocess.run([netns.IP, "-n", self.pair.b, *args], check=True, capture_output=True, timeout=15)

    def test_a_phone_that_leaves_the_network_is_noticed_within_10_s(self):
        def relink():
            # A new pair in place of the one that went, addressed as before.
            subprocess.run([netns.IP, "link", "add", self.pair.A_IF, "netns", self.pair.a, "type", "veth", "peer",
                            "name", self.pair.B_IF, "netns", self.pair.b], check=True, timeout=15)
            for ns, ifname, addr in ((self.pair.a, self.pair.A_IF, self.pair.A_IP),
                                     (self.pair.b, self.pair.B_IF, self.pair.B_IP)):
                subprocess.run([netns.IP, "-n", ns, "addr", "add", f"{addr}/24", "dev", ifname], check=True)
                subprocess.run([netns.IP, "-n", ns, "link", "set", ifname, "up"], check=True)

        def forged_register():
            # A datagram from an address on the link that no host has.
            def send():
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as f:
                    f.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
                    f.bind((ABSENT, 0))
                    f.sendto(peers.register_datagram(CLOSED), self.control)
            netns.call_in(self.pair.b, send)

        cases = [
            # (what, how it goes, how it comes back, the reason line)
            ("the phone's link goes down", lambda: self.ip_b("link", "set", self.pair.B_IF, "down"),
             lambda: self.ip_b("link", "set", self.pair.B_IF, "up"), WALKED),
            ("the phone's address is removed", lambda: self.ip_b("addr", "del", f"{self.pair.B_IP}/24", "dev",
                                                                 self.pair.B_IF),
             lambda: self.ip_b("addr", "add", f"{self.pair.B_IP}/24", "dev", self.pair.B_IF), WALKED),
            # The desktop's end goes with it: no route is left to the phone, and the
            # probes go unanswered before the failed sends have lasted 5 s.
            ("the phone's interface is deleted", lambda: self.ip_b("link", "del", self.pair.B_IF), relink, WALKED),
            # Never streamed to: nobody there answers.
            ("a forged register from an absent address", None, None, None),
        ]
        for n, (what, leave, back, reason) in enumerate(cases):
            with self.subTest(what):
                # Each case on hosts that have not met: the desktop's kernel takes
                # a phone it confirmed a moment ago for present for 15 to 45 s more,
                # so the phone leaves 1 s into its first stream, as the kernel
                # checks it the first time.
                if n > 0:
                    self.stop()
                    self.pair.close()
                    self.serve()
                start = len(self.s.lines)
                if leave is None:
                    forged_register()
                    self.s.wait_for_line(exactly(f"ignoring register from {ABSENT}: no answer from that address "
                                                 "within 3 s (is the phone on this network?)"), 10, start)
                    self.assertFalse([m for m in self.s.messages() if "streaming" in m], self.s.stderr_text())
                    phone = self.receiver()
                    self.register_until_streaming(phone, start, timeout=10)
                    self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text())
                    continue
                else:
                    phone = self.receiver()
                    i = self.register_until_streaming(phone, start)
                    self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text())
                    pause(1)
                    gone, who = time.monotonic(), self.pair.B_IP
                    leave()
                j, _ = self.s.wait_for_line(exactly(reason), 12, i)
                self.assertLessEqual(self.s.lines[j].t - gone, 10, self.s.stderr_text())
                self.s.wait_for_line(exactly(keeping(who)), 5, j)
                self.assertEqual(self.s.messages()[j + 1:j + 3], [REARMED, keeping(who)], self.s.stderr_text())
                if back is not None:
                    back()
                    phone.close()
                # A phone registering now (held while the window runs for an address
                # that is not its own) streams from packet 0.
                phone = self.receiver()
                self.register_until_streaming(phone, j, timeout=20)
                self.assertEqual(phone.recv(5).seq, 0, self.s.stderr_text())
        self.stop()

    def test_forged_refusals_do_not_hand_the_stream_to_another_host(self):
        # A third host, on a link of its own to the desktop.
        c = netns.Netns("orvt-gone-c").up()
        self.addCleanup(c.close)
        subprocess.run([netns.IP, "link", "add", "veth-ac", "netns", self.pair.a, "type", "veth", "peer", "name",
                        "veth-c", "netns", c.name], check=True, timeout=15)
        for ns, ifname, addr in ((self.pair.a, "veth-ac", "10.78.0.1"), (c.name, "veth-c", "10.78.0.3")):
            subprocess.run([netns.IP, "-n", ns, "addr", "add", f"{addr}/24", "dev", ifname], check=True)
            subprocess.run([netns.IP, "-n", ns, "link", "set", ifname, "up"], check=True)
        subprocess.run([netns.IP, "-n", c.name, "route", "add", "10.77.0.0/24", "via", "10.78.0.1"], check=True)
        with c.inside():
            thief = peers.UdpReceiver(self, host="10.78.0.3")
            raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.addCleanup(raw.close)

        phone = self.receiver()
        i = self.register_until_streaming(phone, 0)
        first = phone.recv(5)
        self.assertEqual(first.seq, 0, self.s.stderr_text())
        sender_port = first.src[1]
        # Refusals from the first datagram on would say the port was never open,
        # which earns no claim; these come after the stream has been heard.
        pause(2)

        def refusal():
            # "Port unreachable" quoting a datagram from the sender to the phone.
            quoted_ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + 3848, 0, 0x4000, 64, socket.IPPROTO_UDP, 0,
                                    socket.inet_aton(self.pair.A_IP), socket.inet_aton(self.pair.B_IP))
            quoted_udp = struct.pack("!HHHH", sender_port, phone.port, 8 + 3848, 0)
            body = struct.pack("!BBHI", 3, 3, 0, 0) + quoted_ip + quoted_udp
            total = sum(struct.unpack(f"!{len(body) // 2}H", body))
            while total >> 16:
                total = (total & 0xFFFF) + (total >> 16)
            return body[:2] + struct.pack("!H", ~total & 0xFFFF) + body[4:]

        icmp = refusal()
        last = {"icmp": 0.0, "thief": 0.0, "phone": 0.0}

        def pester(pattern, within, start, forge):
            # The thief asks every 50 ms and the phone every second, with forged
            # refusals every 0.5 s while forge holds, until a line from start matches.
            deadline = time.monotonic() + within
            while time.monotonic() < deadline:
                now = time.monotonic()
                if forge and now - last["icmp"] >= 0.5:
                    raw.sendto(icmp, (self.pair.A_IP, 0))
                    last["icmp"] = now
                if now - last["thief"] >= 0.05:
                    thief.register_with(("10.78.0.1", PORT))
                    last["thief"] = now
                if now - last["phone"] >= 1:
                    phone.register_with(self.control)
                    last["phone"] = now
                pause(0.01)
                for n in range(start, len(self.s.lines)):
                    if re.match(pattern, self.s.lines[n].text):
                        return n
            return None

        # The phone still answers its probes: the refusals are taken for its app's.
        ended = exactly(APP_CLOSED)
        j = pester(ended, 15, i, forge=True)
        self.assertIsNotNone(j, "the forged refusals did not end the stream\n" + self.s.stderr_text())
        self.s.wait_for_line(exactly(keeping(self.pair.B_IP)), 5, j)
        self.assertEqual(self.s.messages()[j + 1:j + 3], [REARMED, keeping(self.pair.B_IP)], self.s.stderr_text())

        back = exactly(f"WiFi: phone registered at {self.pair.B_IP}:{phone.port} — streaming (UDP)")
        k = pester(back, 5, j, forge=False)
        self.assertIsNotNone(k, "the phone did not get its stream back\n" + self.s.stderr_text())
        self.assertFalse([m for m in self.s.messages() if "10.78.0.3" in m and "streaming" in m],
                         self.s.stderr_text())
        while (p := phone.recv(2)) is not None and p.seq != 0:
            pass
        self.assertIsNotNone(p, self.s.stderr_text())
        self.stop()

    def test_silent_or_late_phone_keeps_its_stream(self):
        # The phone's firewall drops our datagrams; the phone is still there and
        # answers the presence probes (a phone that drops those too from the start
        # is in test_presence.py).
        firewall = [["rule", "add", "pref", "100", "lookup", "local"], ["rule", "del", "pref", "0"]]
        firewall += [["rule", "add", "pref", "10", "iif", self.pair.B_IF, "ipproto", "udp", "blackhole"]]
        # Each phone listens for more than twice the longest wait of the sender's that
        # could end its stream (5 s of refusals), while the desktop's kernel confirms
        # its address again every few seconds (at the default timers, only every 15
        # to 45 s).
        netns.set_neighbour_timers(self.pair.a, self.pair.A_IF, netns.NEIGHBOURS_QUICK)
        listen = 12
        cases = [
            # A phone that takes nothing in: its full socket drops every datagram,
            # and nothing comes back.
            "drops without a word",
            "firewall drops the datagrams",
            # Refused for 2 s, then the app opens its socket: no reason to give up.
            "opens its port late",
        ]
        for case in cases:
            with self.subTest(case):
                if case == "drops without a word":
                    phone = self.receiver(rcvbuf=4096)
                    i = self.register(phone.port, len(self.s.lines))
                    pause(listen)
                elif case == "firewall drops the datagrams":
                    phone = self.receiver()
                    i = self.register(phone.port, len(self.s.lines))
                    for rule in firewall:
                        self.ip_b(*rule)
                    pause(listen)
                    self.assertIsNone(phone.recv_raw(0), "the firewall let a datagram through")
                    self.ip_b("rule", "del", "pref", "10", "iif", self.pair.B_IF, "ipproto", "udp", "blackhole")
                else:
                    i = self.register(CLOSED, len(self.s.lines))
                    pause(2)
                    phone = self.receiver(port=CLOSED)
                    pause(listen - 2)
                after = self.s.messages()[i + 1:]
                self.assertNotIn(REARMED, after, self.s.stderr_text())
                self.assertFalse([m for m in after if "unreachable" in m], self.s.stderr_text())
                # Still streaming: what arrives now is recent (a packet every 20 ms).
                while phone.recv_raw(0) is not None:
                    pass
                self.assertGreater(phone.recv(5).seq, (listen - 2) * 50, self.s.stderr_text())
                phone.close()
                # Free the stream for the next case: the closed port ends it, and the
                # control port listens again.
                j, _ = self.s.wait_for_line(exactly(REARMED), 12, i)
                self.s.wait_for_line(r"advertising .* on control port", 10, j)
        self.stop()


if __name__ == "__main__":
    unittest.main()
