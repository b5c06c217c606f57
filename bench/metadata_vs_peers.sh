#!/bin/sh
# Side by side, in one run:
# 1. the metadata of 1,000 JPEGs of 12 MP with EXIF and GPS, through the format parsers
#    (metadata_bench) against `exiv2 -q pr` over the same files in one process;
# 2. the first scan of a share of 10,000 photos including their metadata: the real qbhost, started
#    as scripts/run.sh starts it (bench/qbhost_side.sh: the same settings, the cloud double, a
#    fresh home of its own each round), shares the tree through its control RPC; its time runs
#    from addService until every file's row has its metadata stamp, read from the catalogue with
#    python3's sqlite3 (read-only). Against minidlna's scan of the same tree, from its start to
#    its "Scanning ... finished" line. qbhost keeps the settings a user runs, thumbnails
#    included (they are made after every file's metadata, so the time stops before most of
#    them); THUMBNAILS=never sets the media mode "thumbnail" to never through the queue's
#    setMode command first, as a user would, for a scan of metadata alone like minidlna's.
# Each pair runs `rounds` times, swapping which side goes first; the files stay in the page cache
# for both. Prints the load average before every round, then min/median/max of each time and of
# the ratios. qbhost, minidlna, exiv2 and metadata_bench run on the cores of SERVER_CPUS, the
# pollers on CLIENT_CPUS (taskset lists; by default the first and the second half).
# The fixtures take minutes to make: `--fixtures DIR` only makes them in DIR (outside a bench
# lock), and a later run given DIR uses them.
# Needs: ffmpeg, exiftool (libimage-exiftool-perl), exiv2, minidlna, taskset, python3, openssl.
# Usage: bench/metadata_vs_peers.sh <build dir with -DQB_BENCH=ON> [rounds, default 2] [fixtures]
#        bench/metadata_vs_peers.sh --fixtures DIR
# Slices of one run: RESULTS=FILE FIRST_ROUND=n (see the summary below).
set -eu
for tool in ffmpeg exiftool exiv2 minidlnad taskset python3; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
make_only=
if [ "${1:-}" = --fixtures ]; then
    make_only=1
    fixtures=${2:?usage: $0 --fixtures DIR}
else
    build=${1:?usage: $0 <build dir> [rounds] [fixtures]}
    rounds=${2:-2}
    fixtures=${3:-}
fi
ncpu=$(nproc)
half=$((ncpu / 2))
[ "$half" -ge 1 ] || half=1
pin="taskset -c ${SERVER_CPUS:-0-$((half - 1))}"
client_pin="taskset -c ${CLIENT_CPUS:-$half-$((ncpu - 1))}"
work=$(mktemp -d /tmp/qbmetabench.XXXXXX)
if [ -z "$make_only" ]; then
    qbhost="$build/shell/qbhost"
    [ -x "$qbhost" ] || { echo "build qbhost and metadata_bench in $build first" >&2; exit 2; }
    qb_root=$(cd "$(dirname "$0")/.." && pwd)
    server_pin=$pin
    . "$qb_root/bench/qbhost_side.sh"
fi
cleanup() {
    status=$?
    if [ "$status" != 0 ] && [ -f "${qb_data:-/nonexistent}/Quillbox/qbhost.log" ]; then
        echo "failed ($status); the end of qbhost's log:"
        tail -n 30 "$qb_data/Quillbox/qbhost.log"
    fi
    [ -z "$make_only" ] && qb_stop
    kill "${dlnapid:-}" 2>/dev/null || true
    rm -rf "$fixtures/share/.xjdata" "$work"
}
trap cleanup EXIT INT TERM
[ -n "$fixtures" ] || fixtures="$work/fixtures"

photo() {  # photo <size> <file>
    ffmpeg -v error -y -f lavfi -i "testsrc2=s=$1" -frames:v 1 -q:v 4 "$2"
    exiftool -q -overwrite_original -DateTimeOriginal='2012:03:04 05:06:07' -Make=Acme \
        -Model='Snap 7' -Orientation#=6 -GPSLatitude=48.8582 -GPSLatitudeRef=N \
        -GPSLongitude=2.2945 -GPSLongitudeRef=W "$2"
}

