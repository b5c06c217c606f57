#!/bin/sh
# qbmirror against the real qbhost (started as scripts/run.sh starts it, bench/qbhost_side.sh),
# side by side with the tools a user would pick instead, in one run:
#   - one 2 GiB file: qbmirror into a fresh folder of the share against curl -T of the same file
#     to a file of the same share (made by createFile);
#   - 20,000 files of 4 KiB: qbmirror into a fresh folder against rclone copy to rclone serve
#     webdav on loopback (Debian's rclone);
#   - a second run over 50,000 unchanged files: qbmirror against rsync -a --dry-run over the same
#     tree and a copy of it.
# The servers (qbhost, rclone serve) run on the same cores, the clients (qbmirror, curl, rclone
# copy, rsync) on others. Each pair records the load average before it and swaps which side goes
# first. Prints every pair's seconds, then per load the min/median/max seconds of each side and
# of the ratio ours/theirs (time: lower is better for us; the goals are at most 1.11 for the
# 2 GiB file, that is at least 0.9x curl's speed, and at most 1.0 for the others).
# Needs: qbhost and qbmirror of a Release build (cmake -DCMAKE_BUILD_TYPE=Release, targets qbhost
# qbmirror), curl, rclone, rsync, python3, openssl and taskset.
# Usage: bench/qbmirror_vs_peers.sh [BUILD_DIR] [PAIRS] [BIG_MIB] [MANY] [UNCHANGED]
# SERVER_CPUS and CLIENT_CPUS (taskset lists) override the cores: by default the servers get the
# first half of them, the clients the rest.
set -eu
build=${1:-build/bench}
pairs=${2:-5}
big_mib=${3:-2048}
many=${4:-20000}
unchanged=${5:-50000}
qbhost="$build/shell/qbhost"
qbmirror="$build/shell/qbmirror"
for program in "$qbhost" "$qbmirror"; do
    [ -x "$program" ] || { echo "build $program first (targets qbhost qbmirror)"; exit 2; }
done
for tool in curl rclone rsync python3 openssl taskset; do
    command -v $tool > /dev/null 2>&1 || { echo "missing $tool"; exit 2; }
done

ncpu=$(nproc)
half=$((ncpu / 2))
[ "$half" -ge 1 ] || { echo "needs two cores at least"; exit 2; }
server_pin="taskset -c ${SERVER_CPUS:-0-$((half - 1))}"
client_pin="taskset -c ${CLIENT_CPUS:-$half-$((ncpu - 1))}"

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

# The trees: one big file, many small ones, and the unchanged tree (in folders of 1,000).
mkdir -p "$work/share" "$work/big" "$work/webdav" "$work/rsynccopy"
head -c $((big_mib * 1024 * 1024)) /dev/urandom > "$work/big/big.bin"
qb_make_many "$work/small" "$many"
python3 - "$work/unchanged" "$unchanged" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i // 1000))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(64))
PY

qb_start "$qbhost"
qb_share "$work/share" 0
davport=$(qb_free_port)
$server_pin rclone serve webdav --addr "127.0.0.1:$davport" "$work/webdav" > "$work/rclone.out" 2>&1 &
rclonepid=$!
i=0
until curl -sf -o /dev/null -X PROPFIND "http://127.0.0.1:$davport/"; do
    [ $i -lt 100 ] || { echo "rclone serve webdav did not start"; exit 1; }
    sleep 0.1
    i=$((i + 1))
done

device=benchdevicebenchdevice0000  # 26 characters, as the target's grammar wants
mirror() {  # source subfolder
    echo bench | $client_pin "$qbmirror" --valtoken - svcurl="$qbbase/api" "$1" \
        "qb://$device:$qb_sid:0/$2" > "$work/mirror.out" 2>&1 ||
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

ours_big() { mirror "$work/big" "big-$p"; }
theirs_big() {
    id=$(curl -sf "$qbbase/api/json/createFile?parentid=0&filename=curl-$p.bin&type=0" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["file"]["fileid"])')
    $client_pin curl -sf -o /dev/null -T "$work/big/big.bin" "$qbbase/files/$id"
}
ours_many() { mirror "$work/small" "many-$p"; }
theirs_many() {
    $client_pin rclone copy --webdav-url "http://127.0.0.1:$davport" "$work/small" ":webdav:many-$p"
}
ours_unchanged() { mirror "$work/unchanged" unchanged; }
theirs_unchanged() { $client_pin rsync -a --dry-run "$work/unchanged/" "$work/rsynccopy/" > /dev/null; }

# The second runs need a first: both copies made once, untimed.
mirror "$work/unchanged" unchanged
rsync -a "$work/unchanged/" "$work/rsynccopy/"

: > "$work/results"
p=1
while [ "$p" -le "$pairs" ]; do
    for load in big many unchanged; do
        load_avg=$(cut -d' ' -f1-3 /proc/loadavg)
        if [ $((p % 2)) -eq 1 ]; then
            ours=$(seconds "ours_$load")
            theirs=$(seconds "theirs_$load")
        else
            theirs=$(seconds "theirs_$load")
            ours=$(seconds "ours_$load")
        fi
        echo "$load pair $p: qbmirror ${ours}s other ${theirs}s (load $load_avg)"
        echo "$load $ours $theirs" >> "$work/results"
    done
    p=$((p + 1))
done

python3 - "$work/results" <<'PY'
import statistics, sys
names = {"big": "2 GiB file vs curl -T", "many": "small files vs rclone copy",
         "unchanged": "unchanged tree vs rsync -a --dry-run"}
rows = {}
for line in open(sys.argv[1]):
    load, ours, theirs = line.split()
    rows.setdefault(load, []).append((float(ours), float(theirs)))
def mmm(values):
    return "%.3f/%.3f/%.3f" % (min(values), statistics.median(values), max(values))
for load, pairs in rows.items():
    ours = [o for o, _ in pairs]
    theirs = [t for _, t in pairs]
    ratio = [o / t for o, t in pairs if t > 0]
    print("%-38s qbmirror s %s  other s %s  ours/theirs %s (min/median/max)"
          % (names[load], mmm(ours), mmm(theirs), mmm(ratio)))
PY
