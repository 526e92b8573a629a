#!/usr/bin/env bash
# Installs every Debian package the project builds, runs and tests with. Idempotent and quiet.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libboost-dev libboost-system-dev nlohmann-json3-dev
  libsecret-1-dev libglib2.0-dev
  libxcb1-dev libxcb-shm0-dev libxcb-xtest0-dev
  libicu-dev
  locales
  strace
  qt6-base-dev qt6-tools-dev qt6-l10n-tools
  trayer xdotool xclip
  libavcodec-dev libavutil-dev libswscale-dev libx264-dev libva-dev libyuv-dev
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-xtest0-dev
  libxkbcommon-x11-dev libxcb-xkb-dev
  xvfb xauth dbus-x11 dbus-daemon xdotool xclip x11-utils imagemagick
  fonts-cantarell
  iproute2 nftables
  python3-cryptography
  libcurl4-openssl-dev libzip-dev openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
