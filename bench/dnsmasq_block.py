#!/usr/bin/python3
"""What each way of making an added name a full block (NXDOMAIN for the name
and its subdomains, no cached answer left) costs NetworkManager's dnsmasq,
with the real daemon's servers-file at 100,000 and 1,000,000 names, in the
namespaces of the system tests (host/tests/system/nm_namespace.py). The
upstream answers with a TTL of 300 s, as real servers do, and logs every
query it gets, so a name asked again upstream shows that dnsmasq's cache
lost it. A probe resolves new names 1 ms apart through glibc meanwhile: the
longest time without an answer is the machine's DNS stall.

For each size:
- SIGHUP (the servers-file unchanged): the stall, whether the cache is
  cleared, dnsmasq's CPU; a burst of five SIGHUPs 100 ms apart: whether
  dnsmasq re-reads once or five times (its CPU), the stall;
- an add folded into the servers-file as the daemon does it today for an
  import (the list replaced, the daemon's rebuild and SIGHUP): to the name
  and its subdomain NXDOMAIN, a name cached before the add included;
- D-Bus ClearCache: the call's time, the stall, whether the cache is
  cleared and the servers-file re-read;
- a hosts-directory add (the exact name answered 0.0.0.0 and ::, as the
  daemon's live add does today), then ClearCache: what the name answers
  before and after, and its subdomain;
- D-Bus SetDomainServers with "/name/" (NXDOMAIN for the name and its
  subdomains): the call's time and stall at this size, what it does to
  NetworkManager's own upstream (set over the same interface with
  SetServersEx), and what NetworkManager's next update does to it;
- a restart of dnsmasq by NetworkManager (what `address=` or `local=` in a
  drop-in need): the time without DNS.

Run as root after a build: bench/dnsmasq_block.py [build-dir]
(RAMPARO_BENCH_SIZES=100000 for one size; RUNS, default 3)."""
import os
import random
import signal
import socket
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import real_daemon as rd  # noqa: E402  (the namespace, the names, the probe)

nm = rd.nm
RUNS = int(os.environ.get("RUNS", "3"))
UPSTREAM_TTL = 300
BUS_NAME = "org.freedesktop.NetworkManager.dnsmasq"
BUS_PATH = "/uk/org/thekelleys/dnsmasq"
rng = random.Random(11)


def strict_nxdomain(name):
    return nm.lookup_or_error(name)[1] == socket.EAI_NONAME and nm.host(name) == set()


class Upstream:
    """The upstream's query log: how often a name reached it."""

    def __init__(self, path):
        self.path = path

    def asked(self, name):
        try:
            with open(self.path, errors="replace") as f:
                return sum(1 for line in f if f"query[A] {name} " in line)
        except FileNotFoundError:
            return 0


def cached(upstream, name):
    """Looks name up twice; True when the second answer came from dnsmasq's
    cache (the upstream was asked once)."""
    nm.lookup(name)
    nm.lookup(name)
    return upstream.asked(name) == 1


def dbus(method, signature=None, *args):
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM)
    params = GLib.Variant(signature, args) if signature else None
    t0 = time.perf_counter()
    bus.call_sync(BUS_NAME, BUS_PATH, BUS_NAME, method, params, None, Gio.DBusCallFlags.NONE, 120000, None)
    return time.perf_counter() - t0


def answers_again(timeout=120):
    nm.wait_for(lambda: nm.resolves(nm.lookup(rd.fresh("after"))), timeout, "answers again", interval=0)


def stall_of(action, names):
    """Runs action() under the probe; (what it returned, the stall, lookups
    glibc gave up on, wrong answers)."""
    with rd.Probe(names[:1000]) as probe:
        time.sleep(0.3)
        t0 = time.perf_counter()
        result = action()
        answers_again()
        time.sleep(0.5)
    return result, probe.longest_gap(t0), len(probe.unanswered), probe.wrong


def cpu_of(action, dnsmasq):
    """dnsmasq's CPU time for action() and its aftermath, with no probe
    asking meanwhile (one lookup at the end)."""
    before = rd.cpu_seconds(dnsmasq)
    action()
    answers_again()
    time.sleep(0.2)
    return rd.cpu_seconds(dnsmasq) - before


