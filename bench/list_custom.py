#!/usr/bin/env python3
"""list_custom as the Block Manager's first load of a big list pays for it: `ramparo-invoke
list_custom` as a whole process, on blocklist_bench's 1,000,000-line fixture (blocklist.txt and
imported.txt) put at the product's paths in a private mount namespace, beside `LC_ALL=C sort -u` on
the same blocklist and, optionally, a baseline build's ramparo-invoke. Runs are interleaved;
medians of wall-clock time, CPU time (user + system) and page faults. The two builds' answers are
compared byte for byte. With --callgrind, the instructions of one run of each under valgrind (all
threads together), the steadier figure on a busy machine.

With --domains, the same for `ramparo-invoke list_domains` (the whole list as it is, hosts-style
lines included), beside `wc -l` on the same file: the least a command reading every line costs.

  bench/list_custom.py [build-dir [baseline-build-dir]] [--callgrind] [--domains]
                                                      (needs root or user namespaces; RUNS=11)
"""
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
RUNS = int(os.environ.get("RUNS", "11"))
PRODUCT_DIR = "/usr/local/share/ramparo"


def inside(fixture, commands, callgrind, goal):
    """In the namespace: the fixture at the product's paths, then the measurements."""
    subprocess.run(["mount", "-t", "tmpfs", "none", os.path.dirname(PRODUCT_DIR)], check=True)
    os.mkdir(PRODUCT_DIR)
    subprocess.run(["mount", "--bind", fixture, PRODUCT_DIR], check=True)
    env = dict(os.environ, LC_ALL="C")

    digests = {}
    reference = commands[0][0]
    for name, argv in commands:
        if name != reference:
            out = subprocess.run(argv, env=env, stdout=subprocess.PIPE, check=True).stdout
            digests[name] = hashlib.sha256(out).hexdigest()
    if len(set(digests.values())) > 1:
        print("ANSWERS DIFFER:", digests)
        sys.exit(1)

    samples = {name: [] for name, _ in commands}
    for _ in range(RUNS):
        for name, argv in commands:
            t0 = time.monotonic()
            proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = (time.monotonic() - t0) * 1000
            proc.returncode = os.waitstatus_to_exitcode(status)
            if proc.returncode != 0:
                sys.exit(f"{name} failed")
            samples[name].append((wall, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_minflt))

    instructions = {}
    if callgrind:
        for name, argv in commands:
            out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
            m = re.search(r"Collected : (\d+)", out)
            instructions[name] = int(m.group(1)) if m else float("nan")

    med = {name: [statistics.median(s[k] for s in rows) for k in range(3)] for name, rows in samples.items()}
    ref_wall, ref_cpu = med[reference][0], med[reference][1]
    short = "x " + reference.split()[0]
    print(f"load average at the end: {os.getloadavg()[0]:.1f}; {RUNS} runs each, interleaved; answers identical")
    print(f"{'command':30}{'wall ms':>9}{short:>8}{'cpu ms':>9}{short:>8}{'faults':>9}"
          + (f"{'instructions':>15}{short:>8}" if callgrind else ""))
    for name, _ in commands:
        wall, cpu, faults = med[name]
        line = f"{name:30}{wall:9.1f}{wall / ref_wall:7.2f}x{cpu:9.1f}{cpu / ref_cpu:7.2f}x{faults:9.0f}"
        if callgrind:
            ins = instructions[name]
            line += f"{ins:15,}{ins / instructions[reference]:7.2f}x"
        print(line)
    print(goal)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    callgrind = "--callgrind" in sys.argv
    if args and args[0] == "inside":
        fixture, callgrind, domains = args[1], args[2] == "1", args[3] == "1"
        if domains:
            command, goal = "list_domains", "goal: list_domains wall-clock <= 5x wc -l"
            commands = [("wc -l", ["/usr/bin/wc", "-l", PRODUCT_DIR + "/blocklist.txt"])]
        else:
            command, goal = "list_custom", "goal: list_custom wall-clock <= 0.5x sort -u"
            commands = [("sort -u", ["/usr/bin/sort", "-u", PRODUCT_DIR + "/blocklist.txt"])]
        for label, build in zip(["this build", "baseline"], args[4:]):
            commands.append((f"{command} ({label})", [os.path.join(build, "bin", "ramparo-invoke"), command]))
        inside(fixture, commands, callgrind, goal)
        return
    build = os.path.abspath(args[0] if args else os.path.join(here, "..", "build"))
    builds = [build] + ([os.path.abspath(args[1])] if len(args) > 1 else [])
    for b in builds:
        if not os.access(os.path.join(b, "bin", "ramparo-invoke"), os.X_OK):
            sys.exit(f"no {b}/bin/ramparo-invoke: build the ramparo-invoke target first")
    generator = os.path.join(build, "bin", "blocklist_bench")
    if not os.access(generator, os.X_OK):
        sys.exit(f"no {generator}: build the blocklist_bench target first")
    fixture = tempfile.mkdtemp(prefix="ramparo-bench-")
    try:
        subprocess.run([generator, "--generate", fixture], check=True)
        unshare = ["unshare", "-m", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare.insert(1, "-r")
        rc = subprocess.run(unshare + [sys.executable, os.path.abspath(__file__), "inside", fixture,
                                       "1" if callgrind else "0", "1" if "--domains" in sys.argv else "0"]
                            + builds).returncode
        sys.exit(rc)
    finally:
        shutil.rmtree(fixture)


main()
