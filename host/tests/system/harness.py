"""Whole-program test harness: the real ramparo under Xvfb, a private D-Bus
session with a fake StatusNotifierWatcher, and the product's fixed paths
backed by a temporary directory inside a private mount namespace.

A test script calls `enter_sandbox()` first: it re-executes itself under
`unshare -m` (fixed paths bind-mounted onto a temporary directory) and
`dbus-run-session`, then returns the sandbox description in the child.
"""
import json
import os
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
    env = dict(os.environ, RAMPARO_SANDBOX=root, NO_AT_BRIDGE="1", HOME=os.path.join(root, "home"),
               WEBKIT_DISABLE_DMABUF_RENDERER="1", XDG_RUNTIME_DIR=os.path.join(root, "tmp"))
    cmd = ["unshare", "-m", "sh", "-c", script, "sh",
           "dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(sys.argv[0])] + sys.argv[1:]
    try:
        code = subprocess.call(cmd, env=env)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(code)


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

    def screenshot(self, name):
        os.makedirs(SCREENSHOT_DIR, exist_ok=True)
        path = os.path.join(SCREENSHOT_DIR, name)
        subprocess.run(["import", "-window", "root", path], check=True)
        return path

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def window_ids(title="Ramparo"):
    out = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True)
    return [int(x) for x in out.stdout.split()]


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
        owned = threading.Event()
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: owned.set(), None)
        threading.Thread(target=self.loop.run, daemon=True).start()
        owned.wait(5)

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

    def click_menu(self, item, menu_path, entry_id):
        bus_name, _ = item
        self.call(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                  self.GLib.Variant("(isvu)", (entry_id, "clicked", self.GLib.Variant("i", 0), 0)))

    def secondary_activate(self, item):
        bus_name, path = item
        self.call(bus_name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                  self.GLib.Variant("(ii)", (0, 0)))


def open_fifo_writer(path, timeout):
    """Opens a FIFO for writing, which completes once the host opens it for
    reading; returns the file, or None after `timeout` seconds."""
    result = {}

    def opener():
        result["f"] = open(path, "w")

    t = threading.Thread(target=opener, daemon=True)
    t.start()
    t.join(timeout)
    return result.get("f")
