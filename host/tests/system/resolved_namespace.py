"""A systemd-resolved desktop of its own for the tests: the namespaces of
nm_namespace.py (network, mount and PID; /etc, /var and /usr overlaid; a
private system bus) with Debian's systemd-resolved and nss-resolve, unpacked
by scripts/setup and copied into the overlaid /usr, never installed on the
machine. /etc/resolv.conf links to ../run/systemd/resolve/stub-resolv.conf,
as on Ubuntu and Fedora.

Two scenes (`enter(network_manager=...)`):
- resolved alone: the links are configured over resolved's D-Bus API, as a
  network configuration manager does;
- the Ubuntu stack: a real NetworkManager with `dns=systemd-resolved` in
  front of it; the links are its connections, and it hands their servers and
  domains to resolved.

The links are veth devices, each with an address of its own and a DNS server
of its own: a dnsmasq on a loopback address that answers every name with
addresses that say which server answered, and refuses `.invalid` names
(NXDOMAIN) as real resolvers do (RFC 6761). `WIFI` and `WIRED` carry the
default route; `CORP_VPN` routes only `~corp.example` to its server;
`TUNNEL_VPN` carries `~.` like a full-tunnel VPN.

Lookups: `Machine.lookup(name, nss)` is glibc's getaddrinfo in a child whose
/etc/nsswitch.conf names nss-dns ("files dns", Ubuntu's) or nss-resolve
("files resolve [!UNAVAIL=return] dns", Fedora's); `host` (nm_namespace)
asks the stub through resolv.conf; `query` asks one server directly and gives
its answer code. At run time: `add_link`, `remove_link`, `set_server`, `restart_resolved`,
`restart_network_manager`; `link_state` reads resolved's view of the links
over D-Bus. `Blocker` is a dnsmasq put in front of resolved by hand (a
servers-file, a drop-in with `DNS=` and `Domains=~.`, a restart).

`ServiceManager` stands in for systemd's bus API as far as the real daemon
uses it: it restarts resolved when root asks for systemd-resolved.service to
be restarted (as systemd would, under systemd's own bus policy for who may
ask) and says when the job is done.

Run alone (`python3 resolved_namespace.py`), the module starts both scenes
and prints what resolved sees.
"""
import dataclasses
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nm_namespace as nm  # noqa: E402

_SOURCE = os.environ.get("RAMPARO_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..")
# Where scripts/setup unpacked systemd-resolved, libnss-resolve and libsystemd-shared.
UNPACKED = os.path.abspath(os.environ.get("RAMPARO_RESOLVED_ROOT") or
                           os.path.join(_SOURCE, "unpacked/systemd-resolved/root"))
# resolved and resolvectl take the private library of their own version from
# there; everything else in the namespace keeps the machine's.
_LIBRARY_PATH = f"{UNPACKED}/usr/lib/x86_64-linux-gnu/systemd"
RESOLVED = "/usr/lib/systemd/systemd-resolved"
RESOLVECTL = "/usr/bin/resolvectl"
RESOLVE1 = "org.freedesktop.resolve1"
STUB = "127.0.0.53"
STUB_RESOLV_CONF = "/run/systemd/resolve/stub-resolv.conf"
DROP_IN_DIR = "/run/systemd/resolved.conf.d"
# Multicast name protocols are off so that a lookup's only way out is unicast
# DNS; no fallback servers, so that nothing ever leaves for a public one.
RESOLVED_CONF = "[Resolve]\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\n"
NM_CONF = """[main]
plugins=keyfile
dns=systemd-resolved
auth-polkit=false
no-auto-default=*

[logging]
level=INFO
"""
NSSWITCH = {
    "dns": "hosts: files dns\n",
    "resolve": "hosts: files resolve [!UNAVAIL=return] dns\n",
}
# nss-resolve with nothing after it: whatever resolves came from it.
RESOLVE_ONLY = "hosts: resolve\n"
LOOKUP_GUARD = 60  # a hang guard: glibc's and resolved's own timeouts end every lookup sooner
# What a name refused by the blocker answers through each path: getaddrinfo's
# "no such name" or "no address", host's "not found".
REFUSED_ERRORS = (socket.EAI_NONAME, socket.EAI_NODATA)


@dataclasses.dataclass(frozen=True)
class Upstream:
    """A DNS server that answers every name with its own two addresses."""
    name: str
    address: str
    v4: str
    v6: str


