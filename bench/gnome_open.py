#!/usr/bin/python3
"""Left click on the shield -> the first frame showing the panel's current
state, in headless GNOME sessions with the AppIndicator extension (the
sessions of the system tests, host/tests/system/sessions_gnome.py): GNOME on
X11 and GNOME on Wayland, for the first show after start and for later ones.

On X11 the screen is polled with XGetImage (a few milliseconds a poll). On
Wayland it is read with the shell's Screenshot call, which itself takes a
tenth of a second or more here, so that figure is an upper bound, coarse by
the time of one screenshot (printed beside it); beside it, the time until the
panel's own window (on Xwayland) holds the drawn state, read with XGetImage.

Run from the repository after a build, as root (the sessions need a mount
namespace): bench/gnome_open.py [build-dir]; RAMPARO_BENCH_STARTS (3) starts
of the program per session, GNOME_SESSIONS="gnome-x11 gnome-wayland"."""
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
build = os.path.abspath(args[0] if args else os.path.join(here, "..", "build"))
os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
os.environ.setdefault("RAMPARO_BUILD_DIR", build)
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import harness as h  # noqa: E402
import sessions_gnome as g  # noqa: E402

KINDS = {"gnome-x11": g.GnomeX11, "gnome-wayland": g.GnomeWayland}
PANEL_W, PANEL_H = 320, 520


def shows_active(pixels):
    """The status card's green "Active & Guarded": the page's current state
    is on screen (a stale or empty frame shows none of it). `pixels` are
    every third pixel of every third row."""
    return sum(1 for row in pixels for r, gr, b in row if abs(r - 52) < 30 and abs(gr - 211) < 30 and abs(b - 153) < 30) > 3


def find_shield(session):
    pixels = session.top_bar()
    hits = [(c, r) for r, row in enumerate(pixels) for c, px in enumerate(row) if h.is_shield(px)]
    if len(hits) < 40:
        return None
    xs, ys = [c for c, _ in hits], [r for _, r in hits]
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def measure(kind, status_path, starts, later=3):
    session = kind()
    first, again, polls = [], [], []
    # On Wayland the window's own pixels (on Xwayland) are read too: in
    # milliseconds, where the screen takes a screenshot's time.
    window_too = kind is g.GnomeWayland
    first_drawn, again_drawn = [], []
    try:
        session.cover_window()
        for _ in range(starts):
            with open(status_path, "w") as f:
                f.write('{"active":true,"domainCount":1,"lastUpdated":"2026-12-13T10:00:00Z"}')
            app = session.start([os.path.join(h.BIN_DIR, "ramparo")])
            try:
                h.wait_for(lambda: find_shield(session), timeout=60, interval=0.3, what="the shield")
                time.sleep(1)
                at = h.wait_for(lambda: find_shield(session), timeout=30, what="the shield")
                panel = session.panel(app)
                time.sleep(5)  # the page has long loaded and run
                for n in range(1 + later):
                    session.click(*at)
                    t0 = time.monotonic()
                    h.wait_for(panel.shown, timeout=30, interval=0.005, what="the panel")
                    px, py = panel.origin()

                    def painted():
                        t = time.monotonic()
                        ok = shows_active(session.grab(px, py, PANEL_W, PANEL_H // 3, step=3))
                        polls.append(time.monotonic() - t)
                        return ok

                    def drawn():
                        return shows_active(g.grab_window(panel.wid, PANEL_W, PANEL_H // 3, step=3))

                    if window_too:
                        h.wait_for(drawn, timeout=30, interval=0.0, what="a drawn panel window")
                        (first_drawn if n == 0 else again_drawn).append(time.monotonic() - t0)
                    h.wait_for(painted, timeout=30, interval=0.0, what="a painted panel")
                    (first if n == 0 else again).append(time.monotonic() - t0)
                    session.click(*at)
                    h.wait_for(lambda: not panel.shown(), timeout=30, what="the panel to hide")
                    time.sleep(0.5)
            finally:
                g.stop_process(app)
            h.wait_for(lambda: not find_shield(session), timeout=30, what="the shield to go with the program")
    finally:
        session.stop()
    first.sort()
    again.sort()
    polls.sort()
    print(f"{session.name}: left click -> first painted frame, first show: median {first[len(first) // 2]:.3f} s "
          f"(min {first[0]:.3f}, max {first[-1]:.3f}, {len(first)} starts); later shows: median "
          f"{again[len(again) // 2]:.3f} s ({len(again)}); one poll of the screen: median {polls[len(polls) // 2]:.3f} s",
          flush=True)
    if window_too:
        first_drawn.sort()
        again_drawn.sort()
        print(f"{session.name}: left click -> the panel's window holds the panel's state (Xwayland), first show: "
              f"median {first_drawn[len(first_drawn) // 2]:.3f} s (min {first_drawn[0]:.3f}, max {first_drawn[-1]:.3f}); "
              f"later shows: median {again_drawn[len(again_drawn) // 2]:.3f} s", flush=True)


root = h.enter_sandbox()
if len(sys.argv) > 2 and sys.argv[1] == "--session":
    measure(KINDS[sys.argv[2]], h.paths(root)["status"], int(os.environ.get("RAMPARO_BENCH_STARTS", "3")))
    sys.exit(0)

for name in os.environ.get("GNOME_SESSIONS", " ".join(KINDS)).split():
    home = os.path.join(root, "home-" + name)
    runtime = os.path.join(root, "runtime-" + name)
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=runtime)
    if subprocess.call(["dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(sys.argv[0]), "--session", name],
                       env=env) != 0:
        print(f"{name}: failed (above)", flush=True)
