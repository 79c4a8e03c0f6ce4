"""Headless Wayland sessions from Debian's own packages, for the whole-program
tests and the benchmarks: sway with waybar, KWin with plasmashell, and weston
(which has no tray, nor a protocol for a test pointer). Each runs as the calling user (sway refuses root), with
the runtime directory given; the caller gives each its own D-Bus session.

A session offers `grab(x, y, w, h)` (the screen's pixels as rows of
(r, g, b)), `screenshot(path)`, `click(x, y, button)` with a real pointer of
the compositor's seat, and `stop()`. The pointer comes from a small Wayland
client written here with ctypes over libwayland-client: the wlroots
virtual-pointer protocol on sway, KWin's fake-input protocol on KWin.
"""
import ctypes
import mmap
import os
import pwd
import shutil
import subprocess
import tempfile
import time

WIDTH, HEIGHT = 1280, 800
BTN_LEFT, BTN_RIGHT, BTN_MIDDLE = 0x110, 0x111, 0x112
USER = "nobody"  # sway refuses root; the other sessions run as the same user


# --- A Wayland client with ctypes ---------------------------------------------

class _Message(ctypes.Structure):
    pass


class _Interface(ctypes.Structure):
    pass


_Message._fields_ = [("name", ctypes.c_char_p), ("signature", ctypes.c_char_p),
                     ("types", ctypes.POINTER(ctypes.POINTER(_Interface)))]
_Interface._fields_ = [("name", ctypes.c_char_p), ("version", ctypes.c_int),
                       ("method_count", ctypes.c_int), ("methods", ctypes.POINTER(_Message)),
                       ("event_count", ctypes.c_int), ("events", ctypes.POINTER(_Message))]

_wl = ctypes.CDLL("libwayland-client.so.0")
_wl.wl_display_connect.restype = ctypes.c_void_p
_wl.wl_display_connect.argtypes = [ctypes.c_char_p]
_wl.wl_display_roundtrip.argtypes = [ctypes.c_void_p]
_wl.wl_display_disconnect.argtypes = [ctypes.c_void_p]
_wl.wl_proxy_marshal_constructor.restype = ctypes.c_void_p
_wl.wl_proxy_marshal_constructor_versioned.restype = ctypes.c_void_p
_wl.wl_proxy_add_listener.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_wl.wl_display_dispatch.argtypes = [ctypes.c_void_p]
_wl.wl_proxy_destroy.argtypes = [ctypes.c_void_p]
_GLOBAL = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p,
                           ctypes.c_uint32)
_GLOBAL_REMOVE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)
_kept = []  # the interface tables libwayland-client points into


def _messages(entries):
    messages = (_Message * max(1, len(entries)))()
    for i, (message, signature, types) in enumerate(entries):
        table = (ctypes.POINTER(_Interface) * max(1, len(types)))()
        for j, t in enumerate(types):
            table[j] = ctypes.pointer(t) if t is not None else ctypes.POINTER(_Interface)()
        _kept.append(table)
        messages[i].name, messages[i].signature, messages[i].types = message.encode(), signature.encode(), table
    _kept.append(messages)
    return messages


def _interface(name, version, requests, events=()):
    """A protocol interface from its requests and events, each
    (name, signature, [interface or None per argument])."""
    iface = _Interface(name.encode(), version, len(requests), _messages(requests), len(events), _messages(events))
    _kept.append(iface)
    return iface


_registry = _Interface.in_dll(_wl, "wl_registry_interface")
_seat = _Interface.in_dll(_wl, "wl_seat_interface")
_output = _Interface.in_dll(_wl, "wl_output_interface")
_shm = _Interface.in_dll(_wl, "wl_shm_interface")
_shm_pool = _Interface.in_dll(_wl, "wl_shm_pool_interface")
_buffer = _Interface.in_dll(_wl, "wl_buffer_interface")
_screencopy_frame = _interface("zwlr_screencopy_frame_v1", 1, [("copy", "o", [_buffer]), ("destroy", "", [])], [
    ("buffer", "uuuu", [None] * 4), ("flags", "u", [None]), ("ready", "uuu", [None] * 3), ("failed", "", [])])
_screencopy_manager = _interface("zwlr_screencopy_manager_v1", 1, [
    ("capture_output", "nio", [_screencopy_frame, None, _output]),
    ("capture_output_region", "nioiiii", [_screencopy_frame, None, _output, None, None, None, None]),
    ("destroy", "", [])])
