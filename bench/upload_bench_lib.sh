# Shell functions shared by the upload benchmarks (sourced, not run).
#
# The stand-in (bench_resumable_standin) runs in a process of its own and times every upload
# session from its opening request to its completing answer, so the library's client and curl
# are measured the same way, on the same server.

BENCH_ROOT=${BENCH_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
BUILD_DIR=${BUILD_DIR:-$BENCH_ROOT/build-release}
# Generated input files are kept here between runs; each run's logs and chunk files go into a
# directory of its own (RUN_DIR), so that benchmarks running at the same time do not mix.
BENCH_DIR=${BENCH_DIR:-${TMPDIR:-/tmp}/kaltor-bench}
mkdir -p "$BENCH_DIR"
RUN_DIR=$(mktemp -d "$BENCH_DIR/run.XXXXXX")
CHUNK_SIZE=${CHUNK_SIZE:-4194304}
MIB=1048576

# Configures (Release, no sanitizers) and builds the given targets.
bench_build() {
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
        cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKALTOR_SANITIZE=OFF \
            >/dev/null || return 1
    fi
    cmake --build "$BUILD_DIR" -j8 --target "$@" >/dev/null || return 1
}

# Starts the stand-in on a free port; sets STANDIN_PID, STANDIN_LOG and STANDIN_ORIGIN.
start_standin() {
    STANDIN_LOG="$RUN_DIR/standin.log"
    "$BUILD_DIR/bench/bench_resumable_standin" 0 "$@" >"$STANDIN_LOG" 2>&1 &
    STANDIN_PID=$!
    for _ in $(seq 100); do
        if grep -q '^listening ' "$STANDIN_LOG"; then
            STANDIN_ORIGIN="http://127.0.0.1:$(awk '/^listening /{print $2; exit}' "$STANDIN_LOG")"
            return 0
        fi
        sleep 0.05
    done
    echo "the stand-in did not start" >&2
    return 1
}

stop_standin() {
    if [ -n "${STANDIN_PID:-}" ]; then
        kill "$STANDIN_PID" 2>/dev/null || true
        wait "$STANDIN_PID" 2>/dev/null || true
    fi
    STANDIN_PID=
}

# Stops the stand-in and removes the run's directory; for "trap bench_cleanup EXIT".
bench_cleanup() {
    stop_standin
    rm -rf "$RUN_DIR"
}

# Seconds of the n-th completed session (from 0) as the stand-in measured it.
session_seconds() {
    awk -v n="$1" '$1 == "session" && $2 == n {print $8; exit}' "$STANDIN_LOG"
}

# Fails when the stand-in found a protocol problem in any request.
check_no_violations() {
    if grep -q '^violation ' "$STANDIN_LOG"; then
        grep '^violation ' "$STANDIN_LOG" >&2
        return 1
    fi
}

# Writes a file of the given size in pieces (same content each run for the same size).
generate_file() {
    local path=$1 size=$2
    if [ -f "$path" ] && [ "$(stat -c %s "$path")" = "$size" ]; then return 0; fi
    head -c "$size" /dev/zero | tr '\0' 'k' >"$path"
}

# Google's resumable upload with curl: the opening POST with the metadata, then the file in
# chunks of CHUNK_SIZE through one curl process (one connection), the same requests as the
# library sends. Arguments: origin, opening path and query, file, content type, metadata JSON,
# access token. The chunk files are cut before the upload starts.
curl_resumable_upload() {
    local origin=$1 open=$2 file=$3 type=$4 metadata=$5 token=$6
    local size chunks config location offset last
    size=$(stat -c %s "$file")
    chunks="$RUN_DIR/chunks"
    rm -rf "$chunks" && mkdir -p "$chunks"
    split -b "$CHUNK_SIZE" -d -a 6 "$file" "$chunks/part."
    location=$(curl -s -D - -o /dev/null -X POST \
        -H "X-Upload-Content-Type: $type" -H "X-Upload-Content-Length: $size" \
        -H "Content-Type: application/json" --data-binary "$metadata" \
        "$origin$open&access_token=$token" | tr -d '\r' | awk 'tolower($1) == "location:" {print $2}')
    if [ -z "$location" ]; then
        echo "curl: the opening request gave no Location" >&2
        return 1
    fi
    config="$chunks/curl.config"
    : >"$config"
    offset=0
    for part in "$chunks"/part.*; do
        local length
        length=$(stat -c %s "$part")
        last=$((offset + length - 1))
        [ "$offset" -gt 0 ] && echo "next" >>"$config"
        cat >>"$config" <<CONFIG
url = "$location&access_token=$token"
upload-file = "$part"
header = "Content-Range: bytes $offset-$last/$size"
header = "Content-Type: $type"
header = "Expect:"
output = "/dev/null"
write-out = "%{http_code}\n"
CONFIG
        offset=$((last + 1))
    done
    CURL_STATUSES=$(curl -s -K "$config")
    rm -rf "$chunks"
    if [ "$(echo "$CURL_STATUSES" | tail -n 1)" != 200 ] ||
        echo "$CURL_STATUSES" | head -n -1 | grep -qv '^308$'; then
        echo "curl: unexpected statuses: $(echo $CURL_STATUSES)" >&2
        return 1
    fi
}

# MiB per second for a byte count and seconds.
throughput() {
    awk -v bytes="$1" -v seconds="$2" 'BEGIN {printf "%.1f", bytes / 1048576 / seconds}'
}
