#!/usr/bin/env bash
# Usage: scripts/headless-wireplumber.sh CONFIG_HOME
#
# Writes, under CONFIG_HOME/wireplumber (the XDG_CONFIG_HOME of a private PipeWire),
# the WirePlumber settings of a headless server, in the format of the installed
# WirePlumber: Lua files for 0.4, SPA-JSON .conf files for 0.5 and later.
#
# A headless server has no Bluetooth, and its Bluetooth monitor asks systemd-logind
# for the seat's state. Where no systemd runs (a container, a chroot, a minimal
# image), WirePlumber 0.4 then disconnects from PipeWire and exits, and without a
# session manager `pactl set-default-sink` answers "Not supported". 0.5 counts
# logind as optional and stays up, but still tries it and the Bluetooth monitors and
# logs their failures. So the monitor is turned off (and with it, on 0.5, the logind
# support). Nothing is written outside CONFIG_HOME.
set -euo pipefail

[ $# -eq 1 ] && [ -n "$1" ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
dir=$1/wireplumber

# "Linked with libwireplumber 0.4.13" (the library decides what it reads).
version=$(wireplumber --version 2>/dev/null | sed -n 's/^Linked with libwireplumber \([0-9][0-9.]*\).*/\1/p' | head -n 1)
[ -n "$version" ] || version=$(wireplumber --version 2>/dev/null | grep -o '[0-9]\+\.[0-9]\+\.[0-9]\+' | tail -n 1)
[ -n "$version" ] || { echo "headless-wireplumber.sh: cannot tell the WirePlumber version from \`wireplumber --version\`" >&2; exit 1; }
IFS=. read -r major minor _ <<<"$version"

if [ "$major" -eq 0 ] && [ "${minor:-0}" -lt 5 ]; then
  # 0.4 reads every *.lua.d folder in name order across its config folders: 80-
  # comes after the packaged 50-bluez-config.lua and before 90-enable-all.lua.
  mkdir -p "$dir/bluetooth.lua.d"
  cat >"$dir/bluetooth.lua.d/80-orvalcast-headless.lua" <<'EOF'
-- A headless private server: no Bluetooth, and no logind to ask about seats.
bluez_monitor.enabled = false
EOF
else
  # 0.5 merges the profiles of every wireplumber.conf.d fragment into its main
  # profile; a disabled feature is not loaded, nor what only it requires.
  mkdir -p "$dir/wireplumber.conf.d"
  cat >"$dir/wireplumber.conf.d/80-orvalcast-headless.conf" <<'EOF'
# A headless private server: no Bluetooth, and no logind to ask about seats.
wireplumber.profiles = {
  main = {
    monitor.bluez = disabled
    monitor.bluez-midi = disabled
    monitor.bluez.seat-monitoring = disabled
    support.logind = disabled
  }
}
EOF
fi
