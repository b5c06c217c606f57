#!/usr/bin/env python3
"""Compares a local tree with its copy in a shared folder of a node.

usage: mirror_check.py SOURCE COPY APIURL PREFIX

SOURCE is the local tree, COPY the folder on the node's disk that should mirror it, APIURL the
shared folder's file API (".../api") and PREFIX the path of COPY inside the shared folder.
Names are compared as bytes. Every folder and file of SOURCE, except names beginning ".xj", must
be in COPY with the same name; files with the same size and SHA-256; files and folders with the
same modification time (whole seconds); and the file API must report each one's creation time
as the source's birth time (its modification time where the file system keeps none), in whole
seconds. COPY must hold nothing more. Prints "OK", or one line per difference and exits 1.
Written from the file API's wire format and the file system alone.
"""
import hashlib
import json
import os
import subprocess
import sys
import urllib.parse
import urllib.request


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def birth_seconds(path):
    out = subprocess.run(["stat", "-c", "%W %Y", "--", path], capture_output=True, check=True)
    birth, modified = (int(x) for x in out.stdout.split())
    return birth if birth > 0 else modified


def service_ctime(api, relative):
    query = urllib.parse.urlencode({"filename": relative})
    with urllib.request.urlopen(api + "/json/getFile?" + query, timeout=30) as answer:
        record = json.load(answer)["file"]
    return int(record["ctime"])


def main():
    source, copy, api, prefix = (os.fsencode(a) for a in sys.argv[1:5])
    api = api.decode()
    problems = []
    for folder, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if not d.startswith(b".xj")]
        files = [f for f in files if not f.startswith(b".xj")]
        rel = os.path.relpath(folder, source)
        there = os.path.normpath(os.path.join(copy, rel))
        if not os.path.isdir(there):
            problems.append("missing folder %r" % rel)
            continue
        have = set(n for n in os.listdir(there) if not (rel == b"." and n.startswith(b".xj")))
        want = set(dirs) | set(files)
        for extra in sorted(have - want):
            problems.append("extra entry %r in %r" % (extra, rel))
        entries = [(n, False) for n in files] + [(n, True) for n in dirs]
        if rel != b".":
            entries.append((b"", True))
        for name, is_dir in entries:
            mine = os.path.join(folder, name) if name else folder
            theirs = os.path.join(there, name) if name else there
            label = os.path.normpath(os.path.join(rel, name))
            if not os.path.lexists(theirs):
                problems.append("missing %r" % label)
                continue
            a, b = os.stat(mine), os.stat(theirs)
            if not is_dir:
                if a.st_size != b.st_size:
                    problems.append("size of %r: %d != %d" % (label, b.st_size, a.st_size))
                elif sha256(mine) != sha256(theirs):
                    problems.append("content of %r differs" % label)
            if int(a.st_mtime) != int(b.st_mtime):
                problems.append("mtime of %r: %d != %d" % (label, b.st_mtime, a.st_mtime))
            remote = os.path.normpath(os.path.join(prefix, label)).decode("utf-8", "surrogateescape")
            ctime = service_ctime(api, remote)
            if ctime // 1000 != birth_seconds(mine):
                problems.append("ctime of %r: %d != %d000" % (label, ctime, birth_seconds(mine)))
    for p in problems:
        print(p)
    if not problems:
        print("OK")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
