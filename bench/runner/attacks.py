"""Scenario g: well-behaved clients alone and then beside the hostile ones of bench/hostile.c; the
server's memory and sockets and the kernel's TCP memory before, during and after."""
import os
import re
import select
import shlex
import socket
import subprocess
import threading
import time

from runner.common import BODY, GOOD_INTERVAL, GOOD_TIMEOUT, HOST, PORT
from runner.process import (children_cpu, machine_cpu, self_cpu, tree_cpu, tree_memory,
                            tree_sockets)


GOOD_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n"


def tcp_memory():
    """KiB that the kernel's TCP buffers hold, all sockets together (both ends of loopback)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return 0


def tcp_trouble():
    """The kernel's counts (this network namespace) of entries into TCP memory pressure and time
    spent there (ms, counted when it ends), of packets dropped for want of receive memory (at
    either end) and of handshakes dropped on a full accept queue."""
    with open("/proc/net/netstat") as f:
        lines = [l.split() for l in f if l.startswith("TcpExt:")]
    values = dict(zip(lines[0][1:], (int(v) for v in lines[1][1:])))
    return {k: values.get(k, 0) for k in ("TCPMemoryPressures", "TCPMemoryPressuresChrono",
                                          "TCPRcvQDrop", "ListenDrops")}


def good_exchange(sock, deadline):
    """One request on `sock`; raises unless the price list comes back whole before `deadline`."""
    sock.settimeout(max(0.001, deadline - time.monotonic()))
    sock.sendall(GOOD_REQUEST)
    data, length, end = b"", None, -1
    while length is None or len(data) < end + 4 + length:
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed by the server")
        data += chunk
        if length is None and (end := data.find(b"\r\n\r\n")) >= 0:
            found = re.search(rb"\r\ncontent-length:[ \t]*(\d+)", data[:end], re.IGNORECASE)
            if not found:
                raise ValueError("no Content-Length")
            length = int(found.group(1))
    body = data[end + 4:]
    if not data.startswith(b"HTTP/1.1 200 ") or sorted(body.splitlines()) != sorted(BODY.splitlines()):
        raise ValueError(f"not the price list: {data[:40]!r}")


def good_client(kind, seconds, out):
    """A well-behaved client: a request every GOOD_INTERVAL for `seconds`, one at a time, each
    on a new connection ("new") or all on one kept-alive connection ("keep", reconnecting after
    a failure). Writes attempts, successes and their latencies (connecting included) into `out`."""
    latencies, attempts, sock = [], 0, None
    now = time.monotonic()
    end, due = now + seconds, now
    while (now := time.monotonic()) < end:
        if due > now:
            time.sleep(due - now)
        due = max(due + GOOD_INTERVAL, time.monotonic())
        attempts += 1
        t0 = time.perf_counter()
        deadline = time.monotonic() + GOOD_TIMEOUT
        try:
            if sock is None:
                sock = socket.create_connection((HOST, PORT), timeout=GOOD_TIMEOUT)
            good_exchange(sock, deadline)
            latencies.append((time.perf_counter() - t0) * 1000)
        except (OSError, ValueError):
            if sock is not None:
                sock.close()
            sock = None
        if kind == "new" and sock is not None:
            sock.close()
            sock = None
    if sock is not None:
        sock.close()
    latencies.sort()

    def pct(q):  # nearest rank
        return latencies[max(0, -(-len(latencies) * q // 100) - 1)] if latencies else None
    out[kind] = {"attempts": attempts, "ok": len(latencies), "p50_ms": pct(50), "p99_ms": pct(99),
                 "max_ms": latencies[-1] if latencies else None}


def good_clients(seconds, sample=None):
    """Both kinds of well-behaved client side by side; `sample` is called about twice a second
    meanwhile."""
    out = {}
    threads = [threading.Thread(target=good_client, args=(k, seconds, out)) for k in ("new", "keep")]
    for t in threads:
        t.start()
    for t in threads:
        while t.is_alive():
            if sample:
                sample()
            t.join(0.5)
    return out


def hostile_report(proc, word, timeout):
    """The attacker's next line, which must start with `word`, as a dict of its figures."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"hostile client: no '{word}' report within {timeout} s")
        if select.select([proc.stdout], [], [], left)[0]:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError(f"hostile client ended (status {proc.wait(5)}) before '{word}'")
            data += chunk
    line = data.split(b"\n", 1)[0].decode()
    if not line.startswith(word + " "):
        raise RuntimeError(f"hostile client: {line!r}, not a '{word}' report")
    return {k: float(v) if "." in v else int(v) for k, v in (kv.split("=") for kv in line.split()[1:])}


