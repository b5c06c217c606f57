#!/bin/sh
# Side by side, in one run:
# 1. the metadata of 1,000 JPEGs of 12 MP with EXIF and GPS, through the format parsers
#    (metadata_bench) against `exiv2 -q pr` over the same files in one process;
# 2. the first scan of a share of 10,000 photos including their metadata, by the engine's own
#    queue, policy and tasks (media_scan_bench) against minidlna's scan of the same tree.
# Each pair runs `rounds` times, swapping which side goes first; the files stay in the page cache
# for both. Prints the load average before every round, then min/median/max of each time and of
# the ratios. Every measured program runs on the cores of SERVER_CPUS (a taskset list; by default
# the first half).
# The fixtures take minutes to make: `--fixtures DIR` only makes them in DIR (outside a bench
# lock), and a later run given DIR uses them.
# Needs: ffmpeg, exiftool (libimage-exiftool-perl), exiv2, minidlna, taskset, python3.
# Usage: bench/metadata_vs_peers.sh <build dir with -DQB_BENCH=ON> [rounds, default 2] [fixtures]
#        bench/metadata_vs_peers.sh --fixtures DIR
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
work=$(mktemp -d /tmp/qbmetabench.XXXXXX)
trap 'kill "${dlnapid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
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
    i=0
    while [ $i -lt 1000 ]; do
        cp "$fixtures/large.jpg" "$fixtures/large/$(printf 'IMG_%04d.jpg' $i)"
        i=$((i + 1))
    done
    photo 640x480 "$fixtures/small.jpg"
    f=0
    while [ $f -lt 100 ]; do
        mkdir "$fixtures/share/$(printf 'd%03d' $f)"
        i=0
        while [ $i -lt 100 ]; do
            cp "$fixtures/small.jpg" "$fixtures/share/$(printf 'd%03d/IMG_%03d.jpg' $f $i)"
            i=$((i + 1))
        done
        f=$((f + 1))
    done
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
port=18200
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

results="$work/results"
: >"$results"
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
ours_scan() {
    rm -rf "$fixtures/share/.xjdata"
    /usr/bin/time -f "%e s elapsed, %M KiB peak RSS" -o "$work/time" \
        $pin "$build/bench/media_scan_bench" "$fixtures/share"
    echo "ours:  $(cat "$work/time")"
    # Our catalogue must not be in the tree the other scan walks.
    rm -rf "$fixtures/share/.xjdata"
}
seconds() { awk '{ print $1 }' "$work/time"; }

round=1
while [ "$round" -le "$rounds" ]; do
    echo "== round $round, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "-- 1,000 photos of 12 MP"
    if [ $((round % 2)) -eq 1 ]; then
        ours_meta; a=$(seconds); exiv2_meta; b=$(seconds)
    else
        exiv2_meta; b=$(seconds); ours_meta; a=$(seconds)
    fi
    echo "-- first scan of 10,000 photos with their metadata"
    if [ $((round % 2)) -eq 1 ]; then
        ours_scan; c=$(seconds); minidlna_scan; d=$dlna
    else
        minidlna_scan; d=$dlna; ours_scan; c=$(seconds)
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
