#!/usr/bin/python3
"""The real daemon on both of its engines, each in the namespaces of the
system tests, at 100,000 and 1,000,000 synthetic domains, with the same
columns:
- network-manager: a real NetworkManager and its dnsmasq plugin
  (host/tests/system/nm_namespace.py); every lookup goes through glibc's
  getaddrinfo to the dnsmasq NetworkManager runs;
- systemd-resolved: Debian's systemd-resolved alone, unpacked
  (host/tests/system/resolved_namespace.py), in front of the daemon's own
  dnsmasq; every lookup goes through getaddrinfo to resolved's stub
  (nss-dns), and the latencies also through nss-resolve.
The upstream answers every name at once (A and AAAA). For each size:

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
- systemd-resolved only: a full tunnel's `~.` added and taken away again,
  sampled every 10 ms: how long the status said active while resolved had
  the tunnel (never, is the goal);
- stop, and kill -9 followed by --undo: files of the daemon's left behind,
  and the time to a listed name resolving again;
- the daemon's log: its rebuilds and its verdicts.

Run as root after a build: bench/real_daemon.py [build-dir]
[--engine=network-manager|systemd-resolved] (both, each in a machine of its
own, without it; RAMPARO_BENCH_SIZES=100000 for one size; RAMPARO_BENCH_RUNS
for the number of adds and rebuilds timed, default 20 and 3)."""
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
args = [a for a in sys.argv[1:] if not a.startswith("--")]
build = os.path.abspath(args[0] if args else os.path.join(here, "..", "build"))
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import nm_namespace as nm  # noqa: E402
import resolved_namespace as rn  # noqa: E402
from synthetic_names import fresh, synthetic  # noqa: E402

ENGINES = ("network-manager", "systemd-resolved")
ENGINE = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--engine=")), None)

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


class NetworkManagerScene:
    """NetworkManager's dnsmasq plugin: the machine of test_real_daemon."""
    def __init__(self):
        self.ns = nm.enter()
        self.ns.start()

    def dnsmasq_pid(self):
        return self.ns.dnsmasq_pid()

    def daemon_files(self):
        return self.ns.daemon_files()

    def stop(self):
        return self.ns.stop()


class ResolvedScene:
    """systemd-resolved alone with a Wi-Fi link, the machine of
    test_resolved_daemon; systemd's bus API stood in for."""
    OWN = ("/run/systemd/resolve/",)

    def __init__(self):
        self.ns = rn.enter(network_manager=False)
        self.ns.start(links=(rn.WIFI,))
        self.service_manager = rn.ServiceManager(self.ns)

    def dnsmasq_pid(self):
        for pid, name in nm.processes().items():
            if name == "dnsmasq" and "--listen-address=127.0.0.77" in nm._read(f"/proc/{pid}/cmdline"):
                return pid
        return None

    def daemon_files(self):
        return [p for p in self.ns.daemon_files() if not p.startswith(self.OWN)]

    def stop(self):
        self.service_manager.stop()
        return self.ns.stop()


def tunnel_bypass(scene):
    """A full tunnel's ~. beside the blocker's: how long the status said
    active after resolved had it (both read every millisecond), and whether
    it said active again while it was there."""
    with rn.BypassWindow(rn.TUNNEL_VPN.device, nm.status) as bypass:
        t0 = time.perf_counter()
        scene.ns.add_link(rn.TUNNEL_VPN)
        nm.wait_for(lambda: nm.status().get("active") is False, 30, "not active with the tunnel")
        said = time.perf_counter() - t0
        time.sleep(1)
        scene.ns.remove_link(rn.TUNNEL_VPN.device)
        t1 = time.perf_counter()
        nm.wait_for(lambda: nm.status().get("active") is True, 60, "active again without the tunnel")
        back = time.perf_counter() - t1
    print(f"full tunnel (~.): status active at most {ms(bypass.window)} after resolved had the ~. "
          f"({'active again meanwhile' if bypass.active_while else 'never again while it was there'}); "
          f"not active {ms(said)} after the link began to be added; active again {ms(back)} after it went")


