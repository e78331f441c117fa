#!/usr/bin/env bash
# YouTube upload benchmark: YoutubeProtocol against curl on the same loopback stand-in.
#
#   bench/run_youtube_upload.sh [size in bytes]     (default 268435456, i.e. 256 MiB)
#
# Environment: BUILD_DIR (default build-release, configured Release without sanitizers),
# BENCH_DIR (work files, default /tmp/kaltor-bench), JOBS (compile jobs, default: every
# processor); QUICK_ACK=1: the stand-in sets TCP_NODELAY and acknowledges received data at once
# (support/QuickAck.h).
# The stand-in times each upload from its opening request to its completing answer; curl's
# requests are all prepared before its opening request. Prints both throughputs, their ratio,
# the CPU seconds (user + system) per GiB of each client, and the uploader's idle and peak
# resident memory. Every upload must reach the stand-in intact (the SHA-256 of what it kept is
# the file's; the file is a pattern that never repeats) and without a refused request, else the
# script fails. Targets: ratio at least 0.8; peak at most 3 chunks above idle.

set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/upload_bench_lib.sh"

SIZE=${1:-268435456}
export CHUNK_SIZE=4194304  # the library's chunks
OPEN="/upload/youtube/v3/videos?uploadType=resumable&part=snippet,status"
METADATA='{"snippet": {"title": "bench", "description": "", "tags": [""], "categoryId": 22}, "status": {"privacyStatus": "private"}}'
[ -n "${QUICK_ACK:-}" ] && export KALTOR_BENCH_QUICK_ACK=1

bench_build bench_resumable_standin bench_youtube_upload bench_qnam_upload bench_pattern
FILE="$BENCH_DIR/pattern-$SIZE.bin"
generate_file "$FILE" "$SIZE"
FILE_SHA=$(sha256_of "$FILE")

start_standin /upload/youtube/v3/videos
trap bench_cleanup EXIT

CLIENT_LINE=$("$BUILD_DIR/bench/bench_youtube_upload" "$STANDIN_ORIGIN" "$FILE" "$SIZE" 2>/dev/null) ||
    { echo "library upload failed: $CLIENT_LINE" >&2; exit 1; }
curl_resumable_prepare "$STANDIN_ORIGIN" "$OPEN" "$FILE" "video/*" "$METADATA" bench-token
children_cpu
CPU_BEFORE=$CHILDREN_CPU
curl_resumable_run
children_cpu
CURL_CPU=$(cpu_between "$CPU_BEFORE" "$CHILDREN_CPU")
curl_resumable_check
# Qt's own floor: the same requests through a bare QNetworkAccessManager.
QNAM=$("$BUILD_DIR/bench/bench_qnam_upload" "$STANDIN_ORIGIN" "$FILE" 2>/dev/null)
sleep 0.2
check_no_violations
for session in 0 1 2; do check_session_bytes "$session" "$FILE_SHA"; done

LIB_S=$(session_seconds 0)
CURL_S=$(session_seconds 1)
QNAM_S=$(session_seconds 2)
LIB_CPU=$(field cpu_s <<<"$CLIENT_LINE")
IDLE=$(field idle_rss_kib <<<"$CLIENT_LINE")
PEAK=$(field peak_rss_kib <<<"$CLIENT_LINE")
RATIO=$(awk -v a="$CURL_S" -v b="$LIB_S" 'BEGIN {printf "%.2f", a / b}')
ABOVE=$(awk -v p="$PEAK" -v i="$IDLE" 'BEGIN {printf "%.1f", (p - i) / 1024}')
LIMIT=$(awk 'BEGIN {printf "%.1f", 3 * 4194304 / 1048576}')

echo "file:                $SIZE bytes, chunks of 4 MiB${QUICK_ACK:+, stand-in with TCP_NODELAY and immediate ACKs}; bytes ok (every upload); load: $(uptime | sed 's/.*load average: //')"
echo "YoutubeProtocol:     $(throughput "$SIZE" "$LIB_S") MiB/s ($LIB_S s), CPU $(cpu_per_gib "$SIZE" "$LIB_CPU") s/GiB"
echo "curl:                $(throughput "$SIZE" "$CURL_S") MiB/s ($CURL_S s), CPU $(cpu_per_gib "$SIZE" "$CURL_CPU") s/GiB"
echo "bare Qt (QNAM):      $(throughput "$SIZE" "$QNAM_S") MiB/s ($QNAM_S s), the floor of any Qt client"
echo "ratio (library/curl): $RATIO (target >= 0.8)"
echo "ratio (library/Qt):   $(awk -v a="$QNAM_S" -v b="$LIB_S" 'BEGIN {printf "%.2f", a / b}')"
echo "uploader RSS:        idle $((IDLE / 1024)) MiB, peak $((PEAK / 1024)) MiB, $ABOVE MiB above idle (target <= $LIMIT MiB)"
