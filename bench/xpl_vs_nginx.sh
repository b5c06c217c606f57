#!/bin/sh
# Files downloaded through the engine's whole road ("/svc/xpl/<id>/files/<file id>/<name>": the
# multiplexer's routing, the file server, the catalogue's lookup and the download handler of a
# folder the service manager shares) side by side with nginx (its default settings) and with the
# bare HTTP server (bench/http_bench_server.cpp) serving the same folder on loopback, in
# alternating pairs so that drift of the machine hits both alike:
#   4 KiB keep-alive with wrk -t4 -c64, and a 1 GiB download with curl.
# The files enter the catalogue through the road's own PUT before anything is measured.
# Prints per load the min/median/max of the ratio ours/nginx and ours/bare server over the pairs
# and, for wrk, the median p99 latency of each side. With perf installed it also prints the CPU
# time per 4 KiB request of the road and of the bare server (perf stat over each server process
# during a wrk run, in pairs): a figure that holds on a machine other work shares.
# Needs: a build with -DQB_BENCH=ON (a Release build for real figures), curl, nginx, wrk and bc.
# Usage: bench/xpl_vs_nginx.sh [BUILD_DIR] [PAIRS] [SECONDS]
set -eu
build=${1:-build/bench}
pairs=${2:-5}
secs=${3:-5}
server=$(find "$build" -name xpl_bench_server -type f | head -n 1)
bare=$(find "$build" -name http_bench_server -type f | head -n 1)
[ -x "$server" ] && [ -x "$bare" ] ||
    { echo "build xpl_bench_server and http_bench_server first (cmake -DQB_BENCH=ON)"; exit 2; }
. "$(dirname "$0")/cores.sh"
bench_need_tools curl wrk bc
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || { echo "missing nginx"; exit 2; }

work=$(mktemp -d /tmp/qbxplbench.XXXXXX)
. "$(dirname "$0")/nginx_side.sh"
cleanup() {
    [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null || true
    [ -n "${barepid:-}" ] && kill "$barepid" 2>/dev/null || true
    stop_nginx
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The files are made aside, then uploaded into the shared folder that every server serves.
make_www
mv "$work/www" "$work/src"
mkdir "$work/www"
chmod 755 "$work/www"

# The engine runs until its standard input (a FIFO held open here) ends.
mkfifo "$work/in"
sleep 100000 > "$work/in" &
holder=$!
"$server" "$work/www" < "$work/in" > "$work/url" &
roadpid=$!
while [ ! -s "$work/url" ]; do sleep 0.1; done
base=$(cat "$work/url")
api="${base%/files}/api/json"
for f in small.bin big.bin; do
    curl -sf -T "$work/src/$f" "$base/0/$f" || { echo "upload of $f through $base failed"; exit 1; }
    cmp -s "$work/src/$f" "$work/www/$f" || { echo "$f arrived changed"; exit 1; }
done
rm -rf "$work/src"
chmod 644 "$work/www/small.bin" "$work/www/big.bin"
cat "$work/www/big.bin" > /dev/null
idof() {
    curl -sf "$api/getFile?filename=$1" | sed -n 's/.*"fileid" *: *"\([^"]*\)".*/\1/p'
}
small_id=$(idof small.bin)
big_id=$(idof big.bin)
[ -n "$small_id" ] && [ -n "$big_id" ] || { echo "the file API does not know the files"; exit 1; }
ours_small="$base/$small_id/small.bin"
ours_big="$base/$big_id/big.bin"
curl -sf -o /dev/null "$ours_small" || { echo "the road does not answer $ours_small"; exit 1; }

ngport=18485
bareport=18486
start_nginx $ngport
"$bare" $bareport "$work/www" &
barepid=$!
sleep 0.5
ng="http://127.0.0.1:$ngport"
br="http://127.0.0.1:$bareport"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
other=nginx
wrkpairs "4 KiB -t4 -c64, road / nginx" "$ours_small" "$ng/small.bin" 64
curlpairs "1 GiB curl, road / nginx" "$ours_big" "$ng/big.bin"
other=bare
wrkpairs "4 KiB -t4 -c64, road / bare server" "$ours_small" "$br/small.bin" 64
curlpairs "1 GiB curl, road / bare server" "$ours_big" "$br/big.bin"

# CPU microseconds per request of one server process over one wrk run.
cpurun() {  # pid url
    perf stat -x, -e task-clock -p "$1" -o "$work/cpu" -- sleep "$secs" 2>/dev/null &
    cp=$!
    wrk -t4 -c64 -d"${secs}s" "$2" > "$work/cpu.wrk" 2>&1 || true
    wait $cp || true
    req=$(awk '/requests in/ { print $1 }' "$work/cpu.wrk")
    ms=$(awk -F, '/task-clock/ { print $1 }' "$work/cpu")
    [ -n "$req" ] && [ -n "$ms" ] && [ "$req" -gt 0 ] && echo "scale=1; $ms * 1000 / $req" | bc
}
if command -v perf >/dev/null 2>&1 && perf stat -e task-clock -p $$ -- true >/dev/null 2>&1; then
    : > "$work/cpuroad"
    : > "$work/cpubare"
    i=0
    while [ $i -lt "$pairs" ]; do
        cpurun "$roadpid" "$ours_small" >> "$work/cpuroad"
        cpurun "$barepid" "$br/small.bin" >> "$work/cpubare"
        i=$((i + 1))
    done
    printf '%-34s road %s us  bare server %s us (median CPU per request)\n' \
        "4 KiB -t4 -c64, CPU per request" "$(median < "$work/cpuroad")" \
        "$(median < "$work/cpubare")"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
