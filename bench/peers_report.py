"""The figures of bench/peers.sh from its receivers' records: METRIC lines, a table
per sound server, the stall test, and the plot of each click's arrival per sender.

Usage: peers_report.py --hz HZ --secs S --solo-secs S --stall-after S OUT SERVER...
"""

import argparse
import bisect
import os
import subprocess
import sys

RATE = 48000
CLICK_PERIOD = 0.5
CODES = 20
NAMES = {
    "ours": "orvalcast-sender",
    "ours-240": "orvalcast-sender -frames 240",
    "rtp": "module-rtp-send (RTP/L16)",
    "socat": "parec | socat",
    "snapserver": "snapserver (via snapclient)",
}


def read_rec(path):
    packets, clicks, stall = [], [], None
    if not os.path.exists(path):
        return packets, clicks, stall
    with open(path) as f:
        for line in f:
            p = line.split()
            if p[0] == "p":
                packets.append((int(p[1]), int(p[2]), int(p[3])))
            elif p[0] == "c":
                clicks.append((int(p[1]), int(p[2]), int(p[3])))
            elif p[0] == "s":
                stall = (int(p[1]), int(p[2]))
    return packets, clicks, stall


def pct(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    i = min(len(v) - 1, max(0, round(q / 100 * (len(v) - 1))))
    return v[i]


def code_of(peak):
    return min(CODES - 1, max(0, round((peak - 4000) / 1400)))


def number_clicks(by_sender):
    """Gives every click its number in the track: its height tells it apart within
    20 clicks, its time does the rest."""
    first = min((c for cl in by_sender.values() for c in cl), default=None)
    if first is None:
        return {s: {} for s in by_sender}
    t0, c0 = first[0], code_of(first[2])
    out = {}
    for s, cl in by_sender.items():
        m = {}
        for t, frame, peak in cl:
            code = code_of(peak)
            guess = c0 + (t - t0) / 1e9 / CLICK_PERIOD
            n = code + CODES * round((guess - code) / CODES)
            m.setdefault(n, (t, frame))
        out[s] = m
    return out


def gaps_ms(packets, skip_s=2.0):
    if not packets:
        return []
    start = packets[0][0] + skip_s * 1e9
    arr = [p[0] for p in packets if p[0] >= start]
    return [(b - a) / 1e6 for a, b in zip(arr, arr[1:])]


def loss(packets, kind):
    """(lost, expected) packets for a sequence, or (missing frames, expected frames)."""
    if len(packets) < 2:
        return 0, 0
    if kind in ("ours", "ours-240", "rtp"):
        wrap = 1 << 16 if kind == "rtp" else 1 << 32
        seen, prev, base = set(), None, 0
        for _, seq, _ in packets:
            if prev is not None and seq < prev and prev - seq > wrap // 2:
                base += wrap
            prev = seq
            seen.add(base + seq)
        expected = max(seen) - min(seen) + 1
        return expected - len(seen), expected
    frames = sum(p[2] for p in packets[1:])
    expected = round((packets[-1][0] - packets[0][0]) / 1e9 * RATE)
    return max(0, expected - frames), expected


def playout(packets):
    """When a player that plays every sample in order, as soon as it has it, starts
    each packet: (first frame of the packet, its start time in ns), in order."""
    out, at, frame = [], None, 0
    for arrival, _, frames in packets:
        start = arrival if at is None else max(arrival, at)
        out.append((frame, start))
        at = start + frames * 1e9 / RATE
        frame += frames
    return out


def play_time(play, frame):
    i = bisect.bisect_right([p[0] for p in play], frame) - 1
    if i < 0:
        return None
    f0, start = play[i]
    return start + (frame - f0) * 1e9 / RATE


def server_report(out, server, args):
    rec = os.path.join(out, "records", server)
    senders = open(os.path.join(rec, "senders")).read().split()
    version = open(os.path.join(rec, "version")).read().strip()
    cpu = {}
    for line in open(os.path.join(rec, "own.cpu")):
        s, t = line.split()
        cpu[s] = int(t) / args.hz / args.secs * 3600
    server_cpu = {}
    for line in open(os.path.join(rec, "server.cpu")):
        s, t = line.split()
        server_cpu[s] = int(t) / args.hz / args.solo_secs * 3600
    base = server_cpu.pop("baseline", 0.0)

    data = {s: read_rec(os.path.join(rec, f"{s}.rec")) for s in senders}
    numbered = number_clicks({s: d[1] for s, d in data.items()})
    earliest = {}
    for s, m in numbered.items():
        for n, (t, _) in m.items():
            earliest[n] = min(earliest.get(n, t), t)
    # Only clicks every sender got count: the first and the last may fall outside a run.
    common = set(earliest)
    for m in numbered.values():
        if m:
            common &= set(m)

    rows, metrics, series = [], [], {}
    for s in senders:
        packets, _, _ = data[s]
        lat = [(numbered[s][n][0] - earliest[n]) / 1e6 for n in sorted(common) if n in numbered[s]]
        series[s] = [((earliest[n] - min(earliest.values())) / 1e9, (numbered[s][n][0] - earliest[n]) / 1e6)
                     for n in sorted(common) if n in numbered[s]]
        g = gaps_ms(packets)
        frames = sorted(p[2] for p in packets)
        dur = frames[len(frames) // 2] / RATE * 1000 if frames else float("nan")
        lost, expected = loss(packets, s)
        extra = server_cpu.get(s, float("nan")) - base
        r = {
            "cpu": cpu.get(s, float("nan")), "server": extra, "dur": dur,
            "p50": pct(lat, 50), "p99": pct(lat, 99), "clicks": len(lat),
            "g50": pct(g, 50), "g99": pct(g, 99), "gmax": max(g) if g else float("nan"),
            "lost": lost, "expected": expected,
        }
        rows.append((s, r))
        key = f"peers.{server}.{s}"
        metrics += [
            f"METRIC {key}.cpu_s_per_hour {r['cpu']:.1f}",
            f"METRIC {key}.server_extra_cpu_s_per_hour {r['server']:.1f}",
            f"METRIC {key}.click_latency_p50_ms {r['p50']:.2f}",
            f"METRIC {key}.click_latency_p99_ms {r['p99']:.2f}",
            f"METRIC {key}.packet_ms {r['dur']:.2f}",
            f"METRIC {key}.gap_p50_ms {r['g50']:.2f}",
            f"METRIC {key}.gap_p99_ms {r['g99']:.2f}",
            f"METRIC {key}.gap_max_ms {r['gmax']:.2f}",
            f"METRIC {key}.loss_ratio {lost / expected if expected else 0:.5f}",
        ]
    print("\n".join(metrics))
    print()
    print(f"{server} ({version}): {args.secs} s all at once, {len(common)} clicks; "
          f"server CPU {args.solo_secs} s per sender alone (baseline {base:.1f} s/h)")
    print()
    print("| sender | packet | CPU s/h: own | CPU s/h: server extra | click p50 | click p99 "
          "| gap p50 / p99 / max | loss |")
    print("|---|---:|---:|---:|---:|---:|---|---:|")
    for s, r in rows:
        kind = "packets" if s in ("ours", "ours-240", "rtp") else "frames"
        lost = f"{r['lost']} / {r['expected']} {kind}" if r["expected"] else "-"
        name = NAMES.get(s, s).replace("|", "\\|")  # a cell of a Markdown table
        print(f"| {name} | {r['dur']:.1f} ms | {r['cpu']:.1f} | {r['server']:.1f} "
              f"| {r['p50']:.1f} ms | {r['p99']:.1f} ms "
              f"| {r['g50']:.1f} / {r['g99']:.1f} / {r['gmax']:.1f} ms | {lost} |")
    print()
    return series


def stall_figures(rec, phone, args):
    ref_p, ref_c, _ = read_rec(os.path.join(rec, "ref.rec"))
    st_p, st_c, stall = read_rec(os.path.join(rec, f"{phone}.rec"))
    if not stall or not ref_c or not st_c:
        return None
    numbered = number_clicks({"ref": ref_c, "stall": st_c})
    ref_play, st_play = playout(ref_p), playout(st_p)
    resume = stall[1]
    lag, arrival_lag = [], []
    for n, (t, frame) in sorted(numbered["stall"].items()):
        if n not in numbered["ref"]:
            continue
        rt, rframe = numbered["ref"][n]
        a, b = play_time(st_play, frame), play_time(ref_play, rframe)
        if a is None or b is None:
            continue
        lag.append(((rt - resume) / 1e9, (a - b) / 1e6))
        arrival_lag.append(((rt - resume) / 1e9, (t - rt) / 1e6))

    def at(series, secs):
        after = [x for x in series if x[0] >= secs]
        return after[0][1] if after else float("nan")

    dropped = ""
    for line in open(os.path.join(rec, f"{phone}.log"), errors="replace"):
        if "dropped" in line:
            dropped = line.strip()
    return {
        "stall": (stall[1] - stall[0]) / 1e9,
        "before": pct([v for t, v in lag if t < -2.5], 50), "after_5s": at(lag, 5),
        "after_late": at(lag, args.stall_after), "arrival_after_5s": at(arrival_lag, 5), "dropped": dropped,
    }


def stall_report(out, server, args):
    rec = os.path.join(out, "records", server)
    phones = {"stall": "default receive buffer", "stall-small": "16 KiB receive buffer"}
    rows = []
    for phone, what in phones.items():
        f = stall_figures(rec, phone, args)
        if f is None:
            print(f"stall test ({what}): no result (records missing; see {rec}/{phone}.log)")
            continue
        key = f"peers.{phone}"
        print(f"METRIC {key}.before_ms {f['before']:.1f}")
        print(f"METRIC {key}.after_5s_ms {f['after_5s']:.1f}")
        print(f"METRIC {key}.after_{args.stall_after}s_ms {f['after_late']:.1f}")
        print(f"METRIC {key}.arrival_after_5s_ms {f['arrival_after_5s']:.1f}")
        rows.append((what, f))
    if not rows:
        return
    print()
    print(f"Stall over TCP ({server}): the phone stops reading for {rows[0][1]['stall']:.1f} s. How late a player "
          "that plays every sample in order is, against the UDP reference:")
    print()
    print(f"| phone | before the stall | 5 s after | {args.stall_after} s after | arrival, 5 s after |")
    print("|---|---:|---:|---:|---:|")
    for what, f in rows:
        print(f"| {what} | {f['before']:.0f} ms | {f['after_5s']:.0f} ms | {f['after_late']:.0f} ms "
              f"| {f['arrival_after_5s']:.0f} ms |")
    for what, f in rows:
        if f["dropped"]:
            print(f"\n{what}, the sender's last progress line: {f['dropped']}")
    print()


def plot(out, server, series):
    names = [s for s in series if series[s]]
    if not names:
        return
    for s in names:
        with open(os.path.join(out, f"clicks-{s}.dat"), "w") as f:
            for t, v in series[s]:
                f.write(f"{t:.3f} {v:.3f}\n")
    near = [v for s in names if s != "snapserver" for _, v in series[s]]
    top = max(10.0, pct(near, 99.5) * 1.3) if near else 100
    lines = ", ".join(f"'{out}/clicks-{s}.dat' using 1:2 with linespoints pt 7 ps 0.4 title '{NAMES.get(s, s)}'"
                      for s in names)
    script = f"""
set terminal pngcairo size 1000,700 font 'sans,10'
set output '{out}/peers.png'
set multiplot layout 2,1 title 'Click arrival per sender against the earliest ({server}, loopback)'
set key outside right
set grid
set ylabel 'ms after the earliest'
plot {lines}
set xlabel 's into the run'
set yrange [0:{top:.1f}]
set ylabel 'ms (close up)'
plot {lines}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"plot: {out}/peers.png")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hz", type=int, required=True)
    ap.add_argument("--secs", type=float, required=True)
    ap.add_argument("--solo-secs", type=float, required=True)
    ap.add_argument("--stall-after", type=int, required=True)
    ap.add_argument("out")
    ap.add_argument("servers", nargs="+")
    args = ap.parse_args()
    first = None
    for server in args.servers:
        series = server_report(args.out, server, args)
        if first is None:
            first = (server, series)
            stall_report(args.out, server, args)
    plot(args.out, *first)


if __name__ == "__main__":
    sys.exit(main())
