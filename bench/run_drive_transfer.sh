#!/usr/bin/env bash
# Google Drive transfer benchmark: GoogleDriveProtocol against curl, each way, with Drive's
# 512 KiB chunks and ranges, on loopback stand-ins in processes of their own.
#
#   bench/run_drive_transfer.sh [size in bytes]     (default 268435456, i.e. 256 MiB)
#
# Upload: bench_resumable_standin serves "/upload/drive/v3/files" and times each session from its
# opening request to its completing answer, for the library and for curl alike (the shared
# functions of upload_bench_lib.sh). Download: bench_drive_standin serves the same file with
# Range; each client is timed from its first range to its last byte. The file is a pattern
# that never repeats; every upload must reach the stand-in with the file's SHA-256 and every
# download's file must have it, and no request may be refused, else the script fails.
#
# Environment: BUILD_DIR, BENCH_DIR and JOBS as in upload_bench_lib.sh; REPEAT (default 3):
# rounds, interleaved, the best one counts (the machine may be shared); QUICK_ACK=1: the
# stand-ins set TCP_NODELAY and acknowledge received data at once, as production web servers do
# on the wire (support/QuickAck.h); this shows the cost of the delayed ACKs that Qt's HTTP client
# meets because it leaves Nagle's algorithm on.
# Targets: ratio at least 0.8 each way; peak at most 3 chunks above idle.

set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/upload_bench_lib.sh"

SIZE=${1:-268435456}
REPEAT=${REPEAT:-3}
export CHUNK_SIZE=524288
TOKEN=test-token
OPEN="/upload/drive/v3/files?uploadType=resumable"
METADATA='{"description":"","mimeType":"","name":"bench.bin","parents":["root"]}'
[ -n "${QUICK_ACK:-}" ] && export KALTOR_BENCH_QUICK_ACK=1

bench_build bench_resumable_standin bench_drive_standin bench_drive_transfer bench_pattern
FILE="$BENCH_DIR/pattern-$SIZE.bin"
generate_file "$FILE" "$SIZE"
FILE_SHA=$(sha256_of "$FILE")

MEDIA_PID=
stop_all() {
    if [ -n "$MEDIA_PID" ]; then
        kill "$MEDIA_PID" 2>/dev/null || true
        wait "$MEDIA_PID" 2>/dev/null || true
    fi
    bench_cleanup
}
start_standin /upload/drive/v3/files
trap stop_all EXIT
"$BUILD_DIR/bench/bench_drive_standin" --media-file "$FILE" ${QUICK_ACK:+--quick-ack} \
    >"$RUN_DIR/media.log" 2>&1 &
MEDIA_PID=$!
for _ in $(seq 400); do grep -q '^origin=' "$RUN_DIR/media.log" && break; sleep 0.05; done
MEDIA_ORIGIN=$(sed -n 's/^origin=\([^ ]*\) .*/\1/p' "$RUN_DIR/media.log")
MEDIA_ID=$(sed -n 's/.* media_id=\([^ ]*\).*/\1/p' "$RUN_DIR/media.log")
[ -n "$MEDIA_ORIGIN" ] || { echo "the media stand-in did not start" >&2; exit 1; }

min() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b < a) ? b : a}'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b > a) ? b : a}'; }
# Fails unless a downloaded file holds exactly the file's bytes; removes it.
check_download() {
    local digest
    digest=$(sha256_of "$2")
    rm -f "$2"
    [ "$digest" = "$FILE_SHA" ] || { echo "$1 download: other bytes than the file's" >&2; return 1; }
}

# The same ranges as the library asks for, through one curl process (one connection).
DOWNLOAD_CONFIG="$RUN_DIR/download.config"
: >"$DOWNLOAD_CONFIG"
for ((offset = 0; offset < SIZE; offset += CHUNK_SIZE)); do
    last=$((offset + CHUNK_SIZE - 1))
    ((last < SIZE)) || last=$((SIZE - 1))
    ((offset == 0)) || echo "next" >>"$DOWNLOAD_CONFIG"
    cat >>"$DOWNLOAD_CONFIG" <<CONFIG
url = "$MEDIA_ORIGIN/drive/v3/files/$MEDIA_ID?alt=media"
header = "Authorization: Bearer $TOKEN"
header = "Range: bytes=$offset-$last"
CONFIG
done

