#!/usr/bin/python3
"""The remote hosts list applied by the real daemon: from a fetch to its
names refused, and the daemon's memory with it, in the namespace machine of
the system tests (nm_namespace.py, remote_list_machine.py): a real
NetworkManager and its dnsmasq, the list's host answered with a local
address where a real HTTPS server (a test authority's certificate, trusted
only by the namespace's store) serves a list of LINES lines gzip-compressed.

- fetch -> enforced: ramparo-fetch-list started (as the service's user, a
  changed list: two lists 1,000 names apart served in turn) to a sample of
  the names new in it refused through getaddrinfo, each with a subdomain;
  split into the fetch's share (its process ended, the copy in place) and
  the daemon's (the watch, the rebuild, dnsmasq's re-read);
- beside it, the baseline: the same change made to the blocklist (another
  list of LINES names, 1,000 apart, renamed into place as the panel's import
  does) to a sample of its new names refused. Both run in turn, with both
  lists in force, so that every rebuild has the same names to write;
- each beside a blocklist of 1,000 and of 1,000,000 names;
- memory: the daemon's worker, RSS once active and its peak (the start's
  rebuild), beside a 1,000,000-name blocklist, with the remote list applied
  and with it off (the timer disabled), and a baseline build's daemon; each
  started three times in turn.

Printed: medians (min-max) in ms of wall-clock time, the load average.

Run as root after a build: bench/remote_list_applied.py [build-dir [baseline-build-dir]]
(RUNS, default 10; LINES, default 100000)."""
import os
import random
import shutil
import statistics
import time

# The fetch's benchmark: its machine, arguments, lists and timed runs.
from remote_list import BASELINE, BUILD, LINES, STATE, UID, names, nm, rl, timed
from synthetic_names import synthetic

RUNS = int(os.environ.get("RUNS", "10"))
TIMER_LINK = "/etc/systemd/system/timers.target.wants/ramparo-fetch-list.timer"
SAMPLE = 20
# A lookup sent while dnsmasq re-reads waits 1 s, not 5 s twice.
os.environ["RES_OPTIONS"] = "timeout:1 attempts:1"
rng = random.Random(36)


def ms(values):
    values = [v * 1000 for v in values]
    return f"{statistics.median(values):7.1f} ms ({min(values):.1f}-{max(values):.1f})"


def enforced(sample):
    return all(nm.refused_lookup(n) and nm.refused_lookup(f"www.{n}") for n in sample)


def wait_enforced(sample, what):
    nm.wait_for(lambda: enforced(sample), 120, what, interval=0.001)
    return time.perf_counter()


def settled():
    nm.wait_for(lambda: nm.status().get("active") is True and not nm.status().get("pending"), 120,
                "the daemon active again")


def worker_pid(daemon):
    return next(pid for pid, name in nm.processes().items() if name == "ramparo-daemon" and pid != daemon.proc.pid)


class Lists:
    """Two lists LINES names long, 1,000 names apart, in turn: each turn's
    new names are those the other lacks."""

    def __init__(self, offset):
        self.lists = [names(LINES, offset), names(LINES, offset + 1000)]
        self.turn = 0

    def next(self):
        self.turn ^= 1
        new = set(self.lists[self.turn]) - set(self.lists[self.turn ^ 1])
        return self.lists[self.turn], rng.sample(sorted(new), SAMPLE)


def fetch_to_enforced(ns, base, server, fetch, log, peak):
    remote = Lists(0)
    scenes = [rl.Scene(rl.hosts_file(names_), etag=f'"{i}"') for i, names_ in enumerate(remote.lists)]
    blocklist = Lists(10_000_000)
    base_text = "".join(f"{n}\n" for n in base)
    nm.replace_list(base_text + "".join(f"{n}\n" for n in blocklist.lists[0]))
    server.scene = scenes[0]
    assert timed([fetch], log, peak)[3] == 0, open(log).read()
    daemon = nm.Daemon(os.path.join(BUILD, "bin", "ramparo-daemon"), "--check-every", "30", ready_timeout=300)
    settled()
    fetched, kept, block = [], [], []
    for _ in range(RUNS):
        # The remote list's change: the fetch, then the daemon.
        _, sample = remote.next()
        server.scene = scenes[remote.turn]
        t0 = time.perf_counter()
        wall, _, _, code = timed([fetch], log, peak)
        assert code == 0, open(log).read()[-500:]
        fetched.append(wait_enforced(sample, "the fetched names refused") - t0)
        kept.append(wall)
        settled()
        # The same change to the blocklist.
        names_, sample = blocklist.next()
        text = base_text + "".join(f"{n}\n" for n in names_)
        t0 = time.perf_counter()
        nm.replace_list(text)
        block.append(wait_enforced(sample, "the listed names refused") - t0)
        settled()
    status = nm.status()
    loaded = [line.strip() for line in open(nm.LOG) if "Blocklist loaded" in line][-2:]
    daemon.stop()
    return fetched, kept, block, status, loaded


