#!/bin/sh
# Folder streamed as a zip archive (the library's streaming close, CRC read first as the folder
# download does) versus `tar cf - DIR`, side by side on the same folder from the page cache.
# Both write into a pipe read by cat: GNU tar skips reading files when its output is /dev/null.
# Usage: bench/zip_vs_tar.sh BUILD_DIR [FOLDER]
#   BUILD_DIR: a build configured with -DQB_BENCH=ON (no sanitizers), where zip_stream_bench is.
#   FOLDER: defaults to a generated folder of 1,000 files, 1 GiB in all (random data).
set -eu
BUILD=${1:?usage: $0 BUILD_DIR [FOLDER]}
TOOL=$(find "$BUILD" -name zip_stream_bench -type f | head -n 1)
[ -x "$TOOL" ] || { echo "zip_stream_bench not built in $BUILD (-DQB_BENCH=ON)"; exit 1; }
DIR=${2:-}
if [ -z "$DIR" ]; then
    DIR=$(mktemp -d /tmp/zipbench.XXXXXX)
    trap 'rm -rf "$DIR"' EXIT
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

echo "folder: $DIR ($BYTES bytes)"
run tar tar cf - -C "$(dirname "$DIR")" "$(basename "$DIR")"
run zip "$TOOL" "$DIR"
printf 'zip / tar: %.2f\n' "$(echo "$rate_zip / $rate_tar" | bc -l)"
