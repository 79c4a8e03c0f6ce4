#!/usr/bin/python3
"""The real daemon with a real NetworkManager and its dnsmasq plugin, in the
namespaces of the system tests (host/tests/system/nm_namespace.py), at
100,000 and 1,000,000 synthetic domains. Every lookup goes through glibc's
getaddrinfo to the dnsmasq NetworkManager runs (A and AAAA), the upstream
answering every name at once. For each size:

- start: daemon start to the status's first "active";
- memory (RSS and peak) of the daemon and of dnsmasq with the list loaded;
- lookup latency of unlisted names (each new, so none from the cache) and of
  listed names, against the same with no daemon (and no blocklist);
- a sample of listed names and of their subdomains refused, and of unlisted
  names resolving;
- add -> refused: request sent to the name getting no real address;
- rebuild after the list file is replaced as the panel does (rename): for an
  import, to the new name's subdomain refused (only the rebuilt servers-file
  refuses a subdomain); for a removal, to the removed name resolving. A probe
  resolves new unlisted names 1 ms apart meanwhile: the longest time without
  an answer (the DNS stall), lookups glibc gave up on, and any unlisted name
  refused or listed name let through. The CPU time the daemon and dnsmasq spent on each
  rebuild, which a busy machine does not stretch as it stretches the wall
  time; and, for comparison, dnsmasq's own re-read of the same servers-file
  (a SIGHUP to the first new name answered);
- stop: files of the daemon's left behind;
- the daemon's log: its rebuilds and its verdicts.

Run as root after a build: bench/real_daemon.py [build-dir]
(RAMPARO_BENCH_SIZES=100000 for one size; RAMPARO_BENCH_RUNS for the number
of adds and rebuilds timed, default 20 and 3)."""
import os
import random
import signal
import socket
import statistics
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
build = os.path.abspath(args[0] if args else os.path.join(here, "..", "build"))
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import nm_namespace as nm  # noqa: E402
from synthetic_names import fresh, synthetic  # noqa: E402

