#!/bin/sh
# Serves the same files from our HTTP server and from nginx on loopback, side by side in one run:
# one 1 GiB download with curl (throughput) and 4 KiB keep-alive responses with wrk (requests/s).
# Needs: a build with -DQB_BENCH=ON (build/bench by default), curl, nginx and wrk.
# Usage: bench/http_vs_nginx.sh [BUILD_DIR]
set -eu
build=${1:-build/bench}
server="$build/bench/http_bench_server"
[ -x "$server" ] || { echo "build $server first (cmake -DQB_BENCH=ON)"; exit 2; }
for tool in curl nginx wrk; do
    command -v $tool >/dev/null 2>&1 || [ -x /usr/sbin/$tool ] || { echo "missing $tool"; exit 2; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/qbhttpbench.XXXXXX)
cleanup() {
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
"$server" $qbport "$work/www" 16 &
qbpid=$!
sleep 0.5

speed() {  # bytes per second of one download, best of three
    best=0
    for i in 1 2 3; do
        s=$(curl -s -o /dev/null -w '%{speed_download}' "$1")
        s=${s%.*}
        [ "$s" -gt "$best" ] && best=$s
    done
    echo "$best"
}
rps() {  # requests per second and the error lines of wrk
    wrk -t4 -c64 -d10s "$1" > "$work/wrk.out" 2>&1
    r=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
    e=$(grep -E 'Socket errors|Non-2xx' "$work/wrk.out" | tr '\n' ' ')
    echo "${r%.*} ${e:-no errors}"
}

qb_big=$(speed "http://127.0.0.1:$qbport/big.bin")
ng_big=$(speed "http://127.0.0.1:$ngport/big.bin")
qb_small=$(rps "http://127.0.0.1:$qbport/small.bin")
ng_small=$(rps "http://127.0.0.1:$ngport/small.bin")

qb_rps=${qb_small%% *}
ng_rps=${ng_small%% *}
printf '1 GiB with curl:     ours %6d MB/s   nginx %6d MB/s   ratio %s (target >= 0.9)\n' \
    $((qb_big / 1000000)) $((ng_big / 1000000)) "$(echo "scale=2; $qb_big / $ng_big" | bc)"
printf '4 KiB wrk -t4 -c64:  ours %6d req/s  nginx %6d req/s  ratio %s (target >= 0.8)\n' \
    "$qb_rps" "$ng_rps" "$(echo "scale=2; $qb_rps / $ng_rps" | bc)"
echo "wrk errors: ours: ${qb_small#* }; nginx: ${ng_small#* }"
