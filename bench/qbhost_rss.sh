#!/bin/sh
# The resident memory of the real qbhost (started as bench/qbhost_vs_nginx.sh starts it) over a
# long mixed session: rounds of 4 KiB keep-alive downloads at -c64 and -c256, 10,000 distinct
# files by id, new connections per request, stalled clients of each kind, listings and searches,
# uploads and a large download. Prints VmRSS after a warm-up round, after each round and at the
# end (after a few idle seconds), and the growth from warm-up to end.
# Needs: qbhost of a Release build, curl, wrk and python3.
# Usage: bench/qbhost_rss.sh [BUILD_DIR] [MINUTES] [SECONDS_PER_LOAD]
set -eu
build=${1:-build/bench}
minutes=${2:-10}
secs=${3:-5}
qbhost="$build/shell/qbhost"
[ -x "$qbhost" ] || { echo "build $qbhost first (cmake --build $build --target qbhost)"; exit 2; }
for tool in curl wrk python3 openssl; do
    command -v $tool > /dev/null 2>&1 || { echo "missing $tool"; exit 2; }
done
many=10000

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qbhostrss.XXXXXX)
. "$qb_root/bench/nginx_side.sh"
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    [ -n "${stallpid:-}" ] && kill "$stallpid" 2> /dev/null || true
    qb_stop
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

make_www
qb_make_many "$work/www" $many
head -c 1048576 /dev/urandom > "$work/upload.bin"
qb_start "$qbhost"
qb_share "$work/www" $((many + 2))
small="$qbbase/files/$(qb_fileid small.bin)"
big_id=$(qb_fileid big.bin)
many_id=$(qb_fileid many)
qb_listids "$many_id" | sed "s|^|/svc/xpl/$qb_sid/files/|" > "$work/ours.paths"
host="http://127.0.0.1:$qbport"

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$qbpid/status"; }
# The parts of it: anonymous memory (the heap), mapped files, shared memory; and the threads.
rss_parts() {
    awk '/^(RssAnon|RssFile|RssShmem|Threads)/ { printf "%s %s  ", $1, $2 }' "/proc/$qbpid/status"
}
mib() { echo "scale=1; $1 / 1024" | bc; }

round() {
    wrkrun "$small" 64 > /dev/null
    wrkrun "$small" 256 > /dev/null
    wrk_script="$qb_root/bench/paths.lua" wrk_script_arg="$work/ours.paths"
    wrkrun "$host" 64 > /dev/null
    wrk_script=
    wrkrun "$small" 64 "Connection: close" > /dev/null
    qb_stallers "$qbport" 16 "/svc/xpl/$qb_sid/files/0" "/svc/xpl/$qb_sid/files/0" \
        "/svc/xpl/$qb_sid/files/$big_id" < /dev/null > "$work/stall.out" 2>&1 &
    stallpid=$!
    wrkrun "$small" 64 > /dev/null
    kill "$stallpid" 2> /dev/null || true
    wait "$stallpid" 2> /dev/null || true
    stallpid=
    qb_listids "$many_id" > /dev/null
    curl -sf -G "$qbbase/api/json/searchFiles" --data-urlencode 'searchcrit=name contains "f01"' \
        --data-urlencode maxcount=500 -o /dev/null || true
    u=0
    while [ $u -lt 20 ]; do
        curl -sf -T "$work/upload.bin" "$qbbase/files/0/up$u.bin" -o /dev/null || true
        u=$((u + 1))
    done
    curl -sf -r 0-268435455 -o /dev/null "$qbbase/files/$big_id" || true
}

round
warm=$(rss_kib)
echo "after warm-up: $(mib "$warm") MiB ($(rss_parts))"
start=$(date +%s)
end=$((start + minutes * 60))
n=1
peak=$warm
while [ "$(date +%s)" -lt $end ]; do
    round
    r=$(rss_kib)
    [ "$r" -gt "$peak" ] && peak=$r
    echo "  round $n ($(($(date +%s) - start)) s): $(mib "$r") MiB ($(rss_parts))"
    n=$((n + 1))
done
sleep 3
last=$(rss_kib)
echo "  $(rss_parts)"
echo "end, after $n rounds and 3 idle seconds: $(mib "$last") MiB (peak $(mib "$peak") MiB)," \
    "$(echo "scale=1; ($last - $warm) * 100 / $warm" | bc)% over warm-up"
