#!/usr/bin/env bash
# The main job in one command: installs what is needed, builds, and streams sound
# to the bundled receiver (orvalcast-recv) over UDP on loopback for a few seconds,
# then prints what arrived.
#
# It installs only what the program needs to build and run, plus a PulseAudio
# server, and builds only the two programs (no tests, no benchmarks): the test
# suite's tools come with scripts/test.sh.
#
# With a sound server running (a desktop), the sender captures the desktop's own
# sound. Without one (a server, CI), a private PulseAudio server is started in its
# own runtime folder, with a null sink as the default sink and a 1 kHz test tone
# playing into it. Everything started here is ended by PID on the way out.
#
# DEMO_SECONDS sets how long the sender streams (default 5), DEMO_BUILD_DIR where
# it builds (default ./build-demo, apart from the test builds).
set -euo pipefail

cd "$(dirname "$0")/.."
run_for=${DEMO_SECONDS:-5}
build=${DEMO_BUILD_DIR:-build-demo}

./scripts/install-deps.sh run build demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DORVALCAST_BENCH=OFF
cmake --build "$build" --target orvalcast-sender orvalcast-recv

sender=$build/orvalcast-sender
recv=$build/orvalcast-recv
work=$(mktemp -d /tmp/orvalcast-demo.XXXXXX)

children=()    # our own background jobs
pulse_pid=""   # the private server's daemon, when we started one

cleanup() {
  set +e
  for pid in "${children[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  for pid in "${children[@]}"; do
    wait "$pid" 2>/dev/null
  done
  if [ -n "$pulse_pid" ]; then
    pulseaudio --kill 2>/dev/null
    # The daemon is not our child, so wait on its PID through tail.
    timeout 5 tail -s 0.1 --pid="$pulse_pid" -f /dev/null
    kill -KILL "$pulse_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { printf '\n== %s\n' "$*"; }

if pactl info >/dev/null 2>&1; then
  say "A sound server is running: streaming what this desktop plays."
else
  say "No sound server: starting a private PulseAudio server with a 1 kHz test tone."
  export XDG_RUNTIME_DIR="$work/runtime" HOME="$work"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  sink=orvalcast_demo
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit=no \
    --log-target=file:"$work/pulseaudio.log" -n \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=$sink rate=48000 channels=2 sink_properties=device.description=OrvalcastDemo"
  pulse_pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid")
  pactl set-default-sink "$sink"
  # A low-latency reader keeps the idle null sink rendering in small blocks, so
  # the sender's capture starts at once instead of after up to 2 s.
  parec --raw --latency-msec=20 --device="$sink.monitor" >/dev/null 2>&1 &
  children+=($!)
  # The server plays the tone itself: a 1 kHz sine at half of full scale.
  pactl load-module module-sine sink="$sink" frequency=1000 >/dev/null
  timeout 5 parec --raw --latency-msec=20 --device="$sink.monitor" 2>/dev/null | head -c 3840 >/dev/null || true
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
