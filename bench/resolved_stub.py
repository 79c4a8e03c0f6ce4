#!/usr/bin/python3
"""systemd-resolved's stub with and without a blocker's dnsmasq in front of it,
in the systemd-resolved machine of the tests
(host/tests/system/resolved_namespace.py, resolved alone, one Wi-Fi link).
The blocker is put in front by hand, as the resolved engine does it: a
dnsmasq on 127.0.0.77 with a servers-file, forwarding to the Wi-Fi link's
server; a drop-in with `DNS=127.0.0.77` and `Domains=~.`; resolved restarted.

- latency of new names (none cached anywhere) through the stub (a UDP query
  to 127.0.0.53, as nss-dns sends it) and through getaddrinfo under
  nss-resolve, resolved alone against resolved behind the blocker, in
  alternating rounds; medians;
- the blocker's re-read of a servers-file of N listed names (a SIGHUP to
  its dnsmasq) through the stub: a probe asks a new name every millisecond
  (an unlisted one, every tenth a listed name's subdomain), each asked again
  after 0.25 s without an answer; the longest wait for an answer, unlisted
  names that got an answer other than an address (failed) and listed names
  that got an address (leaked); and dnsmasq's own re-read, SIGHUP to its
  first direct answer.

Run as root after scripts/setup: bench/resolved_stub.py
(RAMPARO_BENCH_SIZES=100000,1000000 by default; RAMPARO_BENCH_RUNS rounds
of 400 names each for the latency, default 5; re-reads per size, default 3)."""
import os
import random
import signal
import statistics
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import nm_namespace as nm  # noqa: E402
import resolved_namespace as rn  # noqa: E402
from synthetic_names import fresh, synthetic  # noqa: E402

SIZES = [int(n) for n in os.environ.get("RAMPARO_BENCH_SIZES", "100000,1000000").split(",")]
RUNS = int(os.environ.get("RAMPARO_BENCH_RUNS", "5"))
ROUND = 400
RETRY = 0.25
LINE_MAX = 1024  # what dnsmasq reads of a line
rng = random.Random(7)


def servers_text(names):
    """The servers-file as the daemon writes it: many names to a line within
    what dnsmasq reads of one, in the order dnsmasq sorts them into."""
    lines, line = [], "server=/"
    for name in sorted(names, key=lambda n: (-len(n), n)):
        if len(line) + len(name) + 2 > LINE_MAX:
            lines.append(line + "\n")
            line = "server=/"
        line += name + "/"
    lines.append(line + "\n")
    return "".join(lines)


def ms(seconds):
    return f"{seconds * 1000:.3f} ms"


def median_of(values):
    return statistics.median(values) if values else float("nan")


def stub_latency(name):
    t0 = time.perf_counter()
    code, _ = rn.query(rn.STUB, name)
    assert code == "NOERROR", (name, code)
    return time.perf_counter() - t0


def resolve_latency(machine, name):
    t0 = time.perf_counter()
    addrs = machine.lookup(name, "resolve")
    assert addrs, name
    return time.perf_counter() - t0


