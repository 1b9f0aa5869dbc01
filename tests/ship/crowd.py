#!/usr/bin/env python3
"""Shows that the running service, as systemd started it from its unit (identity, limits and
filter), holds COUNT connections at once: every one is accepted and kept, a fresh client still
gets the listing, and a sample of the crowd is served too.

Usage: crowd.py COUNT PID     (PID: the service's main process, listening on 127.0.0.1:8000)

tests/ship/check-systemd.sh runs it inside its container, as root: it raises its own descriptor
limit and reads the server's /proc files. Every wait is bounded; the server is left running.
"""
import os
import resource
import socket
import sys
import time

ADDR = ("127.0.0.1", 8000)
GET = b"GET / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n"
LINES = {b"shoes: $50.00", b"socks: $5.00"}
DEADLINE = time.monotonic() + 120


def left():
    return max(0.1, DEADLINE - time.monotonic())


def listing(sock):
    """Sends one GET on `sock` and checks the answer is the listing; the answer, or raises."""
    sock.settimeout(min(5, left()))
    sock.sendall(GET)
    data = b""
    while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 27:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 OK\r\n") or b"\r\nContent-Length: 27" not in head:
        raise AssertionError("not a listing: %r" % data)
    if set(body.split(b"\n")) - {b""} != LINES or len(body) != 27:
        raise AssertionError("wrong body: %r" % body)
    return data


def sockets(pid):
    """How many sockets the server holds: its listener and every connection it has accepted."""
    held = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            held += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except FileNotFoundError:  # closed meanwhile
            pass
    return held


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: crowd.py COUNT PID")
    count = int(sys.argv[1])
    pid = int(sys.argv[2])
    # The client holds one descriptor per connection too.
    need = count + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, max(hard, need)))

    crowd = []
    try:
        before = sockets(pid)
        started = time.monotonic()
        for i in range(count):
            try:
                crowd.append(socket.create_connection(ADDR, timeout=min(5, left())))
            except OSError as e:
                raise AssertionError("connection %d of %d: %s" % (i, count, e))
        opened = time.monotonic() - started
        # Accepted, not merely queued: the server holds a socket for each, beside what it held.
        for _ in range(500):
            held = sockets(pid) - before
            if held >= count:
                break
            time.sleep(0.02)
        print("opened %d connections in %.1f s; the server holds %d more sockets"
              % (count, opened, held))
        if held < count:
            raise AssertionError("the server holds only %d of %d connections" % (held, count))

        started = time.monotonic()
        with socket.create_connection(ADDR, timeout=5) as fresh:
            listing(fresh)
        print("a fresh client got the listing in %.0f ms beside them"
              % ((time.monotonic() - started) * 1000))
        # The crowd is alive, not just counted: a sample of it is served as well.
        sample = crowd[:: max(1, count // 10)]
        for sock in sample:
            listing(sock)
        print("%d connections of the crowd, asked, got the listing too" % len(sample))
        if not os.path.exists("/proc/%d" % pid):
            raise AssertionError("the server (PID %d) is gone" % pid)
    finally:
        for sock in crowd:
            sock.close()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        sys.exit("crowd: %s" % e)
