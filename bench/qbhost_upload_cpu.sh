#!/bin/sh
# qbhost's CPU per small file that qbmirror copies into a share (each file a createFile, a PUT
# and an updateFile), at catalogues of different sizes, and qbmirror's rate against rsync -a into
# a local folder on the same disk; this tree's qbhost side by side with another one (BEFORE, such
# as a build of main), both started as scripts/run.sh starts qbhost (bench/qbhost_side.sh).
# For each catalogue size ROWS, each qbhost shares a folder of its own that already holds ROWS
# files of 64 bytes (in folders of 1,000; scanned before the measuring) and runs in the same
# process through all pairs; each pair copies FILES files of 4 KiB with the same qbmirror into a
# fresh folder of each share and with rsync -a into a fresh local folder, in this order in odd
# pairs and in the reverse in even ones, after the load average. A side's CPU is qbhost's user and
# system time from the copy's start until its catalogue holds the files and its background queue
# is empty (its background work for the files included), divided by FILES. The catalogue grows
# by FILES a pair: each row gives the number of rows before it. Prints every pair's figures, then min/median/max of each side per
# size. Goals: at most 0.5 ms of CPU per file, the same at 10,000 and 100,000 rows, and a rate of
# at least 0.25 against rsync -a.
# Each qbmirror side starts QUIET seconds (35) after anything the run deleted: ext4 without a
# journal skips the inodes freed in the last 30 s at every allocation in their group, so that one
# side's deletions (or rsync's copy removed) would be paid by the next side's new files. rsync
# copies into a fresh folder each pair; the copies go at the end.
# The servers run on SERVER_CPUS, qbmirror and rsync on CLIENT_CPUS (taskset lists; by default
# the first half of the cores and the rest). BENCH_LOCK (a file for flock) is taken before the
# measuring. The trees are made once under TREES (default /tmp/qbhostuploadcpu-trees).
# Needs: qbhost and qbmirror built as README command 1 builds them (RelWithDebInfo without
# sanitizers; targets qbhost qbmirror), curl, rsync, python3, openssl, taskset and flock.
# Usage: bench/qbhost_upload_cpu.sh [BUILD_DIR] [PAIRS] [FILES] [ROWS...]
# Environment: BEFORE (the other qbhost binary; without it, this tree's qbhost alone), QUIET.
set -eu
build=${1:-build/bench}
pairs=${2:-3}
files=${3:-5000}
shift 3 2> /dev/null || shift $#
sizes=${*:-10000 100000}
qbhost="$build/shell/qbhost"
qbmirror="$build/shell/qbmirror"
before=${BEFORE:-}
. "$(dirname "$0")/cores.sh"
bench_need_built "$qbhost" "$qbmirror" ${before:+"$before"}
bench_need_tools curl rsync python3 openssl taskset flock
bench_split_cores
trees=${TREES:-/tmp/qbhostuploadcpu-trees}
qb_root=$(cd "$(dirname "$0")/.." && pwd)
top=$(mktemp -d /tmp/qbhostuploadcpu.XXXXXX)
sides="ours${before:+ before}"
quiet=${QUIET:-35}

