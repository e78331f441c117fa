#!/usr/bin/env bash
# Google Drive transfer benchmark: a file of SIZE bytes (256 MiB by default) goes up through
# GoogleDriveProtocol's resumable upload and comes down through its ranged download, 512 KiB per
# request, against loopback stand-ins running in processes of their own (bench_resumable_standin
# for the upload, bench_drive_standin for the download); then curl sends
# the same requests (same chunks and ranges, same headers, one connection) to the same stand-in.
# Prints the throughput of both, their ratio, and the client's resident memory above its idle
# size.
#
#   bench/drive_transfer.sh [SIZE]        (BUILD_DIR=build-bench by default, a Release build)
#   QUICK_ACK=1 bench/drive_transfer.sh   the stand-ins acknowledge at once (support/QuickAck.h)
#   REPEAT=5 bench/drive_transfer.sh      more runs per side (the best one counts)
set -euo pipefail
cd "$(dirname "$0")/.."

SIZE="${1:-268435456}"
CHUNK=524288
TOKEN="test-token"
BUILD_DIR="${BUILD_DIR:-build-bench}"

cmake -S . -B "$BUILD_DIR" -DKALTOR_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j 8 --target bench_drive_transfer bench_drive_standin \
    bench_resumable_standin >/dev/null
BIN="$BUILD_DIR/bench"

