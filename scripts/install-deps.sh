#!/usr/bin/env bash
# Installs every Debian package the host, its tests and its benchmarks need.
# Idempotent: packages already present are skipped, and apt-get runs only
# when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  libopenh264-dev libsoup-3.0-dev nlohmann-json3-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libxext-dev libxrandr-dev libxdamage-dev libxfixes-dev libxtst-dev libxi-dev libxss-dev
  libhiredis-dev libgtest-dev libgmock-dev libbenchmark-dev linux-libc-dev libarchive-dev
  libpipewire-0.3-dev
  # runtime
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice libopenh264-7 glib-networking xdg-utils
  fonts-dejavu-core fonts-noto-color-emoji fonts-symbola
  # tests and tools
  xvfb x11-xserver-utils x11-utils x11-xkb-utils xinput xdotool xclip imagemagick
  chromium coturn redis-server gstreamer1.0-tools libyuv-dev openbox dbus-x11 xauth
  # ip and tc for the shaped-link test and bench (a private network with a token bucket)
  iproute2
  # a headless GNOME compositor with PipeWire for the Wayland tests
  mutter pipewire pipewire-bin wireplumber libgl1-mesa-dri dbus wl-clipboard
  xdg-desktop-portal xdg-desktop-portal-gnome
  # XWayland: the host's window goes through it on a Wayland desktop that
  # runs it (placement and keep-above); the window test's rig starts it
  xwayland
  # packages and their check (systemd for systemd-analyze verify of the service unit)
  dpkg-dev desktop-file-utils unzip file curl openssl systemd
  # static checks (clang-tidy 16: 14 cannot parse libstdc++ 12's <expected>)
  clang-16 clang-format clang-tidy-16
  # fuzzing (scripts/fuzz.sh): libFuzzer and the sanitizer runtimes of clang 16
  libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
