"""Other users of the desktop, and what the sender was started with, reach nothing.

Each case runs the sender in a private network namespace with only lo (abstract
Unix socket names are per namespace too) and its own runtime folder, with the
fake tools on PATH. "Another user" is a helper run under setpriv as uid 4321.
"""

import os
import re
import shutil
import signal
import tempfile
import unittest

from orvaltest import fakes, netns, peers, serving
from orvaltest.process import Proc, children
from orvaltest.sender import Sender

OTHER_UID = 4321
SERIAL = "ORVTOTHR"
USB_PORT = 45731
CONTROL_PORT = 45732
PY = "/usr/bin/python3"
LOCK_NAME = "orvalcast-sender"

# A helper that holds the one-sender name, says "ready" and waits for its end.
# argv: mode (abstract NAME | flock PATH), then "fork" to leave the name with a
# child and exit (the holder that took it is gone, its PID free for reuse).
HOLDER = r'''
import fcntl, os, socket, sys
mode, what = sys.argv[1], sys.argv[2]
if mode == "abstract":
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind("\0" + what)
    s.listen(8)
else:
    f = open(what, "w")
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
if sys.argv[3:] == ["fork"]:
    r, w = os.pipe()
    if os.fork() == 0:
        os.close(r)
        os.setsid()
        sys.stdout.write(f"child {os.getpid()}\n"); sys.stdout.flush()
        os.read(0, 1)  # until the test closes our stdin
        os._exit(0)
    os.close(w)
    sys.stderr.write("ready\n"); sys.stderr.flush()
    os._exit(0)
sys.stderr.write("ready\n"); sys.stderr.flush()
sys.stdin.read()
'''

