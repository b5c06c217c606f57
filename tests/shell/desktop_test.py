#!/usr/bin/env python3
"""qbhost's desktop layer on a real X server (Xvfb) and a session bus of its own.

usage: desktop_test.py QBHOST SOURCE_DIR OUT_DIR

Runs the real qbhost six times against the cloud double:
  1. the sign-in window shows (found by its window class and title), a screenshot is kept;
     closing it hides it and the process stays; a second qbhost exits 123 and shows it again;
     the upgrade notice reaches the bus (seen by dbus-monitor); "qbhost --shutdown" ends it
     with its closing log line;
  2. a test page of our own scheme calls every bridge method and logs the answers; the folder
     picker is closed unanswered; the sign-in brings up the preferences window (screenshot);
  3. an http page on loopback given as the sign-in page sees no bridge object;
  4. in a real XEmbed tray (trayer) the icon is embedded; a double-click and the menu's "Open"
     item show the sign-in window; the menu shows the German texts (read back with tesseract
     from a screenshot, which is kept);
  5. set up as scripts/run.sh sets it up (the double on https with a test CA that only the
     engine's certificates folder names, and its heartbeat peer): a new user signs up, typed
     into the carried sign-in page; the preferences window comes up (screenshot) and the tray
     menu's first line reads "Running" (screenshot);
  6. the same with a certificate of a CA the folder does not name: the pages do not trust it and
     a sign-in gets no answer (screenshot).
QB_DESKTOP_RUNS=run_signup,run_tray picks runs while working on one of them.
Exits 77 (skipped) with the reason when Xvfb, xdotool or the session bus tools are missing or
qbhost was built without the desktop layer (its module qbhost_desktop.so beside qbhost). Every wait is bounded.
"""
import ctypes
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import ssl
import threading
import time
import urllib.parse
import urllib.request

SKIP = 77
TOOLS = ["xvfb-run", "Xvfb", "xdotool", "dbus-run-session", "dbus-monitor", "import", "trayer",
         "xwininfo"]


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def wait_for(what, check, seconds=240):
    """Polls check() until it answers something true; fails with `what` after `seconds` (the bound
    only keeps a broken build from hanging the run: a loaded machine is slow, not wrong)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def xdotool(*args):
    r = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True)
    return r.stdout.split() if r.returncode == 0 else []


def visible(window_class):
    # xdotool's pattern is a regular expression matched anywhere in the name: unanchored,
    # "QUILLBOX_SERVER" also finds the sign-in window, QUILLBOX_SERVER_LOGIN.
    return xdotool("search", "--onlyvisible", "--classname", "^%s$" % window_class)


def screenshot(options, path):
    """Saves a screenshot with import. A window just mapped, or an X server busy with other
    clients, can make a capture fail ("Resource temporarily unavailable") where one a moment
    later works: up to 10 tries over about 5 s, failing with import's last error."""
    error = ""
    for attempt in range(10):
        if attempt:
            time.sleep(0.5)
        if os.path.exists(path):
            os.unlink(path)
        r = subprocess.run(["import"] + options + [path], capture_output=True, text=True,
                           timeout=60)
        if os.path.exists(path) and os.path.getsize(path) > 0:
            print("screenshot " + path, flush=True)
            return
        error = r.stderr.strip() or "import exited %d" % r.returncode
    fail("no screenshot %s after 10 tries: %s" % (path, error))


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", XClientMessage), ("pad", ctypes.c_long * 24)]


class X11:
    """Just enough Xlib to ask a window to close as a window manager would (WM_DELETE_WINDOW)."""

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.display = self.lib.XOpenDisplay(None)
        if not self.display:
            fail("cannot open the X display")

    def close(self, window):
        event = XEvent()
        event.client.type = 33  # ClientMessage
        event.client.window = int(window)
        event.client.message_type = self.lib.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = self.lib.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        self.lib.XSendEvent(self.display, int(window), 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.display)


class Reports(http.server.BaseHTTPRequestHandler):
    """Serves the test pages of run 3 and records what they report."""
    seen = []
    pages = {}

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/report":
            Reports.seen.append(dict(urllib.parse.parse_qsl(url.query)))
            body, kind = b"ok", "text/plain"
        else:
            body, kind = Reports.pages.get(url.path, b""), "text/html"
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