def attack_run(proc, attack, conns, seconds, cpus, hostile, fds, logpath):
    """The well-behaved clients alone, then beside `conns` hostile connections of one attack;
    the server's memory and sockets before, during and after."""
    client_cpu = {cpus[1]} if len(cpus) > 1 else None
    if client_cpu:
        os.sched_setaffinity(0, client_cpu)
    attacker = None
    try:
        time.sleep(0.5)
        baseline = good_clients(seconds)
        time.sleep(0.5)  # the keep-alive client's connection is closed on both ends
        rss0, socks0, tcp0 = tree_memory(proc.pid)[0], tree_sockets(proc.pid), tcp_memory()
        trouble0 = tcp_trouble()
        m0, s0, c0, d0, t0 = machine_cpu(), tree_cpu(proc.pid), children_cpu(), self_cpu(), time.monotonic()

        def attacker_setup():
            os.nice(19)  # the well-behaved clients on the same CPU come first
            if client_cpu:
                os.sched_setaffinity(0, client_cpu)
        cmd = [str(hostile), "-a", attack, "-n", str(conns), "-p", str(PORT), "-t", "240"]
        with open(logpath, "ab") as logf:
            logf.write(f"== {shlex.join(cmd)}\n".encode())
            logf.flush()
            attacker = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=logf, preexec_fn=attacker_setup)
        ready = hostile_report(attacker, "ready", 120)
        time.sleep(1)
        held_peak = tree_sockets(proc.pid) - socks0
        peak = {"rss": tree_memory(proc.pid)[0], "tcp": tcp_memory()}

        def sample():
            peak["rss"] = max(peak["rss"], tree_memory(proc.pid)[0])
            peak["tcp"] = max(peak["tcp"], tcp_memory())
        during = good_clients(seconds, sample)
        time.sleep(0.3)
        sample()
        held_end = tree_sockets(proc.pid) - socks0
        attacker.stdin.write(b"close\n")
        attacker.stdin.flush()
        final = hostile_report(attacker, "final", 30)
        attacker.wait(30)
        t1, c1, d1 = time.monotonic(), children_cpu(), self_cpu()
        time.sleep(2)  # the attackers have gone: what does the server give back?
        s1, m1 = tree_cpu(proc.pid), machine_cpu()
        rss2, held_after = tree_memory(proc.pid)[0], tree_sockets(proc.pid) - socks0
        trouble = {k: v - trouble0[k] for k, v in tcp_trouble().items()}  # pressure has ended
    finally:
        if attacker is not None and attacker.poll() is None:
            attacker.kill()
            attacker.wait(10)
        if client_cpu:
            os.sched_setaffinity(0, set(cpus))
    wall = time.monotonic() - t0
    return {
        "attack": attack, "conns": conns, "fd_limit": fds, "ready": ready, "final": final,
        "rss_before_kib": rss0, "rss_during_kib": peak["rss"], "rss_after_kib": rss2,
        "tcp_before_kib": tcp0, "tcp_during_kib": peak["tcp"],
        "tcp_pressures": trouble["TCPMemoryPressures"],
        "tcp_pressure_s": trouble["TCPMemoryPressuresChrono"] / 1000,
        "tcp_drops": trouble["TCPRcvQDrop"], "listen_drops": trouble["ListenDrops"],
        "held_peak": held_peak, "held_end": held_end, "held_after": held_after,
        "kib_per_conn": (peak["rss"] - rss0) / held_peak if held_peak > 0 else None,
        "baseline": baseline, "good": during,
        "server_cpu": (s1 - s0) / wall, "attacker_cpu": (c1 - c0) / (t1 - t0),
        "other_cpu": max(0.0, (m1 - m0) - (s1 - s0) - (c1 - c0) - (d1 - d0)) / wall,
    }


def attack_misses(r):
    """The targets an attack run missed (bench/README.md): memory during and after, and the
    well-behaved clients all served, quickly."""
    misses = []
    if r["rss_during_kib"] > 64 * 1024 + 0.25 * max(r["held_peak"], 0):
        misses.append("RSS during")
    if r["rss_after_kib"] - r["rss_before_kib"] > 2 * 1024:
        misses.append("RSS after")
    for kind, name in (("new", "new conn"), ("keep", "keep-alive")):
        g, b = r["good"][kind], r["baseline"][kind]
        if g["attempts"] == 0 or g["ok"] < g["attempts"]:
            misses.append(f"{name} served")
        elif b["p99_ms"] is not None and g["p99_ms"] > max(10.0, 2 * b["p99_ms"]):
            misses.append(f"{name} p99")
    return misses