if [ ! -e "$fixtures/complete" ]; then
    rm -rf "$fixtures/large" "$fixtures/share"
    mkdir -p "$fixtures/large" "$fixtures/share"
    photo 4000x3000 "$fixtures/large.jpg"
    photo 640x480 "$fixtures/small.jpg"
    # One process for the 11,000 copies: a cp each takes minutes on a busy machine.
    python3 - "$fixtures" <<'PY'
import os, shutil, sys
root = sys.argv[1]
for i in range(1000):
    shutil.copyfile(os.path.join(root, 'large.jpg'), os.path.join(root, 'large', 'IMG_%04d.jpg' % i))
for f in range(100):
    folder = os.path.join(root, 'share', 'd%03d' % f)
    os.mkdir(folder)
    for i in range(100):
        shutil.copyfile(os.path.join(root, 'small.jpg'), os.path.join(folder, 'IMG_%03d.jpg' % i))
PY
    sync
    touch "$fixtures/complete"
fi
echo "1,000 photos of 4000x3000, $(du -sh "$fixtures/large" | cut -f1)"
echo "a share of 10,000 photos of 640x480, $(du -sh --exclude=.xjdata "$fixtures/share" | cut -f1)"
[ -z "$make_only" ] || exit 0

cat >"$work/minidlna.conf" <<CONF
media_dir=P,$fixtures/share
db_dir=$work/minidlna
log_dir=$work/minidlna
inotify=no
port=$(qb_free_port)
friendly_name=qbmetabench
CONF

now() { date +%s.%N; }
minidlna_scan() {
    rm -rf "$work/minidlna"
    mkdir "$work/minidlna"
    start=$(now)
    $pin minidlnad -f "$work/minidlna.conf" -P "$work/minidlna.pid" -R -S >"$work/minidlna.out" 2>&1 &
    dlnapid=$!
    i=0
    until grep -q "Scanning .* finished" "$work/minidlna.out" "$work/minidlna/minidlna.log" 2>/dev/null; do
        [ $i -lt 12000 ] || { echo "minidlna did not finish its scan"; exit 1; }
        sleep 0.05
        i=$((i + 1))
    done
    end=$(now)
    kill "$dlnapid" 2>/dev/null || true
    wait "$dlnapid" || true
    grep -h "Scanning .* finished" "$work/minidlna.out" "$work/minidlna/minidlna.log" 2>/dev/null | tail -1
    dlna=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')
    echo "minidlna: $dlna s to the end of its scan"
}

# RESULTS (a file) keeps the rows across runs, so that a run split into slices sums up all of them;
# FIRST_ROUND numbers the first round of a slice, so that the order keeps alternating.
results=${RESULTS:-$work/results}
touch "$results"
# Each leaves its elapsed seconds and peak RSS in $work/time.
ours_meta() {
    /usr/bin/time -f "%e s elapsed, %M KiB peak RSS" -o "$work/time" \
        $pin "$build/bench/metadata_bench" "$fixtures/large"
    echo "ours:  $(cat "$work/time")"
}
exiv2_meta() {
    /usr/bin/time -f "%e s elapsed, %M KiB peak RSS" -o "$work/time" \
        $pin sh -c "exiv2 -q pr '$fixtures'/large/*.jpg >/dev/null"
    echo "exiv2: $(cat "$work/time")"
}
# Until every file row of the catalogue has its metadata stamp: prints the seconds from $2 until
# all rows were in, then until all were stamped, then how many have a date and a position.
cat >"$work/stamped.py" <<'PY'
import os, sqlite3, sys, time
db, files, start = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rows_in = None
conn = None
while True:
    n = stamped = 0
    if conn is None and os.path.exists(db):
        conn = sqlite3.connect('file:%s?mode=ro' % db, uri=True, timeout=30)
    if conn is not None:
        try:
            n, stamped = conn.execute(
                'SELECT COUNT(*), COUNT(NULLIF(coalesce(f_mdstamp, 0), 0)) FROM vfs_files '
                'WHERE f_type = 0').fetchone()
        except sqlite3.Error:
            pass  # the tables are not made yet
    now = time.time() - start
    if rows_in is None and n == files:
        rows_in = now
    if stamped == files:
        break
    if now > 600:
        sys.exit('timeout: %d rows, %d stamped' % (n, stamped))
    time.sleep(0.05)