WORK="$(mktemp -d)"
STANDIN_PID=""
UPLOAD_STANDIN_PID=""
cleanup() {
    [ -n "$STANDIN_PID" ] && kill "$STANDIN_PID" 2>/dev/null || true
    [ -n "$UPLOAD_STANDIN_PID" ] && kill "$UPLOAD_STANDIN_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

"$BIN/bench_drive_standin" --media-size "$SIZE" ${QUICK_ACK:+--quick-ack} \
    >"$WORK/standin.out" 2>"$WORK/standin.err" &
STANDIN_PID=$!
for _ in $(seq 50); do grep -q origin= "$WORK/standin.out" 2>/dev/null && break; sleep 0.1; done
ORIGIN="$(sed -n 's/^origin=\([^ ]*\) .*/\1/p' "$WORK/standin.out")"
MEDIA_ID="$(sed -n 's/.*media_id=\([^ ]*\).*/\1/p' "$WORK/standin.out")"
[ -n "$ORIGIN" ] || { echo "the stand-in did not start" >&2; exit 1; }
env ${QUICK_ACK:+KALTOR_BENCH_QUICK_ACK=1} "$BIN/bench_resumable_standin" >"$WORK/uploads.out" \
    2>"$WORK/uploads.err" &
UPLOAD_STANDIN_PID=$!
for _ in $(seq 50); do grep -q listening "$WORK/uploads.out" 2>/dev/null && break; sleep 0.1; done
UPLOAD_ORIGIN="http://127.0.0.1:$(sed -n 's/^listening //p' "$WORK/uploads.out")"

now_ns() { date +%s%N; }
mib_per_s() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.1f", b / 1048576 / (ns / 1e9) }'; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

head -c "$SIZE" /dev/urandom >"$WORK/up.bin"
split -b "$CHUNK" -d -a 6 "$WORK/up.bin" "$WORK/chunk."

# --- One round: the library and curl, each way ----------------------------------------------------
META='{"description":"","mimeType":"","name":"bench.bin","parents":["root"]}'
curl_upload() {
    # The same opening request, then the same chunk PUTs over one connection.
    curl -sS -o /dev/null -D "$WORK/open.headers" -X POST \
        -H "Content-Type: application/json" -H "X-Upload-Content-Length: $SIZE" -H "Expect:" \
        --data-binary "$META" "$UPLOAD_ORIGIN/upload/drive/v3/files?uploadType=resumable&access_token=$TOKEN"
    local location offset=0 length part
    location="$(tr -d '\r' <"$WORK/open.headers" | sed -n 's/^[Ll]ocation: //p')"
    {
        for part in "$WORK"/chunk.*; do
            length="$(stat -c %s "$part")"
            ((offset > 0)) && echo "next"
            echo "url = \"$location&access_token=$TOKEN\""
            echo "request = \"PUT\""
            echo "header = \"Content-Range: bytes $offset-$((offset + length - 1))/$SIZE\""
            echo "header = \"Content-Type:\""
            echo "header = \"Expect:\""
            echo "data-binary = \"@$part\""
            echo "output = \"/dev/null\""
            offset=$((offset + length))
        done
    } >"$WORK/upload.curl"
    curl -sS -K "$WORK/upload.curl"
}
{
    for ((offset = 0; offset < SIZE; offset += CHUNK)); do
        last=$((offset + CHUNK - 1))
        ((last >= SIZE)) && last=$((SIZE - 1))
        ((offset > 0)) && echo "next"
        echo "url = \"$ORIGIN/drive/v3/files/$MEDIA_ID?alt=media\""
        echo "header = \"Authorization: Bearer $TOKEN\""
        echo "header = \"Range: bytes=$offset-$last\""
    done
} >"$WORK/download.curl"

# The machine may be shared: each side runs REPEAT times, interleaved, and the best run counts.
REPEAT="${REPEAT:-3}"
best_line() {  # keeps the line with the higher throughput, and the higher memory of the two
    local old="$1" new="$2"
    [ -z "$old" ] && { echo "$new"; return; }
    awk -v a="$(field mib_per_s "$old")" -v b="$(field mib_per_s "$new")" 'BEGIN { exit !(b > a) }' \
        && echo "$new" || echo "$old"
}
LIB_UP="" LIB_DOWN="" CURL_UP_NS=0 CURL_DOWN_NS=0 MAX_UP_KIB=0 MAX_DOWN_KIB=0
above_idle() { echo $(($(field peak_rss_kib "$1") - $(field idle_rss_kib "$1"))); }
for ((round = 1; round <= REPEAT; round++)); do
    line="$("$BIN/bench_drive_transfer" --origin "$UPLOAD_ORIGIN" --upload "$WORK/up.bin" 2>/dev/null)"
    [ "$(field result "$line")" = success ] || { echo "library upload failed: $line" >&2; exit 1; }
    LIB_UP="$(best_line "$LIB_UP" "$line")"
    ((MAX_UP_KIB < $(above_idle "$line"))) && MAX_UP_KIB=$(above_idle "$line")
    started="$(now_ns)"
    curl_upload
    elapsed=$(($(now_ns) - started))
    ((CURL_UP_NS == 0 || elapsed < CURL_UP_NS)) && CURL_UP_NS=$elapsed

    line="$("$BIN/bench_drive_transfer" --origin "$ORIGIN" --download "$MEDIA_ID" --size "$SIZE" \
        --target "$WORK/lib-down.bin" 2>/dev/null)"
    [ "$(field result "$line")" = success ] || { echo "library download failed: $line" >&2; exit 1; }
    LIB_DOWN="$(best_line "$LIB_DOWN" "$line")"
    ((MAX_DOWN_KIB < $(above_idle "$line"))) && MAX_DOWN_KIB=$(above_idle "$line")
    started="$(now_ns)"
    curl -sS -K "$WORK/download.curl" >"$WORK/curl-down.bin"
    elapsed=$(($(now_ns) - started))
    ((CURL_DOWN_NS == 0 || elapsed < CURL_DOWN_NS)) && CURL_DOWN_NS=$elapsed
    cmp -s "$WORK/lib-down.bin" "$WORK/curl-down.bin" || { echo "downloads differ" >&2; exit 1; }
done

# --- Report -------------------------------------------------------------------------------------
report() {
    local name="$1" line="$2" curl_ns="$3" above="$4"
    local lib curl ratio chunks
    lib="$(field mib_per_s "$line")"
    curl="$(mib_per_s "$SIZE" "$curl_ns")"
    ratio="$(awk -v a="$lib" -v b="$curl" 'BEGIN { printf "%.2f", a / b }')"
    chunks="$(awk -v k="$above" -v c="$CHUNK" 'BEGIN { printf "%.1f", k * 1024 / c }')"
    printf "%-9s library %8s MiB/s  curl %8s MiB/s  ratio %s (target >= 0.80)  " \
        "$name" "$lib" "$curl" "$ratio"
    printf "memory above idle (worst run) %d KiB = %s chunks (target <= 3)\n" "$above" "$chunks"
}
echo "Drive transfer of $SIZE bytes in chunks of $CHUNK bytes, best of $REPEAT runs each${QUICK_ACK:+, stand-ins acknowledging at once}"
report upload "$LIB_UP" "$CURL_UP_NS" "$MAX_UP_KIB"
report download "$LIB_DOWN" "$CURL_DOWN_NS" "$MAX_DOWN_KIB"
