"""A private PulseAudio server with one null sink as the default sink.

    if pulse.unavailable(): self.skipTest(...)
    srv = pulse.PulseServer(self)          # started; stopped at clean-up
    srv.play_tone(1000)                    # a sine into the sink
    Sender(self, args, env=srv.env())      # parec/pactl find this server

The server lives in its own runtime folder (XDG_RUNTIME_DIR, and HOME for its
cookie), so it never meets a desktop's own server. A "keeper" reads the monitor
at low latency, so the null sink renders in 20 ms blocks and a new parec gets
its first bytes at once instead of after up to 2 s. Everything started here is
ended by PID. Remember that the null sink applies its own volume and mute before
its monitor.
"""

import os
import shutil
import signal
import subprocess
import tempfile

from .sound_server import SoundServer, end_by_pidfd, missing_tools

TOOLS = ("pulseaudio", "pactl", "parec", "paplay", "sox")


def unavailable():
    """Why a server cannot be started here, or None when it can."""
    return missing_tools(TOOLS)


class PulseServer(SoundServer):
    def __init__(self, test=None, sink="orval_sink", start=True):
        self.sink = sink
        self.runtime = tempfile.mkdtemp(prefix="orvt-pulse-")
        os.chmod(self.runtime, 0o700)
        self._procs = []
        self._daemon_pidfd = -1
        self.daemon_pid = None
        if test is not None:
            test.addCleanup(self.stop)
        if start:
            self.start()

    def env(self, base=None, **extra):
        """base (default: ours) with this server's runtime folder."""
        env = dict(os.environ if base is None else base)
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["HOME"] = self.runtime
        env.pop("PULSE_SERVER", None)
        env.update(extra)
        return env

    def start(self, timeout=10):
        # --daemonize returns once the daemon has loaded its modules.
        self._run(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit=no",
                   f"--log-target=file:{self.runtime}/pulseaudio.log", "-n",
                   "--load=module-native-protocol-unix",
                   f"--load=module-null-sink sink_name={self.sink} rate=48000 channels=2 "
                   "sink_properties=device.description=OrvalTestSink"], timeout=timeout)
        with open(os.path.join(self.runtime, "pulse", "pid")) as f:
            self.daemon_pid = int(f.read().strip())
        self._daemon_pidfd = os.pidfd_open(self.daemon_pid)
        self.pactl("set-default-sink", self.sink)
        self._procs.append(subprocess.Popen(["parec", "--raw", "--latency-msec=20", f"--device={self.monitor}"],
                                            env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))
        self.read_monitor(3840, timeout=5)

    def restart(self, timeout=10):
        """Ends the daemon (and every player) as a crash would, and starts it again
        with the same sink; returns once it answers."""
        self._end_procs()
        if self._daemon_pidfd >= 0:
            signal.pidfd_send_signal(self._daemon_pidfd, signal.SIGKILL)
            end_by_pidfd(self._daemon_pidfd, timeout)
            self._daemon_pidfd = -1
        pid = os.path.join(self.runtime, "pulse", "pid")
        if os.path.exists(pid):
            os.unlink(pid)
        self.start(timeout)

    def stop_playing(self):
        """Ends every player (the keeper stays)."""
        keep = self._procs[:1]
        for p in self._procs[1:]:
            self._end(p)
        self._procs = keep

    @staticmethod
    def _end(p):
        if p.poll() is None:
            p.kill()
        p.wait()

    def stop(self, timeout=5):
        self._end_procs()
        if self._daemon_pidfd >= 0:
            self._run(["pulseaudio", "--kill"], check=False)
            end_by_pidfd(self._daemon_pidfd, timeout)
            self._daemon_pidfd = -1
        shutil.rmtree(self.runtime, ignore_errors=True)
