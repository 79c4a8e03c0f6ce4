#!/usr/bin/python3
"""A slow or silent DNS server over UDP, for the leak scan's resolver tests.

  slow_dns.py LISTEN_ADDRESS LISTEN_PORT UPSTREAM_PORT DELAY_SECONDS
      Each query is held DELAY_SECONDS, then passed to the server at
      127.0.0.1:UPSTREAM_PORT, whose answer goes back to the asker: a
      resolver whose every answer takes that long more.
  slow_dns.py LISTEN_ADDRESS LISTEN_PORT silent
      Takes queries and never answers: a server that is down.

Prints "ready" on standard output once it listens. Standard library only.
"""
import heapq
import itertools
import selectors
import socket
import sys
import time


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((address, port))
    if sys.argv[3] == "silent":
        print("ready", flush=True)
        while True:
            listener.recvfrom(65535)
    upstream_port, delay = int(sys.argv[3]), float(sys.argv[4])
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    held = []  # (when to pass on, order, query, asker)
    order = itertools.count()
    print("ready", flush=True)
    while True:
        now = time.monotonic()
        while held and held[0][0] <= now:
            _, _, query, asker = heapq.heappop(held)
            # One socket per query: its answer comes back on it alone.
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            out.sendto(query, ("127.0.0.1", upstream_port))
            selector.register(out, selectors.EVENT_READ, asker)
        timeout = max(0.0, held[0][0] - now) if held else None
        for key, _ in selector.select(timeout):
            if key.fileobj is listener:
                query, asker = listener.recvfrom(65535)
                heapq.heappush(held, (time.monotonic() + delay, next(order), query, asker))
            else:
                answer = key.fileobj.recv(65535)
                listener.sendto(answer, key.data)
                selector.unregister(key.fileobj)
                key.fileobj.close()


if __name__ == "__main__":
    main()