SETPRIV = ["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID), "--clear-groups"]
FOREIGN = rf"the one-sender check's name is held by another user \(uid {OTHER_UID}\), not by a sender of yours; " \
          r"serving anyway$"
NO_PID = ("another orvalcast-sender is already serving phones; stop it first (or stream by hand with -addr or "
          "-tcp-addr)")


def busy_line(pid):
    return (f"another orvalcast-sender (PID {pid}) is already serving phones; stop it first with kill {pid} "
            f"(or stream by hand with -addr or -tcp-addr)")


def other_user_folder(test):
    d = tempfile.mkdtemp(prefix="orvt-other-")
    test.addCleanup(shutil.rmtree, d, True)
    os.chown(d, OTHER_UID, OTHER_UID)
    os.chmod(d, 0o700)
    return d


@unittest.skipIf(serving.skip_reason(), serving.skip_reason())
@unittest.skipIf(not shutil.which("setpriv"), "needs setpriv")
class OtherUsers(unittest.TestCase):
    def setUp(self):
        self.ns = netns.Netns("orvt-othr")
        self.addCleanup(self.ns.close)
        self.ns.up()
        self.tools = fakes.FakeTools(self, prefix=f"orvt-othr-{os.getpid()}-")
        self.tools.parec()
        self.tools.pactl()
        self.tools.pactl_events()
        self.tools.adb(devices=[(SERIAL, "device")])

    def start(self, *args, wrap=None, **kw):
        return Sender(self, ["-port", str(CONTROL_PORT), "-usb-port", str(USB_PORT), *args], tools=self.tools,
                      wrap=wrap or self.ns.argv(), **kw)

    def holder(self, mode, what, *, as_other=False, fork=False):
        argv = [PY, "-c", HOLDER, mode, what] + (["fork"] if fork else [])
        p = Proc(argv, test=self, stdin="pipe", wrap=self.ns.argv() + (SETPRIV if as_other else []), name="holder")
        p.wait_for_line(r"^ready$", timeout=10)
        if fork:
            self.assertEqual(p.wait(10), 0)
            child = int(p.stdout.split()[1])
            # The child shares our stdin pipe; the test ends it by PID.
            self.addCleanup(lambda: _kill(child))
        return p

    # ---- the one-sender lock ----

    def test_another_users_name_or_folder_does_not_stop_the_sender(self):
        folder = other_user_folder(self)
        cases = [
            # (case, holder's mode and target, the sender's runtime folder, the line)
            ("abstract name bound by another uid", ("abstract", f"{LOCK_NAME}-{os.getuid()}"), "", FOREIGN),
            ("lock file held in the other user's own folder", ("flock", os.path.join(folder, f"{LOCK_NAME}.lock")),
             folder,
             rf"the one-sender check does not trust XDG_RUNTIME_DIR \({re.escape(folder)}: owned by uid "
             rf"{OTHER_UID}, not by you \(uid {os.getuid()}\)\); it uses an abstract socket instead$"),
        ]
        for name, (mode, what), runtime, line in cases:
            with self.subTest(name):
                h = self.holder(mode, what, as_other=True)
                s = self.start("-usb=off", extra_env={"XDG_RUNTIME_DIR": runtime})
                s.wait_for_line(line, timeout=10)
                s.wait_for_line(serving.ADVERTISING, timeout=10)
                s.signal(signal.SIGINT)
                self.assertEqual(s.wait(10), 0, s.stderr_text())
                h.kill()

    def test_our_own_second_sender_is_refused_naming_the_first(self):
        for name, runtime in [("lock file", None), ("abstract name", "")]:
            with self.subTest(name):
                env = {} if runtime is None else {"XDG_RUNTIME_DIR": runtime}
                first = self.start("-usb=off", extra_env=env)
                first.wait_for_line(serving.ADVERTISING, timeout=10)
                second = self.start("-usb=off", extra_env=env)
                self.assertEqual(second.wait(10), 1, second.stderr_text())
                self.assertEqual(second.messages(), [busy_line(first.pid)])
                first.signal(signal.SIGINT)
                self.assertEqual(first.wait(10), 0, first.stderr_text())

    def test_a_holder_that_exited_is_not_named(self):
        # Our own process took the name, then left it to a child and exited.
        lock_file = os.path.join(self.tools.runtime_dir, f"{LOCK_NAME}.lock")
        for name, (mode, what), runtime in [("lock file", ("flock", lock_file), None),
                                            ("abstract name", ("abstract", f"{LOCK_NAME}-{os.getuid()}"), "")]:
            with self.subTest(name):
                self.holder(mode, what, fork=True)
                env = {} if runtime is None else {"XDG_RUNTIME_DIR": runtime}
                s = self.start("-usb=off", extra_env=env)
                self.assertEqual(s.wait(10), 1, s.stderr_text())
                self.assertEqual(s.messages(), [NO_PID])

    # ---- descriptors ----

    def test_children_get_no_descriptor_of_the_sender(self):
        secret = tempfile.NamedTemporaryFile(prefix="orvt-secret-")
        self.addCleanup(secret.close)
        with self.ns.inside():
            rx = peers.TcpReceiver(self, port=USB_PORT)
        # Started with fd 7 open on a file, as from a shell with 7>file.
        wrap = self.ns.argv() + ["/bin/bash", "-c", f'exec 7<{secret.name}; exec "$0" "$@"']
        s = self.start("-usb=on", wrap=wrap)
        self.assertTrue(rx.accept(20), s.stderr_text())
        s.wait_for_line(serving.usb_streaming(SERIAL), timeout=15)
        self.assertIsNotNone(rx.recv(10))
        self.tools.wait_for_calls("pactl", match=lambda argv: argv == ["subscribe"])
        self.assertIn(secret.name, os.readlink(f"/proc/{s.pid}/fd/7"), "the sender got the descriptor")
        kids = children(s.pid)
        # parec and `pactl subscribe` at least, perhaps `adb track-devices`.
        self.assertGreaterEqual(len(kids), 2, self.tools.alive())
        for pid, _ in kids:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except FileNotFoundError:
                    continue
                if int(fd) <= 2:
                    continue
                # What a fake opens itself lies in its own folder (or is its own pipe
                # of a subshell); anything else came from the sender.
                self.assertTrue(target.startswith(self.tools.dir) or target.startswith("pipe:"),
                                f"child {pid} ({_cmdline(pid)}) has fd {fd} -> {target}")
                if target.startswith("pipe:"):
                    self.assertNotIn(target, _fd_targets(s.pid), f"child {pid} has a pipe of the sender's")
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(15), 0, s.stderr_text())

    # ---- a forward left by a killed sender ----

    def test_kill_9_during_a_usb_stream_then_a_new_start(self):
        with self.ns.inside():
            rx = peers.TcpReceiver(self, port=USB_PORT)
        s = self.start("-usb=on")
        self.assertTrue(rx.accept(20), s.stderr_text())
        s.wait_for_line(serving.usb_streaming(SERIAL), timeout=15)
        self.assertIsNotNone(rx.recv(10))
        s.signal(signal.SIGKILL)
        s.wait(10)
        forward = f"{SERIAL} tcp:{USB_PORT} tcp:{USB_PORT}"
        self.assertEqual(self.tools.forwards(), [forward], "the killed sender left its forward")

        again = self.start("-usb=on")
        again.wait_for_line(rf"USB: removed the forward of port {USB_PORT} that an earlier sender left behind "
                            rf"\(device {SERIAL}\)$", timeout=15)
        self.assertTrue(rx.accept(20), again.stderr_text())
        again.wait_for_line(serving.usb_streaming(SERIAL), timeout=15)
        self.assertIsNotNone(rx.recv(10))
        removals = [c.argv for c in self.tools.calls("adb") if serving.is_remove(c.argv)]
        self.assertEqual(removals, [["-s", SERIAL, "forward", "--remove", f"tcp:{USB_PORT}"]])
        again.signal(signal.SIGINT)
        self.assertEqual(again.wait(15), 0, again.stderr_text())
        self.assertEqual(self.tools.forwards(), [])

    def test_usb_off_lists_no_forwards(self):
        s = self.start("-usb=off")
        s.wait_for_line(serving.ADVERTISING, timeout=10)
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(10), 0, s.stderr_text())
        self.assertEqual(self.tools.calls("adb"), [])


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "?"


def _fd_targets(pid):
    out = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return out


if __name__ == "__main__":
    unittest.main()
