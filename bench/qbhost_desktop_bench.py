#!/usr/bin/env python3
"""qbhost with its desktop layer: time from start to a visible sign-in window, and the resident
memory once idle (qbhost alone, and with its web processes).

usage: xvfb-run -a dbus-run-session -- python3 bench/qbhost_desktop_bench.py QBHOST [RUNS] [IDLE_S]

Each run starts qbhost in a fresh home folder (no cloud reachable: the engine idles), waits for
the window with xdotool, waits IDLE_S seconds, reads VmRSS from /proc, and stops it with
--shutdown. Prints one line per run and the median.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children = {}
    for line in out.splitlines():
        p, pp = map(int, line.split())
        children.setdefault(pp, []).append(p)
    found, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return found


def one_run(qbhost, idle):
    home = tempfile.mkdtemp(prefix="qbbench.")
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home + "/run", XDG_DATA_HOME=home + "/data",
               XDG_CONFIG_HOME=home + "/config", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1",
               NO_AT_BRIDGE="1")
    os.makedirs(home + "/run", mode=0o700)
    keydir = home + "/config/quillbox/SOFTWARE/Quillbox"
    os.makedirs(keydir)
    with open(keydir + "/ktcore.key", "w") as f:
        f.write("svcurl=http://127.0.0.1:9/svc/api\nupgradeurl=http://127.0.0.1:9/svc/x\n"
                "datadir=%s/engine\nsysfp=bench\n" % home)
    start = time.monotonic()
    process = subprocess.Popen([qbhost], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--classname",
                    "QUILLBOX_SERVER_LOGIN"], stdout=subprocess.DEVNULL, timeout=120)
    visible = time.monotonic() - start
    time.sleep(idle)
    own = rss_kib(process.pid)
    total = own + sum(rss_kib(p) for p in descendants(process.pid))
    subprocess.run([qbhost, "--shutdown"], env=env, timeout=60)
    process.wait(timeout=120)
    shutil.rmtree(home, ignore_errors=True)
    return visible, own, total


def main():
    qbhost = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    idle = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    results = []
    for i in range(runs):
        visible, own, total = one_run(qbhost, idle)
        results.append((visible, own, total))
        print("run %d: visible after %.3f s, idle RSS %.1f MiB (with web processes %.1f MiB)"
              % (i + 1, visible, own / 1024, total / 1024), flush=True)
    print("median: visible after %.3f s, idle RSS %.1f MiB (with web processes %.1f MiB)"
          % (statistics.median(r[0] for r in results), statistics.median(r[1] for r in results) / 1024,
             statistics.median(r[2] for r in results) / 1024))


if __name__ == "__main__":
    main()
