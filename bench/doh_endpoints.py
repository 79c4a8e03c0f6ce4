#!/usr/bin/python3
"""What refusing the names of DNS-over-HTTPS servers does, as peers do with
public lists of encrypted-DNS endpoints: the real daemon (nm_namespace.py)
with a list that holds a blocked name and the local DoH server's name
(browsers.DOH_NAME), and real browsers whose profiles turn DoH on in each
way a user can, each asked for the blocked name and for unlisted names in
new tabs: the outcome, how long each load took, and whether the DoH server
was asked at all. Firefox ESR's DoH policy is left out of the way (the
daemon places it where this Firefox does not read it today), as is
Chromium's (removed once the daemon has placed it), so that what the
refused name does is seen alone.

Run as root after a build: bench/doh_endpoints.py [build-dir] (RUNS, default 3)."""
import glob
import os
import statistics
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import real_daemon as rd  # noqa: E402  (the namespace)
import browsers as br  # noqa: E402

nm = rd.nm
RUNS = int(os.environ.get("RUNS", "3"))


CASES = [
    ("Firefox ESR, network.trr.mode 2 (DoH first), DoH server found by name", br.FirefoxEsr,
     dict(doh_mode=2, prefs={"network.trr.bootstrapAddr": ""})),
    ("Firefox ESR, network.trr.mode 3 (DoH only), DoH server found by name", br.FirefoxEsr,
     dict(doh_mode=3, prefs={"network.trr.bootstrapAddr": ""})),
    ("Firefox ESR, network.trr.mode 3, the DoH server's address given (network.trr.bootstrapAddr)",
     br.FirefoxEsr, dict(doh_mode=3)),
    ("Chromium, secure DNS \"secure\" in its profile, no policy", br.Chromium, {}),
]


def main():
    ns = nm.enter()
    ns.upstream_ttl = 300
    ns.start()
    br.add_upstream_addresses()
    web = br.WebServer()
    authority = br.Authority(f"{ns.scratch}/authority")
    doh = br.DohServer(authority)
    os.makedirs(nm.SHARE)
    nm.replace_list(f"blocked.example\n{br.DOH_NAME}\n")
    try:
        daemon = nm.Daemon(rd.DAEMON, "--check-every", "30")
        for path in glob.glob("/etc/chromium/policies/managed/*.json"):
            os.unlink(path)
        print(f"{br.DOH_NAME} through the system's resolver: {nm.lookup_or_error(br.DOH_NAME)}")
        for label, browser, options in CASES:
            since = len(doh.queries)
            with browser(doh=doh.template(), authority=authority, label=label, **options) as b:
                blocked, unlisted = [], []
                for k in range(RUNS):
                    blocked.append(b.load(f"r{k}.blocked.example"))
                    unlisted.append(b.load(f"r{k}-{label[:8].replace(' ', '')}.unlisted.example"))
            asked = len(doh.queries) - since

            def said(outcomes):
                kinds = ", ".join(sorted({o.kind for o in outcomes}))
                median = statistics.median(o.seconds for o in outcomes) * 1000
                return f"{kinds} (median {median:.0f} ms, max {max(o.seconds for o in outcomes) * 1000:.0f} ms)"
            print(f"{label}:\n  a blocked name's subdomain: {said(blocked)}\n  unlisted names: {said(unlisted)}\n"
                  f"  DoH server asked {asked} times")
        daemon.stop()
    finally:
        web.stop()
        doh.stop()
        strays = ns.stop()
        if strays:
            print(f"processes left in the namespace (killed): {strays}")


if __name__ == "__main__":
    main()
