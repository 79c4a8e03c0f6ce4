#!/usr/bin/python3
"""CPU of the idle application under Xvfb (software rendering, no GPU), for
the whole process tree: the host and the engine's web and network processes
(and whatever short-lived children they reaped meanwhile). Three states:
the panel open with the daemon's status active (the status dot pulses), open
with the status inactive (nothing moves), and hidden after having been open.

Each run starts the program afresh, opens the panel through the menu-bar
item's menu, waits for the page to settle, then counts utime+stime of every
process of the tree from /proc over a window. With a second build directory
the two builds are measured in turn, run by run, so that both see the same
load of the (shared, noisy) machine. Figures are % of one core: median and
the spread (min-max) of the runs.

Run from the repository after a build:
  bench/idle_cpu.py [build-dir] [--baseline=other-build-dir[,more...]] [--runs=5] [--window=10]
(a build directory is one that holds bin/ramparo)"""
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
args = [a for a in sys.argv[1:] if not a.startswith("--")]
build = os.path.abspath(args[0] if args else os.path.join(here, "..", "build"))
baselines = [os.path.abspath(d) for d in opts["baseline"].split(",")] if "baseline" in opts else []
runs = int(opts.get("runs", "5"))
window = float(opts.get("window", "10"))
settle = float(opts.get("settle", "3"))
os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
os.environ.setdefault("RAMPARO_BUILD_DIR", build)
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import harness as h  # noqa: E402

root = h.enter_sandbox()
p = h.paths(root)
x = h.Xvfb()
watcher = h.FakeWatcher()
TICK = os.sysconf("SC_CLK_TCK")


def tree_ticks(pid):
    """utime+stime+cutime+cstime summed over the process tree of `pid`, by
    process: {pid: ticks}."""
    out = {}
    for q in h.process_tree(pid):
        try:
            with open(f"/proc/{q}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # after the name: state ppid ... utime(12) stime(13) cutime(14) cstime(15), 0-based from state
        out[q] = sum(int(v) for v in fields[11:15])
    return out


def cpu_percent(pid, seconds):
    """% of one core used by the tree of `pid` over `seconds`; a process that
    started meanwhile counts from zero, one that ended counts until its last
    reading (its parent's cutime takes the rest when it is reaped)."""
    before = tree_ticks(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = tree_ticks(pid)
    elapsed = time.monotonic() - t0
    used = sum(ticks - before.get(q, 0) for q, ticks in after.items())
    return 100.0 * used / TICK / elapsed


def write_status(active):
    with open(p["status"], "w") as f:
        f.write('{"active":%s,"domainCount":3,"lastUpdated":"2026-12-13T10:00:00Z"}' % ("true" if active else "false"))


def one_run(bin_dir, active):
    """Figures of one start: {state: %}. With an active status, open and then
    hidden; with an inactive one, open."""
    write_status(active)
    with open(p["blocklist"], "w") as f:
        f.write("ads.example.net\ntracker.test\ncdn.example.org\n")
    app = subprocess.Popen([os.path.join(bin_dir, "ramparo")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    figures = {}
    try:
        item = h.wait_for(lambda: [i for i in watcher.items if f"-{app.pid}-" in i[0]], timeout=60,
                          what="the menu-bar item")[-1]
        menu_path, entries = watcher.menu(item)
        open_id = dict((label, i) for i, label in entries)["Open"]
        wid = h.wait_for(h.panel_window, timeout=60, what="the panel window")
        time.sleep(2)  # the page has loaded
        watcher.click_menu(item, menu_path, open_id)
        h.wait_for(lambda: h.map_state(wid) == "IsViewable", timeout=30, what="the panel to show")
        time.sleep(settle)
        figures["open, active" if active else "open, inactive"] = cpu_percent(app.pid, window)
        if active:
            watcher.click_menu(item, menu_path, open_id)
            h.wait_for(lambda: h.map_state(wid) == "IsUnMapped", timeout=30, what="the panel to hide")
            time.sleep(settle)
            figures["hidden"] = cpu_percent(app.pid, window)
    finally:
        app.terminate()
        app.wait()
    return figures


def summary(values):
    values = sorted(values)
    return f"{values[len(values) // 2]:6.1f} % ({values[0]:.1f}-{values[-1]:.1f})"


builds = [("this build", os.path.join(build, "bin"))]
builds += [(os.path.basename(d), os.path.join(d, "bin")) for d in baselines]
results = {name: {} for name, _ in builds}
try:
    for n in range(runs):
        for active in (True, False):
            for name, bin_dir in builds[n % len(builds):] + builds[:n % len(builds)]:
                for state, value in one_run(bin_dir, active).items():
                    results[name].setdefault(state, []).append(value)
                    h.log(f"run {n + 1}: {name:<12} {state:<15} {value:6.1f} %")
finally:
    x.stop()

print(f"\nCPU of the whole process tree, % of one core over {window:g} s; median (min-max) of {runs} runs")
print(f"  {'state':<16}" + "".join(f"{name:>28}" for name, _ in builds))
for state in ("open, active", "open, inactive", "hidden"):
    print(f"  {state:<16}" + "".join(f"{summary(results[name][state]):>28}" for name, _ in builds))
