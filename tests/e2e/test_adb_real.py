"""The USB path end to end through the real adb.

Two private hosts joined by a veth pair: A holds the adb server and the sender
(-usb=on, with the real adb on its PATH beside a fake parec), B holds a fake
Android device that speaks adb's TCP transport and, beside it, the phone app's
listener on the forwarded port. The sender must find the device with
`adb devices`, forward the port with `adb forward`, stream through the tunnel,
come back after the phone closes, and remove the forward when it stops.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from orvaltest import adbd, fakes, netns, pcm, peers, sender_path, serving
from orvaltest.process import Proc
from orvaltest.sender import Sender

ADB = shutil.which("adb", path="/usr/bin:/bin:/usr/local/bin")
DEVICE_PORT = 5555
USB_PORT = 45679  # the default of -usb-port
CONTROL_PORT = 45721
FRAMES = 960
PAYLOAD = FRAMES * pcm.FRAME
PATTERN = pcm.ramp()


OTHER_UID = 4321
SETPRIV = ["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID), "--clear-groups"]
# Another user's listener on a port: takes every connection, counts what arrives,
# and prints the count when asked to end (SIGTERM).
THIEF = r'''
import select, signal, socket, subprocess, sys, time
got = 0
def end(*_):
    print(got, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, end)
# Removes the forward (the command after the port) and binds at once, again while
# the sender sets its forward up again first.
ln = socket.socket()
ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past adb's closed connections
deadline = time.monotonic() + 8
while True:
    res = subprocess.run(sys.argv[2:], capture_output=True, text=True)
    try:
        ln.bind(("127.0.0.1", int(sys.argv[1])))
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.stderr.write(f"removal: {res.returncode} {res.stdout} {res.stderr}\n")
            raise
ln.listen(8)
sys.stderr.write("ready\n"); sys.stderr.flush()
conns = []
while True:
    ready, _, _ = select.select([ln] + conns, [], [])
    for r in ready:
        if r is ln:
            conns.append(ln.accept()[0])
            continue
        data = r.recv(65536)
        got += len(data)
        if not data:
            conns.remove(r)
            r.close()
'''


def _skip_reason():
    if not os.access(sender_path(), os.X_OK):
        return "ORVALCAST_SENDER is not the built sender"
    if not ADB:
        return "needs adb"
    return netns.unavailable()


class AdbCase(unittest.TestCase):
    def setUp(self):
        self.pair = netns.NetnsPair("orvt-adb")
        self.addCleanup(self.pair.close)
        self.pair.up()
        self.serial = f"{netns.NetnsPair.B_IP}:{DEVICE_PORT}"

        # adb keeps its key in HOME and its server log in TMPDIR: both private.
        home = tempfile.mkdtemp(prefix=f"orvt-adb-{os.getpid()}-")
        self.addCleanup(shutil.rmtree, home, True)
        self.tools = fakes.FakeTools(self, prefix=f"orvt-adb-tools-{os.getpid()}-")
        self.tools.parec(PATTERN)
        self.tools.pactl()
        self.tools.adb_wrapping(ADB)
        self.env = self.tools.env(HOME=home, TMPDIR=home)

        self.device = adbd.start(self, wrap=self.pair.argv(self.pair.b, []), port=DEVICE_PORT)
        # The server, once started, outlives every client: end it before the namespaces go.
        self.addCleanup(self.adb, "kill-server")

    def plug_in(self):
        """adb connects to the device, as when a phone is plugged in."""
        self.assertIn(f"connected to {self.serial}", self.adb("connect", self.serial).stdout)
        self.adb("wait-for-device")
        self.assertIn(f"{self.serial}\tdevice", self.adb("devices").stdout)

    def adb(self, *args, timeout=30):
        """Runs the real adb in A, as the sender's adb runs."""
        return subprocess.run(self.pair.argv(self.pair.a, [ADB, *args]), env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def phone_app(self):
        """The app's listener on the forwarded port, beside the device."""
        with netns.inside(self.pair.b):
            self.phone = peers.TcpReceiver(self, port=USB_PORT)

    def start(self, *args):
        return Sender(self, [*args, "-follow-os-volume=false", "-frames", str(FRAMES)], env=self.env,
                      cwd=self.tools.dir, wrap=self.pair.argv(self.pair.a, []))

    def forwards(self):
        return [l for l in self.adb("forward", "--list").stdout.splitlines() if l.strip()]

    def read_stream(self, n):
        """The first n packets of a stream: numbered from 0, the capture's bytes in order."""
        for seq in range(n):
            p = self.phone.recv(15)
            self.assertIsNotNone(p, f"the stream ended before packet {seq}")
            self.assertEqual(p.seq, seq)
            self.assertEqual(p.payload, pcm.render(PATTERN, seq * PAYLOAD, PAYLOAD), f"payload of packet {seq}")


@unittest.skipIf(_skip_reason(), _skip_reason())
class RealAdb(AdbCase):
    def test_streams_through_the_forward_and_removes_it(self):
        self.plug_in()
        self.phone_app()
        s = self.start("-usb=on")
        connected = rf"USB: device {self.serial} connected — streaming \(TCP over adb forward\)$"

        self.assertTrue(self.phone.accept(30), s.stderr_text())
        s.wait_for_line(connected, timeout=15)
        self.read_stream(50)
        self.assertEqual(self.forwards(), [f"{self.serial} tcp:{USB_PORT} tcp:{USB_PORT}"])

        # The phone closes: the stream ends through the tunnel, and the next pass
        # streams again from packet 0.
        self.phone.conn.close()
        i, _ = s.wait_for_line(r"USB: stream ended; re-armed$", timeout=30)
        self.assertTrue(self.phone.accept(30), s.stderr_text())
        s.wait_for_line(connected, start=i, timeout=15)
        self.read_stream(10)

        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(30), 0, s.stderr_text())
        self.assertEqual(s.messages()[-2:], ["USB: stream ended; re-armed", "stopped"])
        self.assertEqual(self.forwards(), [])
        self.tools.assert_no_children_left()

    def test_a_phone_without_the_app_open_leaves_the_slot_to_wifi(self):
        self.plug_in()
        # The device is ready and the forward works, but nothing listens on the phone:
        # adb accepts each connection and closes it.
        s = self.start("-port", str(CONTROL_PORT))
        hint = (rf"USB: device {re.escape(self.serial)}: the connection through the forward closed at once — "
                rf"open the app on the phone \(it listens on port {USB_PORT}\)$")
        s.wait_for_line(hint, timeout=30)
        self.device.wait_for_line(rf"refuse tcp:{USB_PORT}", timeout=10)

        # A WiFi phone (on A's loopback) registers meanwhile and gets the stream.
        with netns.inside(self.pair.a):
            phone = peers.UdpReceiver(self)
        s.wait_for_line(serving.ADVERTISING, timeout=15)
        phone.register_with(("127.0.0.1", CONTROL_PORT))
        s.wait_for_line(serving.wifi_streaming(phone.port), timeout=10)
        got = phone.recv_n(20, 10)
        self.assertEqual([p.seq for p in got], list(range(20)))
        # The USB loop keeps trying through the forward while WiFi streams.
        refused = len(self.device.lines)
        self.device.wait_for_line(rf"refuse tcp:{USB_PORT}", start=refused, timeout=10)

        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(30), 0, s.stderr_text())
        self.assertEqual(s.count(r"connected — streaming"), 0, s.stderr_text())
        self.assertEqual(s.count(hint), 1, s.stderr_text())
        self.assertEqual(self.forwards(), [])
        self.tools.assert_no_children_left()

    def test_a_phone_on_the_cable_with_the_app_closed_costs_nothing(self):
        self.adb("start-server")
        self.plug_in()
        started = time.time()
        s = self.start("-usb=on")
        hint = (rf"USB: device {re.escape(self.serial)}: the connection through the forward closed at once — "
                rf"open the app on the phone \(it listens on port {USB_PORT}\)$")
        s.wait_for_line(hint, timeout=15)
        # Past the first seconds, the loop only dials through the forward it kept.
        settle = started + 5 - time.time()
        if settle > 0:
            time.sleep(settle)
        watched = len(self.device.lines)
        time.sleep(7)
        dials = [l.t for l in self.device.lines[watched:] if re.search(rf"refuse tcp:{USB_PORT}", l.text)]
        self.assertGreaterEqual(len(dials), 3, self.device.stderr_text())
        gaps = [b - a for a, b in zip(dials, dials[1:])]
        self.assertTrue(all(1.4 <= g <= 2.5 for g in gaps), gaps)
        late = [c for c in self.tools.calls() if c.t > started + 5]
        self.assertEqual(late, [], s.stderr_text())
        self.assertEqual(len([c for c in self.tools.calls("adb") if serving.is_forward(c.argv)]), 1)
        self.assertEqual(self.forwards(), [f"{self.serial} tcp:{USB_PORT} tcp:{USB_PORT}"])
        self.assertEqual(s.count(hint), 1, s.stderr_text())

        # The app opens: the next dial finds it.
        opened = time.monotonic()
        self.phone_app()
        i, _ = s.wait_for_line(serving.usb_streaming(self.serial), timeout=5)
        self.assertLess(s.lines[i].t - opened, 2.0, s.stderr_text())
        self.assertTrue(self.phone.accept(5), s.stderr_text())
        self.read_stream(5)

        # The app closes again, then the phone leaves: the forward set up for the
        # next pass goes with it.
        self.phone.close()
        j, _ = s.wait_for_line(serving.USB_REARMED, start=i, timeout=15)
        self.tools.wait_for_calls("adb", n=2, match=serving.is_forward, timeout=10)
        s.wait_for_line(hint, start=j, timeout=10)
        removals = len([c for c in self.tools.calls("adb") if serving.is_remove(c.argv)])
        self.adb("disconnect", self.serial)
        try:
            # The device watch and the next pass take a moment more on a busy machine.
            self.tools.wait_for_calls("adb", n=removals + 1, match=serving.is_remove, timeout=20)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{s.stderr_text()}") from None
        self.assertEqual(self.forwards(), [])
        # After a stream the closed app is news again, once; the device that left
        # is said once.
        self.assertEqual(s.count(hint), 2, s.stderr_text())
        s.wait_for_line(rf"USB: device {re.escape(self.serial)} left adb's list — unplugged, or adb restarted$",
                        start=j, timeout=10)
        self.assertEqual(s.count(r"left adb's list"), 1, s.stderr_text())

        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(30), 0, s.stderr_text())
        self.assertEqual(self.forwards(), [])
        self.tools.assert_no_children_left()

    def test_a_kept_forward_is_removed_at_exit(self):
        self.adb("start-server")
        self.plug_in()
        s = self.start("-usb=on")
        s.wait_for_line(r"closed at once — open the app", timeout=15)
        self.assertEqual(self.forwards(), [f"{self.serial} tcp:{USB_PORT} tcp:{USB_PORT}"])
        s.signal(signal.SIGTERM)
        self.assertEqual(s.wait(30), 0, s.stderr_text())
        self.assertEqual(self.forwards(), [])
        self.tools.assert_no_children_left()

    def test_a_second_serving_sender_leaves_the_first_alone(self):
        self.plug_in()
        self.phone_app()
        first = self.start("-usb=on")
        self.assertTrue(self.phone.accept(30), first.stderr_text())
        first.wait_for_line(serving.usb_streaming(self.serial), timeout=15)
        self.read_stream(10)
        runs = len(self.tools.calls("adb"))

        second = self.start("-port", str(CONTROL_PORT))
        self.assertEqual(second.wait(5), 1, second.stderr_text())
        self.assertEqual(second.messages(), [
            f"another orvalcast-sender (PID {first.pid}) is already serving phones; stop it first with kill "
            f"{first.pid} (or stream by hand with -addr or -tcp-addr)"])
        # It ran no adb, and the first one's stream and forward go on.
        self.assertEqual(len(self.tools.calls("adb")), runs)
        self.assertEqual(self.forwards(), [f"{self.serial} tcp:{USB_PORT} tcp:{USB_PORT}"])
        self.assertIsNotNone(self.phone.recv(5), first.stderr_text())
        self.assertEqual(first.count(serving.USB_REARMED), 0, first.stderr_text())

        first.signal(signal.SIGINT)
        self.assertEqual(first.wait(30), 0, first.stderr_text())
        self.assertEqual(self.forwards(), [])
        self.tools.assert_no_children_left()

    @unittest.skipIf(not shutil.which("setpriv"), "needs setpriv")
    def test_another_users_listener_on_the_forwarded_port_gets_no_sound(self):
        self.adb("start-server")
        self.plug_in()
        s = self.start("-usb=on")
        s.wait_for_line(r"closed at once — open the app", timeout=15)
        forward = f"{self.serial} tcp:{USB_PORT} tcp:{USB_PORT}"
        self.assertEqual(self.forwards(), [forward])

        # Another user removes the forward through the adb server, which every
        # local user may reach, and listens on the port in its place.
        home = tempfile.mkdtemp(prefix="orvt-thief-")
        self.addCleanup(shutil.rmtree, home, True)
        os.chown(home, OTHER_UID, OTHER_UID)
        remove = ["env", f"HOME={home}", f"TMPDIR={home}", ADB, "forward", "--remove", f"tcp:{USB_PORT}"]
        thief = Proc(["/usr/bin/python3", "-c", THIEF, str(USB_PORT), *remove], test=self,
                     wrap=self.pair.argv(self.pair.a, SETPRIV), name="thief")
        thief.wait_for_line(r"^ready$", timeout=10)
        i, _ = s.wait_for_line(rf"USB: device {re.escape(self.serial)}: port {USB_PORT} is held by uid {OTHER_UID}, "
                               rf"not by the adb server \(uid {os.getuid()}\): not streaming there; setting the "
                               rf"forward up again$", timeout=15)
        # Two more passes try to set the forward up again while the thief holds the port.
        tries = len([c for c in self.tools.calls("adb") if serving.is_forward(c.argv)])
        self.tools.wait_for_calls("adb", n=tries + 2, match=serving.is_forward, timeout=15)
        thief.signal(signal.SIGTERM)
        self.assertEqual(thief.wait(10), 0)
        self.assertEqual(thief.stdout.decode().strip(), "0", "audio reached the other user's listener")
        self.assertEqual(s.count(serving.usb_streaming(self.serial)), 0, s.stderr_text())

        # With the port free again the sender sets its forward up again.
        deadline = time.monotonic() + 15
        while self.forwards() != [forward] and time.monotonic() < deadline:
            self.tools.wait_for_calls("adb", n=len(self.tools.calls("adb")) + 1, timeout=15)
        self.assertEqual(self.forwards(), [forward], s.stderr_text())
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(30), 0, s.stderr_text())
        self.assertEqual(self.forwards(), [])

    def test_a_phone_plugged_in_streams_at_once_without_polling(self):
        self.phone_app()
        # A running adb server, as on a desktop where adb was used before (a client
        # that came while another one starts the server could not reach it).
        self.adb("start-server")
        s = self.start("-usb=on")
        # The sender watches adb's list: its watch runs and nothing polls.
        self.tools.wait_for_calls("adb", match=serving.is_track, timeout=15)
        self.assertEqual(s.count(serving.WATCH_FALLBACK), 0, s.stderr_text())

        plugged = time.monotonic()
        res = self.adb("connect", self.serial)
        self.assertIn(f"connected to {self.serial}", res.stdout, res.stderr + s.stderr_text())
        i, _ = s.wait_for_line(serving.usb_streaming(self.serial), timeout=15)
        self.assertLess(s.lines[i].t - plugged, 1.0, s.stderr_text())
        self.assertTrue(self.phone.accept(10), s.stderr_text())
        self.read_stream(10)
        self.assertEqual([c for c in self.tools.calls("adb") if serving.is_devices(c.argv)], [])
        self.assertEqual(len([c for c in self.tools.calls("adb") if serving.is_track(c.argv)]), 1)

        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(30), 0, s.stderr_text())
        self.assertEqual(self.forwards(), [])
        self.tools.assert_no_children_left()

    def test_an_adb_server_restart_falls_back_to_polling_then_watches_again(self):
        self.adb("start-server")
        self.phone_app()
        s = self.start("-usb=on")
        # A stream through the watch's first list shows that the watch is up.
        self.plug_in()
        self.assertTrue(self.phone.accept(15), s.stderr_text())
        i, _ = s.wait_for_line(serving.usb_streaming(self.serial), timeout=10)

        # The server goes, and with it the watch and the stream; the next `adb devices`
        # starts a new server, and a later try of the watch works again.
        self.adb("kill-server")
        s.wait_for_line(serving.WATCH_FALLBACK, start=i, timeout=10)
        self.tools.wait_for_calls("adb", match=serving.is_devices, timeout=10)
        s.wait_for_line(serving.WATCH_RESUMED, start=i, timeout=15)
        self.plug_in()
        self.assertTrue(self.phone.accept(15), s.stderr_text())
        s.wait_for_line(serving.usb_streaming(self.serial), start=i + 1, timeout=10)

        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(30), 0, s.stderr_text())
        self.assertEqual(s.count(serving.WATCH_FALLBACK), 1, s.stderr_text())
        self.assertEqual(s.count(serving.WATCH_RESUMED), 1, s.stderr_text())
        self.assertEqual(self.forwards(), [])
        self.tools.assert_no_children_left()


