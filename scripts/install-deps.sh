#!/usr/bin/env bash
# Installs every Debian 12 package Zephyn needs to build, run and test. Idempotent.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git python3 clang-format
  # base kit and networking
  libboost1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  libbrotli-dev brotli libicu-dev
  # local database
  libsqlite3-dev sqlite3 libsqlitecpp-dev
  # desktop work
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev
  libturbojpeg0-dev libasound2-dev libx11-dev libxrandr-dev libxext-dev
  # the media helper's system-call filter, and its still-picture loaders (PNG, JPEG, GIF, BMP,
  # ICO; the last three are modules of their own in libgdk-pixbuf-2.0-0)
  libseccomp-dev libgdk-pixbuf-2.0-dev
  # display settings: GSettings (GIO) and the schema of the text scale
  libglib2.0-dev gsettings-desktop-schemas
  # images the program writes to the clipboard as files: gdk-pixbuf
  libgdk-pixbuf-2.0-dev
  # windows
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth dbus-x11 ffmpeg curl x11-apps cmark-gfm
  # notification, clipboard, dialog and tray (StatusNotifierItem) tests, and the launcher
  # badge's: a session bus (dbus-daemon), and X
  # clients that copy and type
  dbus xclip xdotool
  # the global-shortcut benchmark presses keys through XTest
  libxtst-dev
  # fuzz targets only (tests/fuzz): clang and its libFuzzer runtime
  clang libclang-rt-14-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
