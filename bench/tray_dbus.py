#!/usr/bin/python3
"""The menu-bar item under calls from session-bus clients, on the real
program (under Xvfb, with a stand-in StatusNotifierWatcher):

  menu idle          median latency of the menu's GetLayout, nothing else asked
  menu in flood      median and slowest GetLayout latency while 2,000 reads of
                     the item's IconPixmap (Properties.Get), sent all at once
                     by four other clients, are answered
  flood              how long the 2,000 reads took
  host CPU           the program's CPU time over those reads (all threads)
  group call         how long a 1,000,000-id AboutToShowGroup took to be
                     answered (a value or an error)
  loop held          the slowest GetLayout answer while that call was in
                     flight: how long the main loop was held
  kept MB            the program's resident memory after the group call,
                     less before it

Medians of RUNS runs (default 5). Run after a build, optionally beside a
baseline build (another build directory, e.g. of the previous commit),
measured in turn in the same session, with ratios this/baseline:
  bench/tray_dbus.py [build-dir [baseline-build-dir]]"""
import os
import statistics
import subprocess
import sys
import threading
import time
from array import array

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
baseline = sys.argv[2] if len(sys.argv) > 2 else None
os.environ.setdefault("RAMPARO_BIN_DIR", os.path.join(build, "bin"))
os.environ.setdefault("RAMPARO_BUILD_DIR", build)
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import harness as h  # noqa: E402

RUNS = int(os.environ.get("RUNS", "5"))
READS, CLIENTS, GROUP = 2000, 4, 1_000_000

root = h.enter_sandbox()
from gi.repository import Gio, GLib  # noqa: E402


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


def cpu_ms(pid):
    """The process's CPU time so far (user and system, all threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def connection():
    """A connection of its own, as another client of the session bus."""
    return Gio.DBusConnection.new_for_address_sync(
        os.environ["DBUS_SESSION_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def flood(item):
    """READS reads of the item's IconPixmap, all sent at once (as a client that reads
    the item on every redraw may), split over CLIENTS clients; the seconds until
    the last was answered."""
    def reads(n):
        context = GLib.MainContext.new()
        context.push_thread_default()
        bus = connection()
        left = [n]
        loop = GLib.MainLoop.new(context, False)

        def answered(source, result):
            source.call_finish(result)
            left[0] -= 1
            if left[0] == 0:
                loop.quit()

        for _ in range(n):
            bus.call(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "IconPixmap")), GLib.VariantType("(v)"),
                     Gio.DBusCallFlags.NONE, 120000, None, answered)
        loop.run()
        context.pop_thread_default()

    threads = [threading.Thread(target=reads, args=(READS // CLIENTS,)) for _ in range(CLIENTS)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - t0


def group_call(item, menu_path):
    """A GROUP-id AboutToShowGroup; the seconds until it was answered."""
    ids = GLib.Variant.new_from_bytes(GLib.VariantType("ai"),
                                      GLib.Bytes.new(array("i", range(1, GROUP + 1)).tobytes()), True)
    bus = connection()
    t0 = time.monotonic()
    try:
        bus.call_sync(item[0], menu_path, "com.canonical.dbusmenu", "AboutToShowGroup",
                      GLib.Variant.new_tuple(ids), None, Gio.DBusCallFlags.NONE, 120000, None)
    except GLib.GError:
        pass  # refused: answered all the same
    return time.monotonic() - t0


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def measure(build_dir):
    app = subprocess.Popen([os.path.join(build_dir, "bin", "ramparo")], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        item = h.wait_for(lambda: len(watcher.items) > len(seen) and watcher.items[-1], timeout=30,
                          what="the menu-bar item")
        seen.append(item)
        menu_path, _ = watcher.menu(item)
        time.sleep(2)  # the page's start-up calls are over
        idle, flood_median, flood_worst, flood_s, flood_cpu, group_s, held, kept = [], [], [], [], [], [], [], []
        for _ in range(RUNS):
            with h.MenuProbe(connection(), item, menu_path, pause=0.002) as probe:
                time.sleep(1)
            idle.append(median(probe.latencies) * 1000)
            with h.MenuProbe(connection(), item, menu_path, pause=0.002) as probe:
                time.sleep(0.05)
                before = len(probe.latencies)
                cpu = cpu_ms(app.pid)
                flood_s.append(flood(item))
                flood_cpu.append(cpu_ms(app.pid) - cpu)
                during = probe.latencies[before:]
            flood_median.append(median(during) * 1000)
            flood_worst.append(max(during) * 1000)
            rss = rss_kb(app.pid)
            with h.MenuProbe(connection(), item, menu_path, pause=0.002) as probe:
                time.sleep(0.05)
                before = len(probe.latencies)
                group_s.append(group_call(item, menu_path))
                time.sleep(0.05)  # the call in flight when the group was answered counts too
                during = probe.latencies[before:]
            held.append(max(during) * 1000)
            time.sleep(0.5)
            kept.append((rss_kb(app.pid) - rss) / 1024)
        return {"idle": median(idle), "flood median": median(flood_median), "flood worst": median(flood_worst),
                "flood s": median(flood_s), "flood cpu": median(flood_cpu), "group s": median(group_s), "held": median(held),
                "kept": sum(kept)}
    finally:
        app.terminate()
        app.wait()


FIELDS = [("menu idle ms", "idle", "{:.2f}"), ("menu in flood ms", "flood median", "{:.1f}"),
          ("slowest ms", "flood worst", "{:.0f}"), ("flood s", "flood s", "{:.2f}"),
          ("host CPU ms", "flood cpu", "{:.0f}"),
          ("group call s", "group s", "{:.3f}"), ("loop held ms", "held", "{:.0f}"),
          ("kept MB", "kept", "{:+.0f}")]

x = h.Xvfb()
watcher = h.FakeWatcher()
seen = []
builds = [("this", build)] + ([("baseline", os.path.abspath(baseline))] if baseline else [])
print(f"medians of {RUNS} runs; {READS} IconPixmap reads from {CLIENTS} clients; AboutToShowGroup of {GROUP} ids; "
      f"kept MB summed over the runs")
print(f"{'build':>8} | " + " | ".join(f"{title:>16}" for title, _, _ in FIELDS))
try:
    results = {}
    for name, build_dir in builds:
        results[name] = measure(build_dir)
        print(f"{name:>8} | " + " | ".join(f"{fmt.format(results[name][key]):>16}" for _, key, fmt in FIELDS),
              flush=True)
    if baseline:
        ratios = []
        for _, key, _ in FIELDS[:-1]:
            ratios.append(f"{results['this'][key] / results['baseline'][key]:>16.3f}")
        print(f"{'ratio':>8} | " + " | ".join(ratios) + f" | {'':>16}")
finally:
    x.stop()