def bench_size(scene, n):
    print(f"\n== {n:,} domains (load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")
    names = synthetic(n)
    text = "\n" + "\n".join(names) + "\n"
    nm.replace_list(text)

    base_unlisted = latencies([fresh() for _ in range(500)])
    print(f"lookup, no daemon:   unlisted (new) {summary(base_unlisted)}")
    resolved = isinstance(scene, ResolvedScene)
    if resolved:
        base_resolve = resolve_latencies(scene, [fresh() for _ in range(500)])
        print(f"lookup, no daemon:   unlisted (new), nss-resolve {summary(base_resolve)}")

    logged = len(log_lines())
    t0 = time.perf_counter()
    daemon = nm.Daemon(DAEMON, "--check-every", "30", ready_timeout=300)
    print(f"start -> active: {time.perf_counter() - t0:.2f} s")
    dnsmasq = scene.dnsmasq_pid()
    # The worker holds the list; the privileged part is small.
    worker = next(pid for pid, name in nm.processes().items()
                  if name == "ramparo-daemon" and pid != daemon.proc.pid)
    d_rss, d_peak = nm.memory(worker)
    m_rss, m_peak = nm.memory(dnsmasq)
    print(f"memory: daemon RSS {d_rss:.1f} MiB (peak {d_peak:.1f}); dnsmasq RSS {m_rss:.1f} MiB (peak {m_peak:.1f})")

    with_daemon = latencies([fresh() for _ in range(500)])
    print(f"lookup, {n:,} listed: unlisted (new) {summary(with_daemon)}; added median "
          f"{ms(statistics.median(with_daemon) - statistics.median(base_unlisted))}")
    if resolved:
        with_resolve = resolve_latencies(scene, [fresh() for _ in range(500)])
        print(f"lookup, {n:,} listed: unlisted (new), nss-resolve {summary(with_resolve)}; added median "
              f"{ms(statistics.median(with_resolve) - statistics.median(base_resolve))}")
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
        os.kill(dnsmasq, signal.SIGHUP)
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

    if resolved:
        tunnel_bypass(scene)

    def cleaned_up(what, undo):
        """Times `undo` (a stop), then a listed name to resolving again; what is left."""
        t0 = time.perf_counter()
        code = undo()
        done = time.perf_counter()
        left = scene.daemon_files()
        nm.wait_for(lambda: nm.resolves(nm.lookup(fresh("after") + "." + names[0])), 60,
                    f"listed names resolving after {what}", interval=0.001)
        print(f"{what}: exit {code} in {done - t0:.2f} s; a listed name resolves {ms(time.perf_counter() - done)} "
              f"after; files of the daemon's left: {len(left)} {left[:5]}")

    cleaned_up("stop", lambda: daemon.stop(signal.SIGTERM, timeout=120))
    daemon = nm.Daemon(DAEMON, "--check-every", "30", ready_timeout=300)
    daemon.stop(signal.SIGKILL)
    nm.wait_for(lambda: "ramparo-daemon" not in nm.processes().values(), 30, "the worker to end")
    cleaned_up("kill -9, then --undo",
               lambda: subprocess.run([DAEMON, "--undo"], capture_output=True, timeout=120).returncode)


def resolve_latencies(scene, names):
    """getaddrinfo through nss-resolve, timed in its own child process."""
    out = []
    for name in names:
        t0 = time.perf_counter()
        scene.ns.lookup(name, "resolve")
        out.append(time.perf_counter() - t0)
    return out


def main():
    if ENGINE is None:
        # Each engine in a machine of its own: this script again.
        failed = [e for e in ENGINES if subprocess.call([sys.executable, os.path.abspath(__file__), *sys.argv[1:],
                                                         f"--engine={e}"])]
        sys.exit(f"failed: {', '.join(failed)}" if failed else 0)
    scene = NetworkManagerScene() if ENGINE == "network-manager" else ResolvedScene()
    print(f"=== engine {ENGINE}")
    nm.make_users()
    nm.packaged_lists()
    scene.ns.baseline = scene.ns.written()
    try:
        for n in SIZES:
            bench_size(scene, n)
    finally:
        strays = scene.stop()
        if strays:
            print(f"processes left in the namespace (killed): {strays}")


if __name__ == "__main__":
    main()
