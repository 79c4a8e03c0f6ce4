#!/usr/bin/python3
"""Screenshots of the real panel window under Xvfb (with a compositing
manager, as on a desktop), taken from two builds in the same states and
compared pixel by pixel: a change in how the panel is drawn must leave each
frame the same picture.

Each build's test executable (ramparo-automation) is driven with
WebKitWebDriver; the panel is shown through the menu-bar item's menu. Every
animation of the page is paused at the same time of its cycle before a
shot, so that the pulsing status dot is compared at the same phase. States:
the top of the panel with a few domains; the Block Manager and Network
Activity folds open; the lower area scrolled to its end; each at several
phases of the pulse; and the status inactive (nothing animates).

Run from the repository after building both:
  bench/look_compare.py build-dir --baseline=other-build-dir [--fuzz=2%]
Shots go to build-dir/screenshots/look-{this,baseline}-*.png, differences to
look-diff-*.png. Prints, for each state, the pixels that differ beyond the
fuzz (ImageMagick's AE), the pixels that differ at all, and the largest
difference of one channel."""
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
source_dir = os.path.join(here, "..")
opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
args = [a for a in sys.argv[1:] if not a.startswith("--")]
build = os.path.abspath(args[0] if args else os.path.join(here, "..", "build"))
if "baseline" not in opts:
    sys.exit("usage: bench/look_compare.py build-dir --baseline=other-build-dir")
baseline = os.path.abspath(opts["baseline"])
fuzz = opts.get("fuzz", "2%")
os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
os.environ.setdefault("RAMPARO_BUILD_DIR", build)
sys.path.insert(0, os.path.join(source_dir, "host", "tests", "system"))
import harness as h  # noqa: E402

PAGE = "ramparo://localhost/index.html"
PHASES_MS = (0, 250, 500, 1000, 1500)  # of the 2 s pulse: full, falling, mid, faintest, rising

root = h.enter_sandbox()
p = h.paths(root)
x = h.Xvfb()
watcher = h.FakeWatcher()
env = dict(os.environ, PATH=os.path.join(source_dir, "tools", "fake-tools") + ":" + os.environ["PATH"])


def write_status(active):
    with open(p["status"], "w") as f:
        f.write('{"active":%s,"domainCount":40,"lastUpdated":"2026-12-13T10:00:00Z"}'
                % ("true" if active else "false"))


def shoot(label, bin_dir):
    """Takes every state's shots with one build; returns {state: path}."""
    write_status(True)
    with open(p["blocklist"], "w") as f:
        f.write("".join(f"site-{i}.example.org\n" for i in range(40)))
    with open(p["imported"], "w") as f:
        f.write("".join(f"imported-{i}.example.net\n" for i in range(12)))
    watcher.items.clear()
    wd = h.WebDriver(binary=os.path.join(bin_dir, "ramparo-automation"), env=env)
    shots = {}
    try:
        wd.set_timeouts(60000)
        item = h.wait_for(lambda: watcher.items, timeout=60, what="the menu-bar item")[0]
        wid = watcher.open_panel(item)

        def load():
            wd.get(PAGE)
            h.wait_for(lambda: wd.execute("return document.querySelectorAll('.domain-list span').length") > 5,
                       timeout=30, what="the domain list")

        def state(name, phases=PHASES_MS):
            for ms in phases:
                # Transitions (colour fades) run to their end; the pulse
                # stops at the given time of its cycle.
                # A build whose window draws the dot holds it still on an event.
                wd.execute("""
                    document.getAnimations().forEach(a => {
                      if (a instanceof CSSTransition) { a.finish(); return; }
                      a.pause();
                      a.currentTime = arguments[0];
                    });
                    dispatchEvent(new CustomEvent("ramparo-pause-pulse", {detail: arguments[0]}));""", ms)
                key = f"{name}-{ms}ms" if len(phases) > 1 else name
                shots[key] = still_shot(f"look-{label}-{key}.png", wid)

        load()
        state("top")
        wd.execute("""document.querySelectorAll('.fold-header').forEach(b => b.click());""")
        h.wait_for(lambda: wd.execute("return document.querySelectorAll('.section__header').length") > 0,
                   what="the Block Manager's sections")
        time.sleep(1)
        state("folds-open", (0, 1000))
        wd.execute("""document.querySelectorAll('.section__header').forEach(b => b.click());""")
        time.sleep(1)
        state("sections-open", (0, 1000))
        for where in ("middle", "end"):
            wd.execute("""const a = document.querySelector('.lower-area');
                a.scrollTop = arguments[0] === 'end' ? a.scrollHeight : a.scrollHeight / 3;""", where)
            time.sleep(1)
            state(f"scrolled-{where}", (0, 1000))
        wd.execute("document.querySelectorAll('.section__content').forEach(c => { c.scrollTop = 37; });")
        time.sleep(1)
        state("sections-scrolled", (0, 1000))
        write_status(False)
        load()
        time.sleep(1)
        state("inactive", (0,))
    finally:
        wd.quit()
    return shots


def still_shot(name, wid):
    """A shot of the window once it has stopped changing: the same picture
    twice in a row, 0.4 s apart (the engine has drawn the paused state, and
    an overlay scrollbar shown by a scroll has faded)."""
    path = x.screenshot(name, wid)
    last, deadline = rgb(path), time.monotonic() + 10
    while time.monotonic() < deadline:
        time.sleep(0.4)
        path = x.screenshot(name, wid)
        now = rgb(path)
        if now == last:
            break
        last = now
    return path


def in_dot(col, row):
    """Within the status dot's box (8 px at 17, 23 of the window, and a
    pixel around it)."""
    return 16 <= col <= 26 and 22 <= row <= 32


def rgb(path):
    return subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout


try:
    mine = shoot("this", os.path.join(build, "bin"))
    theirs = shoot("baseline", os.path.join(baseline, "bin"))
finally:
    x.stop()

print(f"\n{'state':<26}{'differ > ' + fuzz:>14}{'differ at all':>15}{'max channel':>13}{'dot: max':>11}")
worst = 0
for key in mine:
    a, b = rgb(mine[key]), rgb(theirs[key])
    if len(a) != len(b):
        print(f"{key:<26} sizes differ")
        worst = max(worst, 10**9)
        continue
    diff = os.path.join(h.SCREENSHOT_DIR, f"look-diff-{key}.png")
    out = subprocess.run(["compare", "-metric", "AE", "-fuzz", fuzz, mine[key], theirs[key], diff],
                         capture_output=True, text=True)
    ae = int(float(out.stderr.split()[0]))
    any_px = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])
    max_ch = max((abs(u - v) for u, v in zip(a, b)), default=0)
    dot = [i * 3 for i in range(len(a) // 3) if in_dot(i % 320, i // 320)]
    dot_ch = max(max(abs(a[i + c] - b[i + c]) for c in range(3)) for i in dot)
    worst = max(worst, ae)
    print(f"{key:<26}{ae:>14}{any_px:>15}{max_ch:>13}{dot_ch:>11}")
print(f"\nlargest count of pixels differing beyond {fuzz}: {worst} (of {320 * 520} per shot)")
