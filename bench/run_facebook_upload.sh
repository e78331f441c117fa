#!/usr/bin/env bash
# Facebook upload benchmark: FacebookProtocol against curl, both sending the same form sequence
# (start, one transfer per range the server names, finish) to the Node stand-in of the Graph
# API (tests/peers/facebook-standin.js, busboy parsing every form) in a process of its own.
#
#   bench/run_facebook_upload.sh [size in bytes]     (default 268435456, i.e. 256 MiB)
#
# Environment: BUILD_DIR (default build-release: configure it Release without sanitizers),
# BENCH_DIR (work files, default /tmp/kaltor-bench), CHUNK_SIZE (the range size the stand-in
# asks for, default 4 MiB), PHOTO_SMALL (the smaller photo, default 32 MiB), JOBS (compile jobs,
# default: every processor).
#
# curl's whole request sequence (its chunk files and its config) is built before its first
# timed request; both clients are timed from their first request to the finish reply, and
# their CPU seconds (user + system) and peak RSS are counted over that span by the same code.
# Every upload must reach the stand-in with the file's SHA-256 (the assembled video, each
# photo's file part), else the script fails.
# Targets: throughput at least 0.8 of curl's; peak RSS at most idle + 2 chunks; a photo's peak
# does not grow with the photo's size.

set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-release}
BENCH_DIR=${BENCH_DIR:-${TMPDIR:-/tmp}/kaltor-bench}
SIZE=${1:-268435456}
CHUNK_SIZE=${CHUNK_SIZE:-4194304}
PHOTO_SMALL=${PHOTO_SMALL:-33554432}
JOBS=${JOBS:-$(getconf _NPROCESSORS_ONLN)}
TOKEN=fb-token-1
CLIENT="$BUILD_DIR/bench/bench_facebook_upload"

mkdir -p "$BENCH_DIR"
RUN_DIR=$(mktemp -d "$BENCH_DIR/facebook.XXXXXX")
STANDIN_PID=
cleanup() {
    if [ -n "$STANDIN_PID" ]; then
        kill "$STANDIN_PID" 2>/dev/null || true
        wait "$STANDIN_PID" 2>/dev/null || true
    fi
    rm -rf "$RUN_DIR"
}
trap cleanup EXIT

cmake --build "$BUILD_DIR" -j "$JOBS" --target bench_facebook_upload >/dev/null

# Input files: the same content each run for the same size.
input_file() {
    local path="$BENCH_DIR/facebook-$1.bin"
    if [ ! -f "$path" ] || [ "$(stat -c %s "$path")" != "$1" ]; then
        head -c "$1" /dev/urandom >"$path"
    fi
    echo "$path"
}
FILE=$(input_file "$SIZE")
SMALL=$(input_file "$PHOTO_SMALL")
FILE_SHA=$(sha256sum "$FILE" | cut -d' ' -f1)

# The stand-in, on a free loopback port.
(cd "$ROOT/tests/peers" && exec node facebook-standin.js) >"$RUN_DIR/standin.out" 2>"$RUN_DIR/standin.err" &
STANDIN_PID=$!
for _ in $(seq 200); do
    grep -q '^LISTENING ' "$RUN_DIR/standin.out" 2>/dev/null && break
    sleep 0.05
done
PORT=$(awk '/^LISTENING /{print $2; exit}' "$RUN_DIR/standin.out")
[ -n "$PORT" ] || { echo "the stand-in did not start: $(cat "$RUN_DIR/standin.err")" >&2; exit 1; }
ORIGIN="http://127.0.0.1:$PORT"

control() {
    curl -s -X POST -H 'Content-Type: application/json' --data-binary "${2:-{\}}" "$ORIGIN/__control/$1"
}
fresh_standin() {
    control reset >/dev/null
    control configure "{\"chunkSize\": $CHUNK_SIZE}" >/dev/null
}
field() {  # the value after a key in a "key value key value" line
    echo "$1" | awk -v key="$2" '{for (i = 1; i < NF; ++i) if ($i == key) {print $(i + 1); exit}}'
}
assembled_sha() {
    control session '{"id": "session-1"}' | sed -n 's/.*"sha256":"\([0-9a-f]*\)".*/\1/p'
}

