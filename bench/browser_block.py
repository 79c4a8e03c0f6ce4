#!/usr/bin/python3
"""A block as a user sees it in real browsers: Debian's Chromium and Firefox
ESR (host/tests/system/browsers.py), headless, fresh profiles, against the
real daemon with a real NetworkManager and dnsmasq (nm_namespace.py) at
100,000 and 1,000,000 listed names, the upstream answering with a TTL of
300 s as real servers do. Each load is a new tab, and the web server closes
every connection, so no keep-alive connection carries a load past a block.
For each size, beside dnsmasq's own re-read of the servers-file (SIGHUP to
the first new name answered):

- add -> refused: the add sent over the socket as the panel sends it, to
  the system's resolver giving no real address for the name (0.0.0.0 or
  NXDOMAIN), and to NXDOMAIN for the name and for its subdomain; then what a
  new tab of each browser (which had not asked the name) reports, and when;
- the same for a name the machine looked up just before the add (so
  NetworkManager's dnsmasq holds its real answer);
- remove -> loads: the added name removed through the panel's command, to
  the system's resolver answering it again and to each browser (which was
  refused the name) loading it in a new tab;
- the same for a name of the list (not added);
- the machine's DNS stall: the longest time without an answer to a stream
  of lookups of new unlisted names, 1 ms apart, from one add, and from ten
  adds sent at once.

A figure that did not come within its bound is shown as "> bound".

Run as root after a build: bench/browser_block.py [build-dir]
(RAMPARO_BENCH_SIZES=100000 for one size; RUNS, default 3)."""
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import real_daemon as rd  # noqa: E402  (the namespace, the names)
import browsers as br  # noqa: E402

nm = rd.nm
RUNS = int(os.environ.get("RUNS", "3"))
INVOKE = os.path.join(rd.build, "bin", "ramparo-invoke")
UPSTREAM_TTL = 300
# Bounds of the waits: well past the goals (1.5 s) and the browsers' own
# minute of caching, so a figure that misses them says "never here".
DNS_BOUND = 10
BROWSER_BOUND = 90
rng = random.Random(5)


def nxdomain(name):
    return nm.lookup_or_error(name)[1] == socket.EAI_NONAME


def no_real_address(name):
    return nm.refused_lookup(name)


def since(t0, predicate, bound, interval=0.001):
    """Seconds from t0 until predicate() held, or None past the bound."""
    deadline = t0 + bound
    while time.perf_counter() < deadline:
        if predicate():
            return time.perf_counter() - t0
        time.sleep(interval)
    return None


def shown(seconds, bound):
    return f"> {bound} s" if seconds is None else f"{seconds * 1000:.0f} ms"


def figures(values, bound):
    done = sorted(v for v in values if v is not None)
    missed = len(values) - len(done)
    if not done:
        return f"> {bound} s in all {len(values)}"
    text = (f"median {statistics.median(done) * 1000:.0f} ms (min {done[0] * 1000:.0f}, "
            f"max {done[-1] * 1000:.0f} ms)")
    return text + (f"; {missed} of {len(values)} > {bound} s" if missed else f", {len(values)} runs")