DAEMON = os.path.join(build, "bin", "ramparo-daemon")
# glibc waits 5 s for an answer, twice: a lookup sent while dnsmasq re-reads
# for seconds would blur when a change took effect by that much. With 1 s
# and one try, lookups are sent again at least every second.
os.environ["RES_OPTIONS"] = "timeout:1 attempts:1"
SIZES = [int(n) for n in os.environ.get("RAMPARO_BENCH_SIZES", "100000,1000000").split(",")]
ADDS = int(os.environ.get("RAMPARO_BENCH_RUNS", "20"))
REBUILDS = max(1, ADDS // 6)
SAMPLE = 2000
rng = random.Random(7)


def timed_lookup(name):
    t0 = time.perf_counter()
    addrs = nm.lookup(name)
    return time.perf_counter() - t0, addrs


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def summary(values):
    values = sorted(values)
    return (f"median {ms(statistics.median(values))} (min {ms(values[0])}, max {ms(values[-1])}, "
            f"{len(values)} samples)")


def latencies(names):
    return [timed_lookup(n)[0] for n in names]


def log_lines():
    try:
        with open(nm.LOG) as f:
            return f.readlines()
    except FileNotFoundError:
        return []


def cpu_seconds(pid):
    """User and system CPU time a process has used, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Probe:
    """Resolves new unlisted names 1 ms apart, and a listed name's new
    subdomain every tenth time, on a thread of its own while in a with block."""

    def __init__(self, listed):
        self.listed = listed
        self.answered = []  # when each answered lookup ended
        self.wrong = []
        self.unanswered = []  # lookups glibc gave up on (EAI_AGAIN)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        i = 0
        while not self.stop.is_set():
            i += 1
            listed = i % 10 == 0
            name = f"p{i}.{rng.choice(self.listed)}" if listed else fresh("probe")
            addrs, error = nm.lookup_or_error(name)
            if error != socket.EAI_AGAIN:
                self.answered.append(time.perf_counter())
            if error == socket.EAI_AGAIN:
                self.unanswered.append(name)
            elif listed and not nm.refused(addrs):
                self.wrong.append(f"listed {name} resolved")
            elif not listed and not nm.resolves(addrs):
                self.wrong.append(f"unlisted {name} refused")
            time.sleep(0.001)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def longest_gap(self, since):
        """The longest time without an answer after `since` (the DNS stall)."""
        ends = [since] + [t for t in self.answered if t >= since]
        return max(b - a for a, b in zip(ends, ends[1:])) if len(ends) > 1 else float("inf")


def rebuild_runs(names, text, daemon_pid, dnsmasq_pid):
    """Imports (a new name appended) and removals (a listed name taken out),
    each timed from the rename to the change being in force; and the CPU
    time the daemon and dnsmasq spent on each."""
    imports, removals, stalls, wrong, unanswered = [], [], [], [], 0
    cpu = {"daemon": [], "dnsmasq": []}

    def spent(before):
        cpu["daemon"].append(cpu_seconds(daemon_pid) - before[0])
        cpu["dnsmasq"].append(cpu_seconds(dnsmasq_pid) - before[1])
    current = text
    for k in range(REBUILDS):
        new = f"imported{k}-{rng.randrange(1 << 30):x}.example"
        with Probe(names) as probe:
            time.sleep(0.3)
            current += new + "\n"
            before = cpu_seconds(daemon_pid), cpu_seconds(dnsmasq_pid)
            t0 = time.perf_counter()
            nm.replace_list(current)
            nm.wait_for(lambda: nm.refused_lookup(f"www.{new}"), 120, "the imported name's subdomain refused",
                        interval=0.001)
            imports.append(time.perf_counter() - t0)
            time.sleep(0.5)
        spent(before)
        stalls.append(probe.longest_gap(t0))
        wrong += probe.wrong
        unanswered += len(probe.unanswered)

        gone = names[rng.randrange(len(names))]
        with Probe([n for n in names[:1000] if n != gone]) as probe:
            time.sleep(0.3)
            current = current.replace(f"\n{gone}\n", "\n", 1)
            before = cpu_seconds(daemon_pid), cpu_seconds(dnsmasq_pid)
            t0 = time.perf_counter()
            nm.replace_list(current)
            nm.wait_for(lambda: nm.resolves(nm.lookup(f"x{k}.{gone}")), 120, "the removed name resolving",
                        interval=0.001)
            removals.append(time.perf_counter() - t0)
            time.sleep(0.5)
        spent(before)
        stalls.append(probe.longest_gap(t0))
        wrong += probe.wrong
        unanswered += len(probe.unanswered)
        names.remove(gone)
        # Settled before the next run.
        nm.wait_for(lambda: nm.status().get("active") is True, 60, "active after the rebuild")
    return imports, removals, stalls, wrong, unanswered, cpu


def bench_size(ns, n):
    print(f"\n== {n:,} domains (load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")
    names = synthetic(n)
    text = "\n" + "\n".join(names) + "\n"
    nm.replace_list(text)

    base_unlisted = latencies([fresh() for _ in range(500)])
    print(f"lookup, no daemon:   unlisted (new) {summary(base_unlisted)}")

    logged = len(log_lines())
    t0 = time.perf_counter()
    daemon = nm.Daemon(DAEMON, "--check-every", "30", ready_timeout=300)
    print(f"start -> active: {time.perf_counter() - t0:.2f} s")
    dnsmasq = ns.dnsmasq_pid()
    # The worker holds the list; the privileged part is small.
    worker = next(pid for pid, name in nm.processes().items()
                  if name == "ramparo-daemon" and pid != daemon.proc.pid)
    d_rss, d_peak = nm.memory(worker)
    m_rss, m_peak = nm.memory(dnsmasq)
    print(f"memory: daemon RSS {d_rss:.1f} MiB (peak {d_peak:.1f}); dnsmasq RSS {m_rss:.1f} MiB (peak {m_peak:.1f})")

    print(f"lookup, {n:,} listed: unlisted (new) {summary(latencies([fresh() for _ in range(500)]))}")
    print(f"lookup, {n:,} listed: listed (new subdomain) "
          f"{summary(latencies([f'q{i}.{rng.choice(names)}' for i in range(500)]))}")

    sample = rng.sample(names, SAMPLE)
    missed = [x for x in sample if not nm.refused_lookup(x)]
    missed += [f"s.{x}" for x in sample if not nm.refused_lookup(f"s.{x}")]
    missed_host = [x for x in sample[:200] if not nm.refused(nm.host(x))]
    unlisted = [fresh() for _ in range(SAMPLE)]
    wrongly = [x for x in unlisted if not nm.resolves(nm.lookup(x))]
    print(f"sample: {SAMPLE - len(missed) + SAMPLE:,}/{2 * SAMPLE:,} listed names and subdomains refused "
          f"(getaddrinfo), {200 - len(missed_host)}/200 (host); {len(wrongly)}/{SAMPLE:,} unlisted refused")

    adds = []
    for _ in range(ADDS):
        name = f"added-{rng.randrange(1 << 30):x}.example"
        t0 = time.perf_counter()
        answer = nm.request({"cmd": "add", "domain": name})
        assert answer.get("ok") is True, answer
        nm.wait_for(lambda: nm.refused_lookup(name), 30, "the added name refused", interval=0.0005)
        adds.append(time.perf_counter() - t0)
        time.sleep(0.05)
    print(f"add -> refused: {summary(adds)}; slowest {', '.join(ms(a) for a in sorted(adds)[-3:])}")
    # The daemon's own appends are part of the list now.
    with open(nm.BLOCKLIST) as f:
        text = f.read()

    # dnsmasq's own share: a SIGHUP with the servers-file unchanged, to the
    # first new name answered.
    rereads, reread_cpu = [], []
    for _ in range(REBUILDS):
        before = cpu_seconds(dnsmasq)
        t0 = time.perf_counter()
        ns.sighup_dnsmasq()
        nm.wait_for(lambda: nm.resolves(nm.lookup(fresh())), 120, "an answer after the SIGHUP", interval=0)
        rereads.append(time.perf_counter() - t0)
        time.sleep(0.5)
        reread_cpu.append(cpu_seconds(dnsmasq) - before)
    print(f"dnsmasq's own re-read (SIGHUP, same servers-file) -> a new name answered: {summary(rereads)}; "
          f"dnsmasq CPU {summary(reread_cpu)}")

    imports, removals, stalls, wrong, unanswered, cpu = rebuild_runs(names, text, worker, dnsmasq)
    print(f"rebuild after an import -> new name's subdomain refused: {summary(imports)}")
    print(f"rebuild after a removal -> removed name resolves: {summary(removals)}")
    print(f"longest time without an answer during a rebuild (DNS stall): {summary(stalls)}; "
          f"meanwhile {unanswered} lookups given up by glibc, {len(wrong)} wrong answers {wrong[:3]}")
    print(f"CPU per rebuild: daemon {summary(cpu['daemon'])}; dnsmasq {summary(cpu['dnsmasq'])}")

    lines = log_lines()[logged:]
    loaded = [line.strip() for line in lines if "Blocklist loaded" in line]
    print(f"the daemon's log: {len(loaded)} rebuilds, the last {2 * REBUILDS + 1}:")
    for line in loaded[-2 * REBUILDS - 1:]:
        print(f"  {line}")
    for line in lines:
        if "error" in line or "Protection" in line:
            print(f"  {line.strip()}")

    t0 = time.perf_counter()
    code = daemon.stop(signal.SIGTERM, timeout=120)
    left = ns.daemon_files()
    print(f"stop: exit {code} in {time.perf_counter() - t0:.2f} s; files of the daemon's left: {len(left)} {left[:5]}")
    nm.wait_for(lambda: nm.resolves(nm.lookup(f"after-stop.{names[0]}")), 60, "listed names resolving after stop")


def main():
    ns = nm.enter()
    ns.start()
    nm.make_users()
    nm.packaged_lists()
    try:
        for n in SIZES:
            bench_size(ns, n)
    finally:
        strays = ns.stop()
        if strays:
            print(f"processes left in the namespace (killed): {strays}")


if __name__ == "__main__":
    main()