WIFI_SERVER = Upstream("wifi", nm.UPSTREAM, nm.UPSTREAM_V4, nm.UPSTREAM_V6)  # 127.0.0.2
WIRED_SERVER = Upstream("wired", "127.0.0.3", "192.0.2.2", "2001:db8::2")
CORP_SERVER = Upstream("corp", "127.0.0.4", "198.51.100.4", "2001:db8:4::4")
TUNNEL_SERVER = Upstream("tunnel", "127.0.0.5", "203.0.113.5", "2001:db8:5::5")
UPSTREAMS = [WIFI_SERVER, WIRED_SERVER, CORP_SERVER, TUNNEL_SERVER]


@dataclasses.dataclass(frozen=True)
class Link:
    """A network link as a desktop has it: a device with an address, its DNS
    server, its routing domains, and whether it carries the default route."""
    device: str
    address: str
    server: Upstream
    domains: tuple = ()
    default_route: bool = True

    @property
    def gateway(self):
        return self.address.rsplit(".", 1)[0] + ".1"


# Addresses from 198.18.0.0/15 (set aside for tests, never routed); nothing
# is sent to them: every server sits on loopback.
WIFI = Link("wlan0", "198.18.1.10/24", WIFI_SERVER)
WIRED = Link("eth0", "198.18.2.10/24", WIRED_SERVER)
CORP_VPN = Link("vpn0", "198.18.3.10/24", CORP_SERVER, ("~corp.example",), default_route=False)
TUNNEL_VPN = Link("tun0", "198.18.4.10/24", TUNNEL_SERVER, ("~.",))


def answered_by(addrs):
    """Which upstream's addresses a lookup gave, or None."""
    for u in UPSTREAMS:
        if addrs and (u.v4 in addrs or u.v6 in addrs):
            return u.name
    return None


def enter(network_manager=False):
    """Re-executes the calling script in fresh namespaces (nm_namespace.enter);
    in the child, returns an unstarted Machine."""
    return Machine(nm.enter().scratch, network_manager)


class Resolver:
    """glibc's getaddrinfo in a child process of its own whose
    /etc/nsswitch.conf names one way to DNS, so that each lookup takes
    exactly that way."""
    CHILD = r"""
import json, socket, sys
for line in sys.stdin:
    try:
        infos = socket.getaddrinfo(line.strip(), None, socket.AF_UNSPEC, socket.SOCK_STREAM)
        out = [sorted({i[4][0] for i in infos}), None]
    except socket.gaierror as e:
        out = [[], e.errno]
    print(json.dumps(out), flush=True)
"""

    def __init__(self, scratch, nss, hosts_line=None):
        conf = f"{scratch}/nsswitch-{nss}.conf"
        with open(conf, "w") as f:
            f.write(hosts_line or NSSWITCH[nss])
        self.nss = nss
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" /etc/nsswitch.conf && exec /usr/bin/python3 -c "$2"', "sh", conf, self.CHILD],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def lookup_or_error(self, name):
        """(addresses, None), or (empty set, getaddrinfo's error code)."""
        self.proc.stdin.write(name + "\n")
        self.proc.stdin.flush()
        if not select.select([self.proc.stdout], [], [], LOOKUP_GUARD)[0]:
            raise AssertionError(f"getaddrinfo under nss-{self.nss} hung on {name}")
        addrs, error = json.loads(self.proc.stdout.readline())
        return set(addrs), error

    def lookup(self, name):
        return self.lookup_or_error(name)[0]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def query(server, name, qtype="A", timeout=3):
    """Asks one DNS server directly: (answer code as text, addresses), or
    (None, set()) when it gave no answer in time."""
    import dns.exception
    import dns.message
    import dns.query
    try:
        answer = dns.query.udp(dns.message.make_query(name, qtype), server, timeout=timeout)
    except dns.exception.Timeout:
        return None, set()
    addrs = {item.address for rrset in answer.answer for item in rrset if hasattr(item, "address")}
    return dns.rcode.to_text(answer.rcode()), addrs


def host(name):
    """`host` through resolv.conf (the stub): (addresses, None) when found,
    (empty set, the answer code: "NXDOMAIN", "SERVFAIL", ...) when not, and
    (None, "no answer") when it got none."""
    out = subprocess.run(["host", "-W", "3", "-t", "A", name], capture_output=True, text=True)
    addrs = set(re.findall(r"has address (\S+)", out.stdout))
    if addrs:
        return addrs, None
    code = re.search(r"not found: \d+\((\w+)\)", out.stdout + out.stderr)
    if code:
        return set(), code.group(1)
    if re.search(r"has no A record", out.stdout):
        return set(), "NODATA"
    return None, "no answer"


