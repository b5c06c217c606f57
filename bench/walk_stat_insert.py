# The plain python3 side of the catalogue benches: walks the tree (names beginning with "." left
# out, folders with their contents), stats each entry and inserts one row per entry into a fresh
# SQLite file in one transaction. Prints the rows per second.
# Usage: python3 bench/walk_stat_insert.py <tree>   (the database is made in <tree>/.pyxj)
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
            if name.startswith('.'):
                continue
            p = os.path.join(d, name)
            st = os.stat(p)
            rel = os.path.relpath(p, root)
            c.execute('INSERT INTO files VALUES (?, ?, ?, ?, ?)',
                      (rel, name, rel, st.st_size, int(st.st_mtime * 1000)))
            n += 1
s = time.time() - t
print('python: %d rows in %.2f s: %.0f rows/s' % (n, s, n / s))