# Each side's qbhost has a folder of its own under $top; qbhost_side.sh keeps its state in
# globals, so each side's are saved and restored around its calls.
use_side() {  # side
    work="$top/$1"
    . "$qb_root/bench/qbhost_side.sh"
    if [ -e "$work/vars" ]; then . "$work/vars"; else qbpid="" cloudpid=""; fi
    # The rows are counted in the catalogue's own file: a search through qbhost would add its
    # CPU to the files' (and at 100,000 rows its answer carries no total).
    qb_count() {
        python3 - "$work/share/.xjdata/xjdb" <<'PY' 2> /dev/null
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=30)
print(db.execute("SELECT count(*) FROM vfs_files WHERE f_type = 0").fetchone()[0])
PY
    }
}
save_side() {
    echo "qbpid=$qbpid cloudpid=$cloudpid qbport=$qbport qb_sid=$qb_sid qbbase=$qbbase" \
        "qb_state=$qb_state" > "$work/vars"
}
cleanup() {
    for side in $sides; do
        [ -d "$top/$side" ] || continue
        use_side "$side"
        qb_stop
    done
    sleep 0.2
    rm -rf "$top"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

work=$top
. "$qb_root/bench/qbhost_side.sh"
# The trees, each made once: the files to copy and, per size, the files already shared.
mkdir -p "$trees"
[ -e "$trees/small-$files.done" ] || {
    rm -rf "$trees/small-$files"
    qb_make_many "$trees/small-$files" "$files"
    touch "$trees/small-$files.done"
}
small_tree="$trees/small-$files/many"
for rows in $sizes; do
    [ -e "$trees/prefill-$rows.done" ] && continue
    echo "making $trees/prefill-$rows"
    rm -rf "$trees/prefill-$rows"
    qb_make_unchanged "$trees/prefill-$rows" "$rows"
    touch "$trees/prefill-$rows.done"
done

device=benchdevicebenchdevice0000  # 26 characters, as the target's grammar wants
ticks_per_second=$(getconf CLK_TCK)
qb_ticks() { awk '{print $14 + $15}' "/proc/$qbpid/stat"; }
now() { date +%s.%N; }
# Until the catalogue holds at least n files (at most 10 minutes) and qbhost's background queue
# is empty.
settle() {  # n
    i=0
    while [ "$(qb_count)" -lt "$1" ] && [ $i -lt 600 ]; do
        sleep 0.2
        i=$((i + 1))
    done
    qb_wait_idle > /dev/null
}

: > "$top/results"
for rows in $sizes; do
    for side in $sides; do
        mkdir -p "$top/$side"
        use_side "$side"
        program=$qbhost
        [ "$side" = before ] && program=$before
        echo "$side: sharing $rows files"
        mkdir -p "$work/share"
        cp -a "$trees/prefill-$rows/." "$work/share/"
        qbport="" qb_sid="" qbbase=""
        qb_start "$program"
        save_side
        qb_share "$work/share" "$rows"
        save_side
        qb_wait_idle
    done
    if [ -n "${BENCH_LOCK:-}" ]; then
        exec 9>> "$BENCH_LOCK"
        flock 9
    fi
    p=1
    while [ "$p" -le "$pairs" ]; do
        order="$sides rsync"
        [ $((p % 2)) -eq 0 ] && order=$(echo "$order" | awk '{for (i = NF; i > 0; i--) printf "%s ", $i}')
        load=$(cut -d' ' -f1-3 /proc/loadavg)
        line="rows $rows pair $p (load $load):"
        for side in $order; do
            if [ "$side" = rsync ]; then
                t0=$(now)
                $client_pin rsync -a "$small_tree/" "$top/rsynccopy-$rows-$p/"
                t1=$(now)
                secs=$(python3 -c "print('%.3f' % ($t1 - $t0))")
                echo "$rows $p rsync $secs - - ${load%% *}" >> "$top/results"
                line="$line rsync ${secs}s"
                continue
            fi
            use_side "$side"
            sleep "$quiet"
            before_rows=$(qb_count)
            c0=$(qb_ticks)
            t0=$(now)
            echo bench | $client_pin "$qbmirror" --valtoken - svcurl="$qbbase/api" "$small_tree" \
                "qb://$device:$qb_sid:0/many-$p" > "$work/mirror.out" 2>&1 ||
                { echo "$side: qbmirror failed:"; tail -n 5 "$work/mirror.out"; exit 1; }
            t1=$(now)
            grep -q '^ERROR: ' "$work/mirror.out" && {
                echo "$side: qbmirror reported errors (qbhost's log: $qb_data/Quillbox/qbhost.log)"
                grep '^ERROR: ' "$work/mirror.out" | head
                cp "$qb_data/Quillbox/qbhost.log" "$trees/failed-$side-qbhost.log"
                exit 1
            }
            settle $((before_rows + files))
            c1=$(qb_ticks)
            [ "$(qb_count)" -ge $((before_rows + files)) ] ||
                { echo "$side: the catalogue holds $(qb_count) files, not $((before_rows + files))"; exit 1; }
            secs=$(python3 -c "print('%.3f' % ($t1 - $t0))")
            cpu=$(python3 -c "print('%.3f' % (($c1 - $c0) * 1000.0 / $ticks_per_second / $files))")
            echo "$rows $p $side $secs $cpu $before_rows ${load%% *}" >> "$top/results"
            line="$line $side ${secs}s ${cpu} ms/file at $before_rows rows;"
        done
        echo "$line"
        p=$((p + 1))
    done
    [ -n "${BENCH_LOCK:-}" ] && flock -u 9
    for side in $sides; do
        use_side "$side"
        qb_stop
        rm -rf "$work"
    done
done

python3 - "$top/results" "$files" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    size, pair, side, secs, cpu, before, load = line.split()
    rows.setdefault((int(size), side), []).append((float(secs), cpu, float(load)))
def mmm(values):
    return "%.3f/%.3f/%.3f" % (min(values), statistics.median(values), max(values))
files = int(sys.argv[2])
for size in sorted({s for s, _ in rows}):
    rsync = [s for s, _, _ in rows.get((size, "rsync"), [])]
    for side in ("ours", "before"):
        got = rows.get((size, side))
        if not got:
            continue
        secs = [s for s, _, _ in got]
        cpu = [float(c) for _, c, _ in got]
        rate = [r / s for s, r in zip(secs, rsync) if s > 0]
        loads = [l for _, _, l in got]
        print("%-6s from %6d rows: qbhost CPU ms/file %s  qbmirror s %s  rsync -a s %s  "
              "rate qbmirror/rsync %s  load %.1f-%.1f (min/median/max over %d files a pair)"
              % (side, size, mmm(cpu), mmm(secs), mmm(rsync), mmm(rate), min(loads), max(loads),
                 files))
PY
