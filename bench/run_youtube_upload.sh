#!/usr/bin/env bash
# YouTube upload benchmark: YoutubeProtocol against curl on the same loopback stand-in.
#
#   bench/run_youtube_upload.sh [size in bytes]     (default 268435456, i.e. 256 MiB)
#
# Environment: BUILD_DIR (default build-release, configured Release without sanitizers),
# BENCH_DIR (work files, default /tmp/kaltor-bench), CHUNK_SIZE (curl's chunks; the library's
# chunks are 4 MiB).
# Prints both throughputs and their ratio, and the uploader's idle and peak resident memory.
# Targets: ratio at least 0.8; peak at most 3 chunks above idle.

set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/upload_bench_lib.sh"

SIZE=${1:-268435456}
OPEN="/upload/youtube/v3/videos?uploadType=resumable&part=snippet,status"
METADATA='{"snippet": {"title": "bench", "description": "", "tags": [""], "categoryId": 22}, "status": {"privacyStatus": "private"}}'

bench_build bench_resumable_standin bench_youtube_upload bench_qnam_upload
FILE="$BENCH_DIR/upload-$SIZE.bin"
generate_file "$FILE" "$SIZE"

start_standin /upload/youtube/v3/videos
trap bench_cleanup EXIT

CLIENT=$("$BUILD_DIR/bench/bench_youtube_upload" "$STANDIN_ORIGIN" "$FILE" "$SIZE" 2>/dev/null)
echo "$CLIENT" | grep -q 'result http' || { echo "library upload failed: $CLIENT" >&2; exit 1; }
curl_resumable_upload "$STANDIN_ORIGIN" "$OPEN" "$FILE" "video/*" "$METADATA" bench-token
# Qt's own floor: the same requests through a bare QNetworkAccessManager.
QNAM=$("$BUILD_DIR/bench/bench_qnam_upload" "$STANDIN_ORIGIN" "$FILE" 2>/dev/null)
sleep 0.2
check_no_violations

LIB_S=$(session_seconds 0)
CURL_S=$(session_seconds 1)
QNAM_S=$(session_seconds 2)
IDLE=$(echo "$CLIENT" | awk '{for (i = 1; i < NF; ++i) if ($i == "idle_rss_kib") print $(i + 1)}')
PEAK=$(echo "$CLIENT" | awk '{for (i = 1; i < NF; ++i) if ($i == "peak_rss_kib") print $(i + 1)}')
LIB_T=$(throughput "$SIZE" "$LIB_S")
CURL_T=$(throughput "$SIZE" "$CURL_S")
QNAM_T=$(throughput "$SIZE" "$QNAM_S")
RATIO=$(awk -v a="$CURL_S" -v b="$LIB_S" 'BEGIN {printf "%.2f", a / b}')
ABOVE=$(awk -v p="$PEAK" -v i="$IDLE" 'BEGIN {printf "%.1f", (p - i) / 1024}')
LIMIT=$(awk 'BEGIN {printf "%.1f", 3 * 4194304 / 1048576}')

echo "file:                $SIZE bytes, chunks of 4 MiB"
echo "YoutubeProtocol:     $LIB_T MiB/s ($LIB_S s)"
echo "curl:                $CURL_T MiB/s ($CURL_S s)"
echo "bare Qt (QNAM):      $QNAM_T MiB/s ($QNAM_S s), the floor of any Qt client"
echo "ratio (library/curl): $RATIO (target >= 0.8)"
echo "ratio (library/Qt):   $(awk -v a="$QNAM_S" -v b="$LIB_S" 'BEGIN {printf "%.2f", a / b}')"
echo "uploader RSS:        idle $((IDLE / 1024)) MiB, peak $((PEAK / 1024)) MiB, $ABOVE MiB above idle (target <= $LIMIT MiB)"
