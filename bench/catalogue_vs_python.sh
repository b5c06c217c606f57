#!/bin/sh
# Side by side: the catalogue's record insert path against a plain python3 script that walks the
# same tree, stats each file and inserts one row per file in one transaction.
# A third run inserts the same rows from python3 into the catalogue's own tables and indexes, to
# show how much of the difference the schema's fifteen indexes make.
# Usage: bench/catalogue_vs_python.sh <build dir with -DQB_BENCH=ON> [files, default 100000]
set -eu
schema=$(dirname "$0")/../tests/catalogue/xjdb_schema.sql
build=$1
files=${2:-100000}
tree=$(mktemp -d /tmp/qbcatbench.XXXXXX)
trap 'rm -rf "$tree"' EXIT
python3 - "$tree" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, 'd%03d' % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'file%06d.jpg' % i), 'wb') as f:
        f.write(b'x' * (i % 64))
PY
sync
# Process time (user + system) is printed beside the elapsed time: on a shared machine it is
# the steadier figure.
echo "== catalogue record inserts"
/usr/bin/time -f "%e s elapsed, %U s user, %S s system, %M KiB peak" \
    "$build/bench/catalogue_insert_bench" "$tree"
rm -rf "$tree/.xjdata"
echo "== catalogue record inserts, on the folder scan's 16 MiB page cache"
/usr/bin/time -f "%e s elapsed, %U s user, %S s system, %M KiB peak" \
    "$build/bench/catalogue_insert_bench" "$tree" 16384
rm -rf "$tree/.xjdata"
echo "== python3 walk, stat and insert"
/usr/bin/time -f "%e s elapsed, %U s user, %S s system, %M KiB peak" \
    python3 "$(dirname "$0")/walk_stat_insert.py" "$tree"
rm -rf "$tree/.pyxj"
echo "== python3 walk, stat and insert into the catalogue's tables"
python3 - "$tree" "$schema" <<'PY'
import os, sqlite3, sys, time
root, schema = sys.argv[1], sys.argv[2]
os.makedirs(os.path.join(root, '.pyxj'), exist_ok=True)
c = sqlite3.connect(os.path.join(root, '.pyxj', 'db'))
for line in open(schema).read().split('\n'):
    if line.startswith('CREATE') and 'sqlite_sequence' not in line:
        c.execute(line.rstrip(';'))
t = time.time()
n = 0
with c:
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if not x.startswith('.')]
        for name in names + dirs:
            p = os.path.join(d, name)
            st = os.stat(p)
            rel = os.path.relpath(p, root)
            ms = int(st.st_mtime * 1000)
            c.execute('INSERT INTO vfs_files (f_fileid, f_type, f_parentid, f_mtype, f_name, '
                      'f_path, f_creation, f_tnstamp, f_dbctime, f_dbmtime, f_childcount, '
                      'f_modtime, f_dbflags, f_dbsize) VALUES (?, 0, ?, ?, ?, ?, ?, 0, ?, ?, 0, '
                      '?, 0, ?)', (rel, os.path.dirname(rel), 'image/jpeg', name, rel, ms, n, n,
                                   ms, st.st_size))
            n += 1
s = time.time() - t
print('rows %d in %.2f s: %.0f rows/s' % (n, s, n / s))
PY
