#!/bin/sh
# Side by side on one tree (1,000 folders of 100 small files by default): a running qbhost sharing
# the tree through its control RPC (its catalogue in the tree's .xjdata) against a plain python3 script that walks the tree, stats each
# entry and inserts one row per entry in one transaction, and minidlna's full scan of it.
# Per round (the load average printed before each):
#   - python: bench/walk_stat_insert.py, and `find -printf` over the tree (the walk's floor);
#   - qbhost (fresh data folder): addService until every file's row answers searchFiles, the
#     scan's end in the log, qbhost's peak RSS; then reindexService with nothing changed until the
#     scan's end; then 1,000 files added and reindexService until their rows are in;
#   - the windows over HTTP (100 rows and the total: searchFiles "name contains", listFiles of the
#     top folder) against the bare statements in the sqlite3 shell on a copy of qbhost's catalogue.
# Once (it takes long), minidlna's full scan of the tree.
# qbhost, python, find and minidlna run on SERVER_CPUS; curl, the pollers and sqlite3 on
# CLIENT_CPUS. min/median/max of each figure at the end.
# Make the tree outside the bench lock: bench/catalogue_scan_vs_python.sh --make TREE [FOLDERS]
# [PER_FOLDER]; then: bench/catalogue_scan_vs_python.sh BUILD_DIR TREE [ROUNDS] [MINIDLNA 1|0]
# Needs: qbhost of a Release build (-DQB_BENCH=ON), python3, sqlite3, minidlnad, openssl.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = "--make" ]; then
    python3 - "$2" "${3:-1000}" "${4:-100}" << 'PY'
import os, sys
root, folders, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for f in range(folders):
    d = os.path.join(root, 'd%04d' % f)
    os.makedirs(d)
    for i in range(per):
        with open(os.path.join(d, 'img%03d.jpg' % i), 'wb') as out:
            out.write(b'x' * (i % 64 + 1))
PY
    sync
    exit 0
fi
build=${1:?usage: $0 BUILD_DIR TREE [ROUNDS] [MINIDLNA]}
tree=$(cd "${2:?usage: $0 BUILD_DIR TREE [ROUNDS] [MINIDLNA]}" && pwd)
rounds=${3:-3}
dlna=${4:-1}
qbhost="$build/shell/qbhost"
[ -x "$qbhost" ] || { echo "build qbhost first"; exit 2; }
ncpu=$(nproc)
half=$((ncpu / 2))
server_pin="taskset -c ${SERVER_CPUS:-0-$((half - 1))}"
client_pin="taskset -c ${CLIENT_CPUS:-$half-$((ncpu - 1))}"
files=$(find "$tree" -path '*/.*' -prune -o -type f -print | wc -l)
qb_root=$(cd "$here/.." && pwd)
top=$(mktemp -d /tmp/qbscanbench.XXXXXX)
work=$top/r
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    status=$?
    if [ "$status" != 0 ] && [ -f "$qb_data/Quillbox/qbhost.log" ]; then
        echo "failed ($status); the end of qbhost's log:"
        tail -n 30 "$qb_data/Quillbox/qbhost.log"
    fi
    qb_stop
    [ -n "${dlnapid:-}" ] && kill "$dlnapid" 2> /dev/null || true
    rm -rf "$tree"/added "$tree/.pyxj" "$tree/.xjdata"
    sleep 0.2
    rm -rf "$top"
}
trap cleanup EXIT INT TERM
rows="$top/rows"
: > "$rows"

# Seconds until `check` holds, polled every 20 ms (the poller on the client cores).
cat > "$top/poll.py" << 'PY'
import json, sys, time, urllib.request, urllib.parse
mode, start = sys.argv[1], float(sys.argv[2])
def count(base):
    q = urllib.parse.urlencode({'searchcrit': 'type = "0"', 'maxcount': '0'})
    try:
        with urllib.request.urlopen(base + '/api/json/searchFiles?' + q, timeout=30) as r:
            return int(json.load(r).get('totalcount', -1))
    except Exception:
        return -1
def ends(log, path):
    try:
        return open(log, errors='replace').read().count("--- SCAN ZRFTW '%s'" % path)
    except OSError:
        return 0
