#!/usr/bin/python3
"""Files the packages leave after a purge, measured in the namespaces of the
system tests (host/tests/system/nm_namespace.py: overlays on /etc, /var and
/usr, so that everything written can be listed). The Debian packages in
DIR (as `cpack -G DEB` makes them) are installed with dpkg -i; the daemon
then runs as its unit runs it (it is not started by the package there: no
service manager), blocks an added name and is stopped, its ExecStopPost
step run after it; then dpkg --purge. Printed: what the install wrote, what
is left after the purge, split into the packages' own files and the
system's bookkeeping (dpkg's database and log, man-db's cache, the user
and group files and their backups, adduser's and the shadow tools' locks),
and whether those files still name the group or the user the package
added.

Run as root: bench/purge_leftovers.py DIR"""
import glob
import os
import socket
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "host", "tests", "system"))
import nm_namespace as nm  # noqa: E402

# Kept by the system for every package, not the package's own.
BOOKKEEPING = ("/var/lib/dpkg/", "/var/log/dpkg.log", "/var/log/apt/", "/var/cache/debconf/",
               "/var/cache/man/", "/etc/.pwd.lock", "/run/adduser", "/etc/group", "/etc/gshadow",
               "/etc/passwd", "/etc/shadow", "/etc/subuid", "/etc/subgid",
               "/usr/share/icons/hicolor/icon-theme.cache", "/usr/share/applications/mimeinfo.cache")
GROUP_FILES = ("/etc/group", "/etc/gshadow", "/etc/passwd", "/etc/shadow")


def main():
    debs = sorted(glob.glob(os.path.join(os.path.abspath(sys.argv[1]), "*.deb")))
    ns = nm.enter()
    try:
        ns.start()
        before = ns.written()
        names = [subprocess.run(["dpkg-deb", "-f", d, "Package"], capture_output=True, text=True,
                                check=True).stdout.strip() for d in debs]
        subprocess.run(["dpkg", "-i", *debs], check=True, stdout=subprocess.DEVNULL)
        installed = sorted(ns.written() - before)
        if os.path.exists("/usr/sbin/ramparo-daemon"):
            # The unit: ExecStartPre, RuntimeDirectory, ExecStart, stop,
            # ExecStopPost, the runtime directory removed.
            open(nm.LOG, "a").close()
            os.makedirs("/run/ramparo", exist_ok=True)
            daemon = subprocess.Popen(["/usr/sbin/ramparo-daemon"], stdout=subprocess.PIPE, text=True)
            assert daemon.stdout.readline().startswith("listening on")
            nm.wait_for(lambda: '"active":true' in nm._read(nm.STATUS), 120, "the daemon active")
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(nm.SOCKET)
                s.sendall(b'{"cmd":"add","domain":"added.example"}')
                s.shutdown(socket.SHUT_WR)
                assert s.recv(100) == b'{"ok":true}'
            daemon.terminate()
            daemon.wait()
            subprocess.run(["/usr/sbin/ramparo-daemon", "--undo"], check=True)
            subprocess.run(["rm", "-rf", "/run/ramparo"], check=True)
        subprocess.run(["dpkg", "--purge", *names], check=True, stdout=subprocess.DEVNULL)
        left = sorted(ns.written() - before)
        own = [p for p in left if not p.startswith(BOOKKEEPING)]
        print(f"packages: {', '.join(names)}")
        print(f"written by the install: {len(installed)}")
        print(f"left after purge, the packages' own: {len(own)} {own}")
        print(f"left after purge, the system's bookkeeping: "
              f"{sorted(p for p in left if p.startswith(BOOKKEEPING) and not p.startswith('/var/lib/dpkg/'))}")
        for path in GROUP_FILES:
            if os.path.exists(path):
                with open(path) as f:
                    names = {line.split(":")[0] for line in f}
                for name in ("ramparo", "_ramparo"):
                    print(f"{path} names {name}: {'yes' if name in names else 'no'}")
    finally:
        ns.stop()


if __name__ == "__main__":
    main()