def bus_call(name, path, interface, method, signature=None, args=None):
    """One call on the system bus; its unpacked answer."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM)
    return bus.call_sync(name, path, interface, method, GLib.Variant(signature, args) if signature else None,
                         None, 0, 5000, None).unpack()


def bus_property(name, path, interface, prop):
    return bus_call(name, path, "org.freedesktop.DBus.Properties", "Get", "(ss)", (interface, prop))[0]


class Machine(nm.Namespace):
    def __init__(self, scratch, network_manager=False):
        super().__init__(scratch)
        self.network_manager = network_manager
        self.resolved = None
        self.upstreams = {}
        self.links = {}  # device: Link, as configured now
        self.resolvers = {}

    # --- set-up -----------------------------------------------------------

    def start(self, links=(WIFI,)):
        assert os.getpid() == 1, "enter() first"
        if not os.path.isfile(f"{UNPACKED}/lib/systemd/systemd-resolved"):
            raise SystemExit(f"no unpacked systemd-resolved in {UNPACKED}: run scripts/setup")
        self._mount()
        self._install_resolved()
        ServiceManager.install()
        self._start_bus()
        for u in UPSTREAMS:
            self.start_upstream(u)
        self.start_resolved()
        if self.network_manager:
            self._start_network_manager()
        for link in links:
            self.add_link(link)
        self.resolvers = {nss: Resolver(self.scratch, nss) for nss in NSSWITCH}
        try:
            nm.wait_for(lambda: answered_by(host("probe.example")[0]), 30, "a name resolved through the stub")
        except AssertionError:
            self.show()
            raise
        self.baseline = self.written()

    def _install_resolved(self):
        """The unpacked package's files where the package puts them, in the
        overlaid /usr and /etc of the namespace."""
        for src, dst in (("lib/systemd/systemd-resolved", RESOLVED), ("usr/bin/resolvectl", RESOLVECTL),
                         ("usr/lib/x86_64-linux-gnu/libnss_resolve.so.2", "/usr/lib/x86_64-linux-gnu/"),
                         ("usr/share/dbus-1/system.d/org.freedesktop.resolve1.conf", "/usr/share/dbus-1/system.d/")):
            shutil.copy2(f"{UNPACKED}/{src}", dst)
        self._add_resolve_user()
        os.makedirs("/etc/systemd", exist_ok=True)
        with open("/etc/systemd/resolved.conf", "w") as f:
            f.write(RESOLVED_CONF)
        os.makedirs("/run/systemd")
        # Before resolved starts: found a file there, it would take its servers as its own.
        os.remove("/etc/resolv.conf")
        os.symlink("../run/systemd/resolve/stub-resolv.conf", "/etc/resolv.conf")
        with open("/etc/NetworkManager/NetworkManager.conf", "w") as f:
            f.write(NM_CONF)

    @staticmethod
    def _add_resolve_user():
        """resolved's own user, which it drops to from root, as the package's
        sysusers.d entry makes it: a system id no user or group has yet."""
        if any(line.startswith("systemd-resolve:") for line in nm._read("/etc/passwd").splitlines()):
            return
        taken = {int(line.split(":")[2]) for path in ("/etc/passwd", "/etc/group")
                 for line in nm._read(path).splitlines() if line.count(":") >= 2}
        uid = next(i for i in range(999, 100, -1) if i not in taken)
        with open("/etc/passwd", "a") as f:
            f.write(f"systemd-resolve:x:{uid}:{uid}:systemd Resolver:/:/usr/sbin/nologin\n")
        with open("/etc/group", "a") as f:
            f.write(f"systemd-resolve:x:{uid}:\n")

    def start_upstream(self, u):
        self.upstreams[u.name] = subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             f"--listen-address={u.address}", "--bind-interfaces", f"--pid-file={self.scratch}/{u.name}.pid",
             f"--address=/#/{u.v4}", f"--address=/#/{u.v6}", "--address=/invalid/"],
            stderr=open(f"{self.scratch}/{u.name}.log", "w"))

    def stop_upstream(self, name):
        proc = self.upstreams.pop(name)
        proc.terminate()
        proc.wait(15)

    # --- resolved ---------------------------------------------------------

    def start_resolved(self):
        """Starts resolved and waits for its readiness (sd_notify's READY=1,
        sent once its bus name and stub are up)."""
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        # An abstract address: resolved has given up root by the time it
        # says it is ready, and the scratch directory is root's alone.
        address = f"\0ramparo-resolved-{os.getpid()}-{time.monotonic_ns()}"
        notify.bind(address)
        env = dict(os.environ, LD_LIBRARY_PATH=_LIBRARY_PATH, NOTIFY_SOCKET="@" + address[1:])
        if os.environ.get("RAMPARO_RESOLVED_DEBUG"):
            env["SYSTEMD_LOG_LEVEL"] = "debug"
        self.resolved_log = f"{self.scratch}/resolved.log"
        self.resolved = subprocess.Popen([RESOLVED], env=env, stdout=subprocess.DEVNULL,
                                         stderr=open(self.resolved_log, "a"))
        try:
            deadline = time.monotonic() + 30
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or self.resolved.poll() is not None:
                    nm.log(nm._read(self.resolved_log)[-3000:])
                    raise AssertionError("systemd-resolved did not get ready")
                if select.select([notify], [], [], min(left, 0.5))[0]:
                    if b"READY=1" in notify.recv(4096).split(b"\n"):
                        break
        finally:
            notify.close()

    def stop_resolved(self):
        if self.resolved and self.resolved.poll() is None:
            self.resolved.terminate()
            self.resolved.wait(15)
        self.resolved = None

    def restart_resolved(self):
        """Restarts resolved (252 has no reload: a SIGHUP ends it) and waits
        until every link is configured again. resolved keeps what it was told
        of each link in /run/systemd/resolve/netif/ and reads it back at
        start; NetworkManager hands it everything again as well."""
        self.stop_resolved()
        self.start_resolved()
        self.wait_links()

    def resolvectl(self, *args):
        return subprocess.run([RESOLVECTL, *args], capture_output=True, text=True,
                              env=dict(os.environ, LD_LIBRARY_PATH=_LIBRARY_PATH, SYSTEMD_COLORS="0"))

    def link_state(self):
        """{device: {"dns": [...], "domains": [...], "default_route": bool}}
        for every link resolved knows, from its D-Bus API; routing-only
        domains are written with their "~"."""
        from gi.repository import GLib
        out = {}
        for index, device in socket.if_nameindex():
            if device == "lo":
                continue
            try:
                path = bus_call(RESOLVE1, "/org/freedesktop/resolve1", f"{RESOLVE1}.Manager", "GetLink", "(i)",
                                (index,))[0]
                props = bus_call(RESOLVE1, path, "org.freedesktop.DBus.Properties", "GetAll", "(s)",
                                 (f"{RESOLVE1}.Link",))[0]
            except GLib.Error:
                continue
            out[device] = {
                "dns": [socket.inet_ntop(socket.AF_INET if family == socket.AF_INET else socket.AF_INET6,
                                         bytes(addr)) for family, addr in props["DNS"]],
                "domains": [("~" if route_only else "") + domain for domain, route_only in props["Domains"]],
                "default_route": props["DefaultRoute"],
            }
        return out

    def wait_links(self, timeout=30):
        """Waits until resolved has each configured link's server, domains and
        default route, and no other link has a server."""
        def matches():
            state = self.link_state()
            for device, link in self.links.items():
                have = state.get(device)
                if not have or have["dns"] != [link.server.address] or sorted(have["domains"]) != sorted(
                        link.domains) or have["default_route"] != link.default_route:
                    return False
            return all(not s["dns"] for d, s in state.items() if d not in self.links)
        try:
            nm.wait_for(matches, timeout, "resolved to have the links as configured")
        except AssertionError:
            self.show()
            raise

    # --- links ------------------------------------------------------------

    def add_link(self, link):
        """Brings a link up with its address and default route (if it has
        one) and hands its DNS to resolved as the scene's network manager does."""
        peer = link.device + "-peer"
        nm._run("ip", "link", "add", link.device, "type", "veth", "peer", "name", peer)
        nm._run("ip", "link", "set", peer, "up")
        self.links[link.device] = link
        if self.network_manager:
            self._nmcli("connection", "add", "type", "ethernet", "ifname", link.device, "con-name", link.device,
                        "ipv4.method", "manual", "ipv4.addresses", link.address,
                        "ipv4.gateway", link.gateway, "ipv4.dns", link.server.address,
                        "ipv4.dns-search", ",".join(link.domains),
                        "ipv4.never-default", "no" if link.default_route else "yes",
                        "ipv6.method", "disabled")
            self._nmcli("connection", "up", link.device)
        else:
            nm._run("ip", "link", "set", link.device, "up")
            nm._run("ip", "address", "add", link.address, "dev", link.device)
            if link.default_route:
                nm._run("ip", "route", "add", "default", "via", link.gateway, "dev", link.device,
                        "metric", str(100 + int(link.address.split(".")[2])))
            self._configure_in_resolved(link)
        self.wait_links()

    def remove_link(self, device):
        """Takes a link down and away, as when a VPN disconnects or a cable is pulled."""
        self.links.pop(device)
        if self.network_manager:
            self._nmcli("connection", "delete", device)
        nm._run("ip", "link", "delete", device)
        self.wait_links()

    def set_server(self, device, server):
        """Gives a link another DNS server in place, as a DHCP renewal that
        brings a new one does."""
        link = dataclasses.replace(self.links[device], server=server)
        self.links[device] = link
        if self.network_manager:
            self._nmcli("connection", "modify", device, "ipv4.dns", server.address)
            self._nmcli("device", "reapply", device)
        else:
            out = self.resolvectl("dns", device, server.address)
            assert out.returncode == 0, f"resolvectl dns: {out.stderr}"
        self.wait_links()

    def _configure_in_resolved(self, link):
        """What a network configuration manager tells resolved of a link
        (resolved keeps a link's address and state itself, from the kernel)."""
        for args in (("dns", link.device, link.server.address),
                     ("domain", link.device, *link.domains),
                     ("default-route", link.device, "yes" if link.default_route else "no")):
            out = self.resolvectl(*args)
            assert out.returncode == 0, f"resolvectl {' '.join(args)}: {out.stderr}"

    # --- NetworkManager ---------------------------------------------------

    def _start_network_manager(self):
        self.nm_log = f"{self.scratch}/NetworkManager.log"
        self.nm = subprocess.Popen(["NetworkManager", "--no-daemon"], stdout=subprocess.DEVNULL,
                                   stderr=open(self.nm_log, "a"))
        nm.wait_for(lambda: subprocess.run(["nmcli", "-t", "general", "status"], capture_output=True).returncode == 0,
                    30, "NetworkManager on the bus")

    def restart_network_manager(self):
        """Restarts NetworkManager; it takes its connections up again by
        itself and hands them to resolved again."""
        self.nm.terminate()
        self.nm.wait(15)
        self._start_network_manager()
        self.wait_links()

    def _nmcli(self, *args):
        out = subprocess.run(["nmcli", *args], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, f"nmcli {' '.join(args)}: {out.stdout}{out.stderr}"
        return out.stdout

    # --- lookups ----------------------------------------------------------

    def lookup_or_error(self, name, nss="dns"):
        return self.resolvers[nss].lookup_or_error(name)

    def lookup(self, name, nss="dns"):
        return self.lookup_or_error(name, nss)[0]

    def refused_lookup(self, name, nss="dns"):
        """Whether getaddrinfo under `nss` is told that `name` does not exist
        or has no address (not a lookup that got no answer)."""
        addrs, error = self.lookup_or_error(name, nss)
        return error in REFUSED_ERRORS or bool(addrs) and nm.refused(addrs)

    def show(self):
        """What resolved and NetworkManager see, for a failure's log."""
        nm.log(self.resolvectl("status").stdout)
        if self.nm:
            nm.log(nm._read(self.nm_log)[-3000:])
        nm.log(nm._read(self.resolved_log)[-3000:])

    # --- teardown ---------------------------------------------------------

    def stop(self):
        for r in self.resolvers.values():
            r.close()
        for name in list(self.upstreams):
            self.stop_upstream(name)
        self.stop_resolved()
        return super().stop()


class BypassWindow:
    """While in a with block: when resolved has a routing domain "." on
    `device` (its API asked every millisecond), and when the daemon's status
    said active (read every millisecond), each on a thread of its own.
    Afterwards: `window`, the longest the status said active after resolved
    had the "." (at most: counted from the last look that did not show it),
    and `active_while`, whether a look at the status found it active while
    the "." was there after the first one that found it not active."""

    def __init__(self, device, status):
        import threading
        self.device = device
        self.status = status
        self.looks = []     # (started, ended, has the ".")
        self.statuses = []  # (when, active)
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._look), threading.Thread(target=self._read)]

    def _has_root_domain(self):
        from gi.repository import GLib
        try:
            index = socket.if_nametoindex(self.device)
            path = bus_call(RESOLVE1, "/org/freedesktop/resolve1", f"{RESOLVE1}.Manager", "GetLink", "(i)", (index,))[0]
            domains = bus_property(RESOLVE1, path, f"{RESOLVE1}.Link", "Domains")
        except (OSError, GLib.Error):
            return False
        return any(name == "." for name, _ in domains)

    def _look(self):
        while not self._stop.is_set():
            started = time.monotonic()
            found = self._has_root_domain()
            self.looks.append((started, time.monotonic(), found))
            self._stop.wait(0.001)

    def _read(self):
        while not self._stop.is_set():
            self.statuses.append((time.monotonic(), self.status().get("active")))
            self._stop.wait(0.001)

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join()
        self.window = 0.0
        self.active_while = False
        periods, since, last_without = [], None, None
        for started, ended, found in self.looks:
            if found and since is None:
                since = last_without if last_without is not None else started
            if not found:
                if since is not None:
                    periods.append((since, started))
                    since = None
                last_without = started
        if since is not None:
            periods.append((since, float("inf")))
        self.seen = bool(periods)
        for begin, end in periods:
            inside = [(t, a) for t, a in self.statuses if begin <= t <= end]
            off = next((t for t, a in inside if a is not True), None)
            self.window = max(self.window, (off if off is not None else inside[-1][0] if inside else begin) - begin)
            if off is not None and any(a is True for t, a in inside if t > off):
                self.active_while = True


