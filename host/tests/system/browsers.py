"""Real browsers in the namespace machine (nm_namespace.py): what a user's
browser makes of the daemon's block.

- `WebServer`: plain HTTP on the upstream's addresses (nm_namespace's
  UPSTREAM_V4 and UPSTREAM_V6, put on a device of their own), so that every
  name the upstream answers loads, by IPv4 and by IPv6. Each page's title
  names the host it was asked for; each response closes its connection, so
  no browser reuses a keep-alive connection from one load to the next.
- `DohServer`: DNS-over-HTTPS (RFC 8484, GET and POST) on port 443 of the
  same addresses as `DOH_NAME`, passing each query to the upstream and
  counting the names asked, so a test can tell whether a browser went round
  the system's resolver. Its certificate comes from `Authority`, a test
  authority trusted only in the browser profiles made here.
- `Chromium` (the DevTools protocol) and `FirefoxEsr` (WebDriver BiDi), each
  started headless with a fresh profile as an unprivileged user, with DNS
  over HTTPS on or off in that profile. `load(name)` opens a new tab, loads
  http://name/ and gives the outcome as the browser reports it: `LOADED`
  (our page, of that name), `NOT_FOUND` (the name did not resolve) or
  `REFUSED` (it resolved to an address where nothing listens, such as
  0.0.0.0), else the browser's own error text.

Both browsers keep their own cache of an answer (about a minute) apart from
the system's; a test that wants the system's answer to count starts a new
browser or asks a name the browser has not asked before.

Run alone as root (`python3 browsers.py`), the module checks itself in the
namespace machine, without the daemon.
"""
import base64
import html
import http.server
import json
import os
import pwd
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

import websocket  # Debian's python3-websocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nm_namespace as nm  # noqa: E402

LOADED, NOT_FOUND, REFUSED = "loaded", "name not resolved", "connection refused"
DOH_NAME = "doh.test"
DOH_PATH = "/dns-query"
# The unprivileged user the browsers run as (made inside the namespace's
# overlaid /etc), and where their homes and profiles live.
USER = "ramparo-browser"
HOMES = "/home"
# A load that takes longer than this has hung; not a speed goal.
LOAD_GUARD = 60
START_GUARD = 60
WEB_DEVICE = "web0"


def add_upstream_addresses():
    """Puts the upstream's answers on a network device of the namespace's
    own (a veth pair, its far end left idle), so that a server there is
    reached by every name the upstream resolves. Browsers want a device
    beyond the loopback one: with none, Chromium takes itself for offline
    and reports a name that does not resolve as "internet disconnected";
    and they ask for IPv6 addresses only where an IPv6 route leads beyond
    the machine, as a real network gives."""
    nm._run("ip", "link", "add", WEB_DEVICE, "type", "veth", "peer", "name", f"{WEB_DEVICE}-peer")
    for device in (WEB_DEVICE, f"{WEB_DEVICE}-peer"):
        nm._run("ip", "link", "set", device, "up")
        # NetworkManager would otherwise take the devices over.
        nm._run("nmcli", "device", "set", device, "managed", "no")
    nm._run("ip", "addr", "add", f"{nm.UPSTREAM_V4}/32", "dev", WEB_DEVICE)
    nm._run("ip", "-6", "addr", "add", f"{nm.UPSTREAM_V6}/128", "dev", WEB_DEVICE, "nodad")
    nm._run("ip", "route", "add", "default", "dev", WEB_DEVICE)
    nm._run("ip", "-6", "route", "add", "default", "dev", WEB_DEVICE)


# --- servers ----------------------------------------------------------------

class _Servers:
    """HTTP servers on both upstream addresses, each on a thread of its own."""

    def __init__(self, port, handler, wrap=None):
        self.servers = []
        self.lock = threading.Lock()
        for family, address in ((socket.AF_INET, nm.UPSTREAM_V4), (socket.AF_INET6, nm.UPSTREAM_V6)):
            server = _server_class(family)((address, port), handler)
            server.owner = self
            if wrap:
                server.socket = wrap(server.socket)
            self.servers.append(server)
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


def _server_class(family):
    class Server(http.server.ThreadingHTTPServer):
        address_family = family
        daemon_threads = True
        allow_reuse_address = True

        def handle_error(self, request, client_address):
            # A browser's own background request over https:// to a name
            # that resolves here meets the DoH server's certificate and
            # drops the connection: not the test's business.
            pass
    return Server


class _QuietHandler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0: every response closes its connection.
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, code, body, content_type):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


