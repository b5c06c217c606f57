#!/bin/sh
# Side by side: the catalogue's folder scan into an empty catalogue (rows committed, media work
# decided and counted as queued, not run) against a plain python3 script that walks the same
# tree, stats each entry and inserts one row per entry in one transaction. Three rounds, taking
# turns; each run's time and peak RSS are printed.
# Usage: bench/catalogue_scan_vs_python.sh <build dir with -DQB_BENCH=ON> [folders, default 1000]
#        [files per folder, default 100]
set -eu
here=$(dirname "$0")
build=$1
folders=${2:-1000}
per=${3:-100}
tree=$(mktemp -d /tmp/qbscanbench.XXXXXX)
trap 'rm -rf "$tree"' EXIT
python3 - "$tree" "$folders" "$per" <<'PY'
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
for round in 1 2 3; do
    echo "== round $round: catalogue scan"
    rm -rf "$tree/.xjdata"
    /usr/bin/time -f "scan: %e s elapsed, %U s user, %S s system, %M KiB peak RSS" "$build/bench/catalogue_scan_bench" "$tree"
    echo "== round $round: python3 walk, stat and insert"
    rm -rf "$tree/.pyxj"
    /usr/bin/time -f "python: %e s elapsed, %U s user, %S s system, %M KiB peak RSS" python3 "$here/walk_stat_insert.py" "$tree"
done