BRIDGE_PAGE = """<!doctype html><html><body><p>bridge</p><script>
var b = window.external && window.external.qbsrv, out = {same: b === window.xxj};
function run(name, args, label) {
  var key = label || name + '/' + args.length;
  try { var v = b[name].apply(b, args);
        out[key] = (v && typeof v === 'object' && !Array.isArray(v)) ? {text: String(v), json: v} : v; }
  catch (e) { out[key] = 'error ' + (e.number >>> 0).toString(16); }
}
setTimeout(function () {
  run('log', ['a line from the page']);
  run('brlog', ['x']);
  run('getVersion', []);
  run('getValtoken', []);
  run('getServiceURL', []);
  run('setUserProperty', ['lang', 'de']);
  run('getUserProperty', ['lang']);
  run('getUserProperty', ['softwareorigin'], 'softwareorigin');
  run('openBrowserWindowAt', ['file:///etc/passwd']);
  run('addRemoteAccessFromSource', ['folder:elsewhere']);
  run('getRemoteAccessInfo', []);
  run('setRemoteAccessEnabled', ['1']);
  run('listRemoteAccessServices', []);
  run('removeRemoteAccessService', ['no-such-service']);
  run('getSoftwareOrigin', []);
  run('loginUser', ['a', 'b']);
  run('doAddRemoteAccessServiceDialog', []);
  run('loginUser', ['tok-e2e']);
  run('getVersion', [], 'getVersion/signed-in');
  b.log('BRIDGE-RESULT ' + JSON.stringify(out));
}, 100);
</script></body></html>"""

NO_BRIDGE_PAGE = """<!doctype html><html><body><p>elsewhere</p><script>
var x = new XMLHttpRequest(), direct = 'none';
try { x.open('GET', 'res://qbhost.exe/qbcall/1/getServiceURL', false); x.send(null);
      direct = 'answered ' + x.status + ' ' + x.responseText; }
catch (e) { direct = 'refused'; }
new Image().src = '/report?external=' + typeof (window.external && window.external.qbsrv) +
    '&xxj=' + typeof window.xxj + '&direct=' + encodeURIComponent(direct);
</script></body></html>"""