class RealAdbStates(AdbCase):
    """A device that adb cannot use yet, as the real adb lists it."""

    MODE = None

    def setUp(self):
        super().setUp()
        # A second device on the next port, in the state of the test.
        self.stuck = adbd.start(self, wrap=self.pair.argv(self.pair.b, []), port=DEVICE_PORT + 1, mode=self.MODE)
        self.stuck_serial = f"{netns.NetnsPair.B_IP}:{DEVICE_PORT + 1}"

    def test_says_once_why_the_device_is_not_ready(self):
        lines = {
            "unauthorized": rf"USB: device {re.escape(self.stuck_serial)} is unauthorized — unlock the phone "
                            r'and accept "Allow USB debugging"$',
            "offline": rf"USB: device {re.escape(self.stuck_serial)} is offline — replug the cable or restart adb "
                       r"\(adb kill-server\)$",
        }
        self.adb("start-server")
        s = self.start("-usb=on")
        self.tools.wait_for_calls("adb", match=serving.is_track, timeout=15)
        self.adb("connect", self.stuck_serial)
        s.wait_for_line(lines[self.MODE], timeout=20)
        # Then a ready phone is plugged in beside it, and streams.
        self.phone_app()
        self.plug_in()
        self.assertTrue(self.phone.accept(15), s.stderr_text())
        s.wait_for_line(serving.usb_streaming(self.serial), timeout=10)
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(30), 0, s.stderr_text())
        self.assertEqual(s.count(lines[self.MODE]), 1, s.stderr_text())
        self.assertEqual(self.forwards(), [])
        self.tools.assert_no_children_left()


@unittest.skipIf(_skip_reason(), _skip_reason())
class RealAdbUnauthorized(RealAdbStates):
    MODE = "unauthorized"


@unittest.skipIf(_skip_reason(), _skip_reason())
class RealAdbOffline(RealAdbStates):
    MODE = "offline"


del RealAdbStates  # a base only: its tests run through the two modes above
