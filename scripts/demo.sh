#!/usr/bin/env bash
# The main job in one command: installs what is needed, builds, and streams sound
# to the bundled receiver (orvalcast-recv) over UDP on loopback for a few seconds,
# then prints what arrived.
#
# It installs only what the program needs to build and run, and builds only the
# two programs (no tests, no benchmarks): the test suite's tools come with
# scripts/test.sh.
#
# With a sound server running (a desktop), the sender captures the desktop's own
# sound, and no server is installed. Without one (a server, CI), it installs
# PipeWire and starts it headless in a runtime folder of its own, on a private
# session bus, with a null sink as the default sink and a 1 kHz test tone playing
# into it. Everything started here is ended by PID on the way out.
#
# DEMO_SECONDS sets how long the sender streams (default 5), DEMO_BUILD_DIR where
# it builds (default ./build-demo, apart from the test builds).
set -euo pipefail

cd "$(dirname "$0")/.."
run_for=${DEMO_SECONDS:-5}
build=${DEMO_BUILD_DIR:-build-demo}

./scripts/install-deps.sh run build
# A desktop's own server is used as it is; only a machine without one gets the
# demo's server.
have_server=0
if pactl info >/dev/null 2>&1; then
  have_server=1
else
  ./scripts/install-deps.sh demo
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DORVALCAST_BENCH=OFF
cmake --build "$build" --target orvalcast-sender orvalcast-recv

sender=$build/orvalcast-sender
recv=$build/orvalcast-recv
work=$(mktemp -d /tmp/orvalcast-demo.XXXXXX)

# shellcheck source=scripts/private-pipewire.sh
. scripts/private-pipewire.sh
children=()    # our own background jobs

cleanup() {
  set +e
  local i
  # Our jobs first (the server's clients), then the private server's daemons, newest
  # first, then its session bus.
  local all=("${private_daemon_pids[@]}" "${children[@]}")
  for ((i = ${#all[@]} - 1; i >= 0; i--)); do
    kill -KILL "${all[i]}" 2>/dev/null
  done
  for pid in "${all[@]}"; do
    wait "$pid" 2>/dev/null
  done
  if [ -n "$private_bus_pid" ]; then
    kill -TERM "$private_bus_pid" 2>/dev/null
    # Not our child, so wait on its PID through tail.
    timeout 5 tail -s 0.1 --pid="$private_bus_pid" -f /dev/null
    kill -KILL "$private_bus_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { printf '\n== %s\n' "$*"; }


if [ "$have_server" = 1 ]; then
  say "A sound server is running: streaming what this desktop plays."
else
  say "No sound server: starting a private PipeWire server with a 1 kHz test tone."
  export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  mkdir -p "$HOME"
  sink=orvalcast_demo
  if ! {
    private_pipewire_start "$work" &&
      pactl load-module module-null-sink sink_name="$sink" \
        sink_properties=device.description=OrvalcastDemo >/dev/null &&
      wait_until 10 sh -c "pactl list short sinks | grep -q '$sink'" &&
      # The session manager takes the default once it watches the new sink.
      wait_until 10 pactl set-default-sink "$sink"
  }; then
    private_pipewire_report "$work"
    echo "demo failed: the private PipeWire server did not start" >&2
    exit 1
  fi
  # The tone: one period of a 1 kHz sine at half of full scale (48 stereo frames of
  # s16le at 48 kHz), written over and over; pacat plays it at its real pace.
  LC_ALL=C awk 'BEGIN {
    for (i = 0; i < 48; i++) {
      v = int(16384 * sin(2 * 3.141592653589793 * i / 48) + (i < 24 ? 0.5 : -0.5))
      if (v < 0) v += 65536
      lo = v % 256; hi = int(v / 256)
      period = period sprintf("%c%c%c%c", lo, hi, lo, hi)
    }
    for (;;) printf "%s", period
  }' | pacat --raw --format=s16le --rate=48000 --channels=2 --device="$sink" 2>"$work/pacat.log" &
  children+=($!)
fi

# The receiver picks a free port and names it in its first log line.
mkfifo "$work/recv.log"
"$recv" --udp 0 --bind 127.0.0.1 --idle 1 --duration $((run_for + 60)) >"$work/recv.out" 2>"$work/recv.log" &
recv_pid=$!
children+=("$recv_pid")
exec {recv_log}<"$work/recv.log"
line=""
read -r -t 10 -u "$recv_log" line || true
if [[ ! $line =~ listening\ on\ udp\ 127\.0\.0\.1:([0-9]+)$ ]]; then
  echo "orvalcast-recv did not start: $line" >&2
  exit 1
fi
port=${BASH_REMATCH[1]}
echo "orvalcast-recv: $line"
# Its further lines go to the terminal as they come.
sed -u 's/^/orvalcast-recv: /' <&"$recv_log" >&2 &
children+=($!)

say "orvalcast-sender -addr 127.0.0.1:$port, for $run_for s"
"$sender" -addr "127.0.0.1:$port" </dev/null &
sender_pid=$!
children+=("$sender_pid")

sleep "$run_for" &
timer=$!
children+=("$timer")
ended=""
status=0
wait -n -p ended "$sender_pid" "$timer" || status=$?
if [ "$ended" = "$sender_pid" ]; then
  sender_status=$status   # it stopped early, on its own
else
  kill -INT "$sender_pid"
  sender_status=0
  wait "$sender_pid" || sender_status=$?
fi

# The receiver ends a second after the last packet; if none came, it is told to.
sleep 3 &
timer=$!
children+=("$timer")
wait -n "$recv_pid" "$timer" || true
kill -INT "$recv_pid" 2>/dev/null || true
wait "$recv_pid" 2>/dev/null || true

say "What arrived"
cat "$work/recv.out"

packets=$(awk '$1 == "packets" {print $2}' "$work/recv.out")
if [ "$sender_status" -ne 0 ] || [ "${packets:-0}" -eq 0 ]; then
  echo "demo failed: sender status $sender_status, ${packets:-0} packets received" >&2
  exit 1
fi
