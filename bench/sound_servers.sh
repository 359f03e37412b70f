# The private sound servers the benchmarks run on, each with one null sink as the
# default: `start_pulseaudio DIR SINK` or `start_pipewire DIR SINK` (DIR holds the
# server's files). Both set `sink` and `server_pids` (the server's daemons). Source
# scripts/private-pipewire.sh first, with XDG_RUNTIME_DIR set to a private folder.

start_pulseaudio() {
  local dir=$1
  sink=$2
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit=no \
    --log-target=file:"$dir/pulseaudio.log" -n \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=$sink rate=48000 channels=2"
  server_pids=("$(cat "$XDG_RUNTIME_DIR/pulse/pid")")
  wait_until 5 pactl info
  pactl set-default-sink "$sink"
}

start_pipewire() {
  local dir=$1
  sink=$2
  private_pipewire_start "$dir"
  server_pids=("${private_daemon_pids[@]}")
  # A sink whose monitor ignores its volume, like PipeWire's ALSA sinks.
  pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$sink node.description=$sink media.class=Audio/Sink object.linger=true audio.position=[FL FR] audio.rate=48000 }" >/dev/null
  wait_until 5 sh -c "pactl list short sinks | grep -q $sink"
  wait_until 10 pactl set-default-sink "$sink"
}

# Ends the benchmark's own jobs (`pids`) at once, then the sound server's daemons and
# a private PipeWire's bus, each given 5 s to stop. The daemons count as soon as they
# started, so a start that failed half-way leaves nothing behind either. (A PID
# listed twice is ended once; the second kill finds nothing.)
stop_all() {
  local p servers=("${server_pids[@]}" "${private_daemon_pids[@]}")
  [ -n "${private_bus_pid:-}" ] && servers+=("$private_bus_pid")
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for p in "${servers[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${servers[@]}"; do
    timeout 5 tail -s 0.1 --pid="$p" -f /dev/null
    kill -KILL "$p" 2>/dev/null
  done
  pids=() server_pids=() private_daemon_pids=() private_bus_pid=""
}
