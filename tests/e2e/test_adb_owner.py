"""Whose adb server the USB path streams through, with the real adb.

As in test_adb_real: host A holds the adb server and the sender, host B a fake
Android device and, beside it, the phone app's listener on the forwarded port.
Here another user (uid 4321) runs the server on adb's port with a device of its
own, or root runs it for a sender that runs as a user of its own (uid 4322), as
after `sudo adb start-server`.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from orvaltest import serving
from orvaltest.sender import Sender
from test_adb_real import ADB, FRAMES, AdbCase, _skip_reason

OTHER_UID = 4321
SENDER_UID = 4322
SERVER_PORT = 5037  # adb's own: each test's host A has a loopback of its own


SETPRIV = shutil.which("setpriv")


def as_user(uid):
    """Runs what follows as uid (full path: the sender's PATH holds only its fakes)."""
    return [SETPRIV, "--reuid", str(uid), "--regid", str(uid), "--clear-groups"]


def foreign_line(uid):
    return (rf"USB: the adb server on port {SERVER_PORT} belongs to uid {uid}, not to us or root; not streaming "
            rf"through it \(run `adb kill-server` as that user, or start adb yourself\)$")


@unittest.skipIf(_skip_reason(), _skip_reason())
@unittest.skipIf(not SETPRIV, "needs setpriv")
class AdbServerOwner(AdbCase):
    def home_of(self, uid):
        home = tempfile.mkdtemp(prefix=f"orvt-adb-u{uid}-")
        self.addCleanup(shutil.rmtree, home, True)
        os.chown(home, uid, uid)
        return home

    def adb_as(self, uid, home, *args):
        """The real adb in A, run by another user."""
        argv = [*as_user(uid), "env", f"HOME={home}", f"TMPDIR={home}", ADB, *args]
        return subprocess.run(self.pair.argv(self.pair.a, argv), capture_output=True, text=True, timeout=30)

    def test_another_users_server_gets_no_forward_and_no_sound(self):
        # Another user has ended the server and started its own, with its own device.
        home = self.home_of(OTHER_UID)
        self.adb_as(OTHER_UID, home, "start-server")
        res = self.adb_as(OTHER_UID, home, "connect", self.serial)
        self.assertIn(f"connected to {self.serial}", res.stdout, res.stderr)
        self.adb_as(OTHER_UID, home, "wait-for-device")
        self.phone_app()

        s = self.start("-usb=on")
        s.wait_for_line(foreign_line(OTHER_UID), timeout=15)
        # Several passes later: said once, and nothing forwarded or streamed.
        self.tools.wait_for_calls("adb", match=serving.is_track, timeout=10)
        time.sleep(5)
        self.assertEqual(s.count(foreign_line(OTHER_UID)), 1, s.stderr_text())
        self.assertEqual([c for c in self.tools.calls("adb") if serving.is_forward(c.argv)], [])
        self.assertEqual(s.count(serving.usb_streaming(self.serial)), 0, s.stderr_text())
        self.assertFalse(self.phone.accept(0.1), "the other user's device was streamed to")
        self.assertEqual(self.adb_as(OTHER_UID, home, "forward", "--list").stdout.strip(), "")

        # The user ends that server and starts one of its own (root here, as the
        # test runs): the next pass streams, and the line is not said again.
        self.adb("kill-server")
        self.adb("start-server")
        self.plug_in()
        self.assertTrue(self.phone.accept(20), s.stderr_text())
        s.wait_for_line(serving.usb_streaming(self.serial), timeout=10)
        self.read_stream(5)

        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(30), 0, s.stderr_text())
        self.assertEqual(s.count(foreign_line(OTHER_UID)), 1, s.stderr_text())
        self.assertEqual(self.forwards(), [])
        self.tools.assert_no_children_left()

    def test_a_server_root_started_streams_to_a_senders_user(self):
        # `sudo adb start-server`: the server is root's, the sender a user's.
        self.adb("start-server")
        self.plug_in()
        self.phone_app()
        home = self.home_of(SENDER_UID)
        for root, dirs, files in os.walk(self.tools.dir):
            for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
                os.chown(name, SENDER_UID, SENDER_UID, follow_symlinks=False)
        env = dict(self.env, HOME=home, TMPDIR=home)
        s = Sender(self, ["-usb=on", "-follow-os-volume=false", "-frames", str(FRAMES)], env=env,
                   cwd=self.tools.dir, wrap=self.pair.argv(self.pair.a, as_user(SENDER_UID)))

        self.assertTrue(self.phone.accept(30), s.stderr_text())
        s.wait_for_line(serving.usb_streaming(self.serial), timeout=15)
        self.read_stream(10)
        self.assertEqual(s.count(r"adb server on port"), 0, s.stderr_text())
        forwards = [l for l in self.adb("forward", "--list").stdout.splitlines() if l.strip()]
        self.assertEqual(len(forwards), 1, forwards)

        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(30), 0, s.stderr_text())
        self.assertEqual(self.forwards(), [])
        self.tools.assert_no_children_left()


if __name__ == "__main__":
    unittest.main()
