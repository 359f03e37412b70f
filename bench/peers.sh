#!/usr/bin/env bash
# The sender beside what a user would pick instead, on one click track, all at once:
# CPU per hour of audio, click latency, smoothness and loss; then what a stalled
# USB phone costs in latency.
#
# Usage: bench/peers.sh [SENDER]
#   SENDER  the built sender, best a Release build (default: build/orvalcast-sender)
#   SECS=60          seconds all senders stream together (latency, jitter, loss, own CPU)
#   SOLO_SECS=20     seconds each sender streams alone, for the sound server's extra CPU
#   STALL_AFTER=30   seconds the stall test goes on after the phone reads again
#   SERVERS="pipewire pulseaudio"   the sound servers to run on, each on its own
#   OUT=./peers-results             where the table, the records and the plot go
#   SENDERS="ours ours-240 rtp socat snapserver"   the senders (snapserver when installed)
#
# Everything runs in a network namespace of its own with only loopback, on a
# private sound server in a runtime folder of its own. A click track plays into its
# default sink: a 10 ms 1 kHz burst every 500 ms, silence between; the burst's
# height tells the clicks apart (20 heights, so 10 s go by before one repeats).
# Each sender captures the sink's monitor and sends over loopback to its own
# receiver (bench/peer_recv.cpp), which stamps every packet's arrival and finds
# each click's first loud sample:
#   ours        orvalcast-sender -addr (default options: 960 frames, the follower on)
#   ours-240    the same with -frames 240
#   rtp         the sound server's RTP sender, module-rtp-send loaded through pactl,
#               RTP/L16 to 127.0.0.1
#   socat       parec (our arguments) | socat, one datagram per 3840-byte read
#   snapserver  Snapcast's server fed by the same parec through a pipe; its latency
#               is taken through snapclient --player file, so it includes the
#               client's play-out buffer (stream.buffer, 1000 ms by default)
# Figures per sender:
#   CPU h       CPU seconds per hour of audio: the sender with every child it
#               started (from /proc), over the SECS run; "server" is the sound
#               server's extra CPU when this sender streams alone, against a run
#               with no sender
#   click       each click's arrival (the packet holding its first loud sample)
#               against the earliest sender's arrival of the same click: p50, p99
#   gap         time between packet arrivals (p50, p99, max) beside the sender's
#               packet duration
#   loss        packets missing from the sequence (RTP's and ours); for bare PCM,
#               the audio missing against the time it ran
# The stall test streams over TCP as the USB path does (-tcp-addr) and, beside it,
# over UDP as a live reference; the TCP receiver stops reading for 2 s, then reads
# again. A phone plays what it gets in order, so the audio it got during and after
# the stall plays late by whatever it got late: the figure is how far behind the
# reference a player that plays every sample in order is, 5 s and STALL_AFTER s
# after the stall.
#
# It prints METRIC lines and a table, and writes OUT/peers.png: each click's arrival
# per sender. Everything it starts is ended by PID; the whole run is bounded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
SENDER=$(readlink -f "${1:-$here/../build/orvalcast-sender}")
SECS=${SECS:-60}
SOLO_SECS=${SOLO_SECS:-20}
STALL_AFTER=${STALL_AFTER:-30}
SERVERS=${SERVERS:-pipewire pulseaudio}
OUT=$(mkdir -p "${OUT:-peers-results}" && cd "${OUT:-peers-results}" && pwd)
CXX=${CXX:-c++}

[ -x "$SENDER" ] || { echo "no sender at $SENDER (build it, or pass its path)" >&2; exit 2; }
for t in pactl parec pacat socat ip unshare gnuplot "$CXX"; do
  command -v "$t" >/dev/null || { echo "needs $t (scripts/install-deps.sh test)" >&2; exit 2; }
done

# The whole bench lives in a network namespace of its own, and in a bounded time.
if [ -z "${ORVAL_PEERS_NETNS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root, for a network namespace of its own" >&2; exit 2; }
  n_servers=$(wc -w <<<"$SERVERS")
  limit=$(( n_servers * (SECS + 8 * (SOLO_SECS + 8) + 60) + STALL_AFTER + 120 ))
  export ORVAL_PEERS_NETNS=1 SECS SOLO_SECS STALL_AFTER SERVERS OUT CXX SENDERS
  exec timeout --kill-after=20 "$limit" unshare -n bash "$0" "$SENDER"
fi
ip link set lo up
# The RTP senders announce their streams (SAP) to a multicast group: on loopback too.
ip route add 224.0.0.0/4 dev lo

tmp=$(mktemp -d /tmp/orval-peers.XXXXXX)
# shellcheck source=scripts/private-pipewire.sh
. "$here/../scripts/private-pipewire.sh"
# shellcheck source=bench/sound_servers.sh
. "$here/sound_servers.sh"
pids=()          # our own background jobs
server_pids=()   # the sound server's daemons
cleanup() {
  set +e
  stop_all
}
trap 'cleanup; rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$CXX" -std=c++20 -O2 -o "$tmp/peer_recv" "$here/peer_recv.cpp"
HZ=$(getconf CLK_TCK)

