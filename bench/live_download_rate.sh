#!/bin/sh
# Whether a live transcode holds up other downloads: the real qbhost (started as
# bench/qbhost_vs_nginx.sh starts it) serves a 256 MiB file and 4 KiB files, first alone, then
# while a client plays a 120-s video's HLS stream (the live transcode, the segmenter and the
# segment downloads all running). Prints, side by side, the large download's rate (curl) and the
# small downloads' request rate (wrk -c16) in both states.
# Needs: qbhost of a Release build (with its ffmpeg and qbvseg beside it), curl, wrk, ffmpeg and
# python3.
# Usage: bench/live_download_rate.sh [BUILD_DIR] [SECONDS_PER_LOAD]
set -eu
build=${1:-build/bench}
secs=${2:-10}
qbhost="$build/shell/qbhost"
[ -x "$qbhost" ] || { echo "build $qbhost first (cmake --build $build --target qbhost)"; exit 2; }
for tool in curl wrk ffmpeg python3 openssl; do
    command -v $tool > /dev/null 2>&1 || { echo "missing $tool"; exit 2; }
done

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qblivebench.XXXXXX)
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    [ -n "${player:-}" ] && kill "$player" 2> /dev/null || true
    qb_stop
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/share"
head -c 268435456 /dev/urandom > "$work/share/big.bin"
head -c 4096 /dev/urandom > "$work/share/small.bin"
ffmpeg -v error -y -f lavfi -i testsrc=s=1280x720:r=30:d=120 -f lavfi -i sine=duration=120 \
    -c:v libx264 -preset ultrafast -c:a aac "$work/share/movie.mp4"
qb_start "$qbhost"
qb_share "$work/share" 3
big="$qbbase/files/$(qb_fileid big.bin)"
small="$qbbase/files/$(qb_fileid small.bin)"
movie="$qbbase/files/$(qb_fileid movie.mp4)/movie"

measure() {  # label
    rate=$(curl -s -o /dev/null -w '%{speed_download}' "$big")
    rps=$(wrk -t2 -c16 -d"${secs}s" "$small" | awk '/Requests\/sec/ {print $2}')
    printf '%-28s %10.1f MiB/s %12s req/s\n' "$1" "$(echo "$rate" | awk '{print $1 / 1048576}')" "$rps"
}

printf '%-28s %16s %18s\n' "" "256 MiB download" "4 KiB downloads"
measure "no live stream"
ffmpeg -v error -i "$movie.xxj.als.m3u8" -f null - > /dev/null 2>&1 &
player=$!
sleep 3  # the transcode is under way: the master and the first segment were asked for
measure "during a live transcode"
kill "$player" 2> /dev/null || true
wait "$player" 2> /dev/null || true
player=
measure "after it"
