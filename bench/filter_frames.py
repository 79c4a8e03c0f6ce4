#!/usr/bin/python3
"""The Block Manager's filter in the real window under Xvfb (automation
build, WebKitWebDriver, the keys typed with xdotool), with imported lists of
100,000 and 1,000,000 entries:

  frame gap        the longest time between two frames of the page while
                   "host-12345" is typed into the filter, a key every 120 ms
  settled          from the last key to the count saying what matches
  plain            the same keys in the same page, each answered by a plain
                   filter of the whole list at once (the baseline): its
                   longest frame gap
  find + remove    with the keyboard alone, keys sent as fast as xdotool
                   types: from the first Tab to the entry gone from the file

Medians of RUNS runs (default 3):
  bench/filter_frames.py [build-dir]   (RAMPARO_BENCH_SIZES=100000 to choose)"""
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
os.environ.setdefault("RAMPARO_BUILD_DIR", build)
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import harness as h  # noqa: E402

SIZES = [int(n) for n in os.environ.get("RAMPARO_BENCH_SIZES", "100000,1000000").split(",")]
RUNS = int(os.environ.get("RUNS", "3"))
PAGE = "ramparo://localhost/index.html"
TEXT = "host-12345"
GAP_S = 0.12

# Records the longest gap between frames from now on.
WATCH = """
  window.__frames = {last: performance.now(), gap: 0};
  const frame = (t) => {
    window.__frames.gap = Math.max(window.__frames.gap, t - window.__frames.last);
    window.__frames.last = t;
    window.__frames.raf = requestAnimationFrame(frame);
  };
  window.__frames.raf = requestAnimationFrame(frame);"""
STOP = "cancelAnimationFrame(window.__frames.raf); return window.__frames.gap;"


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def entry(i):
    return f"host-{i}.tracker-{i % 977}.example.com"


def write(path, n):
    with open(path, "w") as f:
        f.write("".join(entry(i) + "\n" for i in range(n)))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    root = h.enter_sandbox()
    p = h.paths(root)
    h.write_status(root)
    x = h.Xvfb()
    watcher = h.FakeWatcher()
    wd = h.WebDriver()
    try:
        wd.set_timeouts(300000)
        item = h.wait_for(lambda: watcher.items, what="the menu-bar item")[0]
        wid = watcher.open_panel(item)

        def centre(css):
            r = wd.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                           "return [r.left + r.width / 2, r.top + r.height / 2];", css)
            wx, wy = h.window_origin(wid)
            return wx + r[0], wy + r[1]

        def count(section):
            return wd.execute("return document.querySelectorAll('.section__count')[arguments[0]]?.textContent ?? ''",
                              section)

        print("rows     | frame gap ms | settled ms | plain: frame gap ms | find + remove ms")
        for n in SIZES:
            gaps, settles, plains, finds = [], [], [], []
            for _ in range(RUNS):
                write(p["imported"], n)
                write(p["blocklist"], 0)
                wd.get(PAGE)
                h.wait_for(lambda: wd.execute("return !!document.querySelector('.status-card--active')"),
                           what="the page")
                time.sleep(0.5)
                h.pointer_click(*centre(".block-manager .fold-header"))
                h.wait_for(lambda: count(1) == f"{n} ▼", timeout=120, what="the imported list")
                h.pointer_click(*centre(".filter-field"))
                time.sleep(0.5)
                expected = sum(1 for i in range(n) if TEXT in entry(i))
                wd.execute(WATCH)
                for c in TEXT:
                    xdotool("type", c)
                    time.sleep(GAP_S)
                t0 = time.monotonic()
                h.wait_for(lambda: count(1).startswith(f"{expected} of"), timeout=60, interval=0.005,
                           what="the filtered count")
                settles.append((time.monotonic() - t0) * 1000)
                gaps.append(wd.execute(STOP))
                plains.append(wd.execute_async("""
                  const done = arguments[arguments.length - 1];
                  const n = arguments[0], text = arguments[1], gap = arguments[2];
                  const domains = new Array(n);
                  for (let i = 0; i < n; i++) domains[i] = "host-" + i + ".tracker-" + (i % 977) + ".example.com";
                  """ + WATCH + """
                  (async () => {
                    for (let k = 1; k <= text.length; k++) {
                      domains.filter((d) => d.toLowerCase().includes(text.slice(0, k)));
                      await new Promise((r) => setTimeout(r, gap));
                    }
                    cancelAnimationFrame(window.__frames.raf);
                    done(window.__frames.gap);
                  })();""", n, TEXT, GAP_S * 1000))

                # Find and remove with the keyboard alone, from the page's top.
                target = entry(4242)
                write(p["imported"], 0)
                write(p["blocklist"], n)
                wd.get(PAGE)
                h.wait_for(lambda: wd.execute("return document.querySelectorAll('.domain-list__block > div').length"),
                           timeout=120, what="the list")
                h.pointer_click(*centre(".status-card"))  # the panel has the keyboard, nothing focused
                t0 = time.monotonic()
                xdotool("key", "--delay", "20", *["Tab"] * 6, "Return", "Tab")
                xdotool("type", "--delay", "20", "host-4242.")
                h.wait_for(lambda: count(0).startswith("1 of"), timeout=60, interval=0.005, what="the match")
                xdotool("key", "--delay", "20", "Tab", "Tab", "Delete")
                h.wait_for(lambda: target.encode() + b"\n" not in read(p["blocklist"]), timeout=60, interval=0.005,
                           what="the entry gone from the file")
                finds.append((time.monotonic() - t0) * 1000)
            print(f"{n:<8} | {statistics.median(gaps):12.0f} | {statistics.median(settles):10.0f} | "
                  f"{statistics.median(plains):19.0f} | {statistics.median(finds):16.0f}")
    finally:
        wd.quit()
        x.stop()


main()
