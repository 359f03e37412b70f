"""Runs one sender for a fixed time and measures it; used by bench/follower.sh.

    follower_run.py --secs N [--moves K --sink NAME] [--server-pids P,Q] --log FILE -- SENDER ARGS...

The sender is this script's child, so its user and system time come from wait4():
they include every child it reaped (parec, pactl, adb), and nothing else. The
sound server's time is read from /proc/PID/stat before and after. With --moves,
the sink's volume is moved K times with `pactl set-sink-volume` and the time from
each move to the sender's next "OS volume:" line is taken on the monotonic clock,
as each log line arrives. Prints one JSON object on stdout.
"""

import argparse
import json
import os
import random
import select
import signal
import subprocess
import sys
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    """User + system seconds of a running process (all its threads), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS


class Lines:
    """The sender's log lines, each with the monotonic time it arrived."""

    def __init__(self, stream, log):
        self.cond = threading.Condition()
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(stream, log), daemon=True)
        self.thread.start()

    def _read(self, stream, log):
        with open(log, "w") as out:
            for raw in stream:
                now = time.monotonic()
                line = raw.decode(errors="replace").rstrip("\n")
                out.write(f"{now:.3f} {line}\n")
                out.flush()
                with self.cond:
                    self.lines.append((now, line))
                    self.cond.notify_all()

    def wait_for(self, text, after, timeout):
        """The arrival time of the first line containing text that came after `after`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines:
                    if t > after and text in line:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--secs", type=float, required=True)
    ap.add_argument("--moves", type=int, default=0)
    ap.add_argument("--sink", default="@DEFAULT_SINK@")
    ap.add_argument("--server-pids", default="")
    ap.add_argument("--log", required=True)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd[:1] == ["--"] else a.cmd
    servers = [int(p) for p in a.server_pids.split(",") if p]

    server_before = [cpu_of(p) for p in servers]
    start = time.monotonic()
    child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = Lines(child.stderr, a.log)

    latencies, missed = [], 0
    if a.moves:
        # Let it settle: the first reading logs the starting volume.
        lines.wait_for("OS volume:", start, 5)
        levels = [40, 70]
        for i in range(a.moves):
            # A random phase against any polling period.
            time.sleep(0.6 + random.random() * 0.5)
            t0 = time.monotonic()
            subprocess.run(["pactl", "set-sink-volume", a.sink, f"{levels[i % 2]}%"], check=True)
            t = lines.wait_for("OS volume:", t0, 3)
            if t is None:
                missed += 1
            else:
                latencies.append((t - t0) * 1000)

    # Reaped by wait4() below, never by Popen, to get the rusage of the whole tree.
    pidfd = os.pidfd_open(child.pid)

    def exited(timeout):
        return bool(select.select([pidfd], [], [], timeout)[0])

    ended_early = exited(max(0.0, a.secs - (time.monotonic() - start)))
    server_after = [cpu_of(p) for p in servers]
    if not ended_early:
        child.send_signal(signal.SIGINT)
        if not exited(5):
            child.kill()
    _, status, ru = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    os.close(pidfd)
    lines.thread.join(timeout=2)
    elapsed = time.monotonic() - start

    result = {
        "elapsed": round(elapsed, 2),
        "ended_early": ended_early,
        "status": child.returncode,
        "sender_cpu": round(ru.ru_utime + ru.ru_stime, 3),
        "server_cpu": round(sum(x - y for x, y in zip(server_after, server_before) if x is not None and y is not None), 3)
        if servers else None,
        "latencies_ms": [round(x, 1) for x in latencies],
        "missed": missed,
    }
    print(json.dumps(result))


if __name__ == "__main__":
    sys.exit(main())
