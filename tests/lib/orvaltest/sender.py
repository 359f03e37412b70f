"""The built orvalcast-sender, run as a test's child.

    tools = fakes.FakeTools(self)
    tools.parec(pattern=pcm.constant(1000))
    tools.pactl()
    s = Sender(self, ["-addr", f"127.0.0.1:{port}"], tools=tools)
    s.wait_for_line(r"streaming directly to")
    s.signal(signal.SIGINT)
    self.assertEqual(s.wait(5), 0)
    tools.assert_no_children_left()

With tools, PATH holds only the fake tools' folder, so a tool the test did not
install is missing, as on a machine without it.
"""

import os
import shutil
import signal
import tempfile

from . import sender_path
from .process import Proc, children, still_running


class Sender(Proc):
    """stdin="pipe" lets the test type volume commands with write()."""

    def __init__(self, test, args, *, tools=None, env=None, extra_env=None, stdin="devnull", wrap=None, cwd=None):
        path = sender_path()
        if not os.access(path, os.X_OK):
            raise RuntimeError(f"ORVALCAST_SENDER is not the built sender: {path!r}")
        if env is None:
            env = tools.env() if tools is not None else dict(os.environ)
        env = dict(env)
        env.update(extra_env or {})
        if env.get("XDG_RUNTIME_DIR") in (None, os.environ.get("XDG_RUNTIME_DIR")):
            # A runtime folder of its own (the one-sender lock lives there), never
            # the one this test runner was started with.
            env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="orvt-run-")
            test.addCleanup(shutil.rmtree, env["XDG_RUNTIME_DIR"], True)
        super().__init__([path, *args], test=test, env=env, stdin=stdin, wrap=wrap, cwd=cwd or (tools.dir if tools else None),
                         name="orvalcast-sender")


def assert_sigint_ends_parec(test, s, timeout):
    """s, capturing, has a child (its parec); SIGINT ends s normally within
    timeout s, and leaves none of its children running."""
    kids = children(s.pid)
    test.assertTrue(kids, "parec runs as the sender's child")
    s.signal(signal.SIGINT)
    test.assertEqual(s.wait(timeout), 0, s.stderr_text())
    test.assertEqual(s.messages()[-1], "stopped")
    test.assertEqual(still_running(kids), [], "children left behind")