while True:
    if mode == 'count' and count(sys.argv[3]) == int(sys.argv[4]):
        break
    if mode == 'ends' and ends(sys.argv[3], sys.argv[4]) >= int(sys.argv[5]):
        break
    if time.time() - start > 900:
        print('timeout', file=sys.stderr)
        sys.exit(1)
    time.sleep(0.02)
print('%.3f' % (time.time() - start))
PY
# The windows over HTTP against the shell's statements: medians of 15 runs, in milliseconds.
cat > "$top/windows.py" << 'PY'
import re, statistics, subprocess, sys, time, urllib.request, urllib.parse
base, db, text = sys.argv[1:4]
def http(path, **args):
    url = base + '/api/json/' + path + '?' + urllib.parse.urlencode(args)
    times = []
    for _ in range(15):
        t = time.perf_counter()
        with urllib.request.urlopen(url, timeout=60) as r:
            r.read()
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)
def shell(sql):
    times = []
    for _ in range(15):
        out = subprocess.run(['sqlite3', '-cmd', '.timer on', db], input=sql, capture_output=True,
                             text=True, check=True).stdout
        times.append(sum(float(x) for x in re.findall(r'Run Time: real ([0-9.]+)', out)) * 1000)
    return statistics.median(times)
cols = ('f_fileid, f_type, f_parentid, f_mtype, f_name, f_path, f_creation, f_tnstamp, '
        'f_origtime, f_mdstamp, f_xcstamp, f_streamtype, f_origin, f_latitude, f_longitude, '
        'f_ownerid, f_dbctime, f_dbmtime, f_description, f_private, f_favorite, f_importance, '
        'f_childcount, f_modtime, f_dbflags, f_dbsize, f_lref')
like = "f_name LIKE '%%%s%%'" % text
s_http = http('searchFiles', searchcrit='name contains "%s"' % text, maxcount='100',
              pageoffset='0')
s_sql = shell('SELECT COUNT(*) FROM vfs_files WHERE %s;\nSELECT %s FROM vfs_files WHERE %s '
              'ORDER BY f_name LIMIT 100;\n' % (like, cols, like))
l_http = http('listFiles', parentid='0', maxcount='100', pageoffset='0')
l_sql = shell("SELECT COUNT(*) FROM vfs_files WHERE f_parentid = '0';\nSELECT %s FROM vfs_files "
              "WHERE f_parentid = '0' ORDER BY f_name LIMIT 100;\n" % cols)
print('%.2f %.2f %.2f %.2f' % (s_http, s_sql, l_http, l_sql))
PY

