"""Whole-program test harness: the real ramparo under Xvfb, a private D-Bus
session with a fake StatusNotifierWatcher, and the product's fixed paths
backed by a temporary directory inside a private mount namespace.

A test script calls `enter_sandbox()` first: it re-executes itself under
`unshare -m` (fixed paths bind-mounted onto a temporary directory) and
`dbus-run-session`, then returns the sandbox description in the child.
"""
import ctypes
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

BIN_DIR = os.environ.get("RAMPARO_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
BUILD_DIR = os.environ.get("RAMPARO_BUILD_DIR", os.path.join(BIN_DIR, ".."))
SCREENSHOT_DIR = os.path.join(BUILD_DIR, "screenshots")

# Where the product looks, and what backs it inside the namespace.
FIXED_MOUNTS = [("share", "/usr/local/share"), ("run", "/run"), ("log", "/var/log")]


class Skip(Exception):
    pass


def log(*args):
    print(*args, flush=True)


def enter_sandbox():
    """Returns the sandbox root (a temporary directory) inside the namespace."""
    if os.environ.get("RAMPARO_SANDBOX"):
        return os.environ["RAMPARO_SANDBOX"]
    root = tempfile.mkdtemp(prefix="ramparo-system-")
    for name, _ in FIXED_MOUNTS:
        os.makedirs(os.path.join(root, name), exist_ok=True)
    os.makedirs(os.path.join(root, "share", "ramparo"))
    os.makedirs(os.path.join(root, "home", "Desktop"))
    os.makedirs(os.path.join(root, "tmp"))
    os.chmod(os.path.join(root, "tmp"), 0o700)
    mounts = " && ".join(f"mount --bind {root}/{name} {target}" for name, target in FIXED_MOUNTS)
    script = f"mount --make-rprivate / && {mounts} && exec \"$@\""
    env = dict(os.environ, RAMPARO_SANDBOX=root, NO_AT_BRIDGE="1", GTK_A11Y="none", LANG="en_US.UTF-8", HOME=os.path.join(root, "home"),
               XDG_RUNTIME_DIR=os.path.join(root, "tmp"))
    cmd = ["unshare", "-m", "sh", "-c", script, "sh",
           "dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(sys.argv[0])] + sys.argv[1:]
    try:
        code = subprocess.call(cmd, env=env)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(code)


ACTIVE_STATUS = '{"active":true,"domainCount":12345,"lastUpdated":"2026-12-13T10:00:00Z"}'


def write_status(root, active=True):
    """The daemon's status file: protection on, or off. The tray's shield
    shows in its colours only while it is on (dimmed otherwise), which the
    shield finders here look for."""
    with open(paths(root)["status"], "w") as f:
        f.write(ACTIVE_STATUS if active else ACTIVE_STATUS.replace("true", "false"))


def item_property(bus_name, name):
    """A property of the menu-bar item, read from its own object on the bus
    (whichever watcher it registered with)."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    v = bus.call_sync(bus_name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), GLib.VariantType("(v)"),
                      Gio.DBusCallFlags.NONE, 5000, None)
    return v.unpack()[0]


def item_bus_name(pid):
    """The bus name of the menu-bar item of the program `pid`, or None."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    names = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                          None, GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    prefix = f"org.kde.StatusNotifierItem-{pid}-"
    return next((n for n in names if n.startswith(prefix)), None)


def paths(root):
    share = os.path.join(root, "share", "ramparo")
    return {
        "dir": share,
        "status": os.path.join(share, "status.json"),
        "blocklist": os.path.join(share, "blocklist.txt"),
        "imported": os.path.join(share, "imported.txt"),
        "socket": os.path.join(root, "run", "ramparo.sock"),
        "log": os.path.join(root, "log", "ramparo_output.log"),
        "home": os.path.join(root, "home"),
    }


class Xvfb:
    def __init__(self, width=1920, height=1080):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24",
                                      "-nolisten", "tcp"], pass_fds=[w], stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        os.environ["DISPLAY"] = self.display
        # A compositing manager, as on a desktop, so that the transparent
        # panel window is drawn over what lies behind it.
        self.compositor = None
        if shutil.which("xcompmgr"):
            self.compositor = subprocess.Popen(["xcompmgr", "-n"], stderr=subprocess.DEVNULL)

    def screenshot(self, name, window=None):
        """Saves the screen, or only `window`'s area, under build/screenshots."""
        os.makedirs(SCREENSHOT_DIR, exist_ok=True)
        path = os.path.join(SCREENSHOT_DIR, name)
        subprocess.run(["import", "-window", str(window) if window else "root", path], check=True)
        return path

    def stop(self):
        if self.compositor:
            self.compositor.terminate()
            self.compositor.wait()
        self.proc.terminate()
        self.proc.wait()


def window_ids(title="Ramparo"):
    out = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True)
    return [int(x) for x in out.stdout.split()]


