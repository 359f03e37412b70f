"""Fake outside tools (parec, pactl, adb, avahi-publish) in a private folder.

    tools = FakeTools(self)            # clean-up registered on the TestCase
    tools.parec(pcm.sine(1000))        # PCM in real time, recorded calls
    tools.pactl(volume=50, mute=False) # answers per sub-command
    env = tools.env()                  # PATH holds only the fakes

Each answer of pactl, adb and avahi-publish lives in files the test may change
while the program runs (answer(), set_volume(), set_mute()). Every run of a fake
records its PID, start time and argument list; calls() lists them in order,
wait_for_calls() waits for them (inotify, no polling), and
assert_no_children_left() checks that none of them is still running.
"""

import ctypes
import json
import os
import select
import shlex
import shutil
import signal
import tempfile
import time

LIB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"

# Shared by the shell fakes: records the call, then answers from state/TOOL/KEY.*
# (KEY.delay seconds to wait, KEY.flood a line to repeat on stdout without end,
# KEY.out to stdout, KEY.err to stderr, KEY.block to stay until killed, KEY.status
# the exit status), falling back to KEY "default". A fake that defines
# on_success runs it before it exits with status 0.
# Only builtins (or an exec): a fake costs one bash start, and waits use read on a FIFO opened
# read-write, so a killed fake leaves no sleep process behind. Answers are whole
# lines.
_LIB_SH = r'''
record() {
  local t=${EPOCHREALTIME/./} st f fmt=""
  read -r -a st < /proc/$$/stat
  printf -v f '%s/calls/%020d-%s-%s' "$FAKE_DIR" "$t" "$TOOL" "$$"
  for _ in "$@"; do fmt+='%s\0'; done
  # One printf, so one write: a reader never sees half a record.
  printf "%s\n%s\n$fmt" "$$" "${st[21]}" "$@" > "$f"
}
emit() {
  local lines
  mapfile -t lines < "$1"
  [ "${#lines[@]}" -gt 0 ] && printf '%s\n' "${lines[@]}"
}
answer() {
  local d="$FAKE_DIR/state/$TOOL" key=$1 status=0 secs
  if ! compgen -G "$d/$key.*" > /dev/null; then key=default; fi
  if [ -f "$d/$key.delay" ]; then read -r secs < "$d/$key.delay"; read -r -t "$secs" _ <> "$FAKE_DIR/never"; fi
  if [ -f "$d/$key.flood" ]; then read -r secs < "$d/$key.flood"; exec /usr/bin/yes "$secs"; fi
  [ -f "$d/$key.out" ] && emit "$d/$key.out"
  [ -f "$d/$key.err" ] && emit "$d/$key.err" >&2
  if [ -f "$d/$key.block" ]; then read -r _ <> "$FAKE_DIR/never"; fi
  [ -f "$d/$key.status" ] && read -r status < "$d/$key.status"
  if [ "$status" = 0 ] && declare -F on_success > /dev/null; then on_success; fi
  exit "$status"
}
'''

# With events on (state/pactl/events.on), pactl behaves like a live server: every
# run announces its client to the events FIFO, as a real server does for each
# connection, and `subscribe` relays that FIFO (client lines and the test's own
# events) until killed. Without it, `subscribe` answers like any unknown command.
_PACTL_SH = r'''
events="$FAKE_DIR/events"
if [ -f "$FAKE_DIR/state/pactl/events.on" ]; then
  if [ "$1" = subscribe ]; then
    # Whatever arrives at once leaves at once, as a server's burst does.
    exec /bin/cat 0<> "$events"
  fi
  printf "Event 'new' on client #%s\nEvent 'change' on client #%s\nEvent 'remove' on client #%s\n" $$ $$ $$ 1<> "$events"
fi
case "$1" in
  list) key="list-$2-$3" ;;
  *) key="$1" ;;
esac
answer "$key"
'''

