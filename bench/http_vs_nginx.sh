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
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/qbhttpbench.XXXXXX)
cleanup() {
    [ -n "${stallpid:-}" ] && kill "$stallpid" 2>/dev/null || true
    [ -n "${qbpid:-}" ] && kill "$qbpid" 2>/dev/null || true
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/www" "$work/logs"
# nginx workers run as an unprivileged user: the files must be readable by others.
chmod 755 "$work" "$work/www"
head -c 4096 /dev/urandom > "$work/www/small.bin"
# A real (not sparse) file, read into the page cache once so that both servers read from memory.
dd if=/dev/urandom of="$work/www/big.bin" bs=1M count=1024 status=none
chmod 644 "$work/www/small.bin" "$work/www/big.bin"
cat "$work/www/big.bin" > /dev/null

qbport=18481
ngport=18482
# nginx as shipped: its default settings (sendfile on, keep-alive on, workers = cores).
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 768; }
http {
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    types_hash_max_size 2048;
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path $work/logs;
    proxy_temp_path $work/logs;
    fastcgi_temp_path $work/logs;
    uwsgi_temp_path $work/logs;
    scgi_temp_path $work/logs;
    server { listen 127.0.0.1:$ngport; root $work/www; }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" 2>/dev/null
"$server" $qbport "$work/www" &
qbpid=$!
sleep 0.5

# One wrk run: "<requests/s> <p99 in microseconds> <errors>".
wrkrun() {  # url connections [header]
    if [ $# -gt 2 ]; then
        wrk -t4 -c"$2" -d"${secs}s" --latency -H "$3" "$1" > "$work/wrk.out" 2>&1 || true
    else
        wrk -t4 -c"$2" -d"${secs}s" --latency "$1" > "$work/wrk.out" 2>&1 || true
    fi
    awk '
        /Requests\/sec/ { rps = $2 }
        $1 == "99%" {
            v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
            p = v * (u == "s" ? 1000000 : u == "ms" ? 1000 : 1)
        }
        /Socket errors|Non-2xx/ { e = e $0 " " }
        END { printf "%d %d %s\n", rps, p, (e == "" ? "-" : e) }' "$work/wrk.out"
}
speed() {  # bytes per second of one download
    s=$(curl -s -o /dev/null -w '%{speed_download}' "$1")
    echo "${s%.*}"
}
# min/median/max of the numbers on standard input.
stats() {
    sort -g | awk '{ a[NR] = $1 } END {
        m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "min %.2f  median %.2f  max %.2f", a[1], m, a[NR] }'
}
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# Alternating pairs of one wrk load; prints the summary line.
wrkpairs() {  # label connections [header]
    label=$1
    shift
    : > "$work/ratio" ; : > "$work/qbp99" ; : > "$work/ngp99"
    errs=""
    i=0
    while [ $i -lt "$pairs" ]; do
        q=$(wrkrun "http://127.0.0.1:$qbport/small.bin" "$@")
        n=$(wrkrun "http://127.0.0.1:$ngport/small.bin" "$@")
        echo "  $label pair $((i + 1)): ours ${q%% *} req/s  nginx ${n%% *} req/s" >&2
        echo "scale=4; ${q%% *} / ${n%% *}" | bc >> "$work/ratio"
        echo "$q" | awk '{print $2}' >> "$work/qbp99"
        echo "$n" | awk '{print $2}' >> "$work/ngp99"
        qe=$(echo "$q" | cut -d' ' -f3-)
        [ "$qe" != "-" ] && errs="$errs ours: $qe"
        i=$((i + 1))
    done
    printf '%-34s ratio %s   p99 ours %s us  nginx %s us%s\n' "$label" "$(stats < "$work/ratio")" \
        "$(median < "$work/qbp99")" "$(median < "$work/ngp99")" "${errs:+  errors:$errs}"
}

wrkpairs "4 KiB keep-alive -t4 -c64" 64
wrkpairs "4 KiB keep-alive -t4 -c256" 256
wrkpairs "4 KiB new connection -c64" 64 "Connection: close"

: > "$work/ratio"
i=0
while [ $i -lt "$pairs" ]; do
    q=$(speed "http://127.0.0.1:$qbport/big.bin")
    n=$(speed "http://127.0.0.1:$ngport/big.bin")
    echo "  1 GiB pair $((i + 1)): ours $((q / 1000000)) MB/s  nginx $((n / 1000000)) MB/s" >&2
    echo "scale=4; $q / $n" | bc >> "$work/ratio"
    i=$((i + 1))
done
printf '%-34s ratio %s\n' "1 GiB curl" "$(stats < "$work/ratio")"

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
