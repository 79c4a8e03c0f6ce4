#!/usr/bin/python3
"""Start-up and bridge figures of the real application under Xvfb:
time from process start to the first bridge call answered, mean round trip
of 2,000 sequential get_screen_size calls from the page, resident (RSS)
and proportional (PSS) memory of the host and of the engine's processes, and
the time from the menu's Open to the first painted frame of the panel, for
the first Open after start and for later ones.

Start-up time and memory are set beside the engine's floor, a minimal
window of the same engine (bench/engine_floor.cpp), measured in turn with it;
and, for reference, beside that floor with its renderer readied once its
page has loaded (engine-floor --ready), as Ramparo readies its own.

Run from the repository after a build: bench/startup.py [build-dir]
(--open runs only the Open figure, --start only the start-up and memory
figures; RAMPARO_BENCH_STARTS sets the number of starts, 5 by default;
--wayland the Open figure on Wayland sessions, bench/startup_wayland.py)"""
import os
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
if "--wayland" in sys.argv:
    script = os.path.join(here, "startup_wayland.py")
    os.execv(sys.executable, [sys.executable, script] + [a for a in sys.argv[1:] if a != "--wayland"])
args = [a for a in sys.argv[1:] if not a.startswith("--")]
only_open = "--open" in sys.argv
build = os.path.abspath(args[0] if args else os.path.join(here, "..", "build"))
os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
os.environ.setdefault("RAMPARO_BUILD_DIR", build)
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import harness as h  # noqa: E402

root = h.enter_sandbox()
p = h.paths(root)
x = h.Xvfb()
watcher = h.FakeWatcher()



def shows_active(pixels):
    """The panel's current state is on screen: the status card's green
    "Active & Guarded" (a stale or empty frame shows none of it)."""
    green = sum(1 for row in pixels for r, g, b in row if abs(r - 52) < 30 and abs(g - 211) < 30 and abs(b - 153) < 30)
    return green > 30


