"""A program under test, started with pipes and watched line by line.

Its standard error is read on a background thread into a list of lines with their
arrival times, so a test can wait for a line with a deadline; its standard output
is collected whole. Waits use a pidfd, never a polling loop. The process is killed
by PID (it stays our unreaped child until then, so the PID cannot be reused) when
the test ends.

children(pid) and still_running() tell which children a program under test
started, and whether they outlived it.
"""

import os
import re
import select
import signal as _signal
import subprocess
import threading
import time

# The logger's prefix: local date and time, "2024/05/01 13:45:10 ".
LOG_STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def exactly(message):
    """A pattern for one whole log line: the stamp, then exactly message."""
    return LOG_STAMP.pattern + re.escape(message) + "$"


def cpu_seconds(pid):
    """User and system time pid has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def strip_stamp(line):
    """A log line without its date and time."""
    return LOG_STAMP.sub("", line, count=1)


class Line:
    __slots__ = ("t", "text")

    def __init__(self, t, text):
        self.t = t  # time.monotonic() when the line was read
        self.text = text  # without its line feed

    @property
    def message(self):
        return strip_stamp(self.text)

    def __repr__(self):
        return f"Line({self.t:.3f}, {self.text!r})"


class Proc:
    """Starts argv (behind wrap, e.g. ["unshare", "-n"], which must exec it in place).

    stdin: "devnull" or "pipe". env: the whole environment (None inherits ours).
    """

    def __init__(self, argv, *, test=None, env=None, stdin="devnull", cwd=None, wrap=None, name=None):
        self.name = name or os.path.basename(argv[0])
        self.argv = list(wrap or []) + list(argv)
        self.started = time.monotonic()
        self._cond = threading.Condition()
        self._lines = []
        self._stdout = bytearray()
        self._returncode = None
        self._stderr_done = False
        self.popen = subprocess.Popen(
            self.argv,
            stdin=subprocess.PIPE if stdin == "pipe" else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            cwd=cwd,
        )
        self.pid = self.popen.pid
        self._pidfd = os.pidfd_open(self.pid)
        self._readers = [
            threading.Thread(target=self._read_lines, args=(self.popen.stderr,), daemon=True),
            threading.Thread(target=self._read_all, args=(self.popen.stdout,), daemon=True),
        ]
        for t in self._readers:
            t.start()
        if test is not None:
            test.addCleanup(self.kill)

    # ---- output ----

    def _read_lines(self, f):
        for raw in f:
            line = Line(time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n"))
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()
        f.close()
        with self._cond:
            self._stderr_done = True
            self._cond.notify_all()

    def _read_all(self, f):
        while True:
            chunk = f.read1(65536)
            if not chunk:
                break
            with self._cond:
                self._stdout += chunk
        f.close()

    @property
    def lines(self):
        """The standard-error lines so far (a copy)."""
        with self._cond:
            return list(self._lines)

    def messages(self):
        """The standard-error lines so far, without their log stamps."""
        return [l.message for l in self.lines]

    def stderr_text(self):
        return "\n".join(l.text for l in self.lines)

    @property
    def stdout(self):
        """Standard output so far; whole once wait() has returned."""
        with self._cond:
            return bytes(self._stdout)

    def wait_for_line(self, pattern, timeout=10, start=0):
        """The first stderr line from index start on that matches pattern (re.search).

        Returns (index, match); fails the test with the output so far when none
        comes within timeout seconds or the stream ends first.
        """
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        i = start
        with self._cond:
            while True:
                while i < len(self._lines):
                    m = rx.search(self._lines[i].text)
                    if m:
                        return i, m
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or self._stderr_done:
                    break
                self._cond.wait(left)
            ended = "standard error ended" if self._stderr_done else f"not within {timeout} s"
            text = "\n".join(l.text for l in self._lines)
        raise AssertionError(f"{self.name}: no line matching {pattern!r} ({ended}); stderr:\n{text}")

    def count(self, pattern):
        rx = re.compile(pattern)
        return sum(1 for l in self.lines if rx.search(l.text))

    # ---- input and signals ----

    def write(self, text):
        """Writes text to standard input (started with stdin="pipe")."""
        self.popen.stdin.write(text.encode() if isinstance(text, str) else text)
        self.popen.stdin.flush()

    def close_stdin(self):
        if self.popen.stdin:
            self.popen.stdin.close()

    def signal(self, sig=_signal.SIGINT):
        if self._returncode is None and self.popen.returncode is None:
            self.popen.send_signal(sig)

    # ---- the end ----

    def running(self):
        return self._returncode is None and not select.select([self._pidfd], [], [], 0)[0]

    def wait(self, timeout=10):
        """Waits for the process to exit; returns its status (negative: killed by
        that signal). Fails the test when it is still running after timeout s."""
        if self._returncode is None:
            r, _, _ = select.select([self._pidfd], [], [], timeout)
            if not r:
                raise AssertionError(f"{self.name} still running after {timeout} s; stderr so far:\n{self.stderr_text()}")
            self._returncode = self.popen.wait()
            self._finish()
        return self._returncode

    def _finish(self):
        # The pipes end with the process, unless a grandchild still holds them.
        for t in self._readers:
            t.join(timeout=5)
        if self._pidfd >= 0:
            os.close(self._pidfd)
            self._pidfd = -1

    def kill(self):
        """SIGKILL unless it has already exited; then reaps it."""
        if self._returncode is None:
            if self.popen.poll() is None:
                self.popen.kill()
            self._returncode = self.popen.wait()
            self._finish()
        if self.popen.stdin and not self.popen.stdin.closed:
            try:
                self.popen.stdin.close()
            except BrokenPipeError:
                pass


# ---- another process's children, by /proc ----


def _starttime(pid):
    """pid's start time (in clock ticks since boot), which a reused PID does not share;
    None when the process has ended, also when it ends while its file is read (the
    read then fails with ESRCH)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text.rsplit(")", 1)[1].split()[19]


def children(pid):
    """(pid, start time) of every child of pid's threads."""
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids = [int(k) for k in f.read().split()]
        except FileNotFoundError:
            continue
        for k in kids:
            start = _starttime(k)
            if start is not None:
                out.append((k, start))
    return out


def still_running(procs, timeout=5):
    """Those of procs ((pid, start time), as children() gives them) that are still
    the same live process after up to timeout s. A child that died but was not
    reaped (now a zombie of another parent) counts as ended: its pidfd is readable."""
    left = []
    for pid, start in procs:
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            same = _starttime(pid) == start
            if same and not select.select([fd], [], [], timeout)[0]:
                left.append(pid)
        finally:
            os.close(fd)
    return left
