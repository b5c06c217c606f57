#!/bin/sh
# Side by side, in one run:
# 1. the metadata of 1,000 JPEGs of 12 MP with EXIF and GPS, through the format parsers
#    (metadata_bench) against `exiv2 -q pr` over the same files in one process;
# 2. the first scan of a share of 10,000 photos including their metadata, by the engine's own
#    queue, policy and tasks (media_scan_bench) against minidlna's scan of the same tree.
# Each pair runs `rounds` times, taking turns; the files stay in the page cache for both.
# Needs: ffmpeg, exiftool (libimage-exiftool-perl), exiv2, minidlna.
# Usage: bench/metadata_vs_peers.sh <build dir with -DQB_BENCH=ON> [rounds, default 2]
set -eu
for tool in ffmpeg exiftool exiv2 minidlnad; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
build=$1
rounds=${2:-2}
work=$(mktemp -d /tmp/qbmetabench.XXXXXX)
trap 'kill "$(cat "$work/minidlna.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT

photo() {  # photo <size> <file>
    ffmpeg -v error -y -f lavfi -i "testsrc2=s=$1" -frames:v 1 -q:v 4 "$2"
    exiftool -q -overwrite_original -DateTimeOriginal='2012:03:04 05:06:07' -Make=Acme \
        -Model='Snap 7' -Orientation#=6 -GPSLatitude=48.8582 -GPSLatitudeRef=N \
        -GPSLongitude=2.2945 -GPSLongitudeRef=W "$2"
}

mkdir "$work/large"
photo 4000x3000 "$work/large.jpg"
i=0
while [ $i -lt 1000 ]; do cp "$work/large.jpg" "$work/large/$(printf 'IMG_%04d.jpg' $i)"; i=$((i + 1)); done
echo "1,000 photos of 4000x3000, $(du -sh "$work/large" | cut -f1)"

mkdir "$work/share"
photo 640x480 "$work/small.jpg"
f=0
while [ $f -lt 100 ]; do
    mkdir "$work/share/$(printf 'd%03d' $f)"
    i=0
    while [ $i -lt 100 ]; do
        cp "$work/small.jpg" "$work/share/$(printf 'd%03d/IMG_%03d.jpg' $f $i)"
        i=$((i + 1))
    done
    f=$((f + 1))
done
echo "a share of 10,000 photos of 640x480, $(du -sh "$work/share" | cut -f1)"
sync

cat >"$work/minidlna.conf" <<CONF
media_dir=P,$work/share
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
    minidlnad -f "$work/minidlna.conf" -P "$work/minidlna.pid" -R -S >"$work/minidlna.out" 2>&1 &
    until grep -q "Scanning .* finished" "$work/minidlna.out" "$work/minidlna/minidlna.log" 2>/dev/null; do
        sleep 0.05
    done
    end=$(now)
    kill "$(cat "$work/minidlna.pid")" 2>/dev/null || true
    wait || true
    grep -h "Scanning .* finished" "$work/minidlna.out" "$work/minidlna/minidlna.log" 2>/dev/null | tail -1
    awk -v s="$start" -v e="$end" 'BEGIN { printf "minidlna: %.2f s to the end of its scan\n", e - s }'
}

round=1
while [ "$round" -le "$rounds" ]; do
    echo "== round $round: 1,000 photos of 12 MP"
    /usr/bin/time -f "ours:  %e s elapsed, %M KiB peak RSS" "$build/bench/metadata_bench" "$work/large"
    /usr/bin/time -f "exiv2: %e s elapsed, %M KiB peak RSS" sh -c "exiv2 -q pr '$work'/large/*.jpg >/dev/null"
    echo "== round $round: first scan of 10,000 photos with their metadata"
    rm -rf "$work/share/.xjdata"
    /usr/bin/time -f "ours:  %e s elapsed, %M KiB peak RSS" "$build/bench/media_scan_bench" "$work/share"
    minidlna_scan
    round=$((round + 1))
done
