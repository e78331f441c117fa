#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, and the npm test
# peers pinned in tests/peers/package-lock.json. Safe to run again: what is present is kept.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
    build-essential cmake pkg-config
    qtbase5-dev libgoogle-glog-dev zlib1g-dev
    chromium curl ca-certificates
    iproute2 util-linux  # ip and nsenter, for the emulated-link benchmark
)
# Node and npm run the test peers; Debian's are taken only where the machine has none.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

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

# The npm peers, exactly as the lockfile pins them; installed again only when it changed.
PEERS=tests/peers
if [ ! -f "$PEERS/node_modules/.package-lock.json" ] \
    || [ "$PEERS/package-lock.json" -nt "$PEERS/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$PEERS" --no-audit --no-fund
else
    echo "install-deps: npm test peers present"
fi
