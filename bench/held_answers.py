#!/usr/bin/python3
"""What the host keeps for big answers the page asks for and never fetches:
the real program (automation build, WebKitWebDriver, under Xvfb) with a
blocklist of 1,000,000 entries; the page calls list_domains 16 times and
fetches none of the parts. The host's resident memory (the UI process) before
the calls, once all are answered, and after the held answers' life (60 s)
has run out with nothing else happening; how many calls were answered with a
token and how many refused.

Run after a build, optionally beside a baseline build directory:
  bench/held_answers.py [build-dir [baseline-build-dir]]"""
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
baseline = sys.argv[2] if len(sys.argv) > 2 else None
os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
os.environ.setdefault("RAMPARO_BUILD_DIR", build)
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import harness as h  # noqa: E402

CALLS, ENTRIES, LIFE_S = 16, 1_000_000, 60

root = h.enter_sandbox()
p = h.paths(root)


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1]) / 1024


def host_pid(wd):
    for pid in h.process_tree(wd.proc.pid):
        with open(f"/proc/{pid}/comm") as f:
            if f.read().strip().startswith("ramparo"):
                return pid
    raise AssertionError("no host process")


def measure(build_dir):
    wd = h.WebDriver(binary=os.path.join(build_dir, "bin", "ramparo-automation"))
    try:
        wd.set_timeouts(600000)
        pid = host_pid(wd)
        # The page's own first load of the list is over.
        wd.execute_async("""
          const done = arguments[arguments.length - 1];
          const poll = () => document.querySelector(".domain-list span") ? done() : setTimeout(poll, 50);
          poll();""")
        time.sleep(2)
        before = rss_mb(pid)
        replies = wd.execute_async("""
          const done = arguments[arguments.length - 1];
          const h = window.webkit.messageHandlers.ramparo;
          Promise.all(Array.from({length: arguments[0]}, () => h.postMessage({command: "list_domains", args: {}})
            .then((r) => typeof r === "object" && r.token ? "held" : "other", (e) => "refused")))
            .then(done);""", CALLS)
        held = rss_mb(pid)
        time.sleep(LIFE_S + 5)
        after = rss_mb(pid)
    finally:
        wd.quit()
    return before, held, after, replies.count("held"), replies.count("refused")


with open(p["blocklist"], "w") as f:
    f.write("".join(f"host-{i}.tracker-{i % 977}.example.com\n" for i in range(ENTRIES)))
x = h.Xvfb()
print(f"{CALLS} list_domains calls of {ENTRIES} entries, no part fetched; host resident MB")
print(f"{'build':>8} | {'before':>8} | {'answered':>8} | {f'+{LIFE_S + 5} s':>8} | {'held':>5} | {'refused':>7}")
try:
    for name, build_dir in [("this", build)] + ([("baseline", os.path.abspath(baseline))] if baseline else []):
        before, held, after, n_held, n_refused = measure(build_dir)
        print(f"{name:>8} | {before:>8.0f} | {held:>8.0f} | {after:>8.0f} | {n_held:>5} | {n_refused:>7}", flush=True)
finally:
    x.stop()
