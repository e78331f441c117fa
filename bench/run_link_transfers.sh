#!/usr/bin/env bash
# Transfers over emulated links: the library and curl against the same stand-in, the client and
# the stand-in in two network namespaces joined by bench_link_emulator (a rate limit and a delay
# each way, drop-tail queues), on the links the library's users have.
#
#   sudo bench/run_link_transfers.sh [link name ...]     (default: every emulated link of LINKS)
#
# For each link and transfer it prints the library's seconds, curl's with the same requests and
# a bare QNetworkAccessManager's (where the table has one), curl/library (the ratio: 1 is level,
# above 1 the library is faster), the library's and curl's time over the link's bound (bytes /
# rate + requests x round trip), each client's CPU seconds (user + system) per GiB, the
# library's CPU over bare Qt's, the library's peak resident memory above idle (MiB) and whether
# the bytes arrived intact. Each client is timed by itself from its first request to the last
# answer: the library program from the call that starts the transfer, curl from before its
# first process starts (all its requests are prepared before). Best of REPEAT rounds (default
# 2), interleaved; memory is the highest of the rounds.
#
# Every run of every client is checked: the transfer file is a pattern that never repeats
# (bench_pattern), a download's file must have its SHA-256, an upload's stand-in reports the
# SHA-256 of what it received (the C++ stand-ins hash the bytes as they arrive, on a thread of
# their own so that no answer waits for it, and keep nothing; the Node ones hash what their
# stores hold), and no request may have been refused by the stand-in
# (its "violation" lines, or statuses of 400 and more the Node stand-ins recorded). A run that
# fails a check gives no figures: the column "bytes" says BAD, the reason goes to stderr and the
# script exits non-zero at the end.
#
# It is a benchmark, not a test: it runs by hand as root (network namespaces and TUN devices),
# uses only loopback-range addresses inside the namespaces it makes (127.1.0.1 for the client,
# 127.1.0.2 for the stand-in, with route_localnet, since the library accepts plain http only for
# loopback hosts), stops every process it started and removes the namespaces on exit, also when
# interrupted. Each client run is bounded by CLIENT_TIMEOUT seconds (default 600).
# Environment: BUILD_DIR, BENCH_DIR and JOBS as in upload_bench_lib.sh, REPEAT, CLIENT_TIMEOUT,
# LINK_SIZE (bytes per transfer on every link instead of the table's), TRANSFER (names of the
# table's transfers to run, separated by spaces; default every one).
# Targets: on the 20 ms and 80 ms links every transfer at least 0.97 of curl and within 1.10 of
# the bound, and each download's CPU per GiB at most 1.5 times bare Qt's; on the 1 Gbit link at
# least 0.95 of curl; every run's bytes ok.

set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/upload_bench_lib.sh"

# The links: name, rate in Mbit/s, round trip in ms, bytes moved per transfer. A rate of 0 is
# plain loopback (127.0.0.1, no namespaces, no bound), run only when named on the command line.
LINKS=(
    "20ms-100Mbit 100 20 67108864"
    "80ms-50Mbit 50 80 67108864"
    "2ms-1Gbit 1000 2 268435456"
    "loopback 0 0 268435456"
)

# The Node stand-ins' own token; the PATCH size of the Vimeo upload; the range size the
# Facebook stand-in is told to ask for (the library sends the ranges the server names).
VIMEO_TOKEN=vimeo-access-token VIMEO_CHUNK=33554432
FACEBOOK_TOKEN=fb-token-1 FACEBOOK_CHUNK=4194304