class ServiceManager:
    """org.freedesktop.systemd1 on the namespace's bus, as much of it as the
    daemon uses: `RestartUnit("systemd-resolved.service", mode)` stops and
    starts the machine's resolved (as its unit would be), answering at once
    with a job whose `JobRemoved` signal follows once resolved is ready and
    has its links again; `Subscribe`. Only root may call it, as under
    systemd's bus policy (a policy file of the same rules is put in the
    namespace's bus configuration, before the bus starts, by `install()`).
    `restarts` counts the restarts done."""
    NAME = "org.freedesktop.systemd1"
    PATH = "/org/freedesktop/systemd1"
    MANAGER = "org.freedesktop.systemd1.Manager"
    POLICY = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "https://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root">
    <allow own="org.freedesktop.systemd1"/>
    <allow send_destination="org.freedesktop.systemd1"/>
  </policy>
  <policy context="default">
    <deny send_destination="org.freedesktop.systemd1"/>
  </policy>
</busconfig>
"""
    XML = """<node><interface name="org.freedesktop.systemd1.Manager">
  <method name="Subscribe"/>
  <method name="Unsubscribe"/>
  <method name="RestartUnit">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
  </method>
  <signal name="JobRemoved"><arg type="u"/><arg type="o"/><arg type="s"/><arg type="s"/></signal>
