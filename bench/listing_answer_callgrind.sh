#!/bin/sh
# The server's instructions for the listings of qbmirror's second run over an unchanged tree
# (FILES files in folders of 1,000, the tree of bench/qbmirror_vs_peers.sh): qbhost (started as
# scripts/run.sh starts it, bench/qbhost_side.sh) catalogues a copy of the tree, is started again
# under callgrind with instrumentation off, runs one untimed second run, and counts the
# instructions of every thread of its process during one more second run. Prints the total and
# keeps the profile (callgrind_annotate reads it). Instruction counts need no bench lock.
# Needs: qbhost and qbmirror of a Release build (targets qbhost qbmirror), valgrind, curl,
# python3, openssl, taskset.
# Usage: bench/listing_answer_callgrind.sh [BUILD_DIR] [FILES] [PROFILE_FILE]
# Environment: SERVER_CPUS, CLIENT_CPUS (taskset lists; default 0-3 for both), TREES (default
# /tmp/qbmirrorbench-trees).
set -eu
build=${1:-build/bench}
files=${2:-10000}
profile=${3:-callgrind.listing.out}
trees=${TREES:-/tmp/qbmirrorbench-trees}
qbhost="$build/shell/qbhost"
qbmirror="$build/shell/qbmirror"
. "$(dirname "$0")/cores.sh"
bench_need_built "$qbhost" "$qbmirror"
bench_need_tools valgrind callgrind_control curl python3 openssl taskset
case $profile in /*) ;; *) profile="$(pwd)/$profile" ;; esac

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/listingprofile.XXXXXX)
server_pin="taskset -c ${SERVER_CPUS:-0-3}"
client_pin="taskset -c ${CLIENT_CPUS:-0-3}"
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    qb_stop
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

tree="$trees/unchanged-$files"
if [ ! -e "$tree.done" ]; then
    echo "making $tree"
    rm -rf "$tree"
    mkdir -p "$tree"
    qb_make_unchanged "$tree" "$files"
    touch "$tree.done"
fi
mkdir -p "$work/share"
cp -a "$tree" "$work/share/unchanged"
qb_start "$qbhost"
qb_share "$work/share" "$files"
qb_wait_idle

device=benchdevicebenchdevice0000
mirror() {
    echo bench | $client_pin "$qbmirror" --valtoken - svcurl="$qbbase/api" "$tree" \
        "qb://$device:$qb_sid:0/unchanged" > "$work/mirror.out" 2>&1 ||
        { echo "qbmirror failed:"; tail -n 5 "$work/mirror.out"; exit 1; }
    if grep -q '^ERROR: ' "$work/mirror.out"; then grep '^ERROR: ' "$work/mirror.out" | head; exit 1; fi
    return 0
}
mirror  # the untimed second run of a plain qbhost: nothing may be sent

qb_stop_qbhost
server_pin="$server_pin valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$profile"
qb_launch "$qbhost"
# Under callgrind the first calls are slow to answer: the share's API answers before the warm-up.
i=0
until curl -sf --max-time 60 -o /dev/null "$qbbase/api/json/getFile?filename=unchanged"; do
    [ $i -lt 30 ] || { echo "qbhost under callgrind does not answer"; exit 1; }
    sleep 1
    i=$((i + 1))
done
mirror  # warms what the first listings after a start make
callgrind_control -i on "$qbpid" > /dev/null
mirror
callgrind_control -d "$qbpid" > /dev/null
qb_stop_qbhost
for dump in "$profile".*; do
    [ -e "$dump" ] || continue
    printf '%s ' "$dump"
    grep -m1 '^summary:' "$dump" || grep -m1 '^totals:' "$dump"
done
python3 - "$profile" <<'PY'
import glob, sys
total = 0
for name in glob.glob(sys.argv[1] + ".[0-9]*"):
    for line in open(name, errors="replace"):
        if line.startswith("summary:") or line.startswith("totals:"):
            total += int(line.split()[1])
            break
print("server instructions during one second run: %.1f M" % (total / 1e6))
PY