# The transfers, one line each: name | stand-in command | library command | curl sequence |
# requests [| bare Qt command]. In the commands @ADDR@ is the stand-in's address, @ORIGIN@ its origin, @SIZE@ the
# byte count, @FILE@ the transfer file (uploaded, or served for download), @TARGET@ where a
# download goes. A stand-in is a program
# of the build's bench/ or, written "node:<script>", a Node peer of tests/peers/; it prints
# "origin=<origin>" once it listens; the library program prints one TransferMeter line. The curl
# sequence names two shell functions: <name>_prepare (everything before the first request, not
# timed) and <name>_run (only curl, timed); both see ORIGIN, SIZE, FILE and TARGET, and a
# <name>_check may verify the answers afterwards; a <name>_configure sets the stand-in up for both
# clients once it listens (not timed). Requests: the fixed requests and the chunk or
# range size ("1 524288": one opening request, then one per 512 KiB; "1 0": one request). The
# optional bare Qt command makes the same requests through a bare QNetworkAccessManager: the
# floor any Qt 5 client has, printed beside the library.
TRANSFERS=(
    "youtube-upload|bench_resumable_standin --address @ADDR@ 0 /upload/youtube/v3/videos|bench_youtube_upload @ORIGIN@ @FILE@ @SIZE@|curl_youtube_upload|1 4194304|bench_qnam_upload @ORIGIN@ @FILE@"
    "drive-upload|bench_resumable_standin --address @ADDR@ 0|bench_drive_transfer --origin @ORIGIN@ --upload @FILE@|curl_drive_upload|1 524288|bench_qnam_upload @ORIGIN@ @FILE@ 524288"
    "drive-download|bench_drive_standin --address @ADDR@ --media-file @FILE@|bench_drive_transfer --origin @ORIGIN@ --download bench-media --size @SIZE@ --target @TARGET@|curl_drive_download|0 524288|bench_drive_transfer --origin @ORIGIN@ --download bench-media --size @SIZE@ --target @TARGET@ --bare"
    "kaltorcloud-upload|bench_kaltorcloud_standin --address @ADDR@|bench_kaltorcloud_transfer --origin @ORIGIN@ --upload @FILE@|curl_kaltorcloud_upload|1 524288"
    "kaltorcloud-download|bench_kaltorcloud_standin --address @ADDR@ --media-file @FILE@|bench_kaltorcloud_transfer --origin @ORIGIN@ --download bench-media --size @SIZE@ --target @TARGET@|curl_kaltorcloud_download|1 0|bench_kaltorcloud_transfer --origin @ORIGIN@ --download bench-media --size @SIZE@ --target @TARGET@ --bare"
    "vimeo-upload|node:vimeo-standin.js --address @ADDR@|bench_vimeo_upload @ORIGIN@ @FILE@ $VIMEO_TOKEN|curl_vimeo_upload|2 $VIMEO_CHUNK|bench_vimeo_upload @ORIGIN@ @FILE@ $VIMEO_TOKEN bare"
    "facebook-upload|node:facebook-standin.js --address @ADDR@|bench_facebook_upload @ORIGIN@ @FILE@ video $FACEBOOK_TOKEN|curl_facebook_upload|2 $FACEBOOK_CHUNK|bench_facebook_upload @ORIGIN@ @FILE@ qnam $FACEBOOK_TOKEN"
)

# ---- curl sequences (the same requests as the library sends) ----

curl_youtube_upload_prepare() {
    CHUNK_SIZE=4194304 curl_resumable_prepare "$ORIGIN" \
        "/upload/youtube/v3/videos?uploadType=resumable&part=snippet,status" "$FILE" "video/*" \
        '{"snippet": {"title": "bench", "description": "", "tags": [""], "categoryId": 22}, "status": {"privacyStatus": "private"}}' \
        bench-token
}
curl_youtube_upload_run() { curl_resumable_run; }
curl_youtube_upload_check() { curl_resumable_check; }

curl_drive_upload_prepare() {
    CHUNK_SIZE=524288 curl_resumable_prepare "$ORIGIN" "/upload/drive/v3/files?uploadType=resumable" \
        "$FILE" "" '{"description":"","mimeType":"","name":"bench.bin","parents":["root"]}' test-token
}
curl_drive_upload_run() { curl_resumable_run; }
curl_drive_upload_check() { curl_resumable_check; }

