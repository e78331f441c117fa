#!/usr/bin/env bash
# Vimeo upload benchmark: VimeoProtocol against curl on the Vimeo stand-in, whose tus server
# (@tus/server with its file store, tests/peers/vimeo-standin.js) runs in a Node process of its
# own.
#
#   bench/run_vimeo_upload.sh [size in bytes]     (default 268435456, i.e. 256 MiB)
#
# Environment: BUILD_DIR (default build-release, configured Release without sanitizers),
# BENCH_DIR (work files, default /tmp/kaltor-bench), JOBS (compile jobs, default: every
# processor), YOUTUBE_RATIO (the library/curl ratio the YouTube upload reaches, the throughput
# target; when it is not set, bench/run_youtube_upload.sh runs first to measure it on this
# machine).
#
# Both clients send the same requests: the create request, the tags, then the file in PATCHes of
# 32 MiB with the same headers. The stand-in times both the same way, from the create request's
# arrival to the reply that confirms the whole size; curl's chunk files and its configuration
# are made before that, only the upload link from the create reply is filled in afterwards.
# Prints throughput, CPU seconds (user + system) per GiB and peak resident memory above idle of
# both clients, beside the targets: throughput ratio at least YOUTUBE_RATIO, library memory at
# most 2 chunks above idle.

set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/upload_bench_lib.sh"

SIZE=${1:-268435456}
VIMEO_CHUNK=33554432
TOKEN=bench-token
if [ -z "${YOUTUBE_RATIO:-}" ]; then
    YOUTUBE_RATIO=$("$(dirname "${BASH_SOURCE[0]}")/run_youtube_upload.sh" "$SIZE" 2>/dev/null |
        awk '/^ratio \(library\/curl\)/ {print $3; exit}')
    YOUTUBE_RATIO=${YOUTUBE_RATIO:-unknown}
fi
ACCEPT="Accept: application/vnd.vimeo.*+json;version=3.4"
VIDEO_JSON="{\"name\": \"bench\", \"description\": \"\", \"privacy\": {\"view\": \"nobody\"}, \"upload\": {\"approach\": \"tus\", \"size\": \"$SIZE\"}}"
TAGS_JSON='[{"name": "bench"}]'

bench_build bench_vimeo_upload bench_pattern
MEASURE="$BUILD_DIR/bench/bench_vimeo_upload measure"
FILE="$BENCH_DIR/pattern-$SIZE.bin"
generate_file "$FILE" "$SIZE"

PEER_LOG="$RUN_DIR/vimeo-standin.log"
node "$BENCH_ROOT/tests/peers/vimeo-standin.js" >"$PEER_LOG" 2>&1 &
PEER_PID=$!
stop_peer() {
    kill "$PEER_PID" 2>/dev/null || true
    wait "$PEER_PID" 2>/dev/null || true
    bench_cleanup
}
trap stop_peer EXIT
for _ in $(seq 200); do grep -q '^LISTENING ' "$PEER_LOG" && break; sleep 0.05; done
ORIGIN="http://127.0.0.1:$(awk '/^LISTENING /{print $2; exit}' "$PEER_LOG")"

control() { curl -s -X POST --data-binary "${2:-{\}}" "$ORIGIN/__control/$1"; }
# A value of the stand-in's report of its one upload (seconds, offset, sha256).
uploaded() {
    control report | node -e 'let s = ""; process.stdin.on("data", (d) => (s += d)).on("end",
        () => console.log(JSON.parse(s).uploads[0][process.argv[1]]))' "$1"
}
field() { awk -v name="$2" '{for (i = 1; i < NF; ++i) if ($i == name) print $(i + 1)}' <<<"$1"; }
EXPECTED_SHA=$(sha256sum "$FILE" | awk '{print $1}')
check_stored() {
    if [ "$(uploaded offset)" != "$SIZE" ] || [ "$(uploaded sha256)" != "$EXPECTED_SHA" ]; then
        echo "$1: the tus server does not hold the file" >&2
        exit 1
    fi
}

# The library.
control configure "{\"token\": \"$TOKEN\"}" >/dev/null
CLIENT=$("$BUILD_DIR/bench/bench_vimeo_upload" "$ORIGIN" "$FILE" "$TOKEN" 2>/dev/null)
grep -q 'result http' <<<"$CLIENT" || { echo "library upload failed: $CLIENT" >&2; exit 1; }
check_stored VimeoProtocol
LIB_S=$(uploaded seconds)