# The forwards a successful run made and not yet removed are kept in
# state/adb/forwards, one "SERIAL LOCAL REMOTE" line each, as adb's server keeps
# them; `adb forward --list` prints them.
_ADB_SH = r'''
args=("$@") serial=""
# A device chosen with -s SERIAL does not change the answer.
if [ "${args[0]}" = "-s" ]; then serial=${args[1]}; args=("${args[@]:2}"); fi
forwards="$FAKE_DIR/state/adb/forwards"
# Keeps the forwards whose local end is not $1.
drop() {
  local line end kept=()
  if [ -f "$forwards" ]; then
    while IFS= read -r line; do read -r _ end _ <<< "$line"; [ "$end" = "$1" ] || kept+=("$line"); done < "$forwards"
  fi
  if [ "${#kept[@]}" -gt 0 ]; then printf '%s\n' "${kept[@]}" > "$forwards"; else : > "$forwards"; fi
}
case "${args[0]}" in
  forward)
    case "${args[1]}" in
      --remove) key=forward-remove; on_success() { drop "${args[2]}"; } ;;
      --list) [ -f "$forwards" ] && emit "$forwards"; exit 0 ;;
      *) key=forward; on_success() { drop "${args[1]}"; printf '%s %s %s\n' "${serial:-any}" "${args[1]}" "${args[2]}" >> "$forwards"; } ;;
    esac ;;
  *) key="${args[0]}" ;;
esac
answer "$key"
'''

_AVAHI_SH = r'''
answer publish
'''

# The fake parec: writes its pattern to stdout, in real time or as fast as the
# pipe takes it, and ends as its config says.
_PAREC_PY = r'''
import json, os, sys, time
sys.path.insert(0, LIB_DIR)
from orvaltest import pcm
from orvaltest.fakes import record_self
record_self(FAKE_DIR, "parec", sys.argv[1:])
cfg = json.load(open(os.path.join(FAKE_DIR, "state", "parec", "config.json")))
if cfg.get("warn"):
    sys.stderr.write(cfg["warn"] + "\n")
    sys.stderr.flush()
if cfg.get("fail_status") is not None:
    sys.stderr.write(cfg.get("fail_message", "Connection failure: Connection refused") + "\n")
    sys.exit(cfg["fail_status"])
never = os.open(os.path.join(FAKE_DIR, "never"), os.O_RDWR)
def block():
    os.read(never, 1)  # nobody writes: stays until killed
    sys.exit(0)
if cfg.get("start_delay"):
    time.sleep(cfg["start_delay"])
if cfg.get("hang"):
    block()
stream = pcm.Stream(cfg["pattern"])
chunk = 960 * pcm.FRAME  # 20 ms
limit = cfg.get("exit_after")
realtime = cfg.get("realtime", True)
out = sys.stdout.buffer
sent = 0
t0 = time.monotonic()
try:
    while limit is None or sent < limit:
        n = chunk if limit is None else min(chunk, limit - sent)
        out.write(stream.read(n))
        out.flush()
        sent += n
        if realtime:
            ahead = t0 + sent / (pcm.RATE * pcm.FRAME) - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
except BrokenPipeError:
    sys.exit(0)
if cfg.get("block_at_end"):
    block()
sys.exit(cfg.get("exit_status", 0))
'''