_virtual_pointer = _interface("zwlr_virtual_pointer_v1", 1, [
    ("motion", "uff", [None] * 3), ("motion_absolute", "uuuuu", [None] * 5), ("button", "uuu", [None] * 3),
    ("axis", "uuf", [None] * 3), ("frame", "", []), ("axis_source", "u", [None]),
    ("axis_stop", "uu", [None] * 2), ("axis_discrete", "uufi", [None] * 4), ("destroy", "", [])])
_virtual_pointer_manager = _interface("zwlr_virtual_pointer_manager_v1", 1, [
    ("create_virtual_pointer", "?on", [_seat, _virtual_pointer]), ("destroy", "", [])])
_fake_input = _interface("org_kde_kwin_fake_input", 4, [
    ("authenticate", "ss", [None, None]), ("pointer_motion", "ff", [None, None]), ("button", "uu", [None, None]),
    ("axis", "uf", [None, None]), ("touch_down", "uff", [None] * 3), ("touch_motion", "uff", [None] * 3),
    ("touch_up", "u", [None]), ("touch_cancel", "", []), ("touch_frame", "", []),
    ("pointer_motion_absolute", "ff", [None, None]), ("keyboard_key", "uu", [None, None])])


class WaylandClient:
    """A connection to the compositor and the globals it offers."""

    def __init__(self):
        self.display = _wl.wl_display_connect(None)
        assert self.display, "cannot connect to the Wayland compositor"
        self.globals = {}

        def on_global(_data, _registry_proxy, name, interface, version):
            self.globals[interface.decode()] = (name, version)

        self._callbacks = (_GLOBAL(on_global), _GLOBAL_REMOVE(lambda *_: None))
        self._listener = (ctypes.c_void_p * 2)(*[ctypes.cast(c, ctypes.c_void_p) for c in self._callbacks])
        self.registry = _wl.wl_proxy_marshal_constructor(ctypes.c_void_p(self.display), 1,  # get_registry
                                                         ctypes.byref(_registry), None)
        _wl.wl_proxy_add_listener(ctypes.c_void_p(self.registry), self._listener, None)
        self.roundtrip()

    def globals_proxy(self, iface):
        """A bound proxy of a global, bound once."""
        name = iface.name.decode()
        self.__dict__.setdefault("_bound", {})
        if name not in self._bound:
            self._bound[name] = self.bind(iface, 1)
        return self._bound[name]

    def roundtrip(self):
        assert _wl.wl_display_roundtrip(ctypes.c_void_p(self.display)) >= 0, "the compositor went away"

    def bind(self, iface, version):
        name, offered = self.globals[iface.name.decode()]
        version = min(version, offered)
        return _wl.wl_proxy_marshal_constructor_versioned(
            ctypes.c_void_p(self.registry), 0, ctypes.byref(iface), ctypes.c_uint32(version),  # bind
            ctypes.c_uint32(name), ctypes.c_char_p(iface.name), ctypes.c_uint32(version), None)

    def request(self, proxy, opcode, *args):
        """A request whose arguments are all integers (unsigned, signed or fixed)."""
        _wl.wl_proxy_marshal(ctypes.c_void_p(proxy), ctypes.c_uint32(opcode),
                             *[ctypes.c_uint32(a & 0xFFFFFFFF) for a in args])

    def close(self):
        _wl.wl_display_disconnect(ctypes.c_void_p(self.display))


_U32 = ctypes.c_uint32
_FRAME_EVENTS = (ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, _U32, _U32, _U32, _U32),
                 ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, _U32),
                 ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, _U32, _U32, _U32),
                 ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p))


