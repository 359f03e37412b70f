"""A private, headless PipeWire server, a SoundServer like pulse.PulseServer so a
test can run on either.

    if pipewire.unavailable(): self.skipTest(...)
    srv = pipewire.PipeWireServer(self)            # pre_sink, the default
    srv = pipewire.PipeWireServer(self, sink=pipewire.POST_SINK)
    srv.play_tone(1000)                            # a sine into srv.sink
    Sender(self, args, env=srv.env())              # parec/pactl find this server

It runs pipewire, wireplumber and pipewire-pulse on a session bus of its own, in
a runtime folder of its own (XDG_RUNTIME_DIR, with HOME and the XDG config and
state folders under it), so it never meets a desktop's own server. WirePlumber
gets the same headless configuration as the demo's server (no Bluetooth, no
logind), written by scripts/headless-wireplumber.sh: it needs no systemd. It has two
null sinks, and the one named by sink is the default:

- POST_SINK, made through pipewire-pulse's module-null-sink: it has the property
  monitor.channel-volumes = "true", so its monitor carries the sink's volume and
  mute (like PulseAudio's software sinks);
- PRE_SINK, a plain null-audio-sink node: its monitor ignores the sink's volume
  and mute, as PipeWire's ALSA sinks do by default.

Everything started here is ended by PID.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

from .sound_server import SoundServer, end_by_pidfd, missing_tools

POST_SINK = "post_sink"
PRE_SINK = "pre_sink"
DAEMONS = ("pipewire", "wireplumber", "pipewire-pulse")
TOOLS = DAEMONS + ("dbus-daemon", "pw-cli", "pactl", "parec", "paplay", "sox")
HEADLESS_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts",
                               "headless-wireplumber.sh")


def unavailable():
    """Why a server cannot be started here, or None when it can."""
    return missing_tools(TOOLS)


class PipeWireServer(SoundServer):
    def __init__(self, test=None, sink=PRE_SINK, start=True):
        self.sink = sink
        self.runtime = tempfile.mkdtemp(prefix="orvt-pipewire-")
        os.chmod(self.runtime, 0o700)
        self.home = os.path.join(self.runtime, "home")
        self._bus = None  # DBUS_SESSION_BUS_ADDRESS of our own bus
        self._daemons = []  # Popen of each daemon, in start order
        self._bus_pidfd = -1
        self._procs = []  # players
        if test is not None:
            test.addCleanup(self.stop)
        if start:
            try:
                self.start()
            except BaseException:
                self.stop()
                raise

    def env(self, base=None, **extra):
        """base (default: ours) with this server's runtime folder."""
        env = dict(os.environ if base is None else base)
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["HOME"] = self.home
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        env["XDG_STATE_HOME"] = os.path.join(self.home, ".state")
        for k in ("PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"):
            env.pop(k, None)
        if self._bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self._bus
        env.update(extra)
        return env

    def _wait(self, ready, what, timeout):
        """Waits until ready() holds, checking that no daemon has died meanwhile."""
        deadline = time.monotonic() + timeout
        while not ready():
            for p in self._daemons:
                if p.poll() is not None:
                    raise RuntimeError(f"{p.args[0]} exited with status {p.returncode} while waiting for {what}: "
                                       f"{self.log_tail(p.args[0])}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} not ready within {timeout} s")
            time.sleep(0.05)

    def log_tail(self, daemon, lines=10):
        """The last lines a daemon logged."""
        try:
            with open(os.path.join(self.runtime, f"{daemon}.log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError as e:
            return str(e)

    def _sinks(self):
        r = self.pactl("list", "short", "sinks", check=False)
        return [line.split("\t")[1] for line in r.stdout.splitlines() if "\t" in line] if r.returncode == 0 else []

    def start(self, timeout=20):
        config = os.path.join(self.home, ".config")
        for d in (self.home, config, os.path.join(self.home, ".state")):
            os.makedirs(d, exist_ok=True)
        self._run([HEADLESS_CONFIG, config], timeout=timeout)
        # The bus forks away; it prints its address and PID, and is ended by that PID.
        r = self._run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"], timeout=timeout)
        address, pid = r.stdout.split()[:2]
        self._bus_pidfd = os.pidfd_open(int(pid))
        self._bus = address
        self._start_daemons(timeout)

    def restart(self, timeout=20):
        """Ends the daemons (and every player) and starts them again, as a user's
        `systemctl --user restart` would; returns once the server answers with both
        sinks, the same one the default."""
        self._end_procs()
        for p in reversed(self._daemons):
            self._end(p)
        self._daemons.clear()
        self._start_daemons(timeout)

    def _start_daemons(self, timeout):
        self._daemon("pipewire")
        self._wait(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), "pipewire", timeout)
        self._daemon("wireplumber")
        self._daemon("pipewire-pulse")
        # No pactl before the server's socket is there: a client that comes first
        # makes the runtime's pulse folder itself, and pipewire-pulse then fails to.
        self._wait(lambda: os.path.exists(os.path.join(self.runtime, "pulse", "native")), "pipewire-pulse", timeout)
        self._wait(lambda: self.pactl("info", check=False).returncode == 0, "pipewire-pulse", timeout)

        self.pactl("load-module", "module-null-sink", f"sink_name={POST_SINK}")
        self._run(["pw-cli", "create-node", "adapter",
                   "{ factory.name=support.null-audio-sink node.name=" + PRE_SINK + " node.description=PreSink "
                   "media.class=Audio/Sink object.linger=true audio.position=[FL FR] audio.rate=48000 }"])
        self._wait(lambda: {POST_SINK, PRE_SINK} <= set(self._sinks()), "the two sinks", timeout)
        # The session manager takes the default only once it watches the new node:
        # until then the request is refused ("Not supported"), so ask again.
        self._wait(lambda: self.pactl("set-default-sink", self.sink, check=False).returncode == 0
                   and f"Default Sink: {self.sink}\n" in self.pactl("info").stdout, "the default sink", timeout)

    def _daemon(self, name):
        log = open(os.path.join(self.runtime, f"{name}.log"), "wb")
        try:
            p = subprocess.Popen([name], env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        finally:
            log.close()
        self._daemons.append(p)

    def stop_playing(self):
        self._end_procs()

    @staticmethod
    def _end(p, timeout=5):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
        p.wait()

    def stop(self, timeout=5):
        self._end_procs()
        # The clients' server first, the graph last, then the bus.
        for p in reversed(self._daemons):
            self._end(p, timeout)
        self._daemons.clear()
        if self._bus_pidfd >= 0:
            try:
                signal.pidfd_send_signal(self._bus_pidfd, signal.SIGTERM)
            except ProcessLookupError:
                pass
            end_by_pidfd(self._bus_pidfd, timeout)
            self._bus_pidfd = -1
        self._bus = None
        shutil.rmtree(self.runtime, ignore_errors=True)
