#!/bin/sh
# qbmirror against the real qbhost (started as scripts/run.sh starts it, bench/qbhost_side.sh),
# side by side with the tools a user would pick instead, in one run:
#   - one 2 GiB file: qbmirror into a fresh folder of the share against curl -T of the same file
#     to a file of the same share (made by createFile, untimed);
#   - 20,000 files of 4 KiB: qbmirror into a fresh folder against rclone copy to rclone serve
#     webdav on loopback (Debian's rclone) and against rsync -a into a fresh local folder on the
#     same disk; qbhost's CPU time per file of each qbmirror run (its background work for the
#     files included, up to the catalogue's settling) with the number of catalogue rows before
#     it, which grows by the files of each pair, and qbmirror's own CPU time per file (user and
#     system);
#   - a second run over 50,000 unchanged files: qbmirror against rsync -a --dry-run over the same
#     tree and a copy of it.
# The local trees are made once into TREES and kept for later runs (seeding 50,000 files is
# slow); the untimed first copies of the unchanged tree run on SETUP_CPUS. Only then is BENCH_LOCK
# taken (when given), qbhost moved onto the server cores, and the pairs measured; the lock is let
# go before the summary. The servers (qbhost, rclone serve) run on SERVER_CPUS, the clients
# (qbmirror, curl, rclone copy, rsync) on CLIENT_CPUS. Each pair records the load average before
# it and runs its sides in reverse order in every second pair. Prints every pair's seconds, then
# the min/median/max seconds of each side and of the ratio ours/theirs (time: lower is better for
# us; the goals are at most 1.11 for the 2 GiB file, that is at least 0.9x curl's speed, and at
# most 1.0 for the others), the rate of qbmirror against rsync -a for the small files (at least
# 0.25) and qbhost's CPU per small file.
# Needs: qbhost and qbmirror built as README command 1 builds them (RelWithDebInfo without
# sanitizers; targets qbhost qbmirror), curl, rclone, rsync, python3, openssl, taskset and flock.
# Usage: bench/qbmirror_vs_peers.sh [BUILD_DIR] [PAIRS] [BIG_MIB] [MANY] [UNCHANGED]
# Environment: MANY_PEERS (the peers of the small files, default "rclone rsync"), SERVER_CPUS,
# CLIENT_CPUS, SETUP_CPUS (taskset lists; by default the servers get the first half of the cores,
# the clients the rest, the setup all), LOADS (a subset of
# "big many unchanged"), TREES (default /tmp/qbmirrorbench-trees), BENCH_LOCK (a file for flock),
# MIRROR_SETTINGS (name=value settings for every qbmirror run, such as listworkers=0),
# MIRROR_BEFORE (another qbmirror, such as main's: each pair of the small files and of the
# unchanged tree also times it against the same qbhost, in the same order swapping, and the
# summary gives ours/before with both programs' CPU per file).
set -eu
build=${1:-build/bench}
pairs=${2:-5}
big_mib=${3:-2048}
many=${4:-20000}
unchanged=${5:-50000}
loads=${LOADS:-big many unchanged}
# The peers of the small files: rclone ("theirs") takes about ten minutes a pair.
many_peers=$(echo "${MANY_PEERS:-rclone rsync}" | sed 's/rclone/theirs/')
trees=${TREES:-/tmp/qbmirrorbench-trees}
qbhost="$build/shell/qbhost"
qbmirror="$build/shell/qbmirror"
before=${MIRROR_BEFORE:-}
. "$(dirname "$0")/cores.sh"
bench_need_built "$qbhost" "$qbmirror" ${before:+"$before"}
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time"; exit 2; }
bench_need_tools curl rclone rsync python3 openssl taskset flock

