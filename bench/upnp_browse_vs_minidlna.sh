#!/bin/sh
# The media server against minidlna on the same folder of 10,000 pictures: the time to Browse the
# folder in pages of 100 (one client, kept connection per page as a control point would), and
# each server's idle RSS once its folder is listed. Both are measured idle: qbhost once its
# background queue (the pictures' metadata and thumbnails) has been empty for three polls in a row
# and then quiet for a few seconds, minidlna a few seconds after its scan. Both servers are
# pinned to the same cores, the client to others; each pair swaps which server goes first; the
# load average is printed before every pair; min/median/max of both times and of their ratio
# (ours / minidlna) at the end. Each RSS line also shows its anonymous part (heap, stacks) and
# its file-backed part (the program and its libraries).
# qbhost runs as bench/qbhost_side.sh starts it (README command 1's settings), with the folder's
# own settings switching its media server on.
# SERVER_CPUS and CLIENT_CPUS (taskset lists) override the cores. Before the pairs, qbhost
# catalogues the folder and makes its thumbnails once (untimed; its catalogue is kept for the
# pairs), on the cores of PREP_CPUS (default: the server's). With BENCH_LOCK set to a lock file, the pairs alone run holding that lock (flock).
# With SECOND_BUILD (another build folder), that build's qbhost is measured in every pair too, on
# the same catalogue: the order is first qbhost, second qbhost, minidlna in odd pairs and the
# reverse in even ones, and the summary adds the second's times and its ratio to the first's.
# Needs: qbhost of a Release build, minidlnad, python3, ImageMagick's convert.
# Usage: bench/upnp_browse_vs_minidlna.sh [BUILD_DIR] [PAIRS] [FILES]
set -eu
build=${1:-build/bench}
pairs=${2:-5}
files=${3:-10000}
qbhost="$build/shell/qbhost"
[ -x "$qbhost" ] || { echo "build $qbhost first (cmake --build $build --target qbhost)"; exit 2; }
second=${SECOND_BUILD:+$SECOND_BUILD/shell/qbhost}
[ -z "$second" ] || [ -x "$second" ] || { echo "build $second first (target qbhost)"; exit 2; }
. "$(dirname "$0")/cores.sh"
bench_need_tools minidlnad python3 convert taskset

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qbupnpbench.XXXXXX)
cores=$(nproc)
half=$((cores / 2))
[ "$half" -ge 1 ] || half=1
server_pin="taskset -c ${SERVER_CPUS:-0-$((half - 1))}"
client_pin="taskset -c ${CLIENT_CPUS:-$half-$((cores - 1))}"
[ "$cores" -ge 2 ] || client_pin=""
. "$qb_root/bench/qbhost_side.sh"
. "$qb_root/bench/minidlna_side.sh"
cleanup() {
    [ -n "${dlnapid:-}" ] && kill "$dlnapid" 2> /dev/null || true
    qb_stop
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

share="$work/pictures"
dlna_make_pictures "$share" "$files"
printf 'upnpms.mode=1\n' > "$share/.xjid"
echo "a folder of $files pictures"

# The browsing client: finds the folder from the root by titles, then pages through it. (minidlna
# shows its one media folder's content right under "Browse Folders".)
cat > "$work/browse.py" << 'PY'
import re, sys, time, http.client, urllib.parse
from xml.sax.saxutils import escape

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
base, control, path, total = sys.argv[1], sys.argv[2], sys.argv[3].split("/"), int(sys.argv[4])
url = urllib.parse.urlparse(base)
conn = http.client.HTTPConnection(url.hostname, url.port, timeout=120)

def browse(object_id, start, count):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Browse xmlns:u="%s"><ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren'
            '</BrowseFlag><Filter>*</Filter><StartingIndex>%d</StartingIndex><RequestedCount>%d'
            '</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
            % (CDS, escape(object_id), start, count))
    conn.request("POST", control, body, {"Content-Type": 'text/xml; charset="utf-8"',
                                         "SOAPACTION": '"%s#Browse"' % CDS})
    reply = conn.getresponse()
    text = reply.read().decode("utf-8", "replace")
    if reply.status != 200:
        sys.exit("Browse %s answered %d: %s" % (object_id, reply.status, text[:300]))
    result = re.search(r"<Result>(.*)</Result>", text, re.S).group(1)
    returned = int(re.search(r"<NumberReturned>(\d+)</NumberReturned>", text).group(1))
    import html
    return html.unescape(result), returned