class _PageHandler(_QuietHandler):
    def do_GET(self):
        # Pages are loaded by name, on the default port.
        host = (self.headers.get("Host") or "").lower().removesuffix(":80")
        with self.server.owner.lock:
            self.server.owner.requests.append((host, self.path, self.server.server_address[0]))
        if self.path != "/":
            return self.reply(404, b"", "text/plain")
        self.reply(200, WebServer.page(host).encode(), "text/html; charset=utf-8")


class WebServer(_Servers):
    """Port 80 of the upstream's addresses; `requests` lists (host, path,
    the server address that took it)."""

    def __init__(self):
        self.requests = []
        super().__init__(80, _PageHandler)

    @staticmethod
    def page(host):
        return f"<!doctype html><title>loaded {html.escape(host)}</title><p>{html.escape(host)}"

    @staticmethod
    def title(host):
        return f"loaded {host}"


class _DohHandler(_QuietHandler):
    def do_GET(self):
        params = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if urllib.parse.urlsplit(self.path).path != DOH_PATH or "dns" not in params:
            return self.reply(400, b"", "text/plain")
        packed = params["dns"][0]
        try:
            query = base64.urlsafe_b64decode(packed + "=" * (-len(packed) % 4))
        except ValueError:
            return self.reply(400, b"", "text/plain")
        self.answer(query)

    def do_POST(self):
        if self.path != DOH_PATH or self.headers.get("Content-Type") != "application/dns-message":
            return self.reply(415, b"", "text/plain")
        self.answer(self.rfile.read(int(self.headers.get("Content-Length") or 0)))

    def answer(self, query):
        question = question_of(query)
        if question is None:
            return self.reply(400, b"", "text/plain")
        with self.server.owner.lock:
            self.server.owner.queries.append(question)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(3)
            s.sendto(query, (nm.UPSTREAM, 53))
            try:
                response = s.recv(65535)
            except socket.timeout:
                return self.reply(502, b"", "text/plain")
        self.reply(200, response, "application/dns-message")


def question_of(message):
    """(name, type) of a DNS message's first question, or None."""
    try:
        if int.from_bytes(message[4:6], "big") < 1:
            return None
        labels, i = [], 12
        while message[i]:
            length = message[i]
            if length > 63:
                return None
            labels.append(message[i + 1:i + 1 + length].decode("ascii").lower())
            i += 1 + length
        return ".".join(labels), int.from_bytes(message[i + 1:i + 3], "big")
    except (IndexError, UnicodeDecodeError):
        return None


class DohServer(_Servers):
    """DNS over HTTPS at https://DOH_NAME/dns-query on port 443 of the
    upstream's addresses; `queries` lists the (name, type) asked."""

    def __init__(self, authority):
        self.queries = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(authority.server_cert, authority.server_key)
        context.set_alpn_protocols(["http/1.1"])
        # The handshake on the handler's thread, so a slow client holds up
        # no other.
        super().__init__(443, _DohHandler,
                         lambda s: context.wrap_socket(s, server_side=True, do_handshake_on_connect=False))

    @staticmethod
    def template():
        return f"https://{DOH_NAME}{DOH_PATH}"

    def names(self):
        with self.lock:
            return [q[0] for q in self.queries]


