#!/usr/bin/python3
"""What several phones at once cost: the sender's CPU with 1, 2, 4 and 8 phones,
and the spread of the phones' arrival times for each packet.

    bench/phones.py [--secs 60] [--counts 1,2,4,8] [SENDER]

Serves with -phones 8 in one private network namespace; the phones are UDP
sockets on eight addresses of one veth in another, each registering once, as the
app does. The capture is a fake parec that writes 20 ms of PCM every 20 ms (in
real time) with a counter in each chunk, so every phone's copy of one capture
read can be found. Each phone stamps its datagrams' arrival in the kernel
(SO_TIMESTAMPNS); the spread of a packet is its latest arrival minus its
earliest, over the phones. CPU is the sender's own (user + system, from /proc),
over SECS once every phone streams, without its parec. The sender (with its
parec) runs on the first CPU and the phones on the second (on a machine with two
or more), so the phones' reads do not preempt the sends they measure; the kernel
stamps a datagram on the sending CPU as the veth hands it over, so the stamps
follow the sends. Needs root and ip. Not part of the test suite.
"""

import argparse
import os
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 47191
A_IP = "10.79.1.1"
PHONES = [f"10.79.1.{i}" for i in range(2, 10)]
SO_TIMESTAMPNS = 35

# 960 frames of s16le stereo every 20 ms; the first 4 bytes count the chunks.
PAREC = """#!/usr/bin/python3
import struct, sys, time
rest = bytes(3836)
t = time.monotonic()
out = sys.stdout.buffer
n = 0
while True:
    out.write(struct.pack("<I", n) + rest); out.flush()
    n += 1
    t += 0.02
    d = t - time.monotonic()
    if d > 0: time.sleep(d)
"""
PACTL = """#!/bin/sh
case "$1" in get-default-sink) echo S;; list) printf '0\\tS.monitor\\tx\\ts16le 2ch 48000Hz\\tIDLE\\n';; esac
"""


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=20)


class Pair:
    def __init__(self):
        self.a, self.b = f"ph-{os.getpid()}-a", f"ph-{os.getpid()}-b"
        for ns in (self.a, self.b):
            sh("ip", "netns", "add", ns)
            sh("ip", "netns", "exec", ns, "sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6")
        sh("ip", "link", "add", "va", "netns", self.a, "type", "veth", "peer", "name", "vb", "netns", self.b)
        sh("ip", "-n", self.a, "addr", "add", f"{A_IP}/24", "dev", "va")
        for ip in PHONES:
            sh("ip", "-n", self.b, "addr", "add", f"{ip}/24", "dev", "vb")
        for ns, ifname in ((self.a, "va"), (self.b, "vb")):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "link", "set", ifname, "up")
            sh("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", ifname)

    def socket_in(self, ns, host):
        box = {}

        def run():
            import ctypes
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            ctypes.CDLL(None).setns(fd, 0x40000000)
            os.close(fd)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            s.bind((host, 0))
            box["s"] = s
        t = threading.Thread(target=run)
        t.start()
        t.join()
        return box["s"]

    def close(self):
        for ns in (self.a, self.b):
            sh("ip", "netns", "del", ns, check=False)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(sender, count, secs, tools):
    pair = Pair()
    env = dict(os.environ, PATH=f"{tools}:/usr/sbin:/usr/bin:/sbin:/bin", XDG_RUNTIME_DIR=tools)
    pin = ["taskset", "-c", "0"] if os.cpu_count() > 1 else []
    proc = subprocess.Popen([*pin, "ip", "netns", "exec", pair.a, sender, "-usb=off", "-port", str(PORT), "-name", "Bench",
                             "-follow-os-volume=false", "-phones", "8"], env=env, stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    lines = []
    threading.Thread(target=lambda: [lines.append(l) for l in proc.stderr], daemon=True).start()
    socks = [pair.socket_in(pair.b, ip) for ip in PHONES[:count]]
    arrivals = [dict() for _ in socks]  # per phone: chunk counter -> arrival (ns)
    try:
        deadline = time.monotonic() + 30
        while sum("streaming (UDP)" in l for l in lines) < count:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("the phones did not all stream:\n" + "".join(lines[-20:]))
            for s in socks:
                s.sendto(b"OCRG\x01" + struct.pack("!H", s.getsockname()[1]), (A_IP, PORT))
            time.sleep(1)
        time.sleep(1)
        for s in socks:  # what came before every phone streamed
            s.setblocking(False)
            try:
                while True:
                    s.recv(65536)
            except BlockingIOError:
                pass
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        end = t0 + secs
        while time.monotonic() < end:
            ready, _, _ = select.select(socks, [], [], 0.5)
            for s in ready:
                k = socks.index(s)
                while True:
                    try:
                        data, anc, _, _ = s.recvmsg(65536, 64)
                    except BlockingIOError:
                        break
                    for level, kind, raw in anc:
                        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                            sec, nsec = struct.unpack("qq", raw[:16])
                            arrivals[k][struct.unpack("<I", data[8:12])[0]] = sec * 10**9 + nsec
        cpu = cpu_seconds(proc.pid) - cpu0
        took = time.monotonic() - t0
    finally:
        proc.kill()
        proc.wait()
        for s in socks:
            s.close()
        pair.close()
    common = set.intersection(*(set(a) for a in arrivals))
    spreads = sorted((max(a[c] for a in arrivals) - min(a[c] for a in arrivals)) / 1000 for c in common)
    lost = max(len(set().union(*(set(a) for a in arrivals))) - len(common), 0)
    return 100 * cpu / took, spreads, len(common), lost


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--secs", type=float, default=60)
    ap.add_argument("--counts", default="1,2,4,8")
    ap.add_argument("sender", nargs="?", default=os.path.join(HERE, "..", "build", "orvalcast-sender"))
    args = ap.parse_args()
    if os.cpu_count() > 1:
        os.sched_setaffinity(0, {1})
    tools = tempfile.mkdtemp(prefix="orval-phones-")
    for name, text in (("parec", PAREC), ("pactl", PACTL)):
        with open(os.path.join(tools, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(tools, name), 0o755)
    print(f"{'phones':>6} {'CPU %':>7} {'packets':>8} {'spread p50 µs':>14} {'p99 µs':>8} {'max µs':>8}")
    base = None
    for count in (int(c) for c in args.counts.split(",")):
        cpu, spreads, packets, lost = run(os.path.abspath(args.sender), count, args.secs, tools)
        base = base or cpu
        p50 = statistics.median(spreads) if spreads else 0
        p99 = spreads[int(len(spreads) * 0.99)] if spreads else 0
        mx = spreads[-1] if spreads else 0
        print(f"{count:>6} {cpu:>7.2f} {packets:>8} {p50:>14.0f} {p99:>8.0f} {mx:>8.0f}"
              f"   ({cpu / base:.2f}x one phone{f', {lost} not at every phone' if lost else ''})", flush=True)


if __name__ == "__main__":
    sys.exit(main())