ncpu=$(nproc)
half=$((ncpu / 2))
[ "$half" -ge 1 ] || { echo "needs two cores at least"; exit 2; }
server_cpus=${SERVER_CPUS:-0-$((half - 1))}
client_pin="taskset -c ${CLIENT_CPUS:-$half-$((ncpu - 1))}"
setup_cpus=${SETUP_CPUS:-0-$((ncpu - 1))}
setup_pin="taskset -c $setup_cpus"
# qbhost starts on the setup cores and moves to the server cores when the measuring begins.
server_pin=$setup_pin

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qbmirrorbench.XXXXXX)
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    [ -n "${rclonepid:-}" ] && kill "$rclonepid" 2> /dev/null || true
    qb_stop
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The trees, each made once: one big file, many small ones, and the unchanged tree (in folders of
# 1,000). A tree whose making was cut short has no stamp and is made again.
make_tree() {  # name command...
    name=$1
    shift
    [ -e "$trees/$name.done" ] && return 0
    echo "making $trees/$name"
    rm -rf "${trees:?}/$name"
    mkdir -p "$trees/$name"
    "$@" "$trees/$name"
    touch "$trees/$name.done"
}
make_big() { head -c $((big_mib * 1024 * 1024)) /dev/urandom > "$1/big.bin"; }
make_many() { qb_make_many "$1" "$many"; }
make_unchanged() { qb_make_unchanged "$1" "$unchanged"; }
mkdir -p "$trees"
big_tree="$trees/big-$big_mib"
small_tree="$trees/small-$many/many"
unchanged_tree="$trees/unchanged-$unchanged"
for load in $loads; do
    case $load in
    big) make_tree "big-$big_mib" make_big ;;
    many) make_tree "small-$many" make_many ;;
    unchanged) make_tree "unchanged-$unchanged" make_unchanged ;;
    *) echo "unknown load $load"; exit 2 ;;
    esac
done

mkdir -p "$work/share" "$work/webdav" "$work/rsynccopy"
qb_start "$qbhost"
qb_share "$work/share" 0
davport=$(qb_free_port)
taskset -c "$server_cpus" rclone serve webdav --addr "127.0.0.1:$davport" "$work/webdav" \
    > "$work/rclone.out" 2>&1 &
rclonepid=$!
i=0
until curl -sf -o /dev/null -X PROPFIND "http://127.0.0.1:$davport/"; do
    [ $i -lt 100 ] || { echo "rclone serve webdav did not start"; exit 1; }
    sleep 0.1
    i=$((i + 1))
done

device=benchdevicebenchdevice0000  # 26 characters, as the target's grammar wants
mirror() {  # pin source target-subpath [qbmirror]
    # qbmirror's own CPU seconds (user and system) go to $work/mirror.cpu.
    # shellcheck disable=SC2086 # MIRROR_SETTINGS: name=value words
    echo bench | /usr/bin/time -f "%U %S" -o "$work/mirror.cpu" $1 "${4:-$qbmirror}" --valtoken - \
        svcurl="$qbbase/api" ${MIRROR_SETTINGS:-} "$2" \
        "qb://$device:$qb_sid:0/$3" > "$work/mirror.out" 2>&1 ||
        { echo "qbmirror failed:"; tail -n 5 "$work/mirror.out"; exit 1; }
    grep -q '^ERROR: ' "$work/mirror.out" && { grep '^ERROR: ' "$work/mirror.out" | head; exit 1; }
    return 0
}
seconds() {  # command...: runs it, prints its wall time in seconds
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    python3 -c "print('%.3f' % ($t1 - $t0))"
}
# Waits until the share's catalogue stops growing, so that no pair pays for an earlier one's.
# A count qbhost does not give (busy, or a failed answer) reads "-" and must not end the run.
count_now() { qb_count || echo -; }
settle() {
    last=-1
    i=0
    while [ "$(count_now)" != "$last" ] && [ $i -lt 600 ]; do
        last=$(count_now)
        sleep 1
        i=$((i + 1))
    done
}

