#!/usr/bin/env bash
# Installs the dependencies, configures and builds the library, its tests, benchmarks and example.
#   scripts/build.sh            sanitized debug build in ./build (what CI runs)
#   BUILD_DIR=... SANITIZE=OFF BUILD_TYPE=Release scripts/build.sh   for an optimised build
# JOBS: compile jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build}"
SANITIZE="${SANITIZE:-ON}"
BUILD_TYPE="${BUILD_TYPE:-Debug}"
JOBS="${JOBS:-$(getconf _NPROCESSORS_ONLN)}"

scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DKALTOR_SANITIZE="$SANITIZE"
cmake --build "$BUILD_DIR" -j "$JOBS"
