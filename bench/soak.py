#!/usr/bin/python3
"""Memory over a long run: the real window under Xvfb (automation build),
opened through the menu-bar item's menu, with its network view open on many
connections (a fake lsof listing CONNECTIONS established connections, a fake
host answering each reverse lookup) and the daemon's log growing, as a user
who leaves the panel open would have it. The page polls the connections, the
leak scan and the log on its own timers; nothing else is done.

Every few seconds the unique set size (USS: the memory no other process
shares, Private_Clean + Private_Dirty) of each process of the program's tree
is read: the host, its web process and its network process. (The
proportional set size moves when other programs of the same libraries start
or end, as other WebKit programs on a shared machine do.)
A process's memory swings by tens of MB between garbage collections, so each
SAMPLE seconds (a minute) keeps its lowest reading, the floor that a leak
raises. At the end, each process's growth per hour is a least-squares line
through those floors after the first WARMUP minutes (caches filling and the
first loads are not growth).

  bench/soak.py [build-dir [baseline-build-dir]]
  MINUTES (default 60), SAMPLE (seconds, default 60), WARMUP (minutes,
  default 5), CONNECTIONS (default 500)

With a baseline build, the two run one after the other, each for MINUTES.
Run by hand: it takes an hour a build by default."""
import os
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
baseline = sys.argv[2] if len(sys.argv) > 2 else None
os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
os.environ.setdefault("RAMPARO_BUILD_DIR", build)
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import harness as h  # noqa: E402

MINUTES = float(os.environ.get("MINUTES", "60"))
SAMPLE = float(os.environ.get("SAMPLE", "60"))
WARMUP = float(os.environ.get("WARMUP", "5"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "500"))

root = h.enter_sandbox()
p = h.paths(root)


def write_fake_tools(directory):
    """lsof with CONNECTIONS connections to as many addresses, and host
    answering every tenth address with a listed name (a leak)."""
    rows = []
    for i in range(CONNECTIONS):
        a, b = divmod(i, 250)
        rows.append(f"app{i % 7:<6} {4000 + i % 50:>5} alice   {10 + i}u  IPv4 0x{i:016x}      0t0  TCP "
                    f"192.168.1.20:{40000 + i}->203.0.{a}.{b + 1}:443 (ESTABLISHED)")
    with open(os.path.join(directory, "lsof"), "w") as f:
        f.write("#!/bin/sh\ncat <<'LIST'\nCOMMAND     PID  USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME\n"
                + "\n".join(rows) + "\nLIST\n")
    with open(os.path.join(directory, "host"), "w") as f:
        f.write('#!/bin/sh\nlast=${1##*.}\ncase "$last" in\n'
                '  *0) echo "x.in-addr.arpa domain name pointer leak$last.ads.example.net." ;;\n'
                '  *) echo "Host $1 not found: 3(NXDOMAIN)"; exit 1 ;;\nesac\n')
    for name in ("lsof", "host"):
        os.chmod(os.path.join(directory, name), 0o755)


def fit_per_hour(samples):
    """Growth in MB per hour of a least-squares line through (seconds, kB)."""
    if len(samples) < 3:
        return float("nan")
    xs = [t for t, _ in samples]
    ys = [kb for _, kb in samples]
    slope, _ = statistics.linear_regression(xs, ys)
    return slope * 3600 / 1024


def uss_kb(pid):
    """(name, unique set size in kB) of one process."""
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    uss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                uss += int(line.split()[1])
    return name, uss


def kind(name):
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    if name.startswith("ramparo"):
        return "host"
    return None


def soak(build_dir, label):
    bin_dir = os.path.join(build_dir, "bin")
    tools = tempfile.mkdtemp(prefix="soak-tools-", dir=root)
    write_fake_tools(tools)
    env = dict(os.environ, PATH=tools + ":" + os.environ["PATH"])
    wd = h.WebDriver(binary=os.path.join(bin_dir, "ramparo-automation"), env=env)
    try:
        item = h.wait_for(lambda: len(watcher.items) > len(seen_items) and watcher.items[-1],
                          what="the menu-bar item")
        seen_items.append(item)
        wid = watcher.open_panel(item)
        # A real pointer click on the network view's header, brought into view
        # and left to settle there first.
        where = """
            const e = document.querySelector(".network-panel .fold-header");
            e.scrollIntoView({block: "nearest", behavior: "instant"});
            const r = e.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2, window.devicePixelRatio];"""
        last = [None]

        def still():
            now = wd.execute(where)
            time.sleep(0.2)
            same, last[0] = now == last[0], now
            return same

        h.wait_for(still, what="the network view's header to stay in place")
        x_css, y_css, scale = last[0]
        wx, wy = h.window_origin(wid)
        h.pointer_click(wx + x_css * scale, wy + y_css * scale)
        h.wait_for(lambda: wd.execute("return document.querySelectorAll('.net-table__process').length") > 0,
                   timeout=60, what="the live connections")
        start = time.monotonic()
        series = {}
        floors = {}  # the lowest reading of each process in the current period
        end = start + MINUTES * 60
        period_end = start + SAMPLE
        line = 0
        while True:
            now = time.monotonic()
            for pid in h.process_tree(wd.proc.pid):
                try:
                    name, uss = uss_kb(pid)
                except OSError:
                    continue
                k = kind(name)
                if k:
                    floors[k] = min(floors.get(k, uss), uss)
            if now >= period_end:
                for k, kb in floors.items():
                    series.setdefault(k, []).append((now - start, kb))
                floors = {}
                row = "  ".join(f"{k} {s[-1][1] / 1024:7.1f}" for k, s in sorted(series.items()))
                h.log(f"{label:>8} {(now - start) / 60:6.1f} min  lowest USS MB: {row}")
                period_end += SAMPLE
            if now >= end:
                break
            line += 1
            with open(p["log"], "a") as f:
                f.write(f"2026-12-14T10:00:00Z Blocked leak{line}.ads.example.net (soak)\n")
            time.sleep(2.0)
        return {k: fit_per_hour([(t, kb) for t, kb in s if t >= WARMUP * 60]) for k, s in series.items()}, \
            {k: (s[0][1] / 1024, s[-1][1] / 1024) for k, s in series.items()}
    finally:
        wd.quit()


x = h.Xvfb()
watcher = h.FakeWatcher()
seen_items = []
with open(p["status"], "w") as f:
    f.write('{"active":true,"domainCount":2,"lastUpdated":"2026-12-13T10:00:00Z"}')
with open(p["blocklist"], "w") as f:
    f.write("".join(f"leak{i}.ads.example.net\n" for i in range(0, 256, 10)))
builds = [("this", build)] + ([("baseline", os.path.abspath(baseline))] if baseline else [])
h.log(f"{MINUTES:g} min a build, a sample every {SAMPLE:g} s, the line fitted after {WARMUP:g} min; "
      f"{CONNECTIONS} connections")
results = []
try:
    for label, build_dir in builds:
        results.append((label, *soak(build_dir, label)))
finally:
    x.stop()
h.log(f"{'build':>8} | {'process':>8} | {'floor first MB':>14} | {'floor last MB':>13} | {'growth MB/h':>11}")
for label, growth, ends in results:
    for k in sorted(growth):
        h.log(f"{label:>8} | {k:>8} | {ends[k][0]:>14.1f} | {ends[k][1]:>13.1f} | {growth[k]:>+11.2f}")