def emptying(action, tag, names, upstream, dnsmasq):
    """RUNS times: action() under the probe, and again alone for dnsmasq's
    CPU, after a name was cached. Lists of the stalls, the CPU times,
    whether the cached name was asked upstream again afterwards, the
    action's own results; the probe's wrong answers and lookups given up."""
    stalls, cpus, cleared, results, wrong, unanswered = [], [], [], [], [], 0
    for k in range(RUNS):
        name = f"{tag}{k}-{rng.randrange(1 << 30):x}.example"
        was_cached = cached(upstream, name)
        result, stall, given_up, wrong_here = stall_of(action, names)
        cpus.append(cpu_of(action, dnsmasq))
        stalls.append(stall)
        results.append(result)
        nm.lookup(name)
        cleared.append(was_cached and upstream.asked(name) == 2)
        wrong += wrong_here
        unanswered += given_up
    return stalls, cpus, cleared, results, wrong, unanswered


def report(what, values):
    print(f"{what}: {rd.summary(values)}")


def bench_size(ns, n, upstream):
    print(f"\n== {n:,} domains (load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")
    names = rd.synthetic(n)
    text = "\n" + "\n".join(names) + "\n"
    nm.replace_list(text)
    daemon = nm.Daemon(rd.DAEMON, "--check-every", "30", ready_timeout=300)
    dnsmasq = ns.dnsmasq_pid()
    wrong_total, unanswered_total = [], 0

    # SIGHUP, servers-file unchanged.
    stalls, cpus, cleared, _, wrong, unanswered = emptying(ns.sighup_dnsmasq, "hup", names, upstream, dnsmasq)
    wrong_total += wrong
    unanswered_total += unanswered
    report("SIGHUP: DNS stall", stalls)
    report("SIGHUP: dnsmasq CPU", cpus)
    print(f"SIGHUP clears the cache (a cached name asked upstream again after it): {sum(cleared)}/{len(cleared)}")
    one = sorted(cpus)[len(cpus) // 2]

    # Five SIGHUPs 100 ms apart.
    def burst():
        for _ in range(5):
            ns.sighup_dnsmasq()
            time.sleep(0.1)
    stalls, rereads = [], []
    for _ in range(RUNS):
        _, stall, unanswered, wrong = stall_of(burst, names)
        rereads.append(cpu_of(burst, dnsmasq) / one)
        stalls.append(stall)
        wrong_total += wrong
        unanswered_total += unanswered
    report("five SIGHUPs 100 ms apart: longest DNS stall", stalls)
    print(f"five SIGHUPs 100 ms apart: dnsmasq's CPU as that of one re-read times "
          f"{', '.join(f'{r:.1f}' for r in rereads)}")

    # An add folded into the servers-file by the daemon's rebuild (a list
    # replaced, as an import does), with the name cached before.
    to_nx, stalls = [], []
    for k in range(RUNS):
        name = f"folded{k}-{rng.randrange(1 << 30):x}.example"
        cached(upstream, name)
        text += name + "\n"

        def fold():
            t0 = time.perf_counter()
            nm.replace_list(text)
            nm.wait_for(lambda: strict_nxdomain(name) and strict_nxdomain(f"www.{name}"), 120,
                        "the folded name NXDOMAIN", interval=0.001)
            return time.perf_counter() - t0
        took, stall, unanswered, wrong = stall_of(fold, names)
        to_nx.append(took)
        stalls.append(stall)
        wrong_total += wrong
        unanswered_total += unanswered
        nm.wait_for(lambda: nm.status().get("active") is True, 120, "active after the rebuild")
    report("add folded into the servers-file (rebuild + SIGHUP) -> name and subdomain NXDOMAIN, cached before",
           to_nx)
    report("  its DNS stall", stalls)

    # D-Bus ClearCache.
    stalls, cpus, cleared, calls, wrong, unanswered = emptying(lambda: dbus("ClearCache"), "clear", names, upstream,
                                                               dnsmasq)
    wrong_total += wrong
    unanswered_total += unanswered
    report("D-Bus ClearCache: the call", calls)
    report("D-Bus ClearCache: DNS stall", stalls)
    report("D-Bus ClearCache: dnsmasq CPU", cpus)
    print(f"D-Bus ClearCache clears the cache: {sum(cleared)}/{len(cleared)}")

    # A hosts-directory add, then ClearCache.
    hosts = f"/run/ramparo/hosts/bench-{n}"
    for k in range(RUNS):
        name = f"hosts{k}-{rng.randrange(1 << 30):x}.example"
        cached(upstream, name)
        with open(hosts, "a") as f:
            f.write(f"0.0.0.0 {name}\n:: {name}\n")
        nm.wait_for(lambda: "0.0.0.0" in nm.lookup(name), 30, "the hosts-directory add live", interval=0.001)
        before = nm.lookup(name)
        dbus("ClearCache")
        after = nm.lookup(name)
        print(f"hosts-directory add of a cached name: answers {sorted(before)}; after ClearCache "
              f"{sorted(after)}; its subdomain {sorted(nm.lookup('www.' + name))}")

    # D-Bus SetDomainServers.
    calls, stalls = [], []
    for k in range(RUNS):
        name = f"dbus{k}-{rng.randrange(1 << 30):x}.example"
        dbus("SetDomainServers", "(as)", [f"/{name}/"])
        alone = (strict_nxdomain(name), strict_nxdomain(f"www.{name}"), nm.resolves(nm.lookup(rd.fresh())))
        dbus("SetDomainServers", "(as)", [nm.UPSTREAM])  # NetworkManager's own set, as it was
        # With NetworkManager's own server given again beside it, timed.
        name = f"dbus{k}-{rng.randrange(1 << 30):x}.example"
        with rd.Probe(names[:1000]) as probe:
            time.sleep(0.3)
            t0 = time.perf_counter()
            calls.append(dbus("SetDomainServers", "(as)", [nm.UPSTREAM, f"/{name}/"]))
            answers_again()
            time.sleep(0.5)
        stalls.append(probe.longest_gap(t0))
        wrong_total += probe.wrong
        unanswered_total += len(probe.unanswered)
        beside = (strict_nxdomain(name), strict_nxdomain(f"www.{name}"), nm.resolves(nm.lookup(rd.fresh())))
        # Any change of the servers over D-Bus empties the cache
        # (NetworkManager starts dnsmasq with --clear-on-reload).
        other = f"other{k}-{rng.randrange(1 << 30):x}.example"
        other_cached = cached(upstream, other)
        dbus("SetDomainServers", "(as)", [nm.UPSTREAM, f"/{name}/"])
        nm.lookup(other)
        cleared = other_cached and upstream.asked(other) == 2
        subprocess.run(["nmcli", "general", "reload", "dns-rc"], check=True)
        time.sleep(1)
        after_nm = (strict_nxdomain(name), nm.resolves(nm.lookup(name)), nm.resolves(nm.lookup(rd.fresh())))
        print(f"D-Bus SetDomainServers /name/ alone: name NXDOMAIN {alone[0]}, subdomain {alone[1]}, "
              f"other names still resolve {alone[2]}; beside NetworkManager's {nm.UPSTREAM}: {beside[0]}, "
              f"{beside[1]}, {beside[2]} (the same call again empties the cache: {cleared}); after "
              f"NetworkManager's next update (nmcli general reload dns-rc): name NXDOMAIN {after_nm[0]}, "
              f"resolves {after_nm[1]}, other names resolve {after_nm[2]}")
    report("D-Bus SetDomainServers (NetworkManager's server and /name/): the call", calls)
    report("D-Bus SetDomainServers (NetworkManager's server and /name/): DNS stall", stalls)

    # A restart by NetworkManager.
    outages = []
    for _ in range(RUNS):
        old = ns.dnsmasq_pid()
        t0 = time.perf_counter()
        subprocess.run(["nmcli", "general", "reload", "dns-full"], check=True)
        nm.wait_for(lambda: ns.dnsmasq_pid() not in (None, old), 60, "a new dnsmasq")
        answers_again()
        outages.append(time.perf_counter() - t0)
        time.sleep(0.5)
    report("restart (nmcli general reload dns-full) -> answers again", outages)

    print(f"meanwhile: {unanswered_total} probe lookups given up by glibc, {len(wrong_total)} wrong answers "
          f"{wrong_total[:3]}")
    daemon.stop(signal.SIGTERM, timeout=120)


def main():
    ns = nm.enter()
    ns.upstream_ttl = UPSTREAM_TTL
    query_log = f"{ns.scratch}/upstream-queries.log"
    ns.upstream_options = ["--log-queries", f"--log-facility={query_log}"]
    ns.start()
    os.makedirs(nm.SHARE)
    try:
        for n in rd.SIZES:
            bench_size(ns, n, Upstream(query_log))
    finally:
        strays = ns.stop()
        if strays:
            print(f"processes left in the namespace (killed): {strays}")


if __name__ == "__main__":
    main()