def start_memory(binary, remote_on):
    if remote_on and not os.path.lexists(TIMER_LINK):
        os.symlink("/lib/systemd/system/ramparo-fetch-list.timer", TIMER_LINK)
    if not remote_on and os.path.lexists(TIMER_LINK):
        os.unlink(TIMER_LINK)
    daemon = nm.Daemon(binary, "--check-every", "30", ready_timeout=300)
    settled()
    time.sleep(1)
    rss, top = nm.memory(worker_pid(daemon))
    status = nm.status()
    daemon.stop()
    return rss, top, status


def main():
    ns = nm.enter()
    ns.start()
    nm.make_users()
    nm.packaged_lists()
    work = f"{ns.scratch}/bench"
    os.makedirs(work)
    server = None
    try:
        server = rl.trusted_server(f"{work}/ca", "bench")
        os.makedirs(STATE)
        os.chown(STATE, UID, UID)
        os.makedirs(os.path.dirname(TIMER_LINK), exist_ok=True)
        os.symlink("/lib/systemd/system/ramparo-fetch-list.timer", TIMER_LINK)
        fetch = f"{work}/ramparo-fetch-list"
        shutil.copy(os.path.join(BUILD, "bin", "ramparo-fetch-list"), fetch)
        os.chmod(fetch, 0o755)
        log, peak = f"{work}/fetch.log", f"{work}/peak"
        os.chown(work, UID, UID)
        print(f"remote list: {LINES} lines; {RUNS} runs each; load average {os.getloadavg()[0]:.1f} "
              f"on {os.cpu_count()} processors", flush=True)

        for size in (1000, 1_000_000):
            base = synthetic(size)
            fetched, kept, block, status, loaded = fetch_to_enforced(ns, base, server, fetch, log, peak)
            print(f"\n== blocklist of {size:,} names beside the remote list "
                  f"(load average {os.getloadavg()[0]:.1f}); status domainCount {status.get('domainCount'):,}, "
                  f"remoteList {status.get('remoteList')}")
            print(f"fetch -> enforced (remote list changed):     {ms(fetched)}")
            print(f"  of which the fetch (start to copy in place): {ms(kept)}")
            print(f"  and the daemon (watch, rebuild, re-read):    "
                  f"{ms([f - k for f, k in zip(fetched, kept)])}")
            print(f"baseline: the blocklist changed -> enforced: {ms(block)}")
            print(f"  x{statistics.median(fetched) / statistics.median(block):.2f} of the baseline")
            for line in loaded:
                print(f"  {line}")

        print(f"\n== memory beside a 1,000,000-name blocklist (load average {os.getloadavg()[0]:.1f})")
        nm.replace_list("".join(f"{n}\n" for n in synthetic(1_000_000)))
        cases = [("this build, the remote list applied", os.path.join(BUILD, "bin", "ramparo-daemon"), True),
                 ("this build, the remote list off", os.path.join(BUILD, "bin", "ramparo-daemon"), False)]
        if BASELINE:
            cases.append(("baseline build", os.path.join(BASELINE, "bin", "ramparo-daemon"), True))
        # Each started three times in turn: what glibc keeps of a rebuild
        # depends on where its last blocks lie.
        seen = {label: [] for label, _, _ in cases}
        for _ in range(3):
            for label, binary, remote_on in cases:
                seen[label].append(start_memory(binary, remote_on))
        for label, runs in seen.items():
            print(f"{label:<38} worker RSS {' / '.join(f'{r[0]:.1f}' for r in runs)} MiB, peak "
                  f"{' / '.join(f'{r[1]:.1f}' for r in runs)} MiB; domainCount {runs[0][2].get('domainCount'):,}")
    finally:
        if server:
            server.stop()
        strays = ns.stop()
        if strays:
            print(f"processes left in the namespace (killed): {strays}")


if __name__ == "__main__":
    main()
