#!/bin/sh
# The resident memory of the real qbhost against the servers a user would pick instead, side by
# side in one run. Each pair starts qbhost (as scripts/run.sh starts it, README command 1's build)
# sharing a folder of 10,000 files of 4 KiB plus a small and a big file, nginx serving the same
# folder, and minidlna over 10,000 small pictures, one after the other on the same cores (the
# load generators on others), the order swapped in every pair, the load average printed first.
# For qbhost and nginx it prints:
#   idle   VmRSS once the share is catalogued, its background queue empty and 10 s quiet (nginx:
#          10 s after its start; master and workers summed);
#   peak   the highest VmRSS sampled twice a second during LOAD_SECS of mixed load: keep-alive
#          downloads at -c64 and -c256, downloads by id of the 10,000 files, new connections per
#          request, stalled clients, listings and searches, 1 MiB uploads and a large download
#          (nginx: the same downloads of its one small file);
#   after  VmRSS AFTER_SECS (60) after the load ended, and its distance from idle.
# minidlna: idle VmRSS 3 s after its scan of the pictures ended. qbhost's lines also show its
# anonymous (heap, stacks) and file-backed (program, libraries) parts.
# min/median/max over the pairs at the end.
# SERVER_CPUS and CLIENT_CPUS (taskset lists) override the cores (default 0-1 and 2-3).
# Needs: qbhost of README command 1's build (scripts/run.sh makes build/run), curl, wrk, nginx,
# minidlnad, python3, openssl, bc, ImageMagick's convert.
# Usage: bench/qbhost_rss.sh [BUILD_DIR] [PAIRS] [LOAD_SECS] [AFTER_SECS]
set -eu
build=${1:-build/run}
pairs=${2:-3}
load_secs=${3:-30}
after_secs=${4:-60}
qbhost="$build/shell/qbhost"
[ -x "$qbhost" ] || { echo "build $qbhost first (scripts/run.sh builds build/run)"; exit 2; }
. "$(dirname "$0")/cores.sh"
bench_need_tools curl wrk python3 openssl bc minidlnad convert taskset
command -v nginx > /dev/null 2>&1 || [ -x /usr/sbin/nginx ] || { echo "missing nginx"; exit 2; }
many=10000
secs=3  # per wrk run inside a load round

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qbhostrss.XXXXXX)
server_pin="taskset -c ${SERVER_CPUS:-0-1}"
client_pin="taskset -c ${CLIENT_CPUS:-2-3}"
# As many nginx workers as the cores it is given.
nginx_workers=$($server_pin nproc)
. "$qb_root/bench/nginx_side.sh"
. "$qb_root/bench/qbhost_side.sh"
. "$qb_root/bench/minidlna_side.sh"
cleanup() {
    [ -n "${stallpid:-}" ] && kill "$stallpid" 2> /dev/null || true
    [ -n "${samplerpid:-}" ] && kill "$samplerpid" 2> /dev/null || true
    [ -n "${dlnapid:-}" ] && kill "$dlnapid" 2> /dev/null || true
    stop_nginx
    qb_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

make_www
qb_make_many "$work/www" $many
head -c 1048576 /dev/urandom > "$work/upload.bin"
pics="$work/pictures"
dlna_make_pictures "$pics" $many

# VmRSS in KiB of the processes given (summed).
rss_kib() {
    for p in "$@"; do awk '/^VmRSS/ { print $2 }' "/proc/$p/status" 2> /dev/null || true; done |
        awk '{ s += $1 } END { print s + 0 }'
}
rss_parts() {
    awk '/^(RssAnon|RssFile)/ { printf "%s %d MiB ", $1, $2 / 1024 }' "/proc/$1/status"
}
mib() { echo "scale=1; $1 / 1024" | bc; }
nginx_pids() {
    master=$(cat "$work/nginx-$ngport.pid")
    echo "$master $(ps --ppid "$master" -o pid= | tr '\n' ' ')"
}
# Samples the pids' summed VmRSS twice a second into $work/samples until killed.
start_sampler() {
    : > "$work/samples"
    (while :; do rss_kib "$@" >> "$work/samples"; sleep 0.5; done) &
    samplerpid=$!
}
stop_sampler() {  # prints the peak
    kill "$samplerpid" 2> /dev/null || true
    wait "$samplerpid" 2> /dev/null || true
    samplerpid=
    sort -n "$work/samples" | tail -n 1
}

qb_round() {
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
    $client_pin curl -sf -r 0-268435455 -o /dev/null "$qbbase/files/$big_id" || true
}

run_qbhost() {
    qb_start "$qbhost"
    qb_share "$work/www" $((many + 2))
    qb_wait_idle > /dev/null
    sleep 10
    qb_idle=$(rss_kib "$qbpid")
    qb_idle_parts=$(rss_parts "$qbpid")
    small="$qbbase/files/$(qb_fileid small.bin)"
    big_id=$(qb_fileid big.bin)
    many_id=$(qb_fileid many)
    qb_listids "$many_id" | sed "s|^|/svc/xpl/$qb_sid/files/|" > "$work/ours.paths"
    host="http://127.0.0.1:$qbport"
    start_sampler "$qbpid"
    end=$(($(date +%s) + load_secs))
    while [ "$(date +%s)" -lt $end ]; do qb_round; done
    qb_peak=$(stop_sampler)
    sleep "$after_secs"
    qb_after=$(rss_kib "$qbpid")
    qb_after_parts=$(rss_parts "$qbpid")
    qb_stop
    # The next pair's qbhost shares the same files again.
    rm -f "$work/www"/up*.bin
}

run_nginx() {
    ngport=$(qb_free_port)
    start_nginx "$ngport"
    sleep 10
    ng_idle=$(rss_kib $(nginx_pids))
    start_sampler $(nginx_pids)
    end=$(($(date +%s) + load_secs))
    while [ "$(date +%s)" -lt $end ]; do
        wrkrun "http://127.0.0.1:$ngport/small.bin" 64 > /dev/null
        wrkrun "http://127.0.0.1:$ngport/small.bin" 256 > /dev/null
        wrkrun "http://127.0.0.1:$ngport/small.bin" 64 "Connection: close" > /dev/null
    done
    ng_peak=$(stop_sampler)
    sleep "$after_secs"
    ng_after=$(rss_kib $(nginx_pids))
    stop_nginx
    sleep 1
}

run_minidlna() {
    dlna_start "$pics"
    sleep 3
    dlna_idle=$(rss_kib "$dlnapid")
    dlna_stop
}

echo "qbhost $qbhost, $many files of 4 KiB shared; load ${load_secs}s, after ${after_secs}s;" \
    "servers on ${SERVER_CPUS:-0-1}, clients on ${CLIENT_CPUS:-2-3}"
results="$work/results"
: > "$results"
report_pair() {
    echo "  qbhost idle $(mib "$qb_idle") MiB ($qb_idle_parts) peak $(mib "$qb_peak") MiB" \
        "after $(mib "$qb_after") MiB ($qb_after_parts)"
    echo "  nginx idle $(mib "$ng_idle") MiB peak $(mib "$ng_peak") MiB after $(mib "$ng_after") MiB;" \
        "minidlna idle $(mib "$dlna_idle") MiB; load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "$qb_idle $qb_peak $qb_after $ng_idle $ng_peak $ng_after $dlna_idle" >> "$results"
}
qb_pairs "$pairs" report_pair run_qbhost run_nginx run_minidlna
python3 - "$results" "$after_secs" << 'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
def show(label, values):
    values = [v / 1024 for v in values]
    print("%-40s min %6.1f  median %6.1f  max %6.1f MiB"
          % (label, min(values), statistics.median(values), max(values)))
print("VmRSS over %d pairs:" % len(rows))
show("qbhost idle", [r[0] for r in rows])
show("qbhost peak under load", [r[1] for r in rows])
show("qbhost %ss after the load" % sys.argv[2], [r[2] for r in rows])
show("qbhost after the load - idle", [r[2] - r[0] for r in rows])
show("nginx idle (master + workers)", [r[3] for r in rows])
show("nginx peak under load", [r[4] for r in rows])
show("nginx %ss after the load" % sys.argv[2], [r[5] for r in rows])
show("minidlna idle (10,000 pictures)", [r[6] for r in rows])
PY
