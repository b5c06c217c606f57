#!/bin/sh
# Files downloaded through the file server's download handler (plain-folder VFS, HTTP server,
# Etag and cache headers, range logic) side by side with nginx (its default settings) serving the
# same folder on loopback, in alternating pairs so that drift of the machine hits both alike:
#   4 KiB keep-alive with wrk -t4 -c64, and a 1 GiB download with curl.
# Prints per load the min/median/max of the ratio ours/nginx over the pairs and, for wrk, the
# median p99 latency of each side.
# Needs: a build with -DQB_BENCH=ON (a Release build for real figures), curl, nginx, wrk and bc.
# Usage: bench/download_vs_nginx.sh [BUILD_DIR] [PAIRS] [SECONDS]
set -eu
build=${1:-build/bench}
pairs=${2:-5}
secs=${3:-5}
server=$(find "$build" -name fileserver_zip_server -type f | head -n 1)
[ -x "$server" ] || { echo "build fileserver_zip_server first (cmake -DQB_BENCH=ON)"; exit 2; }
. "$(dirname "$0")/cores.sh"
bench_need_tools curl wrk bc
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || { echo "missing nginx"; exit 2; }

work=$(mktemp -d /tmp/qbdlbench.XXXXXX)
. "$(dirname "$0")/nginx_side.sh"
cleanup() {
    [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null || true
    stop_nginx
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

make_www
ngport=18483
start_nginx $ngport

# The file server runs until its standard input (a FIFO held open here) ends.
mkfifo "$work/in"
sleep 100000 > "$work/in" &
holder=$!
"$server" "$work/www" < "$work/in" > "$work/url" &
while [ ! -s "$work/url" ]; do sleep 0.1; done
base=$(sed 's|/0/dl/archive$||' "$work/url")
ours_small="$base/small.bin/small.bin"
ours_big="$base/big.bin/big.bin"
curl -sf -o /dev/null "$ours_small" || { echo "the file server does not answer $ours_small"; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
wrkpairs "4 KiB keep-alive -t4 -c64" "$ours_small" "http://127.0.0.1:$ngport/small.bin" 64
curlpairs "1 GiB curl" "$ours_big" "http://127.0.0.1:$ngport/big.bin"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