LIB_UP_S= CURL_UP_S= LIB_DOWN_S= CURL_DOWN_S= QT_DOWN_S= UP_ABOVE= DOWN_ABOVE= QT_ABOVE=
LIB_UP_CPU= CURL_UP_CPU= LIB_DOWN_CPU= CURL_DOWN_CPU= QT_DOWN_CPU=
SESSION=0
for ((round = 0; round < REPEAT; ++round)); do
    CLIENT=$("$BUILD_DIR/bench/bench_drive_transfer" --origin "$STANDIN_ORIGIN" --upload "$FILE" \
        2>/dev/null) || { echo "library upload failed: $CLIENT" >&2; exit 1; }
    UP_ABOVE=$(max "$UP_ABOVE" $(($(field peak_rss_kib <<<"$CLIENT") - $(field idle_rss_kib <<<"$CLIENT"))))
    LIB_UP_CPU=$(min "$LIB_UP_CPU" "$(field cpu_s <<<"$CLIENT")")
    curl_resumable_prepare "$STANDIN_ORIGIN" "$OPEN" "$FILE" "" "$METADATA" "$TOKEN"
    children_cpu
    cpu_before=$CHILDREN_CPU
    curl_resumable_run
    children_cpu
    CURL_UP_CPU=$(min "$CURL_UP_CPU" "$(cpu_between "$cpu_before" "$CHILDREN_CPU")")
    curl_resumable_check
    sleep 0.1
    check_session_bytes $SESSION "$FILE_SHA"
    check_session_bytes $((SESSION + 1)) "$FILE_SHA"
    LIB_UP_S=$(min "$LIB_UP_S" "$(session_seconds $SESSION)")
    CURL_UP_S=$(min "$CURL_UP_S" "$(session_seconds $((SESSION + 1)))")
    SESSION=$((SESSION + 2))

    CLIENT=$("$BUILD_DIR/bench/bench_drive_transfer" --origin "$MEDIA_ORIGIN" --download "$MEDIA_ID" \
        --size "$SIZE" --target "$RUN_DIR/lib-down.bin" 2>/dev/null) ||
        { echo "library download failed: $CLIENT" >&2; exit 1; }
    DOWN_ABOVE=$(max "$DOWN_ABOVE" $(($(field peak_rss_kib <<<"$CLIENT") - $(field idle_rss_kib <<<"$CLIENT"))))
    LIB_DOWN_S=$(min "$LIB_DOWN_S" "$(field seconds <<<"$CLIENT")")
    LIB_DOWN_CPU=$(min "$LIB_DOWN_CPU" "$(field cpu_s <<<"$CLIENT")")
    children_cpu
    cpu_before=$CHILDREN_CPU
    started=$EPOCHREALTIME
    curl -sS -K "$DOWNLOAD_CONFIG" >"$RUN_DIR/curl-down.bin"
    finished=$EPOCHREALTIME
    children_cpu
    CURL_DOWN_S=$(min "$CURL_DOWN_S" "$(awk -v a="$started" -v b="$finished" 'BEGIN {print b - a}')")
    CURL_DOWN_CPU=$(min "$CURL_DOWN_CPU" "$(cpu_between "$cpu_before" "$CHILDREN_CPU")")
    check_download library "$RUN_DIR/lib-down.bin"
    check_download curl "$RUN_DIR/curl-down.bin"
    # Qt's own floor: the same ranges through a bare QNetworkAccessManager.
    CLIENT=$("$BUILD_DIR/bench/bench_drive_transfer" --origin "$MEDIA_ORIGIN" --download "$MEDIA_ID" \
        --size "$SIZE" --target "$RUN_DIR/qt-down.bin" --bare 2>/dev/null) ||
        { echo "bare Qt download failed: $CLIENT" >&2; exit 1; }
    QT_DOWN_S=$(min "$QT_DOWN_S" "$(field seconds <<<"$CLIENT")")
    QT_DOWN_CPU=$(min "$QT_DOWN_CPU" "$(field cpu_s <<<"$CLIENT")")
    QT_ABOVE=$(max "$QT_ABOVE" $(($(field peak_rss_kib <<<"$CLIENT") - $(field idle_rss_kib <<<"$CLIENT"))))
    check_download "bare Qt" "$RUN_DIR/qt-down.bin"
done
check_no_violations
if grep -q '^violation ' "$RUN_DIR/media.log"; then
    grep '^violation ' "$RUN_DIR/media.log" >&2
    exit 1
fi

report() {
    local way=$1 lib_s=$2 curl_s=$3 above=$4 lib_cpu=$5 curl_cpu=$6
    printf "%-9s GoogleDriveProtocol %7s MiB/s (CPU %5s s/GiB)   curl %7s MiB/s (CPU %5s s/GiB)   ratio %s (target >= 0.8)   " \
        "$way" "$(throughput "$SIZE" "$lib_s")" "$(cpu_per_gib "$SIZE" "$lib_cpu")" \
        "$(throughput "$SIZE" "$curl_s")" "$(cpu_per_gib "$SIZE" "$curl_cpu")" \
        "$(awk -v a="$curl_s" -v b="$lib_s" 'BEGIN {printf "%.2f", a / b}')"
    printf "RSS above idle %s KiB = %s chunks (target <= 3)\n" "$above" \
        "$(awk -v k="$above" -v c="$CHUNK_SIZE" 'BEGIN {printf "%.1f", k * 1024 / c}')"
}
echo "file: $SIZE bytes, chunks and ranges of $CHUNK_SIZE bytes, best of $REPEAT rounds${QUICK_ACK:+, stand-ins with TCP_NODELAY and immediate ACKs}; bytes ok (every transfer); load: $(uptime | sed 's/.*load average: //')"
report upload "$LIB_UP_S" "$CURL_UP_S" "$UP_ABOVE" "$LIB_UP_CPU" "$CURL_UP_CPU"
report download "$LIB_DOWN_S" "$CURL_DOWN_S" "$DOWN_ABOVE" "$LIB_DOWN_CPU" "$CURL_DOWN_CPU"
printf "download  bare Qt (QNAM) %7s MiB/s (CPU %5s s/GiB), RSS above idle %s KiB: the floor of any Qt client; " \
    "$(throughput "$SIZE" "$QT_DOWN_S")" "$(cpu_per_gib "$SIZE" "$QT_DOWN_CPU")" "$QT_ABOVE"
printf "library/Qt ratio %s\n" "$(awk -v a="$QT_DOWN_S" -v b="$LIB_DOWN_S" 'BEGIN {printf "%.2f", a / b}')"