class Authority:
    """A certificate authority made for one run, and the DoH server's
    certificate from it (for DOH_NAME and the upstream's addresses)."""

    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.cert = f"{directory}/authority.pem"
        self.server_cert, self.server_key = f"{directory}/doh.pem", f"{directory}/doh.key"
        key, csr, ext = f"{directory}/authority.key", f"{directory}/doh.csr", f"{directory}/doh.ext"
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        _quiet("openssl", "req", "-x509", *ec, "-keyout", key, "-out", self.cert, "-days", "2",
               "-subj", "/CN=Ramparo test authority",
               "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _quiet("openssl", "req", *ec, "-keyout", self.server_key, "-out", csr, "-subj", f"/CN={DOH_NAME}")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{DOH_NAME},IP:{nm.UPSTREAM_V4},IP:{nm.UPSTREAM_V6}\n"
                    "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    "keyUsage=critical,digitalSignature\n")
        _quiet("openssl", "x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", key, "-CAcreateserial",
               "-days", "2", "-extfile", ext, "-out", self.server_cert)
        os.chmod(self.cert, 0o644)

    def trust_in(self, nssdb, owner):
        """Adds the authority to an NSS database (made if missing), as the
        browser's user, trusted for servers only."""
        os.makedirs(nssdb, exist_ok=True)
        os.chown(nssdb, owner.pw_uid, owner.pw_gid)
        if not os.path.exists(f"{nssdb}/cert9.db"):
            _quiet("certutil", "-N", "-d", f"sql:{nssdb}", "--empty-password", user=owner)
        # Given on standard input: the authority's directory is root's alone.
        with open(self.cert, "rb") as f:
            _quiet("certutil", "-A", "-d", f"sql:{nssdb}", "-n", "Ramparo test authority", "-t", "C,,",
                   user=owner, stdin=f)


def _quiet(*cmd, user=None, stdin=None):
    kwargs = {"stdin": stdin}
    if user:
        kwargs.update(user=user.pw_uid, group=user.pw_gid, extra_groups=[])
    out = subprocess.run(cmd, capture_output=True, **kwargs)
    if out.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {out.stderr.decode(errors='replace').strip()}")


def browser_user():
    """The unprivileged user the browsers run as, made on first use."""
    try:
        return pwd.getpwnam(USER)
    except KeyError:
        pass
    if not os.path.ismount(HOMES):
        nm._run("mount", "-t", "tmpfs", "-o", "mode=0755", "ramparo-homes", HOMES)
    nm._run("useradd", "--home-dir", f"{HOMES}/{USER}", "--create-home", "--shell", "/bin/sh", USER)
    return pwd.getpwnam(USER)


# --- protocol clients ---------------------------------------------------------

class _Connection:
    """JSON commands over a WebSocket, answered by id; events kept in order."""

    def __init__(self, url):
        # Both browsers refuse a client that sends an Origin they do not know.
        self.ws = websocket.create_connection(url, timeout=LOAD_GUARD, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, params=None, timeout=LOAD_GUARD, **extra):
        self.next_id += 1
        ident = self.next_id
        self.ws.send(json.dumps({"id": ident, "method": method, "params": params or {}, **extra}))
        deadline = time.monotonic() + timeout
        while True:
            message = self._receive(deadline, method)
            if message.get("id") == ident:
                return message
            self.events.append(message)

    def wait_event(self, matches, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if matches(event):
                    return self.events.pop(i)
            self.events.append(self._receive(deadline, "an event"))

    def _receive(self, deadline, what):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no answer to {what}")
        self.ws.settimeout(left)
        try:
            return json.loads(self.ws.recv())
        except websocket.WebSocketTimeoutException:
            raise TimeoutError(f"no answer to {what}") from None

    def close(self):
        try:
            self.ws.close()
        except OSError:
            pass


class Outcome:
    def __init__(self, kind, detail, seconds):
        self.kind, self.detail, self.seconds = kind, detail, seconds

    def __repr__(self):
        return f"{self.kind} ({self.detail}, {self.seconds * 1000:.0f} ms)"


class _Browser:
    """A browser process of the browser user's, in a process group of its
    own (stopped with it), and its protocol connection."""
    name = title = ""

    def __init__(self, doh=None, authority=None, label=None):
        self.label = label or self.title + (" (DoH in its profile)" if doh else "")
        self.user = browser_user()
        self.home = f"{HOMES}/{USER}/{self.name}-{os.getpid()}-{time.monotonic_ns()}"
        os.makedirs(self.home)
        os.chown(self.home, self.user.pw_uid, self.user.pw_gid)
        self.doh = doh
        self.authority = authority
        self.proc = self.conn = None
        self.stderr_path = f"{self.home}.stderr"

    def _spawn(self, cmd, ready):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "USER": USER,
               "XDG_RUNTIME_DIR": self.home, "XDG_CONFIG_HOME": f"{self.home}/.config",
               "XDG_CACHE_HOME": f"{self.home}/.cache", "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        err = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(cmd, env=env, cwd=self.home, user=self.user.pw_uid, group=self.user.pw_gid,
                                     extra_groups=[], stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                     start_new_session=True)
        try:
            return nm.wait_for(lambda: self._ready_url(ready), START_GUARD, f"{self.name} to listen",
                               interval=0.05)
        except AssertionError:
            self.stop()
            raise AssertionError(f"{self.name} did not start: {self.log()[-2000:]}") from None

    def _ready_url(self, pattern):
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} exited with {self.proc.returncode}: {self.log()[-2000:]}")
        found = re.search(pattern, self.log())
        return found and found.group(1)

    def log(self):
        return nm._read(self.stderr_path)

    def stop(self):
        if self.conn:
            self.conn.close()
            self.conn = None
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            except ProcessLookupError:
                pass
        # Leftovers of the group (helpers that outlived the browser).
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, AttributeError):
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def load(self, name, scheme="http"):
        """Loads scheme://name/ in a new tab; the Outcome."""
        t0 = time.monotonic()
        kind, detail = self._load(f"{scheme}://{name}/", name)
        return Outcome(kind, detail, time.monotonic() - t0)