object_id = "0"
for title in path:
    didl, _ = browse(object_id, 0, 0)
    found = None
    for m in re.finditer(r'<container id="([^"]*)".*?<dc:title>([^<]*)</dc:title>', didl, re.S):
        if m.group(2) == title:
            found = m.group(1)
            break
    if found is None:
        sys.exit("no container %r below %r" % (title, object_id))
    object_id = found
start = time.perf_counter()
seen = 0
while seen < total:
    _, returned = browse(object_id, seen, 100)
    if returned == 0:
        sys.exit("the folder ended after %d items" % seen)
    seen += returned
print("%.4f" % (time.perf_counter() - start))
PY

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
# "anonymous KiB / file-backed KiB" of a process's resident pages.
rss_parts() {
    awk '/^Rss:/ { rss = $2 } /^Anonymous:/ { anon = $2 }
         END { printf "%d anon / %d file", anon, rss - anon }' "/proc/$1/smaps_rollup"
}

run_qbhost() {  # qbhost-binary
    qb_start "$1"
    qb_share "$share" "$files"
    qb_wait_idle
    # The heap is handed back after a quiet second.
    sleep 3
    qb_rss=$(rss "$qbpid")
    qb_parts=$(rss_parts "$qbpid")
    control=$(curl -sf "http://127.0.0.1:$qbport/upnpms/dev" |
        python3 -c 'import re,sys; print(re.search(r"<controlURL>([^<]*cds[^<]*)</controlURL>", sys.stdin.read()).group(1))')
    qb_time=$($client_pin python3 "$work/browse.py" "http://127.0.0.1:$qbport" "$control" \
        "Local Drives/pictures" "$files")
    qb_stop
}

run_minidlna() {
    dlna_start "$share"
    sleep 3
    dlna_rss=$(rss "$dlnapid")
    dlna_parts=$(rss_parts "$dlnapid")
    dlna_time=$($client_pin python3 "$work/browse.py" "http://127.0.0.1:$dlnaport" \
        /ctl/ContentDir "Browse Folders" "$files")
    dlna_stop
}

# The catalogue and the thumbnails, once: every pair's qbhost then starts on a catalogued folder.
echo "qbhost catalogues the folder and makes its thumbnails (untimed)"
pairs_pin=$server_pin
server_pin="taskset -c ${PREP_CPUS:-${SERVER_CPUS:-0-$((half - 1))}}"
qb_start "$qbhost"
qb_share "$share" "$files"
qb_wait_idle
qb_stop
server_pin=$pairs_pin

if [ -n "${BENCH_LOCK:-}" ]; then
    exec 9> "$BENCH_LOCK"
    echo "waiting for $BENCH_LOCK"
    flock 9
fi
results="$work/results"
: > "$results"
run_first() {
    run_qbhost "$qbhost"
    first_time=$qb_time first_rss=$qb_rss first_parts=$qb_parts
}
run_second() {
    run_qbhost "$second"
    second_time=$qb_time second_rss=$qb_rss second_parts=$qb_parts
}
report_pair() {
    echo "  qbhost ${first_time}s rss ${first_rss} KiB (${first_parts});" \
        "minidlna ${dlna_time}s rss ${dlna_rss} KiB (${dlna_parts})"
    extra=""
    if [ -n "$second" ]; then
        echo "  second qbhost ${second_time}s rss ${second_rss} KiB (${second_parts})"
        extra=" $second_time $second_rss"
    fi
    echo "$first_time $dlna_time $first_rss $dlna_rss$extra" >> "$results"
}
if [ -n "$second" ]; then
    qb_pairs "$pairs" report_pair run_first run_second run_minidlna
else
    qb_pairs "$pairs" report_pair run_first run_minidlna
fi
python3 - "$results" "$files" << 'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
def show(label, values, unit):
    print("%-34s min %8.3f  median %8.3f  max %8.3f %s"
          % (label, min(values), statistics.median(values), max(values), unit))
print("Browse of %s items in pages of 100, %d pairs:" % (sys.argv[2], len(rows)))
show("qbhost", [r[0] for r in rows], "s")
show("minidlna", [r[1] for r in rows], "s")
show("ratio qbhost / minidlna (<= 1 wins)", [r[0] / r[1] for r in rows], "")
show("idle RSS qbhost", [r[2] / 1024 for r in rows], "MiB")
show("idle RSS minidlna", [r[3] / 1024 for r in rows], "MiB")
if len(rows[0]) > 4:
    show("second qbhost", [r[4] for r in rows], "s")
    show("ratio second / first qbhost", [r[4] / r[0] for r in rows], "")
    show("ratio second qbhost / minidlna", [r[4] / r[1] for r in rows], "")
    show("idle RSS second qbhost", [r[5] / 1024 for r in rows], "MiB")
PY
