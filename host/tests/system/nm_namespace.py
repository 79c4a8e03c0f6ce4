"""A machine of its own for the real daemon's tests: network, mount and PID
namespaces with a private system bus, a real NetworkManager using its dnsmasq
plugin, and an upstream dnsmasq on 127.0.0.2 that answers every name with
192.0.2.1 and 2001:db8::1 (TTL 0 unless `upstream_ttl` is set), but refuses
`.invalid` names (NXDOMAIN), as real resolvers do (RFC 6761).

A script calls `enter()` first: it re-executes itself under `unshare` (the
script is PID 1 of the new PID namespace, so nothing it starts outlives it)
and returns, in the child, a `Namespace` to `start()` and `stop()`.

Inside, /etc, /var and /usr are overlays whose upper layers live in a tmpfs,
so whatever a program writes there stays in the namespace and can be listed
(`written()`); /run, /etc/NetworkManager and /var/lib/NetworkManager are
empty tmpfs. NetworkManager renames its resolv.conf over /etc/resolv.conf,
which is why /etc is an overlay rather than a bind-mounted file. sysfs is
mounted read-only: read-write, NetworkManager waits for udev forever.

For the daemon: `make_users()` adds its system user `_ramparo`, the panel
users' group `ramparo` with two members and a stranger (in the overlaid
/etc), `Daemon` starts it and waits for its first "active",
`request` talks to its socket as the panel does, `replace_list` replaces a
list as the panel does, and `Namespace.daemon_files()` lists what it placed
and has not removed. Lookups: `lookup` (glibc's getaddrinfo) and `host`.

Run alone (`python3 nm_namespace.py`), the module checks itself against a
hand-written servers-file.
"""
import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

UPSTREAM = "127.0.0.2"
UPSTREAM_V4 = "192.0.2.1"
UPSTREAM_V6 = "2001:db8::1"
# What a name blocked by an address record answers (dnsmasq's hostsdir).
NULL_ADDRESSES = {"0.0.0.0", "::"}
OVERLAID = ["/etc", "/var", "/usr"]
NM_CONF = f"""[main]
plugins=keyfile
dns={{dns}}
rc-manager=file
auth-polkit=false
no-auto-default=*

[logging]
level=INFO

[global-dns-domain-*]
servers={UPSTREAM}
"""
DNSMASQ_PID = "/run/NetworkManager/dnsmasq.pid"
# The daemon's contract paths.
SHARE = "/usr/local/share/ramparo"
BLOCKLIST = f"{SHARE}/blocklist.txt"
STATUS = f"{SHARE}/status.json"
SOCKET = "/run/ramparo.sock"
LOG = "/var/log/ramparo_output.log"
PANEL_WAIT = 5  # the panel's limit for each read and write on the socket
# What may stay after the daemon: the contract's data files, and its runtime
# directory, which the service manager removes (RuntimeDirectory=).
DAEMON_KEEPS = {f"{SHARE}/", BLOCKLIST, STATUS, f"{SHARE}/imported.txt", LOG, "/run/ramparo/",
                "/var/lib/ramparo/"}
# NetworkManager's and the bus's own files.
NOT_THE_DAEMONS = ("/run/NetworkManager/", "/var/lib/NetworkManager/", "/run/dbus/")
DNSMASQ_DIR = "/etc/NetworkManager/dnsmasq.d"
_MARK = "RAMPARO_NM_NAMESPACE"


def log(*args):
    print(*args, flush=True)


def enter():
    """Re-executes the calling script in fresh namespaces; in the child,
    returns an unstarted Namespace. The parent exits with the child's status."""
    if os.environ.get(_MARK):
        return Namespace(os.environ[_MARK])
    if os.geteuid() != 0:
        sys.exit("needs root: namespaces, mounts and NetworkManager")
    scratch = tempfile.mkdtemp(prefix="ramparo-nm-")
    env = dict(os.environ, **{_MARK: scratch})
    cmd = ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--propagation", "private",
           sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    try:
        code = subprocess.call(cmd, env=env)
    finally:
        # The tmpfs was mounted over it inside; out here it is still empty.
        os.rmdir(scratch)
    sys.exit(code)


