"""The phone's side of the wire, in Python: audio packets, TCP framing, the
register datagram, and receivers and senders of them bound to loopback (or to
the addresses of a test's own network namespace).

Audio packet: b"OCAU", the sequence number (4 bytes, big-endian), then s16le
stereo PCM. Over TCP each packet follows its length (2 bytes, big-endian).
Register datagram: b"OCRG", a version byte, the audio port (2 bytes, big-endian).
"""

import select
import socket
import struct
import time

MAGIC = b"OCAU"
REGISTER_MAGIC = b"OCRG"
HEADER = 8


class Packet:
    __slots__ = ("seq", "payload", "t", "src")

    def __init__(self, seq, payload, t=None, src=None):
        self.seq = seq
        self.payload = payload
        self.t = t  # time.monotonic() on arrival
        self.src = src  # (ip, port) of a datagram

    def __repr__(self):
        return f"Packet(seq={self.seq}, {len(self.payload)} bytes)"


def packet(seq, payload=b""):
    """The bytes of one audio packet."""
    return MAGIC + struct.pack(">I", seq & 0xFFFFFFFF) + payload


def parse_packet(data, t=None, src=None):
    """A Packet from its bytes; ValueError when it is not one."""
    if len(data) < HEADER or data[:4] != MAGIC:
        raise ValueError(f"not an audio packet: {data[:16]!r}")
    return Packet(struct.unpack(">I", data[4:8])[0], bytes(data[8:]), t, src)


def frame(pkt):
    """A packet behind its 2-byte length, as on a TCP stream."""
    return struct.pack(">H", len(pkt)) + pkt


def register_datagram(audio_port, version=1, extra=b""):
    return REGISTER_MAGIC + bytes([version]) + struct.pack(">H", audio_port) + extra


def send_register(to, audio_port, *, sock=None, version=1, extra=b""):
    """Sends a register datagram to to=(host, port), from sock when given (so its
    source port is the audio socket's), else from a fresh socket."""
    data = register_datagram(audio_port, version, extra)
    if sock is not None:
        sock.sendto(data, to)
        return
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(data, to)


def _wait_readable(sock, deadline):
    left = deadline - time.monotonic()
    return bool(select.select([sock], [], [], max(left, 0))[0])


SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)


class UdpReceiver:
    """A phone's audio socket: receives datagrams on host:port (port 0: any)."""

    def __init__(self, test=None, host="127.0.0.1", port=0, rcvbuf=4 << 20):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            # As root the buffer may pass the system's cap, so a burst is not dropped here.
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, rcvbuf)
        except PermissionError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind((host, port))
        self.host, self.port = self.sock.getsockname()
        if test is not None:
            test.addCleanup(self.close)

    def recv_raw(self, timeout):
        """(bytes, source, arrival time) of the next datagram, or None after timeout s."""
        if not _wait_readable(self.sock, time.monotonic() + timeout):
            return None
        data, src = self.sock.recvfrom(65536)
        return data, src, time.monotonic()

    def recv(self, timeout):
        """The next datagram as a Packet, or None after timeout s; ValueError for
        a datagram that is not an audio packet."""
        got = self.recv_raw(timeout)
        if got is None:
            return None
        data, src, t = got
        return parse_packet(data, t, src)

    def recv_n(self, n, timeout):
        """Up to n packets, within timeout s in all."""
        deadline = time.monotonic() + timeout
        out = []
        while len(out) < n:
            p = self.recv(max(deadline - time.monotonic(), 0))
            if p is None:
                break
            out.append(p)
        return out

    def register_with(self, control, version=1, extra=b""):
        """Registers this socket's port with a sender's control port, from this socket."""
        send_register(control, self.port, sock=self.sock, version=version, extra=extra)

    def close(self):
        self.sock.close()


class TcpReceiver:
    """The phone's end of a TCP stream: listens on host:port, accepts one sender."""

    def __init__(self, test=None, host="127.0.0.1", port=0):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(4)
        self.host, self.port = self.listener.getsockname()
        self.conn = None
        self._buf = bytearray()
        self.eof = False
        if test is not None:
            test.addCleanup(self.close)

    def accept(self, timeout):
        """Waits for the sender to connect; False after timeout s. A later call
        takes the sender's next connection and closes the previous one."""
        if not _wait_readable(self.listener, time.monotonic() + timeout):
            return False
        if self.conn is not None:
            self.conn.close()
        self.conn, _ = self.listener.accept()
        self._buf = bytearray()
        self.eof = False
        return True

    def _fill(self, need, deadline):
        while len(self._buf) < need and not self.eof:
            if not _wait_readable(self.conn, deadline):
                return False
            chunk = self.conn.recv(1 << 16)
            if not chunk:
                self.eof = True
            self._buf += chunk
        return len(self._buf) >= need

    def recv_frame(self, timeout):
        """The bytes of the next framed packet (without its length); None after
        timeout s or at the end of the stream (then .eof is set)."""
        deadline = time.monotonic() + timeout
        if not self._fill(2, deadline):
            return None
        n = struct.unpack(">H", self._buf[:2])[0]
        if not self._fill(2 + n, deadline):
            return None
        data = bytes(self._buf[2:2 + n])
        del self._buf[:2 + n]
        return data

    def recv(self, timeout):
        """The next packet; None after timeout s or at the end of the stream."""
        data = self.recv_frame(timeout)
        return None if data is None else parse_packet(data, time.monotonic())

    def recv_raw(self, n, timeout):
        """Exactly n bytes of the stream as they come (framing included), or fewer
        at its end or after timeout s."""
        self._fill(n, time.monotonic() + timeout)
        data = bytes(self._buf[:n])
        del self._buf[:n]
        return data

    def wait_closed(self, timeout):
        """Reads and drops until the sender closes; True when it did within timeout s."""
        deadline = time.monotonic() + timeout
        while not self.eof:
            if not _wait_readable(self.conn, deadline):
                return False
            if not self.conn.recv(1 << 16):
                self.eof = True
        return True

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.listener.close()


class UdpSender:
    """Sends audio packets (or any bytes) to a receiver, as the desktop does."""

    def __init__(self, to, test=None, source=None):
        """source: the local address to send from (any loopback address will do)."""
        self.to = to
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if test is not None:
            test.addCleanup(self.sock.close)
        if source is not None:
            self.sock.bind((source, 0))

    def send(self, seq, payload=b""):
        self.sock.sendto(packet(seq, payload), self.to)

    def send_raw(self, data):
        self.sock.sendto(data, self.to)


class TcpSender:
    """Connects to a receiver and writes framed packets, as the desktop does."""

    def __init__(self, to, test=None, timeout=10):
        self.sock = socket.create_connection(to, timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if test is not None:
            test.addCleanup(self.sock.close)

    def send(self, seq, payload=b""):
        self.sock.sendall(frame(packet(seq, payload)))

    def send_raw(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()