class Session:
    def __init__(self, qbhost, source, out):
        self.qbhost, self.source, self.out = qbhost, source, out
        self.processes = []
        self.home = tempfile.mkdtemp(prefix="qbdesktop.")
        self.log = os.path.join(self.home, "data/Quillbox/qbhost.log")
        self.env = {k: v for k, v in os.environ.items()
                    if k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                             "XAUTHORITY")}
        # The desktop layer and its toolkit are mapped after the start, so their thread-locals
        # are dynamic TLS blocks. The sanitizer runtime of g++ 12 misreads some of those blocks
        # in its __tls_get_addr hook and its leak check at the exit then crashes on a bogus
        # range. Without the hook those blocks are not roots of the check: it can report more,
        # never less.
        self.env["ASAN_OPTIONS"] = ":".join(
            o for o in (self.env.get("ASAN_OPTIONS", ""), "intercept_tls_get_addr=0") if o)
        # The toolkit's own caches live as long as the process; they are not ours to free.
        supp = os.path.join(self.home, "lsan.supp")
        with open(supp, "w") as f:
            for lib in ("libgtk-3", "libgdk-3", "libglib-2", "libgobject-2", "libgio-2",
                        "libwebkit2gtk", "libjavascriptcoregtk", "libfontconfig", "libpango",
                        "libcairo", "libatk", "libX11", "libdbus", "libharfbuzz", "libEGL", "libGL",
                        "libepoxy", "libgdk_pixbuf", "librsvg", "libsoup"):
                f.write("leak:%s\n" % lib)
        self.env.update({
            "HOME": self.home, "XDG_RUNTIME_DIR": self.home + "/run",
            "XDG_DATA_HOME": self.home + "/data", "XDG_CONFIG_HOME": self.home + "/config",
            "PATH": "/usr/bin:/bin", "LSAN_OPTIONS": "suppressions=" + supp,
            # No user namespaces in a CI container: the web process runs unsandboxed in tests.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"})
        os.makedirs(self.home + "/run", mode=0o700)
        os.makedirs(self.home + "/ui/ui")
        with open(self.home + "/ui/ui/bridgetest.html", "w") as f:
            f.write(BRIDGE_PAGE)

    def configure(self, cloud_port, extra="", api=None):
        keydir = self.home + "/config/quillbox/SOFTWARE/Quillbox"
        os.makedirs(keydir, exist_ok=True)
        api = api or "http://127.0.0.1:%d/svc" % cloud_port
        with open(keydir + "/ktcore.key", "w") as f:
            f.write("installdir=%s/bin\ndatadir=%s/engine\nsvcurl=%s/api\nsvcurlcrypto=%s/xconnect\n"
                    "upgradeurl=%s/xconnect\nupgrade_first_ms=500\nsysfp=qbdesktop\n"
                    "testuidir=%s/ui\n%s" % (self.home, self.home, api, api, api, self.home, extra))
        os.makedirs(self.home + "/etc/SOFTWARE", exist_ok=True)

    def start(self, *args):
        out = open(os.path.join(self.home, "qbhost.out"), "ab")
        process = subprocess.Popen([self.qbhost] + list(args), env=self.env, stdout=out,
                                   stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def kill(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def run(self, *args):
        return subprocess.run([self.qbhost] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=120)

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def shot(self, window, name):
        screenshot(["-window", window], os.path.join(self.out, name))

    def shutdown(self, process):
        r = self.run("--shutdown")
        if r.returncode != 0:
            fail("--shutdown exited %d" % r.returncode)
        try:
            code = process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            stacks = ""
            for task in sorted(os.listdir("/proc/%d/task" % process.pid)):
                try:
                    with open("/proc/%d/task/%s/stat" % (process.pid, task)) as f:
                        stacks += f.read().strip() + "\n"
                except OSError:
                    pass
            if shutil.which("gdb"):
                stacks = subprocess.run(["gdb", "-p", str(process.pid), "-batch", "-ex",
                                         "thread apply all bt 12"], capture_output=True,
                                        text=True, timeout=120).stdout
            process.kill()
            fail("qbhost did not end after --shutdown\n" + stacks[-12000:])
        if code != 0:
            fail("qbhost ended with %d after --shutdown:\n%s" % (code, self.tail()))
        if "Application Gracefully exiting (0)..." not in self.log_text():
            fail("no closing line in the log")

    def tail(self):
        try:
            with open(os.path.join(self.home, "qbhost.out"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""


def start_cloud(source):
    table = {"checkUpgrade": {"answer": {"upgurl": "https://dl.example.org/qb-update.deb"}}}
    path = tempfile.mktemp(prefix="qbdesktop-table.")
    with open(path, "w") as f:
        json.dump(table, f)
    cloud = subprocess.Popen(["python3", "-u", os.path.join(source, "tests/fixtures/cloud/cloud.py"),
                              "--table", path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    return cloud, int(cloud.stdout.readline())


def run_windows(s, cloud_port):
    """Run 1: the sign-in window, hide on close, the second instance, the upgrade notice."""
    s.configure(cloud_port)
    monitor = subprocess.Popen(["dbus-monitor", "--session",
                                "interface='org.freedesktop.Notifications'"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = []
    threading.Thread(target=lambda: lines.extend(monitor.stdout), daemon=True).start()
    first = s.start()
    window = wait_for("the sign-in window", lambda: visible("QUILLBOX_SERVER_LOGIN"))[0]
    if xdotool("getwindowname", window) != ["Quillbox", "PC"]:
        fail("the sign-in window's title is %r" % xdotool("getwindowname", window))
    wait_for("the sign-in page's first bridge call", lambda: "Script got svcurl" in s.log_text())
    s.shot(window, "qbhost-signin.png")

    X11().close(window)
    wait_for("the sign-in window to hide", lambda: not visible("QUILLBOX_SERVER_LOGIN"))
    if first.poll() is not None:
        fail("closing the window ended qbhost (%d)" % first.returncode)

    second = s.run()
    if second.returncode != 123 or "ktcore is already running!" not in second.stdout:
        fail("second qbhost: %d %r" % (second.returncode, second.stdout))
    wait_for("the first instance's window after the second start",
             lambda: visible("QUILLBOX_SERVER_LOGIN"))

    def notified():
        text = "".join(lines)
        return "Quillbox PC Update Available" in text and "Please click here" in text
    wait_for("the upgrade notice on the bus", notified)
    s.shutdown(first)
    monitor.terminate()
    monitor.wait()
    print("run 1: windows, second instance, upgrade notice, shutdown: ok", flush=True)


def run_bridge(s, cloud_port):
    """Run 2: every bridge method from a page of our own scheme."""
    s.configure(cloud_port)
    first = s.start("--signinpath", "res://qbhost.exe/ui/bridgetest.html")
    title = "Select folder to add to your Quillbox account"
    dialog = wait_for("the folder picker", lambda: xdotool("search", "--onlyvisible", "--name", title))
    x = X11()
    x.close(dialog[0])

    def result():
        for line in s.log_text().splitlines():
            if "BRIDGE-RESULT " in line:
                return json.loads(line.split("BRIDGE-RESULT ", 1)[1])
        return None
    got = wait_for("the bridge page's answers", result)
    api = "http://127.0.0.1:%d/svc/api" % cloud_port
    expected = {
        "same": True, "log/1": None, "brlog/1": "error 80020006", "getVersion/0": None,
        "getVersion/signed-in": "1.2.0.6",
        "getValtoken/0": None, "getServiceURL/0": api, "setUserProperty/2": None,
        "getUserProperty/1": "de", "softwareorigin": None, "openBrowserWindowAt/1": None,
        "addRemoteAccessFromSource/1": None, "setRemoteAccessEnabled/1": None,
        "removeRemoteAccessService/1": None, "getSoftwareOrigin/0": "error 80020006",
        "loginUser/2": "error 8002000e", "doAddRemoteAccessServiceDialog/0": -18,
        "loginUser/1": None,
    }
    problems = []
    for key, value in expected.items():
        if got.get(key) != value:
            problems.append("%s: %r, expected %r" % (key, got.get(key), value))
    info = got.get("getRemoteAccessInfo/0") or {}
    if info.get("text") != "---RA INFO---" or info.get("json", {}).get("running") is not True:
        problems.append("getRemoteAccessInfo: %r" % info)
    services = got.get("listRemoteAccessServices/0")
    if services is not None and not isinstance(services, list):
        problems.append("listRemoteAccessServices: %r" % services)
    if problems:
        fail("bridge answers:\n  " + "\n  ".join(problems) + "\n" + json.dumps(got))
    if "a line from the page" not in s.log_text():
        fail("the page's log line is not in the log")
    # The sign-in ends by showing the preferences window.
    main = wait_for("the preferences window", lambda: visible("QUILLBOX_SERVER"))
    navigated = "Prefs->Navigate('res://qbhost.exe/ui/preferences.html')"
    wait_for("the preferences page's first bridge call",
             lambda: "Script got svcurl" in s.log_text().partition(navigated)[2])
    s.shot(main[0], "qbhost-preferences.png")
    s.shutdown(first)
    print("run 2: bridge methods from a page of our own: ok", flush=True)


def run_other_origin(s, cloud_port):
    """Run 3: an http page on loopback sees no bridge and cannot call it directly."""
    Reports.pages["/elsewhere.html"] = NO_BRIDGE_PAGE.encode()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Reports)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    s.configure(cloud_port)
    page = "http://127.0.0.1:%d/elsewhere.html" % server.server_address[1]
    first = s.start("--signinpath", page)
    report = wait_for("the http page's report", lambda: Reports.seen and Reports.seen[0])
    server.shutdown()
    if report.get("external") != "undefined" or report.get("xxj") != "undefined":
        fail("an http page saw the bridge: %r" % report)
    if report.get("direct", "").startswith("answered 200"):
        fail("an http page reached the bridge directly: %r" % report)
    s.shutdown(first)
    print("run 3: an http page sees no bridge (%s): ok" % report.get("direct"), flush=True)


def window_tree(window):
    """The ids of every window below `window` (xwininfo's tree)."""
    r = subprocess.run(["xwininfo", "-tree", "-id", window], capture_output=True, text=True)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip().startswith("0x")]


def geometry(window):
    """(x, y, width, height) of a window on the screen, or None when the window is gone: a
    window just listed (a tree, a search) can be destroyed before it is asked about."""
    r = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True)
    values = {}
    for line in r.stdout.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    keys = ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")
    if r.returncode != 0 or any(key not in values for key in keys):
        return None
    return tuple(int(values[key]) for key in keys)


def shown_geometry(window, what):
    """geometry() of a window the test goes on to use, failing when it is gone."""
    box = geometry(window)
    if box is None:
        fail(what + " is gone")
    return box


def larger(window, width, height):
    """Whether the window still exists and is wider and taller than width x height."""
    box = geometry(window)
    return box is not None and box[2] > width and box[3] > height


def read_screen(s, name, box):
    """Saves the screen's box (x, y, w, h) as a screenshot and answers the lines tesseract reads
    in it, each as (text, x, y) with the line's centre on the screen ([] without tesseract)."""
    path = os.path.join(s.out, name)
    x, y, w, h = box
    screenshot(["-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage"], path)
    if not shutil.which("tesseract"):
        return []
    scale = 3
    big = path + ".x3.png"
    subprocess.run(["convert", path, "-resize", "%d%%" % (scale * 100), big], timeout=60,
                   check=False)
    # One thread: its parallel mode crawls on a loaded machine.
    r = subprocess.run(["tesseract", big, "-", "--psm", "6", "tsv"], capture_output=True,
                       text=True, timeout=120, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    os.unlink(big)
    lines = {}
    for row in r.stdout.splitlines()[1:]:
        cells = row.split("\t")
        if len(cells) < 12 or not cells[11].strip():
            continue
        key = tuple(cells[2:5])  # block, paragraph, line
        left, top, width, height = (int(v) for v in cells[6:10])
        lines.setdefault(key, []).append((cells[11], left, top, width, height))
    found = []
    for words in lines.values():
        text = " ".join(word[0] for word in words)
        left = min(word[1] for word in words)
        right = max(word[1] + word[3] for word in words)
        top = min(word[2] for word in words)
        bottom = max(word[2] + word[4] for word in words)
        found.append((text, x + (left + right) // (2 * scale), y + (top + bottom) // (2 * scale)))
    return found


def run_tray(s, cloud_port):
    """Run 4: the tray icon in a real XEmbed tray (trayer): its menu in the user's language, a
    double-click and the menu's "Open" item showing the sign-in window."""
    tray, panel = start_tray()
    try:
        before = set(window_tree(panel))
        s.configure(cloud_port, "testlang=de\n")
        first = s.start()
        signin = wait_for("the sign-in window", lambda: visible("QUILLBOX_SERVER_LOGIN"))[0]
        cx, cy = tray_icon(panel, before)

        X11().close(signin)
        wait_for("the sign-in window to hide", lambda: not visible("QUILLBOX_SERVER_LOGIN"))
        xdotool("mousemove", str(cx), str(cy), "click", "--repeat", "2", "--delay", "80", "1")
        wait_for("the sign-in window after a double-click on the icon",
                 lambda: visible("QUILLBOX_SERVER_LOGIN"))
        X11().close(signin)
        wait_for("the sign-in window to hide", lambda: not visible("QUILLBOX_SERVER_LOGIN"))

        lines, missing = read_tray_menu(s, (cx, cy), "qbhost-traymenu-de.png",
                                        ["Quillbox", "Registriert", "Version", "Webzugriff",
                                         "Hilfe", "beenden", "ffnen"])
        if not shutil.which("tesseract"):
            print("tray menu not read: tesseract is missing", flush=True)
            s.shutdown(first)
            return
        text = "\n".join(line[0] for line in lines)
        if missing:
            fail("the German tray menu lacks %r; tesseract read:\n%s" % (missing, text))
        # "Quillbox PC öffnen...", whatever tesseract makes of the umlaut.
        open_item = [line for line in lines if "ffnen" in line[0]]
        xdotool("mousemove", str(open_item[0][1]), str(open_item[0][2]), "click", "1")
        wait_for("the sign-in window after the menu's Open item",
                 lambda: visible("QUILLBOX_SERVER_LOGIN"))
        s.shutdown(first)
    finally:
        tray.terminate()
        tray.wait()
    print("run 4: tray icon in a real tray, German menu, double-click, Open: ok", flush=True)


def make_test_ca(folder):
    """A test CA, a server certificate for localhost signed by it, and a certificates folder
    holding the CA alone, as scripts/run.sh makes them: (cert, key, certs folder)."""
    os.makedirs(folder)
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    at = lambda name: os.path.join(folder, name)
    openssl("req", "-x509", *ec, "-days", "2", "-keyout", at("ca.key"), "-out", at("ca.pem"),
            "-subj", "/CN=Quillbox Desktop Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", at("cloud.key"), "-out", at("cloud.csr"), "-subj",
            "/CN=localhost")
    with open(at("cloud.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-days", "2", "-in", at("cloud.csr"), "-CA", at("ca.pem"), "-CAkey",
            at("ca.key"), "-CAcreateserial", "-out", at("cloud.pem"), "-extfile", at("cloud.ext"))
    return at("cloud.pem"), at("cloud.key")


def start_tray():
    """trayer, a real XEmbed tray, at the screen's top right: (process, its window)."""
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "pixel", "--width", "120", "--height", "32", "--transparent",
                             "false", "--SetDockType", "true"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    panel = wait_for("the tray", lambda: xdotool("search", "--onlyvisible", "--class", "trayer"))
    return tray, panel[0]


def tray_icon(panel, before):
    """The centre of qbhost's icon in the tray: the new window in the tray's tree since
    `before`."""
    def embedded():
        fresh = [w for w in window_tree(panel) if w not in before]
        sized = [w for w in fresh if larger(w, 4, 4)]
        return sized[-1] if sized else None
    icon = wait_for("the tray icon inside the tray", embedded)
    x, y, w, h = shown_geometry(icon, "the tray icon")
    return x + w // 2, y + h // 2


def read_tray_menu(s, centre, name, words):
    """Opens the icon's menu with a right click and reads it back (tesseract) until every word
    of `words` is on it, for up to two minutes: (the lines read, each (text, x, y); the words
    missing). Without tesseract: ([], [])."""
    shown_before = set(xdotool("search", "--onlyvisible", "--name", ""))
    xdotool("mousemove", str(centre[0]), str(centre[1]), "click", "3")

    def menu():
        fresh = [m for m in xdotool("search", "--onlyvisible", "--name", "")
                 if m not in shown_before and larger(m, 0, 100)]
        return fresh[0] if fresh else None
    popup = wait_for("the tray menu", menu)
    lines, missing = [], list(words)
    # A mapped menu paints its first frame later, and later still on a loaded machine.
    end = time.monotonic() + 120
    while time.monotonic() < end:
        time.sleep(0.5)
        lines = read_screen(s, name, shown_geometry(popup, "the tray menu"))
        text = "\n".join(line[0] for line in lines)
        missing = [word for word in words if word not in text]
        if not shutil.which("tesseract") or not missing:
            break
    return lines, missing if shutil.which("tesseract") else []


def painted_shot(s, window, name, words):
    """Screenshots the window until tesseract reads each of `words` on it: a page paints a moment
    after its first bridge call, later on a loaded machine (tries for up to two minutes). Without
    tesseract the first screenshot is kept."""
    text = ""
    end = time.monotonic() + 120
    while time.monotonic() < end:
        lines = read_screen(s, name, shown_geometry(window, name))
        text = "\n".join(line[0] for line in lines)
        if not shutil.which("tesseract") or all(word in text for word in words):
            return
        time.sleep(0.5)
    fail("%s: the window does not show %r; tesseract read:\n%s" % (name, words, text))


def run_untrusted(s, _):
    """Run 6: the double's certificate comes from a CA that the engine's certificates folder does
    not name (it names another): the pages do not trust it, and a sign-in finds no service."""
    cert, key = make_test_ca(os.path.join(s.home, "tls"))
    make_test_ca(os.path.join(s.home, "othertls"))
    certs = os.path.join(s.home, "etc/certs")
    os.makedirs(certs)
    shutil.copy(os.path.join(s.home, "othertls/ca.pem"), certs)
    subprocess.run(["openssl", "rehash", certs], capture_output=True, check=False)
    cloud = subprocess.Popen(["python3", "-u", os.path.join(s.source, "tests/fixtures/cloud/cloud.py"),
                              "--tls", cert, key], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        port = int(cloud.stdout.readline())
        s.configure(port, "ui.tour-shown=1\n", "https://localhost:%d/svc" % port)
        first = s.start()
        window = wait_for("the sign-in window", lambda: visible("QUILLBOX_SERVER_LOGIN"))[0]
        wait_for("the refused certificate in the log",
                 lambda: "Certificate of 'localhost' not checked" in s.log_text())
        wait_for("the sign-in page's first bridge call", lambda: "Script got svcurl" in s.log_text())
        xdotool("windowfocus", "--sync", window)
        time.sleep(0.5)
        xdotool("type", "--delay", "30", "someone@example.org")
        xdotool("key", "Tab")
        xdotool("type", "--delay", "30", "secret-9")
        xdotool("key", "Return")
        # The page logs a sign-in that got no answer (status 0).
        wait_for("the sign-in's failure", lambda: "RPC loginUser answer (0)" in s.log_text())
        painted_shot(s, window, "qbhost-signin-untrusted.png", ["could not be reached"])
        if "Pages trust the certificate" in s.log_text():
            fail("the pages trusted a certificate of an authority not in the folder")
        s.shutdown(first)
    finally:
        cloud.stdin.close()
        cloud.wait()
    print("run 6: a certificate of another authority is not trusted: ok", flush=True)


def run_signup(s, _):
    """Run 5: as scripts/run.sh sets it up, the double serves https with a test CA that only the
    engine's certificates folder names, and its heartbeat peer answers the engine's pings. A new
    user signs up on the carried sign-in page, typed in as a person would; the page reaches the
    double, the engine registers the PC and the preferences window comes up; the tray's first
    line goes from "Connecting..." to "Running" with the engine's connection."""
    cert, key = make_test_ca(os.path.join(s.home, "tls"))
    # The engine's certificates folder: ../etc/certs of its install folder.
    certs = os.path.join(s.home, "etc/certs")
    os.makedirs(certs)
    shutil.copy(os.path.join(s.home, "tls/ca.pem"), certs)
    subprocess.run(["openssl", "rehash", certs], capture_output=True, check=False)
    fixtures = os.path.join(s.source, "tests/fixtures/cloud")
    peer = subprocess.Popen(["python3", "-u", os.path.join(fixtures, "udppeer.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    cloud = None
    tray, panel = start_tray()
    try:
        peer_control = int(peer.stdout.readline())
        with urllib.request.urlopen("http://127.0.0.1:%d/state" % peer_control, timeout=30) as r:
            udp = json.load(r)["udp"]
        table = os.path.join(s.home, "cloud-table.json")
        with open(table, "w") as f:
            json.dump({"checkin": {"answer": {"period": "60000",
                                              "xconnudp": "127.0.0.1:%d" % udp}}}, f)
        cloud = subprocess.Popen(["python3", "-u", os.path.join(fixtures, "cloud.py"), "--table",
                                  table, "--tls", cert, key, "--signing-ca",
                                  os.path.join(s.home, "signca")],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(cloud.stdout.readline())
        api = "https://localhost:%d/svc" % port
        # A returning user's page: the sign-in form alone, its e-mail field focused.
        s.configure(port, "xconnecturlsecure=%s/xconnect\nui.tour-shown=1\n" % api, api)
        before = set(window_tree(panel))
        first = s.start()
        window = wait_for("the sign-in window", lambda: visible("QUILLBOX_SERVER_LOGIN"))[0]
        icon = tray_icon(panel, before)
        wait_for("the service's certificate trusted for the pages",
                 lambda: "Pages trust the certificate of 'localhost'" in s.log_text())
        wait_for("the sign-in page's first bridge call", lambda: "Script got svcurl" in s.log_text())
        xdotool("windowfocus", "--sync", window)
        time.sleep(0.5)
        # E-mail, password, the button, "Forgot?", then "New user": its form, e-mail focused.
        xdotool("key", "--delay", "100", "Tab", "Tab", "Tab", "Tab", "Return")
        time.sleep(0.5)
        xdotool("type", "--delay", "30", "new.user@example.org")
        xdotool("key", "Tab")
        xdotool("type", "--delay", "30", "secret-9")
        xdotool("key", "--delay", "100", "Tab", "space")
        painted_shot(s, window, "qbhost-signup-form.png", ["Create your Quillbox account"])
        xdotool("key", "Return")
        main = wait_for("the preferences window after the sign-up",
                        lambda: visible("QUILLBOX_SERVER"), seconds=120)
        navigated = "Prefs->Navigate('res://qbhost.exe/ui/preferences.html')"
        wait_for("the preferences page's first bridge call",
                 lambda: "Script got svcurl" in s.log_text().partition(navigated)[2])
        if "could not be reached" in s.log_text():
            fail("a page could not reach the service")
        # The user's address comes from the double (getUser), over https as well.
        painted_shot(s, main[0], "qbhost-signup-preferences.png",
                     ["Shared folders", "new.user@example.org"])
        state = control(port, "account", os.path.join(s.home, "tls/ca.pem"))
        if state.get("signins") != ["new.user@example.org"] or \
                "new.user@example.org" not in state.get("owners", {}).values():
            fail("the double's accounts after the sign-up: %r" % state)
        wait_for("the engine's connection (its pings answered)",
                 lambda: "--- STATE: Running" in s.log_text())
        lines, missing = read_tray_menu(s, icon, "qbhost-traymenu-running.png",
                                        ["Running", "new.user"])
        if missing:
            fail("the tray menu lacks %r; tesseract read:\n%s"
                 % (missing, "\n".join(line[0] for line in lines)))
        if lines and "Quillbox PC Running" not in lines[0][0]:
            fail("the tray menu's first line: %r" % lines[0][0])
        xdotool("key", "Escape")
        s.shutdown(first)
    finally:
        for process in (cloud, peer):
            if process:
                process.stdin.close()  # its standard input's end ends a double
                process.wait()
        tray.terminate()
        tray.wait()
    print("run 5: sign-up over https with the engine's test CA, preferences window, the tray's "
          "state: ok", flush=True)


def control(port, what, ca):
    """The https double's /__control/<what> answer."""
    context = ssl.create_default_context(cafile=ca)
    with urllib.request.urlopen("https://localhost:%d/__control/%s" % (port, what),
                                context=context, timeout=30) as answer:
        return json.load(answer)


def main():
    qbhost, source, out = sys.argv[1:4]
    if os.environ.get("QB_DESKTOP_SESSION") != "1":
        missing = [t for t in TOOLS if not shutil.which(t)]
        if missing:
            print("SKIP: missing " + " ".join(missing) + " (scripts/setup.sh installs them)")
            return SKIP
        module = os.path.join(os.path.dirname(qbhost), "qbhost_desktop.so")
        r = subprocess.run(["sh", "-c", "strings -a '%s' | grep -q QUILLBOX_SERVER_LOGIN" % module])
        if not os.path.exists(module) or r.returncode != 0:
            print("SKIP: qbhost was built without the desktop layer (gtk+-3.0, webkit2gtk-4.1)")
            return SKIP
        env = dict(os.environ, QB_DESKTOP_SESSION="1")
        # xvfb-run -a takes the first free display from -n on: concurrent suites starting
        # from the same number could race for it.
        first_display = str(100 + os.getpid() % 5000)
        return subprocess.run(["dbus-run-session", "--", "xvfb-run", "-a", "-n", first_display,
                               "-s", "-screen 0 1280x1024x24", sys.executable, "-u"] + sys.argv,
                              env=env).returncode
    os.makedirs(out, exist_ok=True)
    cloud, port = start_cloud(source)
    try:
        runs = (run_windows, run_bridge, run_other_origin, run_tray, run_signup, run_untrusted)
        chosen = os.environ.get("QB_DESKTOP_RUNS")
        for run in [r for r in runs if not chosen or r.__name__ in chosen.split(",")]:
            s = Session(qbhost, source, out)
            try:
                run(s, port)
            finally:
                s.kill()
                kept = os.path.join(out, run.__name__ + ".log")
                if os.path.exists(s.log):
                    # A new file: the old one may be another account's (a shared build folder).
                    if os.path.exists(kept):
                        os.unlink(kept)
                    shutil.copy(s.log, kept)
                shutil.rmtree(s.home, ignore_errors=True)
    finally:
        cloud.stdin.close()  # its standard input's end ends the double
        cloud.wait()
    print("desktop: all runs passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
