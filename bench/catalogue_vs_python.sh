#!/bin/sh
# Side by side: the catalogue's record insert path against a plain python3 script that walks the
# same tree, stats each file and inserts one row per file in one transaction.
# Usage: bench/catalogue_vs_python.sh <build dir with -DQB_BENCH=ON> [files, default 100000]
set -eu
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
echo "== catalogue record inserts"
/usr/bin/time -f "%e s elapsed, %M KiB peak" "$build/bench/catalogue_insert_bench" "$tree"
rm -rf "$tree/.xjdata"
echo "== python3 walk, stat and insert"
/usr/bin/time -f "%e s elapsed, %M KiB peak" python3 - "$tree" <<'PY'
import os, sqlite3, sys, time
root = sys.argv[1]
os.makedirs(os.path.join(root, '.pyxj'), exist_ok=True)
c = sqlite3.connect(os.path.join(root, '.pyxj', 'db'))
c.execute('CREATE TABLE files (id TEXT PRIMARY KEY, name TEXT, path TEXT, size INTEGER, '
          'mtime INTEGER)')
t = time.time()
n = 0
with c:
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if not x.startswith('.')]
        for name in names + dirs:
            p = os.path.join(d, name)
            st = os.stat(p)
            rel = os.path.relpath(p, root)
            c.execute('INSERT INTO files VALUES (?, ?, ?, ?, ?)',
                      (rel, name, rel, st.st_size, int(st.st_mtime * 1000)))
            n += 1
s = time.time() - t
print('rows %d in %.2f s: %.0f rows/s' % (n, s, n / s))
PY
