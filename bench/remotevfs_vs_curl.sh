#!/bin/sh
# The remote VFS (bench/remotevfs_bench.cpp) side by side with curl against the same server: the
# engine's whole road (bench/xpl_bench_server.cpp) sharing a folder on loopback.
#   - a 1 GiB upload: the remote VFS (createFile + PUT through its stream) against curl -T to a
#     file made by the same createFile;
#   - the 1 GiB download: the remote VFS against curl -o;
#   - a folder of 10,000 entries: the remote VFS's listing (pages of 50) against one listFiles
#     call asking for all of them.
# In pairs so that drift of the machine hits both alike, each with the load average before it;
# prints each pair's seconds and the ratio curl/ours (throughput: higher is better for us) or
# ours/curl (listing time), then min/median/max of each ratio. The server runs on SERVER_CPUS,
# the remote VFS and curl on CLIENT_CPUS.
# Needs: a build with -DQB_BENCH=ON (a Release build for real figures), curl and python3.
# Usage: bench/remotevfs_vs_curl.sh [BUILD_DIR] [PAIRS] [MIB]
# Environment: SERVER_CPUS, CLIENT_CPUS (taskset lists), ROWS (a subset of "up down list"; the
# download reads the upload's file, so "down" brings "up" along).
set -eu
build=${1:-build/bench}
pairs=${2:-3}
mib=${3:-1024}
rows=${ROWS:-up down list}
# The download row reads the file the upload row sends: it needs that row, once.
case " $rows " in *" down "*) case " $rows " in *" up "*) ;; *) rows="up $rows" ;; esac ;; esac
has_row() { case " $rows " in *" $1 "*) return 0 ;; esac; return 1; }
ncpu=$(nproc)
half=$((ncpu / 2))
server_pin="taskset -c ${SERVER_CPUS:-0-$((half - 1))}"
client_pin="taskset -c ${CLIENT_CPUS:-$half-$((ncpu - 1))}"
server=$(find "$build" -name xpl_bench_server -type f | head -n 1)
client=$(find "$build" -name remotevfs_bench -type f | head -n 1)
[ -x "$server" ] && [ -x "$client" ] ||
    { echo "build xpl_bench_server and remotevfs_bench first (cmake -DQB_BENCH=ON)"; exit 2; }
command -v curl >/dev/null 2>&1 || { echo "missing curl"; exit 2; }

work=$(mktemp -d /tmp/qbrvfsbench.XXXXXX)
cleanup() {
    [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null || true
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/shared/many" "$work/out"
i=0
while [ $i -lt 10000 ]; do
    : > "$work/shared/many/entry-$i"
    i=$((i + 1))
done
if has_row up; then head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/big.bin"; fi

# The server lives while a writer holds its standard input open.
mkfifo "$work/in"
$server_pin "$server" "$work/shared" < "$work/in" > "$work/url" &
serverpid=$!
sleep 100000 > "$work/in" &
holder=$!
for _ in $(seq 1 100); do [ -s "$work/url" ] && break; sleep 0.1; done
files=$(head -n 1 "$work/url")
api=${files%/files}/api
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
idof() { curl -s -G "$api/json/getFile" --data-urlencode "filename=$1" | json 'd["file"]["fileid"]'; }

# The catalogue scans the folder once shared: wait until it holds every entry.
many=""
for _ in $(seq 1 600); do
    many=$(idof many 2>/dev/null || true)
    if [ -n "$many" ]; then
        n=$(curl -s "$api/json/listFiles?parentid=$many&maxcount=20000" |
            json 'len(d["listFilesResponse"]["files"]) if "listFilesResponse" in d else len(d["files"])' 2>/dev/null || echo 0)
        [ "$n" = 10000 ] && break
    fi
    sleep 0.5
done
echo "listing folder: ${n:-0} entries"

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
p=1
while [ $p -le "$pairs" ]; do
    echo "pair $p load: $(cut -d' ' -f1-3 /proc/loadavg)"
    if has_row up; then
        # Upload: ours, then curl into a file made the same way.
        ours=$($client_pin "$client" "$api" "$files" upload "$work/big.bin" "ours-$p.bin" | cut -d' ' -f1)
        id=$(curl -s "$api/json/createFile?parentid=0&filename=curl-$p.bin" | json 'd[list(d)[0]]["file"]["fileid"] if "file" not in d else d["file"]["fileid"]')
        t0=$(date +%s.%N)
        $client_pin curl -s -o /dev/null -T "$work/big.bin" "$files/$id"
        t1=$(date +%s.%N)
        theirs=$(python3 -c "print('%.3f' % ($t1 - $t0))")
        echo "upload   pair $p: remote VFS ${ours}s curl -T ${theirs}s ours/curl speed $(ratio "$theirs" "$ours")"
        echo "up $(ratio "$theirs" "$ours")" >> "$work/ratios"
    fi

    if has_row down; then
        ours=$($client_pin "$client" "$api" "$files" download "ours-$p.bin" "$work/out/ours.bin" | cut -d' ' -f1)
        t0=$(date +%s.%N)
        $client_pin curl -s -o "$work/out/curl.bin" "$files/$id"
        t1=$(date +%s.%N)
        theirs=$(python3 -c "print('%.3f' % ($t1 - $t0))")
        cmp -s "$work/out/ours.bin" "$work/big.bin" || echo "download differs!"
        echo "download pair $p: remote VFS ${ours}s curl -o ${theirs}s ours/curl speed $(ratio "$theirs" "$ours")"
        echo "down $(ratio "$theirs" "$ours")" >> "$work/ratios"
    fi

    if has_row list; then
        # The side that goes first swaps each pair, so that neither always meets a cold server.
        [ $((p % 2)) -eq 1 ] && ours=$($client_pin "$client" "$api" "$files" list many | cut -d' ' -f1)
        t0=$(date +%s.%N)
        $client_pin curl -s -o /dev/null "$api/json/listFiles?parentid=$many&maxcount=20000"
        t1=$(date +%s.%N)
        theirs=$(python3 -c "print('%.3f' % ($t1 - $t0))")
        [ $((p % 2)) -eq 0 ] && ours=$($client_pin "$client" "$api" "$files" list many | cut -d' ' -f1)
        echo "listing  pair $p: remote VFS ${ours}s one listFiles ${theirs}s ours/curl time $(ratio "$ours" "$theirs")"
        echo "list $(ratio "$ours" "$theirs")" >> "$work/ratios"
    fi
    if has_row up; then curl -s -o /dev/null "$api/json/removeFile?fileid=$id"; fi
    p=$((p + 1))
done
for kind in $rows; do
    grep "^$kind " "$work/ratios" | cut -d' ' -f2 | sort -n | awk -v k="$kind" '{ a[NR] = $1 }
        END { printf "%-5s ratio min %s median %s max %s\n", k, a[1], a[int((NR + 1) / 2)], a[NR] }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
kill "$holder" 2>/dev/null || true
holder=""
wait "$serverpid" 2>/dev/null || true
