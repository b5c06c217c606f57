#!/bin/sh
# Side by side on one tree (1,000 folders of 100 small files by default): a running qbhost sharing
# the tree through its control RPC (its catalogue in the tree's .xjdata) against a plain python3
# script that walks the tree, stats each entry and inserts one row per entry in one transaction,
# and minidlna's full scan of it.
# Per round (the load average printed before each):
#   - python: bench/walk_stat_insert.py, and `find -printf` over the tree (the walk's floor);
#   - qbhost (fresh data folder): addService until the catalogue file holds every file's row, the
#     scan's end in the log, qbhost's peak RSS; a rescan asked of the folder's background queue
#     with nothing changed, until its end; 1,000 files added and a rescan, until a search answers
#     their rows; then reindexService, which builds the catalogue anew, until its scan's end;
#   - the windows over HTTP (100 rows and the total: searchFiles "name contains", listFiles of the
#     top folder) against the bare statements in the sqlite3 shell on a copy of qbhost's catalogue.
# Once (it takes long), minidlna's full scan of the tree.
# qbhost, python, find and minidlna run on SERVER_CPUS; curl, the pollers and sqlite3 on
# CLIENT_CPUS. min/median/max of each figure at the end.
# Make the tree outside the bench lock: bench/catalogue_scan_vs_python.sh --make TREE [FOLDERS]
# [PER_FOLDER]; then: bench/catalogue_scan_vs_python.sh BUILD_DIR TREE [ROUNDS] [MINIDLNA 1|0]
# Needs: qbhost of a Release build (-DQB_BENCH=ON), python3, sqlite3, minidlnad, openssl.
set -eu
# The system's python3: a version manager's shim in front of it costs a second per start here.
PATH="/usr/bin:/bin:$PATH"
export PATH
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
        echo "its scans, listings and database errors:"
        grep -E "SCAN ZRFTW|First scan|DELAYING|Looked at|Time: |SQLERR|locked" \
            "$qb_data/Quillbox/qbhost.log" | tail -n 40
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

# One round of qbhost's side, driven from one process on the client cores (a process per poll
# would cost more than a small share's scan). Every row is in when the catalogue file, read by a
# second reader as the sqlite3 shell would, holds a row for each file: a search's total stops at
# the catalogue's result cap, below 100,000. A scan has ended when the log shows a "+++ SCAN
# ZRFTW" line after the call and the "--- SCAN ZRFTW" line after it.
cat > "$top/round.py" << 'PY'
import json, os, socket, sqlite3, sys, time, urllib.parse, urllib.request
pipe, port, tree, files, log = sys.argv[1:6]
files = int(files)
db = os.path.join(tree, '.xjdata', 'xjdb')
def pipe_get(path):  # a control call on the local pipe: (status, body)
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(900)
    s.connect(pipe)
    s.sendall(b'GET ' + path.encode() + b' HTTP/1.0\r\nHost: x\r\n\r\n')
    data = b''
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b'\r\n\r\n')
    return int(head.split(b' ')[1]), body
def until(check, what):
    t = time.time()
    while not check():
        if time.time() - t > 900:
            sys.exit('timeout: ' + what)
        time.sleep(0.02)
def rows():
    try:
        c = sqlite3.connect('file:%s?mode=ro' % db, uri=True, timeout=5)
        try:
            return c.execute('SELECT COUNT(*) FROM vfs_files WHERE f_type=0').fetchone()[0]
        finally:
            c.close()
    except sqlite3.Error:
        return -1
class LogWatch:
    """The log from now on, across the log's rotation (the old file is read to its end first)."""
    def __init__(self):
        self.f = open(log, 'rb')
        self.f.seek(0, os.SEEK_END)
        self.text = ''
    def read(self):
        self.text += self.f.read().decode(errors='replace')
        try:
            moved = os.stat(log).st_ino != os.fstat(self.f.fileno()).st_ino
        except OSError:
            moved = False
        if moved:
            self.text += self.f.read().decode(errors='replace')
            self.f.close()
            self.f = open(log, 'rb')
            self.text += self.f.read().decode(errors='replace')
        return self.text
def scan_ended(watch):  # a scan started after the watch began, and ended
    def check():
        text = watch.read()
        at = text.find("+++ SCAN ZRFTW '%s'" % tree)
        return at >= 0 and text.find("--- SCAN ZRFTW '%s'" % tree, at) >= 0
    return check
def search_total(base, crit):
    q = urllib.parse.urlencode({'searchcrit': crit, 'maxcount': '0'})
    try:
        with urllib.request.urlopen(base + '/api/json/searchFiles?' + q, timeout=60) as r:
            return int(json.load(r).get('totalcount', -1))
    except Exception:
        return -1
out = {}
# The first scan: addService until every row is in, and until the scan's end.
watch = LogWatch()
t0 = time.time()
status, body = pipe_get('/svc/ktremote/json/addService?' +
                        urllib.parse.urlencode({'name': os.path.basename(tree), 'path': tree}))
if status != 200:
    sys.exit('addService: %d %s' % (status, body[:200]))