def open_to_paint(starts=int(os.environ.get("RAMPARO_BENCH_STARTS", "5")), later=4):
    """Menu Open -> first frame of the panel window showing the page's
    current state, polled from the screen; for the first Open after start
    and for later ones."""
    first, again = [], []
    for _ in range(starts):
        with open(p["status"], "w") as f:
            f.write('{"active":true,"domainCount":1,"lastUpdated":"2026-12-13T10:00:00Z"}')
        app = subprocess.Popen([os.path.join(h.BIN_DIR, "ramparo")], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            item = h.wait_for(lambda: [i for i in watcher.items if f"-{app.pid}-" in i[0]],
                              what="the menu-bar item")[-1]
            menu_path, entries = watcher.menu(item)
            open_id = dict((label, i) for i, label in entries)["Open"]
            wid = h.wait_for(h.panel_window, what="the panel window")
            time.sleep(3)  # the page has long loaded and run
            for n in range(1 + later):
                t0 = time.monotonic()
                watcher.click_menu(item, menu_path, open_id)
                h.wait_for(lambda: h.map_state(wid) == "IsViewable", timeout=30, interval=0.005, what="Open")
                wx, wy = h.window_origin(wid)
                h.wait_for(lambda: shows_active(h.grab(wx, wy, 320, 200, step=2)), timeout=30,
                           interval=0.0, what="a painted panel")
                (first if n == 0 else again).append(time.monotonic() - t0)
                watcher.click_menu(item, menu_path, open_id)
                h.wait_for(lambda: h.map_state(wid) == "IsUnMapped", what="Open to hide")
                time.sleep(0.5)
        finally:
            app.terminate()
            app.wait()
            if os.path.exists(p["status"]):
                os.unlink(p["status"])
    first.sort()
    again.sort()
    print(f"menu Open -> first painted frame, first Open: median {first[len(first) // 2]:.3f} s "
          f"(min {first[0]:.3f}, max {first[-1]:.3f}, {len(first)} starts)")
    print(f"menu Open -> first painted frame, later Opens: median {again[len(again) // 2]:.3f} s "
          f"(min {again[0]:.3f}, max {again[-1]:.3f}, {len(again)} Opens)")


if only_open:
    try:
        open_to_paint()
    finally:
        x.stop()
    sys.exit(0)

# 1. Process start to the first answer, and memory after start, of Ramparo
#    and of the engine's floor (bin/engine-floor: the same engine in a
#    minimal window, transparent, undecorated, hidden at start, with a
#    static page), started in turn so that both see the same load. Ramparo's
#    page reads the status file as one of its first calls; the floor's page
#    sends one message, on which its host opens a file; either opening is
#    seen through inotify. Memory is the PSS summed over the process tree,
#    2 s after that first answer.
#    Beside them, for reference, the floor with its renderer readied once
#    the page has loaded, as Ramparo readies it for a fast first Open.
floor_file = os.path.join(root, "tmp", "floor-answered")
ready_file = os.path.join(root, "tmp", "ready-floor-answered")
for path in (floor_file, ready_file):
    with open(path, "w"):
        pass
programs = [("ramparo", [os.path.join(h.BIN_DIR, "ramparo")], p["status"]),
            ("engine floor", [os.path.join(h.BIN_DIR, "engine-floor"), floor_file], floor_file),
            ("floor, ready", [os.path.join(h.BIN_DIR, "engine-floor"), "--ready", ready_file], ready_file)]
runs = int(os.environ.get("RAMPARO_BENCH_STARTS", "5"))
starts = {name: [] for name, _, _ in programs}
pss = {name: [] for name, _, _ in programs}
tables = {}
with open(p["status"], "w") as f:
    f.write('{"active":true,"domainCount":1,"lastUpdated":"2026-12-13T10:00:00Z"}')
for n in range(runs):
    for name, command, answer_file in programs[n % len(programs):] + programs[:n % len(programs)]:
        opened = {}

        def watch(path=answer_file):
            if h.wait_for_open(path, 60):
                opened["at"] = time.monotonic()

        watcher_thread = threading.Thread(target=watch, daemon=True)
        watcher_thread.start()
        time.sleep(0.2)  # the watch is in place
        t0 = time.monotonic()
        app = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        watcher_thread.join(65)
        if "at" not in opened:
            sys.exit(f"{name} never answered")
        starts[name].append(opened["at"] - t0)
        time.sleep(2)
        rows = []
        for pid in h.process_tree(app.pid):
            try:
                rows.append(h.memory_kb(pid))
            except OSError:
                continue
        pss[name].append(sum(row[2] for row in rows))
        tables[name] = rows
        app.terminate()
        app.wait()


def median(values):
    return sorted(values)[len(values) // 2]


for name, _, _ in programs:
    print(f"memory after start of {name}, last run (kB):")
    print(f"  {'process':<22}{'RSS':>10}{'PSS':>10}{'heap RSS':>10}")
    for pname, rss, one_pss, heap in tables[name]:
        print(f"  {pname:<22}{rss:>10}{one_pss:>10}{heap:>10}")
    print(f"  {'total':<22}{sum(r[1] for r in tables[name]):>10}{sum(r[2] for r in tables[name]):>10}")
print(f"\n{'':<14}{'start -> first answer':>32}{'PSS after start':>30}")
for name, _, _ in programs:
    s_, m_ = sorted(starts[name]), sorted(pss[name])
    print(f"{name:<14}{median(s_):>13.3f} s ({s_[0]:.3f}-{s_[-1]:.3f}){median(m_) / 1024:>15.1f} MB "
          f"({m_[0] / 1024:.0f}-{m_[-1] / 1024:.0f})")
for floor in ("engine floor", "floor, ready"):
    print(f"{'ratio to ' + floor:<26}{median(starts['ramparo']) / median(starts[floor]):>3.2f} x"
          f"{median(pss['ramparo']) / median(pss[floor]):>26.2f} x   (medians of {runs} runs each)")
if "--start" in sys.argv:
    x.stop()
    sys.exit(0)

# 2. Round trips from the page, through WebDriver on the test build.
with open(p["status"], "w") as f:
    f.write('{"active":true,"domainCount":1,"lastUpdated":"2026-12-13T10:00:00Z"}')
wd = h.WebDriver()
try:
    wd.set_timeouts(120000)
    mean_ms = wd.execute_async("""
        const done = arguments[arguments.length - 1];
        const bridge = window.webkit.messageHandlers.ramparo;
        (async () => {
          const t0 = performance.now();
          for (let i = 0; i < 2000; i++) await bridge.postMessage({command: "get_screen_size", args: {}});
          done((performance.now() - t0) / 2000);
        })();""")
    print(f"get_screen_size round trip from the page: mean {mean_ms:.3f} ms over 2,000 calls")
finally:
    wd.quit()

# 3. Menu Open -> first painted frame.
try:
    open_to_paint()
finally:
    x.stop()
