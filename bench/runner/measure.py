"""Measuring a started server: a wrk load run (a-d, f) and the idle connections of e, each with
the CPU that the server, the client and the rest of the machine used meanwhile."""
import os
import select
import shlex
import socket
import subprocess
import time

from runner.common import BENCH, BODY, HOST, PORT
from runner.process import children_cpu, machine_cpu, self_cpu, tree_cpu, tree_memory


def wrk(scenario, seconds, cpus):
    cmd = ["wrk", "-t", str(scenario.threads), "-c", str(scenario.conns), "-d", f"{seconds}s",
           "-s", str(BENCH / "wrk.lua")]
    if scenario.close:
        cmd += ["-H", "Connection: close"]
    cmd += [f"http://{HOST}:{PORT}/", "--", str(scenario.depth)]
    if scenario.pinned and cpus:
        cmd = ["taskset", "-c", str(cpus[1])] + cmd
    return cmd


def load_run(scenario, proc, seconds, warmup, cpus, rawpath):
    """One wrk run against a started server, with the CPU everyone used meanwhile."""
    if warmup > 0:
        subprocess.run(wrk(scenario, warmup, cpus), capture_output=True, timeout=warmup + 60)
    cmd = wrk(scenario, seconds, cpus)
    m0, s0, w0, t0 = machine_cpu(), tree_cpu(proc.pid), children_cpu(), time.monotonic()
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    # wrk has been reaped, so its CPU time is in the children's account; nothing else was reaped.
    t1, w1, s1, m1 = time.monotonic(), children_cpu(), tree_cpu(proc.pid), machine_cpu()
    rawpath.write_text(f"$ {shlex.join(cmd)}\n{out.stdout}{out.stderr}")
    line = next((l for l in out.stdout.splitlines() if l.startswith("BENCH-RESULT ")), None)
    if out.returncode != 0 or line is None:
        raise RuntimeError(f"wrk failed (status {out.returncode}): {out.stderr.strip()[:200]}")
    r = {k: int(v) for k, v in (kv.split("=") for kv in line.split()[1:])}
    wall = t1 - t0
    server, client = s1 - s0, w1 - w0
    responses = r["requests"]
    errors = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    return {
        "responses": responses,
        "rps": responses / (r["duration_us"] / 1e6),
        "us": server / responses * 1e6 if responses else None,
        "p50_ms": r["p50_us"] / 1000, "p99_ms": r["p99_us"] / 1000, "max_ms": r["max_us"] / 1000,
        "errors": errors,
        "error_kinds": {k: r[k] for k in ("connect", "read", "write", "status", "timeout") if r[k]},
        "server_cpu": server / wall, "wrk_cpu": client / wall,
        "other_cpu": max(0.0, (m1 - m0) - server - client) / wall,
        "wall_s": wall,
    }


def still_open(s):
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def idle_run(proc, count, cpus):
    """Opens `count` connections that each get one answer and then stay open; the server's
    memory growth per connection."""
    if len(cpus) > 1:
        os.sched_setaffinity(0, {cpus[1]})
    time.sleep(0.5)
    rss0, pss0 = tree_memory(proc.pid)
    m0, s0, c0, t0 = machine_cpu(), tree_cpu(proc.pid), self_cpu(), time.monotonic()
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n"
    ep = select.epoll()
    socks, got, idle, failed, started = {}, {}, [], 0, 0
    deadline = time.monotonic() + 120
    try:
        while len(idle) + failed < count and time.monotonic() < deadline:
            # A few hundred handshakes in flight at a time, well inside any server's backlog.
            while started < count and len(socks) < 200:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((HOST, PORT))
                socks[s.fileno()] = s
                got[s.fileno()] = b""
                ep.register(s.fileno(), select.EPOLLOUT)
                started += 1
            for fd, ev in ep.poll(1.0):
                s = socks[fd]
                if ev & (select.EPOLLERR | select.EPOLLHUP) and not ev & select.EPOLLIN:
                    ep.unregister(fd); del socks[fd]; s.close(); failed += 1
                elif ev & select.EPOLLOUT:
                    s.send(request)
                    ep.modify(fd, select.EPOLLIN)
                else:
                    try:
                        chunk = s.recv(4096)
                    except OSError:
                        chunk = b""
                    got[fd] += chunk
                    head, _, body = got[fd].partition(b"\r\n\r\n")
                    if not chunk or (_ and len(body) >= len(BODY)):
                        ep.unregister(fd); del socks[fd]
                        del got[fd]
                        if chunk and head.startswith(b"HTTP/1.1 200"):
                            idle.append(s)
                        else:
                            s.close(); failed += 1
        time.sleep(1)  # let the server settle before reading its memory
        rss1, pss1 = tree_memory(proc.pid)
        t1, c1, s1, m1 = time.monotonic(), self_cpu(), tree_cpu(proc.pid), machine_cpu()
        opened = sum(still_open(s) for s in idle)  # a server may drop idle connections
    finally:
        for s in idle + list(socks.values()):
            s.close()
        ep.close()
        os.sched_setaffinity(0, set(cpus) if cpus else os.sched_getaffinity(0))
    if opened == 0:
        raise RuntimeError("no connection could be opened")
    wall = t1 - t0
    return {
        "opened": opened, "failed": failed,
        "rss_before_kib": rss0, "rss_after_kib": rss1, "pss_before_kib": pss0, "pss_after_kib": pss1,
        "kib": (pss1 - pss0) / opened, "rss_kib": (rss1 - rss0) / opened,
        "other_cpu": max(0.0, (m1 - m0) - (s1 - s0) - (c1 - c0)) / wall,
    }
