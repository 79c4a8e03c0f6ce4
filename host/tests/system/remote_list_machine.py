"""The remote hosts list's pieces for the namespace machine (nm_namespace.py):
the list's host answered with a local address where a real HTTPS server
serves fixture answers, a test authority trusted by the namespace's own
certificate store, and the fetch service run as its installed unit runs it.

Only inside the namespace: its upstream dnsmasq answers every name, the
list's host `raw.githubusercontent.com` too, with 192.0.2.1 and 2001:db8::1,
which `ListServer` puts on the namespace's loopback and listens on (port
443). `Authority` makes a certificate authority with openssl; `trust()` adds
one to the namespace's certificate store (/usr/local/share/ca-certificates
and update-ca-certificates, in the overlays), so the product's own fetch,
which has no switch for it, trusts the server. Nothing of it reaches the
machine.

`build_package` makes the daemon's package from a build (cpack) and
`install` installs it with dpkg, systemctl a stand-in for what needs a
running systemd. `FetchUnit` reads the installed ramparo-fetch-list.service and runs its
ExecStart as the service manager would (systemd itself does not run here):
as a dynamic user (a free UID of systemd's range, with no name), its state
directory made as systemd makes one for such a user (/var/lib/private/NAME,
linked from /var/lib/NAME; /var/lib/private, root's alone, overmounted for
the run by a tmpfs holding that directory), standard error appended to the file the unit
names, opened by root before the switch, the unit's environment and umask,
no capability, no new privileges, and in a mount namespace of its own where
everything but that directory is read-only (ProtectSystem=strict), with a
private /tmp and /var/tmp (PrivateTmp=) and empty home directories
(ProtectHome=). The unit's seccomp filter, address families and user
namespace are not applied.
"""
import glob
import gzip
import os
import secrets
import shlex
import socket
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import nm_namespace as nm

LIST_HOST = "raw.githubusercontent.com"
LIST_PATH = "/StevenBlack/hosts/master/alternates/fakenews-gambling/hosts"
ADDRESSES = [nm.UPSTREAM_V4, nm.UPSTREAM_V6]
UNIT = "/lib/systemd/system/ramparo-fetch-list.service"
# systemd's range for dynamic users.
DYNAMIC_UIDS = range(61184, 65520)


def build_package(build_dir, work):
    """The daemon's package, made by cpack from the build in `build_dir`; its path."""
    subprocess.run(["cpack", "-G", "DEB", "-B", work, "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                    "-D", "CPACK_COMPONENTS_ALL=daemon"], check=True, stdout=subprocess.DEVNULL)
    return glob.glob(f"{work}/ramparo-daemon_*.deb")[0]


def install(deb, work):
    """Installs the package with dpkg; returns what its maintainer scripts
    asked of systemctl (a stand-in here: systemd does not run)."""
    _inside()
    fake, calls = f"{work}/fake-systemd", f"{work}/systemctl-calls"
    os.makedirs(fake, exist_ok=True)
    open(calls, "w").close()
    # Says that the units are enabled and not running; the first fetch's
    # start fails, as it would with a broken unit: the install must go on.
    # What works without a running systemd (enabling, --root=) is the real
    # systemctl's.
    with open(f"{fake}/systemctl", "w") as f:
        f.write(f"""#!/bin/sh
echo "$*" >> {calls}
case "$1" in --root=*) exec /usr/bin/systemctl "$@" ;; esac
case "$*" in
  *is-enabled*) echo enabled ;;
  *is-active*) exit 3 ;;
  *"start ramparo-fetch-list.service"*) exit 1 ;;
esac
exit 0
""")
    os.chmod(f"{fake}/systemctl", 0o755)
    os.makedirs("/run/systemd/system")
    try:
        env = dict(os.environ, PATH=f"{fake}:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}")
        done = subprocess.run(["dpkg", "-i", deb], env=env, capture_output=True, text=True)
    finally:
        os.rmdir("/run/systemd/system")
        os.rmdir("/run/systemd")
    assert done.returncode == 0, done.stdout + done.stderr
    with open(calls) as f:
        return f.read().splitlines()


def _inside():
    assert os.getpid() == 1 and os.environ.get(nm._MARK), "only inside the namespace machine"


class Authority:
    """A certificate authority of its own, in `dir`, and the certificates it
    signs for a host name."""

    def __init__(self, dir, name):
        self.dir, self.name = dir, name
        os.makedirs(dir, exist_ok=True)
        self.key, self.cert = f"{dir}/{name}.key", f"{dir}/{name}.crt"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2",
                        "-subj", f"/CN=Ramparo test authority {name}",
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                       check=True, capture_output=True)

    def issue(self, host):
        """(certificate, key) for `host`, signed by this authority."""
        base = f"{self.dir}/{self.name}-{host}"
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", f"{base}.key", "-out", f"{base}.csr", "-subj", f"/CN={host}"],
                       check=True, capture_output=True)
        with open(f"{base}.ext", "w") as f:
            f.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        subprocess.run(["openssl", "x509", "-req", "-in", f"{base}.csr", "-CA", self.cert, "-CAkey", self.key,
                        "-CAcreateserial", "-days", "2", "-extfile", f"{base}.ext", "-out", f"{base}.crt"],
                       check=True, capture_output=True)
        return f"{base}.crt", f"{base}.key"