def remove(name):
    out = subprocess.run([INVOKE, "remove_domain", json.dumps({"domain": name})], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr


def loads_again(browsers, name, t0):
    """Polls a new tab of each browser until it loads name; {label: seconds
    from t0, or None past the bound}."""
    left = {b.label: b for b in browsers}
    took = {}
    while left and time.perf_counter() - t0 < BROWSER_BOUND:
        for label, b in list(left.items()):
            if b.load(name).kind == br.LOADED:
                took[label] = time.perf_counter() - t0
                del left[label]
        time.sleep(0.2)
    took.update({label: None for label in left})
    return took


def bench_size(ns, n, browsers):
    print(f"\n== {n:,} domains (load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)", flush=True)
    names = rd.synthetic(n)
    nm.replace_list("\n" + "\n".join(names) + "\n")
    daemon = nm.Daemon(rd.DAEMON, "--check-every", "30", ready_timeout=300)

    rereads = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        ns.sighup_dnsmasq()
        nm.wait_for(lambda: nm.resolves(nm.lookup(rd.fresh())), 120, "an answer after the SIGHUP", interval=0)
        rereads.append(time.perf_counter() - t0)
        time.sleep(0.3)
    print(f"dnsmasq's own re-read (SIGHUP) -> a new name answered: {figures(rereads, 120)}")

    for burst in (1, 10):
        stalls = []
        for k in range(RUNS):
            added = [f"stall{burst}-{k}-{i}-{rng.randrange(1 << 30):x}.example" for i in range(burst)]
            with rd.Probe(names) as probe:
                time.sleep(0.2)
                t0 = time.perf_counter()
                answers = [None] * burst
                senders = [threading.Thread(target=lambda i=i: answers.__setitem__(
                    i, nm.request({"cmd": "add", "domain": added[i]}))) for i in range(burst)]
                for t in senders:
                    t.start()
                for t in senders:
                    t.join()
                assert all(a and a.get("ok") is True for a in answers), answers
                nm.wait_for(lambda: all(no_real_address(a) for a in added), DNS_BOUND, "the adds refused")
                time.sleep(1.5)
                stalls.append(probe.longest_gap(t0))
        print(f"the machine's DNS stall from {'one add' if burst == 1 else f'{burst} adds at once'}: "
              f"{figures(stalls, DNS_BOUND)}")

    rows = {}

    def note(what, seconds, bound):
        rows.setdefault(what, ([], bound))[0].append(seconds)

    def removal(name, what):
        t0 = time.perf_counter()
        remove(name)
        note(f"remove {what} -> the system's resolver answers it",
             since(t0, lambda: nm.resolves(nm.lookup(name)), DNS_BOUND * 3), DNS_BOUND * 3)
        for label, seconds in loads_again(browsers, name, t0).items():
            note(f"remove {what} -> {label} loads it in a new tab", seconds, BROWSER_BOUND)

    outcomes = {}
    for k in range(RUNS):
        for looked_up_before in (False, True):
            tag = "cached" if looked_up_before else "added"
            name = f"{tag}{k}-{rng.randrange(1 << 30):x}.example"
            if looked_up_before:
                assert nm.resolves(nm.lookup(name))
            t0 = time.perf_counter()
            answer = nm.request({"cmd": "add", "domain": name})
            assert answer.get("ok") is True, answer
            what = "looked up just before the add" if looked_up_before else "not looked up before"
            note(f"add -> no real address for the name ({what})",
                 since(t0, lambda: no_real_address(name), DNS_BOUND), DNS_BOUND)
            # Then the browsers, which had not asked for the name.
            for b in browsers:
                outcome = b.load(name)
                after = time.perf_counter() - t0
                note(f"add -> {b.label} refuses it in a new tab ({what})",
                     None if outcome.kind == br.LOADED else after, DNS_BOUND)
                outcomes.setdefault(f"{b.label}, that new tab ({what})", []).append(
                    f"{outcome.kind} ({outcome.seconds * 1000:.0f} ms) {after:.2f} s after the add")
            note(f"add -> the name NXDOMAIN ({what})", since(t0, lambda: nxdomain(name), DNS_BOUND), DNS_BOUND)
            note(f"add -> its subdomain NXDOMAIN ({what})",
                 since(t0, lambda: nxdomain(f"www.{name}"), DNS_BOUND, interval=0.05), DNS_BOUND)
            if not looked_up_before:
                removal(name, "an added name")

        listed = names.pop(rng.randrange(len(names)))
        for b in browsers:
            assert b.load(listed).kind != br.LOADED, f"{b.label} loaded the listed {listed}"
        removal(listed, "a listed name")
        nm.wait_for(lambda: nm.status().get("active") is True, 120, "active after the rebuild")

    for what, (values, bound) in rows.items():
        print(f"{what}: {figures(values, bound)}")
    for what, seen in outcomes.items():
        print(f"{what}: {'; '.join(seen)}")
    daemon.stop(signal.SIGTERM, timeout=120)


def main():
    ns = nm.enter()
    ns.upstream_ttl = UPSTREAM_TTL
    ns.start()
    nm.make_users()
    br.add_upstream_addresses()
    web = br.WebServer()
    nm.packaged_lists("")
    browsers = []
    try:
        browsers = [br.Chromium(), br.FirefoxEsr()]
        print(f"{subprocess.run(['chromium', '--version'], capture_output=True, text=True).stdout.strip()}; "
              f"{subprocess.run(['firefox-esr', '--version'], capture_output=True, text=True).stdout.strip()}")
        for n in rd.SIZES:
            bench_size(ns, n, browsers)
    finally:
        for b in browsers:
            b.stop()
        web.stop()
        strays = ns.stop()
        if strays:
            print(f"processes left in the namespace (killed): {strays}")


if __name__ == "__main__":
    main()
