#!/usr/bin/env bash
# Builds the library the way hosts link it (optimised, without sanitizers, without tests,
# benchmarks or examples) in its own tree and installs it with its CMake package into PREFIX.
#   scripts/install.sh PREFIX        e.g. scripts/install.sh "$HOME/.local"
# BUILD_DIR (default build-install), JOBS (default: every processor), and INSTALL_DEPS=0 to
# skip installing the Debian packages the build needs (on other systems, or when present).
# When PREFIX cannot be written (e.g. /usr/local), the install step alone runs through sudo.
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 PREFIX" >&2
    exit 2
fi
case "$1" in
    /*) PREFIX="$1" ;;
    *) PREFIX="$PWD/$1" ;;
esac
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build-install}"
JOBS="${JOBS:-$(getconf _NPROCESSORS_ONLN)}"

if [ "${INSTALL_DEPS:-1}" != 0 ]; then scripts/install-deps.sh --library; fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKALTOR_SANITIZE=OFF \
    -DKALTOR_BUILD_TESTS=OFF -DKALTOR_BUILD_BENCH=OFF -DKALTOR_BUILD_EXAMPLES=OFF
cmake --build "$BUILD_DIR" -j "$JOBS"

existing="$PREFIX"
while [ ! -e "$existing" ]; do existing="$(dirname "$existing")"; done
SUDO=""
if [ ! -w "$existing" ] && [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO cmake --install "$BUILD_DIR" --prefix "$PREFIX"
