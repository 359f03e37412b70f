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