# curl: every chunk file and the whole configuration first; "@LINK@" and "@URI@" stand for what
# the create reply names.
control reset >/dev/null
CHUNKS="$RUN_DIR/chunks"
mkdir -p "$CHUNKS"
split -b "$VIMEO_CHUNK" -d -a 6 "$FILE" "$CHUNKS/part."
TEMPLATE="$CHUNKS/curl.template"
cat >"$TEMPLATE" <<CONFIG
url = "$ORIGIN@URI@/tags"
request = "PUT"
header = "Authorization: bearer $TOKEN"
header = "$ACCEPT"
header = "Content-Type: application/json"
data-binary = "$(sed 's/"/\\"/g' <<<"$TAGS_JSON")"
output = "/dev/null"
write-out = "%{http_code}\n"
CONFIG
OFFSET=0
for part in "$CHUNKS"/part.*; do
    cat >>"$TEMPLATE" <<CONFIG
next
url = "@LINK@"
request = "PATCH"
upload-file = "$part"
header = "$ACCEPT"
header = "Tus-Resumable: 1.0.0"
header = "Upload-Offset: $OFFSET"
header = "Content-Type: application/offset+octet-stream"
header = "Expect:"
output = "/dev/null"
write-out = "%{http_code}\n"
CONFIG
    OFFSET=$((OFFSET + $(stat -c %s "$part")))
done
CREATED="$CHUNKS/create.json"
CURL_CREATE=$($MEASURE curl -s -X POST -H "Authorization: bearer $TOKEN" -H "$ACCEPT" \
    -H "Content-Type: application/json" --data-binary "$VIDEO_JSON" -o "$CREATED" \
    "$ORIGIN/me/videos?fields=upload.upload_link,link,uri")
LINK=$(grep -o '"upload_link":"[^"]*"' "$CREATED" | cut -d'"' -f4)
URI=$(grep -o '"uri":"[^"]*"' "$CREATED" | cut -d'"' -f4)
sed -e "s|@LINK@|$LINK|" -e "s|@URI@|$URI|" "$TEMPLATE" >"$CHUNKS/curl.config"
CURL_SEND=$($MEASURE curl -s -K "$CHUNKS/curl.config")
check_stored curl
CURL_S=$(uploaded seconds)
# curl's idle: the same program for one small request.
CURL_IDLE=$($MEASURE curl -s -o /dev/null "$ORIGIN/portrait/idle")

GIB=1073741824
per_gib() { awk -v u="$1" -v s="$2" -v b="$SIZE" -v g="$GIB" 'BEGIN {printf "%.2f", (u + s) * g / b}'; }
LIB_CPU=$(per_gib "$(field "$CLIENT" user_s)" "$(field "$CLIENT" sys_s)")
CURL_USER=$(awk -v a="$(field "$CURL_CREATE" user_s)" -v b="$(field "$CURL_SEND" user_s)" 'BEGIN {print a + b}')
CURL_SYS=$(awk -v a="$(field "$CURL_CREATE" sys_s)" -v b="$(field "$CURL_SEND" sys_s)" 'BEGIN {print a + b}')
CURL_CPU=$(per_gib "$CURL_USER" "$CURL_SYS")
LIB_IDLE=$(field "$CLIENT" idle_rss_kib)
LIB_PEAK=$(field "$CLIENT" peak_rss_kib)
CURL_PEAK=$(field "$CURL_SEND" peak_rss_kib)
CURL_IDLE_KIB=$(field "$CURL_IDLE" peak_rss_kib)
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

echo "file:                 $SIZE bytes, PATCHes of 32 MiB, tus server @tus/server in Node"
echo "VimeoProtocol:        $(throughput "$SIZE" "$LIB_S") MiB/s ($LIB_S s), CPU $LIB_CPU s/GiB"
echo "curl:                 $(throughput "$SIZE" "$CURL_S") MiB/s ($CURL_S s), CPU $CURL_CPU s/GiB"
echo "ratio (library/curl): $(awk -v a="$CURL_S" -v b="$LIB_S" 'BEGIN {printf "%.2f", a / b}') (target >= $YOUTUBE_RATIO, the YouTube upload's)"
echo "library RSS:          idle $(mib "$LIB_IDLE") MiB, peak $(mib "$LIB_PEAK") MiB, $(mib $((LIB_PEAK - LIB_IDLE))) MiB above idle (target <= $(mib $((2 * VIMEO_CHUNK / 1024))) MiB)"
echo "curl RSS:             idle $(mib "$CURL_IDLE_KIB") MiB, peak $(mib "$CURL_PEAK") MiB, $(mib $((CURL_PEAK - CURL_IDLE_KIB))) MiB above idle"
