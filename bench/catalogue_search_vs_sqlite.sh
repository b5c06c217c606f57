#!/bin/sh
# Side by side: the catalogue's "name contains" search against the sqlite3 shell running the
# equivalent LIKE query (the same 27 columns) on the same catalogue file.
# The catalogue is filled by catalogue_insert_bench over a tree of files (1,000 folders of 100).
# Each side runs the query many times; the script prints the distribution of both: the catalogue
# in-process (search + a record per row, every record handed out; also with search.lazyload,
# where records are made as they are handed out), the shell's own query time
# (".timer on": real time of the statement) and the shell as a whole process; then the processor
# time of both (the search's thread, the statement's user and system time), steadier on a shared
# machine.
# Usage: bench/catalogue_search_vs_sqlite.sh <build dir with -DQB_BENCH=ON> [files] [runs] [text...]
# With QB_BENCH_TREE set to a folder, the tree and its catalogue are made there once and kept.
set -eu
build=$1
files=${2:-100000}
runs=${3:-30}
if [ $# -ge 3 ]; then shift 3; else shift $#; fi
texts=${*:-0123 file05}
tree=${QB_BENCH_TREE:-}
if [ -z "$tree" ]; then
    tree=$(mktemp -d /tmp/qbsearchbench.XXXXXX)
    trap 'rm -rf "$tree"' EXIT
fi
mkdir -p "$tree"
if [ ! -f "$tree/.xjdata/xjdb" ]; then
python3 - "$tree" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, 'd%03d' % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'file%06d.jpg' % i), 'wb') as f:
        f.write(b'x' * (i % 64))
PY
"$build/bench/catalogue_insert_bench" "$tree" >/dev/null
fi
db="$tree/.xjdata/xjdb"
echo "rows: $(sqlite3 "$db" 'SELECT COUNT(*) FROM vfs_files')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cpus"
columns="f_fileid, f_type, f_parentid, f_mtype, f_name, f_path, f_creation, f_tnstamp, \
f_origtime, f_mdstamp, f_xcstamp, f_streamtype, f_origin, f_latitude, f_longitude, f_ownerid, \
f_dbctime, f_dbmtime, f_description, f_private, f_favorite, f_importance, f_childcount, \
f_modtime, f_dbflags, f_dbsize, f_lref"
for text in $texts; do
    echo "== name contains \"$text\" ($runs runs each, milliseconds)"
    "$build/bench/catalogue_search_bench" "$tree" "$text" "$runs" >"$tree/ours.txt"
    "$build/bench/catalogue_search_bench" "$tree" "$text" "$runs" lazy >"$tree/lazy.txt"
    python3 - "$tree/ours.txt" "$db" "$text" "$runs" "$columns" "$tree/lazy.txt" <<'PY'
import re, statistics, subprocess, sys, time
ours_file, db, text, runs, columns, lazy_file = sys.argv[1:7]
runs = int(runs)
ours = [float(l.split()[2]) for l in open(ours_file)]
lazy = [float(l.split()[2]) for l in open(lazy_file)]
ours_cpu = [float(l.split()[6]) for l in open(ours_file)]
lazy_cpu = [float(l.split()[6]) for l in open(lazy_file)]
records = open(ours_file).readline().split()[4]
query = "SELECT %s FROM vfs_files WHERE f_name LIKE '%%%s%%';" % (columns, text)
shell_query, shell_process, shell_cpu = [], [], []
for _ in range(runs):
    t = time.perf_counter()
    out = subprocess.run(['sqlite3', '-cmd', '.timer on', db], input=query,
                         capture_output=True, text=True, check=True).stdout
    shell_process.append((time.perf_counter() - t) * 1000)
    timer = re.search(r'Run Time: real ([0-9.]+) user ([0-9.]+) sys ([0-9.]+)', out)
    shell_query.append(float(timer.group(1)) * 1000)
    shell_cpu.append((float(timer.group(2)) + float(timer.group(3))) * 1000)
rows = sum(1 for l in out.splitlines() if not l.startswith('Run Time'))
def show(label, xs):
    xs = sorted(xs)
    q = statistics.quantiles(xs, n=10)
    print('%-34s min %7.2f  p10 %7.2f  median %7.2f  p90 %7.2f  max %7.2f' %
          (label, xs[0], q[0], statistics.median(xs), q[-1], xs[-1]))
print('records %s (catalogue), rows %d (shell)' % (records, rows))
show('catalogue search (in process)', ours)
show('the same with search.lazyload', lazy)
show('sqlite3 shell, statement', shell_query)
show('sqlite3 shell, whole process', shell_process)
show('catalogue search, processor time', ours_cpu)
show('the same with search.lazyload', lazy_cpu)
show('sqlite3 shell statement, user+sys', shell_cpu)
for label, xs in (('catalogue', ours), ('lazyload', lazy)):
    print('median ratio, %s: %.2f x the statement, %.2f x the shell process' %
          (label, statistics.median(xs) / statistics.median(shell_query),
           statistics.median(xs) / statistics.median(shell_process)))
for label, xs in (('catalogue', ours_cpu), ('lazyload', lazy_cpu)):
    print('median ratio of processor time, %s: %.2f x the statement' %
          (label, statistics.median(xs) / statistics.median(shell_cpu)))
PY
done
