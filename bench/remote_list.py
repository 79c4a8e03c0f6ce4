#!/usr/bin/python3
"""The remote hosts list's fetch to its kept copy, for a list of 100,000
lines, in the namespace machine of the system tests (nm_namespace.py,
remote_list_machine.py): the list's host answered with a local address where
a real HTTPS server (a test authority's certificate, trusted only by the
namespace's store) serves it gzip-compressed, as GitHub does.

Timed as whole processes, each run as the service's user would run it (a
UID of its own, the state directory its own), side by side in turn:

- fetched: a changed list (two lists 1,000 names apart, served in turn), so
  each run is a full answer read, checked against the kept copy and written
  whole: the fetch-to-kept time;
- unchanged: the conditional request answered 304, nothing written;
- curl: `curl --compressed -o FILE` of the same answer, the floor of a fetch
  (connection, TLS, transfer, decompression, one write), no check; and the
  same with If-None-Match answered 304, the floor of an unchanged run;
- with a baseline build dir: its ramparo-fetch-list, fetched, beside this one.

Printed per case: wall-clock median (min-max) in ms, CPU (user+system) median,
peak RSS, and the ratios to curl. The fetch's own figure (its log line, from
its start to the copy renamed into place) is printed too.

Run as root after a build: bench/remote_list.py [build-dir [baseline-build-dir]]
(RUNS, default 15; LINES, default 100000)."""
import os
import shutil
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import nm_namespace as nm  # noqa: E402
import remote_list_machine as rl  # noqa: E402

args = sys.argv[1:]
BUILD = os.path.abspath(args[0] if args else os.path.join(here, "..", "build"))
BASELINE = os.path.abspath(args[1]) if len(args) > 1 else None
RUNS = int(os.environ.get("RUNS", "15"))
LINES = int(os.environ.get("LINES", "100000"))
STATE = "/var/lib/ramparo-remote"
URL = f"https://{rl.LIST_HOST}{rl.LIST_PATH}"
UID = rl.DYNAMIC_UIDS[0]
WORDS = ["ads", "track", "metrics", "cdn", "pixel", "news", "bet", "casino", "promo", "stat"]


def names(count, offset=0):
    return [f"{WORDS[i % 10]}{i}.{WORDS[(i // 10) % 10]}-{i % 977}.example" for i in range(offset, offset + count)]


def timed(command, log, peak):
    """Runs `command` as the service's user; (wall s, cpu s, peak RSS KiB,
    exit status). The peak is GNU time's of its own child: a process forked
    from this one would count this one's memory as its own."""
    with open(log, "ab") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak, "setpriv", f"--reuid={UID}",
                                 f"--regid={UID}", "--clear-groups", "--", *command],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    with open(peak) as f:
        rss = int(f.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, rss, os.waitstatus_to_exitcode(status)


def summary(label, samples, floor=None):
    walls, cpus, rss = ([s[i] for s in samples] for i in range(3))
    wall, cpu = statistics.median(walls) * 1000, statistics.median(cpus) * 1000
    line = (f"{label:<38} wall {wall:7.1f} ms ({min(walls) * 1000:.1f}-{max(walls) * 1000:.1f})"
            f"  cpu {cpu:7.1f} ms  peak RSS {max(rss) / 1024:6.1f} MiB")
    if floor:
        line += f"  x{wall / floor[0]:.2f} wall, x{cpu / floor[1]:.2f} cpu of its curl"
    print(line, flush=True)
    return wall, cpu


def main():
    ns = nm.enter()
    ns.start()
    work = f"{ns.scratch}/bench"
    os.makedirs(work)
    server = None
    try:
        server = rl.trusted_server(f"{work}/ca", "bench")
        lists = [rl.Scene(rl.hosts_file(names(LINES, offset)), etag=f'"{offset}"') for offset in (0, 1000)]
        print(f"list: {LINES} lines, {len(lists[0].body) / 2**20:.1f} MiB, "
              f"{len(lists[0].gzipped()) / 2**20:.2f} MiB compressed; {RUNS} runs each; "
              f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors", flush=True)
        os.makedirs(STATE)
        os.chown(STATE, UID, UID)
        programs = {"fetched": os.path.join(BUILD, "bin", "ramparo-fetch-list")}
        if BASELINE:
            programs["fetched (baseline)"] = os.path.join(BASELINE, "bin", "ramparo-fetch-list")
        for name, path in programs.items():
            copy = f"{work}/{name.split()[-1].strip('()')}-fetch-list"
            shutil.copy(path, copy)
            os.chmod(copy, 0o755)
            programs[name] = copy
        log, out, peak = f"{work}/fetch.log", f"{work}/curl-out", f"{work}/peak"
        os.chown(work, UID, UID)
        samples = {name: [] for name in ["curl", "curl 304", *programs, "unchanged"]}
        own = []
        # A first fetch, not timed: each timed one has a copy to check against.
        turn = 0  # the list kept
        server.scene = lists[turn]
        assert timed([programs["fetched"]], log, peak)[3] == 0, open(log).read()
        for run in range(RUNS):
            # The cases in turn, so that a change of the machine's load
            # falls on each alike.
            server.scene = lists[turn]
            samples["curl"].append(timed(["curl", "-sS", "--compressed", "-o", out, URL], log, peak))
            samples["curl 304"].append(timed(["curl", "-sS", "--compressed", "-o", out, "-H",
                                              f"If-None-Match: {lists[turn].etag}", URL], log, peak))
            for name, program in programs.items():
                turn ^= 1  # the other list: a changed one
                server.scene = lists[turn]
                before = os.path.getsize(log)
                result = timed([program], log, peak)
                with open(log) as f:
                    f.seek(before)
                    line = f.read()
                assert result[3] == 0 and "Remote hosts list fetched" in line, line
                samples[name].append(result)
                if name == "fetched":
                    own.append(int(line.rsplit("(", 1)[1].split(" ms")[0]))
            result = timed([programs["fetched"]], log, peak)
            assert result[3] == 0 and "304 Not Modified" in open(log).read().splitlines()[-1]
            samples["unchanged"].append(result)
        floor = summary("curl -o (the floor)", samples["curl"])
        floor_304 = summary("curl -o, answered 304", samples["curl 304"])
        for name in programs:
            summary(f"ramparo-fetch-list {name}", samples[name], floor)
        summary("ramparo-fetch-list unchanged", samples["unchanged"], floor_304)
        print(f"the fetch's own figure (start to the copy in place): median {statistics.median(own)} ms "
              f"({min(own)}-{max(own)})")
        with open(f"{STATE}/hosts.txt") as f:
            kept = sum(1 for line in f if line.strip() and not line.startswith("#"))
        print(f"kept: {kept} names")
    finally:
        if server:
            server.stop()
        ns.stop()


if __name__ == "__main__":
    main()
