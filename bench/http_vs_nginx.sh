#!/bin/sh
# Serves the same files from our HTTP server and from nginx (its default settings) on loopback and
# runs each load against both in alternating pairs, so that drift of the machine hits both alike:
#   4 KiB keep-alive with wrk -t4 -c64 and -c256, 4 KiB with a new connection per request
#   (-H 'Connection: close'), a 1 GiB download with curl, and our -c64 figure with 16 stalled
#   clients (downloads they never read) against the figure without them.
# Prints per load the min/median/max of the ratio ours/nginx over the pairs and the median p99
# latency of each side.
# Needs: a build with -DQB_BENCH=ON (build/bench by default; a Release build for real figures),
# curl, nginx, wrk, python3 and bc.
# Usage: bench/http_vs_nginx.sh [BUILD_DIR] [PAIRS] [SECONDS]
set -eu
build=${1:-build/bench}
pairs=${2:-5}
secs=${3:-5}
server="$build/bench/http_bench_server"
[ -x "$server" ] || { echo "build $server first (cmake -DQB_BENCH=ON)"; exit 2; }
for tool in curl nginx wrk python3 bc; do
    command -v $tool >/dev/null 2>&1 || [ -x /usr/sbin/$tool ] || { echo "missing $tool"; exit 2; }
done

work=$(mktemp -d /tmp/qbhttpbench.XXXXXX)
. "$(dirname "$0")/nginx_side.sh"
cleanup() {
    [ -n "${stallpid:-}" ] && kill "$stallpid" 2>/dev/null || true
    [ -n "${qbpid:-}" ] && kill "$qbpid" 2>/dev/null || true
    stop_nginx
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

make_www
qbport=18481
ngport=18482
start_nginx $ngport
"$server" $qbport "$work/www" &
qbpid=$!
sleep 0.5

ours=http://127.0.0.1:$qbport
theirs=http://127.0.0.1:$ngport
wrkpairs "4 KiB keep-alive -t4 -c64" "$ours/small.bin" "$theirs/small.bin" 64
wrkpairs "4 KiB keep-alive -t4 -c256" "$ours/small.bin" "$theirs/small.bin" 256
wrkpairs "4 KiB new connection -c64" "$ours/small.bin" "$theirs/small.bin" 64 "Connection: close"
curlpairs "1 GiB curl" "$ours/big.bin" "$theirs/big.bin"

# 16 clients that ask for the big file and never read it, present during our keep-alive run.
cat > "$work/stall.py" <<PY
import socket, time
socks = []
for i in range(16):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", $qbport))
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    socks.append(s)
time.sleep(100000)
PY
: > "$work/ratio"
i=0
while [ $i -lt "$pairs" ]; do
    plain=$(wrkrun "http://127.0.0.1:$qbport/small.bin" 64)
    python3 "$work/stall.py" &
    stallpid=$!
    sleep 0.3
    stalled=$(wrkrun "http://127.0.0.1:$qbport/small.bin" 64)
    kill "$stallpid" 2>/dev/null || true
    wait "$stallpid" 2>/dev/null || true
    stallpid=
    echo "  stalled pair $((i + 1)): with 16 stalled ${stalled%% *} req/s  without ${plain%% *} req/s" >&2
    echo "scale=4; ${stalled%% *} / ${plain%% *}" | bc >> "$work/ratio"
    i=$((i + 1))
done
printf '%-34s ratio %s\n' "ours -c64, 16 stalled / none" "$(stats < "$work/ratio")"