dated, placed = conn.execute(
    'SELECT COUNT(NULLIF(coalesce(f_origtime, 0), 0)), COUNT(NULLIF(coalesce(f_latitude, 0), 0)) '
    'FROM vfs_files WHERE f_type = 0').fetchone()
print('%.3f %.3f %d %d' % (rows_in, now, dated, placed))
PY
photos=$(find "$fixtures/share" -path "*/.*" -prune -o -type f -print | wc -l)
ours_scan() {
    rm -rf "$fixtures/share/.xjdata" "$qb_home" "$qb_runtime" "$work/qbstate"
    qb_start "$qbhost"
    if [ "${THUMBNAILS:-always}" = never ]; then
        api="http://127.0.0.1:$qbport/svc/api/json/featureCommand?valtoken=-&deviceid=-&feature=xcode2"
        curl -sf "$api&command=setMode&tasktype=thumbnail&value=never" >/dev/null &&
            curl -sf "$api&command=getMode" | grep -q '"thumbnail": *"never"' ||
            { echo "qbhost did not take the thumbnail mode: $(curl -s "$api&command=getMode")"; exit 1; }
    fi
    share=$(cd "$fixtures/share" && pwd)
    start=$(now)
    i=0
    until qb_rpc "/svc/ktremote/json/addService?name=share&path=$share" >/dev/null; do
        # The engine takes shares once it has its device id.
        [ $i -lt 120 ] || { echo "qbhost did not share $share"; exit 1; }
        sleep 0.1
        start=$(now)
        i=$((i + 1))
    done
    set -- $($client_pin python3 "$work/stamped.py" "$share/.xjdata/xjdb" "$photos" "$start")
    stat=$(cut -d' ' -f14-15 "/proc/$qbpid/stat")
    cpu=$(echo "$stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($1 + $2) / hz }')
    rss=$(awk '/VmHWM/ { print $2 }' "/proc/$qbpid/status")
    qb_stop
    echo "qbhost (thumbnails ${THUMBNAILS:-always}): rows in $1 s, metadata of all in $2 s ($3 dated, $4 placed), $cpu s of CPU, $rss KiB peak RSS"
    scan=$2
    # Our catalogue must not be in the tree the other scan walks.
    rm -rf "$share/.xjdata"
}
seconds() { awk '{ print $1 }' "$work/time"; }

round=${FIRST_ROUND:-1}
last=$((round + rounds - 1))
while [ "$round" -le "$last" ]; do
    echo "== round $round, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "-- 1,000 photos of 12 MP"
    if [ $((round % 2)) -eq 1 ]; then
        ours_meta; a=$(seconds); exiv2_meta; b=$(seconds)
    else
        exiv2_meta; b=$(seconds); ours_meta; a=$(seconds)
    fi
    echo "-- first scan of 10,000 photos with their metadata"
    if [ $((round % 2)) -eq 1 ]; then
        ours_scan; c=$scan; minidlna_scan; d=$dlna
    else
        minidlna_scan; d=$dlna; ours_scan; c=$scan
    fi
    echo "$a $b $c $d" >>"$results"
    round=$((round + 1))
done
python3 - "$results" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
def show(label, values, unit=""):
    print("%-46s min %7.2f  median %7.2f  max %7.2f %s"
          % (label, min(values), statistics.median(values), max(values), unit))
print("%d rounds:" % len(rows))
show("metadata of 1,000 JPEGs, ours", [r[0] for r in rows], "s")
show("metadata of 1,000 JPEGs, exiv2 -q pr", [r[1] for r in rows], "s")
show("rate ours / exiv2 (target >= 2)", [r[1] / r[0] for r in rows])
show("first scan of 10,000 photos, ours", [r[2] for r in rows], "s")
show("first scan of 10,000 photos, minidlna", [r[3] for r in rows], "s")
show("time ours / minidlna (target <= 1)", [r[2] / r[3] for r in rows])
PY