def _run(*cmd):
    subprocess.run(cmd, check=True)


def wait_for(predicate, timeout, what, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def lookup(name):
    """The addresses glibc's getaddrinfo gives for `name`, as a set; empty
    when the name does not resolve."""
    return lookup_or_error(name)[0]


def lookup_or_error(name):
    """(addresses, None), or (empty set, getaddrinfo's error code): EAI_NONAME
    or EAI_NODATA for a name refused, EAI_AGAIN for no answer in time."""
    try:
        infos = socket.getaddrinfo(name, None, socket.AF_UNSPEC, socket.SOCK_STREAM)
    except socket.gaierror as e:
        return set(), e.errno
    return {info[4][0] for info in infos}, None


def host(name):
    """The A and AAAA addresses `host` finds for `name` through the system's
    resolv.conf; empty when it says the name is not found, None when it got
    no answer."""
    out = subprocess.run(["host", "-W", "3", name], capture_output=True, text=True)
    addrs = set(re.findall(r"has (?:IPv6 )?address (\S+)", out.stdout))
    if not addrs and "not found" not in out.stdout + out.stderr:
        return None
    return addrs


def refused(addrs):
    """Whether a lookup's addresses reach nothing: none, or only 0.0.0.0/::
    (not a lookup that got no answer)."""
    return addrs is not None and not (set(addrs) - NULL_ADDRESSES)


def resolves(addrs):
    """Whether a lookup gave the upstream's real answer."""
    return addrs is not None and UPSTREAM_V4 in addrs


def refused_lookup(name):
    """Whether getaddrinfo is told that `name` has no address or only
    0.0.0.0/:: (a lookup that found no server in time is not refused)."""
    addrs, error = lookup_or_error(name)
    return error in (socket.EAI_NONAME, socket.EAI_NODATA) or bool(addrs) and refused(addrs)


def processes():
    """{pid: command name} of every process in the namespace but this one."""
    out = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if stat.rsplit(")", 1)[1].split()[0] != "Z":
                out[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
    return out


def memory(pid):
    """(RSS, peak RSS) of a process in MiB (for the benchmarks)."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]) / 1024, int(fields["VmHWM"][0]) / 1024


class Namespace:
    def __init__(self, scratch):
        self.scratch = scratch
        self.bus = self.upstream = self.nm = None
        # Set before start(): the TTL of the upstream's answers (0: nothing
        # cached downstream; real servers give minutes) and more options of
        # its own (such as --host-record for a name with IPv6 only).
        self.upstream_ttl = 0
        self.upstream_options = []

    # --- set-up -----------------------------------------------------------

    def start(self):
        assert os.getpid() == 1, "enter() first"
        self._mount()
        self._start_bus()
        self._start_upstream()
        self._start_network_manager()

    def _mount(self):
        s = self.scratch
        _run("mount", "-t", "tmpfs", "-o", "mode=0700", "ramparo-nm", s)
        # The root file system as the overlays' lower layers see it.
        os.makedirs(f"{s}/lower")
        _run("mount", "--bind", "-o", "ro", "/", f"{s}/lower")
        for d in OVERLAID:
            upper, work = f"{s}/upper{d}", f"{s}/work{d}"
            os.makedirs(upper)
            os.makedirs(work)
            _run("mount", "-t", "overlay", "overlay", "-o", f"lowerdir={d},upperdir={upper},workdir={work}", d)
        for d in ("/run", "/etc/NetworkManager", "/var/lib/NetworkManager"):
            os.makedirs(d, exist_ok=True)
            _run("mount", "-t", "tmpfs", "-o", "mode=0755", "ramparo-nm", d)
        _run("mount", "-t", "sysfs", "-o", "ro", "sysfs", "/sys")
        _run("ip", "link", "set", "lo", "up")
        for d in ("conf.d", "dnsmasq.d", "system-connections"):
            os.makedirs(f"/etc/NetworkManager/{d}")
        with open("/etc/NetworkManager/NetworkManager.conf", "w") as f:
            f.write(NM_CONF.format(dns="dnsmasq"))

    def _start_bus(self):
        with open("/usr/share/dbus-1/system.conf") as f:
            conf = f.read()
        # The system bus's own configuration without what needs a real boot:
        # a user to switch to, forking, a pid file, syslog, activation.
        for pattern in (r"<user>.*?</user>", r"<fork/>", r"<pidfile>.*?</pidfile>", r"<syslog/>",
                        r"<servicehelper>.*?</servicehelper>", r"<standard_system_servicedirs/>"):
            conf = re.sub(pattern, "", conf)
        conf = conf.replace("<includedir>system.d</includedir>",
                            "<includedir>/usr/share/dbus-1/system.d</includedir>")
        path = f"{self.scratch}/system-bus.conf"
        with open(path, "w") as f:
            f.write(conf)
        os.makedirs("/run/dbus")
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={path}", "--nofork", "--print-address"],
                                    stdout=subprocess.PIPE, stderr=open(f"{self.scratch}/bus.log", "w"), text=True)
        assert self.bus.stdout.readline().startswith("unix:"), "the system bus did not start"

    def _start_upstream(self):
        self.upstream = subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             f"--listen-address={UPSTREAM}", "--bind-interfaces", f"--pid-file={self.scratch}/upstream.pid",
             f"--address=/#/{UPSTREAM_V4}", f"--address=/#/{UPSTREAM_V6}", f"--local-ttl={self.upstream_ttl}",
             # More specific than the above: .invalid is refused.
             "--address=/invalid/",
             *self.upstream_options],
            stderr=open(f"{self.scratch}/upstream.log", "w"))

    def _start_network_manager(self):
        self.nm_log = f"{self.scratch}/NetworkManager.log"
        self.nm = subprocess.Popen(["NetworkManager", "--no-daemon", "--debug"],
                                   stdout=subprocess.DEVNULL, stderr=open(self.nm_log, "w"))
        try:
            wait_for(lambda: self.dnsmasq_pid(), 30, "NetworkManager's dnsmasq")
            wait_for(lambda: "nameserver 127.0.0.1" in _read("/etc/resolv.conf"), 30,
                     "NetworkManager's resolv.conf")
            wait_for(lambda: resolves(lookup("probe.example")), 30, "a name resolved through NetworkManager")
        except AssertionError:
            log(_read(self.nm_log)[-4000:])
            raise
        # What the set-up itself wrote, so that a test can tell what came after.
        self.baseline = self.written()
        global _namespace
        _namespace = self

    def stop_network_manager(self):
        """Stops NetworkManager as a service manager would; its dnsmasq may
        outlive it."""
        self.nm.terminate()
        self.nm.wait(30)

    def restart_network_manager(self, dns="dnsmasq"):
        """NetworkManager started again, with `dns=` as given in its own
        configuration ("default": resolv.conf names the upstream, no dnsmasq
        unless a drop-in turns it on)."""
        if self.nm.poll() is None:
            self.stop_network_manager()
        old = self.dnsmasq_pid()
        if old:
            _kill_and_reap(old)
        with open("/etc/NetworkManager/NetworkManager.conf", "w") as f:
            f.write(NM_CONF.format(dns=dns))
        # The bus name of the one before may still be held a moment: a start
        # that ends at once is tried again.
        for _ in range(5):
            self.nm = subprocess.Popen(["NetworkManager", "--no-daemon", "--debug"],
                                       stdout=subprocess.DEVNULL, stderr=open(self.nm_log, "a"))
            wait_for(lambda: self.nm.poll() is not None or subprocess.run(
                ["nmcli", "-t", "general", "status"], capture_output=True).returncode == 0,
                30, "NetworkManager on the bus", interval=0.2)
            if self.nm.poll() is None:
                break
            time.sleep(1)
        wait_for(lambda: resolves(lookup("probe.example")), 30, "a name resolved through NetworkManager")

    # --- the engine -------------------------------------------------------

    def dnsmasq_pid(self):
        """The PID of NetworkManager's dnsmasq while it runs, else None."""
        try:
            pid = int(_read(DNSMASQ_PID).strip() or 0)
        except ValueError:
            return None
        return pid if pid and pid in processes() else None

    def reload_dns(self):
        """Makes NetworkManager restart its dnsmasq with the drop-ins as they are now."""
        old = self.dnsmasq_pid()
        _run("nmcli", "general", "reload", "dns-full")
        wait_for(lambda: self.dnsmasq_pid() not in (None, old), 30, "a new dnsmasq")
        wait_for(lambda: resolves(lookup("probe.example")), 30, "the new dnsmasq to answer")

    def sighup_dnsmasq(self):
        os.kill(self.dnsmasq_pid(), signal.SIGHUP)

    def written(self):
        """Every path created or changed in the overlays and the empty tmpfs
        since the namespace began (directories end in /), as a set. A
        directory of the machine's that only holds what was written in it is
        not listed itself."""
        out = set()
        roots = [(f"{self.scratch}/upper{d}", d, f"{self.scratch}/lower") for d in OVERLAID]
        roots += [(d, d, None) for d in ("/run", "/etc/NetworkManager", "/var/lib/NetworkManager")]
        for real, shown, lower in roots:
            for dirpath, dirnames, filenames in os.walk(real):
                rel = os.path.relpath(dirpath, real)
                base = shown if rel == "." else os.path.join(shown, rel)
                out.update(os.path.join(base, n) + "/" for n in dirnames
                           if not (lower and os.path.isdir(f"{lower}{base}/{n}")))
                out.update(os.path.join(base, n) for n in filenames)
        return out

    def daemon_files(self):
        """What the daemon placed and has not removed: everything written
        since the namespace was up but the contract's data files and what
        NetworkManager and the bus wrote."""
        return sorted(p for p in self.written() - self.baseline - DAEMON_KEEPS if not p.startswith(NOT_THE_DAEMONS))

    # --- teardown ---------------------------------------------------------

    def stop(self):
        """Ends a daemon a failed test left running, NetworkManager, its
        dnsmasq (which NetworkManager leaves running), the upstream and the
        bus, then any other process left in the namespace. Returns {pid: name} of those others."""
        for proc in _daemons:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        # A daemon's worker ends when its privileged part does, a moment later.
        try:
            wait_for(lambda: "ramparo-daemon" not in processes().values(), 10, "the daemon's worker to end")
        except AssertionError:
            pass
        for proc in (self.nm, self.upstream, self.bus):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        strays = {}
        for pid, name in processes().items():
            if f"--pid-file={DNSMASQ_PID}" not in _read(f"/proc/{pid}/cmdline").replace("\0", " "):
                strays[pid] = name
            _kill_and_reap(pid)
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break
        return strays


_daemons = []  # every daemon started, for the namespace's stop
_namespace = None  # the one started

DAEMON_USER = "_ramparo"
GROUP = "ramparo"
MEMBERS = ("member1", "member2")
STRANGER = "stranger"


def make_users():
    """The daemon's system user, the panel users' group with two members,
    and a user outside it, in the namespace's own /etc. {name: uid}."""
    _run("groupadd", "--system", GROUP)
    _run("useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
         "--shell", "/usr/sbin/nologin", DAEMON_USER)
    for name in MEMBERS:
        _run("useradd", "--no-create-home", "--groups", GROUP, name)
    _run("useradd", "--no-create-home", STRANGER)
    import pwd
    if _namespace:  # the users are the machine's, not the daemon's
        _namespace.baseline = _namespace.written()
    return {name: pwd.getpwnam(name).pw_uid for name in (DAEMON_USER, *MEMBERS, STRANGER)}


def packaged_lists(blocklist_text=""):
    """The lists' directory as the package makes it: root:ramparo 3775, the
    blocklist root:ramparo 0664."""
    import grp
    gid = grp.getgrnam(GROUP).gr_gid
    os.makedirs(SHARE, exist_ok=True)
    os.chown(SHARE, 0, gid)
    os.chmod(SHARE, 0o3775)
    with open(BLOCKLIST, "w") as f:
        f.write(blocklist_text)
    os.chown(BLOCKLIST, 0, gid)
    os.chmod(BLOCKLIST, 0o664)


class Daemon:
    """The real daemon started in the namespace; ready once its socket
    accepts and the status says active."""

    def __init__(self, binary, *args, ready_timeout=60):
        self.out = open(f"{os.environ[_MARK]}/daemon.out", "ab")
        self.proc = subprocess.Popen([binary, *args], stdout=subprocess.PIPE, stderr=self.out)
        _daemons.append(self.proc)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("listening on"), f"the daemon did not start: {line!r}"
        threading.Thread(target=self._drain, daemon=True).start()
        try:
            wait_for(lambda: status().get("active") is True, ready_timeout, "the daemon's first 'active'")
        except AssertionError:
            log(f"status: {status()}\nlog:\n{_read(LOG)[-3000:]}")
            raise

    def _drain(self):
        for chunk in self.proc.stdout:
            self.out.write(chunk)
            self.out.flush()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Signals the daemon and returns its exit status."""
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout)
        return code


def status():
    """The status file's JSON, or {} while it is missing or not JSON."""
    try:
        return json.loads(_read(STATUS))
    except ValueError:
        return {}


def request(payload, timeout=PANEL_WAIT):
    """One request as the panel sends it: connect, write, shut down the
    sending side, read the answer to the end. The parsed answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(SOCKET)
        s.sendall(payload if isinstance(payload, bytes) else json.dumps(payload).encode())
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    return json.loads(b"".join(chunks))


def replace_list(text, path=BLOCKLIST):
    """Replaces a list file as the panel does: under the directory lock, a
    temporary file beside it, given the old one's owner and mode, renamed
    over it."""
    fd = os.open(SHARE, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        tmp = f"{path}.tmp-test"
        with open(tmp, "w") as f:
            f.write(text)
        if os.path.exists(path):
            st = os.stat(path)
            os.chown(tmp, st.st_uid, st.st_gid)
            os.chmod(tmp, st.st_mode & 0o7777)
        os.rename(tmp, path)
    finally:
        os.close(fd)


def _kill_and_reap(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    # Orphans of the namespace are this process's children (it is PID 1).
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def _self_check(ns):
    """A hand-written servers-file, as the daemon writes it, blocks a name and
    its subdomains and nothing else, through getaddrinfo and host."""
    servers = "/run/test-servers"
    with open(servers, "w") as f:
        f.write("server=/blocked.example/\n")
    os.chmod(servers, 0o644)
    with open(f"{DNSMASQ_DIR}/test.conf", "w") as f:
        f.write(f"servers-file={servers}\n")
    ns.reload_dns()
    cases = [("blocked.example", True), ("a.b.blocked.example", True), ("notblocked.example", False),
             ("blocked.example.org", False), ("other.test", False)]
    for name, blocked in cases:
        if blocked:
            ok = refused_lookup(name) and refused(host(name))
        else:
            ok = resolves(lookup(name)) and resolves(host(name))
        log(f"{'ok  ' if ok else 'FAIL'} {name} {'refused' if blocked else 'resolves'}")
        assert ok, name
    # A rewritten servers-file is read again on SIGHUP, without a restart.
    with open(servers, "w") as f:
        f.write("server=/other.test/\n")
    ns.sighup_dnsmasq()
    wait_for(lambda: refused_lookup("other.test"), 10, "other.test refused after SIGHUP")
    assert resolves(lookup("blocked.example"))


if __name__ == "__main__":
    ns = enter()
    t0 = time.monotonic()
    ns.start()
    log(f"up in {time.monotonic() - t0:.1f} s; dnsmasq {ns.dnsmasq_pid()}")
    try:
        _self_check(ns)
    finally:
        strays = ns.stop()
    assert not processes(), processes()
    assert not strays, strays
    log("ok: nothing left running")
