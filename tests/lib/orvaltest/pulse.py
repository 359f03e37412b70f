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
import select
import shutil
import signal
import subprocess
import tempfile
import time

TOOLS = ("pulseaudio", "pactl", "parec", "paplay", "sox")


def unavailable():
    """Why a server cannot be started here, or None when it can."""
    missing = [t for t in TOOLS if shutil.which(t) is None]
    return f"needs {', '.join(missing)}" if missing else None


class PulseServer:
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

    @property
    def monitor(self):
        return f"{self.sink}.monitor"

    def env(self, base=None, **extra):
        """base (default: ours) with this server's runtime folder."""
        env = dict(os.environ if base is None else base)
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["HOME"] = self.runtime
        env.pop("PULSE_SERVER", None)
        env.update(extra)
        return env

    def _run(self, argv, timeout=10, check=True):
        r = subprocess.run(argv, env=self.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: status {r.returncode}: {r.stderr.strip()}")
        return r

    def pactl(self, *args, check=True):
        return self._run(["pactl", *args], check=check)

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

    def read_monitor(self, nbytes, timeout=5):
        """nbytes captured from the monitor by a parec of our own (fewer after timeout s)."""
        p = subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
                              f"--device={self.monitor}"], env=self.env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        data = bytearray()
        deadline = time.monotonic() + timeout
        try:
            while len(data) < nbytes:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
                    break
                chunk = os.read(p.stdout.fileno(), nbytes - len(data))
                if not chunk:
                    break
                data += chunk
        finally:
            p.kill()
            p.wait()
            p.stdout.close()
        return bytes(data)

    def play_tone(self, freq=1000, seconds=60, amplitude=0.5):
        """Plays a stereo sine of freq Hz into the sink for seconds; returns the
        player, which stop() (or stop_playing()) ends."""
        path = os.path.join(self.runtime, f"tone-{freq}-{seconds}-{amplitude}.wav")
        if not os.path.exists(path):
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", path, "synth",
                            str(seconds), "sine", str(freq), "vol", str(amplitude)], check=True, timeout=60,
                           stdin=subprocess.DEVNULL, capture_output=True)
        return self.play_file(path)

    def play_file(self, path):
        p = subprocess.Popen(["paplay", f"--device={self.sink}", path], env=self.env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._procs.append(p)
        return p

    def stop_playing(self):
        """Ends every player (the keeper stays)."""
        keep = self._procs[:1]
        for p in self._procs[1:]:
            self._end(p)
        self._procs = keep

    def set_volume(self, percent):
        self.pactl("set-sink-volume", self.sink, f"{percent}%")

    def set_mute(self, mute):
        self.pactl("set-sink-mute", self.sink, "1" if mute else "0")

    @staticmethod
    def _end(p):
        if p.poll() is None:
            p.kill()
        p.wait()

    def stop(self, timeout=5):
        for p in self._procs:
            self._end(p)
        self._procs.clear()
        if self._daemon_pidfd >= 0:
            self._run(["pulseaudio", "--kill"], check=False)
            if not select.select([self._daemon_pidfd], [], [], timeout)[0]:
                try:
                    signal.pidfd_send_signal(self._daemon_pidfd, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                select.select([self._daemon_pidfd], [], [], timeout)
            os.close(self._daemon_pidfd)
            self._daemon_pidfd = -1
        shutil.rmtree(self.runtime, ignore_errors=True)
