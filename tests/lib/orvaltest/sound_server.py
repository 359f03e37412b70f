"""What the private sound servers (pulse.PulseServer, pipewire.PipeWireServer) have
in common: both speak the PulseAudio protocol, so pactl, parec and paplay reach
either through its env().

    reason = sound_server.skip_reason(pulse)     # or pipewire; None: the test can run
    srv.read_monitor(3840)                       # bytes a parec of our own captured
    srv.play_tone(1000)                          # a sine into srv.sink

A server class derives from SoundServer and provides sink, runtime (its own
folder), env(), _procs (the players, ended by stop()) and _end(p).
"""

import os
import select
import shutil
import signal
import subprocess
import time

from . import sender_path


def missing_tools(tools):
    """Why tools cannot all be run here ("needs a, b"), or None when they can."""
    missing = [t for t in tools if shutil.which(t) is None]
    return f"needs {', '.join(missing)}" if missing else None


def skip_reason(server, *other):
    """Why a test of the built sender on a server of module server (pulse or
    pipewire) cannot run here, or None: the sender first, then the other reasons
    given (None where there is none), then the server's tools."""
    if not os.access(sender_path(), os.X_OK):
        return "ORVALCAST_SENDER is not the built sender"
    for reason in other:
        if reason:
            return reason
    return server.unavailable()


def end_by_pidfd(pidfd, timeout=5):
    """Waits up to timeout s for the process behind pidfd to end (it was asked
    to), kills it when it has not, and closes pidfd."""
    if not select.select([pidfd], [], [], timeout)[0]:
        try:
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass
        select.select([pidfd], [], [], timeout)
    os.close(pidfd)


class SoundServer:
    @property
    def monitor(self):
        return f"{self.sink}.monitor"

    def _run(self, argv, timeout=10, check=True, env=None):
        r = subprocess.run(argv, env=self.env(**(env or {})), stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: status {r.returncode}: {r.stderr.strip()}")
        return r

    def pactl(self, *args, check=True, env=None):
        """env: variables to add to the server's environment for this run."""
        return self._run(["pactl", *args], check=check, env=env)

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

    def play_tone(self, freq=1000, seconds=60, amplitude=0.5, sink=None):
        """Plays a stereo sine of freq Hz into sink (default: ours) for seconds;
        returns the player, which stop() (or stop_playing()) ends."""
        path = os.path.join(self.runtime, f"tone-{freq}-{seconds}-{amplitude}.wav")
        if not os.path.exists(path):
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", path, "synth",
                            str(seconds), "sine", str(freq), "vol", str(amplitude)], check=True, timeout=60,
                           stdin=subprocess.DEVNULL, capture_output=True)
        return self.play_file(path, sink)

    def play_file(self, path, sink=None):
        p = subprocess.Popen(["paplay", f"--device={sink or self.sink}", path], env=self.env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._procs.append(p)
        return p

    def _end_procs(self):
        """Ends every process in _procs, each by the server's own _end()."""
        for p in self._procs:
            self._end(p)
        self._procs.clear()

    def set_volume(self, percent, sink=None):
        self.pactl("set-sink-volume", sink or self.sink, f"{percent}%")

    def set_mute(self, mute, sink=None):
        self.pactl("set-sink-mute", sink or self.sink, "1" if mute else "0")
