# Shared by the project's scripts: package installation and paths.
# shellcheck shell=bash
# The package lists below are read by the scripts that source this file.
# shellcheck disable=SC2034

CORVALUNE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CORVALUNE_BUILD=${CORVALUNE_BUILD:-$CORVALUNE_ROOT/build}

# Packages the build and the host tests need (corvalune-mixer draws with
# ncurses).
CORVALUNE_BUILD_PACKAGES=(cmake g++ make pkg-config libasound2-dev libgtest-dev
  libgmock-dev libbenchmark-dev alsa-utils libsndfile1-dev libeigen3-dev valgrind
  libncurses-dev)

# The players the card tests drive through the plugin besides aplay (ffmpeg,
# GStreamer's alsasink with its WAV parser, sox's play with its ALSA driver).
CORVALUNE_CLIENT_PACKAGES=(ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-good
  gstreamer1.0-alsa sox libsox-fmt-alsa)
# alsamixer and corvalune-mixer run in tmux for the card tests that read
# their screens; bash-completion's loader finds corvalune-eq's completion in the
# package test.
CORVALUNE_CLIENT_PACKAGES+=(tmux bash-completion)

# The sound servers the card tests run over the plugin, as a desktop runs
# them: PulseAudio with its clients, and PipeWire with WirePlumber and its
# PulseAudio server on a D-Bus session bus. Not pipewire-alsa: it conflicts
# with pulseaudio, and the tests reach the plugin through ALSA's own files.
CORVALUNE_SERVER_PACKAGES=(pulseaudio pulseaudio-utils pipewire pipewire-bin wireplumber
  pipewire-pulse dbus-daemon)

# The arm64 build's cross compiler, qemu-user to run its programs, and the
# arm64 libraries of its tests (scripts/cross-test), through multiarch.
CORVALUNE_ARM64_PACKAGES=(g++-aarch64-linux-gnu qemu-user-static libasound2-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libsndfile1-dev:arm64)

# What scripts/demo needs beyond the build: gnuplot's cairo terminal draws
# the response picture, with a font for its labels.
CORVALUNE_DEMO_PACKAGES=(alsa-utils gnuplot-nox fonts-dejavu-core)

# need_packages PKG...: install the missing ones (as root), or say what to do.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "corvalune: missing packages: ${missing[*]}" >&2
    echo "corvalune: install them with: sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "corvalune: installing ${missing[*]}" >&2
  # A fresh machine's package lists may be empty: fetch them once first.
  # The lock timeout waits for another apt or dpkg instead of failing at once.
  if ! apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" \
    >/dev/null 2>&1; then
    apt-get update -qq -o DPkg::Lock::Timeout=600 >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
  fi
}

# need_build_depends SOURCE_DIR [-aARCH]: install what SOURCE_DIR's
# debian/control names in Build-Depends (for ARCH's packages when cross-
# building), as root; else says what to run. dpkg-checkbuilddeps reads the
# list from the file, so nothing here repeats it.
need_build_depends() {
  local dir=$1 unmet
  shift
  unmet=$(cd "$dir" && dpkg-checkbuilddeps "$@" 2>&1) && return 0
  echo "corvalune: $unmet" >&2
  if [ "$(id -u)" -ne 0 ]; then
    echo "corvalune: install them with: sudo apt-get build-dep $* $dir" >&2
    return 1
  fi
  echo "corvalune: installing the build dependencies of $dir/debian/control" >&2
  if ! apt-get build-dep -y --no-install-recommends -o DPkg::Lock::Timeout=600 "$@" "$dir" \
    >/dev/null 2>&1; then
    apt-get update -qq -o DPkg::Lock::Timeout=600 >&2
    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y --no-install-recommends \
      -o DPkg::Lock::Timeout=600 "$@" "$dir" >&2
  fi
}

# need_foreign_architecture ARCH: lets dpkg install ARCH's packages beside
# this machine's (multiarch), as root; else says what to run.
need_foreign_architecture() {
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "corvalune: run as root once: dpkg --add-architecture $1 && apt-get update" >&2
    return 1
  fi
  dpkg --add-architecture "$1"
  apt-get update -qq -o DPkg::Lock::Timeout=300 >&2
}

# configure_and_build [EXTRA CMAKE ARGS...]
configure_and_build() {
  cmake -S "$CORVALUNE_ROOT" -B "$CORVALUNE_BUILD" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$CORVALUNE_BUILD" -j "$(nproc)"
}