# CPU ticks (user + system) of the processes given and of all their descendants.
ticks() {
  local total=0 p stat f kids
  local todo=("$@")
  while [ "${#todo[@]}" -gt 0 ]; do
    p=${todo[0]}
    todo=("${todo[@]:1}")
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    read -r -a f <<<"$stat"
    total=$((total + f[11] + f[12]))
    kids=$(cat /proc/"$p"/task/*/children 2>/dev/null || true)
    # shellcheck disable=SC2206
    [ -n "$kids" ] && todo+=($kids)
  done
  echo "$total"
}


# The click track, endless, into the default sink.
start_clicks() {
  mkfifo "$run/clicks"
  "$PY" -c '
import math, struct, sys
period, burst = 24000, 480
out = bytearray()
for k in range(20):
    a = 4000 + 1400 * k
    for i in range(burst):
        v = round(a * math.cos(2 * math.pi * 1000 * i / 48000))
        out += struct.pack("<hh", v, v)
    out += bytes(4 * (period - burst))
try:
    while True:
        sys.stdout.buffer.write(out)
except BrokenPipeError:
    pass
' >"$run/clicks" &
  pids+=($!)
  pacat --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 --device="$sink" <"$run/clicks" &
  pids+=($!)
}

PAREC=(parec --format=s16le --rate=48000 --channels=2 --latency-msec=20)
rtp_module=""

# recv NAME MODE [options]: starts a receiver, sets port.
recv() {
  local name=$1 mode=$2
  shift 2
  rm -f "$run/$name.port"
  "$tmp/peer_recv" "$mode" "$run/$name.rec" --secs $((SECS + SOLO_SECS + STALL_AFTER + 60)) "$@" >"$run/$name.port" &
  pids+=($!)
  wait_until 5 test -s "$run/$name.port"
  port=$(head -1 "$run/$name.port")
}

declare -A own_pids
# start_sender NAME: starts it with its receiver; own_pids[NAME] lists what its CPU
# counts (with descendants).
start_sender() {
  local name=$1 p1 p2
  case $name in
    ours|ours-240)
      local frames=960
      [ "$name" = ours-240 ] && frames=240
      recv "$name" ours
      "$SENDER" -addr "127.0.0.1:$port" -device "$sink.monitor" -frames "$frames" </dev/null 2>"$run/$name.log" &
      p1=$!; pids+=("$p1"); own_pids[$name]=$p1
      ;;
    rtp)
      recv "$name" rtp --port 46000
      local args=(source="$sink.monitor" destination_ip=127.0.0.1 port=46000)
      # PulseAudio takes the format; PipeWire's pulse layer takes what it knows.
      rtp_module=$(pactl load-module module-rtp-send "${args[@]}" format=s16be rate=48000 channels=2 2>/dev/null) ||
        rtp_module=$(pactl load-module module-rtp-send "${args[@]}")
      own_pids[$name]=""
      ;;
    socat)
      recv "$name" raw
      mkfifo "$run/socat.pcm"
      "${PAREC[@]}" --device="$sink.monitor" >"$run/socat.pcm" 2>/dev/null &
      p1=$!; pids+=("$p1")
      socat -u -b 3840 STDIN "UDP-SENDTO:127.0.0.1:$port" <"$run/socat.pcm" &
      p2=$!; pids+=("$p2"); own_pids[$name]="$p1 $p2"
      ;;
    snapserver)
      mkfifo "$run/snap.pcm" "$run/snap.out"
      mkdir -p "$run/snapdata"
      : >"$run/snap.conf"
      local sport=1704
      snapserver -c "$run/snap.conf" --server.datadir="$run/snapdata" --http.enabled=false --tcp.enabled=false \
        --stream.bind_to_address=127.0.0.1 --stream.port=$sport --logging.sink=null \
        --stream.source="pipe://$run/snap.pcm?name=default&mode=read&sampleformat=48000:16:2" </dev/null \
        >"$run/snapserver.log" 2>&1 &
      p1=$!; pids+=("$p1")
      "${PAREC[@]}" --device="$sink.monitor" >"$run/snap.pcm" 2>/dev/null &
      p2=$!; pids+=("$p2"); own_pids[$name]="$p1 $p2"
      wait_until 10 sh -c "ss -ltn | grep -q 127.0.0.1:$sport"
      "$tmp/peer_recv" pipe "$run/$name.rec" --secs $((SECS + SOLO_SECS + 60)) <"$run/snap.out" >/dev/null &
      pids+=($!)
      snapclient -h 127.0.0.1 -p $sport --hostID orval-peers --player file:filename=stdout --logsink=null \
        </dev/null >"$run/snap.out" 2>"$run/snapclient.log" &
      pids+=($!)
      ;;
  esac
}

# stop_senders: ends the senders and the receivers (the click track and the server stay).
stop_senders() {
  local p keep=()
  [ -n "$rtp_module" ] && { pactl unload-module "$rtp_module" || true; rtp_module=""; }
  for p in "${pids[@]}"; do
    if [ "$p" = "$clicks_pid" ] || [ "$p" = "$player_pid" ]; then keep+=("$p"); continue; fi
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    if [ "$p" = "$clicks_pid" ] || [ "$p" = "$player_pid" ]; then continue; fi
    timeout 5 tail -s 0.1 --pid="$p" -f /dev/null 2>/dev/null || kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=("${keep[@]}")
  rm -f "$run"/*.pcm "$run/snap.out"
}

available_senders() {
  local s=(ours ours-240 rtp socat)
  command -v snapserver >/dev/null && command -v snapclient >/dev/null && s+=(snapserver)
  [ -n "${SENDERS:-}" ] && read -r -a s <<<"$SENDERS"
  echo "${s[@]}"
}

run_server() {
  local server=$1 name a b
  run=$tmp/$server
  mkdir -p "$run/runtime" "$run/home"
  chmod 700 "$run/runtime"
  export XDG_RUNTIME_DIR=$run/runtime HOME=$run/home
  unset PULSE_SERVER PULSE_RUNTIME_PATH DBUS_SESSION_BUS_ADDRESS
  "start_$server" "$run" orval_peers
  pactl set-sink-volume "$sink" 100%
  local version
  version=$(pactl info | sed -n "s/^Server Name: //p; s/^Server Version: /version /p" | paste -sd" ")
  echo "$server: $version" >&2
  start_clicks
  clicks_pid=${pids[0]} player_pid=${pids[1]}
  local senders
  read -r -a senders <<<"$(available_senders)"
  sleep 2

  # The sound server alone with the click track, then each sender alone.
  local base0 base1
  echo "$server: server CPU with no sender, ${SOLO_SECS}s ..." >&2
  base0=$(ticks "${server_pids[@]}"); sleep "$SOLO_SECS"; base1=$(ticks "${server_pids[@]}")
  echo "baseline $((base1 - base0))" >"$run/server.cpu"
  for name in "${senders[@]}"; do
    echo "$server: $name alone, ${SOLO_SECS}s ..." >&2
    start_sender "$name"
    sleep 3
    a=$(ticks "${server_pids[@]}"); sleep "$SOLO_SECS"; b=$(ticks "${server_pids[@]}")
    echo "$name $((b - a))" >>"$run/server.cpu"
    stop_senders
  done

  # All senders at once.
  echo "$server: all senders at once, ${SECS}s ..." >&2
  for name in "${senders[@]}"; do start_sender "$name"; done
  sleep 3
  : >"$run/own.cpu"
  declare -A own0
  for name in "${senders[@]}"; do
    # shellcheck disable=SC2086
    [ -n "${own_pids[$name]}" ] && own0[$name]=$(ticks ${own_pids[$name]})
  done
  sleep "$SECS"
  for name in "${senders[@]}"; do
    if [ -n "${own_pids[$name]}" ]; then
      # shellcheck disable=SC2086
      echo "$name $(( $(ticks ${own_pids[$name]}) - own0[$name] ))" >>"$run/own.cpu"
    else
      echo "$name 0" >>"$run/own.cpu"
    fi
  done
  stop_senders
  echo "${senders[*]}" >"$run/senders"
  echo "$version" >"$run/version"

  if [ "$server" = "${SERVERS%% *}" ]; then
    # The stall, over TCP as the USB path runs, with a UDP stream as the live reference.
    local stall_at=8
    echo "$server: stall test, $((stall_at + 2 + STALL_AFTER))s ..." >&2
    recv ref ours
    "$SENDER" -addr "127.0.0.1:$port" -device "$sink.monitor" -follow-os-volume=false </dev/null 2>"$run/ref.log" &
    pids+=($!)
    # Two phones: one with the system's default receive buffer, one whose app keeps it small.
    local phone
    for phone in stall stall-small; do
      local small=()
      [ "$phone" = stall-small ] && small=(--rcvbuf 16384)
      recv "$phone" tcp --stall-at "$stall_at" --stall-for 2 "${small[@]}"
      "$SENDER" -tcp-addr "127.0.0.1:$port" -device "$sink.monitor" -follow-os-volume=false </dev/null \
        2>"$run/$phone.log" &
      pids+=($!)
    done
    sleep $((stall_at + 2 + STALL_AFTER + 3))
    stop_senders
  fi
  cleanup
}

for server in $SERVERS; do run_server "$server"; done

rm -rf "$OUT/records"
mkdir -p "$OUT/records"
for server in $SERVERS; do
  mkdir -p "$OUT/records/$server"
  cp "$tmp/$server"/*.rec "$tmp/$server"/*.cpu "$tmp/$server/senders" "$tmp/$server/version" \
    "$tmp/$server"/*.log "$OUT/records/$server/" 2>/dev/null || true
done
# shellcheck disable=SC2086  # one word per server
"$PY" "$here/peers_report.py" --hz "$HZ" --secs "$SECS" --solo-secs "$SOLO_SECS" --stall-after "$STALL_AFTER" \
  "$OUT" $SERVERS
