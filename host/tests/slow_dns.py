#!/usr/bin/python3
"""A slow or silent DNS server over UDP, for the leak scan's resolver tests.

  slow_dns.py LISTEN_ADDRESS LISTEN_PORT UPSTREAM_PORT DELAY_SECONDS
      Each query is held DELAY_SECONDS, then passed to the server at
      127.0.0.1:UPSTREAM_PORT, whose answer goes back to the asker: a
      resolver whose every answer takes that long more.
  slow_dns.py LISTEN_ADDRESS LISTEN_PORT silent
      Takes queries and never answers: a server that is down.
  slow_dns.py LISTEN_ADDRESS LISTEN_PORT UPSTREAM_PORT SERVICE_SECONDS one-at-a-time
      Serves one query at a time, in the order they came, each taking
      SERVICE_SECONDS before it is passed on; the others wait in the
      socket's queue (a forwarder or link that serves queries one after
      another). A query whose asker has given up is still served.
  slow_dns.py LISTEN_ADDRESS LISTEN_PORT UPSTREAM_PORT SERVICE_SECONDS shared
      Each query needs SERVICE_SECONDS of one server that shares itself
      evenly among the queries it holds: N at once take N times as long.

Prints "ready" on standard output once it listens. Standard library only.
"""
import heapq
import itertools
import select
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
    mode = sys.argv[5] if len(sys.argv) > 5 else "delay"
    if mode == "one-at-a-time":
        one_at_a_time(listener, upstream_port, delay)
    if mode == "shared":
        shared(listener, upstream_port, delay)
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


def ask_upstream(query, upstream_port):
    """The upstream server's answer to one query, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
        out.settimeout(2.0)
        out.sendto(query, ("127.0.0.1", upstream_port))
        try:
            return out.recv(65535)
        except socket.timeout:
            return None


def one_at_a_time(listener, upstream_port, service):
    print("ready", flush=True)
    while True:
        query, asker = listener.recvfrom(65535)
        time.sleep(service)
        answer = ask_upstream(query, upstream_port)
        if answer is not None:
            listener.sendto(answer, asker)


def shared(listener, upstream_port, service):
    jobs = []  # [work left in seconds, query, asker]
    print("ready", flush=True)
    last = time.monotonic()
    while True:
        # The queries the server holds each get an even share of it.
        wait = min(job[0] for job in jobs) * len(jobs) if jobs else None
        ready, _, _ = select.select([listener], [], [], wait)
        now = time.monotonic()
        if jobs:
            share = (now - last) / len(jobs)
            for job in jobs:
                job[0] -= share
        last = now
        for job in [job for job in jobs if job[0] <= 1e-6]:
            jobs.remove(job)
            answer = ask_upstream(job[1], upstream_port)
            if answer is not None:
                listener.sendto(answer, job[2])
        last = time.monotonic()  # the upstream's time is not the server's work
        if ready:
            query, asker = listener.recvfrom(65535)
            jobs.append([service, query, asker])


if __name__ == "__main__":
    main()
