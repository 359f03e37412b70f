"""Peers for a register flood, each run as a script inside a test's namespace.

``flood.py forge CONTROL_IP PORT FIRST_SRC COUNT RATE SECONDS``: registers forged
from COUNT on-link addresses from FIRST_SRC on (IP_TRANSPARENT sockets: the host
does not have them and never answers for them), RATE a second in turn, for SECONDS.
It prints "ready", then "<monotonic time> <datagrams sent>" about every 0.2 s, and
ends by itself.

``flood.py late-phone IFNAME IP DELAY_MS``: the answers of a phone that is there but
slow: address requests for IP, TCP SYNs to port 9 and echo requests are answered
from userspace DELAY_MS late. The kernel's own answers must be switched off by the
test (arp_ignore, and an nft input chain dropping the SYNs and echo requests). It
prints "ready" and runs until killed.
"""

import heapq
import select
import socket
import struct
import sys
import time

IP_TRANSPARENT = 19
ETH_P_ALL = 0x0003
ETH_P_ARP = 0x0806
ETH_P_IP = 0x0800
PACKET_OUTGOING = 4
REGISTER = b"OCRG" + bytes([1]) + struct.pack(">H", 50000)


def addresses(first, count):
    base = struct.unpack(">I", socket.inet_aton(first))[0]
    return [socket.inet_ntoa(struct.pack(">I", base + i)) for i in range(count)]


def forge(control_ip, port, first, count, rate, seconds):
    socks = []
    for src in addresses(first, count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
        s.setblocking(False)
        s.bind((src, 0))
        socks.append(s)
    to = (control_ip, port)
    out = sys.stdout
    out.write("ready\n")
    out.flush()
    start = time.monotonic()
    end = start + seconds
    sent = 0
    told = start
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start) * rate)
        while sent < due:
            try:
                socks[sent % count].sendto(REGISTER, to)
            except BlockingIOError:
                break  # the link is full: what is not sent is not counted
            sent += 1
        if now - told >= 0.2:
            out.write(f"{now:.6f} {sent}\n")
            out.flush()
            told = now
        select.select([], [], [], 0.002)
    out.write(f"{time.monotonic():.6f} {sent}\n")
    out.flush()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4(src, dst, proto, payload):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0x4000, 64, proto, 0, src, dst)
    head = head[:10] + struct.pack("!H", checksum(head)) + head[12:]
    return head + payload


def answer(frame, mac, ip):
    """The frame a present phone sends back to frame, or None."""
    if len(frame) < 14:
        return None
    src_mac, kind = frame[6:12], struct.unpack("!H", frame[12:14])[0]
    body = frame[14:]
    if kind == ETH_P_ARP and len(body) >= 28:
        op = struct.unpack("!H", body[6:8])[0]
        sha, spa, tpa = body[8:14], body[14:18], body[24:28]
        if op != 1 or tpa != ip:
            return None
        arp = struct.pack("!HHBBH", 1, ETH_P_IP, 6, 4, 2) + mac + ip + sha + spa
        return src_mac + mac + struct.pack("!H", ETH_P_ARP) + arp
    if kind != ETH_P_IP or len(body) < 20 or body[16:20] != ip:
        return None
    ihl = (body[0] & 0x0F) * 4
    proto, src = body[9], body[12:16]
    l4 = body[ihl:struct.unpack("!H", body[2:4])[0]]
    if proto == socket.IPPROTO_TCP and len(l4) >= 20:
        sport, dport, seq = struct.unpack("!HHI", l4[:8])
        flags = l4[13]
        if dport != 9 or flags & 0x12 != 0x02:  # a SYN, not a SYN-ACK
            return None
        tcp = struct.pack("!HHIIBBHHH", dport, sport, 0, (seq + 1) & 0xFFFFFFFF, 5 << 4, 0x14, 0, 0, 0)
        pseudo = ip + src + struct.pack("!BBH", 0, socket.IPPROTO_TCP, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
        return src_mac + mac + struct.pack("!H", ETH_P_IP) + ipv4(ip, src, socket.IPPROTO_TCP, tcp)
    if proto == socket.IPPROTO_ICMP and len(l4) >= 8 and l4[0] == 8:
        icmp = b"\0\0\0\0" + l4[4:]
        icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
        return src_mac + mac + struct.pack("!H", ETH_P_IP) + ipv4(ip, src, socket.IPPROTO_ICMP, icmp)
    return None


def late_phone(ifname, ip_text, delay):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((ifname, ETH_P_ALL))
    mac = s.getsockname()[4]
    ip = socket.inet_aton(ip_text)
    out = sys.stdout
    out.write("ready\n")
    out.flush()
    due = []  # (time, n, frame)
    n = 0
    while True:
        timeout = max(0.0, due[0][0] - time.monotonic()) if due else None
        r, _, _ = select.select([s], [], [], timeout)
        if r:
            frame, where = s.recvfrom(65535)
            if where[2] != PACKET_OUTGOING:
                reply = answer(frame, mac, ip)
                if reply:
                    n += 1
                    heapq.heappush(due, (time.monotonic() + delay, n, reply))
        while due and due[0][0] <= time.monotonic():
            s.send(heapq.heappop(due)[2])


if __name__ == "__main__":
    if len(sys.argv) == 8 and sys.argv[1] == "forge":
        forge(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7]))
    elif len(sys.argv) == 5 and sys.argv[1] == "late-phone":
        late_phone(sys.argv[2], sys.argv[3], int(sys.argv[4]) / 1000)
    else:
        sys.exit(__doc__)