</interface></node>"""

    @classmethod
    def install(cls):
        with open("/usr/share/dbus-1/system.d/ramparo-test-systemd1.conf", "w") as f:
            f.write(cls.POLICY)

    def __init__(self, machine):
        import threading
        from gi.repository import Gio, GLib
        self.machine = machine
        self.restarts = 0
        self.refused = 0
        self._jobs = 0
        self._ready = threading.Event()
        self._context = GLib.MainContext()
        self._loop = GLib.MainLoop(self._context)
        self._thread = threading.Thread(target=self._run, args=(Gio, GLib), daemon=True)
        self._thread.start()
        assert self._ready.wait(30), "the service manager's stand-in did not get its bus name"

    def _run(self, Gio, GLib):
        self._context.push_thread_default()
        self._bus = Gio.DBusConnection.new_for_address_sync(
            "unix:path=/run/dbus/system_bus_socket",
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        self._bus.register_object(self.PATH, info, self._call, None, None)
        reply = self._bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", GLib.Variant("(su)", (self.NAME, 4)), None, 0, 5000, None)
        assert reply.unpack()[0] == 1, f"{self.NAME} is held by another"
        self._ready.set()
        self._loop.run()

    def _call(self, bus, sender, path, interface, method, args, invocation):
        import threading
        from gi.repository import GLib
        uid = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixUser", GLib.Variant("(s)", (sender,)), None, 0, 5000,
                            None).unpack()[0]
        if uid != 0:  # the bus policy stops them first; this says so if it did not
            self.refused += 1
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "root only")
            return
        if method in ("Subscribe", "Unsubscribe"):
            invocation.return_value(None)
            return
        unit, _mode = args.unpack()
        if unit != "systemd-resolved.service":
            invocation.return_dbus_error("org.freedesktop.systemd1.NoSuchUnit", f"Unit {unit} not loaded.")
            return
        self._jobs += 1
        job = f"{self.PATH}/job/{self._jobs}"
        invocation.return_value(GLib.Variant("(o)", (job,)))

        def restart(number=self._jobs):
            result = "done"
            try:
                self.machine.restart_resolved()
                self.restarts += 1
            except Exception as e:  # noqa: BLE001 (the job's result says it failed)
                nm.log(f"     (restarting resolved failed: {e!r})")
                result = "failed"
            bus.emit_signal(None, self.PATH, self.MANAGER, "JobRemoved",
                            GLib.Variant("(uoss)", (number, job, unit, result)))

        threading.Thread(target=restart, daemon=True).start()

    def stop(self):
        self._context.invoke_full(0, lambda *_: self._loop.quit())
        self._thread.join(10)


class Blocker:
    """A dnsmasq on another loopback address put in front of resolved by hand:
    the listed names answered NXDOMAIN from a servers-file, the browsers'
    canary `use-application-dns.net` refused, every other name forwarded to
    the given servers; a runtime drop-in gives resolved `DNS=` it and
    `Domains=~.`, and resolved restarts (252 has no reload)."""
    ADDRESS = "127.0.0.77"
    DIR = "/run/hand-blocker"
    DROP_IN = f"{DROP_IN_DIR}/ramparo.conf"

    def __init__(self, machine, names, upstreams):
        self.machine = machine
        # dnsmasq reads it as nobody: not in the scratch directory, which is root's alone.
        os.makedirs(self.DIR, exist_ok=True)
        self.servers_file = f"{self.DIR}/servers.conf"
        self.write_servers(names)
        self.proc = subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             f"--listen-address={self.ADDRESS}", "--bind-interfaces", f"--pid-file={machine.scratch}/blocker.pid",
             f"--servers-file={self.servers_file}", "--address=/use-application-dns.net/", "--log-facility=-",
             *(f"--server={u}" for u in upstreams)],
            stderr=open(f"{machine.scratch}/blocker.log", "w"))
        nm.wait_for(lambda: query(self.ADDRESS, "probe.example", timeout=0.5)[0] == "NOERROR", 30,
                    "the blocker's dnsmasq to answer")
        os.makedirs(DROP_IN_DIR, exist_ok=True)
        with open(self.DROP_IN, "w") as f:
            f.write(f"[Resolve]\nDNS={self.ADDRESS}\nDomains=~.\n")
        machine.restart_resolved()

    def write_servers(self, names):
        tmp = self.servers_file + ".new"
        with open(tmp, "w") as f:
            f.writelines(f"server=/{n}/\n" for n in names)
        os.chmod(tmp, 0o644)
        os.rename(tmp, self.servers_file)

    def reload(self):
        """dnsmasq reads the servers-file again (SIGHUP)."""
        self.proc.send_signal(signal.SIGHUP)

    def remove(self):
        """Takes the drop-in away and restarts resolved, then ends dnsmasq."""
        os.remove(self.DROP_IN)
        self.machine.restart_resolved()
        self.proc.terminate()
        self.proc.wait(15)


if __name__ == "__main__":
    network_manager = "--network-manager" in sys.argv
    machine = enter(network_manager)
    t0 = time.monotonic()
    machine.start(links=(WIFI, CORP_VPN))
    nm.log(f"up in {time.monotonic() - t0:.1f} s ({'NetworkManager in front' if network_manager else 'resolved alone'})")
    try:
        nm.log(json.dumps(machine.link_state(), indent=1))
        for name in ("probe.example", "x.corp.example"):
            for nss in NSSWITCH:
                nm.log(f"{name} nss-{nss}: {machine.lookup_or_error(name, nss)}")
            nm.log(f"{name} host: {host(name)}")
    finally:
        strays = machine.stop()
    assert not strays, strays
    nm.log("ok: nothing left running")
