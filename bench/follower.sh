#!/usr/bin/env bash
# What following the desktop's volume slider costs, on a private sound server.
#
# Usage: bench/follower.sh [--pipewire] [SENDER]
#   SENDER      the built sender, best a Release build (default: build/orvalcast-sender)
#   --pipewire  measure against a headless PipeWire (pipewire, pipewire-pulse and
#               wireplumber on a private session bus) instead of PulseAudio
#   SECS=20 MOVES=6 SERVE_SECS=30
#
# It starts the server in a runtime folder of its own, with a null sink as the
# default sink and a 1 kHz tone playing into it, and then measures:
#   1. the sender streaming with -addr to a UDP sink on loopback for SECS seconds,
#      with -follow-os-volume=false and again with it on: the CPU time (user +
#      system) of the sender with every child it started (parec, pactl), and the
#      sound server's CPU time over the same span;
#   2. with the follower on, the time from `pactl set-sink-volume` to the sender's
#      next "OS volume:" line, over MOVES moves (median and max);
#   3. a sender in serve mode, waiting SERVE_SECS seconds for a phone with the
#      follower on and adb on PATH: the child processes it starts, counted by
#      wrapper scripts on PATH that log each start. Serve mode multicasts mDNS, so
#      this part runs in a network namespace of its own with only loopback (root).
#
# Everything it starts is ended by PID on the way out; every wait is bounded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
server=pulseaudio
if [ "${1:-}" = "--pipewire" ]; then
  server=pipewire
  shift
fi
SENDER=$(readlink -f "${1:-$here/../build/orvalcast-sender}")
SECS=${SECS:-20}
MOVES=${MOVES:-6}
SERVE_SECS=${SERVE_SECS:-30}

[ -x "$SENDER" ] || { echo "no sender at $SENDER (build it, or pass its path)" >&2; exit 2; }
need=(pactl parec pacat)
if [ "$server" = pipewire ]; then need+=(pipewire pipewire-pulse wireplumber dbus-daemon pw-cli); else need+=(pulseaudio); fi
for t in "${need[@]}"; do
  command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 2; }
done

tmp=$(mktemp -d /tmp/orval-follower.XXXXXX)
export XDG_RUNTIME_DIR=$tmp/runtime HOME=$tmp/home
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir "$HOME"
unset PULSE_SERVER PULSE_RUNTIME_PATH DBUS_SESSION_BUS_ADDRESS

