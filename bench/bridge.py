#!/usr/bin/python3
"""Big answers through the real bridge, in the real window under Xvfb
(automation build, WebKitWebDriver), for blocklists of 100,000 and
1,000,000 entries:

  call -> answer     list_domains called from the page until its value is in
                     the page (parsed, as the page's invoke returns it; a big
                     answer's parts fetched and joined)
  host alone         ramparo-invoke list_domains as a whole process
  answer -> first    the panel's list reloads (after the removal of its first
                     entry): from the answer (for a big answer, its last part)
                     to the first painted frame that shows the new first rows
  answer -> last     from the same answer until the last entry, scrolled to,
                     is on screen (or "unreachable")
  menu during load   D-Bus calls to the menu-bar item's menu, made back to back
                     while list_domains loads (in runs of their own): how
                     long the slowest waited, and how many were answered
  menu idle          the same calls' median latency with nothing loading
  small calls        mean round trip of 2,000 sequential get_screen_size calls

Medians of RUNS runs (default 5). Run from the repository after a build,
optionally beside a baseline build (another worktree's build directory,
e.g. of the previous commit), measured in turn in the same session:
  bench/bridge.py [build-dir [baseline-build-dir]]
  (RAMPARO_BENCH_SIZES=100000 to choose the sizes, RAMPARO_BENCH_ACTIVE=0 for
  an inactive daemon, whose status dot does not pulse)"""
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
baseline = sys.argv[2] if len(sys.argv) > 2 else None
os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
os.environ.setdefault("RAMPARO_BUILD_DIR", build)
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import harness as h  # noqa: E402

SIZES = [int(n) for n in os.environ.get("RAMPARO_BENCH_SIZES", "100000,1000000").split(",")]
RUNS = int(os.environ.get("RUNS", "5"))
PAGE = "ramparo://localhost/index.html"

# The page's value of one call, whichever form the host answers in: a value
# (older hosts), the JSON text of the value, or for big answers {token, parts}
# with the text fetched part by part (two asked for ahead of the one being
# handled) and parsed joined, or for form "lines" each part split as it
# comes (as the page's invoke does).
CALL = """
  const call = async (command, args) => {
    const handler = window.webkit.messageHandlers.ramparo;
    let v = await handler.postMessage({command, args});
    if (v && typeof v === "object" && typeof v.token === "string") {
      const ahead = 2, parts = [], inFlight = [];
      for (let index = 0; index < Math.min(ahead, v.parts); index++) inFlight.push(handler.postMessage({part: v.token, index}));
      for (let index = 0; index < v.parts; index++) {
        const part = await inFlight.shift();
        if (index + ahead < v.parts) inFlight.push(handler.postMessage({part: v.token, index: index + ahead}));
        parts.push(v.form === "lines" ? part.split("\\n") : part);
      }
      return v.form === "lines" ? parts.flat() : JSON.parse(parts.join(""));
    }
    return typeof v === "string" ? JSON.parse(v) : v;
  };"""

root = h.enter_sandbox()
p = h.paths(root)


def domain(i):
    return f"host-{i}.tracker-{i % 977}.example.com"


def write_blocklist(n):
    with open(p["blocklist"], "w") as f:
        f.write("".join(domain(i) + "\n" for i in range(n)))


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def host_alone_ms(bin_dir):
    samples = []
    for _ in range(RUNS):
        t0 = time.monotonic()
        subprocess.run([os.path.join(bin_dir, "ramparo-invoke"), "list_domains"], stdout=subprocess.DEVNULL,
                       check=True)
        samples.append((time.monotonic() - t0) * 1000)
    return median(samples)


def answer_in_page(wd, watcher, item):
    """(median call -> answer ms, slowest menu answer ms, menu calls answered): RUNS calls on their
    own, then RUNS more with the menu called back to back beside them (its calls take the host's
    main thread too, so they are not timed together)."""
    load = CALL + """
      const done = arguments[arguments.length - 1];
      const t0 = performance.now();
      call("list_domains", {}).then((v) => done([performance.now() - t0, v.length]));"""
    times = [wd.execute_async(load, timeout=900)[0] for _ in range(RUNS)]
    worst, answered = [], []
    for _ in range(RUNS):
        with h.MenuProbe(watcher.bus, item, watcher.menu(item)[0]) as probe:
            time.sleep(0.1)
            before = len(probe.latencies)
            wd.execute_async(load, timeout=900)
            # The call in flight when the load ended counts too.
            time.sleep(0.05)
            during = probe.latencies[before:]
        worst.append(max(during) * 1000 if during else float("nan"))
        answered.append(len(during))
    return median(times), median(worst), median(answered)


