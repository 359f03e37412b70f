#!/usr/bin/env bash
# Throughput and CPU cost of the sender's packet path, beside socat doing the bare
# job (read 3840-byte blocks from a pipe, send each one), over UDP and over TCP on
# loopback. Both read the same endless PCM from a fast fake parec that writes as
# fast as the pipe takes it; the sender also scales every payload (-volume 0.5) and
# writes the header (and, over TCP, the length) in front of it.
#
# Usage: bench/throughput.sh [SENDER]
#   SENDER  the built sender, best a Release build (default: build/orvalcast-sender)
#   RUNS=5 SECS=3 WARMUP=0.5   runs per subject, seconds measured per run, and the
#                              seconds each subject runs before it is measured
#
# Throughput is the PCM each subject consumed from its pipe per second (bytes of
# read(), from rchar of /proc/PID/io): every 3840 bytes read are one packet sent, so
# this counts at the sending side, whatever a UDP receiver drops. CPU is the
# subject process's own user and system time (/proc/PID/stat, all its threads),
# without the fake parec's or the receiver's. The subjects run one after the other,
# interleaved: sender, socat, sender, socat, ...
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
SENDER=${1:-$here/../build/orvalcast-sender}
RUNS=${RUNS:-5}
SECS=${SECS:-3}
WARMUP=${WARMUP:-0.5}
CC=${CC:-cc}

[ -x "$SENDER" ] || { echo "no sender at $SENDER (build it, or pass its path)" >&2; exit 2; }
command -v socat >/dev/null || { echo "needs socat" >&2; exit 2; }

tmp=$(mktemp -d /tmp/orval-throughput.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir "$tmp/bin"
"$CC" -O2 -o "$tmp/bin/parec" "$here/fast_parec.c"
"$CC" -O2 -o "$tmp/drain_sink" "$here/drain_sink.c"
mkfifo "$tmp/pcm" "$tmp/drain"
HZ=$(getconf CLK_TCK)

# "rchar cpu-ticks seconds" of a running process.
snap() {
  local rchar stat
  rchar=$(awk '/^rchar:/ { print $2 }' "/proc/$1/io")
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }  # after the command name, which may hold spaces
  read -r -a f <<<"$stat"
  # Fields 14 and 15 of the line (utime, stime) are 12 and 13 after the name.
  echo "$rchar $((f[11] + f[12])) $EPOCHREALTIME"
}

stop_pid() {  # signal pid
  kill "-$1" "$2" 2>/dev/null || true
  wait "$2" 2>/dev/null || true
}

# One measured run: transport (udp|tcp), subject (sender|socat). Appends
# "transport subject MB/s cpu-s/GB" to results.
run_one() {
  local transport=$1 subject=$2 port spid ppid="" dpid a b total
  "$tmp/drain_sink" "$transport" >"$tmp/drain" &
  dpid=$!; pids+=("$dpid")
  exec {dfd}<"$tmp/drain"
  read -r port <&"$dfd"
  local dest
  if [ "$subject" = sender ]; then
    if [ "$transport" = udp ]; then dest=(-addr "127.0.0.1:$port"); else dest=(-tcp-addr "127.0.0.1:$port"); fi
    PATH="$tmp/bin:$PATH" "$SENDER" "${dest[@]}" -volume 0.5 -follow-os-volume=false -device bench.monitor \
      </dev/null 2>"$tmp/sender.log" &
    spid=$!; pids+=("$spid")
  else
    if [ "$transport" = udp ]; then dest="UDP-SENDTO:127.0.0.1:$port"; else dest="TCP:127.0.0.1:$port"; fi
    "$tmp/bin/parec" >"$tmp/pcm" &
    ppid=$!; pids+=("$ppid")
    socat -u -b 3840 STDIN "$dest" <"$tmp/pcm" &
    spid=$!; pids+=("$spid")
  fi
  sleep "$WARMUP"
  if ! a=$(snap "$spid" 2>/dev/null); then
    echo "$subject over $transport ended early:" >&2
    cat "$tmp/sender.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep "$SECS"
  b=$(snap "$spid")
  if [ "$subject" = sender ]; then stop_pid INT "$spid"; else stop_pid TERM "$spid"; stop_pid KILL "$ppid"; fi
  stop_pid TERM "$dpid"
  read -r total <&"$dfd" || total=0
  exec {dfd}<&-
  pids=()
  read -r r0 c0 t0 <<<"$a"
  read -r r1 c1 t1 <<<"$b"
  awk -v tr="$transport" -v su="$subject" -v bytes=$((r1 - r0)) -v ticks=$((c1 - c0)) -v hz="$HZ" \
      -v t0="$t0" -v t1="$t1" -v got="$total" 'BEGIN {
    secs = t1 - t0; cpu = ticks / hz
    mbs = bytes / secs / 1e6
    per_gb = bytes > 0 ? cpu / (bytes / 1e9) : 0
    printf "%s %s %.1f %.3f\n", tr, su, mbs, per_gb >> "'"$tmp/results"'"
    printf "  %-4s %-6s %9.1f MB/s  %6.2f CPU s  %7.3f CPU s/GB  (receiver got %.0f MB in all)\n", \
      tr, su, mbs, cpu, per_gb, got / 1e6
  }'
}

echo "sender: $SENDER"
echo "runs: $RUNS x ${SECS}s each (after ${WARMUP}s warm-up), 3840-byte payloads, loopback"
: >"$tmp/results"
for ((i = 1; i <= RUNS; i++)); do
  echo "run $i"
  for transport in udp tcp; do
    for subject in sender socat; do
      run_one "$transport" "$subject"
    done
  done
done

echo
echo "medians over $RUNS runs:"
for transport in udp tcp; do
  awk -v tr="$transport" '
    $1 == tr { mbs[$2] = mbs[$2] " " $3; gb[$2] = gb[$2] " " $4 }
    function median(list,   a, n, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      s_mbs = median(mbs["sender"]); s_gb = median(gb["sender"])
      o_mbs = median(mbs["socat"]); o_gb = median(gb["socat"])
      printf "  %s: sender %.1f MB/s, %.3f CPU s/GB; socat %.1f MB/s, %.3f CPU s/GB\n", tr, s_mbs, s_gb, o_mbs, o_gb
      ratio = s_gb > 0 ? o_gb / s_gb : 0
      verdict = (ratio >= 3) ? "met" : "NOT met"
      printf "  %s: throughput per CPU second, sender / socat = %.2fx (target >= 3x): %s\n", tr, ratio, verdict
    }' "$tmp/results"
done
