#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, and the npm test
# peers pinned in tests/peers/package-lock.json. Safe to run again: what is present is kept.
#   scripts/install-deps.sh             everything (what scripts/build.sh uses)
#   scripts/install-deps.sh --library   only what building the library needs (scripts/install.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

LIBRARY_ONLY=0
case "${1:-}" in
    "") ;;
    --library) LIBRARY_ONLY=1 ;;
    *) echo "usage: $0 [--library]" >&2; exit 2 ;;
esac

# The library: a C++17 compiler, CMake, Qt 5 Core/Network/Gui and glog.
PACKAGES=(build-essential cmake qtbase5-dev libgoogle-glog-dev)
if [ "$LIBRARY_ONLY" -eq 0 ]; then
    PACKAGES+=(
        pkg-config zlib1g-dev
        chromium curl ca-certificates
        iproute2 util-linux  # ip and nsenter, for the emulated-link benchmark
    )
    # Node and npm run the test peers; Debian's are taken only where the machine has none.
    command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
    command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
fi

missing=()
for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
        || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
else
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "$LIBRARY_ONLY" -eq 1 ]; then exit 0; fi

# The npm peers, exactly as the lockfile pins them; installed again only when it changed.
PEERS=tests/peers
if [ ! -f "$PEERS/node_modules/.package-lock.json" ] \
    || [ "$PEERS/package-lock.json" -nt "$PEERS/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$PEERS" --no-audit --no-fund
else
    echo "install-deps: npm test peers present"
fi
