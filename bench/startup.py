#!/usr/bin/python3
"""Start-up and bridge figures of the real application under Xvfb:
time from process start to the first bridge call answered, mean round trip
of 2,000 sequential get_screen_size calls from the page, and resident (RSS)
and proportional (PSS) memory of the host and of the engine's processes.

Run from the repository after a build: bench/startup.py [build-dir]"""
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
os.environ.setdefault("RAMPARO_BUILD_DIR", build)
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import harness as h  # noqa: E402

root = h.enter_sandbox()
p = h.paths(root)
x = h.Xvfb()
watcher = h.FakeWatcher()

# 1. Process start to the first bridge call: the page reads the status file,
#    a FIFO here, as one of its first calls.
samples = []
for _ in range(5):
    os.mkfifo(p["status"])
    t0 = time.monotonic()
    app = subprocess.Popen([os.path.join(h.BIN_DIR, "ramparo")])
    fifo = h.open_fifo_writer(p["status"], timeout=60)
    samples.append(time.monotonic() - t0)
    fifo.write('{"active":true,"domainCount":1,"lastUpdated":"2026-12-13T10:00:00Z"}')
    fifo.close()
    os.unlink(p["status"])
    time.sleep(2)
    if len(samples) == 5:
        tree = h.process_tree(app.pid)
        print("memory after start (kB):")
        print(f"  {'process':<22}{'RSS':>10}{'PSS':>10}{'heap RSS':>10}")
        total_rss = total_pss = 0
        for pid in tree:
            try:
                name, rss, pss, heap = h.memory_kb(pid)
            except OSError:
                continue
            total_rss += rss
            total_pss += pss
            print(f"  {name:<22}{rss:>10}{pss:>10}{heap:>10}")
        print(f"  {'total':<22}{total_rss:>10}{total_pss:>10}")
    app.terminate()
    app.wait()
samples.sort()
print(f"process start -> first bridge call: median {samples[2]:.3f} s "
      f"(min {samples[0]:.3f}, max {samples[-1]:.3f}, 5 runs)")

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
    x.stop()
