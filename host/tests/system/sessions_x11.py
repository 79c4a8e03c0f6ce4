"""Real X11 desktops for the whole-program tests: Xvfb, a window manager
with its compositor, and the desktop's own panel with its tray, each
started as a user's session would. A Desktop is used inside its own D-Bus
session (the panels' services read their settings from its HOME)."""
import os
import shutil
import subprocess
import sys
import time

import harness as h

WIDTH, HEIGHT = 1024, 768

LXQT_PANEL = """[General]
panels=panel1

[panel1]
plugins=statusnotifier
position=Bottom
panelSize=32
iconSize=22
alignment=1
width=100
width-percent=true

[statusnotifier]
type=statusnotifier
"""

XFCE_PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=10;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""

XFWM4 = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfwm4" version="1.0">
  <property name="general" type="empty">
    <property name="use_compositing" type="bool" value="true"/>
  </property>
</channel>
"""

# Each desktop: its programs in start order (window manager and compositor
# first), the settings files its HOME needs, extra environment, and the
# height of its bar at the bottom of the screen, where the tray is.
DESKTOPS = {
    "lxqt": {
        "title": "LXQt: openbox + picom + lxqt-panel",
        "commands": [["openbox"], ["picom", "--backend", "xrender"], ["lxqt-panel"]],
        "files": {".config/lxqt/panel.conf": LXQT_PANEL},
        "env": {"XDG_CONFIG_DIRS": "/etc/xdg:/usr/share"},
        "bar": 32,
    },
    "xfce": {
        "title": "Xfce: xfwm4 (compositor on) + xfce4-panel",
        "commands": [["xfwm4", "--compositor=on"], ["xfce4-panel", "--disable-wm-check"]],
        "files": {".config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml": XFCE_PANEL,
                  ".config/xfce4/xfconf/xfce-perchannel-xml/xfwm4.xml": XFWM4},
        "env": {},
        "bar": 32,
    },
    "kde": {
        "title": "KDE Plasma: kwin_x11 + plasmashell",
        "commands": [["kwin_x11", "--replace"], ["kded5"], ["plasmashell"]],
        "files": {},
        "env": {"QT_QPA_PLATFORM": "xcb", "KDE_FULL_SESSION": "true", "XDG_CURRENT_DESKTOP": "KDE",
                "KDE_SESSION_VERSION": "5", "QT_QUICK_BACKEND": "software"},
        "bar": 44,
    },
}


def prepare_home(name, home):
    """Writes the desktop's settings under `home`; the environment to run it in."""
    desktop = DESKTOPS[name]
    for rel, text in desktop["files"].items():
        path = os.path.join(home, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), **desktop["env"])


def missing_programs(name):
    return [c[0] for c in DESKTOPS[name]["commands"] if not shutil.which(c[0])]


class Desktop:
    """Xvfb with the desktop's window manager, compositor and panel."""

    def __init__(self, name):
        self.name = name
        self.spec = DESKTOPS[name]
        self.bar = self.spec["bar"]
        self.x = h.Xvfb(WIDTH, HEIGHT)
        if self.x.compositor:  # the desktop brings its own
            self.x.compositor.terminate()
            self.x.compositor.wait()
            self.x.compositor = None
        self.procs = []
        try:
            # Services the bus starts on demand are the desktop's X clients
            # too: without the display, Plasma's activity manager never
            # starts and plasmashell loads no shell (the screen stays black).
            subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus",
                            "-o", "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.UpdateActivationEnvironment",
                            f"{{'DISPLAY': '{self.x.display}'}}"], check=True, stdout=subprocess.DEVNULL)
            for command in self.spec["commands"]:
                self.procs.append(subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
                time.sleep(1)
                if command[0] == "kded5":
                    # Plasma's tray host needs the watcher kded5 holds.
                    h.wait_for(lambda: subprocess.run(
                        ["dbus-send", "--session", "--print-reply", "--dest=org.kde.kded5", "/kded",
                         "org.kde.kded5.loadModule", "string:statusnotifierwatcher"],
                        capture_output=True).returncode == 0, timeout=30, interval=0.5,
                        what="kded5 to load its tray watcher")
            h.wait_for(self._bar_drawn, timeout=60, interval=0.5, what=f"{self.spec['title']}: the bar")
            time.sleep(2)  # the bar finishes drawing
        except BaseException:
            self.stop()
            raise

    def _bar_drawn(self):
        """Something other than the desktop's background at the bottom."""
        background = h.grab(WIDTH // 2, HEIGHT // 2, 1, 1)[0][0]
        bar = h.grab(0, HEIGHT - self.bar, WIDTH, self.bar, step=8)
        return any(px != background for row in bar for px in row)

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.x.stop()


BENEATH = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
w = Gtk.Window(title="beneath")
w.set_default_size(int(sys.argv[1]), int(sys.argv[2]))
w.move(0, 0)
css = Gtk.CssProvider()
css.load_from_data(b"window { background: #c03080; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, 600)
w.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
def pressed(_, event):
    print(f"click {int(event.x_root)} {int(event.y_root)}", flush=True)
w.connect("button-press-event", pressed)
w.connect("destroy", Gtk.main_quit)
w.show_all()
print("ready", flush=True)
Gtk.main()
"""
BENEATH_COLOUR = (0xC0, 0x30, 0x80)


class Beneath:
    """A plain window of one colour, under where the panel shows; it records
    the clicks it receives."""

    def __init__(self, width, height):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", BENEATH, str(width), str(height)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=dict(os.environ, NO_AT_BRIDGE="1"))
        assert self.proc.stdout.readline().strip() == "ready"
        self.clicks = []
        os.set_blocking(self.proc.stdout.fileno(), False)

    def read_clicks(self):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                return self.clicks
            self.clicks.append(tuple(int(v) for v in line.split()[1:]))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