def bench_latency(machine, blocker):
    """Alternating rounds: resolved alone, then behind the blocker."""
    got = {("stub", False): [], ("stub", True): [], ("nss-resolve", False): [], ("nss-resolve", True): []}
    for _ in range(RUNS):
        for behind in (False, True):
            blocker.place() if behind else blocker.unplace()
            for _ in range(ROUND // 2):
                got[("stub", behind)].append(stub_latency(fresh("lat")))
                got[("nss-resolve", behind)].append(resolve_latency(machine, fresh("lat")))
    for path in ("stub", "nss-resolve"):
        alone, behind = median_of(got[(path, False)]), median_of(got[(path, True)])
        print(f"{path:12} new names, median: resolved alone {ms(alone)}, behind the blocker {ms(behind)} "
              f"(+{ms(behind - alone)}; {len(got[(path, True)])} samples each)")
    blocker.place()


class Probe:
    """Asks the stub a new name every millisecond on a thread of its own,
    each again after RETRY without an answer."""

    def __init__(self, listed):
        self.listed = listed
        self.waits, self.failed, self.leaked = [], [], []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        i = 0
        while not self.stop.is_set():
            i += 1
            listed = i % 10 == 0
            name = f"p{i}.{rng.choice(self.listed)}" if listed else fresh("probe")
            t0 = time.monotonic()
            while True:
                code, addrs = rn.query(rn.STUB, name, timeout=RETRY)
                if code is not None or self.stop.is_set():
                    break
            self.waits.append(time.monotonic() - t0)
            if listed and addrs:
                self.leaked.append(name)
            elif not listed and code != "NOERROR":
                self.failed.append((name, code))
            time.sleep(0.001)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def bench_reread(blocker, n):
    names = synthetic(n)
    text = servers_text(names)
    blocker.write_text(text)
    t0 = time.monotonic()
    blocker.reload()
    # Every listed name: the first answers only once the whole file is read.
    nm.wait_for(lambda: rn.query(blocker.ADDRESS, names[-1], timeout=RETRY)[0] == "NXDOMAIN", 300,
                "the first re-read", interval=0)
    print(f"{n} names ({len(text) / 1e6:.0f} MB servers-file): first read {time.monotonic() - t0:.2f} s; "
          f"dnsmasq RSS {nm_rss(blocker.proc.pid):.0f} MiB")
    own = []
    for _ in range(RUNS // 2 + 1):
        t0 = time.monotonic()
        blocker.reload()
        time.sleep(0.001)
        nm.wait_for(lambda: rn.query(blocker.ADDRESS, fresh("own"), timeout=RETRY)[0] == "NOERROR", 300,
                    "an answer after the re-read", interval=0)
        own.append(time.monotonic() - t0)
    print(f"  dnsmasq's own re-read (SIGHUP -> a new name answered directly): median {median_of(own):.2f} s, "
          f"max {max(own):.2f} s")
    for run in range(RUNS // 2 + 1):
        with Probe(names) as probe:
            time.sleep(0.3)
            blocker.reload()
            time.sleep(0.2)
            nm.wait_for(lambda: rn.query(blocker.ADDRESS, fresh("back"), timeout=RETRY)[0] == "NOERROR", 300,
                        "an answer after the re-read", interval=0)
            time.sleep(0.5)
        print(f"  through the stub during a re-read: {len(probe.waits)} names asked, longest wait "
              f"{max(probe.waits):.2f} s, {sum(1 for w in probe.waits if w > RETRY)} asked again, "
              f"{len(probe.failed)} failed {sorted({c for _, c in probe.failed}, key=str)}, "
              f"{len(probe.leaked)} leaked")


def nm_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Placed(rn.Blocker):
    """The blocker, placed in front of resolved and taken away at will."""

    def place(self):
        if not os.path.exists(self.DROP_IN):
            with open(self.DROP_IN, "w") as f:
                f.write(f"[Resolve]\nDNS={self.ADDRESS}\nDomains=~.\n")
            self.machine.restart_resolved()

    def unplace(self):
        if os.path.exists(self.DROP_IN):
            os.remove(self.DROP_IN)
            self.machine.restart_resolved()

    def write_text(self, text):
        tmp = self.servers_file + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.rename(tmp, self.servers_file)


def main():
    machine = rn.enter()
    machine.start()
    print(f"systemd-resolved {open(os.path.join(rn.UNPACKED, '..', 'version')).read().strip()}, "
          f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}")
    try:
        blocker = Placed(machine, ["listed.example"], [rn.WIFI_SERVER.address])
        bench_latency(machine, blocker)
        for n in SIZES:
            bench_reread(blocker, n)
        blocker.remove()
    finally:
        machine.stop()


if __name__ == "__main__":
    main()
