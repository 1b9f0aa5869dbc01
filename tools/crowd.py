#!/usr/bin/env python3
"""Starts the service with a command line of the caller's (limits, identity and filter as the
unit sets them) and shows that it holds COUNT connections at once: every one is accepted and
kept, a fresh client still gets the listing, and the server reports running as it was told.

Usage: tools/crowd.py COUNT COMMAND [ARG]...

Run it where 127.0.0.1:8000 is free (tools/check-sandbox.sh gives it a private network
namespace) and as root: it raises its own descriptor limit and reads the server's /proc files.
Every wait is bounded; the server is killed by its PID at the end, whatever happened.
"""
import os
import resource
import signal
import socket
import subprocess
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


def status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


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
    if len(sys.argv) < 3:
        sys.exit("usage: crowd.py COUNT COMMAND [ARG]...")
    count = int(sys.argv[1])
    command = sys.argv[2:]
    # The client holds one descriptor per connection too.
    need = count + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, max(hard, need)))

    server = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    crowd = []
    try:
        # Ready when it accepts.
        ready_by = time.monotonic() + 10
        while True:
            if server.poll() is not None:
                raise AssertionError("server exited with %s before listening: %r"
                                     % (server.returncode, server.stderr.read()[:2000]))
            try:
                socket.create_connection(ADDR, timeout=1).close()
                break
            except OSError:
                if time.monotonic() > ready_by:
                    raise AssertionError("server never listened")
                time.sleep(0.02)

        st = status(server.pid)
        with open("/proc/%d/limits" % server.pid) as f:
            nofile = next(l for l in f if l.startswith("Max open files")).split()[3:5]
        policy = os.sched_getscheduler(server.pid)
        names = {os.SCHED_BATCH: "SCHED_BATCH", os.SCHED_OTHER: "SCHED_OTHER"}
        print("server pid %d: Uid %s, Gid %s, Groups '%s', CapEff %s, CapBnd %s, NoNewPrivs %s, "
              "Seccomp %s, Max open files %s/%s (soft/hard), policy %s"
              % (server.pid, " ".join(st["Uid"].split()), " ".join(st["Gid"].split()),
                 st["Groups"], st["CapEff"], st["CapBnd"], st["NoNewPrivs"], st["Seccomp"],
                 nofile[0], nofile[1], names.get(policy, policy)))

        started = time.monotonic()
        for i in range(count):
            try:
                crowd.append(socket.create_connection(ADDR, timeout=min(5, left())))
            except OSError as e:
                raise AssertionError("connection %d of %d: %s" % (i, count, e))
        opened = time.monotonic() - started
        # Accepted, not merely queued: the server holds a socket for each, beside its listener.
        for _ in range(500):
            held = sockets(server.pid) - 1
            if held >= count:
                break
            time.sleep(0.02)
        print("opened %d connections in %.1f s; the server holds %d connected sockets"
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
        if server.poll() is not None:
            raise AssertionError("server exited with %s" % server.returncode)
    finally:
        for sock in crowd:
            sock.close()
        if server.poll() is None:
            os.kill(server.pid, signal.SIGKILL)
        _, err = server.communicate(timeout=10)
    if err:
        raise AssertionError("the server wrote on standard error: %r" % err[:2000])
    print("closed them all; the server wrote nothing")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        sys.exit("crowd: %s" % e)
