#!/usr/bin/env bash
# Installs the Debian 12 or 13 packages that orvalcast-sender needs, by group:
#
#   run      what the program runs: parec and pactl
#   build    a compiler, CMake, Ninja and {fmt}: enough to build the two programs
#   demo     what scripts/demo.sh adds on a machine without a sound server: a
#            headless PipeWire to play a test tone into
#   test     the test suite's libraries and real components (GoogleTest, Google
#            Benchmark, clang for the fuzz build, PulseAudio, PipeWire, avahi, adb,
#            Python, the locales for a test in French, nftables for a phone that
#            walks away), and the wire and benchmark
#            tools (socat, tshark, dig; for bench/peers.sh: gnuplot, Snapcast's
#            server and client, and the GStreamer plugins PulseAudio's RTP sender
#            runs on)
#   package  what building and checking the Debian package needs (dpkg-dev, lintian)
#   all      every group (the default)
#
# Usage: scripts/install-deps.sh [GROUP...]
#
# Only packages not installed yet are installed, with apt-get (through sudo when
# not root), without recommended packages and without a prompt. The package lists
# are refreshed first when a package has no candidate or the lists are older than a
# day, and once more when the install fails on stale lists.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

declare -A group=(
  [run]="pulseaudio-utils"
  [build]="g++ cmake ninja-build libfmt-dev"
  [demo]="pipewire pipewire-pulse wireplumber dbus"
  [test]="build-essential clang libclang-rt-dev pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev
          pulseaudio avahi-utils adb avahi-daemon dbus sox iproute2 nftables procps util-linux locales
          pipewire pipewire-pulse wireplumber
          python3 python3-numpy python3-zeroconf
          socat tshark dnsutils
          gnuplot-nox snapserver snapclient gstreamer1.0-plugins-base gstreamer1.0-plugins-good"
  [package]="dpkg-dev lintian mandoc systemd file zsh"
)
order=(run build demo test package)

packages=()
add() {
  local more
  read -r -d '' -a more <<<"${group[$1]}" || true   # the lists span lines
  packages+=("${more[@]}")
}
wanted=("$@")
[ "${#wanted[@]}" -eq 0 ] && wanted=(all)
for g in "${wanted[@]}"; do
  case $g in
    all) for o in "${order[@]}"; do add "$o"; done ;;
    -h|--help) usage ;;
    *)
      [ -n "${group[$g]:-}" ] || { echo "install-deps.sh: unknown group \"$g\"" >&2; usage; }
      add "$g"
      ;;
  esac
done

mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
declare -A have=()
while IFS=$'\t' read -r name status; do
  [[ $status == *"install ok installed"* ]] && have[$name]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${have[$p]:-}" ] || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
echo "install-deps.sh: installing ${missing[*]}" >&2

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps.sh: not root and no sudo: install ${missing[*]} by hand" >&2; exit 1; }
  SUDO=(sudo)
fi
apt=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -y)

# tshark asks whether non-root users may capture; answer no without a prompt.
if [[ " ${missing[*]} " == *" tshark "* ]]; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | "${SUDO[@]}" debconf-set-selections || true
fi

lists_fresh() {
  # Lists fetched within a day, and a candidate for every missing package.
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mtime -1 -print -quit 2>/dev/null)" ] || return 1
  local p
  for p in "${missing[@]}"; do
    apt-cache policy "$p" 2>/dev/null | grep -q 'Candidate: [^(]' || return 1
  done
}

updated=0
if ! lists_fresh; then
  "${apt[@]}" update
  updated=1
fi
if ! "${apt[@]}" install --no-install-recommends "${missing[@]}"; then
  [ "$updated" = 1 ] && exit 1
  # An old list names package versions the mirror no longer has.
  "${apt[@]}" update
  "${apt[@]}" install --no-install-recommends "${missing[@]}"
fi

# The benchmark runs Snapcast's programs itself; the system services their packages
# start (a server listening on every interface, a client looking for one) are not
# wanted on a machine that only runs the benchmark.
for svc in snapserver snapclient; do
  if [[ " ${missing[*]} " == *" $svc "* ]] && [ -d /run/systemd/system ]; then
    "${SUDO[@]}" systemctl disable --now "$svc.service" >/dev/null 2>&1 || true
  fi
done