ours_big() { mirror "$client_pin" "$big_tree" "big-$p"; }
theirs_big() { $client_pin curl -sf -o /dev/null -T "$big_tree/big.bin" "$qbbase/files/$curlid"; }
ours_many() { mirror "$client_pin" "$small_tree" "many-$p"; }
before_many() { mirror "$client_pin" "$small_tree" "before-$p" "$before"; }
theirs_many() {
    $client_pin rclone copy --webdav-url "http://127.0.0.1:$davport" "$small_tree" ":webdav:many-$p"
}
rsync_many() { $client_pin rsync -a "$small_tree/" "$work/rsyncmany/"; }
ours_unchanged() { mirror "$client_pin" "$unchanged_tree" unchanged; }
before_unchanged() { mirror "$client_pin" "$unchanged_tree" unchanged "$before"; }
theirs_unchanged() { $client_pin rsync -a --dry-run "$unchanged_tree/" "$work/rsynccopy/" > /dev/null; }

# The second runs need a first: both copies made once, untimed, before the measuring.
case " $loads " in
*" unchanged "*)
    echo "first copies of the unchanged tree (untimed)"
    mirror "$setup_pin" "$unchanged_tree" unchanged
    rsync -a "$unchanged_tree/" "$work/rsynccopy/"
    ;;
esac
settle

if [ -n "${BENCH_LOCK:-}" ]; then
    exec 9>> "$BENCH_LOCK"
    echo "waiting for $BENCH_LOCK"
    flock 9
fi
for task in /proc/"$qbpid"/task/*; do
    taskset -p -c "$server_cpus" "${task##*/}" > /dev/null
done
echo "measuring from $(date -u +%H:%M:%S) (load $(cut -d' ' -f1-3 /proc/loadavg))"
: > "$work/results"
# CPU time of qbhost (all its threads), in clock ticks.
qb_ticks() { awk '{print $14 + $15}' "/proc/$qbpid/stat"; }
ticks_per_second=$(getconf CLK_TCK)
# One qbmirror side of the small files: its seconds into $1, qbhost's CPU per file (its
# background work for the files included) into $2, qbmirror's own CPU per file into $3 (ms).
mirror_many() {  # seconds-var server-cpu-var client-cpu-var side
    c0=$(qb_ticks)
    eval "$1=\$(seconds $4_many)"
    settle
    eval "$2=\$(python3 -c \"print('%.3f' % ((\$(qb_ticks) - $c0) * 1000.0 / $ticks_per_second / $many))\")"
    eval "$3=\$(awk -v n=$many '{printf \"%.3f\", (\$1 + \$2) * 1000.0 / n}' \"$work/mirror.cpu\")"
}
p=1
while [ "$p" -le "$pairs" ]; do
    for load in $loads; do
        if [ "$load" = big ]; then
            curlid=$(curl -sf "$qbbase/api/json/createFile?parentid=0&filename=curl-$p.bin&type=0" |
                python3 -c 'import json, sys; print(json.load(sys.stdin)["file"]["fileid"])')
        fi
        settle
        load_avg=$(cut -d' ' -f1-3 /proc/loadavg)
        rows=$(count_now)
        [ -n "$rows" ] || rows=-
        # The sides of the pair: ours, the other program, and for the small files rsync -a into
        # a local folder too; the other qbmirror, when given, on the unchanged tree. Odd pairs
        # run them in this order, even pairs in the reverse.
        sides="ours theirs"
        [ "$load" = many ] && sides="ours ${before:+before }$many_peers"
        [ -n "$before" ] && [ "$load" = unchanged ] && sides="ours before theirs"
        [ $((p % 2)) -eq 0 ] && sides=$(echo "$sides" | awk '{for (i = NF; i > 0; i--) printf "%s ", $i}')
        ours=- theirs=- base=- rsync=- cpu=- ccpu=- bcpu=- bccpu=-
        for side in $sides; do
            settle
            case $side:$load in
            ours:many) mirror_many ours cpu ccpu ours ;;
            before:many) mirror_many base bcpu bccpu before ;;
            ours:*) ours=$(seconds "ours_$load") ;;
            theirs:*) theirs=$(seconds "theirs_$load") ;;
            before:*) base=$(seconds "before_$load") ;;
            rsync:*) rsync=$(seconds rsync_many) ;;
            esac
        done
        echo "$load pair $p: qbmirror ${ours}s other ${theirs}s${before:+ before ${base}s}" \
            "rsync ${rsync}s; CPU ms per file: qbhost ${cpu}${before:+ (before ${bcpu})}" \
            "qbmirror ${ccpu}${before:+ (before ${bccpu})} at $rows rows (order: $sides; load $load_avg)"
        echo "$load $ours $theirs $base $rsync $cpu $ccpu $bcpu $bccpu $load_avg" >> "$work/results"
        # The big copies would fill the disk over the pairs.
        [ "$load" = big ] && rm -rf "$work/share/big-$p" "$work/share/curl-$p.bin"
        [ "$load" = many ] && rm -rf "$work/rsyncmany"
    done
    p=$((p + 1))