curl_drive_download_prepare() {
    local offset last
    : >"$RUN_DIR/download.config"
    for ((offset = 0; offset < SIZE; offset += 524288)); do
        last=$((offset + 524288 - 1))
        ((last < SIZE)) || last=$((SIZE - 1))
        ((offset == 0)) || echo "next" >>"$RUN_DIR/download.config"
        printf 'url = "%s"\nheader = "Authorization: Bearer test-token"\nheader = "Range: bytes=%s-%s"\n' \
            "$ORIGIN/drive/v3/files/bench-media?alt=media" "$offset" "$last" >>"$RUN_DIR/download.config"
    done
}
curl_drive_download_run() { "${CLIENT_NS[@]}" curl -sS -K "$RUN_DIR/download.config" >"$TARGET"; }

# KaltorCloud: the file is created (its answer names the upload address), then sent in 512 KiB
# chunks through one curl process, with the SSO token the library signs in with.
curl_kaltorcloud_upload_prepare() {
    CHUNK_SIZE=524288 curl_chunk_template "$FILE" "" "Authorization: Bearer bench-sso" \
        "Content-Type: application/octet-stream"
}
curl_kaltorcloud_upload_run() {
    local answer= location=
    "${CLIENT_NS[@]}" curl -s -X POST -H "Authorization: Bearer bench-sso" \
        -H "Content-Type: application/octet-stream" \
        --data-binary "{\"name\":\"$(basename "$FILE")\",\"size\":$SIZE,\"type\":\"application/octet-stream\"}" \
        -o "$RUN_DIR/created" "$ORIGIN/api/v1/file/create"
    read -r answer <"$RUN_DIR/created" || true
    [[ $answer =~ \"uploadUrl\":\"([^\"]*)\" ]] && location=${BASH_REMATCH[1]}
    printf '%s' "${CURL_TEMPLATE//@LOCATION@/"$location"}" >"$CURL_CHUNKS/curl.config"
    "${CLIENT_NS[@]}" curl -s -K "$CURL_CHUNKS/curl.config" >"$RUN_DIR/statuses"
}
curl_kaltorcloud_upload_check() {
    rm -rf "$CURL_CHUNKS"
    ! grep -qv '^200$' "$RUN_DIR/statuses" && [ "$(wc -l <"$RUN_DIR/statuses")" -gt 0 ]
}

curl_kaltorcloud_download_prepare() { :; }
curl_kaltorcloud_download_run() {
    "${CLIENT_NS[@]}" curl -sS -H "Authorization: Bearer bench-sso" -o "$TARGET" \
        "$ORIGIN/api/v1/file/bench-media"
}

# Vimeo: the video is created (its answer names the tus upload link and the video's uri), then
# the tags and the file in PATCHes of 32 MiB go through one curl process.
VIMEO_ACCEPT="Accept: application/vnd.vimeo.*+json;version=3.4"
curl_vimeo_upload_prepare() {
    local part offset=0
    VIMEO_VIDEO="{\"name\": \"bench\", \"description\": \"\", \"privacy\": {\"view\": \"nobody\"}, \"upload\": {\"approach\": \"tus\", \"size\": \"$SIZE\"}}"
    CURL_CHUNKS="$RUN_DIR/chunks"
    rm -rf "$CURL_CHUNKS" && mkdir -p "$CURL_CHUNKS"
    split -b "$VIMEO_CHUNK" -d -a 6 "$FILE" "$CURL_CHUNKS/part."
    CURL_TEMPLATE="url = \"$ORIGIN@URI@/tags\"
request = \"PUT\"
header = \"Authorization: bearer $VIMEO_TOKEN\"
header = \"$VIMEO_ACCEPT\"
header = \"Content-Type: application/json\"
data-binary = \"[{\\\"name\\\": \\\"bench\\\"}]\"
output = \"/dev/null\"
write-out = \"%{http_code}\\n\"
"
    for part in "$CURL_CHUNKS"/part.*; do
        CURL_TEMPLATE+="next
url = \"@LINK@\"
request = \"PATCH\"
upload-file = \"$part\"
header = \"$VIMEO_ACCEPT\"
header = \"Tus-Resumable: 1.0.0\"
header = \"Upload-Offset: $offset\"
header = \"Content-Type: application/offset+octet-stream\"
header = \"Expect:\"
output = \"/dev/null\"
write-out = \"%{http_code}\\n\"
"
        offset=$((offset + $(stat -c %s "$part")))
    done
}
curl_vimeo_upload_run() {
    local answer= link= uri= config
    "${CLIENT_NS[@]}" curl -s -X POST -H "Authorization: bearer $VIMEO_TOKEN" -H "$VIMEO_ACCEPT" \
        -H "Content-Type: application/json" --data-binary "$VIMEO_VIDEO" -o "$RUN_DIR/created" \
        "$ORIGIN/me/videos?fields=upload.upload_link,link,uri"
    read -r answer <"$RUN_DIR/created" || true
    [[ $answer =~ \"upload_link\":\"([^\"]*)\" ]] && link=${BASH_REMATCH[1]}
    [[ $answer =~ \"uri\":\"([^\"]*)\" ]] && uri=${BASH_REMATCH[1]}
    config=${CURL_TEMPLATE//@LINK@/"$link"}
    printf '%s' "${config//@URI@/"$uri"}" >"$CURL_CHUNKS/curl.config"
    "${CLIENT_NS[@]}" curl -s -K "$CURL_CHUNKS/curl.config" >"$RUN_DIR/statuses"
}
curl_vimeo_upload_check() {  # the tags answered 200, every PATCH 204
    local statuses
    statuses=$(tr '\n' ' ' <"$RUN_DIR/statuses")
    rm -rf "$CURL_CHUNKS"
    [[ $statuses =~ ^200\ (204\ )+$ ]] || { echo "curl: unexpected statuses: $statuses" >&2; return 1; }
}

# Facebook: the start form (its answer names the upload session), then one transfer form per
# range of FACEBOOK_CHUNK and the finish form through one curl process.
curl_facebook_upload_configure() {
    "${CLIENT_NS[@]}" curl -s -o /dev/null -X POST -H "Content-Type: application/json" \
        --data-binary "{\"chunkSize\": $FACEBOOK_CHUNK}" "$ORIGIN/__control/configure"
}
curl_facebook_upload_prepare() {
    local url="$ORIGIN/v2.9/me/videos?access_token=$FACEBOOK_TOKEN" part offset=0
    CURL_CHUNKS="$RUN_DIR/chunks"
    rm -rf "$CURL_CHUNKS" && mkdir -p "$CURL_CHUNKS"
    split -b "$FACEBOOK_CHUNK" -d -a 6 "$FILE" "$CURL_CHUNKS/part."
    CURL_START=(-H "Expect:" -F upload_phase=start -F "file_size=$SIZE" -o "$RUN_DIR/started" "$url")
    CURL_TEMPLATE=
    for part in "$CURL_CHUNKS"/part.* finish; do
        [ -n "$CURL_TEMPLATE" ] && CURL_TEMPLATE+=$'next\n'
        if [ "$part" = finish ]; then
            url="$ORIGIN/v2.9/me/videos?title=bench&description=&privacy=%7B%27value%27%3A%27SELF%27%7D&content_category=OTHER&access_token=$FACEBOOK_TOKEN"
        fi
        CURL_TEMPLATE+="url = \"$url\"
header = \"Expect:\"
output = \"$RUN_DIR/replies\"
write-out = \"%{http_code}\\n\"
"
        if [ "$part" = finish ]; then
            CURL_TEMPLATE+=$'form = "upload_phase=finish"\nform = "upload_session_id=@SESSION@"\n'
        else
            CURL_TEMPLATE+="form = \"upload_phase=transfer\"
form = \"upload_session_id=@SESSION@\"
form = \"start_offset=$offset\"
form = \"video_file_chunk=@$part;type=video/*;filename=bench.bin\"
"
            offset=$((offset + $(stat -c %s "$part")))
        fi
    done
}
curl_facebook_upload_run() {
    local answer= session=
    "${CLIENT_NS[@]}" curl -s "${CURL_START[@]}"
    read -r answer <"$RUN_DIR/started" || true
    [[ $answer =~ \"upload_session_id\":\"([^\"]*)\" ]] && session=${BASH_REMATCH[1]}
    printf '%s' "${CURL_TEMPLATE//@SESSION@/"$session"}" >"$CURL_CHUNKS/curl.config"
    "${CLIENT_NS[@]}" curl -s -K "$CURL_CHUNKS/curl.config" >"$RUN_DIR/statuses"
}
curl_facebook_upload_check() {  # every form answered 200, the finish with success
    rm -rf "$CURL_CHUNKS"
    ! grep -qv '^200$' "$RUN_DIR/statuses" && grep -q '"success":true' "$RUN_DIR/replies"
}

# ---- the namespaces and the link ----

[ "$(id -u)" = 0 ] || { echo "run as root: it makes network namespaces and TUN devices" >&2; exit 1; }
command -v ip >/dev/null || { echo "needs iproute2 (scripts/install-deps.sh)" >&2; exit 1; }
REPEAT=${REPEAT:-2}
CLIENT_TIMEOUT=${CLIENT_TIMEOUT:-600}
TAG=kb$$
NS_CLIENT=$TAG-client NS_SERVER=$TAG-server
DEV_CLIENT=${TAG}c DEV_SERVER=${TAG}s
CLIENT_ADDR=127.1.0.1 SERVER_ADDR=127.1.0.2
EMULATOR_PID= STANDIN_PID=

stop_pid() {
    if [ -n "$1" ]; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
teardown_link() {
    stop_pid "$STANDIN_PID"
    STANDIN_PID=
    stop_pid "$EMULATOR_PID"  # its TUN devices go with it
    EMULATOR_PID=
    ip netns del "$NS_CLIENT" 2>/dev/null || true
    ip netns del "$NS_SERVER" 2>/dev/null || true
}
cleanup() {
    teardown_link
    rm -rf "$RUN_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Both ends on one point-to-point link; the loopback-range addresses route over it once
# route_localnet is on. Loopback devices stay down, so 127.0.0.0/8 is not all local.
setup_link() {
    local rate=$1 rtt=$2 ns dev addr peer
    ip netns add "$NS_CLIENT"
    ip netns add "$NS_SERVER"
    "$BUILD_DIR/bench/bench_link_emulator" --a "$DEV_CLIENT" --b "$DEV_SERVER" --rate-mbit "$rate" \
        --delay-ms "$rtt" --max-seconds 7200 >"$RUN_DIR/emulator.log" 2>&1 &
    EMULATOR_PID=$!
    for _ in $(seq 100); do grep -q '^ready' "$RUN_DIR/emulator.log" && break; sleep 0.05; done
    grep -q '^ready' "$RUN_DIR/emulator.log" || { cat "$RUN_DIR/emulator.log" >&2; return 1; }
    for end in client server; do
        if [ $end = client ]; then ns=$NS_CLIENT dev=$DEV_CLIENT addr=$CLIENT_ADDR peer=$SERVER_ADDR
        else ns=$NS_SERVER dev=$DEV_SERVER addr=$SERVER_ADDR peer=$CLIENT_ADDR; fi
        ip link set "$dev" netns "$ns"
        ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1 \
            "net.ipv4.conf.$dev.route_localnet=1" net.ipv4.conf.all.rp_filter=0 \
            "net.ipv4.conf.$dev.rp_filter=0"
        ip -n "$ns" addr add "$addr" peer "$peer" dev "$dev"
        ip -n "$ns" link set "$dev" up
    done
}

# Starts a transfer's stand-in in the server's namespace; sets ORIGIN.
start_transfer_standin() {
    local command=$1 runner=() directory="$BUILD_DIR/bench/"
    command=${command//@ADDR@/$SERVER_ADDR}
    command=${command//@SIZE@/$SIZE}
    command=${command//@FILE@/$FILE}
    if [[ $command == node:* ]]; then
        runner=(node) directory="$BENCH_ROOT/tests/peers/" command=${command#node:}
    fi
    # shellcheck disable=SC2086
    "${SERVER_NS[@]}" "${runner[@]}" "$directory"$command >"$RUN_DIR/standin.log" 2>&1 &
    STANDIN_PID=$!
    STANDIN_SEEN=0
    for _ in $(seq 400); do grep -q '^origin=' "$RUN_DIR/standin.log" && break; sleep 0.05; done
    ORIGIN=$(sed -n 's/^origin=\([^ ]*\).*/\1/p' "$RUN_DIR/standin.log" | head -n 1)
    [ -n "$ORIGIN" ] || { echo "the stand-in did not start: $command" >&2; return 1; }
}

# Runs a client program of the table in the client's namespace, bounded in time; sets line.
run_client() {
    local command=$1
    command=${command//@ORIGIN@/$ORIGIN}
    command=${command//@SIZE@/$SIZE}
    command=${command//@FILE@/$FILE}
    command=${command//@TARGET@/$TARGET}
    # shellcheck disable=SC2086
    line=$(timeout "$CLIENT_TIMEOUT" "${CLIENT_NS[@]}" "$BUILD_DIR/bench/"$command 2>/dev/null)
    local status=$?
    [ $status = 0 ] && [[ $line == *result=success* ]]
}

# ---- what arrived ----

# A control command of a Node stand-in (tests/peers), from the client's side; prints its JSON.
node_control() {
    "${CLIENT_NS[@]}" curl -s -X POST -H "Content-Type: application/json" \
        --data-binary "${2:-{\}}" "$ORIGIN/__control/$1"
}
# The value of a JavaScript expression over the JSON on stdin (named r).
json_value() {
    node -e 'let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
        let v; try { v = new Function("r", "return (" + process.argv[1] + ");")(JSON.parse(s)); }
        catch (e) { v = ""; } process.stdout.write(String(v ?? "")); })' "$1"
}

# The SHA-256 of what the last client run delivered: the downloaded file, or what the stand-in
# says it received (empty when it holds no complete upload).
delivered_sha256() {
    if [[ $NAME == *-download ]]; then
        sha256_of "$TARGET"
    elif [[ $STANDIN == node:vimeo-standin.js* ]]; then
        node_control report | json_value \
            'r.uploads.length === 1 && r.uploads[0].offset === r.uploads[0].size ? r.uploads[0].sha256 : ""'
    elif [[ $STANDIN == node:facebook-standin.js* ]]; then
        node_control session '{"id": "session-1"}' | json_value 'r.received === r.size ? r.sha256 : ""'
    else
        logged_digest "$RUN_DIR/standin.log" "" $((STANDIN_SEEN + 1))
    fi
}

# The requests of the last client run the stand-in refused, one line each (none: nothing printed).
standin_violations() {
    local requests='r.requests.filter((q) => !(q.status >= 100 && q.status < 400))
        .map((q) => "violation HTTP " + q.status + " for " + q.method + " " + (q.url || q.path)).join("\n")'
    if [[ $STANDIN == node:vimeo-standin.js* ]]; then
        node_control report | json_value "$requests"
    elif [[ $STANDIN == node:facebook-standin.js* ]]; then
        node_control requests | json_value "$requests"
    else
        tail -n +$((STANDIN_SEEN + 1)) "$RUN_DIR/standin.log" | grep '^violation ' || true
    fi
}

# Forgets the last client run: its download, its lines of the stand-in's log, and what a Node
# stand-in recorded (it starts afresh, configured again).
forget_run() {
    rm -f "$TARGET"
    STANDIN_SEEN=$(wc -l <"$RUN_DIR/standin.log")
    if [[ $STANDIN == node:* ]]; then
        node_control reset >/dev/null
        if declare -F "${SEQUENCE}_configure" >/dev/null; then "${SEQUENCE}_configure"; fi
    fi
}

# Checks the last client run and takes its figures into the best of the rounds, unless it
# failed, its bytes differ from the file's or the stand-in refused a request: then it counts
# as failed (RUN_FAILED) and gives no figure.
# Arguments: who (lib, qt, curl), the run's own result (0: success), seconds, CPU seconds,
# resident memory above idle in KiB (empty for curl).
take_run() {
    local who=$1 result=$2 seconds=$3 cpu=$4 above=$5 digest= violations problem=
    [ "$result" != 0 ] || digest=$(delivered_sha256)
    violations=$(standin_violations)
    if [ "$result" != 0 ]; then
        problem="the transfer failed"
    elif [ -n "$violations" ]; then
        problem="the stand-in refused requests"
    elif [ "$digest" != "$EXPECTED_SHA" ]; then
        problem="the bytes differ (sha256 ${digest:-none}, expected $EXPECTED_SHA)"
    fi
    forget_run
    if [ -n "$problem" ]; then
        echo "$LINK_NAME $NAME, $who: $problem${line:+ (${line//$'\n'/ })}" >&2
        [ -z "$violations" ] || head -n 5 <<<"$violations" >&2
        BYTES=BAD
        RUN_FAILED=1
        return 0
    fi
    local best_s=${who^^}_S best_cpu=${who^^}_CPU most_kib=${who^^}_KIB
    printf -v "$best_s" %s "$(min "${!best_s}" "$seconds")"
    printf -v "$best_cpu" %s "$(min "${!best_cpu}" "$cpu")"
    [ -z "$above" ] || printf -v "$most_kib" %s "$(max "${!most_kib:-}" "$above")"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b}'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b + 0 < a + 0) ? b : a}'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b + 0 > a + 0) ? b : a}'; }
fixed() { awk -v v="$1" -v f="$2" 'BEGIN {if (v == "") print "-"; else printf f, v}'; }
per_gib() { if [ -z "$2" ]; then echo -; else cpu_per_gib "$1" "$2"; fi; }
mib() { awk -v k="$1" 'BEGIN {if (k == "") print "-"; else printf "%.1f", k / 1024}'; }
# Peak resident memory above idle (KiB) of a client's TransferMeter line; empty without one.
above_kib() {
    local peak idle
    peak=$(field peak_rss_kib <<<"$1") idle=$(field idle_rss_kib <<<"$1")
    [ -z "$peak" ] || [ -z "$idle" ] || echo $((peak - idle))
}

bench_build bench_link_emulator bench_resumable_standin bench_drive_standin bench_drive_transfer \
    bench_youtube_upload bench_kaltorcloud_standin bench_kaltorcloud_transfer bench_qnam_upload \
    bench_vimeo_upload bench_facebook_upload bench_pattern
TARGET="$RUN_DIR/download.bin"
SELECTED=("$@")
RUN_FAILED=0

echo "load before: $(uptime | sed 's/.*load average: //')"
printf "%-13s %-21s %5s %8s %8s %8s %8s %9s %8s %9s %10s %9s %7s %6s %5s\n" link transfer MiB \
    "lib s" "curl s" "qt s" curl/lib "lib/bound" curl/bnd "lib s/GiB" "curl s/GiB" "qt s/GiB" \
    "lib/qt" "lib MiB" bytes
for link in "${LINKS[@]}"; do
    read -r LINK_NAME RATE RTT SIZE <<<"$link"
    SIZE=${LINK_SIZE:-$SIZE}
    if [ ${#SELECTED[@]} -gt 0 ]; then
        [[ " ${SELECTED[*]} " == *" $LINK_NAME "* ]] || continue
    elif [ "$RATE" = 0 ]; then
        continue
    fi
    FILE="$BENCH_DIR/pattern-$SIZE.bin"
    generate_file "$FILE" "$SIZE"
    EXPECTED_SHA=$(sha256_of "$FILE")
    if [ "$RATE" = 0 ]; then
        SERVER_ADDR=127.0.0.1
        CLIENT_NS=()
        SERVER_NS=()
    else
        SERVER_ADDR=127.1.0.2
        # nsenter only joins the namespace (ip netns exec also remounts /sys): curl starts fast.
        CLIENT_NS=(nsenter "--net=/run/netns/$NS_CLIENT")
        SERVER_NS=(ip netns exec "$NS_SERVER")
        setup_link "$RATE" "$RTT"
    fi
    for transfer in "${TRANSFERS[@]}"; do
        IFS='|' read -r NAME STANDIN LIBRARY SEQUENCE REQUESTS BARE <<<"$transfer"
        [ -z "${TRANSFER:-}" ] || [[ " $TRANSFER " == *" $NAME "* ]] || continue
        start_transfer_standin "$STANDIN"
        if declare -F "${SEQUENCE}_configure" >/dev/null; then "${SEQUENCE}_configure"; fi
        LIB_S= CURL_S= QT_S= LIB_CPU= CURL_CPU= QT_CPU= LIB_KIB= QT_KIB= BYTES=ok
        for ((round = 0; round < REPEAT; ++round)); do
            result=0
            run_client "$LIBRARY" || result=1
            take_run lib $result "$(field seconds <<<"$line")" "$(field cpu_s <<<"$line")" \
                "$(above_kib "$line")"
            if [ -n "$BARE" ]; then
                result=0
                run_client "$BARE" || result=1
                take_run qt $result "$(field seconds <<<"$line")" "$(field cpu_s <<<"$line")" \
                    "$(above_kib "$line")"
            fi

            line=
            "${SEQUENCE}_prepare"
            children_cpu
            cpu_before=$CHILDREN_CPU
            result=0
            started=$EPOCHREALTIME
            "${SEQUENCE}_run" || result=1
            finished=$EPOCHREALTIME
            children_cpu
            if declare -F "${SEQUENCE}_check" >/dev/null && ! "${SEQUENCE}_check"; then result=1; fi
            take_run curl $result "$(awk -v a="$started" -v b="$finished" 'BEGIN {print b - a}')" \
                "$(cpu_between "$cpu_before" "$CHILDREN_CPU")" ""
        done
        stop_pid "$STANDIN_PID"
        STANDIN_PID=
        read -r fixed piece <<<"$REQUESTS"
        requests=$((fixed + (piece > 0 ? (SIZE + piece - 1) / piece : 0)))
        BOUND=$(awk -v b="$SIZE" -v r="$RATE" -v n="$requests" -v t="$RTT" \
            'BEGIN {print r == 0 ? "" : b * 8 / (r * 1e6) + n * t / 1000}')
        printf "%-13s %-21s %5s %8s %8s %8s %8s %9s %8s %9s %10s %9s %7s %6s %5s\n" "$LINK_NAME" \
            "$NAME" $((SIZE / MIB)) "$(fixed "$LIB_S" %.3f)" "$(fixed "$CURL_S" %.3f)" \
            "$(fixed "$QT_S" %.3f)" "$(ratio "$CURL_S" "$LIB_S")" "$(ratio "$LIB_S" "$BOUND")" \
            "$(ratio "$CURL_S" "$BOUND")" "$(per_gib "$SIZE" "$LIB_CPU")" \
            "$(per_gib "$SIZE" "$CURL_CPU")" "$(per_gib "$SIZE" "$QT_CPU")" \
            "$(ratio "$LIB_CPU" "$QT_CPU")" "$(mib "$LIB_KIB")" "$BYTES"
    done
    teardown_link
done
echo "load after: $(uptime | sed 's/.*load average: //'); best of $REPEAT rounds"
if [ "$RUN_FAILED" != 0 ]; then
    echo "some runs failed: their transfer, their bytes or the stand-in's protocol checks (above)" >&2
    exit 1
fi
