#!/bin/sh
# Folder streamed as a zip archive versus `tar cf - DIR`, side by side on the same folder from the
# page cache: "zip" is the folder download without its HTTP road (plain-folder VFS, folder walk,
# zip streamer, the library's streaming close); "server" is the whole download road, the file
# server answering the folder's "dl" URL over loopback HTTP, read by curl.
# All write into a pipe read by cat: GNU tar skips reading files when its output is /dev/null.
# "server_o" is the whole road again with curl writing to /dev/null itself: the archive still
# crosses the loopback socket, but curl's own small writes into a second pipe are left out.
# Usage: bench/zip_vs_tar.sh BUILD_DIR [FOLDER]
#   BUILD_DIR: a build configured with -DQB_BENCH=ON (no sanitizers), where zip_stream_bench and
#   fileserver_zip_server are.
#   FOLDER: defaults to a generated folder of 1,000 files, 1 GiB in all (random data).
set -eu
BUILD=${1:?usage: $0 BUILD_DIR [FOLDER]}
TOOL=$(find "$BUILD" -name zip_stream_bench -type f | head -n 1)
[ -x "$TOOL" ] || { echo "zip_stream_bench not built in $BUILD (-DQB_BENCH=ON)"; exit 1; }
SERVER=$(find "$BUILD" -name fileserver_zip_server -type f | head -n 1)
[ -x "$SERVER" ] || { echo "fileserver_zip_server not built in $BUILD (-DQB_BENCH=ON)"; exit 1; }
DIR=${2:-}
if [ -z "$DIR" ]; then
    DIR=$(mktemp -d /tmp/zipbench.XXXXXX)
    CLEAN=$DIR
    trap 'rm -rf "$CLEAN"' EXIT
    mkdir -p "$DIR/data"
    i=0
    while [ $i -lt 1000 ]; do
        head -c 1073741 /dev/urandom > "$DIR/data/file$i.bin"
        i=$((i + 1))
    done
    DIR="$DIR/data"
fi
BYTES=$(du -sb "$DIR" | cut -f1)
# Warm the page cache so that both read from memory.
tar cf - -C "$(dirname "$DIR")" "$(basename "$DIR")" | cat > /dev/null

run() {  # label, command...: best of three, in MB/s
    label=$1; shift
    best=0
    for _ in 1 2 3; do
        start=$(date +%s.%N)
        "$@" | cat > /dev/null
        end=$(date +%s.%N)
        rate=$(echo "$BYTES / ($end - $start) / 1000000" | bc -l)
        best=$(echo "if ($rate > $best) $rate else $best" | bc -l)
    done
    printf '%-10s %8.1f MB/s\n' "$label" "$best"
    eval "rate_$label=$best"
}

# The file server runs until its standard input (a FIFO held open here) ends.
FIFO=$(mktemp -u /tmp/zipbench.fifo.XXXXXX)
mkfifo "$FIFO"
"$SERVER" "$DIR" < "$FIFO" > "$FIFO.url" &
exec 3> "$FIFO"
rm -f "$FIFO"
while [ ! -s "$FIFO.url" ]; do sleep 0.1; done
URL=$(cat "$FIFO.url")
rm -f "$FIFO.url"

echo "folder: $DIR ($BYTES bytes)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
run tar tar cf - -C "$(dirname "$DIR")" "$(basename "$DIR")"
run zip "$TOOL" "$DIR"
run server curl -sf "$URL"
run server_o curl -sf -o /dev/null "$URL"
exec 3>&-
wait
printf 'zip / tar: %.2f\n' "$(echo "$rate_zip / $rate_tar" | bc -l)"
printf 'server / tar: %.2f\n' "$(echo "$rate_server / $rate_tar" | bc -l)"
printf 'server_o / tar: %.2f\n' "$(echo "$rate_server_o / $rate_tar" | bc -l)"
