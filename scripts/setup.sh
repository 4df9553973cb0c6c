#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12. Installs only what is
# missing, so a second run is quick.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-image-formats-plugins
  libgtest-dev libgmock-dev libbenchmark-dev
  libfftw3-dev libtiff-dev
  libpng-dev libjpeg-dev libdeflate-dev lld
)
# The Debian package and its test: dependencies found by dpkg-shlibdeps (which CPack finds the
# executables for with file), manual pages from --help, the validators of the desktop entry and
# the AppStream metadata, and the helpers the bash completions use.
packages+=(dpkg-dev file help2man desktop-file-utils appstream bash-completion)
# The Python module tarnmatch and its tests (pytest; numpy; Dask with its distributed scheduler).
packages+=(python3-dev pybind11-dev python3-numpy python3-pytest python3-dask python3-distributed)
# Extra packages a later step asks for (for example xvfb for ./run.sh's window).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=sudo
  else
    echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup: run this script as root (or install them with apt-get) and try again." >&2
    exit 1
  fi
else
  SUDO=
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
