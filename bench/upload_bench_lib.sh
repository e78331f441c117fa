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
# Compile jobs of bench_build (default: every processor).
JOBS=${JOBS:-$(getconf _NPROCESSORS_ONLN)}

# Configures (Release, no sanitizers) and builds the given targets.
bench_build() {
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
        cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKALTOR_SANITIZE=OFF \
            >/dev/null || return 1
    fi
    cmake --build "$BUILD_DIR" -j "$JOBS" --target "$@" >/dev/null || return 1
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

# The SHA-256 a stand-in's log gives for an upload: its "digest <name> sha256 <hex>" line,
# printed once the upload is hashed, a little after its last answer (waits up to a minute).
# Arguments: the log, the upload's name ("session 2"; empty: any), the first line to look at.
logged_digest() {
    local log=$1 name=$2 from=${3:-1} digest
    for _ in $(seq 600); do
        digest=$(tail -n +"$from" "$log" | awk -v name="$name" '$1 == "digest" &&
            (name == "" || index($0, "digest " name " sha256 ") == 1) {print $NF; exit}')
        if [ -n "$digest" ]; then
            echo "$digest"
            return 0
        fi
        sleep 0.1
    done
}

# Fails unless the n-th completed session (from 0) kept bytes of the given SHA-256 digest.
check_session_bytes() {
    local n=$1 expected=$2 kept
    kept=$(logged_digest "$STANDIN_LOG" "session $n")
    if [ -z "$kept" ] || [ "$kept" != "$expected" ]; then
        echo "upload $n: the stand-in kept other bytes than the file's (sha256 ${kept:-none})" >&2
        return 1
    fi
}

# Fails when the stand-in found a protocol problem in any request.
check_no_violations() {
    if grep -q '^violation ' "$STANDIN_LOG"; then
        grep '^violation ' "$STANDIN_LOG" >&2
        return 1
    fi
}

# Writes the transfer file of the given size with bench_pattern (built by bench_build): bytes
# that never repeat, the same each run for the same size, so that a chunk sent to the wrong
# place changes the digest. Name it "pattern-<size>.bin": a file kept from before under another
# name may hold other bytes.
generate_file() {
    local path=$1 size=$2
    if [ -f "$path" ] && [ "$(stat -c %s "$path")" = "$size" ]; then return 0; fi
    "$BUILD_DIR/bench/bench_pattern" "$size" "$path.part" && mv "$path.part" "$path"
}

# The SHA-256 (hex) of a file; empty when it cannot be read.
sha256_of() { sha256sum "$1" 2>/dev/null | awk '{print $1}'; }

# Commands of the client side run through this prefix (empty on loopback; the link benchmark
# runs them in the client's network namespace).
CLIENT_NS=()

# Google's resumable upload with curl: the opening POST with the metadata, then the file in
# chunks of CHUNK_SIZE through one curl process (one connection), the same requests as the
# library sends. Everything but the upload address is prepared here, before the opening request:
# the chunk files are cut and the chunks' configuration is written with a placeholder for the
# address, so that curl is timed with its requests only (curl_resumable_run).
# Arguments: origin, opening path and query, file, content type, metadata JSON, access token.
curl_resumable_prepare() {
    local origin=$1 open=$2 file=$3 type=$4 metadata=$5 token=$6
    local size
    size=$(stat -c %s "$file")
    CURL_OPEN=(-X POST -H "X-Upload-Content-Type: $type" -H "X-Upload-Content-Length: $size"
        -H "Content-Type: application/json" --data-binary "$metadata" "$origin$open&access_token=$token")
    curl_chunk_template "$file" "&access_token=$token" "Content-Type: $type"
}

# Cuts a file into parts of CHUNK_SIZE in CURL_CHUNKS and sets CURL_TEMPLATE to a curl
# configuration with one PUT per part to "@LOCATION@<suffix>", its Content-Range and the given
# headers; the upload address replaces @LOCATION@ once the opening request has named it.
# Arguments: file, suffix of the address, headers.
curl_chunk_template() {
    local file=$1 suffix=$2 size offset=0 last length part header
    shift 2
    size=$(stat -c %s "$file")
    CURL_CHUNKS="$RUN_DIR/chunks"
    rm -rf "$CURL_CHUNKS" && mkdir -p "$CURL_CHUNKS"
    split -b "$CHUNK_SIZE" -d -a 6 "$file" "$CURL_CHUNKS/part."
    CURL_TEMPLATE=
    for part in "$CURL_CHUNKS"/part.*; do
        length=$((size - offset < CHUNK_SIZE ? size - offset : CHUNK_SIZE))
        last=$((offset + length - 1))
        [ "$offset" -gt 0 ] && CURL_TEMPLATE+=$'next\n'
        CURL_TEMPLATE+="url = \"@LOCATION@$suffix\"
upload-file = \"$part\"
header = \"Content-Range: bytes $offset-$last/$size\"
"
        for header in "$@"; do CURL_TEMPLATE+="header = \"$header\""$'\n'; done
        CURL_TEMPLATE+="header = \"Expect:\"
output = \"/dev/null\"
write-out = \"%{http_code}\\n\"
"
        offset=$((last + 1))
    done
}

# The prepared upload: only curl runs (no command of the shell's own between the requests but
# builtins), so a timer around this call times curl's requests.
curl_resumable_run() {
    local location=
    "${CLIENT_NS[@]}" curl -s -o /dev/null -w '%header{location}' "${CURL_OPEN[@]}" >"$RUN_DIR/location"
    read -r location <"$RUN_DIR/location" || true
    printf '%s' "${CURL_TEMPLATE//@LOCATION@/"$location"}" >"$CURL_CHUNKS/curl.config"
    "${CLIENT_NS[@]}" curl -s -K "$CURL_CHUNKS/curl.config" >"$RUN_DIR/statuses"
}

# Fails unless every chunk was answered 308 and the last one 200; removes the chunk files.
curl_resumable_check() {
    local statuses
    statuses=$(cat "$RUN_DIR/statuses")
    rm -rf "$CURL_CHUNKS"
    if [ -z "$(cat "$RUN_DIR/location")" ]; then
        echo "curl: the opening request gave no Location" >&2
        return 1
    fi
    if [ "$(echo "$statuses" | tail -n 1)" != 200 ] ||
        echo "$statuses" | head -n -1 | grep -qv '^308$'; then
        echo "curl: unexpected statuses: $(echo $statuses)" >&2
        return 1
    fi
}

# The three steps in a row, timed by the stand-in (which counts from the opening request).
curl_resumable_upload() {
    curl_resumable_prepare "$@" && curl_resumable_run && curl_resumable_check
}

# CPU seconds (user + system) of the shell's finished children so far, from the "times"
# builtin, which runs in this shell (no child of its own); sets CHILDREN_CPU.
children_cpu() {
    local shell user system
    times >"$RUN_DIR/times"
    { read -r shell; read -r user system; } <"$RUN_DIR/times"
    CHILDREN_CPU="$user $system"
}

# Seconds from two "children_cpu" readings ("0m1.5s 0m0.2s" each).
cpu_between() {
    awk -v a="$1" -v b="$2" 'function s(t) { split(t, p, "m"); return p[1] * 60 + p[2] }
        BEGIN { split(a, x, " "); split(b, y, " "); printf "%.3f", s(y[1]) + s(y[2]) - s(x[1]) - s(x[2]) }'
}

# CPU seconds per GiB for a byte count and CPU seconds.
cpu_per_gib() {
    awk -v bytes="$1" -v cpu="$2" 'BEGIN {printf "%.2f", cpu * 1073741824 / bytes}'
}

# A "key=value" field of a client's output line.
field() { awk -v key="$1" '{for (i = 1; i <= NF; ++i) if (index($i, key "=") == 1) print substr($i, length(key) + 2)}'; }

# MiB per second for a byte count and seconds.
throughput() {
    awk -v bytes="$1" -v seconds="$2" 'BEGIN {printf "%.1f", bytes / 1048576 / seconds}'
}
