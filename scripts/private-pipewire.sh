# shellcheck shell=bash
# A private, headless PipeWire for the demo and the benchmarks: its own session bus,
# pipewire, wireplumber and pipewire-pulse, everything under the caller's
# XDG_RUNTIME_DIR and HOME. Source this file; it defines the functions below. It needs no
# systemd: WirePlumber gets a headless configuration (scripts/headless-wireplumber.sh).

private_pipewire_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# wait_until SECONDS COMMAND...: runs the command until it succeeds, for at most
# SECONDS; fails when it never does.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || { echo "gave up waiting for: $*" >&2; return 1; }
    sleep 0.1
  done
}

# What private_pipewire_start started, filled in as it goes, so that a caller's exit
# trap can end them even when the start fails half-way: the session bus (it forks
# away, so it is not the caller's child) and the daemons (the caller's children).
private_bus_pid=""
private_daemon_pids=()

# private_pipewire_start LOGDIR: starts the server and returns once pactl can talk
# to it. XDG_RUNTIME_DIR (mode 700) and HOME must exist. Each step checks its own
# status, so a caller may also call it as a condition (where set -e does not act).
private_pipewire_start() {
  local logs=$1
  export XDG_CONFIG_HOME="$HOME/.config" XDG_STATE_HOME="$HOME/.state"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" || return 1
  "$private_pipewire_scripts/headless-wireplumber.sh" "$XDG_CONFIG_HOME" || return 1
  unset PULSE_SERVER PULSE_RUNTIME_PATH
  read -r DBUS_SESSION_BUS_ADDRESS private_bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
  [ -n "$private_bus_pid" ] || { echo "dbus-daemon did not start a session bus" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS
  pipewire >"$logs/pipewire.log" 2>&1 &
  private_daemon_pids+=($!)
  wait_until 10 test -S "$XDG_RUNTIME_DIR/pipewire-0" || return 1
  wireplumber >"$logs/wireplumber.log" 2>&1 &
  private_daemon_pids+=($!)
  pipewire-pulse >"$logs/pipewire-pulse.log" 2>&1 &
  private_daemon_pids+=($!)
  # No client before the server's socket exists: one that comes first makes the
  # runtime's pulse folder itself, and pipewire-pulse then fails to start.
  wait_until 10 test -S "$XDG_RUNTIME_DIR/pulse/native" || return 1
  wait_until 10 pactl info
}

# private_pipewire_report LOGDIR: for a start or a request that failed, says which
# daemon has exited and shows the last lines each one logged.
private_pipewire_report() {
  local logs=$1 i name pid
  local names=(pipewire wireplumber pipewire-pulse)
  for i in "${!private_daemon_pids[@]}"; do
    name=${names[i]} pid=${private_daemon_pids[i]}
    if kill -0 "$pid" 2>/dev/null; then
      echo "$name (PID $pid) is running; its last lines:" >&2
    else
      echo "$name (PID $pid) has exited; its last lines:" >&2
    fi
    tail -n 5 "$logs/$name.log" 2>/dev/null | sed 's/^/  /' >&2
  done
}
