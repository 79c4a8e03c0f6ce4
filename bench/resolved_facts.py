#!/usr/bin/python3
"""What a blocker in front of systemd-resolved has to live with, measured in
the systemd-resolved machine of the tests (host/tests/system/resolved_namespace.py);
the facts the resolved engine is built on, printed to be read again on a
newer resolved. The blocker is put in front by hand as in bench/resolved_stub.py.

- how the machine shows what it runs: /etc/resolv.conf, resolved's
  ResolvConfMode, NetworkManager's DnsManager (Mode, RcManager);
- what resolved says of its links over D-Bus, and which changes reach a
  watcher (PropertiesChanged, its per-link state files);
- a restart of resolved, the drop-in taken away (stop), the blocker's dnsmasq
  killed then the drop-in taken away (crash and undo), a restart of
  NetworkManager: lookups of new names through the stub meanwhile, each asked
  again after 0.25 s without an answer;
- NetworkManager handing its links to a restarted resolved;
- the upstreams followed through dnsmasq's resolv-file on a Wi-Fi -> wired
  switch, 1M names loaded;
- a full tunnel's `~.` beside the blocker's: listed names as routing domains
  of the blocker's own (resolved keeps 256), the tunnel link's server taken
  over while NetworkManager re-activates the VPN, listed names answered
  0.0.0.0 instead of NXDOMAIN (a race);
- the self-check: `.invalid` never leaves resolved; a `.test` name that only
  the blocker answers, and a generation marker under it that it refuses;
- resolved's cache with CacheFromLocalhost=yes, and FlushCaches.

Run as root after scripts/setup: bench/resolved_facts.py [--network-manager]"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import nm_namespace as nm  # noqa: E402
import resolved_namespace as rn  # noqa: E402
from resolved_stub import servers_text  # noqa: E402
from synthetic_names import fresh, synthetic  # noqa: E402

RETRY = 0.25
BLOCKER = "127.0.0.77"
BLOCKER_DIR = "/run/hand-blocker"
DROP_IN = f"{rn.DROP_IN_DIR}/ramparo.conf"
MANAGER = ("org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager")
NM_DNS = ("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/DnsManager",
          "org.freedesktop.NetworkManager.DnsManager")


def say(*args):
    print(*args, flush=True)


class HandBlocker:
    """dnsmasq on 127.0.0.77 with a servers-file and its upstreams in a
    resolv-file of its own (re-read by dnsmasq when it changes), and resolved's
    drop-in."""

    def __init__(self, names, upstreams, extra=()):
        os.makedirs(BLOCKER_DIR, exist_ok=True)
        self.servers = f"{BLOCKER_DIR}/servers.conf"
        self.upstreams = f"{BLOCKER_DIR}/upstreams.conf"
        self.write(self.servers, servers_text(names))
        self.set_upstreams(upstreams)
        self.args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-hosts",
                     f"--listen-address={BLOCKER}", "--bind-interfaces", f"--pid-file={BLOCKER_DIR}/pid",
                     f"--servers-file={self.servers}", f"--resolv-file={self.upstreams}",
                     "--address=/use-application-dns.net/", *extra]
        self.start()

    @staticmethod
    def write(path, text):
        with open(path + ".new", "w") as f:
            f.write(text)
        os.chmod(path + ".new", 0o644)
        os.rename(path + ".new", path)

    def set_upstreams(self, servers):
        self.write(self.upstreams, "".join(f"nameserver {s}\n" for s in servers))

    def start(self):
        self.proc = subprocess.Popen(self.args, stderr=subprocess.DEVNULL)
        nm.wait_for(lambda: rn.query(BLOCKER, "probe.example", timeout=RETRY)[0] == "NOERROR", 120, "the blocker")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def place(machine, extra=""):
    os.makedirs(rn.DROP_IN_DIR, exist_ok=True)
    with open(DROP_IN, "w") as f:
        f.write(f"[Resolve]\nDNS={BLOCKER}\nDomains=~.\n{extra}")
    machine.restart_resolved()


def unplace(machine):
    os.remove(DROP_IN)
    machine.restart_resolved()


def probe_during(action):
    """New names through the stub every millisecond while `action` runs and
    for a second after, each asked again after RETRY without an answer."""
    stop, waits, codes = threading.Event(), [], []

    def loop():
        while not stop.is_set():
            name, t0, tries = fresh("w"), time.monotonic(), 0
            while True:
                tries += 1
                code, _ = rn.query(rn.STUB, name, timeout=RETRY)
                if code is not None or stop.is_set():
                    break
            waits.append((time.monotonic() - t0, tries))
            codes.append(code)
            time.sleep(0.001)

    thread = threading.Thread(target=loop)
    thread.start()
    time.sleep(0.2)
    t0 = time.monotonic()
    action()
    took = time.monotonic() - t0
    time.sleep(1)
    stop.set()
    thread.join()
    failed = [c for c in codes if c != "NOERROR"]
    return (f"{took * 1000:.0f} ms; {len(codes)} names, {len(failed)} not answered NOERROR "
            f"{sorted(set(map(str, failed)))}, {sum(1 for _, t in waits if t > 1)} asked again, "
            f"longest wait {max(w for w, _ in waits) * 1000:.0f} ms")


def facts_detection(machine):
    say("== what the machine runs")
    say(f"/etc/resolv.conf -> {os.readlink('/etc/resolv.conf')}")
    say(f"resolved's ResolvConfMode: {rn.bus_property(*MANAGER, 'ResolvConfMode')}")
    if machine.network_manager:
        for prop in ("Mode", "RcManager", "Configuration"):
            say(f"NetworkManager's DnsManager {prop}: {rn.bus_property(*NM_DNS, prop)}")


def facts_link_state(machine):
    say("== resolved's links over D-Bus")
    say(f"Link objects: {json.dumps({d: s for d, s in machine.link_state().items() if s['dns']})}")
    say(f"Manager.DNS (ifindex, family, address): {rn.bus_property(*MANAGER, 'DNS')}")
    say(f"Manager.Domains (ifindex, domain, routing only): {rn.bus_property(*MANAGER, 'Domains')}")
    monitor = subprocess.Popen(["gdbus", "monitor", "--system", "--dest", "org.freedesktop.resolve1"],
                               stdout=subprocess.PIPE, text=True)
    seen = []
    threading.Thread(target=lambda: seen.extend(monitor.stdout), daemon=True).start()
    time.sleep(0.5)
    netif = "/run/systemd/resolve/netif"

    def change(what, action):
        before = {f: os.stat(f"{netif}/{f}").st_mtime_ns for f in os.listdir(netif)}
        del seen[:]
        action()
        time.sleep(0.5)
        after = {f: os.stat(f"{netif}/{f}").st_mtime_ns for f in os.listdir(netif)}
        signals = [line.split(":")[1].split("(")[0].strip() for line in seen if "PropertiesChanged" in line]
        files = sorted(f for f in set(before) | set(after) if before.get(f) != after.get(f))
        say(f"{what}: PropertiesChanged {signals or 'none'}; state files changed: {files or 'none'}")

    change("a VPN link with ~corp.example comes", lambda: machine.add_link(rn.CORP_VPN))
    index = socket.if_nametoindex(rn.CORP_VPN.device)
    change("its routing domain alone changes", lambda: machine.resolvectl("domain", rn.CORP_VPN.device, "~corp2.example"))
    change("its default route alone changes", lambda: machine.resolvectl("default-route", rn.CORP_VPN.device, "yes"))
    machine.resolvectl("domain", rn.CORP_VPN.device, "~corp.example")
    machine.resolvectl("default-route", rn.CORP_VPN.device, "no")
    change(f"it goes (state file {index})", lambda: machine.remove_link(rn.CORP_VPN.device))
    monitor.terminate()
    monitor.wait()
    machine.stop_resolved()
    machine.start_resolved()
    time.sleep(0.3)
    say(f"after a bare restart of resolved, its links: "
        f"{json.dumps({d: s for d, s in machine.link_state().items() if s['dns']})}")
    machine.wait_links()
    pid = machine.resolved.pid
    machine.resolved.send_signal(signal.SIGHUP)
    machine.resolved.wait(10)
    say(f"a SIGHUP to resolved {pid}: it exits ({machine.resolved.returncode})")
    machine.resolved = None
    machine.start_resolved()
    machine.wait_links()


def facts_windows(machine, blocker):
    say("== lookups of new names through the stub meanwhile")
    say(f"restart of resolved, blocker in front: {probe_during(machine.restart_resolved)}")
    say(f"stop: drop-in taken away, resolved restarted: {probe_during(lambda: unplace(machine))}")
    place(machine)

    def crash_and_undo():
        blocker.kill()
        time.sleep(0.5)
        unplace(machine)
    say(f"blocker's dnsmasq killed, 0.5 s, then the drop-in taken away: {probe_during(crash_and_undo)}")
    blocker.start()
    place(machine)
    if machine.network_manager:
        say(f"restart of NetworkManager, blocker in front: {probe_during(machine.restart_network_manager)}")
        ready, back = [], []
        for _ in range(10):
            machine.stop_resolved()
            t0 = time.monotonic()
            machine.start_resolved()
            ready.append(time.monotonic() - t0)
            t1 = time.monotonic()
            machine.wait_links()
            back.append(time.monotonic() - t1)
        say(f"resolved started to ready: {max(ready) * 1000:.0f} ms at most; ready to NetworkManager's links "
            f"back: {min(back) * 1000:.0f}-{max(back) * 1000:.0f} ms (10 restarts)")
        machine.nm.terminate()
        machine.nm.wait(15)
        say(f"NetworkManager stopped: resolved keeps "
            f"{json.dumps({d: s['dns'] for d, s in machine.link_state().items() if s['dns']})}")
        machine._start_network_manager()
        machine.wait_links()


def facts_follow(machine):
    say("== upstreams followed through dnsmasq's resolv-file, 1M names loaded")
    names = synthetic(1_000_000)
    blocker = HandBlocker(names, [rn.WIFI_SERVER.address])
    nm.wait_for(lambda: rn.query(BLOCKER, names[-1], timeout=RETRY)[0] == "NXDOMAIN", 120, "1M names loaded")
    place(machine)
    machine.add_link(rn.WIRED)
    machine.remove_link(rn.WIFI.device)
    t0 = time.monotonic()
    blocker.set_upstreams([rn.WIRED_SERVER.address])
    first, asked, unanswered = None, 0, 0
    while time.monotonic() - t0 < 2:
        asked += 1
        code, addrs = rn.query(rn.STUB, fresh("sw"), timeout=RETRY)
        unanswered += code is None
        if first is None and rn.answered_by(addrs) == "wired":
            first = time.monotonic() - t0
    still = sum(1 for n in names[::100_000] if rn.query(rn.STUB, n)[0] == "NXDOMAIN")
    say(f"resolv-file renamed -> first answer from the wired link's server: {first * 1000:.0f} ms; {asked} names "
        f"asked meanwhile, {unanswered} unanswered within {RETRY} s; listed names still refused: {still} of 10")
    machine.add_link(rn.WIFI)
    machine.remove_link(rn.WIRED.device)
    blocker.set_upstreams([rn.WIFI_SERVER.address])
    blocker.write(blocker.servers, servers_text(["blocked.example"]))
    blocker.proc.send_signal(signal.SIGHUP)
    return blocker


def facts_tie(machine, blocker):
    say("== a full tunnel's ~. beside the blocker's")
    machine.add_link(rn.TUNNEL_VPN)
    sample = [f"t{i}.blocked.example" for i in range(100)]
    through = sum(1 for n in sample if rn.query(rn.STUB, n)[1])
    say(f"listed names with an address through the stub: {through} of {len(sample)}")
    for count in (1000, 10000):
        listed = [f"r{i}.blocked.example" for i in range(count)]
        lines = "".join("Domains=" + " ".join("~" + n for n in listed[i:i + 500]) + "\n" for i in range(0, count, 500))
        place(machine, lines)
        held = sum(1 for ifindex, _, _ in rn.bus_property(*MANAGER, "Domains") if ifindex == 0)
        through = sum(1 for n in listed[::count // 100] if rn.query(rn.STUB, n)[1])
        say(f"{count} listed names as routing domains of the blocker's: resolved holds {held} global domains, "
            f"{through} of 100 sampled listed names still get an address")
    place(machine)
    if machine.network_manager:
        say(f"the tunnel link's server taken over, NetworkManager re-activating the VPN 5 times: {takeover(machine)}")
    blocker.stop()
    answered_null = HandBlocker(["unused.example"], [rn.WIFI_SERVER.address],
                                ["--address=/blocked.example/0.0.0.0", "--address=/blocked.example/::"])
    won = sum(1 for i in range(100) if rn.query(rn.STUB, f"z{i}.blocked.example")[1] == {"0.0.0.0"})
    won_nss = sum(1 for i in range(100)
                  if machine.lookup(f"y{i}.blocked.example", "resolve") <= {"0.0.0.0", "::"})
    say(f"listed names answered 0.0.0.0 instead of NXDOMAIN, tunnel's server on loopback too: the blocker's answer "
        f"taken for {won} of 100 through the stub, {won_nss} of 100 through nss-resolve (first answer wins)")
    answered_null.stop()
    machine.remove_link(rn.TUNNEL_VPN.device)
    blocker.start()


def takeover(machine):
    """SetLinkDNS of the tunnel link to the blocker, again whenever resolved's
    servers change (PropertiesChanged), while NetworkManager re-activates it."""
    monitor = subprocess.Popen(["gdbus", "monitor", "--system", "--dest", "org.freedesktop.resolve1"],
                               stdout=subprocess.PIPE, text=True)
    applied = [0]

    def follow():
        for line in monitor.stdout:
            if "PropertiesChanged" in line and machine.link_state().get(rn.TUNNEL_VPN.device, {}).get("dns") != [BLOCKER]:
                machine.resolvectl("dns", rn.TUNNEL_VPN.device, BLOCKER)
                applied[0] += 1
    threading.Thread(target=follow, daemon=True).start()
    machine.resolvectl("dns", rn.TUNNEL_VPN.device, BLOCKER)
    time.sleep(0.5)
    stop, asked, leaked = threading.Event(), [0], []

    def probe():
        while not stop.is_set():
            asked[0] += 1
            if rn.query(rn.STUB, f"p{asked[0]}.blocked.example", timeout=RETRY)[1]:
                leaked.append(time.monotonic())
    thread = threading.Thread(target=probe)
    thread.start()
    starts = []
    for _ in range(5):
        starts.append(time.monotonic())
        subprocess.run(["nmcli", "connection", "up", rn.TUNNEL_VPN.device], capture_output=True)
        time.sleep(0.5)
    stop.set()
    thread.join()
    monitor.terminate()
    windows = []
    for t in starts:
        near = [x - t for x in leaked if t <= x <= t + 0.5]
        if near:
            windows.append(f"{near[0] * 1000:.0f}-{near[-1] * 1000:.0f} ms")
    return (f"{len(leaked)} of {asked[0]} listed names got an address, in windows after each re-activation "
            f"{windows}; taken over again {applied[0]} times")


def facts_self_check(machine):
    say("== the self-check")
    blocker = HandBlocker(["blocked.example", "g42.ramparo-self-check.test"], [rn.WIFI_SERVER.address],
                          ["--address=/ramparo-self-check.invalid/127.0.0.1",
                           "--address=/ramparo-self-check.test/127.0.0.1", "--address=/ramparo-self-check.test/::1"])
    place(machine)
    for name in ("x.ramparo-self-check.invalid", "x.ramparo-self-check.test", "g42.ramparo-self-check.test",
                 "g43.ramparo-self-check.test"):
        say(f"{name}: the blocker {rn.query(BLOCKER, name)}, the Wi-Fi server {rn.query(rn.WIFI_SERVER.address, name)}, "
            f"the stub {rn.query(rn.STUB, name)}, nss-resolve {machine.lookup_or_error(name, 'resolve')}")
    blocker.stop()


def facts_cache(machine):
    say("== resolved's cache")
    upstream = subprocess.Popen(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                 "--no-hosts", "--listen-address=127.0.0.6", "--bind-interfaces",
                                 "--pid-file=/run/ttl-upstream.pid", "--address=/#/192.0.2.6", "--local-ttl=300"])
    blocker = HandBlocker(["blocked.example"], ["127.0.0.6"])
    for setting in ("no", "yes"):
        place(machine, f"CacheFromLocalhost={setting}\n")
        name = f"soon-{setting}.example"
        before = rn.query(rn.STUB, name)
        blocker.write(blocker.servers, servers_text(["blocked.example", name]))
        blocker.proc.send_signal(signal.SIGHUP)
        nm.wait_for(lambda: rn.query(BLOCKER, name)[0] == "NXDOMAIN", 30, "the re-read")
        after = rn.query(rn.STUB, name)
        t0 = time.monotonic()
        rn.bus_call(*MANAGER, "FlushCaches")
        flushed = time.monotonic() - t0
        say(f"CacheFromLocalhost={setting}: a 300 s answer {before}; once listed {after}; after FlushCaches "
            f"({flushed * 1000:.1f} ms) {rn.query(rn.STUB, name)}")
    blocker.stop()
    upstream.terminate()
    upstream.wait()
    unplace(machine)


def main():
    machine = rn.enter("--network-manager" in sys.argv)
    machine.start()
    say(f"systemd-resolved {open(os.path.join(rn.UNPACKED, '..', 'version')).read().strip()}, "
        f"{'NetworkManager in front' if machine.network_manager else 'resolved alone'}, "
        f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}")
    try:
        facts_detection(machine)
        facts_link_state(machine)
        blocker = facts_follow(machine)
        facts_windows(machine, blocker)
        facts_tie(machine, blocker)
        blocker.stop()
        unplace(machine)
        facts_self_check(machine)
        unplace(machine)
        facts_cache(machine)
    finally:
        machine.stop()


if __name__ == "__main__":
    main()