# ---- The library ---------------------------------------------------------------------------
fresh_standin
LIB=$("$CLIENT" "$ORIGIN" "$FILE" video "$TOKEN" 2>"$RUN_DIR/library.err")
[ "$(field "$LIB" result)" = Success ] || { echo "library upload failed: $LIB" >&2; exit 1; }
[ "$(assembled_sha)" = "$FILE_SHA" ] || { echo "library upload: assembled file differs" >&2; exit 1; }
TRANSFERS=$(control requests | grep -o '"route":"transfer"' | wc -l)

# Qt's own floor: the same sequence through a bare QNetworkAccessManager.
fresh_standin
QNAM=$("$CLIENT" "$ORIGIN" "$FILE" qnam "$TOKEN" 2>>"$RUN_DIR/library.err")
[ "$(field "$QNAM" result)" = Success ] || { echo "bare Qt upload failed: $QNAM" >&2; exit 1; }
[ "$(assembled_sha)" = "$FILE_SHA" ] || { echo "bare Qt upload: assembled file differs" >&2; exit 1; }

# ---- curl: the same sequence, built before it starts ----------------------------------------
fresh_standin
CHUNKS="$RUN_DIR/chunks"
mkdir -p "$CHUNKS"
split -b "$CHUNK_SIZE" -d -a 6 "$FILE" "$CHUNKS/part."
CONFIG="$RUN_DIR/curl.config"
URL="$ORIGIN/v2.9/me/videos?access_token=$TOKEN"
common() {
    cat <<CONFIG
url = "$1"
header = "Expect:"
output = "$RUN_DIR/curl.replies"
write-out = "%{http_code}\n"
CONFIG
}
{
    common "$URL"
    echo 'form = "upload_phase=start"'
    echo "form = \"file_size=$SIZE\""
    offset=0
    for part in "$CHUNKS"/part.*; do
        echo next
        common "$URL"
        echo 'form = "upload_phase=transfer"'
        echo 'form = "upload_session_id=session-1"'
        echo "form = \"start_offset=$offset\""
        echo "form = \"video_file_chunk=@$part;type=video/*;filename=bench.bin\""
        offset=$((offset + $(stat -c %s "$part")))
    done
    echo next
    common "$ORIGIN/v2.9/me/videos?title=bench&description=&privacy=%7B%27value%27%3A%27SELF%27%7D&content_category=OTHER&access_token=$TOKEN"
    echo 'form = "upload_phase=finish"'
    echo 'form = "upload_session_id=session-1"'
} >"$CONFIG"
CURL=$("$CLIENT" --measure curl -s -K "$CONFIG")
[ "$(field "$CURL" exit)" = 0 ] || { echo "curl failed: $CURL" >&2; exit 1; }
STATUSES=$(echo "$CURL" | grep -v '^exit ' | sort -u | tr '\n' ' ')
[ "$STATUSES" = "200 " ] || { echo "curl: unexpected statuses: $STATUSES" >&2; exit 1; }
CURL=$(echo "$CURL" | grep '^exit ')
[ "$(assembled_sha)" = "$FILE_SHA" ] || { echo "curl upload: assembled file differs" >&2; exit 1; }
CURL_IDLE=$("$CLIENT" --measure curl -s -o /dev/null "$ORIGIN/v2.9/me?fields=id&access_token=$TOKEN")
rm -rf "$CHUNKS"