def drawing(wd, run, n):
    """Removes the first entry (the run-th of the file) through its button; (answer -> first rows
    painted ms, answer -> last row on screen ms or None) for the reload."""
    return wd.execute_async("""
      const done = arguments[arguments.length - 1];
      const n = arguments[0], first = arguments[1], last = arguments[2];
      const handler = window.webkit.messageHandlers.ramparo;
      const post = handler.postMessage;
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const area = document.querySelector(".lower-area");
      const onScreen = (label) => {
        const b = document.querySelector(`.domain-list button[aria-label="${label}"]`);
        if (!b) return false;
        const r = b.getBoundingClientRect(), box = area.getBoundingClientRect();
        return r.height > 0 && r.top >= box.top && r.bottom <= box.bottom;
      };
      // The answer is in the page when its text is: the reply itself, or
      // for a big answer, the reply to its last part.
      let answered, lastPart;
      handler.postMessage = function (message) {
        const reply = post.call(this, message);
        if (message.command === "list_domains") {
          reply.then((v) => {
            if (typeof v === "object" && v && typeof v.token === "string") lastPart = [v.token, v.parts - 1];
            else answered = performance.now();
          });
        } else if (lastPart && message.part === lastPart[0] && message.index === lastPart[1]) {
          reply.then(() => (answered = performance.now()));
        }
        return reply;
      };
      (async () => {
        area.scrollTop = 0;
        await frame();
        document.querySelector(".domain-list button").click();
        while (answered === undefined) await new Promise((r) => setTimeout(r, 1));
        handler.postMessage = post;
        let firstAt, lastAt;
        for (;;) {
          await frame();
          const row = document.querySelector(".domain-list span");
          if (row && row.textContent === first) { firstAt = performance.now(); break; }
          if (performance.now() - answered > 300000) break;
        }
        for (;;) {
          area.scrollTop = area.scrollHeight;
          await frame();
          if (onScreen("Remove " + last)) { lastAt = performance.now(); break; }
          if (performance.now() - answered > 30000) break;
        }
        done([firstAt - answered, lastAt === undefined ? null : lastAt - answered]);
      })();""", n, domain(run + 1), domain(n - 1), timeout=900)


def small_calls(wd):
    return wd.execute_async(CALL + """
      const done = arguments[arguments.length - 1];
      (async () => {
        const t0 = performance.now();
        for (let i = 0; i < 2000; i++) await call("get_screen_size", {});
        done((performance.now() - t0) / 2000);
      })();""")


def measure(build_dir, n):
    """One row of figures for the build in build_dir."""
    bin_dir = os.path.join(build_dir, "bin")
    write_blocklist(n)
    host_ms = host_alone_ms(bin_dir)
    wd = h.WebDriver(binary=os.path.join(bin_dir, "ramparo-automation"))
    try:
        wd.set_timeouts(900000)
        item = h.wait_for(lambda: len(watcher.items) > len(seen_items) and watcher.items[-1],
                          what="the menu-bar item")
        seen_items.append(item)
        # Shown, as a user would have it: a hidden view paints no frames.
        watcher.open_panel(item)
        # The page's own first load of the list is over once its first row shows.
        wd.execute_async("""
          const done = arguments[arguments.length - 1];
          const poll = () => document.querySelector(".domain-list span") ? done() : setTimeout(poll, 50);
          poll();""", timeout=900)
        with h.MenuProbe(watcher.bus, item, watcher.menu(item)[0]) as probe:
            time.sleep(1)
        idle_ms = median(probe.latencies) * 1000
        call_ms, menu_ms, menu_calls = answer_in_page(wd, watcher, item)
        firsts, lasts = [], []
        for run in range(RUNS):
            # Each run removes the current first entry; the list shifts by one.
            first_ms, last_ms = drawing(wd, run, n)
            firsts.append(first_ms)
            lasts.append(last_ms)
        small = small_calls(wd)
    finally:
        wd.quit()
    last = "unreachable" if None in lasts else f"{median(lasts):.0f}"
    return (f"{n:>9} | {call_ms:>15.0f} | {host_ms:>13.0f} | {call_ms / host_ms:>5.1f}x | {median(firsts):>16.0f} | "
            f"{last:>15} | {menu_ms:>13.0f} | {idle_ms:>12.1f} | {menu_calls:>10.0f} | {small:>9.3f}"), call_ms


x = h.Xvfb()
watcher = h.FakeWatcher()
seen_items = []
with open(p["status"], "w") as f:
    # Active, as a user mostly sees it: the status dot pulses, and the engine
    # draws the panel at its frame rate (RAMPARO_BENCH_ACTIVE=0 for a still panel).
    active = os.environ.get("RAMPARO_BENCH_ACTIVE", "1") != "0"
    f.write('{"active":%s,"domainCount":1,"lastUpdated":"2026-12-13T10:00:00Z"}' % str(active).lower())
builds = [("this", build)] + ([("baseline", os.path.abspath(baseline))] if baseline else [])
print(f"medians of {RUNS} runs; small calls: mean round trip of 2,000 get_screen_size calls")
print(f"{'build':>8} | {'entries':>9} | {'call->answer ms':>15} | {'host alone ms':>13} | {'ratio':>6} | "
      f"{'answer->first ms':>16} | {'answer->last ms':>15} | {'menu worst ms':>13} | {'menu idle ms':>12} | "
      f"{'menu calls':>10} | {'small ms':>9}")
try:
    for n in SIZES:
        answers = {}
        for name, build_dir in builds:
            line, answers[name] = measure(build_dir, n)
            print(f"{name:>8} | {line}", flush=True)
        if baseline:
            print(f"{'':>8} | {n:>9} | call->answer: this build takes {answers['this'] / answers['baseline']:.3f} "
                  f"of the baseline's time", flush=True)
finally:
    x.stop()
