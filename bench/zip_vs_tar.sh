#!/bin/sh
# Folder streamed as a zip archive versus `tar cf - DIR`, side by side on the same folder from the
# page cache, all into a pipe read by cat (GNU tar skips reading files when its output is
# /dev/null):
# - "server": the whole download road, the file server answering the folder's "dl" URL over
#   loopback HTTP, `curl URL | cat`;
# - "zip": the folder download without its HTTP road (plain-folder VFS, folder walk, zip
#   streamer, the library's streaming close), `zip_stream_bench DIR | cat`.
# The producers (tar, the file server, zip_stream_bench) run on SERVER_CPUS, the readers (curl,
# cat) on CLIENT_CPUS. Each pair runs tar and the other side back to back, swapping which goes
# first, and prints the load average before it. Prints each pair's seconds, then min/median/max
# of the seconds and of the rate ratio (tar seconds / other seconds: above 1 is faster than tar).
# Usage: bench/zip_vs_tar.sh BUILD_DIR [FOLDER] [PAIRS]
#   BUILD_DIR: a build configured with -DQB_BENCH=ON (no sanitizers), where zip_stream_bench and
#   fileserver_zip_server are.
#   FOLDER: defaults to a generated folder of 1,000 files, 1 GiB in all (random data); make it
#   outside the bench lock and pass it here when the run is under the lock.
#   PAIRS: 7 by default.
set -eu
BUILD=${1:?usage: $0 BUILD_DIR [FOLDER] [PAIRS]}
PAIRS=${3:-7}
TOOL=$(find "$BUILD" -name zip_stream_bench -type f | head -n 1)
[ -x "$TOOL" ] || { echo "zip_stream_bench not built in $BUILD (-DQB_BENCH=ON)"; exit 1; }
SERVER=$(find "$BUILD" -name fileserver_zip_server -type f | head -n 1)
[ -x "$SERVER" ] || { echo "fileserver_zip_server not built in $BUILD (-DQB_BENCH=ON)"; exit 1; }
ncpu=$(nproc)
half=$((ncpu / 2))
SERVER_PIN="taskset -c ${SERVER_CPUS:-0-$((half - 1))}"
CLIENT_PIN="taskset -c ${CLIENT_CPUS:-$half-$((ncpu - 1))}"
WORK=$(mktemp -d /tmp/zipbench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
DIR=${2:-}
if [ -z "$DIR" ]; then
    mkdir -p "$WORK/data"
    i=0
    while [ $i -lt 1000 ]; do
        head -c 1073741 /dev/urandom > "$WORK/data/file$i.bin"
        i=$((i + 1))
    done
    DIR="$WORK/data"
fi
BYTES=$(du -sb "$DIR" | cut -f1)
# Warm the page cache so that both read from memory.
tar cf - -C "$(dirname "$DIR")" "$(basename "$DIR")" | cat > /dev/null

# The file server runs until its standard input (a FIFO held open here) ends.
FIFO="$WORK/fifo"
mkfifo "$FIFO"
$SERVER_PIN "$SERVER" "$DIR" < "$FIFO" > "$WORK/url" &
exec 3> "$FIFO"
while [ ! -s "$WORK/url" ]; do sleep 0.1; done
URL=$(cat "$WORK/url")

seconds() {  # command...: seconds of `command | cat > /dev/null`
    t0=$(date +%s.%N)
    "$@" | $CLIENT_PIN cat > /dev/null
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}
run_tar() { seconds $SERVER_PIN tar cf - -C "$(dirname "$DIR")" "$(basename "$DIR")"; }
run_server() { seconds $CLIENT_PIN curl -sf "$URL"; }
run_zip() { seconds $SERVER_PIN "$TOOL" "$DIR"; }

echo "folder: $DIR ($BYTES bytes); producers on ${SERVER_PIN#taskset -c }, readers on ${CLIENT_PIN#taskset -c }"
printf '%-5s %-16s %8s %8s %8s %8s %8s\n' pair load tar_s server_s zip_s srv/tar zip/tar
p=1
while [ "$p" -le "$PAIRS" ]; do
    load=$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/')
    if [ $((p % 2)) -eq 1 ]; then
        t=$(run_tar); s=$(run_server); z=$(run_zip)
    else
        z=$(run_zip); s=$(run_server); t=$(run_tar)
    fi
    rs=$(echo "$t / $s" | bc -l)
    rz=$(echo "$t / $z" | bc -l)
    printf '%-5s %-16s %8.3f %8.3f %8.3f %8.2f %8.2f\n' "$p" "$load" "$t" "$s" "$z" "$rs" "$rz"
    echo "$t $s $z $rs $rz" >> "$WORK/rows"
    p=$((p + 1))
done
exec 3>&-
wait

stats() {  # column label
    sort -n -k "$1" "$WORK/rows" | awk -v c="$1" -v l="$2" '{ a[NR] = $c }
        END { printf "%-22s min %8.3f  median %8.3f  max %8.3f\n", l, a[1], a[int((NR + 1) / 2)], a[NR] }'
}
stats 1 "tar seconds"
stats 2 "server seconds"
stats 3 "zip seconds"
stats 4 "server/tar (rate)"
stats 5 "zip/tar (rate)"
echo "MB/s of tar at its median: $(sort -n "$WORK/rows" | awk -v b="$BYTES" '{ a[NR] = $1 } END { printf "%.0f", b / a[int((NR + 1) / 2)] / 1e6 }')"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