now() { date +%s.%N; }
round=1
while [ "$round" -le "$rounds" ]; do
    echo "== round $round, load: $(cut -d' ' -f1-3 /proc/loadavg)"
    rm -rf "$tree/.pyxj" "$tree/added"
    py=$( { $server_pin /usr/bin/time -f "%e %M" python3 "$here/walk_stat_insert.py" "$tree" > /dev/null; } 2>&1 | tail -n 1)
    t0=$(now)
    $server_pin find "$tree" -path '*/.*' -prune -o -printf '%p %s %T@\n' > /dev/null
    find_s=$(echo "$(now) - $t0" | bc -l)
    rm -rf "$tree/.pyxj"

    rm -rf "$work" "$tree/.xjdata"
    mkdir -p "$work"
    qb_start "$qbhost"
    log="$qb_data/Quillbox/qbhost.log"
    name=$(basename "$tree")
    t0=$(now)
    qb_rpc "/svc/ktremote/json/addService?name=$name&path=$tree" > /dev/null
    qb_sid=""
    while [ -z "$qb_sid" ]; do
        qb_sid=$(qb_rpc /svc/ktremote/json/listServices | python3 -c '
import json, sys
for s in json.load(sys.stdin).get("services", []):
    if isinstance(s, dict) and s.get("mountpoint") == sys.argv[1]:
        print(s["serviceid"])' "$tree")
    done
    qbbase="http://127.0.0.1:$qbport/svc/xpl/$qb_sid"
    scan=$($client_pin python3 "$top/poll.py" count "$t0" "$qbbase" "$files")
    idle=$($client_pin python3 "$top/poll.py" ends "$t0" "$log" "$tree" 1)
    rss=$(awk '/VmHWM/ { print $2 }' "/proc/$qbpid/status")

    t0=$(now)
    qb_rpc "/svc/ktremote/json/reindexService?serviceid=$qb_sid" > /dev/null ||
        echo "reindexService failed: $(qb_rpc "/svc/ktremote/json/reindexService?serviceid=$qb_sid")"
    same=$($client_pin python3 "$top/poll.py" ends "$t0" "$log" "$tree" 2)

    python3 - "$tree/added" << 'PY'
import os, sys
os.makedirs(sys.argv[1])
for i in range(1000):
    with open(os.path.join(sys.argv[1], 'new%04d.jpg' % i), 'wb') as f:
        f.write(b'y' * (i % 64 + 1))
PY
    t0=$(now)
    qb_rpc "/svc/ktremote/json/reindexService?serviceid=$qb_sid" > /dev/null ||
        echo "reindexService failed: $(qb_rpc "/svc/ktremote/json/reindexService?serviceid=$qb_sid")"
    added=$($client_pin python3 "$top/poll.py" count "$t0" "$qbbase" "$((files + 1000))")
    rss2=$(awk '/VmHWM/ { print $2 }' "/proc/$qbpid/status")

    cp "$tree/.xjdata/xjdb" "$top/copy.db"
    win=$($client_pin python3 "$top/windows.py" "$qbbase" "$top/copy.db" img01)
    qb_stop
    rm -rf "$tree/added"
    echo "python ${py% *} s (${py#* } KiB peak); find -printf ${find_s} s"
    echo "qbhost: rows in ${scan} s, scan ended ${idle} s, peak RSS ${rss} KiB (${rss2} KiB after the reindexes)"
    echo "reindex, nothing changed: ${same} s; 1,000 added: rows in ${added} s"
    echo "windows (ms): searchFiles / statements / listFiles / statements: $win"
    echo "${py% *} $find_s $scan $idle $rss $same $added $win $rss2" >> "$rows"
    round=$((round + 1))
done

dlna_s=""
if [ "$dlna" = 1 ]; then
    echo "== minidlna full scan, load: $(cut -d' ' -f1-3 /proc/loadavg)"
    mkdir -p "$top/dlna"
    cat > "$top/minidlna.conf" << CONF
media_dir=P,$tree
db_dir=$top/dlna
log_dir=$top/dlna
inotify=no
port=$(qb_free_port)
friendly_name=qbscanbench
CONF
    t0=$(now)
    $server_pin minidlnad -f "$top/minidlna.conf" -P "$top/minidlna.pid" -R -S > "$top/dlna.out" 2>&1 &
    dlnapid=$!
    until grep -q "Scanning .* finished" "$top/dlna.out" "$top/dlna/minidlna.log" 2> /dev/null; do
        sleep 0.1
    done
    dlna_s=$(echo "$(now) - $t0" | bc -l)
    kill "$dlnapid"
    wait "$dlnapid" 2> /dev/null || true
    dlnapid=
    echo "minidlna: ${dlna_s} s"
fi

python3 - "$rows" "$files" "$dlna_s" << 'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
files, dlna = int(sys.argv[2]), sys.argv[3]
names = ['python walk+stat+insert s', 'find -printf s', 'qbhost rows in s', 'qbhost scan ended s',
         'qbhost peak RSS KiB', 'reindex unchanged s', '1,000 added rows in s',
         'searchFiles HTTP ms', 'its statements ms', 'listFiles HTTP ms', 'its statements ms',
         'peak RSS after reindexes KiB']
def show(label, xs):
    xs = sorted(xs)
    print('%-30s min %10.3f  median %10.3f  max %10.3f' % (label, xs[0], statistics.median(xs), xs[-1]))
print('%d files, %d rounds' % (files, len(rows)))
for i, n in enumerate(names):
    show(n, [r[i] for r in rows])
show('ratio rows-in / python', [r[2] / r[0] for r in rows])
show('ratio reindex / find', [r[5] / r[1] for r in rows])
show('ratio searchFiles / SQL', [r[7] / r[8] for r in rows])
show('ratio listFiles / SQL', [r[9] / r[10] for r in rows])
if dlna:
    show('ratio rows-in / minidlna', [r[2] / float(dlna) for r in rows])
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
