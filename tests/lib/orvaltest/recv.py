"""The built orvalcast-recv, the phone's stand-in, run as a test's child.

    r = Recv(self, ["--udp", "0", "--bind", "127.0.0.1", "--packets", "50"])
    port = r.port()
    ... send to port ...
    summary = r.summary()      # the --json object, once it has ended
    self.assertEqual(summary["lost"], 0)
"""

import json
import os
import shutil
import tempfile

from . import recv_path
from .process import Proc


class Recv(Proc):
    def __init__(self, test, args, *, env=None, wrap=None, duration=None):
        """duration: a --duration bound added unless args has one (None: 30 s), so
        a test's receiver never outlives it."""
        path = recv_path()
        if not os.access(path, os.X_OK):
            raise RuntimeError(f"ORVALCAST_RECV is not the built receiver: {path!r}")
        args = list(args)
        if "--json" not in args:
            args.append("--json")
        if not any(a == "--duration" or a.startswith("--duration=") for a in args):
            args += ["--duration", str(duration or 30)]
        super().__init__([path, *args], test=test, env=env, wrap=wrap, name="orvalcast-recv")

    def port(self, timeout=10):
        """The port it listens on, from its "listening on" line."""
        _, m = self.wait_for_line(r"listening on (?:udp|tcp) \S+:(\d+)$", timeout)
        return int(m.group(1))

    def summary(self, timeout=35):
        """Waits for it to end and returns its JSON summary; fails on a non-zero status."""
        status = self.wait(timeout)
        out = self.stdout.decode()
        if status != 0:
            raise AssertionError(f"orvalcast-recv ended with status {status}\nstdout: {out}\nstderr:\n{self.stderr_text()}")
        return json.loads(out)


class FakePacat:
    """A pacat in a private folder: records its arguments and every byte written
    to its standard input (or, with fail_status, exits at once with it).

        pacat = FakePacat(self)
        r = Recv(self, [..., "--play"], env=pacat.env())
        ...
        self.assertEqual(pacat.received(), expected_pcm)

    Give the receiver pacat.env(): its PATH holds only this folder.
    """

    def __init__(self, test, fail_status=None, start_delay=0):
        """start_delay: seconds it takes before it reads anything, as a real one
        spends reaching the sound server."""
        self.dir = tempfile.mkdtemp(prefix=f"orvt-pacat-{os.getpid()}-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        args, out = os.path.join(self.dir, "args"), os.path.join(self.dir, "out")
        body = f"printf '%s\\n' \"$@\" > '{args}'\n"
        if fail_status is None:
            if start_delay:
                body += f"/bin/sleep {float(start_delay)}\n"
            body += f"exec /bin/cat > '{out}'\n"
        else:
            body += f"echo 'Connection failure: Connection refused' >&2\nexit {int(fail_status)}\n"
        path = os.path.join(self.dir, "pacat")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def env(self):
        return {"PATH": self.dir, "LANG": "C.UTF-8", "TZ": os.environ.get("TZ", "UTC")}

    def argv(self):
        """Its arguments, or None when it never ran."""
        try:
            with open(os.path.join(self.dir, "args")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return None

    def received(self):
        """What it read from its standard input so far."""
        try:
            with open(os.path.join(self.dir, "out"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""