sid = json.loads(body)['service']['serviceid']
base = 'http://127.0.0.1:%s/svc/xpl/%s' % (port, sid)
until(lambda: rows() == files, 'rows of the first scan')
out['rows'] = time.time() - t0
until(scan_ended(watch), 'the end of the first scan')
out['ended'] = time.time() - t0
print('sid', sid, flush=True)
print('rss', open('/proc/%s/status' % sys.argv[6]).read().split('VmHWM:')[1].split()[0], flush=True)
# A rescan with nothing changed, asked of the folder's background queue.
command = ('http://127.0.0.1:%s/svc/api/json/featureCommand?valtoken=-&deviceid=-&feature=xcode2'
           '&serviceid=%s&command=addQueue&tasktype=scan' % (port, sid))
def rescan():
    watch = LogWatch()
    t0 = time.time()
    with urllib.request.urlopen(command, timeout=60) as r:
        r.read()
    return watch, t0
watch, t0 = rescan()
until(scan_ended(watch), 'the end of the rescan')
out['same'] = time.time() - t0
# 1,000 files added, then a rescan: until their rows answer a search.
added = os.path.join(tree, 'added')
os.makedirs(added)
for i in range(1000):
    with open(os.path.join(added, 'new%04d.jpg' % i), 'wb') as f:
        f.write(b'y' * (i % 64 + 1))
watch, t0 = rescan()
until(lambda: search_total(base, 'name contains "new0"') == 1000, 'the rows of the added files')
out['added'] = time.time() - t0
until(scan_ended(watch), 'the end of the rescan of the added files')
out['added_ended'] = time.time() - t0
# reindexService: the catalogue is built anew (the same id), until every row is in again.
watch = LogWatch()
t0 = time.time()
status, body = pipe_get('/svc/ktremote/json/reindexService?serviceid=' + sid)
out['reindex_call'] = time.time() - t0
if status != 200:
    sys.exit('reindexService: %d %s' % (status, body[:200]))
until(scan_ended(watch), 'the end of the reindex')
out['reindex'] = time.time() - t0
if rows() != files + 1000:
    sys.exit('the reindexed catalogue holds %d files, not %d' % (rows(), files + 1000))
print('rss2', open('/proc/%s/status' % sys.argv[6]).read().split('VmHWM:')[1].split()[0])
print(' '.join('%s=%.3f' % kv for kv in out.items()))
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
    $client_pin python3 "$top/round.py" "$qb_pipe" "$qbport" "$tree" "$files" "$log" "$qbpid" \
        > "$top/round.out"
    qb_sid=$(sed -n 's/^sid //p' "$top/round.out")
    rss=$(sed -n 's/^rss //p' "$top/round.out")
    rss2=$(sed -n 's/^rss2 //p' "$top/round.out")
    res=$(tail -n 1 "$top/round.out")
    val() { echo "$res" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
    # The scan's figures first: a window that fails below still leaves them in the output.
    echo "python ${py% *} s (${py#* } KiB peak); find -printf ${find_s} s"
    echo "qbhost: rows in $(val rows) s, scan ended $(val ended) s, peak RSS ${rss} KiB (${rss2} KiB after the reindex)"
    echo "rescan, nothing changed: $(val same) s; 1,000 added: rows in $(val added) s (scan ended $(val added_ended) s)"
    echo "reindexService (the catalogue built anew): every row in $(val reindex) s (the call $(val reindex_call) s)"
    # A copy made by SQLite's backup, which takes what the write-ahead log holds along.
    python3 -c 'import sqlite3, sys; s = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True); d = sqlite3.connect(sys.argv[2]); s.backup(d); d.close()' \
        "$tree/.xjdata/xjdb" "$top/copy.db"
    win=$($client_pin python3 "$top/windows.py" "http://127.0.0.1:$qbport/svc/xpl/$qb_sid" \
        "$top/copy.db" img01)
    qb_stop
    rm -rf "$tree/added" "$top/copy.db"
    echo "windows (ms): searchFiles / statements / listFiles / statements: $win"
    echo "${py% *} $find_s $(val rows) $(val ended) $rss $(val same) $(val added) $win $rss2 $(val reindex)" >> "$rows"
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
         'qbhost peak RSS KiB', 'rescan unchanged s', '1,000 added rows in s',
         'searchFiles HTTP ms', 'its statements ms', 'listFiles HTTP ms', 'its statements ms',
         'peak RSS after reindex KiB', 'reindexService rows in s']
def show(label, xs):
    xs = sorted(xs)
    print('%-30s min %10.3f  median %10.3f  max %10.3f' % (label, xs[0], statistics.median(xs), xs[-1]))
print('%d files, %d rounds' % (files, len(rows)))
for i, n in enumerate(names):
    show(n, [r[i] for r in rows])
show('ratio rows-in / python', [r[2] / r[0] for r in rows])
show('ratio rescan / find', [r[5] / r[1] for r in rows])
show('ratio searchFiles / SQL', [r[7] / r[8] for r in rows])
show('ratio listFiles / SQL', [r[9] / r[10] for r in rows])
if dlna:
    show('ratio rows-in / minidlna', [r[2] / float(dlna) for r in rows])
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