class ScreenCopy:
    """Screen grabs through the wlroots screencopy protocol, in this process:
    a few milliseconds each, where grim takes a tenth of a second."""

    def __init__(self):
        self.client = WaylandClient()
        self.manager = self.client.bind(_screencopy_manager, 1)
        self.output = self.client.bind(_output, 1)
        self.buffers = {}  # (width, height, stride) -> (wl_buffer, mapping)

    def _buffer(self, width, height, stride):
        key = (width, height, stride)
        if key not in self.buffers:
            fd = os.memfd_create("screencopy")
            os.ftruncate(fd, stride * height)
            mapping = mmap.mmap(fd, stride * height)
            pool = _wl.wl_proxy_marshal_constructor(ctypes.c_void_p(self.client.globals_proxy(_shm)), 0,
                                                    ctypes.byref(_shm_pool), None, ctypes.c_int32(fd),
                                                    ctypes.c_int32(stride * height))
            buffer = _wl.wl_proxy_marshal_constructor(ctypes.c_void_p(pool), 0, ctypes.byref(_buffer), None,
                                                      ctypes.c_int32(0), ctypes.c_int32(width),
                                                      ctypes.c_int32(height), ctypes.c_int32(stride),
                                                      _U32(self.format))
            os.close(fd)
            self.buffers[key] = (buffer, mapping)
        return self.buffers[key]

    def grab(self, x, y, width, height, step=1):
        """Rows of (r, g, b) of a rectangle of the screen."""
        state = {}
        frame = _wl.wl_proxy_marshal_constructor(ctypes.c_void_p(self.manager), 1, ctypes.byref(_screencopy_frame),
                                                 None, ctypes.c_int32(0), ctypes.c_void_p(self.output),
                                                 ctypes.c_int32(x), ctypes.c_int32(y), ctypes.c_int32(width),
                                                 ctypes.c_int32(height))

        def on_buffer(_d, _f, fmt, w, hgt, stride):
            state["buffer"] = (fmt, w, hgt, stride)

        def on_ready(_d, _f, *_):
            state["done"] = True

        def on_failed(_d, _f):
            state["done"] = state["failed"] = True

        callbacks = (_FRAME_EVENTS[0](on_buffer), _FRAME_EVENTS[1](lambda *_: None), _FRAME_EVENTS[2](on_ready),
                     _FRAME_EVENTS[3](on_failed))
        listener = (ctypes.c_void_p * 4)(*[ctypes.cast(c, ctypes.c_void_p) for c in callbacks])
        _wl.wl_proxy_add_listener(ctypes.c_void_p(frame), listener, None)
        self.client.roundtrip()
        assert "buffer" in state, "the compositor offered no buffer for the screen's copy"
        self.format, w, hgt, stride = state["buffer"]
        assert self.format in (0, 1), f"buffer format {self.format}"  # (A|X)RGB8888: B, G, R, A in memory
        buffer, mapping = self._buffer(w, hgt, stride)
        _wl.wl_proxy_marshal(ctypes.c_void_p(frame), _U32(0), ctypes.c_void_p(buffer))  # copy
        while "done" not in state:
            assert _wl.wl_display_dispatch(ctypes.c_void_p(self.client.display)) >= 0, "the compositor went away"
        _wl.wl_proxy_marshal(ctypes.c_void_p(frame), _U32(1))  # destroy
        _wl.wl_proxy_destroy(ctypes.c_void_p(frame))
        assert "failed" not in state, "the screen's copy failed"
        data = mapping[:]
        # The buffer may be flipped upside down (the frame's flags): wlroots'
        # pixman renderer does not.
        return [[(data[r * stride + c * 4 + 2], data[r * stride + c * 4 + 1], data[r * stride + c * 4])
                 for c in range(0, w, step)] for r in range(0, hgt, step)]


def _fixed(value):
    return int(round(value * 256))


class Pointer:
    """A pointer device of the compositor's seat, moved to absolute points of
    the screen."""

    def __init__(self):
        self.client = WaylandClient()
        if "zwlr_virtual_pointer_manager_v1" in self.client.globals:
            manager = self.client.bind(_virtual_pointer_manager, 1)
            self.device = _wl.wl_proxy_marshal_constructor(ctypes.c_void_p(manager), 0,
                                                           ctypes.byref(_virtual_pointer), None, None)
            self.kind = "virtual-pointer"
        elif "org_kde_kwin_fake_input" in self.client.globals:
            self.device = self.client.bind(_fake_input, 4)
            _wl.wl_proxy_marshal(ctypes.c_void_p(self.device), ctypes.c_uint32(0), ctypes.c_char_p(b"ramparo tests"),
                                 ctypes.c_char_p(b"the pointer of a headless test session"))
            self.kind = "fake-input"
        else:
            raise RuntimeError("the compositor offers no protocol for a test pointer")
        self.client.roundtrip()

    @staticmethod
    def _now():
        # Real times in milliseconds: toolkits tell double clicks by them.
        return int(time.monotonic() * 1000)

    def move(self, x, y):
        if self.kind == "virtual-pointer":
            self.client.request(self.device, 1, self._now(), int(x), int(y), WIDTH, HEIGHT)  # motion_absolute
            self.client.request(self.device, 4)  # frame
        else:
            self.client.request(self.device, 9, _fixed(x), _fixed(y))  # pointer_motion_absolute
        self.client.roundtrip()

    def button(self, button, pressed):
        if self.kind == "virtual-pointer":
            self.client.request(self.device, 2, self._now(), button, 1 if pressed else 0)
            self.client.request(self.device, 4)
        else:
            self.client.request(self.device, 2, button, 1 if pressed else 0)
        self.client.roundtrip()

    def click(self, x, y, button=BTN_LEFT):
        self.move(x, y)
        time.sleep(0.1)
        self.button(button, True)
        time.sleep(0.05)
        self.button(button, False)


