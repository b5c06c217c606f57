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
for tool in curl wrk bc; do
    command -v $tool >/dev/null 2>&1 || { echo "missing $tool"; exit 2; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "missing nginx"; exit 2; }

work=$(mktemp -d /tmp/qbdlbench.XXXXXX)
cleanup() {
    [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null || true
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/www" "$work/logs"
chmod 755 "$work" "$work/www"
head -c 4096 /dev/urandom > "$work/www/small.bin"
dd if=/dev/urandom of="$work/www/big.bin" bs=1M count=1024 status=none
chmod 644 "$work/www/small.bin" "$work/www/big.bin"
cat "$work/www/big.bin" > /dev/null

ngport=18483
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

wrkrun() {  # url: "<requests/s> <p99 in microseconds> <errors>"
    wrk -t4 -c64 -d"${secs}s" --latency "$1" > "$work/wrk.out" 2>&1 || true
    awk '
        /Requests\/sec/ { rps = $2 }
        $1 == "99%" {
            v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
            p = v * (u == "s" ? 1000000 : u == "ms" ? 1000 : 1)
        }
        /Socket errors|Non-2xx/ { e = e $0 " " }
        END { printf "%d %d %s\n", rps, p, (e == "" ? "-" : e) }' "$work/wrk.out"
}
speed() { s=$(curl -s -o /dev/null -w '%{speed_download}' "$1"); echo "${s%.*}"; }
stats() {
    sort -g | awk '{ a[NR] = $1 } END {
        m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "min %.2f  median %.2f  max %.2f", a[1], m, a[NR] }'
}
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$work/ratio"; : > "$work/qbp99"; : > "$work/ngp99"; errs=""
i=0
while [ $i -lt "$pairs" ]; do
    q=$(wrkrun "$ours_small")
    n=$(wrkrun "http://127.0.0.1:$ngport/small.bin")
    echo "  4 KiB pair $((i + 1)): ours ${q%% *} req/s  nginx ${n%% *} req/s" >&2
    echo "scale=4; ${q%% *} / ${n%% *}" | bc >> "$work/ratio"
    echo "$q" | awk '{print $2}' >> "$work/qbp99"
    echo "$n" | awk '{print $2}' >> "$work/ngp99"
    qe=$(echo "$q" | cut -d' ' -f3-)
    [ "$qe" != "-" ] && errs="$errs ours: $qe"
    i=$((i + 1))
done
printf '%-30s ratio %s   p99 ours %s us  nginx %s us%s\n' "4 KiB keep-alive -t4 -c64" \
    "$(stats < "$work/ratio")" "$(median < "$work/qbp99")" "$(median < "$work/ngp99")" \
    "${errs:+  errors:$errs}"

: > "$work/ratio"
i=0
while [ $i -lt "$pairs" ]; do
    q=$(speed "$ours_big")
    n=$(speed "http://127.0.0.1:$ngport/big.bin")
    echo "  1 GiB pair $((i + 1)): ours $((q / 1000000)) MB/s  nginx $((n / 1000000)) MB/s" >&2
    echo "scale=4; $q / $n" | bc >> "$work/ratio"
    i=$((i + 1))
done
printf '%-30s ratio %s\n' "1 GiB curl" "$(stats < "$work/ratio")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