# shellcheck source=scripts/private-pipewire.sh
. "$here/../scripts/private-pipewire.sh"
# shellcheck source=bench/sound_servers.sh
. "$here/sound_servers.sh"
pids=()          # our own background jobs
server_pids=()   # the sound server's daemons (not our children when daemonized)
cleanup() {
  set +e
  stop_all
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM



"start_$server" "$tmp" orval_bench
# The private bus serves PipeWire alone here: its time counts as the server's.
if [ "$server" = pipewire ]; then server_pids=("$private_bus_pid" "${server_pids[@]}"); fi
pactl set-sink-volume "$sink" 100%
server_version=$(pactl info | sed -n "s/^Server Name: //p; s/^Server Version: /version /p" | paste -sd" ")

# The tone: an endless 1 kHz sine at half of full scale, played into the sink.
mkfifo "$tmp/tone"
"$PY" -c '
import math, struct, sys
second = b"".join(struct.pack("<hh", v, v) for v in
                  (round(16384 * math.sin(2 * math.pi * 1000 * i / 48000)) for i in range(48000)))
try:
    while True:
        sys.stdout.buffer.write(second)
except BrokenPipeError:
    pass
' >"$tmp/tone" &
pids+=($!)
pacat --raw --format=s16le --rate=48000 --channels=2 --device="$sink" <"$tmp/tone" &
pids+=($!)

# The phone: a UDP socket on loopback that reads and drops every packet.
"$PY" -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
s.settimeout(600)
while True:
    s.recv(65536)
' >"$tmp/sink.port" &
pids+=($!)
wait_until 5 test -s "$tmp/sink.port"
port=$(cat "$tmp/sink.port")

server_list=$(IFS=,; echo "${server_pids[*]}")
run() {  # run NAME SECS [runner options] -- sender options
  local name=$1 secs=$2
  shift 2
  timeout $((${secs%.*} + 40)) "$PY" "$here/follower_run.py" --secs "$secs" --log "$tmp/$name.log" \
    --server-pids "$server_list" "$@" >"$tmp/$name.json"
}

echo "server: $server_version; sender: $SENDER" >&2
echo "streaming ${SECS}s with the follower off, then on ..." >&2
run off "$SECS" -- "$SENDER" -addr "127.0.0.1:$port" -follow-os-volume=false
run on "$SECS" -- "$SENDER" -addr "127.0.0.1:$port"
echo "moving the slider $MOVES times ..." >&2
run moves "$((MOVES * 3 + 5))" --moves "$MOVES" --sink "$sink" -- "$SENDER" -addr "127.0.0.1:$port"

# Serve mode, in a network namespace with only loopback. Each tool the sender may
# start is a wrapper on PATH that logs the start, then runs the real tool.
mkdir "$tmp/wrap"
for t in pactl parec adb avahi-publish avahi-browse; do
  real=$(command -v "$t") || continue
  printf '#!/bin/bash\necho "$EPOCHREALTIME %s $*" >>"$ORVAL_STARTS"\nexec %q "$@"\n' "$t" "$real" >"$tmp/wrap/$t"
  chmod +x "$tmp/wrap/$t"
done
adb_real=$(command -v adb || true)

# serve NAME DEVICE: DEVICE=1 first connects the tests' fake Android device (no
# app listening on it) through the real adb; it lives in a namespace of its own,
# joined by a veth pair, so that its side of `adb forward` is not our loopback.
serve() {
  local name=$1 device=$2
  timeout $((SERVE_SECS + 60)) unshare -n bash -s "$name" "$device" >&2 <<EOS
set -u
ip link set lo up
dev=""
if [ "\$2" = 1 ]; then
  unshare -n "$PY" "$here/../tests/lib/orvaltest/adbd.py" 5555 0.0.0.0 2>"$tmp/\$1.adbd.log" &
  dev=\$!
  # The veth's far end goes into the device's namespace: wait until it has one.
  for _ in \$(seq 50); do
    [ "\$(readlink /proc/\$dev/ns/net)" != "\$(readlink /proc/self/ns/net)" ] && break
    sleep 0.1
  done
  ip link add orvb0 type veth peer name orvb1 netns \$dev
  ip addr add 10.79.0.1/24 dev orvb0
  ip link set orvb0 up
  nsenter -t \$dev -n sh -c 'ip link set lo up; ip addr add 10.79.0.2/24 dev orvb1; ip link set orvb1 up'
  "$adb_real" connect 10.79.0.2:5555 >/dev/null 2>&1
  timeout 10 "$adb_real" wait-for-device || echo "the fake device did not come up" >&2
fi
echo \$EPOCHREALTIME >"$tmp/\$1.start"
ORVAL_STARTS="$tmp/\$1.starts" PATH="$tmp/wrap:\$PATH" "$PY" "$here/follower_run.py" --secs "$SERVE_SECS" \
  --log "$tmp/\$1.log" -- "$SENDER" >"$tmp/\$1.json"
# The adb server and the device live in these namespaces: end them with them.
[ -n "$adb_real" ] && "$adb_real" kill-server >/dev/null 2>&1
[ -n "\$dev" ] && kill \$dev && wait \$dev
true
EOS
  touch "$tmp/$name.starts"
  awk -v start="$(cat "$tmp/$name.start")" -v secs="$SERVE_SECS" '
    { n++; by[$2 " " ($3 == "-s" ? $5 : $3)]++; if ($1 > start + 5) late++ }
    END {
      printf "%d in %s s, %d of them after the first 5 s (", n, secs, late + 0
      sep = ""
      for (t in by) { printf "%s%s: %d", sep, t, by[t]; sep = ", " }
      print ")"
    }' "$tmp/$name.starts" >"$tmp/$name.counts"
}

serve_counts=""
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  echo "serve mode, waiting ${SERVE_SECS}s with no device ..." >&2
  serve serve 0
  serve_counts="no device: $(cat "$tmp/serve.counts")"
  if [ -n "$adb_real" ]; then
    echo "serve mode, waiting ${SERVE_SECS}s with the fake device plugged in ..." >&2
    serve serve-dev 1
    serve_counts+="|fake device, no app: $(cat "$tmp/serve-dev.counts")"
  fi
else
  echo "serve mode skipped: needs root and unshare" >&2
fi

"$PY" - "$tmp" "$server_version" "$SECS" "$serve_counts" <<'EOF'
import json, statistics, sys
tmp, server, secs, serve = sys.argv[1:5]
r = {n: json.load(open(f"{tmp}/{n}.json")) for n in ("off", "on", "moves")}
for n, x in r.items():
    if x["ended_early"]:
        print(f"warning: the sender of the '{n}' run ended early (status {x['status']}); see its log", file=sys.stderr)
off, on = r["off"], r["on"]
print(f"Sound server: {server}")
print()
print(f"| {secs} s streaming to 127.0.0.1 | follower off | follower on |")
print("|---|---|---|")
ratio = f" ({on['sender_cpu'] / off['sender_cpu']:.1f}x)" if off["sender_cpu"] else ""
print(f"| CPU of the sender with its children | {off['sender_cpu']:.2f} s | {on['sender_cpu']:.2f} s{ratio} |")
print(f"| CPU of the sound server | {off['server_cpu']:.2f} s | {on['server_cpu']:.2f} s |")
lat = r["moves"]["latencies_ms"]
missed = r["moves"]["missed"]
if lat:
    text = f"median {statistics.median(lat):.0f} ms, max {max(lat):.0f} ms over {len(lat)} moves"
else:
    text = "no line"
if missed:
    text += f" ({missed} of {len(lat) + missed} moves gave no line within 3 s)"
print(f"| slider moved -> \"OS volume:\" line | - | {text} |")
if serve:
    print()
    print("Serve mode, follower on, adb on PATH: child processes the sender started")
    for row in serve.split("|"):
        print(f"- {row}")
EOF
