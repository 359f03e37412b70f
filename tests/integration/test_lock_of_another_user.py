"""A lock file of ours that another user holds does not keep our sender from serving.

An older version left the one-sender lock file readable by all; in a runtime folder
that others may enter, another user (uid 4321, through setpriv) opens it for reading
and takes its flock. Our sender replaces the file with one only we may open, says
so, and serves; a second sender of ours is still refused. The senders run in a
private network namespace with only lo, with the fake tools on PATH.
"""

import os
import re
import shutil
import signal
import tempfile
import unittest

from orvaltest import fakes, netns, serving
from orvaltest.process import Proc
from orvaltest.sender import Sender

OTHER_UID = 4321
CONTROL_PORT = 45741
PY = "/usr/bin/python3"
HOLDER = r'''
import fcntl, sys
f = open(sys.argv[1], "r")
fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
sys.stderr.write("ready\n"); sys.stderr.flush()
sys.stdin.read()
'''
SETPRIV = ["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID), "--clear-groups"]


def busy_line(pid):
    return (f"another orvalcast-sender (PID {pid}) is already serving phones; stop it first with kill {pid} "
            f"(or stream by hand with -addr or -tcp-addr)")


@unittest.skipIf(serving.skip_reason(), serving.skip_reason())
@unittest.skipIf(not shutil.which("setpriv"), "needs setpriv")
class LockOfAnotherUser(unittest.TestCase):
    def setUp(self):
        self.ns = netns.Netns("orvt-lock")
        self.addCleanup(self.ns.close)
        self.ns.up()
        self.tools = fakes.FakeTools(self, prefix=f"orvt-lock-{os.getpid()}-")
        self.tools.parec()
        self.tools.pactl()
        self.tools.pactl_events()

    def start(self, runtime):
        return Sender(self, ["-usb=off", "-port", str(CONTROL_PORT)], tools=self.tools, wrap=self.ns.argv(),
                      extra_env={"XDG_RUNTIME_DIR": runtime})

    def test_a_lock_file_held_by_another_user_is_replaced(self):
        runtime = tempfile.mkdtemp(prefix="orvt-lock-run-")
        self.addCleanup(shutil.rmtree, runtime, True)
        os.chmod(runtime, 0o755)
        lock = os.path.join(runtime, "orvalcast-sender.lock")
        fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.fchmod(fd, 0o644)
        os.close(fd)
        holder = Proc([PY, "-c", HOLDER, lock], test=self, stdin="pipe", wrap=self.ns.argv() + SETPRIV,
                      name="holder")
        holder.wait_for_line(r"^ready$", timeout=10)

        s = self.start(runtime)
        s.wait_for_line(rf"lock file {re.escape(lock)} was held by uid {OTHER_UID}, not by a sender of yours; "
                        r"replaced it$", timeout=10)
        s.wait_for_line(serving.ADVERTISING, timeout=10)
        st = os.stat(lock)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (os.getuid(), 0o600))

        second = self.start(runtime)
        self.assertEqual(second.wait(10), 1, second.stderr_text())
        self.assertEqual(second.messages(), [busy_line(s.pid)])
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(10), 0, s.stderr_text())
        holder.kill()


if __name__ == "__main__":
    unittest.main()
