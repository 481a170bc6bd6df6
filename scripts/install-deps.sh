#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# This is the only place that knows package names. Safe to run again: packages
# that are already present are skipped, and apt is only called when something
# is missing.
set -euo pipefail

PACKAGES=(
  # toolchain (git lists the files that make format, check-format and tidy look at;
  # python3 runs the report servers' stand-ins)
  build-essential cmake ninja-build pkg-config git python3
  # second compiler of the tests (its thread-safety analysis) and of the fuzz
  # targets, with its sanitizer and libFuzzer runtimes (clang only recommends them)
  clang libclang-rt-dev
  # make format, make check-format, make tidy
  clang-format clang-tidy
  # tests run in a network namespace with only the loopback interface
  iproute2
  # packet loss in a test's own network namespace
  nftables
  # event loop, text formats, crypto
  libasio-dev libjsoncpp-dev libtinyxml2-dev libfmt-dev libssl-dev
  libcurl4-openssl-dev
  # media
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice gstreamer1.0-libav libnice-dev
  libyuv-dev libsamplerate0-dev libopenh264-dev libvpx-dev
  # game thumbnails
  libjpeg62-turbo-dev
  # hardware encoder interfaces (loaded at run time; no GPU needed to build)
  libffmpeg-nvenc-dev libmfx-dev libva-dev
  # capture modules: hooking and OpenGL (Mesa renders in software under Xvfb;
  # mesa-utils' glxgears is one of the OpenGL programs the capture tests run)
  libzydis-dev libgl-dev libglx-dev libgl1-mesa-dri mesa-utils
  # an SDL2 OpenGL program from Debian (testgl2) for the capture tests
  libsdl2-tests
  # window layer
  libcairo2-dev libfreetype-dev libgif-dev libx11-dev libxtst-dev libxkbcommon-dev fonts-dejavu-core
  # the game window checks: the desktop's monitors (RandR)
  libxrandr-dev
  # the session's lock state from the session manager (D-Bus), and a private bus in its test
  libglib2.0-dev dbus-daemon
  # the menus open web pages in the user's browser
  xdg-utils
  # the window's two embedded faces (regular and bold) covering Latin, Hangul and Han
  fonts-noto-cjk
  # the X server of the test runs (and of make run without a display)
  xvfb
  # a small window manager: the window's tests run on the test display with and without one
  openbox
  # tests and benchmarks (chromium is the viewer; openssl makes the crash-report
  # server's test certificates and the gateway stand-in's test keys; tzdata gives
  # the time zones of the time-stamp tests)
  libgtest-dev libgmock-dev libbenchmark-dev chromium openssl tzdata
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
