#!/bin/sh
# The import of a local folder (bench/import_bench.cpp) side by side with curl -T against the real
# qbhost sharing an empty folder: 10,000 photos of 200 KiB (JPEG files) each way. The import makes
# every file with "createFile" and sends it with a PUT over its kept connections (flags 0x1, a
# destination reporting firmware 3.1: the photos go unchanged, filed by month); curl sends the
# same files one by one with -T into a folder of the share, one invocation, so one kept
# connection, each with the type the import gives its files ("image/jpeg"): a file without a type
# gets none in the catalogue, and so no metadata and thumbnail work, which the import's files get.
# qbhost runs on the first half of the cores, the senders on the rest; each pair swaps which side
# goes first and records the load average before it.
# Each side starts from the same state: before it, untimed, the script waits until qbhost's
# background queue is empty (qb_wait_idle), so that no side pays for the media work (metadata and
# thumbnails) of the photos an earlier side sent, nor for the removal of an earlier pair's
# folders. A side's own media work still runs inside qbhost while that side is timed.
# Prints each pair's seconds and files per second and the CPU time qbhost's request threads spent
# per photo on each side (from /proc: the server's share of the gap, which a rate alone does not
# tell), then the min/median/max of the ratio import/curl (rate) and the median request CPU per
# photo of each side.
# Needs: a Release build with -DQB_BENCH=ON (targets qbhost and import_bench), curl, python3,
# openssl, taskset.
# Usage: bench/import_vs_curl.sh [BUILD_DIR] [PAIRS] [FILES]; SERVER_CPUS and CLIENT_CPUS (taskset
# lists) override the halves; PHOTOS names a folder of photos made before (by a run with
# MAKE_ONLY=1, which makes them there and stops), so that a run under a lock does not make them;
# IMPORT_BENCH names another import_bench binary (an earlier build's, for a before/after pair).
set -eu
build=${1:-build/bench}
pairs=${2:-3}
files=${3:-10000}
qbhost="$build/shell/qbhost"
client=${IMPORT_BENCH:-$(find "$build" -name import_bench -type f | head -n 1)}
[ -x "$qbhost" ] && [ -x "$client" ] ||
    { echo "build qbhost and import_bench first (cmake -DQB_BENCH=ON)"; exit 2; }
. "$(dirname "$0")/cores.sh"
bench_need_tools curl python3 openssl taskset
bench_split_cores

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qbimportbench.XXXXXX)
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    qb_stop
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The photos: one 200 KiB JPEG-framed body made distinct per file (its first bytes after the
# marker), so that no layer can dedupe them.
photos=${PHOTOS:-$work/photos}
mkdir -p "$photos" "$work/dest"
[ -n "${PHOTOS:-}" ] && [ -z "${MAKE_ONLY:-}" ] ||
python3 - "$photos" "$files" << 'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
body = os.urandom(200 * 1024 - 4)
for i in range(n):
    with open(os.path.join(folder, "photo-%05d.jpg" % i), "wb") as f:
        f.write(b"\xff\xd8" + i.to_bytes(4, "big") + body[4:] + b"\xff\xd9")
PY
[ -z "${MAKE_ONLY:-}" ] || exit 0
n=$(find "$photos" -name '*.jpg' | wc -l)
[ "$n" -eq "$files" ] || { echo "$photos holds $n photos, not $files"; exit 2; }

qb_start "$qbhost"
qb_share "$work/dest" 0
device=$(qb_rpc /svc/ktremote/json/getStatus | python3 -c 'import json,sys; print(json.load(sys.stdin)["deviceid"])')
mkfolder() {
    curl -sf "$qbbase/api/json/createFile?parentid=0&filename=$1&type=1" |
        python3 -c 'import json,sys; d=json.load(sys.stdin); d=d.get("file") or list(d.values())[0]["file"]; print(d["fileid"])'
}

# CPU time, in clock ticks, of qbhost's request threads (named MTPnn) so far.
request_ticks() {
    for task in /proc/"$qbpid"/task/*; do
        case "$(cat "$task/comm" 2> /dev/null)" in
            MTP*) sed 's/.*) //' "$task/stat" 2> /dev/null | cut -d' ' -f12,13 ;;
        esac
    done | awk '{t += $1 + $2} END {print t + 0}'
}
ticks_per_second=$(getconf CLK_TCK)
# Milliseconds of request-thread CPU per photo between two readings.
per_photo() {  # ticks-before ticks-after
    python3 -c "print('%.2f' % (($2 - $1) * 1000.0 / $ticks_per_second / $files))"
}

run_import() {  # folder-id
    $client_pin "$client" "$qbbase/api" "$device" "$qb_sid" "$1" "$photos" 0x1 3.1.0.0 |
        cut -d' ' -f1
}
run_curl() {  # folder-id
    {
        echo 'header = "Content-Type: image/jpeg"'
        for f in "$photos"/*.jpg; do
            printf 'upload-file = "%s"\nurl = "%s/files/%s/%s"\noutput = "/dev/null"\n' \
                "$f" "$qbbase" "$1" "$(basename "$f")"
        done
    } > "$work/curl.cfg"
    t0=$(date +%s.%N)
    $client_pin curl -s -K "$work/curl.cfg"
    t1=$(date +%s.%N)
    python3 -c "print('%.3f' % ($t1 - $t0))"
}

# One side of a pair, after the queue emptied: sets its seconds and request CPU per photo.
side_import() {
    qb_wait_idle
    t0=$(request_ticks)
    ours=$(run_import "$ours_id")
    ours_cpu=$(per_photo "$t0" "$(request_ticks)")
}
side_curl() {
    qb_wait_idle
    t0=$(request_ticks)
    theirs=$(run_curl "$theirs_id")
    theirs_cpu=$(per_photo "$t0" "$(request_ticks)")
}

ratios=""
import_cpus=""
curl_cpus=""
p=1
while [ "$p" -le "$pairs" ]; do
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    ours_id=$(mkfolder "import-$p")
    theirs_id=$(mkfolder "curl-$p")
    if [ $((p % 2)) -eq 1 ]; then
        side_import
        side_curl
    else
        side_curl
        side_import
    fi
    # Each pair writes 4 GB at the default size: the share keeps only the pair that runs.
    for id in "$ours_id" "$theirs_id"; do
        curl -sf "$qbbase/api/json/removeFile?fileid=$id" > /dev/null || true
    done
    r=$(python3 -c "print('%.3f' % ($theirs / $ours))")
    ratios="$ratios $r"
    import_cpus="$import_cpus $ours_cpu"
    curl_cpus="$curl_cpus $theirs_cpu"
    echo "pair $p (load $load): import ${ours}s $(python3 -c "print('%.0f' % ($files / $ours))")/s," \
        "curl -T ${theirs}s $(python3 -c "print('%.0f' % ($files / $theirs))")/s, import/curl $r;" \
        "request CPU per photo: import ${ours_cpu} ms, curl -T ${theirs_cpu} ms"
    p=$((p + 1))
done
python3 -c "
import statistics, sys
r = sorted(float(x) for x in sys.argv[1:])
print('import/curl rate: min %.2f median %.2f max %.2f' % (r[0], statistics.median(r), r[-1]))
" $ratios
python3 -c "
import statistics, sys
n = int(sys.argv[1])
ours, theirs = sys.argv[2:2 + n], sys.argv[2 + n:]
print('request CPU per photo, median: import %.2f ms, curl -T %.2f ms' %
      (statistics.median(map(float, ours)), statistics.median(map(float, theirs))))
" "$pairs" $import_cpus $curl_cpus