def trust(authority):
    """Adds the authority to the namespace's certificate store, as an
    administrator adds a local one."""
    _inside()
    os.makedirs("/usr/local/share/ca-certificates", exist_ok=True)
    with open(authority.cert) as src, open(f"/usr/local/share/ca-certificates/ramparo-test-{authority.name}.crt",
                                           "w") as dst:
        dst.write(src.read())
    subprocess.run(["update-ca-certificates"], check=True, capture_output=True)


class Scene:
    """What the server answers for the list's path.

    mode: "list" (200, or 304 when the request's condition matches, without
    the validators, as GitHub answers), "status" (`status` with an HTML page),
    "cut" (the connection closed halfway through the declared length),
    "declared" (a Content-Length of `size` and nothing), "stream" (`size`
    bytes of hosts lines, chunked, no length), "bomb" (a gzip body decoding
    to `size` bytes), "redirect" (301 to `location`)."""

    def __init__(self, body=b"", etag=None, last_modified=None, mode="list", status=200, size=0, location=None,
                 compress=True):
        self.body, self.etag, self.last_modified = body, etag, last_modified
        self.mode, self.status, self.size, self.location, self.compress = mode, status, size, location, compress
        self._gzipped = None

    def gzipped(self):
        """The body compressed, once (a benchmark asks for it many times)."""
        if self._gzipped is None:
            self._gzipped = gzip.compress(self.body, 6)
        return self._gzipped


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError) as e:
            self.server.owner.handshakes.append(f"failed: {e}")
            raise
        self.server.owner.handshakes.append("ok")
        super().setup()

    def log_message(self, *args):
        pass

    def do_GET(self):
        owner = self.server.owner
        scene = owner.scene
        seen = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}
        owner.requests.append(seen)
        if self.path != LIST_PATH:
            return self._send(404, b"Not Found\n", seen)
        if scene.mode == "status":
            return self._send(scene.status, b"<html><body>Server error</body></html>\n", seen)
        if scene.mode == "redirect":
            return self._send(301, b"", seen, {"Location": scene.location})
        if scene.mode == "declared":
            seen["status"] = 200
            self.send_response(200)
            self.send_header("Content-Length", str(scene.size))
            self.end_headers()
            return
        if scene.mode == "cut":
            seen["status"] = 200
            self.send_response(200)
            self.send_header("Content-Length", str(len(scene.body)))
            self.end_headers()
            self.wfile.write(scene.body[:len(scene.body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if scene.mode == "stream":
            seen["status"] = 200
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"".join(b"0.0.0.0 n%d.stream.example\n" % i for i in range(20000))
            sent = 0
            try:
                while sent < scene.size:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    sent += len(chunk)
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass  # the client stopped reading
            self.close_connection = True
            return
        if scene.mode == "bomb":
            line = b"0.0.0.0 bomb.example\n"
            body = gzip.compress(line * (scene.size // len(line) + 1), 9)
            return self._send(200, body, seen, {"Content-Encoding": "gzip"})
        # The list itself, as GitHub serves it.
        conditions = self.headers.get("If-None-Match"), self.headers.get("If-Modified-Since")
        if (scene.etag and conditions[0] == scene.etag) or (
                not conditions[0] and scene.last_modified and conditions[1] == scene.last_modified):
            return self._send(304, b"", seen)
        headers = {}
        if scene.etag:
            headers["ETag"] = scene.etag
        if scene.last_modified:
            headers["Last-Modified"] = scene.last_modified
        body = scene.body
        if scene.compress and "gzip" in self.headers.get("Accept-Encoding", ""):
            body = scene.gzipped()
            headers["Content-Encoding"] = "gzip"
        self._send(200, body, seen, headers)

    def _send(self, status, body, seen, headers=None):
        seen["status"] = status
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if status != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if status != 304:
                self.wfile.write(body)
        except OSError:
            pass


class _TlsServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, family, owner):
        self.address_family = family
        self.owner = owner
        super().__init__(address, _Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        # Each response out at once, as a real server sends it (a 304's
        # headers alone would wait for the client's delayed ACK).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.owner.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass  # a refused handshake or a client that went away: counted, not printed


class ListServer:
    """The real HTTPS server at the list's host's addresses. `scene` says
    what it answers; `requests` and `handshakes` what it saw."""

    def __init__(self, cert, key):
        _inside()
        for address in ADDRESSES:
            subprocess.run(["ip", "addr", "add", f"{address}/{128 if ':' in address else 32}", "dev", "lo"],
                           check=True)
        self.use(cert, key)
        self.scene = Scene()
        self.requests, self.handshakes = [], []
        self.servers = [_TlsServer((nm.UPSTREAM_V4, 443), socket.AF_INET, self),
                        _TlsServer((nm.UPSTREAM_V6, 443), socket.AF_INET6, self)]
        for server in self.servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def use(self, cert, key):
        """Serves with this certificate from the next connection on."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.context = context

    def forget(self):
        self.requests, self.handshakes = [], []

    def stop(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


def trusted_server(dir, name):
    """A ListServer with a certificate of an authority of its own (made in
    `dir`) that the namespace's store trusts."""
    authority = Authority(dir, name)
    trust(authority)
    return ListServer(*authority.issue(LIST_HOST))


def hosts_file(names, extra=""):
    """A hosts list as the project publishes it: its head, the machine's own
    names, then one `0.0.0.0 name` line a name."""
    head = ("# Title: StevenBlack/hosts with the fakenews and gambling extensions\n#\n"
            f"# Fetch the latest version of this file: https://{LIST_HOST}{LIST_PATH}\n"
            "# ===============================================================\n\n"
            "127.0.0.1 localhost\n127.0.0.1 localhost.localdomain\n127.0.0.1 local\n"
            "255.255.255.255 broadcasthost\n::1 localhost\n::1 ip6-localhost\n::1 ip6-loopback\n"
            "fe80::1%lo0 localhost\nff00::0 ip6-localnet\nff00::0 ip6-mcastprefix\nff02::1 ip6-allnodes\n"
            "ff02::2 ip6-allrouters\nff02::3 ip6-allhosts\n0.0.0.0 0.0.0.0\n\n# Custom host records are listed here.\n")
    return (head + "".join(f"0.0.0.0 {n}\n" for n in names) + extra).encode()


# Lines of the head above that name nothing the daemon blocks.
HEAD_SKIPPED = 14


class FetchUnit:
    """The installed fetch service, run as its unit runs it."""

    def __init__(self, unit=UNIT):
        self.settings = {}
        with open(unit) as f:
            section = None
            for line in f:
                line = line.strip()
                if line.startswith("[") and line.endswith("]"):
                    section = line[1:-1]
                elif line and not line.startswith("#") and "=" in line:
                    key, value = line.split("=", 1)
                    self.settings.setdefault((section, key), []).append(value)
        assert self.setting("Type") == "oneshot", self.settings
        assert self.setting("DynamicUser") == "yes" and not self.setting("User"), "the unit runs as a dynamic user"
        self.command = shlex.split(self.setting("ExecStart"))
        assert not self.command[0].startswith(("+", "!", "-", "@")), "no prefix that runs it privileged"
        state = self.setting("StateDirectory")
        self.state_dir, self.private_dir = f"/var/lib/{state}", f"/var/lib/private/{state}"
        self.state_mode = int(self.setting("StateDirectoryMode") or "0755", 8)
        self.umask = int(self.setting("UMask") or "0022", 8)
        stderr = self.setting("StandardError")
        assert stderr.startswith("append:"), stderr
        self.stderr_path = stderr[len("append:"):]
        self.environment = dict(pair.split("=", 1) for value in self.settings.get(("Service", "Environment"), [])
                                for pair in shlex.split(value))
        used = set()
        with open("/etc/passwd") as f:
            used = {int(line.split(":")[2]) for line in f if line.count(":") >= 6}
        self.uid = next(uid for uid in DYNAMIC_UIDS if uid not in used)

    def setting(self, key):
        values = self.settings.get(("Service", key))
        return values[-1] if values else None

    def prepare_state(self):
        """The state directory as systemd makes it for a dynamic user: in
        /var/lib/private (root's alone), owned by the user, linked from
        /var/lib."""
        os.makedirs("/var/lib/private", exist_ok=True)
        os.chmod("/var/lib/private", 0o700)
        os.makedirs(self.private_dir, exist_ok=True)
        for dirpath, dirnames, filenames in os.walk(self.private_dir):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                os.lchown(name, self.uid, self.uid)
        os.chmod(self.private_dir, self.state_mode)
        if not os.path.islink(self.state_dir):
            os.symlink(f"private/{os.path.basename(self.private_dir)}", self.state_dir)

    def env(self):
        return {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                "HOME": "/", "SHELL": "/usr/sbin/nologin", "USER": "ramparo-fetch-list",
                "LOGNAME": "ramparo-fetch-list", "INVOCATION_ID": secrets.token_hex(16),
                "STATE_DIRECTORY": self.state_dir, **self.environment}

    def run(self, as_root=False, timeout=120):
        """Runs ExecStart once; (exit status, the lines it appended to the
        unit's standard error, what it wrote to standard output)."""
        self.prepare_state()
        before = os.path.getsize(self.stderr_path) if os.path.exists(self.stderr_path) else 0
        switch = [] if as_root else ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups",
                                     "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--"]
        env = ["env", "-i"] + [f"{k}={v}" for k, v in self.env().items()]
        # The sandbox's mounts, made in a mount namespace of the run's own
        # by root before the switch; its messages on standard output, so
        # that standard error stays the program's. As systemd does for a
        # dynamic user, /var/lib/private is overmounted by an empty tmpfs
        # that others may pass, holding the service's own directory alone.
        private, name = os.path.dirname(self.private_dir), os.path.basename(self.private_dir)
        hold = f"{os.environ[nm._MARK]}/fetch-unit-hold"
        os.makedirs(hold, exist_ok=True)
        # (mount -n: no record in /run/mount, which the run would write.)
        script = f"""set -e
exec 3>&2 2>&1
mount -n --make-rprivate /
mount -n --bind {self.private_dir} {hold}
mount -n -t tmpfs -o mode=0755 private-state {private}
mkdir {self.private_dir}
mount -n --move {hold} {self.private_dir}
for d in /tmp /var/tmp; do mount -n -t tmpfs -o mode=1777 private-tmp "$d"; done
for d in /home /root /run/user; do [ -d "$d" ] && mount -n -t tmpfs -o ro,mode=0000 protect-home "$d"; done
keep=" {self.private_dir} /tmp /var/tmp /home /root /run/user "
awk '{{print $5}}' /proc/self/mountinfo | sort -u | while read -r m; do
  case "$keep" in *" $m "*) continue ;; esac
  mount -n -o remount,bind,ro "$m" 2>/dev/null || true
done
exec 2>&3 3>&-
umask {self.umask:04o}
exec "$@"
"""
        fd = os.open(self.stderr_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            out = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                  *switch, *env, *self.command],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=fd, timeout=timeout)
        finally:
            os.close(fd)
        with open(self.stderr_path, "rb") as f:
            f.seek(before)
            lines = f.read().decode().splitlines()
        return out.returncode, lines, out.stdout.decode()

