"""GNOME Shell sessions for the whole-program tests, headless: GNOME on X11
(`gnome-shell --x11 --replace` on Xvfb) and GNOME on Wayland
(`gnome-shell --headless` with a virtual monitor), each with the
AppIndicator extension enabled and a private system bus (the shell will not
start without one).

A session gives the test what a user has: screenshots of the whole screen,
a real pointer and keys. On X11 that is Xvfb's screen and xdotool; on
Wayland the pointer and keys go through Mutter's RemoteDesktop D-Bus API and
the screen is read with the shell's own Screenshot call (which answers only
a caller owning one of its trusted bus names, so the session owns
org.gnome.Screenshot).

Each session must run inside `harness.enter_sandbox()` (a private /run for
the system bus and a fresh XDG_RUNTIME_DIR: the shell disables its
extensions when it finds the marker an earlier run left there) and inside a
D-Bus session of its own (dconf keeps the shell's settings on it).
"""
import os
import shutil
import subprocess
import tempfile
import time

import harness as h

EXTENSION = "ubuntu-appindicators@ubuntu.com"
WATCHER = "org.kde.StatusNotifierWatcher"
PROGRAMS = ["gnome-shell", "dbus-daemon", "gsettings"]


def missing_programs():
    missing = [p for p in PROGRAMS if not shutil.which(p)]
    if not os.path.isdir(f"/usr/share/gnome-shell/extensions/{EXTENSION}"):
        missing.append(EXTENSION)
    return missing


def name_owner(name):
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    try:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetNameOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(s)"),
                              Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]
    except GLib.Error:
        return None


class SystemBus:
    """A system bus of the session's own, on the sandbox's private /run."""

    def __init__(self):
        os.makedirs("/run/dbus", exist_ok=True)
        self.proc = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h.wait_for(lambda: os.path.exists("/run/dbus/system_bus_socket"), timeout=20, what="the system bus")

    def stop(self):
        stop_process(self.proc)


def stop_process(proc, timeout=10):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def configure_shell():
    """The extension on, no welcome tour, no hot corner (the Wayland
    session's pointer starts in that corner); written through dconf on this
    D-Bus session."""
    for schema, key, value in [("org.gnome.shell", "enabled-extensions", f"['{EXTENSION}']"),
                               ("org.gnome.shell", "welcome-dialog-last-shown-version", "'999'"),
                               ("org.gnome.desktop.interface", "enable-hot-corners", "false")]:
        subprocess.run(["gsettings", "set", schema, key, value], check=True, stderr=subprocess.DEVNULL)


def is_desktop_blue(px):
    """The desktop's plain background (the shell's default colour when it
    cannot load the picture); the overview's is dark grey."""
    r, g, b = px
    return b > 100 and b > r + 60