def _kind(error, table):
    for code, kind in table:
        if code in error:
            return kind
    return error


class Chromium(_Browser):
    """Debian's Chromium, headless, over the DevTools protocol. DoH, when
    asked for, is the profile's own setting ("secure": DoH only), as a user
    would set it."""
    name, title = "chromium", "Chromium"
    ERRORS = [("ERR_NAME_NOT_RESOLVED", NOT_FOUND), ("ERR_CONNECTION_REFUSED", REFUSED)]

    def __init__(self, doh=None, authority=None, binary="chromium", label=None):
        super().__init__(doh, authority, label)
        profile = f"{self.home}/profile"
        os.makedirs(profile)
        if doh:
            with open(f"{profile}/Local State", "w") as f:
                json.dump({"dns_over_https": {"mode": "secure", "templates": doh}}, f)
        if authority:
            # Chromium on Linux trusts the authorities of the user's NSS database.
            authority.trust_in(f"{self.home}/.pki/nssdb", self.user)
        _chown_tree(self.home, self.user)
        url = self._spawn(
            [binary, "--headless", "--remote-debugging-port=0", f"--user-data-dir={profile}", "--no-first-run",
             "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-gpu", "--disable-quic", "--password-store=basic",
             # Plain http:// pages, loaded as asked (no attempt at https:// first).
             "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
             "about:blank"],
            r"DevTools listening on (ws://\S+)")
        self.conn = _Connection(url)

    def _load(self, url, name):
        c = self.conn
        target = c.call("Target.createTarget", {"url": "about:blank"})["result"]["targetId"]
        session = c.call("Target.attachToTarget", {"targetId": target, "flatten": True})["result"]["sessionId"]
        try:
            c.call("Page.enable", sessionId=session)
            answer = c.call("Page.navigate", {"url": url}, sessionId=session)
            error = answer.get("result", {}).get("errorText") or answer.get("error", {}).get("message")
            if error:
                return _kind(error, self.ERRORS), error
            c.wait_event(lambda e: e.get("method") == "Page.loadEventFired" and e.get("sessionId") == session,
                         LOAD_GUARD)
            title = c.call("Runtime.evaluate", {"expression": "document.title", "returnByValue": True},
                           sessionId=session)["result"]["result"].get("value")
            return (LOADED if title == WebServer.title(name.lower()) else f"other page: {title!r}"), title
        finally:
            c.call("Target.closeTarget", {"targetId": target})
            c.events = [e for e in c.events if e.get("sessionId") != session]

    def policies(self):
        """The policies chrome://policy shows, as its text (its tables live
        in shadow roots, read through each), once it lists any."""
        c = self.conn
        target = c.call("Target.createTarget", {"url": "chrome://policy/"})["result"]["targetId"]
        session = c.call("Target.attachToTarget", {"targetId": target, "flatten": True})["result"]["sessionId"]
        text = ("(function t(n) { let s = '';"
                " for (const k of (n.shadowRoot ? [n.shadowRoot] : []).concat([...n.childNodes]))"
                " s += k.nodeType === 3 ? k.data + ' ' : t(k); return s; })(document.body).replace(/\\s+/g, ' ')")
        try:
            return nm.wait_for(lambda: (c.call("Runtime.evaluate", {"expression": text, "returnByValue": True},
                                               sessionId=session)["result"]["result"].get("value") or "")
                               if self._shown(c, session) else "", LOAD_GUARD, "chrome://policy", interval=0.2)
        finally:
            c.call("Target.closeTarget", {"targetId": target})
            c.events = [e for e in c.events if e.get("sessionId") != session]

    @staticmethod
    def _shown(c, session):
        state = c.call("Runtime.evaluate", {"expression": "document.readyState", "returnByValue": True},
                       sessionId=session)["result"]["result"].get("value")
        return state == "complete"