def record_self(fake_dir, tool, argv):
    """Records a call from a Python fake (same format as the shell fakes)."""
    with open(f"/proc/{os.getpid()}/stat") as f:
        starttime = f.read().rsplit(")", 1)[1].split()[19]
    t = time.time_ns() // 1000
    record = f"{os.getpid()}\n{starttime}\n".encode() + b"".join(a.encode() + b"\0" for a in argv)
    fd = os.open(os.path.join(fake_dir, "calls", f"{t:020d}-{tool}-{os.getpid()}"), os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        os.write(fd, record)
    finally:
        os.close(fd)


class Call:
    __slots__ = ("tool", "pid", "starttime", "argv", "t")

    def __init__(self, tool, pid, starttime, argv, t):
        self.tool, self.pid, self.starttime, self.argv, self.t = tool, pid, starttime, argv, t

    def alive(self):
        """Still running (not exited, not a zombie) and still the same process."""
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            return False
        return fields[19] == self.starttime and fields[0] not in ("Z", "X")

    def _with_pidfd(self, action):
        """Calls action(pidfd) while this run is still the same running process."""
        try:
            fd = os.pidfd_open(self.pid)
        except ProcessLookupError:
            return
        try:
            if self.alive():  # the PID may have been reused before the pidfd pinned it
                action(fd)
        except ProcessLookupError:
            pass
        finally:
            os.close(fd)

    def wait_ended(self, timeout):
        """Waits up to timeout s for the run to end; True when it has."""
        self._with_pidfd(lambda fd: select.select([fd], [], [], max(timeout, 0)))
        return not self.alive()

    def kill(self):
        """SIGKILL through a pidfd, so a reused PID is never hit."""
        self._with_pidfd(lambda fd: signal.pidfd_send_signal(fd, signal.SIGKILL))

    def __repr__(self):
        return f"Call({self.tool} pid={self.pid} argv={self.argv})"


class _Inotify:
    """Wakes a waiter when a file lands in a folder."""

    IN_MOVED_TO = 0x80
    IN_CLOSE_WRITE = 0x8

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, path.encode(), self.IN_MOVED_TO | self.IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def wait(self, timeout):
        """Waits up to timeout s for an event; drains what came."""
        r, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if r:
            try:
                while os.read(self.fd, 65536):
                    pass
            except BlockingIOError:
                pass

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def pulse_volume_line(left, right=None):
    """pactl get-sink-volume's first line for percentages left and right."""
    import math
    right = left if right is None else right

    def one(name, pct):
        raw = int(round(pct / 100 * 65536))
        db = "-inf" if raw == 0 else f"{60 * math.log10(raw / 65536):.2f}"
        return f"{name}: {raw} / {pct:3d}% / {db} dB"

    return f"Volume: {one('front-left', left)},   {one('front-right', right)}\n        balance 0.00\n"


class FakeTools:
    def __init__(self, test=None, prefix="orvt-tools-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.calls_dir = os.path.join(self.dir, "calls")
        self.state_dir = os.path.join(self.dir, "state")
        os.mkdir(self.calls_dir)
        os.mkdir(self.state_dir)
        os.mkfifo(os.path.join(self.dir, "never"))
        os.mkfifo(os.path.join(self.dir, "events"))
        # The sender's runtime folder (its one-sender lock lives there): one per
        # test, so tests side by side never meet.
        self.runtime_dir = os.path.join(self.dir, "run")
        os.mkdir(self.runtime_dir, 0o700)
        self._notify = _Inotify(self.calls_dir)
        if test is not None:
            test.addCleanup(self.close)

    # ---- environment ----

    def env(self, **extra):
        """An environment whose PATH is only the fakes' folder."""
        env = {"PATH": self.dir, "HOME": self.dir, "LANG": "C.UTF-8", "TZ": os.environ.get("TZ", "UTC"),
               "XDG_RUNTIME_DIR": self.runtime_dir}
        env.update(extra)
        return env

    # ---- installing fakes ----

    def _write(self, path, text, mode=0o644):
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.replace(tmp, path)

    def _install_sh(self, tool, body):
        os.makedirs(os.path.join(self.state_dir, tool), exist_ok=True)
        script = f"#!/bin/bash\nFAKE_DIR={self.dir!r}\nTOOL={tool!r}\n{_LIB_SH}\nrecord \"$@\"\n{body}"
        self._write(os.path.join(self.dir, tool), script, 0o755)

    def remove(self, tool):
        """Takes a fake off PATH, as if the tool were not installed."""
        try:
            os.unlink(os.path.join(self.dir, tool))
        except FileNotFoundError:
            pass

    def answer(self, tool, key, out=None, err=None, status=0, delay=None, block=False, flood=None):
        """Sets how tool answers the sub-command key (see each fake for its keys;
        "default" answers every other one). flood: a line it prints again and again
        until killed. Takes effect on the next run."""
        d = os.path.join(self.state_dir, tool)
        os.makedirs(d, exist_ok=True)
        for ext, value in (("out", out), ("err", err), ("delay", delay), ("flood", flood)):
            p = os.path.join(d, f"{key}.{ext}")
            if value is None:
                if os.path.exists(p):
                    os.unlink(p)
            else:
                self._write(p, str(value))
        self._write(os.path.join(d, f"{key}.status"), f"{status}\n")
        p = os.path.join(d, f"{key}.block")
        if block:
            self._write(p, "")
        elif os.path.exists(p):
            os.unlink(p)

    def parec(self, pattern=None, *, realtime=True, exit_after=None, exit_status=0, fail_status=None,
              fail_message=None, start_delay=None, hang=False, block_at_end=False, warn=None):
        """A parec that writes pattern (pcm.*; default a constant 1000) to stdout.

        realtime: at 48000 frames a second, else as fast as the reader takes it.
        exit_after: bytes after which it exits with exit_status (block_at_end: stays
        instead, until killed). fail_status: exits at once with that status, after
        writing fail_message to stderr. hang: writes nothing and stays until killed.
        start_delay: seconds before the first bytes. warn: text it writes to stderr
        first, as a working parec may.
        """
        from . import pcm
        os.makedirs(os.path.join(self.state_dir, "parec"), exist_ok=True)
        cfg = {"pattern": pattern or pcm.constant(1000), "realtime": realtime, "exit_after": exit_after,
               "exit_status": exit_status, "fail_status": fail_status, "start_delay": start_delay, "hang": hang,
               "block_at_end": block_at_end}
        if fail_message is not None:
            cfg["fail_message"] = fail_message
        if warn is not None:
            cfg["warn"] = warn
        self._write(os.path.join(self.state_dir, "parec", "config.json"), json.dumps(cfg))
        script = f"#!{PYTHON}\nLIB_DIR = {LIB_DIR!r}\nFAKE_DIR = {self.dir!r}\n{_PAREC_PY}"
        self._write(os.path.join(self.dir, "parec"), script, 0o755)

    def pactl(self, *, default_sink="orval_sink", sources=None, volume=100, mute=False):
        """A pactl answering get-default-sink, list short sources, get-sink-volume,
        get-sink-mute, info and list sinks as a server with one sink would. sources:
        the source names (default: the sink's monitor). Keys for answer():
        "get-default-sink", "list-short-sources", "get-sink-volume", "get-sink-mute",
        "info", "list-sinks-", "default"."""
        self._install_sh("pactl", _PACTL_SH)
        self.answer("pactl", "get-default-sink", out=f"{default_sink}\n" if default_sink is not None else "")
        if sources is None:
            sources = [f"{default_sink}.monitor"]
        rows = "".join(f"{i}\t{name}\tmodule-null-sink.c\ts16le 2ch 48000Hz\tIDLE\n" for i, name in enumerate(sources))
        self.answer("pactl", "list-short-sources", out=rows)
        self.set_volume(volume)
        self.set_mute(mute)
        self.answer("pactl", "info", out=f"Server Name: pulseaudio\nDefault Sink: {default_sink}\n")
        self.set_sinks([default_sink or "orval_sink"])
        self.answer("pactl", "default")

    def set_sinks(self, names, hw_volume=True):
        """What `pactl list sinks` reports from now on: one sink per name, each with
        a hardware volume (its monitor does not carry the slider) unless hw_volume
        is false (a software sink, like a null sink)."""
        flags = "HARDWARE HW_MUTE_CTRL HW_VOLUME_CTRL DECIBEL_VOLUME LATENCY" if hw_volume else "DECIBEL_VOLUME LATENCY"
        blocks = [f"Sink #{i}\n\tState: RUNNING\n\tName: {name}\n\tDriver: module-alsa-card.c\n"
                  f"\tMonitor Source: {name}.monitor\n\tFlags: {flags} \n\tProperties:\n\t\tdevice.api = \"alsa\"\n"
                  for i, name in enumerate(names)]
        self.answer("pactl", "list-sinks-", out="\n".join(blocks))

    def pactl_events(self):
        """Gives the pactl fake a live `subscribe` (see _PACTL_SH); emit() feeds it."""
        self._write(os.path.join(self.state_dir, "pactl", "events.on"), "")

    def emit(self, lines):
        """Sends lines to every running `pactl subscribe`, in one write."""
        fd = os.open(os.path.join(self.dir, "events"), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, "".join(line + "\n" for line in lines).encode())
        finally:
            os.close(fd)

    def set_volume(self, left, right=None, status=0):
        """What get-sink-volume reports from now on (percentages)."""
        self.answer("pactl", "get-sink-volume", out=pulse_volume_line(left, right), status=status)

    def set_mute(self, mute, status=0):
        self.answer("pactl", "get-sink-mute", out=f"Mute: {'yes' if mute else 'no'}\n", status=status)

    def adb(self, *, devices=(), devices_status=0, forward_status=0, forward_err=None, remove_status=0):
        """An adb whose `devices` lists devices, given as (serial, state) pairs.
        Keys for answer(): "devices", "forward", "forward-remove", "default"."""
        self._install_sh("adb", _ADB_SH)
        self.set_devices(devices, status=devices_status)
        self.answer("adb", "forward", err=forward_err, status=forward_status)
        self.answer("adb", "forward-remove", status=remove_status)
        self.answer("adb", "default")

    def adb_wrapping(self, real):
        """An adb that records each run like the fakes, then runs the real adb."""
        self._install_sh("adb", f"exec {shlex.quote(real)} \"$@\"\n")

    def forwards(self):
        """The fake adb's forwards still in place, as `adb forward --list` prints
        them: "SERIAL LOCAL REMOTE" ("any" when no -s named the device)."""
        try:
            with open(os.path.join(self.state_dir, "adb", "forwards")) as f:
                return [line for line in f.read().splitlines() if line]
        except FileNotFoundError:
            return []

    def set_devices(self, devices, status=0):
        """What `adb devices` lists from its next run on: (serial, state) pairs,
        state as adb prints it ("device", "unauthorized", "no permissions (...)")."""
        listing = "List of devices attached\n" + "".join(f"{s}\t{st}\n" for s, st in devices) + "\n"
        self.answer("adb", "devices", out=listing, status=status)

    def avahi_publish(self, *, fail=False, message=None):
        """An avahi-publish that stays until killed, or (fail) prints message and
        exits 1 at once. Key for answer(): "publish"."""
        self._install_sh("avahi-publish", _AVAHI_SH)
        if fail:
            self.answer("avahi-publish", "publish", err=(message or "Failed to create client object: Daemon not running")
                        + "\n", status=1)
        else:
            self.answer("avahi-publish", "publish", block=True)

    # ---- what the fakes saw ----

    def calls(self, tool=None):
        """Runs of the fakes so far (of one tool, or all), in the order they started."""
        out = []
        for name in sorted(os.listdir(self.calls_dir)):
            if name.startswith("."):
                continue
            # Tool names may hold dashes (avahi-publish): take them from the record's name.
            stamp, rest = name.split("-", 1)
            who = rest.rsplit("-", 1)[0]
            if tool is not None and who != tool:
                continue
            with open(os.path.join(self.calls_dir, name), "rb") as f:
                data = f.read()
            if data.count(b"\n") < 2:
                continue  # still being written
            pid, starttime, args = data.split(b"\n", 2)
            argv = [a.decode() for a in args.split(b"\0")[:-1]]
            out.append(Call(who, int(pid), starttime.decode(), argv, int(stamp) / 1e6))
        return out

    def wait_for_calls(self, tool, n=1, timeout=10, match=None):
        """Waits until tool has run at least n times (counting only runs whose argv
        satisfies match, when given); returns those runs. Fails after timeout s."""
        deadline = time.monotonic() + timeout
        while True:
            got = [c for c in self.calls(tool) if match is None or match(c.argv)]
            if len(got) >= n:
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{tool} ran {len(got)} times, wanted {n}, within {timeout} s: {got}")
            self._notify.wait(left)

    def alive(self):
        """Runs of the fakes that are still running."""
        return [c for c in self.calls() if c.alive()]

    def assert_no_children_left(self, timeout=5):
        """Fails unless every fake that ever ran has ended within timeout s."""
        deadline = time.monotonic() + timeout
        for c in self.alive():
            c.wait_ended(deadline - time.monotonic())
        left = self.alive()
        if left:
            raise AssertionError(f"still running after {timeout} s: {left}")

    def close(self):
        """Kills every fake still running (through a pidfd), then removes the folder."""
        for c in self.alive():
            c.kill()
        self._notify.close()
        shutil.rmtree(self.dir, ignore_errors=True)
