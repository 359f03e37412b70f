#!/usr/bin/env bash
# Installs everything needed to build, test, benchmark and run orvalcast-sender
# on a fresh Debian 12 machine. Safe to run again: apt skips what is there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

packages=(
  # build
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  # tools the program runs
  pulseaudio-utils avahi-utils adb
  # real components for the end-to-end tests and the demo
  pulseaudio avahi-daemon dbus sox iproute2 procps util-linux
  python3 python3-numpy python3-zeroconf
  # benchmarks and wire checks
  socat tshark dnsutils
  # packaging checks
  mandoc lintian systemd file dpkg-dev zsh
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; answer no without a prompt.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections || true
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