done
echo "measured until $(date -u +%H:%M:%S) (load $(cut -d' ' -f1-3 /proc/loadavg))"
[ -n "${BENCH_LOCK:-}" ] && flock -u 9

python3 - "$work/results" "$big_mib" <<'PY'
import statistics, sys
names = {"big": "%s MiB file vs curl -T" % sys.argv[2], "many": "small files vs rclone copy",
         "unchanged": "unchanged tree vs rsync -a --dry-run"}
fields = "ours theirs base rsync cpu ccpu bcpu bccpu load".split()
rows = {}
for line in open(sys.argv[1]):
    words = line.split()
    row = {k: None if v == "-" else float(v) for k, v in zip(fields, words[1:len(fields) + 1])}
    rows.setdefault(words[0], []).append(row)
def mmm(values):
    return "%.3f/%.3f/%.3f" % (min(values), statistics.median(values), max(values))
def column(pairs, key):
    return [r[key] for r in pairs if r[key] is not None]
for load, pairs in rows.items():
    ours, theirs = column(pairs, "ours"), column(pairs, "theirs")
    loadavg = column(pairs, "load")
    if theirs:
        ratio = [r["ours"] / r["theirs"] for r in pairs if r["theirs"]]
        print("%-38s qbmirror s %s  other s %s  ours/theirs %s  load %.1f-%.1f (min/median/max)"
              % (names[load], mmm(ours), mmm(theirs), mmm(ratio), min(loadavg), max(loadavg)))
    else:
        print("%-38s qbmirror s %s  load %.1f-%.1f (min/median/max)"
              % (names[load].split(" vs ")[0], mmm(ours), min(loadavg), max(loadavg)))
    # Each line with the ratios its pairs give (a ratio without both sides is left out).
    def ratio_line(head, *wanted):
        line = head
        for label, top, bottom in wanted:
            values = [r[top] / r[bottom] for r in pairs if r[top] is not None and r[bottom]]
            if values:
                line += "  %s %s" % (label, mmm(values))
        print(line)
    if column(pairs, "base"):
        ratio_line("%-38s before s %s" % ("", mmm(column(pairs, "base"))),
                   ("ours/before", "ours", "base"), ("before/theirs", "base", "theirs"))
    if column(pairs, "rsync"):
        # The rate of qbmirror against rsync -a's (higher is better; the goal is at least 0.25).
        ratio_line("%-38s rsync -a s %s" % ("small files vs rsync -a (local)",
                                            mmm(column(pairs, "rsync"))),
                   ("rate qbmirror/rsync", "rsync", "ours"), ("before/rsync", "rsync", "base"))
    for key, label in (("cpu", "qbhost CPU ms per file"), ("bcpu", "  before"),
                       ("ccpu", "qbmirror CPU ms per file"), ("bccpu", "  before")):
        cpus = column(pairs, key)
        if cpus:
            print("%-38s %-24s %s (pair by pair: %s)"
                  % ("", label, mmm(cpus), " ".join("%.3f" % c for c in cpus)))
PY
