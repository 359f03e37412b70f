#!/usr/bin/python3
"""How soon a WiFi stream ends after the phone walks out of range.

    bench/departures.py [--trials N] [--min 40] [--max 120] [--mode answering|firewalled|both]
                        [--real-capture] [SENDER]

Serves in one private network namespace, the phone (a UDP socket that registers
every second, as the app does) in another, joined by a veth pair. Each trial
streams for a random 40-120 s, then the phone's namespace drops every frame that
comes in (an nft netdev ingress chain, policy drop: its link and address stay, as
for a phone out of range), and the time from there to the sender's "phone
unreachable" line is taken on the monotonic clock. Then the phone comes back and
the next trial begins. Mode "answering": the phone answers the presence probes (a
closed port resets); "firewalled": it drops TCP and ICMP and answers only ARP, so
only the kernel's address resolution can tell. Before the trials, the round trip
of each kind of probe (TCP reset, ICMP echo) is measured 50 times.

With --real-capture the sender captures through the parec and pactl on PATH, from
the sound server that XDG_RUNTIME_DIR leads to (PulseAudio or PipeWire, started by
the caller), instead of a fake capture.

Needs root, ip and nft; takes about 85 s per answering trial and about 110 s per
firewalled one. Not part of the test suite. Prints median and maximum per mode.
"""

import argparse
import os
import random
import re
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
PORT = 47190
A_IP, B_IP = "10.79.0.1", "10.79.0.2"