class GnomeSession:
    """What both sessions share: the shell process, its readiness, a cover
    window to be on top of, the pixels of the top bar."""

    width, height, bar = 1280, 800, 32

    def __init__(self):
        self.procs = []
        self.system_bus = None
        self.shell = None
        self.log_path = None

    def start_shell(self, command, env):
        self.system_bus = SystemBus()
        configure_shell()
        log = tempfile.NamedTemporaryFile(prefix="gnome-shell-", suffix=".log", delete=False)
        self.log_path = log.name
        self.shell = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        # Ready when the extension serves the watcher from the shell itself.
        h.wait_for(lambda: self._alive() and name_owner(WATCHER) and name_owner(WATCHER) == name_owner("org.gnome.Shell"),
                   timeout=120, interval=0.5, what="GNOME Shell with the AppIndicator extension")

    def _alive(self):
        if self.shell.poll() is not None:
            with open(self.log_path, errors="replace") as f:
                tail = f.read()[-3000:]
            raise AssertionError(f"gnome-shell ended with status {self.shell.returncode}:\n{tail}")
        return True

    def leave_overview(self):
        """The shell starts in its overview; Escape leaves it for the desktop."""
        def on_desktop():
            row = self.grab(0, self.height // 2, self.width, 1)[0]
            return all(is_desktop_blue(px) for px in row[:: 64])

        deadline = time.monotonic() + 60
        while not on_desktop():
            assert time.monotonic() < deadline, "the shell stayed in its overview"
            self.key("Escape")
            time.sleep(2)

    def top_bar(self):
        return self.grab(0, 0, self.width, self.bar)

    COVER = (0x80, 0x20, 0x60)

    def cover_window(self, colour=COVER):
        """A plain window over the whole work area, to be on top of."""
        script = f"""
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
w = Gtk.Window(title="cover")
w.set_default_size({self.width}, {self.height - self.bar})
w.override_background_color(Gtk.StateFlags.NORMAL, Gdk.RGBA({colour[0] / 255}, {colour[1] / 255}, {colour[2] / 255}, 1))
w.connect("destroy", Gtk.main_quit)
w.show_all()
w.maximize()
Gtk.main()
"""
        proc = self.start(["/usr/bin/python3", "-c", script])
        centre = (self.width // 2, self.height // 2)
        h.wait_for(lambda: self.grab(centre[0], centre[1], 1, 1)[0][0] == colour, timeout=60,
                   interval=0.3, what="the cover window")
        return proc

    def start(self, command, env=None):
        """Starts a client of the session; its standard error is kept in a
        file, read by `errors(proc)`."""
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen(command, env=dict(self.client_env(), **(env or {})),
                                stdout=subprocess.DEVNULL, stderr=err)
        proc.err = err
        self.procs.append(proc)
        return proc

    @staticmethod
    def errors(proc):
        proc.err.seek(0)
        return proc.err.read().decode(errors="replace")

    def stop(self):
        for proc in reversed(self.procs):
            stop_process(proc)
        if self.shell:
            stop_process(self.shell, timeout=20)
        if self.system_bus:
            self.system_bus.stop()
        if self.log_path:
            os.unlink(self.log_path)


class GnomeX11(GnomeSession):
    """GNOME Shell as the window and compositing manager of an Xvfb screen."""

    name = "gnome-x11"

    def __init__(self):
        super().__init__()
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                      f"{self.width}x{self.height}x24", "-nolisten", "tcp"],
                                     pass_fds=[w], stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        os.environ["DISPLAY"] = self.display
        try:
            self.start_shell(["gnome-shell", "--x11", "--replace"], self.client_env())
            self.leave_overview()
        except BaseException:
            self.stop()
            raise

    def client_env(self):
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def grab(self, x, y, width, height, step=1):
        return h.grab(x, y, width, height, step)

    def click(self, x, y, button=1):
        h.pointer_click(x, y, button)

    def key(self, name):
        subprocess.run(["xdotool", "key", name], check=True)

    def screenshot(self, name):
        os.makedirs(h.SCREENSHOT_DIR, exist_ok=True)
        path = os.path.join(h.SCREENSHOT_DIR, name)
        subprocess.run(["import", "-window", "root", path], check=True, env=self.client_env())
        return path

    def panel(self, app):
        return X11Panel(app)

    def stop(self):
        super().stop()
        stop_process(self.xvfb)


class X11Panel:
    """The panel's X window (on Xvfb, or on the shell's Xwayland)."""

    def __init__(self, app):
        def find():
            assert app.poll() is None, f"the program ended with status {app.returncode}"
            return h.panel_window()

        self.wid = h.wait_for(find, timeout=60, what="the panel window")

    def shown(self):
        return h.map_state(self.wid) == "IsViewable"

    def origin(self):
        return h.window_origin(self.wid)

    def frameless(self):
        """No frame from the window manager: it sets _NET_FRAME_EXTENTS on
        each window it manages, all zero for one without decorations."""
        out = subprocess.run(["xprop", "-id", str(self.wid), "_NET_FRAME_EXTENTS"], capture_output=True,
                             text=True).stdout
        if "=" not in out:
            return True
        return all(int(v) == 0 for v in out.split("=", 1)[1].split(","))


class GnomeWayland(GnomeSession):
    """GNOME Shell as a headless Wayland compositor with one virtual monitor
    (and its Xwayland). The pointer and keys are a RemoteDesktop session's;
    pixels come from the shell's Screenshot call."""

    name = "gnome-wayland"

    def __init__(self):
        super().__init__()
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.wayland_display = "wayland-gnome"
        self.display = self.xauthority = None
        self.pointer = None
        self.shots = tempfile.mkdtemp(prefix="gnome-shots-")
        try:
            env = dict(os.environ)
            env.pop("DISPLAY", None)
            self.start_shell(["gnome-shell", "--headless", "--wayland", "--wayland-display", self.wayland_display,
                              "--virtual-monitor", f"{self.width}x{self.height}"], env)
            self.display, self.xauthority = self._xwayland_display()
            # The shell answers Screenshot only to callers owning one of its
            # trusted names.
            reply = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RequestName", GLib.Variant("(su)", ("org.gnome.Screenshot", 4)), "(u)")
            assert reply[0] == 1, "could not own org.gnome.Screenshot"
            self._start_remote_desktop()
            self.leave_overview()
        except BaseException:
            self.stop()
            raise

    def _call(self, dest, path, iface, method, args=None, reply=None, timeout=10000):
        result = self.bus.call_sync(dest, path, iface, method, args,
                                    self.GLib.VariantType(reply) if reply else None,
                                    self.Gio.DBusCallFlags.NONE, timeout, None)
        return result.unpack() if result else None

    def _xwayland_display(self):
        """The X display the shell's Xwayland serves and its authority file,
        from its command line."""
        def find():
            self._alive()
            for pid in h.process_tree(self.shell.pid):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        args = f.read().split(b"\0")
                except OSError:
                    continue
                if args and args[0].endswith(b"Xwayland") and len(args) > 1 and args[1].startswith(b":"):
                    auth = args[args.index(b"-auth") + 1].decode() if b"-auth" in args else None
                    return args[1].decode(), auth
            return None

        return h.wait_for(find, timeout=60, interval=0.5, what="the shell's Xwayland")

    def _start_remote_desktop(self):
        rd = "org.gnome.Mutter.RemoteDesktop"
        try:
            path = self._call(rd, "/org/gnome/Mutter/RemoteDesktop", rd, "CreateSession", None, "(o)")[0]
        except self.GLib.Error as e:
            raise h.Skip(f"no pointer for the Wayland session: Mutter's RemoteDesktop answered {e.message}")
        self.remote = (rd, path, rd + ".Session")
        self._call(*self.remote, "Start")
        self.pointer = (0, 0)
        # Relative motion only (absolute motion needs a screen-cast stream):
        # first into the top left corner, where the pointer is known to be.
        self._motion(-4 * self.width, -4 * self.height)
        self.pointer = (0, 0)

    def _motion(self, dx, dy):
        self._call(*self.remote, "NotifyPointerMotionRelative", self.GLib.Variant("(dd)", (dx, dy)))

    def client_env(self):
        env = dict(os.environ, WAYLAND_DISPLAY=self.wayland_display, XDG_SESSION_TYPE="wayland")
        if self.display:
            env["DISPLAY"] = self.display
        if self.xauthority:
            env["XAUTHORITY"] = self.xauthority
        return env

    def move(self, x, y):
        self._motion(x - self.pointer[0], y - self.pointer[1])
        self.pointer = (x, y)

    def click(self, x, y, button=1):
        code = {1: 0x110, 2: 0x112, 3: 0x111}[button]  # BTN_LEFT, BTN_MIDDLE, BTN_RIGHT
        self.move(int(x), int(y))
        time.sleep(0.1)
        for state in (True, False):
            self._call(*self.remote, "NotifyPointerButton", self.GLib.Variant("(ib)", (code, state)))
            time.sleep(0.05)

    def key(self, name):
        keysyms = {"Escape": 0xff1b}
        for state in (True, False):
            self._call(*self.remote, "NotifyKeyboardKeysym", self.GLib.Variant("(ub)", (keysyms[name], state)))

    def _shot(self, path, area=None):
        sh = "org.gnome.Shell.Screenshot"
        if area:
            ok, _ = self._call(sh, "/org/gnome/Shell/Screenshot", sh, "ScreenshotArea",
                               self.GLib.Variant("(iiiibs)", (*area, False, path)), "(bs)")
        else:
            ok, _ = self._call(sh, "/org/gnome/Shell/Screenshot", sh, "Screenshot",
                               self.GLib.Variant("(bbs)", (False, False, path)), "(bs)")
        assert ok, "the shell's Screenshot failed"
        return path

    def grab(self, x, y, width, height, step=1):
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
        path = self._shot(os.path.join(self.shots, "grab.png"), (x, y, width, height))
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
        data, stride, n = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
        return [[(data[r * stride + c * n], data[r * stride + c * n + 1], data[r * stride + c * n + 2])
                 for c in range(0, pixbuf.get_width(), step)] for r in range(0, pixbuf.get_height(), step)]

    def screenshot(self, name):
        os.makedirs(h.SCREENSHOT_DIR, exist_ok=True)
        return self._shot(os.path.abspath(os.path.join(h.SCREENSHOT_DIR, name)))

    def panel(self, app):
        os.environ.update(DISPLAY=self.display, XAUTHORITY=self.xauthority)
        return X11Panel(app)

    def stop(self):
        if self.pointer is not None:
            try:
                self._call(*self.remote, "Stop")
            except Exception:
                pass
        super().stop()
        shutil.rmtree(self.shots, ignore_errors=True)


def grab_window(wid, width, height, step=1):
    """What an X window itself holds, on the display named by DISPLAY: on
    Xwayland, what the program has drawn into its window, read in
    milliseconds where the shell's Screenshot takes a tenth of a second."""
    return h.grab(0, 0, width, height, step, window=wid)