# --- Pixels ----------------------------------------------------------------------

def read_ppm(data, step=1):
    """Rows of (r, g, b) from a binary PPM; with `step`, every step-th pixel
    of every step-th row."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:]
    return [[tuple(pixels[(r * width + c) * 3:(r * width + c) * 3 + 3]) for c in range(0, width, step)]
            for r in range(0, height, step)]


def write_png(rows, path):
    """Saves rows of (r, g, b) as a PNG (through ImageMagick)."""
    height, width = len(rows), len(rows[0])
    header = f"P6 {width} {height} 255\n".encode()
    body = bytes(v for row in rows for px in row for v in px)
    subprocess.run(["convert", "ppm:-", path], input=header + body, check=True)


# --- Sessions ----------------------------------------------------------------------

class Session:
    name = "?"
    TRAY = True  # a tray (StatusNotifier host) and a test pointer

    def __init__(self, runtime_dir, home):
        self.runtime_dir, self.home = runtime_dir, home
        self.procs = []
        self.log_dir = os.path.join(home, "logs")
        os.makedirs(self.log_dir, exist_ok=True)
        os.environ.update(XDG_RUNTIME_DIR=runtime_dir, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "QT_QPA_PLATFORM"):
            os.environ.pop(var, None)
        self.pointer = None

    def spawn(self, name, command, env=None):
        log = open(os.path.join(self.log_dir, name + ".log"), "w")
        proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.procs.append(proc)
        return proc

    def wait_socket(self, socket, proc, what, timeout=30):
        path = os.path.join(self.runtime_dir, socket)
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if proc.poll() is not None:
                raise RuntimeError(f"{what} ended with status {proc.returncode}: {self.log_tail(what)}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} did not start: {self.log_tail(what)}")
            time.sleep(0.1)
        os.environ["WAYLAND_DISPLAY"] = socket

    def log_tail(self, name, lines=15):
        try:
            with open(os.path.join(self.log_dir, name + ".log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def click(self, x, y, button=BTN_LEFT):
        if self.pointer is None:
            self.pointer = Pointer()
        self.pointer.click(x, y, button)

    def screenshot(self, path, box=None):
        rows = self.grab(*(box or (0, 0, WIDTH, HEIGHT)))
        write_png(rows, path)
        return path

    def stop(self):
        if self.pointer:
            self.pointer.client.close()
            self.pointer = None
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, 15)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, 9)
                    proc.wait()


class Sway(Session):
    """sway 1.7 on its headless backend with the pixman renderer, and waybar
    at the top with its tray (a StatusNotifier host) at the right."""
    name = "sway"
    BAR = 30
    BAR_AT_TOP = True
    LOGS = ["sway", "waybar"]

    def start(self):
        config = os.path.join(self.home, "sway.conf")
        with open(config, "w") as f:
            f.write(f"output HEADLESS-1 resolution {WIDTH}x{HEIGHT} bg #305070 solid_color\n"
                    "xwayland disable\n"
                    "default_border normal\n")
        bar = os.path.join(self.home, ".config", "waybar")
        os.makedirs(bar, exist_ok=True)
        with open(os.path.join(bar, "config"), "w") as f:
            f.write('{"layer": "top", "position": "top", "height": %d, "modules-right": ["tray"],'
                    ' "tray": {"icon-size": 22, "spacing": 6}}' % self.BAR)
        env = dict(os.environ, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        sway = self.spawn("sway", ["sway", "-c", config], env)
        self.wait_socket(self._socket(sway), sway, "sway")
        self.spawn("waybar", ["waybar"])
        return self

    def _socket(self, proc, timeout=30):
        # sway takes the first free wayland-N of the runtime directory.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            names = [n for n in os.listdir(self.runtime_dir) if n.startswith("wayland-") and not n.endswith(".lock")]
            if names:
                return sorted(names)[0]
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError(f"sway did not start: {self.log_tail('sway')}")

    def grab(self, x, y, width, height, step=1):
        if not hasattr(self, "copier"):
            self.copier = ScreenCopy()
        return self.copier.grab(x, y, width, height, step)


class Kwin(Session):
    """KWin 5.27 on its virtual backend with plasmashell: Plasma's default
    panel at the bottom with its system tray at the right, whose
    StatusNotifierWatcher is kded5's module."""
    name = "kwin"
    BAR = 44  # the default panel's height
    BAR_AT_TOP = False
    LOGS = ["kwin", "plasmashell"]
    SOCKET = "wayland-kwin"

    def start(self):
        # The installed binary carries file capabilities, which a container's
        # bounding set refuses at exec: a copy without them runs.
        kwin = os.path.join(self.home, "kwin_wayland")
        shutil.copy(shutil.which("kwin_wayland"), kwin)
        env = dict(os.environ, KWIN_WAYLAND_NO_PERMISSION_CHECKS="1", KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1")
        proc = self.spawn("kwin", [kwin, "--virtual", "--width", str(WIDTH), "--height", str(HEIGHT),
                                   "--socket", self.SOCKET, "--no-lockscreen", "--no-global-shortcuts",
                                   "--no-kactivities"], env)
        self.wait_socket(self.SOCKET, proc, "kwin")
        qt = dict(os.environ, QT_QPA_PLATFORM="wayland")
        # Plasma's services the bus starts on demand (kactivitymanagerd,
        # without which plasmashell loads no shell) are Wayland clients too.
        from gi.repository import Gio, GLib
        self._bus().call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "UpdateActivationEnvironment",
                              GLib.Variant("(a{ss})", ({"WAYLAND_DISPLAY": self.SOCKET, "QT_QPA_PLATFORM": "wayland",
                                                        "XDG_RUNTIME_DIR": self.runtime_dir},)),
                              None, Gio.DBusCallFlags.NONE, 5000, None)
        self.spawn("kded", ["kded5"], qt)
        self._wait_name("org.kde.kded5")
        deadline = time.monotonic() + 30
        while True:  # kded5 takes its name before it serves /kded
            load = subprocess.run(["gdbus", "call", "--session", "-d", "org.kde.kded5", "-o", "/kded",
                                   "-m", "org.kde.kded5.loadModule", "statusnotifierwatcher"],
                                  capture_output=True, text=True)
            if load.returncode == 0 and "true" in load.stdout:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"kded5 did not load its StatusNotifierWatcher: {load.stdout}{load.stderr}")
            time.sleep(0.5)
        self.spawn("plasmashell", ["plasmashell", "--no-respawn"], qt)
        self._wait(self._tray_host, "plasmashell's system tray", 90)
        return self

    def _wait(self, predicate, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.3)
        raise RuntimeError(f"{what} did not start: {self.log_tail('plasmashell')}")

    @staticmethod
    def _bus():
        from gi.repository import Gio
        return Gio.bus_get_sync(Gio.BusType.SESSION)

    def _name_owned(self, name):
        from gi.repository import Gio, GLib
        return self._bus().call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                                     Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

    def _wait_name(self, name):
        self._wait(lambda: self._name_owned(name), name)

    def _tray_host(self):
        from gi.repository import Gio, GLib
        value = self._bus().call_sync(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered")),
            GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
        return value.unpack()[0]

    def grab(self, x, y, width, height, step=1):
        """Through KWin's ScreenShot2 interface (allowed to anyone with
        KWIN_SCREENSHOT_NO_PERMISSION_CHECKS): raw pixels through a pipe."""
        from gi.repository import Gio, GLib
        bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        read_end, write_end = os.pipe()
        fds = Gio.UnixFDList()
        fds.append(write_end)
        os.close(write_end)
        reply, _ = bus.call_with_unix_fd_list_sync(
            "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureArea",
            GLib.Variant("(iiuua{sv}h)", (x, y, width, height, {"native-resolution": GLib.Variant("b", True)}, 0)),
            GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 10000, fds, None)
        del fds  # its copy of the pipe's end, or the read never ends
        info = reply.unpack()[0]
        data = bytearray()
        with os.fdopen(read_end, "rb") as f:
            while chunk := f.read(1 << 20):
                data += chunk
        w, hgt, stride, fmt = info["width"], info["height"], info["stride"], info["format"]
        assert fmt in (4, 5, 6), f"image format {fmt}"  # QImage's 32-bit (A)RGB: B, G, R, A in memory
        return [[(data[r * stride + c * 4 + 2], data[r * stride + c * 4 + 1], data[r * stride + c * 4])
                 for c in range(0, w, step)] for r in range(0, hgt, step)]


class Weston(Session):
    """weston 10 on its headless backend with the pixman renderer and its
    desktop shell (a panel with no tray): no layer-shell, no Xwayland, no
    protocol for a test pointer. Screenshots through its screenshooter,
    which it offers with --debug."""
    name = "weston"
    BAR = 32  # weston-desktop-shell's panel
    BAR_AT_TOP = True
    LOGS = ["weston"]
    TRAY = False
    SOCKET = "wayland-weston"

    def start(self):
        proc = self.spawn("weston", ["weston", "--backend=headless-backend.so", "--use-pixman",
                                     f"--width={WIDTH}", f"--height={HEIGHT}", f"--socket={self.SOCKET}",
                                     "--debug", "--idle-time=0"])
        self.wait_socket(self.SOCKET, proc, "weston")
        return self

    def grab(self, x, y, width, height, step=1):
        shots = tempfile.mkdtemp(dir=self.home)
        try:
            subprocess.run(["weston-screenshooter"], cwd=shots, check=True, capture_output=True)
            (png,) = os.listdir(shots)
            out = subprocess.run(["convert", os.path.join(shots, png), "-crop", f"{width}x{height}+{x}+{y}",
                                  "+repage", "ppm:-"], capture_output=True, check=True).stdout
        finally:
            shutil.rmtree(shots, ignore_errors=True)
        return read_ppm(out, step)

    def click(self, x, y, button=BTN_LEFT):
        raise RuntimeError("weston offers no protocol for a test pointer")


def available(session):
    """Why `session` cannot run here, or None."""
    needed = {"sway": ["sway", "waybar"], "kwin": ["kwin_wayland", "plasmashell", "kded5"],
              "weston": ["weston", "weston-screenshooter"]}[session]
    missing = [p for p in needed if not shutil.which(p)]
    return f"not installed: {' '.join(missing)} (./scripts/setup installs them)" if missing else None


SESSIONS = {"sway": Sway, "kwin": Kwin, "weston": Weston}


def run_as_user(name, root, script, args):
    """Runs `script` with `args` as USER in a D-Bus session of its own, with
    a runtime directory and a home of its own under `root` (which the
    sessions need); its screenshots (RAMPARO_SHOTS) go to build/screenshots.
    The program is RAMPARO_APP. The exit status."""
    import harness as h
    user = pwd.getpwnam(USER)
    base = tempfile.mkdtemp(prefix=f"wayland-{name}-", dir=root)
    runtime, home, shots = (os.path.join(base, d) for d in ("run", "home", "shots"))
    for d in (runtime, home, shots):
        os.makedirs(d)
    # The user may not be able to read the build tree (a home of mode 0700):
    # the program and the scripts are copied to its directory.
    shutil.copy(os.path.join(h.BIN_DIR, "ramparo"), base)
    here = os.path.dirname(os.path.abspath(__file__))
    for f in (os.path.join(here, "harness.py"), os.path.abspath(__file__), script):
        shutil.copy(f, base)
    for dirpath, _, filenames in os.walk(base):
        for entry in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
            os.chown(entry, user.pw_uid, user.pw_gid)
    os.chmod(base, 0o755)
    os.chmod(root, 0o755)
    os.chmod(runtime, 0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, RAMPARO_APP=os.path.join(base, "ramparo"),
               RAMPARO_SHOTS=shots, USER=USER, LOGNAME=USER)
    for var in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(var, None)
    code = subprocess.call(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
                            "dbus-run-session", "--", "/usr/bin/python3",
                            os.path.join(base, os.path.basename(script))] + args, env=env, cwd=base)
    os.makedirs(h.SCREENSHOT_DIR, exist_ok=True)
    for shot in sorted(os.listdir(shots)):
        shutil.copy(os.path.join(shots, shot), h.SCREENSHOT_DIR)
        h.log("screenshot:", os.path.join(h.SCREENSHOT_DIR, shot))
    return code