PAREC = """#!/usr/bin/python3
import sys, time
chunk = bytes(3840)
t = time.monotonic()
out = sys.stdout.buffer
while True:
    out.write(chunk); out.flush()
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
    def __init__(self, tag):
        self.a, self.b = f"dep-{os.getpid()}-{tag}-a", f"dep-{os.getpid()}-{tag}-b"
        for ns in (self.a, self.b):
            sh("ip", "netns", "add", ns)
            sh("ip", "netns", "exec", ns, "sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6")
        sh("ip", "link", "add", "va", "netns", self.a, "type", "veth", "peer", "name", "vb", "netns", self.b)
        for ns, ifname, ip in ((self.a, "va", A_IP), (self.b, "vb", B_IP)):
            sh("ip", "-n", ns, "addr", "add", f"{ip}/24", "dev", ifname)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "link", "set", ifname, "up")
            sh("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", ifname)

    def in_b(self, *argv):
        return sh("ip", "netns", "exec", self.b, *argv)

    def socket_in(self, ns, family, kind, proto=0):
        box = {}

        def run():
            import ctypes
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            ctypes.CDLL(None).setns(fd, 0x40000000)
            os.close(fd)
            box["s"] = socket.socket(family, kind, proto)
        t = threading.Thread(target=run)
        t.start()
        t.join()
        return box["s"]

    def close(self):
        for ns in (self.a, self.b):
            for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
                try:
                    os.kill(int(pid), 9)
                except (ProcessLookupError, ValueError):
                    pass
            sh("ip", "netns", "del", ns, check=False)


def probe_rtts(pair, rounds=50):
    """Round trips of a TCP reset and an ICMP echo from a to b, in ms."""
    sh("ip", "netns", "exec", pair.a, "sh", "-c", "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range")
    tcp, icmp = [], []
    for i in range(rounds):
        s = pair.socket_in(pair.a, socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        t = time.monotonic()
        try:
            s.connect((B_IP, 9))
        except (BlockingIOError, ConnectionRefusedError):
            pass
        select.select([], [s], [], 2)
        tcp.append((time.monotonic() - t) * 1000)
        s.close()
        p = pair.socket_in(pair.a, socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
        t = time.monotonic()
        p.sendto(struct.pack("!BBHHH", 8, 0, 0, 0, i), (B_IP, 0))
        select.select([p], [], [], 2)
        icmp.append((time.monotonic() - t) * 1000)
        p.close()
        time.sleep(0.02)
    return tcp, icmp


def run_mode(sender, mode, trials, lo, hi, tag, real_capture=False):
    pair = Pair(tag)
    if real_capture:
        env = dict(os.environ)
    else:
        tmp = tempfile.mkdtemp(prefix="orval-dep-")
        for name, text in (("parec", PAREC), ("pactl", PACTL)):
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(tmp, name), 0o755)
        env = dict(os.environ, PATH=f"{tmp}:/usr/sbin:/usr/bin:/sbin:/bin", XDG_RUNTIME_DIR=tmp)
    proc = subprocess.Popen(["ip", "netns", "exec", pair.a, sender, "-usb=off", "-port", str(PORT), "-name", "Bench",
                             "-follow-os-volume=false"], env=env, stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    lines = []

    def read():
        for line in proc.stderr:
            lines.append((time.monotonic(), line.rstrip("\n")))
    threading.Thread(target=read, daemon=True).start()
    results = []
    try:
        if mode == "answering":
            print(f"[{mode}] probe round trips (ms) ...", file=sys.stderr)
            tcp, icmp = probe_rtts(pair)
            print(f"[{mode}] TCP reset: median {statistics.median(tcp):.3f} max {max(tcp):.3f}; "
                  f"ICMP echo: median {statistics.median(icmp):.3f} max {max(icmp):.3f}", flush=True)
        if mode == "firewalled":
            pair.in_b("nft", "add", "table", "inet", "fw")
            pair.in_b("nft", "add", "chain", "inet", "fw", "in", "{ type filter hook input priority 0; policy accept; }")
            pair.in_b("nft", "add", "rule", "inet", "fw", "in", "meta", "l4proto", "{ tcp, icmp }", "drop")
        phone = pair.socket_in(pair.b, socket.AF_INET, socket.SOCK_DGRAM)
        phone.bind((B_IP, 0))
        reg = b"OCRG\x01" + struct.pack("!H", phone.getsockname()[1])
        for n in range(trials):
            start = len(lines)
            deadline = time.monotonic() + 60
            while not any("streaming (UDP)" in l for _, l in lines[start:]):
                if time.monotonic() > deadline:
                    raise RuntimeError("no stream:\n" + "\n".join(l for _, l in lines[-20:]))
                phone.sendto(reg, (A_IP, PORT))
                time.sleep(1)
            listen = random.uniform(lo, hi)
            time.sleep(listen)
            mark = len(lines)
            pair.in_b("nft", "add", "table", "netdev", "gone")
            pair.in_b("nft", "add", "chain", "netdev", "gone", "in",
                      "{ type filter hook ingress device vb priority 0; policy drop; }")
            left = time.monotonic()
            deadline = left + 120
            took = None
            while took is None and time.monotonic() < deadline:
                for t, l in lines[mark:]:
                    if "phone unreachable" in l:
                        took = t - left
                        why = l.split("phone unreachable: ", 1)[1]
                time.sleep(0.05)
            pair.in_b("nft", "delete", "table", "netdev", "gone")
            if took is None:
                raise RuntimeError("no departure within 120 s")
            results.append(took)
            print(f"[{mode}] trial {n + 1}: away after {listen:.0f} s, noticed in {took:.2f} s ({why})", flush=True)
            while not any("re-armed" in l for _, l in lines[mark:]):
                time.sleep(0.1)
            # Through the previous phone's claim window, as a phone that comes back.
            time.sleep(1)
    finally:
        proc.kill()
        proc.wait()
        pair.close()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=20)
    ap.add_argument("--min", type=float, default=40)
    ap.add_argument("--max", type=float, default=120)
    ap.add_argument("--mode", default="both", choices=("answering", "firewalled", "both"))
    ap.add_argument("--real-capture", action="store_true",
                    help="capture from the sound server of this environment, not a fake parec")
    ap.add_argument("sender", nargs="?", default=os.path.join(HERE, "..", "build", "orvalcast-sender"))
    args = ap.parse_args()
    modes = ("answering", "firewalled") if args.mode == "both" else (args.mode,)
    out = {}

    def one(mode, tag):
        out[mode] = run_mode(os.path.abspath(args.sender), mode, args.trials, args.min, args.max, tag,
                             args.real_capture)
    threads = [threading.Thread(target=one, args=(m, i)) for i, m in enumerate(modes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for mode in modes:
        r = out.get(mode)
        if r:
            print(f"{mode}: {len(r)} departures, median {statistics.median(r):.2f} s, "
                  f"min {min(r):.2f} s, max {max(r):.2f} s")


if __name__ == "__main__":
    main()