class FirefoxEsr(_Browser):
    """Debian's Firefox ESR, headless, over WebDriver BiDi. DoH, when asked
    for, is set in the profile's user.js (`network.trr.mode` `doh_mode`: 2
    DoH first, 3 DoH only), as a user would set it in about:config."""
    name, title = "firefox-esr", "Firefox ESR"
    ERRORS = [("NS_ERROR_UNKNOWN_HOST", NOT_FOUND), ("NS_ERROR_CONNECTION_REFUSED", REFUSED)]
    PREFS = {
        # No traffic of its own beside the test's loads.
        "app.update.enabled": False, "app.update.auto": False, "browser.shell.checkDefaultBrowser": False,
        "browser.startup.homepage_override.mstone": "ignore", "browser.aboutwelcome.enabled": False,
        "datareporting.policy.dataSubmissionEnabled": False, "datareporting.healthreport.uploadEnabled": False,
        "toolkit.telemetry.enabled": False, "network.captive-portal-service.enabled": False,
        "network.connectivity-service.enabled": False, "browser.safebrowsing.malware.enabled": False,
        "browser.safebrowsing.phishing.enabled": False, "browser.safebrowsing.downloads.enabled": False,
        "extensions.update.enabled": False, "extensions.getAddons.cache.enabled": False,
        "browser.newtabpage.enabled": False, "browser.startup.page": 0, "network.proxy.type": 0,
        "services.settings.server": "http://127.0.0.1:9/", "network.dns.disablePrefetch": True,
        "network.prefetch-next": False, "network.http.speculative-parallel-limit": 0,
        "browser.region.network.url": "", "browser.search.geoip.url": "", "doh-rollout.enabled": False,
        # Plain http:// pages, loaded as asked (no attempt at https:// first).
        "dom.security.https_first": False, "dom.security.https_first_schemeless": False,
        "dom.security.https_only_mode": False,
    }

    def __init__(self, doh=None, authority=None, doh_mode=3, prefs=None, binary="firefox-esr", label=None):
        super().__init__(doh, authority, label or (f"Firefox ESR (network.trr.mode {doh_mode} in its profile)"
                                                   if doh else None))
        profile = f"{self.home}/profile"
        os.makedirs(profile)
        chosen, prefs = prefs or {}, dict(self.PREFS)
        if doh:
            prefs.update({"network.trr.mode": doh_mode, "network.trr.uri": doh,
                          "network.trr.custom_uri": doh, "network.trr.bootstrapAddr": nm.UPSTREAM_V4,
                          "network.trr.confirmationNS": "skip"})
        prefs.update(chosen)
        with open(f"{profile}/user.js", "w") as f:
            for key, value in prefs.items():
                f.write(f"user_pref({json.dumps(key)}, {json.dumps(value)});\n")
        _chown_tree(self.home, self.user)
        if authority:
            authority.trust_in(profile, self.user)
        url = self._spawn([binary, "--headless", "--no-remote", "--profile", profile, "--remote-debugging-port=0"],
                          r"WebDriver BiDi listening on (ws://\S+)")
        self.conn = _Connection(f"{url}/session")
        answer = self.conn.call("session.new", {"capabilities": {}})
        if "error" in answer or answer.get("type") == "error":
            raise AssertionError(f"no BiDi session: {answer}")

    def _load(self, url, name):
        c = self.conn
        context = c.call("browsingContext.create", {"type": "tab"})["result"]["context"]
        try:
            answer = c.call("browsingContext.navigate", {"context": context, "url": url, "wait": "complete"})
            if answer.get("type") == "error" or "error" in answer:
                error = f"{answer.get('error')}: {answer.get('message')}"
                return _kind(error, self.ERRORS), error
            title = c.call("script.evaluate", {"expression": "document.title", "target": {"context": context},
                                               "awaitPromise": False})["result"]["result"].get("value")
            return (LOADED if title == WebServer.title(name.lower()) else f"other page: {title!r}"), title
        finally:
            c.call("browsingContext.close", {"context": context})


def _chown_tree(top, user):
    for dirpath, dirnames, filenames in os.walk(top):
        for n in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
            os.chown(n, user.pw_uid, user.pw_gid)


BROWSERS = [Chromium, FirefoxEsr]


def _self_check(ns):
    add_upstream_addresses()
    web = WebServer()
    authority = Authority(f"{ns.scratch}/authority")
    doh = DohServer(authority)
    for browser in BROWSERS:
        for with_doh in (False, True):
            with browser(doh=DohServer.template() if with_doh else None, authority=authority) as b:
                for name in ("one.example", "www.two.example"):
                    before = len(doh.names())
                    outcome = b.load(name)
                    nm.log(f"{b.name} doh={with_doh}: {name} {outcome}; DoH asked {doh.names()[before:]}")
    nm.log(f"web server saw {web.requests}")


if __name__ == "__main__":
    ns = nm.enter()
    ns.start()
    try:
        _self_check(ns)
    finally:
        strays = ns.stop()
    nm.log(f"strays: {strays}")