# ---- Photos: the peak must not follow the file's size ---------------------------------------
fresh_standin
PHOTO_SMALL_RUN=$("$CLIENT" "$ORIGIN" "$SMALL" photo "$TOKEN" 2>>"$RUN_DIR/library.err")
PHOTO_LARGE_RUN=$("$CLIENT" "$ORIGIN" "$FILE" photo "$TOKEN" 2>>"$RUN_DIR/library.err")
for run in "$PHOTO_SMALL_RUN" "$PHOTO_LARGE_RUN"; do
    [ "$(field "$run" result)" = Success ] || { echo "photo upload failed: $run" >&2; exit 1; }
done
# The photos' forms, as busboy read them: one file part each, with the files' digests.
PHOTO_SHAS=$(control requests | node -e 'let s = ""; process.stdin.on("data", (d) => (s += d))
    .on("end", () => console.log(JSON.parse(s).requests.filter((r) => r.route === "photos")
        .map((r) => r.files.map((f) => f.sha256).join(",")).join(" ")))')
[ "$PHOTO_SHAS" = "$(sha256sum "$SMALL" | cut -d' ' -f1) $FILE_SHA" ] ||
    { echo "photo upload: the forms' files differ from the photos" >&2; exit 1; }

# ---- Figures ---------------------------------------------------------------------------------
calc() { awk "BEGIN {printf \"$1\", $2}"; }
LIB_S=$(field "$LIB" seconds)
CURL_S=$(field "$CURL" seconds)
GIB=$(calc "%.6f" "$SIZE / 1073741824")
LIB_ABOVE=$(calc "%.1f" "($(field "$LIB" peak_rss_kib) - $(field "$LIB" idle_rss_kib)) / 1024")
CURL_ABOVE=$(calc "%.1f" "($(field "$CURL" peak_rss_kib) - $(field "$CURL_IDLE" peak_rss_kib)) / 1024")
LIMIT=$(calc "%.1f" "2 * $CHUNK_SIZE / 1048576")
photo_above() { calc "%.1f" "($(field "$1" peak_rss_kib) - $(field "$1" idle_rss_kib)) / 1024"; }

echo "video:               $SIZE bytes, ranges of $CHUNK_SIZE bytes named by the stand-in ($TRANSFERS transfers)"
echo "FacebookProtocol:    $(calc "%.1f" "$SIZE / 1048576 / $LIB_S") MiB/s ($LIB_S s), CPU $(calc "%.2f" "$(field "$LIB" cpu_seconds) / $GIB") s/GiB, peak RSS $LIB_ABOVE MiB above idle ($(($(field "$LIB" idle_rss_kib) / 1024)) MiB)"
echo "curl:                $(calc "%.1f" "$SIZE / 1048576 / $CURL_S") MiB/s ($CURL_S s), CPU $(calc "%.2f" "$(field "$CURL" cpu_seconds) / $GIB") s/GiB, peak RSS $CURL_ABOVE MiB above idle ($(($(field "$CURL_IDLE" peak_rss_kib) / 1024)) MiB)"
QNAM_S=$(field "$QNAM" seconds)
echo "bare Qt (QNAM):      $(calc "%.1f" "$SIZE / 1048576 / $QNAM_S") MiB/s ($QNAM_S s), CPU $(calc "%.2f" "$(field "$QNAM" cpu_seconds) / $GIB") s/GiB, the floor of any Qt client"
echo "throughput ratio:    $(calc "%.2f" "$CURL_S / $LIB_S") (library/curl; target >= 0.8); library/bare Qt $(calc "%.2f" "$QNAM_S / $LIB_S")"
echo "library memory:      $LIB_ABOVE MiB above idle (target <= idle + 2 chunks = $LIMIT MiB)"
echo "photo, $PHOTO_SMALL bytes:  peak RSS $(photo_above "$PHOTO_SMALL_RUN") MiB above idle, $(field "$PHOTO_SMALL_RUN" seconds) s"
echo "photo, $SIZE bytes: peak RSS $(photo_above "$PHOTO_LARGE_RUN") MiB above idle, $(field "$PHOTO_LARGE_RUN" seconds) s (target: no growth with the size)"
