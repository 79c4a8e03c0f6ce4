#!/usr/bin/python3
"""Menu Open -> first painted frame of the panel on headless Wayland sessions
(sway with waybar, KWin with plasmashell, weston), each as an unprivileged
user in a D-Bus session of its own (see host/tests/system/sessions_wayland.py):
for the first Open after start and for later ones. The item is activated
over D-Bus with a point on the bar, as the host does on a click (where
there is no tray, with none); frames are read from the compositor's
screenshots, which take time of their own (about 20 ms on sway, 0.1 s on
KWin, more than a second on weston, printed beside): each figure is given as
the span it lies in, from the start of the last screenshot without the
painted panel to the end of the first with it.

Run from the repository after a build, as root:
bench/startup_wayland.py [build-dir] [sway|kwin|weston ...]
(also bench/startup.py [build-dir] --wayland)"""
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
inner = "--session" in sys.argv
if not inner:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = os.path.abspath(args[0] if args and os.path.isdir(args[0]) else os.path.join(here, "..", "build"))
    os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
    os.environ.setdefault("RAMPARO_BUILD_DIR", build)
    sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
else:
    sys.path.insert(0, here)  # the copies beside this script
import harness as h  # noqa: E402
import sessions_wayland as wl  # noqa: E402

STARTS = int(os.environ.get("RAMPARO_BENCH_STARTS", "3"))
LATER = 4


def shows_active(pixels):
    """The status card's green "Active & Guarded" is on screen."""
    green = sum(1 for row in pixels for r, g, b in row if abs(r - 52) < 30 and abs(g - 211) < 30 and abs(b - 153) < 30)
    return green > 10


def item_calls():
    """The harness's item calls (menu, click_menu) on this session's bus,
    without owning the StatusNotifierWatcher name."""
    from gi.repository import Gio, GLib
    calls = h.FakeWatcher.__new__(h.FakeWatcher)
    calls.Gio, calls.GLib = Gio, GLib
    calls.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    return calls


def registered_items(calls):
    """The items the session's own watcher holds, as (bus name, path)."""
    value = calls.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                       "Get", calls.GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher",
                                                          "RegisteredStatusNotifierItems")), "(v)")
    items = []
    for entry in value.unpack()[0]:
        name, _, path = entry.partition("/")
        items.append((name, "/" + path if path else "/StatusNotifierItem"))
    return items


def measure(name):
    session = wl.SESSIONS[name](os.environ["XDG_RUNTIME_DIR"], os.environ["HOME"])
    try:
        session.start()
        watcher = None if session.TRAY else h.FakeWatcher()
        calls = watcher or item_calls()
        # Where the panel shows: the right end of the screen, or anywhere
        # where the compositor places windows itself.
        if not session.TRAY:
            region, click_at = (0, 0, wl.WIDTH, wl.HEIGHT), (0, 0)
        elif session.BAR_AT_TOP:
            region, click_at = (wl.WIDTH - 320, session.BAR, 320, 200), (wl.WIDTH - 20, session.BAR // 2)
        else:
            region = (wl.WIDTH - 320, wl.HEIGHT - 520, 320, 200)
            click_at = (wl.WIDTH - 20, wl.HEIGHT - session.BAR // 2)
        grab_cost = []
        first, again = [], []  # (after at least, at most) in seconds
        for _ in range(STARTS):
            app = session.spawn("ramparo", [os.environ["RAMPARO_APP"]])
            try:
                def item():
                    try:
                        items = watcher.items if watcher else registered_items(calls)
                    except calls.GLib.GError:  # the bar's watcher is not up yet
                        return []
                    return [i for i in items if f"-{app.pid}-" in i[0] or not i[0].startswith("org.kde")]

                found = h.wait_for(item, timeout=60, interval=0.3, what="the menu-bar item")[-1]
                time.sleep(6)  # the page has long loaded and run, past where a first show came up empty

                def painted():
                    t = time.monotonic()
                    shown = shows_active(session.grab(*region, step=2))
                    grab_cost.append(time.monotonic() - t)
                    return shown

                def toggle():
                    calls.call(found[0], found[1], "org.kde.StatusNotifierItem", "Activate",
                               calls.GLib.Variant("(ii)", click_at))

                def open_to_paint():
                    t0 = time.monotonic()
                    toggle()
                    last_without = t0
                    while time.monotonic() - t0 < 30:
                        started = time.monotonic()
                        if painted():
                            return max(0.0, last_without - t0), time.monotonic() - t0
                        last_without = started
                    raise AssertionError("the panel was not painted within 30 s")

                for n in range(1 + LATER):
                    (first if n == 0 else again).append(open_to_paint())
                    toggle()
                    h.wait_for(lambda: not painted(), timeout=15, interval=0.05, what="Open to hide")
                    time.sleep(0.5)
            finally:
                app.terminate()
                app.wait()

        def line(what, spans):
            low = statistics.median(s[0] for s in spans)
            high = statistics.median(s[1] for s in spans)
            worst = max(s[1] for s in spans)
            return (f"{name}: menu Open -> first painted frame, {what}: median between {low:.3f} and {high:.3f} s "
                    f"(at most {worst:.3f}; {len(spans)})")

        print(line("first Open", first))
        print(line("later Opens", again))
        print(f"{name}: one screenshot of the panel's area: median {statistics.median(grab_cost) * 1000:.0f} ms")
    finally:
        session.stop()


if inner:
    measure(sys.argv[sys.argv.index("--session") + 1])
    sys.exit(0)

root = h.enter_sandbox()
with open(h.paths(root)["status"], "w") as f:
    f.write('{"active":true,"domainCount":1,"lastUpdated":"2026-12-13T10:00:00Z"}')
wanted = [a for a in sys.argv[1:] if a in wl.SESSIONS] or list(wl.SESSIONS)
for name in wanted:
    why = wl.available(name)
    if why:
        print(f"{name}: skipped, {why}")
        continue
    if wl.run_as_user(name, root, os.path.abspath(__file__), ["--session", name]) != 0:
        print(f"{name}: failed")