def panel_window():
    """The panel's X window: the one titled Ramparo with the panel's size
    (GDK also names its group leader window after the application)."""
    for wid in window_ids():
        if window_geometry(wid) == {"width": 320, "height": 520}:
            return wid
    return None


def map_state(wid):
    out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


def window_geometry(wid):
    out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
    geo = {}
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Width:"):
            geo["width"] = int(line.split()[1])
        elif line.startswith("Height:"):
            geo["height"] = int(line.split()[1])
    return geo


def wait_for(predicate, timeout=15.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


class FakeWatcher:
    """Owns org.kde.StatusNotifierWatcher on the session bus and records the
    items that register, so the menu-bar item can be found and driven."""

    XML = """
    <node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    </interface></node>"""

    def __init__(self):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.items = []  # (bus name, object path)
        self.loop = GLib.MainLoop()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        node = Gio.DBusNodeInfo.new_for_xml(self.XML)
        self.bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self._call, self._prop, None)
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                   GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
        assert reply.unpack()[0] == 1, "could not own org.kde.StatusNotifierWatcher"
        threading.Thread(target=self.loop.run, daemon=True).start()

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            if arg.startswith("/"):
                self.items.append((sender, arg))
            else:
                self.items.append((arg, "/StatusNotifierItem"))
        invocation.return_value(None)

    def _prop(self, conn, sender, path, iface, name):
        GLib = self.GLib
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [f"{b}{p}" for b, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def call(self, bus_name, path, iface, method, args=None, reply=None):
        return self.bus.call_sync(bus_name, path, iface, method, args,
                                  self.GLib.VariantType(reply) if reply else None,
                                  self.Gio.DBusCallFlags.NONE, 5000, None)

    def item_property(self, item, name):
        bus_name, path = item
        v = self.call(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                      self.GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")
        return v.unpack()[0]

    def menu(self, item):
        """The item's menu as [(id, label)], in order."""
        bus_name, _ = item
        menu_path = self.item_property(item, "Menu")
        _, layout = self.call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
        entries = []
        for child in layout[2]:
            cid, props, _ = child
            if props.get("visible", True):
                entries.append((cid, props.get("label", "")))
        return menu_path, entries

    def click_menu(self, item, menu_path, entry_id, ends_program=False):
        """Activates a menu entry; Quit may end the program before it replies."""
        bus_name, _ = item
        try:
            self.call(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                      self.GLib.Variant("(isvu)", (entry_id, "clicked", self.GLib.Variant("i", 0), 0)))
        except self.GLib.GError:
            if not ends_program:
                raise

    def open_panel(self, item):
        """Chooses Open in the item's menu and waits for the panel to show; its window id."""
        menu_path, entries = self.menu(item)
        self.click_menu(item, menu_path, dict((label, i) for i, label in entries)["Open"])
        wid = wait_for(panel_window, what="the panel window")
        wait_for(lambda: map_state(wid) == "IsViewable", what="the panel to show")
        return wid

    def activate(self, item):
        bus_name, path = item
        self.call(bus_name, path, "org.kde.StatusNotifierItem", "Activate", self.GLib.Variant("(ii)", (0, 0)))

    def secondary_activate(self, item):
        bus_name, path = item
        self.call(bus_name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                  self.GLib.Variant("(ii)", (0, 0)))


class MenuProbe:
    """Calls the menu-bar item's menu (GetLayout) back to back on `bus`, on a
    thread of its own while in a with block, and records each call's latency."""

    def __init__(self, bus, item, menu_path, pause=0.005):
        self.bus, self.item, self.menu_path, self.pause = bus, item, menu_path, pause
        self.latencies = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        from gi.repository import Gio, GLib
        while not self.stop.is_set():
            t0 = time.monotonic()
            self.bus.call_sync(self.item[0], self.menu_path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                               Gio.DBusCallFlags.NONE, 120000, None)
            self.latencies.append(time.monotonic() - t0)
            time.sleep(self.pause)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def wait_for_open(path, timeout):
    """Waits until some process opens the file at `path` (inotify IN_OPEN);
    True, or False after `timeout` seconds. The watch is set before this
    returns control, so start it before what should open the file."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    try:
        IN_OPEN = 0x20
        if libc.inotify_add_watch(fd, os.fsencode(path), IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        ready, _, _ = select.select([fd], [], [], timeout)
        return bool(ready)
    finally:
        os.close(fd)


class WebDriver:
    """A minimal W3C WebDriver client for WebKitWebDriver driving the test
    build of the host (ramparo-automation)."""

    def __init__(self, binary=None, args=None, env=None):
        import socket
        import urllib.request  # noqa: F401  (used by _request)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(lambda: self._alive(), timeout=20, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary or os.path.join(BIN_DIR, "ramparo-automation"), "args": args or []}}}}
        value = self._request("POST", "/session", caps)
        self.session = value["sessionId"]
        self.prefix = f"/session/{self.session}"

    def _alive(self):
        try:
            self._request("GET", "/status")
            return True
        except Exception:
            return False

    def _request(self, method, path, body=None, timeout=120):
        import urllib.error
        import urllib.request
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}").get("value", {})
            raise WebDriverError(payload.get("error"), payload.get("message")) from None

    def cmd(self, method, path, body=None, timeout=120):
        return self._request(method, self.prefix + path, body, timeout)

    def get(self, url):
        return self.cmd("POST", "/url", {"url": url})

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=120):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def set_timeouts(self, script_ms):
        return self.cmd("POST", "/timeouts", {"script": script_ms})

    def find(self, css):
        value = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def find_all(self, css):
        values = self.cmd("POST", "/elements", {"using": "css selector", "value": css})
        return [next(iter(v.values())) for v in values]

    def click(self, element):
        """A pointer click at the element's centre, through WebDriver actions."""
        origin = {"element-6066-11e4-a52e-4f735466cecf": element}
        self.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                    "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "origin": origin, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        return self.cmd("DELETE", "/actions")

    def send_keys(self, element, text):
        return self.cmd("POST", f"/element/{element}/value", {"text": text})

    def text(self, element):
        return self.cmd("GET", f"/element/{element}/text")

    def alert_text(self):
        return self.cmd("GET", "/alert/text")

    def send_alert_text(self, text):
        return self.cmd("POST", "/alert/text", {"text": text})

    def accept_alert(self):
        return self.cmd("POST", "/alert/accept", {})

    def window_rect(self):
        return self.cmd("GET", "/window/rect")

    def screenshot(self, name):
        import base64
        os.makedirs(SCREENSHOT_DIR, exist_ok=True)
        path = os.path.join(SCREENSHOT_DIR, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))
        return path

    def quit(self):
        try:
            self._request("DELETE", self.prefix, timeout=20)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__(f"{error}: {message}")
        self.error = error


def process_tree(pid):
    """pid and all of its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kb(pid):
    """(name, Rss kB, Pss kB, private heap kB) of one process."""
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    rss = pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    import re
    heap = 0
    header = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")
    with open(f"/proc/{pid}/smaps") as f:
        in_heap = False
        for line in f:
            if header.match(line):
                in_heap = line.rstrip().endswith("[heap]")
            elif in_heap and line.startswith("Rss:"):
                heap += int(line.split()[1])
    return name, rss, pss, heap


_x_display = {}


def grab(x, y, width, height, step=1, window=None):
    """The screen's pixels in a rectangle, as rows of (r, g, b), read with
    XGetImage (fast enough to poll for a frame); with `step`, only every
    step-th pixel of every step-th row. With `window`, what that X window
    itself holds, the rectangle in its own coordinates (on Xwayland, what
    the program has drawn into its window)."""
    import ctypes
    if _x_display.get("name") != os.environ.get("DISPLAY"):
        xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        xlib.XGetImage.restype = ctypes.c_void_p
        xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        xlib.XDestroyImage.argtypes = [ctypes.c_void_p]
        display = xlib.XOpenDisplay(None)
        assert display, "cannot open the display"
        _x_display.update(name=os.environ.get("DISPLAY"), xlib=xlib, display=display,
                          root=xlib.XDefaultRootWindow(display))

    class XImage(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                    ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                    ("bits_per_pixel", ctypes.c_int)]

    xlib, display = _x_display["xlib"], _x_display["display"]
    drawable = window if window is not None else _x_display["root"]
    image = xlib.XGetImage(display, drawable, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
    assert image, "XGetImage failed"
    info = XImage.from_address(image)
    assert info.bits_per_pixel == 32 and info.byte_order == 0, (info.bits_per_pixel, info.byte_order)
    raw = ctypes.string_at(info.data, info.bytes_per_line * height)
    stride = info.bytes_per_line
    xlib.XDestroyImage(image)
    # 32 bits per pixel, least significant byte first: blue, green, red, pad.
    return [[(raw[r * stride + c * 4 + 2], raw[r * stride + c * 4 + 1], raw[r * stride + c * 4])
             for c in range(0, width, step)] for r in range(0, height, step)]


def check_pulse(grab):
    """The active status dot pulses: in the pixels `grab` returns (rows of
    (r, g, b) holding the dot), its green steps through several levels
    within one 2 s cycle, while the pixels beside it keep the card's own
    colour (each step redraws the dot alone, and what lies beneath it stays
    drawn)."""
    def dot():
        # The dot's pixels: around the greenest one (the status card's
        # border may be greenish too).
        pixels = grab()
        peak = max(((c, r) for r, row in enumerate(pixels) for c in range(len(row))),
                   key=lambda at: pixels[at[1]][at[0]][1] - pixels[at[1]][at[0]][0])
        return [(c, r) for r, row in enumerate(pixels) for c, (red, g, b) in enumerate(row)
                if g > red + 20 and abs(c - peak[0]) <= 6 and abs(r - peak[1]) <= 6]

    # A page loaded again may take a moment on a busy machine to draw.
    green = wait_for(dot, timeout=10, interval=0.1, what="a green status dot")
    left, right = min(c for c, _ in green), max(c for c, _ in green)
    top, bottom = min(r for _, r in green), max(r for _, r in green)
    centre = ((left + right) // 2, (top + bottom) // 2)
    # The corners of the dot's box, and just outside them: beside the round
    # dot, within what each step redraws.
    around = [(c, r) for c in (left - 1, left, right, right + 1) for r in (top - 1, top, bottom, bottom + 1)
              if (c in (left - 1, right + 1)) == (r in (top - 1, bottom + 1))]
    levels, beside = set(), set()
    deadline = time.monotonic() + 2.5
    while time.monotonic() < deadline:
        pixels = grab()
        levels.add(pixels[centre[1]][centre[0]][1])
        beside.add(tuple(pixels[r][c] for c, r in around))
        time.sleep(0.05)
    log(f"status dot: {len(levels)} levels of green, {min(levels)} to {max(levels)}")
    assert len(levels) >= 5 and max(levels) - min(levels) > 40, sorted(levels)
    assert len(beside) == 1, f"the pixels around the dot changed as it pulsed: {beside}"


def pointer_click(x, y, button=1):
    """A real pointer click at a point of the screen. (A --sync move to
    where the pointer already is waits for a motion that never comes.)"""
    x, y = int(x), int(y)
    where = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True).stdout
    at = dict(line.split("=", 1) for line in where.split() if "=" in line)
    move = [] if (at.get("X"), at.get("Y")) == (str(x), str(y)) else ["mousemove", "--sync", str(x), str(y)]
    subprocess.run(["xdotool", *move, "click", str(button)], check=True)


def window_origin(wid):
    out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
    origin = {}
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Absolute upper-left X:"):
            origin["x"] = int(line.split(":")[1])
        elif line.startswith("Absolute upper-left Y:"):
            origin["y"] = int(line.split(":")[1])
    return origin["x"], origin["y"]


def distinct_colours(pixels):
    """How many different colours the pixels hold: a painted panel holds
    many, an empty or unpainted window one or two."""
    return len({px for row in pixels for px in row})


def is_shield(px):
    """A pixel of the item's green shield (the bars around it are grey)."""
    r, g, b = px
    return g > 90 and g > r + 40 and g > b + 10


def find_shield(top, width, height):
    """The centre of the shield's pixels in a bar of the screen, or None."""
    return shield_centre(grab(0, top, width, height), 0, top)


def changed_box(before, after):
    """The bounding box (x, y, w, h) of the pixels that differ."""
    xs, ys = [], []
    for r, (row_a, row_b) in enumerate(zip(before, after)):
        for c, (a, b) in enumerate(zip(row_a, row_b)):
            if a != b:
                xs.append(c)
                ys.append(r)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def open_menu(at, top, bottom, width):
    """Right-clicks the item at `at` and returns the box of its menu, found as
    what changed on the screen between rows `top` and `bottom` (where the
    menu opens, above a bar at the bottom)."""
    before = grab(0, top, width, bottom - top)
    pointer_click(*at, button=3)

    def box():
        b = changed_box(before, grab(0, top, width, bottom - top))
        return b if b and b[3] > 20 else None

    wait_for(box, timeout=10, what="the item's menu")
    time.sleep(0.5)  # let it finish drawing
    x, y, w, h = box()
    return x, y + top, w, h


def shield_centre(pixels, left=0, top=0):
    """The centre of the item's shield in rows of pixels whose top left
    corner is (left, top) on the screen, or None."""
    hits = sorted((c, r) for r, row in enumerate(pixels) for c, px in enumerate(row) if is_shield(px))
    # The shield's own pixels, the largest run of columns: a stray green
    # pixel elsewhere (a clock's subpixel-antialiased text) is not part of it.
    runs = []
    for c, r in hits:
        if runs and c - runs[-1][-1][0] <= 3:
            runs[-1].append((c, r))
        else:
            runs.append([(c, r)])
    hits = max(runs, key=len, default=[])
    if len(hits) < 40:
        return None
    xs, ys = [c for c, _ in hits], [r for _, r in hits]
    return left + (min(xs) + max(xs)) // 2, top + (min(ys) + max(ys)) // 2
