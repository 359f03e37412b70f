"""A fake Android device for tests with the real adb: it plays the device side of
adb's TCP transport, the way `adb connect HOST:PORT` reaches a phone over the network.

It answers the host's CNXN (no AUTH: the device trusts every host) and, for each
OPEN of "tcp:N", connects to 127.0.0.1:N on its own side and relays the bytes both
ways (WRTE/OKAY/CLSE), so `adb devices` lists it and `adb forward tcp:P tcp:N`
reaches whatever listens on N beside it. Every other service is refused.

    dev = adbd.start(test, wrap=pair.argv(pair.b, []))   # in its own namespace
    dev.wait_for_line(r"open tcp:45679")                 # a stream was opened

A device started with mode="unauthorized" answers every CNXN with an AUTH token
whose signature it never accepts, so adb lists it as unauthorized; with
mode="offline" it never answers, so adb lists it as offline.

Run as a script (``adbd.py PORT [BIND [MODE]]``) this file is that device; it reports
on standard error: "fake adbd on BIND:PORT" when it listens, then one line per event.
"""

import os
import socket
import struct
import sys
import threading

A_CNXN = 0x4E584E43
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
A_AUTH = 0x48545541
AUTH_TOKEN = 1
AUTH_RSAPUBLICKEY = 3
VERSION = 0x01000001
MAXDATA = 256 * 1024
BANNER = b"device::ro.product.name=orvalphone;ro.product.model=OrvalPhone;ro.product.device=orval;features=\0"

PYTHON = "/usr/bin/python3"


def message(cmd, arg0, arg1, data=b""):
    """One transport message: the 24-byte header, then its data."""
    return struct.pack("<6I", cmd, arg0, arg1, len(data), sum(data) & 0xFFFFFFFF, cmd ^ 0xFFFFFFFF) + data


def _log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def _recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return bytes(buf)


class _Stream:
    """One relayed tcp:N stream: our id, the host's id and the socket beside us."""

    def __init__(self, local, remote, sock):
        self.local, self.remote, self.sock = local, remote, sock
        self.okay = threading.Event()  # the host took our last WRTE
        self.okay.set()


class _Transport:
    """One host connection: reads the host's messages, relays each stream."""

    def __init__(self, conn, mode=""):
        self.conn = conn
        self.mode = mode
        self.send_lock = threading.Lock()
        self.lock = threading.Lock()
        self.streams = {}
        self.next_id = 1

    def send(self, *msg):
        with self.send_lock:
            self.conn.sendall(message(*msg))

    def _drop(self, local):
        """Forgets a stream; True for the caller that actually removed it."""
        with self.lock:
            st = self.streams.pop(local, None)
        if st is None:
            return None
        st.okay.set()  # a pump waiting for the host's OKAY finds the stream gone
        try:
            st.sock.shutdown(socket.SHUT_RDWR)  # wakes its pump; close() alone sends no FIN
        except OSError:
            pass
        st.sock.close()
        return st

    def _pump(self, st):
        """Device side to host, one WRTE at a time (the host OKAYs each)."""
        try:
            while True:
                data = st.sock.recv(MAXDATA // 4)
                if not data:
                    break
                st.okay.wait()
                st.okay.clear()
                with self.lock:
                    if st.local not in self.streams:
                        return
                self.send(A_WRTE, st.local, st.remote, data)
        except OSError:
            pass
        if self._drop(st.local):
            _log(f"close {st.local} (device side ended)")
            try:
                self.send(A_CLSE, st.local, st.remote)
            except OSError:
                pass

    def _open(self, remote, dest):
        if not dest.startswith("tcp:"):
            _log(f"refuse {dest}")
            self.send(A_CLSE, 0, remote)
            return
        port = int(dest[4:].split(":")[-1])
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError as e:
            _log(f"refuse {dest}: {e}")
            self.send(A_CLSE, 0, remote)
            return
        sock.settimeout(None)
        with self.lock:
            local = self.next_id
            self.next_id += 1
            st = self.streams[local] = _Stream(local, remote, sock)
        _log(f"open {dest} as {local}")
        self.send(A_OKAY, local, remote)
        threading.Thread(target=self._pump, args=(st,), daemon=True).start()

    def serve(self):
        try:
            while True:
                cmd, arg0, arg1, n, _sum, _magic = struct.unpack("<6I", _recv_exact(self.conn, 24))
                data = _recv_exact(self.conn, n) if n else b""
                if cmd == A_CNXN and self.mode == "offline":
                    _log("host ignored")
                    continue
                if cmd in (A_CNXN, A_AUTH) and self.mode == "unauthorized":
                    if cmd == A_AUTH and arg0 == AUTH_RSAPUBLICKEY:
                        # A phone now shows its "Allow USB debugging?" prompt, which nobody accepts.
                        _log("host offered its key")
                        continue
                    _log("host asked to authenticate")
                    self.send(A_AUTH, AUTH_TOKEN, 0, b"\x01" * 20)  # no signature is ever accepted
                    continue
                if cmd == A_CNXN:
                    _log("host connected")
                    self.send(A_CNXN, VERSION, MAXDATA, BANNER)
                elif cmd == A_OPEN:
                    self._open(arg0, data.rstrip(b"\0").decode())
                elif cmd == A_WRTE:
                    with self.lock:
                        st = self.streams.get(arg1)
                    if st is None:
                        continue
                    try:
                        st.sock.sendall(data)
                    except OSError:
                        # The device side went away: end this stream, not the transport.
                        if self._drop(arg1):
                            _log(f"close {arg1} (device side refused data)")
                            self.send(A_CLSE, arg1, arg0)
                        continue
                    self.send(A_OKAY, arg1, arg0)
                elif cmd == A_OKAY:
                    with self.lock:
                        st = self.streams.get(arg1)
                    if st is not None:
                        st.okay.set()
                elif cmd == A_CLSE:
                    if self._drop(arg1):
                        _log(f"close {arg1} (host)")
        except (EOFError, OSError):
            pass
        finally:
            for local in list(self.streams):
                self._drop(local)
            self.conn.close()
            _log("host gone")


def serve(port, bind, mode=""):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((bind, port))
    srv.listen(4)
    _log(f"fake adbd on {bind}:{port}")
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=_Transport(conn, mode).serve, daemon=True).start()


def start(test, *, wrap=None, port=5555, bind="0.0.0.0", mode="", ready_timeout=10):
    """Runs the fake device as a process of the test (behind wrap, e.g. a namespace's
    ip netns exec), listening on bind:port; returns it (a Proc) once it listens.
    mode: "", "unauthorized" or "offline" (see above). It is killed by PID when the
    test ends."""
    from .process import Proc
    proc = Proc([PYTHON, os.path.abspath(__file__), str(port), bind, mode], test=test, wrap=wrap,
                env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, name="fake adbd")
    proc.wait_for_line(r"^fake adbd on ", timeout=ready_timeout)
    return proc


if __name__ == "__main__":
    serve(int(sys.argv[1]) if len(sys.argv) > 1 else 5555, sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1",
          sys.argv[3] if len(sys.argv) > 3 else "")
