"""Headless Wayland sessions from Debian's own packages, for the whole-program
tests and the benchmarks: sway with waybar, KWin with plasmashell, and weston
(which has no tray). Each runs as the calling user (sway refuses root), with
the runtime directory given; the caller gives each its own D-Bus session.

A session offers `grab(x, y, w, h)` (the screen's pixels as rows of
(r, g, b)), `screenshot(path)`, `click(x, y, button)` with a real pointer of
the compositor's seat, and `stop()`. The pointer comes from a small Wayland
client written here with ctypes over libwayland-client: the wlroots
virtual-pointer protocol on sway, KWin's fake-input protocol on KWin.
"""
import ctypes
import os
import shutil
import struct
import subprocess
import tempfile
import time

WIDTH, HEIGHT = 1280, 800
BTN_LEFT, BTN_RIGHT = 0x110, 0x111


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
_GLOBAL = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p,
                           ctypes.c_uint32)
_GLOBAL_REMOVE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)
_kept = []  # the interface tables libwayland-client points into


def _interface(name, version, requests):
    """A protocol interface with requests [(name, signature, [interface or None per argument])]
    and no events (the two used here have none)."""
    messages = (_Message * len(requests))()
    for i, (request, signature, types) in enumerate(requests):
        table = (ctypes.POINTER(_Interface) * max(1, len(types)))()
        for j, t in enumerate(types):
            table[j] = ctypes.pointer(t) if t is not None else ctypes.POINTER(_Interface)()
        _kept.append(table)
        messages[i].name, messages[i].signature, messages[i].types = request.encode(), signature.encode(), table
    iface = _Interface(name.encode(), version, len(requests), messages, 0, None)
    _kept.extend([messages, iface])
    return iface


_registry = _Interface.in_dll(_wl, "wl_registry_interface")
_seat = _Interface.in_dll(_wl, "wl_seat_interface")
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
        out = subprocess.run(["grim", "-t", "ppm", "-g", f"{x},{y} {width}x{height}", "-"],
                             capture_output=True, check=True).stdout
        return read_ppm(out, step)


def available(session):
    """Why `session` cannot run here, or None."""
    needed = {"sway": ["sway", "waybar", "grim"], "kwin": ["kwin_wayland", "plasmashell", "kded5"],
              "weston": ["weston"]}[session]
    missing = [p for p in needed if not shutil.which(p)]
    return f"not installed: {' '.join(missing)} (./scripts/setup installs them)" if missing else None


SESSIONS = {"sway": Sway}
