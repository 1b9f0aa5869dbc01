#!/usr/bin/env python3
"""The service side by side with general-purpose servers, each alone on 127.0.0.1:8000.

Builds the release binary, then runs interleaved rounds (round 1: every scenario on every server,
round 2: the same again, ...) so that a noisy stretch of the machine hurts every server alike, and
writes bench-results/<stamp>/summary.md (medians and min-max over rounds, ratios to floor and to
nginx) beside runs.jsonl (one line per run) and the servers' logs. See bench/README.md.

    python3 bench/run.py                                  # everything: 7 scenarios, 3 rounds
    python3 bench/run.py --scenarios ac --peers floor,nginx --rounds 5 --duration 10
    python3 bench/run.py --build-dir build/mine           # build somewhere else than build/release
    python3 bench/run.py --binary before=/tmp/a --binary after=/tmp/b --peers floor
    python3 bench/run.py --scenarios g --peers floor,nginx  # the overload attacks alone
"""
import argparse
import datetime
import errno
import json
import os
import platform
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
HOST, PORT = "127.0.0.1", 8000  # our binary's port is fixed, so every server gets the same one
BODY = b"shoes: $50.00\nsocks: $5.00\n"
CONTENT_TYPE = "text/plain; charset=utf-8"
CLK_TCK = os.sysconf("SC_CLK_TCK")
IDLE_CONNECTIONS = 10_000
WRK_BOUND = 0.95  # wrk busy for this share of its cores: the client, not the server, is the limit
NOISY = 0.15  # other work on the machine above this share of one core marks a run as noisy
# Scenario g: hostile clients (bench/hostile.c) beside well-behaved ones.
ATTACKS = ["head", "trickle", "pipe", "idle"]
ATTACK_CONNS = 15_000
ATTACK_FDS = 20_000  # the servers' descriptor limit for the attacks that open 15,000 connections
IDLE_FDS = 5_000  # and for the idle attack, which opens more connections than that
ATTACK_PEERS = ["floor", "nginx"]
GOOD_INTERVAL = 0.01  # a well-behaved client sends a request every 10 ms ...
GOOD_TIMEOUT = 2.0  # ... and gives up on one after 2 s


class Scenario:
    def __init__(self, key, title, metric, conns=0, depth=1, close=False, pinned=True, workers=1,
                 threads=1):
        self.key, self.title, self.metric = key, title, metric
        self.conns, self.depth, self.close = conns, depth, close
        self.pinned, self.workers, self.threads = pinned, workers, threads


# metric: the headline figure of the scenario. Where one request waits for the last (a, b, d),
# wrk spends about as much per response as the server and is the limit, so requests per second
# say little; the server's CPU time per response compares servers. Pipelined and two-CPU runs
# are limited by the server, so their throughput is the figure.
SCENARIOS = {s.key: s for s in [
    Scenario("a", "keep-alive, 50 connections", "us", conns=50),
    Scenario("b", "keep-alive, 1,000 connections", "us", conns=1000),
    Scenario("c", "pipelined 16 deep, 50 connections", "rps", conns=50, depth=16),
    Scenario("d", "a new connection per request", "us", conns=50, close=True),
    Scenario("e", "memory per idle connection, 10,000 open", "kib"),
    Scenario("f", "both CPUs, 2 workers, 100 connections", "rps", conns=100, pinned=False,
             workers=2, threads=2),
    Scenario("g", "overload attacks, 15,000 hostile connections", "attack"),
]}
PEERS = ["floor", "nginx", "h2o", "lighttpd", "node"]
# What a missing peer needs, from Debian's packages.
PEER_PROGRAMS = {"floor": ("cc", "gcc"), "nginx": ("nginx", "nginx-light"), "h2o": ("h2o", "h2o"),
                 "lighttpd": ("lighttpd", "lighttpd"), "node": ("node", "nodejs")}


def log(msg):
    print(msg, flush=True)


def run(cmd, timeout, **kw):
    return subprocess.run(cmd, check=True, timeout=timeout, **kw)


# ---- the servers ---------------------------------------------------------------------------

class Server:
    """One way to start a server: a name and the command for a scenario's workers and closing."""

    def __init__(self, name, command, version=""):
        self.name, self.command, self.version = name, command, version


def render(template, rundir, name, workers, connections=16384):
    text = (BENCH / "peers" / template).read_text()
    text = text.replace("{{rundir}}", str(rundir)).replace("{{workers}}", str(workers))
    text = text.replace("{{connections}}", str(connections))
    path = rundir / f"{name}-{workers}-{connections}.conf"
    path.write_text(text)
    return path


def version(cmd):
    """The first version number a program prints about itself."""
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        found = re.search(r"\d+\.\d+(\.\d+)?", p.stdout + p.stderr)
        return found.group(0) if found else "?"
    except (OSError, subprocess.SubprocessError):
        return "?"


def make_peers(names, rundir):
    """The peers that can run here; each missing one is named with what would install it."""
    servers = []
    for name in names:
        program, package = PEER_PROGRAMS[name]
        if shutil.which(program) is None:
            log(f"skipping {name}: `{program}` not found (Debian package {package}; "
                f"`tools/deps.sh bench` installs it)")
            continue
        if name == "floor":
            floor = rundir / "floor"
            try:
                run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(floor), str(BENCH / "floor.c")], 120)
            except (subprocess.SubprocessError, OSError) as e:
                log(f"skipping floor: it does not build ({e})")
                continue
            servers.append(Server("floor", lambda w, close, fds=None, f=floor:
                                  [str(f), "-p", str(PORT), "-w", str(w)] + (["-c"] if close else []),
                                  "bench/floor.c"))
        elif name == "nginx":
            # With a lowered descriptor limit, as many connections as descriptors.
            servers.append(Server("nginx", lambda w, close, fds=None: [
                "nginx", "-p", f"{rundir}/", "-e", f"{rundir}/nginx-error.log",
                "-c", str(render("nginx.conf", rundir, "nginx", w,
                                 fds if fds and fds < 16384 else 16384))],
                version(["nginx", "-v"])))
        elif name == "h2o":
            servers.append(Server("h2o", lambda w, close, fds=None: [
                "h2o", "-c", str(render("h2o.conf", rundir, "h2o", w))],
                version(["h2o", "--version"])))
        elif name == "lighttpd":
            # max-worker 0 is one process; 1 would add a supervisor in front of a single worker.
            servers.append(Server("lighttpd", lambda w, close, fds=None: [
                "lighttpd", "-D", "-f", str(render("lighttpd.conf", rundir, "lighttpd",
                                                   w if w > 1 else 0))],
                version(["lighttpd", "-v"])))
        elif name == "node":
            servers.append(Server("node", lambda w, close, fds=None: [
                "node", str(BENCH / "peers" / "node.js"), str(w)],
                version(["node", "--version"])))
    return servers


def build_ours(build_dir, jobs):
    """Builds the release binary; returns its path."""
    default = build_dir is None
    build_dir = (ROOT / "build" / "release") if default else Path(build_dir).resolve()
    configure = ["cmake", "--preset", "release", "-DPRICELIST_TESTS=OFF"]
    build = ["cmake", "--build", "--preset", "release"] if default else ["cmake", "--build", str(build_dir)]
    if not default:
        configure += ["-B", str(build_dir)]
    log(f"building: {shlex.join(configure)} && {shlex.join(build + ['--target', 'pricelist'])}")
    run(configure, 600, cwd=ROOT, stdout=subprocess.DEVNULL)
    run(build + ["--target", "pricelist", "-j", str(jobs)], 1800, cwd=ROOT, stdout=subprocess.DEVNULL)
    return build_dir / "pricelist"


def git_revision():
    try:
        rev = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
        return rev + (" with uncommitted changes" if dirty else "")
    except (OSError, subprocess.SubprocessError):
        return "?"


# ---- the port, starting, verifying and stopping ------------------------------------------

def port_free():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # TIME_WAIT leftovers are no owner
    try:
        s.bind((HOST, PORT))
        return True
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            return False
        raise
    finally:
        s.close()


def require_free_port():
    if port_free():
        return
    try:
        owner = subprocess.run(["ss", "-ltnp", f"sport = :{PORT}"], capture_output=True, text=True,
                               timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        owner = ""
    sys.exit(f"bench: {HOST}:{PORT} is taken, and every server must run there alone. Stop what "
             f"listens on it and run again.\n{owner}")


def processes():
    """Every live process: pid -> the fields of /proc/PID/stat after the command name."""
    out = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    text = f.read()
            except OSError:
                continue
            fields = text[text.rindex(")") + 2:].split()
            if fields[0] != "Z":
                out[int(d)] = fields
    return out


def tree(sid):
    """The server's processes: everything in the session it was started in."""
    return {pid: f for pid, f in processes().items() if int(f[3]) == sid}


def tree_cpu(sid):
    """CPU seconds of the server's processes, with children they have reaped."""
    return sum(sum(int(x) for x in f[11:15]) for f in tree(sid).values()) / CLK_TCK


def machine_cpu():
    """Busy CPU seconds of the whole machine: user, nice, system and time stolen by the host."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return (v[0] + v[1] + v[2] + v[7]) / CLK_TCK


def tree_memory(sid):
    """(RSS, PSS) in KiB of the server's processes; PSS shares pages out between them."""
    rss = pss = 0
    for pid in tree(sid):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    key, value = line.split(":", 1) if ":" in line else ("", "")
                    if key == "Rss":
                        rss += int(value.split()[0])
                    elif key == "Pss":
                        pss += int(value.split()[0])
        except OSError:
            pass
    return rss, pss


def fetch(close):
    """One request on a new connection: (status, headers, body, whether the server closed)."""
    with socket.create_connection((HOST, PORT), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" +
                  (b"Connection: close\r\n" if close else b"") + b"\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError(f"connection closed after {len(data)} bytes")
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = s.recv(4096)
            if not chunk:
                break
            body += chunk
        closed = False
        if close:
            s.settimeout(2)
            try:
                closed = s.recv(1) == b""
            except (socket.timeout, ConnectionResetError):
                closed = False
        return status, headers, body, closed


def verify(close):
    """Why the server's answer is not the price list, or None when it is."""
    status, headers, body, closed = fetch(close)
    if status != 200:
        return f"status {status}"
    if headers.get("content-type", "").lower() != CONTENT_TYPE:
        return f"Content-Type {headers.get('content-type')!r}"
    if sorted(body.splitlines()) != sorted(BODY.splitlines()) or len(body) != len(BODY):
        return f"body {body!r}"  # the two lines may come in either order
    if close and not closed:
        return "connection left open after Connection: close"
    return None


def start(server, scenario, cpus, logpath, fds=None):
    """Starts the server alone on the port and waits until it answers the price list; with
    `fds`, under that descriptor limit (soft and hard)."""
    require_free_port()
    cmd = server.command(scenario.workers, scenario.close, fds)
    if scenario.pinned and cpus:
        cmd = ["taskset", "-c", str(cpus[0])] + cmd
    logf = open(logpath, "ab")
    logf.write(f"== {shlex.join(cmd)}\n".encode())
    logf.flush()
    limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))) if fds else None
    proc = subprocess.Popen(cmd, stdout=logf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True, cwd=logpath.parent, preexec_fn=limit)
    logf.close()
    deadline = time.monotonic() + 15
    while True:
        if proc.poll() is not None:
            raise RuntimeError(f"exited with status {proc.returncode} (see {logpath})")
        try:
            socket.create_connection((HOST, PORT), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                stop(proc)
                raise RuntimeError("not answering on the port after 15 s")
            time.sleep(0.05)
    try:
        problem = verify(scenario.close)
    except (OSError, ValueError, IndexError) as e:
        problem = f"bad answer: {e}"
    if problem:
        stop(proc)
        raise RuntimeError(f"does not answer the price list: {problem}")
    return proc


def stop(proc):
    """Ends the server's whole session and waits until none of it is left."""
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            continue
        deadline = time.monotonic() + wait
        while tree(proc.pid) and time.monotonic() < deadline:  # workers can outlive their parent
            time.sleep(0.05)
        if not tree(proc.pid):
            return
    raise RuntimeError(f"server session {proc.pid} does not stop")


# ---- measuring -------------------------------------------------------------------------------

def wrk(scenario, seconds, cpus):
    cmd = ["wrk", "-t", str(scenario.threads), "-c", str(scenario.conns), "-d", f"{seconds}s",
           "-s", str(BENCH / "wrk.lua")]
    if scenario.close:
        cmd += ["-H", "Connection: close"]
    cmd += [f"http://{HOST}:{PORT}/", "--", str(scenario.depth)]
    if scenario.pinned and cpus:
        cmd = ["taskset", "-c", str(cpus[1])] + cmd
    return cmd


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def self_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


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


# ---- overload attacks (scenario g) -----------------------------------------------------------

GOOD_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n"


def tree_sockets(sid):
    """Sockets among the descriptors of the server's processes."""
    n = 0
    for pid in tree(sid):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
    return n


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


# ---- the summary -------------------------------------------------------------------------------

UNITS = {"us": "server CPU µs per response", "rps": "requests per second",
         "kib": "KiB per idle connection (PSS)"}


def fmt(metric, v):
    if v is None:
        return "–"
    if metric == "rps":
        return f"{v / 1000:,.0f}k" if v >= 10000 else f"{v:,.0f}"
    if metric == "kib":
        return f"{v:.2f}" if v >= 0.01 else f"{v:.3f}"
    if metric == "ms":
        return f"{v:.1f}" if v >= 10 else f"{v:.2f}"
    return f"{v:.1f}"


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def spread(metric, xs):
    xs = [x for x in xs if x is not None]
    if len(xs) < 2:
        return "–"
    return f"{fmt(metric, min(xs))}–{fmt(metric, max(xs))}"


def ratio(a, b, metric=None):
    # floor keeps one byte per idle connection, too little to divide by
    if metric == "kib" and b is not None and b < 0.01:
        return "–"
    return f"{a / b:.2f}" if a is not None and b else "–"


def summarize(results, servers, scenarios, meta):
    names = [s.name for s in servers]
    out = [f"# Benchmark run {meta['stamp']}", ""]
    out += [f"- command: `{meta['command']}`",
            f"- ours: {meta['ours']}",
            f"- machine: {meta['machine']}",
            f"- pinning: {meta['pinning']}",
            f"- {meta['rounds']} interleaved rounds of {meta['duration']} s per run "
            f"(after a {meta['warmup']} s warm-up); figures are medians over rounds, min–max beside"
            + ("; g once, in the first round" if "g" in scenarios else ""),
            "- servers: " + "; ".join(f"{s.name} ({s.version})" for s in servers), ""]

    def runs(key, name):
        return [r for r in results if r["scenario"] == key and r["server"] == name and "error" not in r]

    # The headline table: one figure per scenario and server (g has tables of its own).
    ranked = [k for k in scenarios if k != "g"]
    if ranked:
        out += ["| scenario | " + " | ".join(names) + " | unit |",
                "|---|" + "---|" * len(names) + "---|"]
    for key in ranked:
        sc = SCENARIOS[key]
        cells = []
        for name in names:
            rs = runs(key, name)
            v = median([r[sc.metric] for r in rs])
            cell = fmt(sc.metric, v)
            if key == "b" and rs:
                cell += f", p99 {fmt('ms', median([r['p99_ms'] for r in rs]))} ms"
            cells.append(cell)
        out.append(f"| {key}. {sc.title} | " + " | ".join(cells) + f" | {UNITS[sc.metric]} |")
    out.append("")

    for key in scenarios:
        sc = SCENARIOS[key]
        if key == "g":
            out += attack_section(results, names, meta)
            continue
        floor = median([r[sc.metric] for r in runs(key, "floor")])
        nginx = median([r[sc.metric] for r in runs(key, "nginx")])
        out += [f"## {key}. {sc.title}", ""]
        if sc.metric == "kib":
            out += ["| server | KiB/conn (PSS) | min–max | × floor | × nginx | KiB/conn (RSS) | "
                    "PSS before → after (MiB) | connections open |",
                    "|---|---|---|---|---|---|---|---|"]
            for name in names:
                rs = runs(key, name)
                if not rs:
                    continue
                v = median([r["kib"] for r in rs])
                out.append(
                    f"| {name} | {fmt('kib', v)} | {spread('kib', [r['kib'] for r in rs])} | "
                    f"{ratio(v, floor, 'kib')} | {ratio(v, nginx, 'kib')} | "
                    f"{fmt('kib', median([r['rss_kib'] for r in rs]))} | "
                    f"{median([r['pss_before_kib'] for r in rs]) / 1024:.1f} → "
                    f"{median([r['pss_after_kib'] for r in rs]) / 1024:.1f} | "
                    f"{min(r['opened'] for r in rs):,} |")
        else:
            other = "us" if sc.metric == "rps" else "rps"
            out += [f"| server | {UNITS[sc.metric]} | min–max | × floor | × nginx | "
                    f"{UNITS[other]} | min–max | p99 ms | wrk CPU | server CPU | limit | "
                    f"other CPU (max) | errors |",
                    "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
            for name in names:
                rs = runs(key, name)
                if not rs:
                    continue
                v = median([r[sc.metric] for r in rs])
                wrk_cpu = median([r["wrk_cpu"] for r in rs])
                srv_cpu = median([r["server_cpu"] for r in rs])
                # wrk times a pipelined batch from its first request, so p99 says nothing there.
                p99 = "–" if sc.depth > 1 else fmt("ms", median([r["p99_ms"] for r in rs]))
                if wrk_cpu >= WRK_BOUND * sc.threads:
                    limit = "wrk"
                elif sc.pinned and srv_cpu >= WRK_BOUND:
                    limit = "server"
                else:
                    limit = "neither"
                out.append(
                    f"| {name} | {fmt(sc.metric, v)} | {spread(sc.metric, [r[sc.metric] for r in rs])} | "
                    f"{ratio(v, floor)} | {ratio(v, nginx)} | "
                    f"{fmt(other, median([r[other] for r in rs]))} | {spread(other, [r[other] for r in rs])} | "
                    f"{p99} | {wrk_cpu:.0%} | {srv_cpu:.0%} | "
                    f"{limit} | {median([r['other_cpu'] for r in rs]):.0%} "
                    f"({max(r['other_cpu'] for r in rs):.0%}) | {sum(r['errors'] for r in rs):,} |")
        failed = [r for r in results if r["scenario"] == key and "error" in r]
        for r in failed:
            out.append(f"\n- round {r['round']}, {r['server']}: failed: {r['error']}")
        out.append("")

    # How much the machine moved under the runs.
    measured = [r for r in results if "error" not in r]
    noisy = [r for r in measured if r["other_cpu"] > NOISY]
    spreads = []
    for key in ranked:
        metric = SCENARIOS[key].metric
        for name in names:
            xs = [r[metric] for r in runs(key, name) if r[metric]]
            if len(xs) >= 2:
                spreads.append((max(xs) - min(xs)) / statistics.median(xs))
    out += ["## Noise", ""]
    if measured:
        out.append(f"- other work on the machine during a run (CPU not used by the server, wrk or "
                   f"this driver, share of one core): median "
                   f"{median([r['other_cpu'] for r in measured]):.0%}, max "
                   f"{max(r['other_cpu'] for r in measured):.0%}; {len(noisy)} of {len(measured)} runs "
                   f"above {NOISY:.0%}" + (": " + ", ".join(
                       f"{r['scenario']}/{r['server']}/{r.get('attack', 'round ' + str(r['round']))} "
                       f"{r['other_cpu']:.0%}"
                       for r in noisy) if 0 < len(noisy) <= 10 else ""))
    if spreads:
        out.append(f"- run-to-run spread of the headline figure ((max − min) / median over rounds, per "
                   f"scenario and server): median {statistics.median(spreads):.0%}, max {max(spreads):.0%}")
    out.append("")
    return "\n".join(out)


ATTACK_TITLES = {
    "head": "a request line and 60 KiB of header lines, never the blank line",
    "trickle": "request heads a byte at a time (a byte per connection every 500 ms), never ended",
    "pipe": "GETs pipelined as fast as the server takes them, answers never read",
    "idle": "connections that send nothing, more of them than the server has descriptors",
}


def attack_section(results, names, meta):
    """Scenario g: a table per attack."""
    a = meta.get("attacks")
    out = [f"## g. {SCENARIOS['g'].title}", ""]
    if a:
        out += [f"{a['conns']:,} hostile connections per attack (`bench/hostile.c`), each server started "
                f"afresh with a descriptor limit of {a['fds']['head']:,} ({a['fds']['idle']:,} for idle). "
                f"Well-behaved clients send a request every {GOOD_INTERVAL * 1000:.0f} ms for "
                f"{a['seconds']} s, first alone, then beside the attack once all its connections are "
                f"open and sending: one on a new connection per request (new), one on a kept-alive "
                f"connection (keep-alive). A request not answered in {GOOD_TIMEOUT:.0f} s is not served; "
                f"p50/p99 are over the requests served, connecting included. RSS is the server's "
                f"process tree: before the attack, its peak during, and 2 s after the attackers closed. "
                f"Held: the server's sockets beyond its count before the attack, once the attack is in "
                f"place (peak) and at its end. Targets: RSS during ≤ 64 MiB + 0.25 KiB per held "
                f"connection, after within 2 MiB of before; every request served, p99 ≤ 10 ms or ≤ 2× "
                f"the same client's p99 alone, whichever is larger.", ""]

    def served(g):
        if not g["attempts"]:
            return "–"
        share = "100%" if g["ok"] == g["attempts"] else f"{g['ok'] / g['attempts']:.1%}"
        return (f"{share} ({g['ok']}/{g['attempts']}), "
                f"{fmt('ms', g['p50_ms'])} / {fmt('ms', g['p99_ms'])}")

    def pressure(r):
        if "tcp_pressures" not in r:  # runs.jsonl from before this count
            return f"{r['tcp_pressure_s']:.1f} s"
        return f"{r['tcp_pressure_s']:.1f} s" if r["tcp_pressures"] else "none"

    for attack in ATTACKS:
        rs = [r for r in results if r["scenario"] == "g" and r.get("attack") == attack]
        if not rs:
            continue
        out += [f"### {attack}: {ATTACK_TITLES[attack]}", "",
                "| server | RSS before → during → after (MiB) | KiB per held conn | hostile conns: "
                "opened / held (peak → end) | kernel TCP: buffers MiB, pressure | new conn: served, "
                "p50 / p99 ms | keep-alive: served, p50 / p99 ms | alone p50 / p99 ms: new; keep-alive "
                "| CPU: server / others | targets missed |",
                "|---|---|---|---|---|---|---|---|---|---|"]
        for name in names:
            for r in (r for r in rs if r["server"] == name):
                if "error" in r:
                    out.append(f"| {name} | failed: {r['error']} |" + " |" * 8)
                    continue
                b = r["baseline"]
                left = f"; {r['held_after']:,} after" if r["held_after"] > 0 else ""
                kib = r["kib_per_conn"]
                out.append(
                    f"| {name} | {r['rss_before_kib'] / 1024:.1f} → {r['rss_during_kib'] / 1024:.1f} → "
                    f"{r['rss_after_kib'] / 1024:.1f} | {fmt('kib', kib) if kib is not None else '–'} | "
                    f"{r['ready']['opened']:,} / {r['held_peak']:,} → {r['held_end']:,}{left} | "
                    f"{(r['tcp_during_kib'] - r['tcp_before_kib']) / 1024:.0f}, {pressure(r)} | "
                    f"{served(r['good']['new'])} | "
                    f"{served(r['good']['keep'])} | {fmt('ms', b['new']['p50_ms'])} / "
                    f"{fmt('ms', b['new']['p99_ms'])}; {fmt('ms', b['keep']['p50_ms'])} / "
                    f"{fmt('ms', b['keep']['p99_ms'])} | {r['server_cpu']:.0%} / {r['other_cpu']:.0%} | "
                    f"{', '.join(attack_misses(r)) or 'none'} |")
        out.append("")
    return out


# ---- the driver --------------------------------------------------------------------------------

def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = IDLE_CONNECTIONS * 2 + 100
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            pass
    limit = hard if hard != resource.RLIM_INFINITY else max(soft, want)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    return limit


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=8, help="seconds per wrk run (default 8)")
    ap.add_argument("--warmup", type=int, default=1, help="seconds of load before each measured run")
    ap.add_argument("--scenarios", default="abcdefg", help="a subset of abcdefg (default all)")
    ap.add_argument("--attack-peers", default=",".join(ATTACK_PEERS),
                    help="the peers (among --peers) that also face the attacks of g "
                         f"(default {','.join(ATTACK_PEERS)}; 'none' for ours alone)")
    ap.add_argument("--attacks", default=",".join(ATTACKS),
                    help=f"a subset of {','.join(ATTACKS)} for g (default all)")
    ap.add_argument("--attack-conns", type=int, default=ATTACK_CONNS,
                    help=f"hostile connections per attack in g (default {ATTACK_CONNS:,})")
    ap.add_argument("--attack-seconds", type=int, default=5,
                    help="seconds of well-behaved clients in g, without and then with the attack")
    ap.add_argument("--peers", default=",".join(PEERS),
                    help=f"comma-separated subset of {','.join(PEERS)}, or 'none' (default all)")
    ap.add_argument("--build-dir", help="build the release binary here instead of build/release")
    ap.add_argument("--binary", action="append", default=[], metavar="[NAME=]PATH",
                    help="measure this binary instead of building (repeatable; default name ours)")
    ap.add_argument("--jobs", type=int, default=2, help="build jobs (default 2)")
    ap.add_argument("--out", help="results directory (default bench-results/<stamp>)")
    ap.add_argument("--no-install", action="store_true", help="do not install missing peers")
    ap.add_argument("--summarize", metavar="DIR", help="only write DIR/summary.md again from its runs")
    args = ap.parse_args()
    if args.summarize:
        return resummarize(Path(args.summarize))

    scenarios = [k for k in args.scenarios if k in SCENARIOS]
    peers = [] if args.peers == "none" else [p for p in args.peers.split(",") if p]
    unknown = [p for p in peers if p not in PEERS] + [k for k in args.scenarios if k not in SCENARIOS]
    attack_peers = [] if args.attack_peers == "none" else [p for p in args.attack_peers.split(",") if p]
    attacks = [a for a in args.attacks.split(",") if a]
    unknown += [p for p in attack_peers if p not in PEERS] + [a for a in attacks if a not in ATTACKS]
    if (unknown or not scenarios or args.rounds < 1 or args.duration < 1 or args.attack_conns < 10
            or args.attack_seconds < 1 or not attacks):
        ap.error(f"bad scenario, peer, round or duration: {unknown or args}")
    if not args.no_install:
        try:
            run([str(ROOT / "tools" / "deps.sh"), "build", "bench"], 1200)
        except (subprocess.SubprocessError, OSError) as e:
            log(f"could not install the benchmark's packages ({e}); going on with what is here")
    if shutil.which("wrk") is None:
        sys.exit("bench: wrk is missing (Debian package wrk; `tools/deps.sh bench` installs it)")
    require_free_port()

    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    outdir = Path(args.out) if args.out else ROOT / "bench-results" / stamp
    (outdir / "raw").mkdir(parents=True, exist_ok=True)
    rundir = Path(tempfile.mkdtemp(prefix="pricelist-bench-"))
    os.chmod(rundir, 0o755)  # peers drop to nobody as root, and still read their files here
    (rundir / "docroot").mkdir()
    (rundir / "docroot" / "prices.txt").write_bytes(BODY)
    os.chmod(rundir / "docroot" / "prices.txt", 0o644)
    fd_limit = raise_fd_limit()

    try:
        # Ours is measured from a copy, so a rebuild during the run cannot change it.
        servers = []
        binaries = args.binary or [None]
        for arg in binaries:
            name, _, path = arg.rpartition("=") if arg and "=" in arg else ("ours", "", arg)
            src = Path(path).resolve() if path else build_ours(args.build_dir, args.jobs)
            copy = rundir / f"bin-{name}"
            shutil.copy2(src, copy)
            servers.append(Server(name, lambda w, close, fds=None, c=copy: [str(c)],
                                  f"{src}, {git_revision()}" if path is None else str(src)))
        servers = make_peers(peers, rundir) + servers

        cpus = sorted(os.sched_getaffinity(0))
        cpus = cpus[:2] if len(cpus) >= 2 else []
        pinning = (f"servers on CPU {cpus[0]}, wrk on CPU {cpus[1]} (taskset), except f: unpinned"
                   if cpus else "none (fewer than two CPUs)")
        meta = {
            "stamp": stamp, "command": shlex.join([sys.executable.split("/")[-1]] + sys.argv),
            "ours": "; ".join(s.version for s in servers if s.name not in PEERS),
            "machine": f"{os.cpu_count()} CPUs ({cpu_model()}), "
                       f"Linux {platform.release()}, descriptor limit {fd_limit}",
            "pinning": pinning, "rounds": args.rounds, "duration": args.duration,
            "warmup": args.warmup,
        }
        idle_count = min(IDLE_CONNECTIONS, fd_limit - 200)  # the driver holds the client ends
        if "e" in scenarios and idle_count < IDLE_CONNECTIONS:
            log(f"note: descriptor limit {fd_limit} allows only {idle_count} idle connections in e")
        hostile, attack_servers = None, []
        if "g" in scenarios:
            # The idle attack must outnumber the descriptors: 5,000, or a third of a smaller attack.
            idle_fds = min(IDLE_FDS, max(100, args.attack_conns // 3))
            attack_fds = {a: idle_fds if a == "idle" else ATTACK_FDS for a in ATTACKS}
            attack_servers = [s for s in servers if s.name not in PEERS or s.name in attack_peers]
            meta["attacks"] = {"conns": args.attack_conns, "seconds": args.attack_seconds, "run": attacks,
                               "fds": attack_fds, "servers": [s.name for s in attack_servers]}
            hostile = rundir / "hostile"
            try:
                run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(hostile), str(BENCH / "hostile.c")], 120)
            except (subprocess.SubprocessError, OSError) as e:
                log(f"g cannot run: bench/hostile.c does not build ({e})")
                hostile = None
        log(f"servers: {', '.join(s.name for s in servers)}; scenarios {''.join(scenarios)}; "
            f"{args.rounds} rounds of {args.duration} s; {pinning}; results in {outdir}")

        results = []
        with open(outdir / "runs.jsonl", "w") as jsonl:
            for rnd in range(1, args.rounds + 1):
                # Each round starts with a different server, so none always follows the same one.
                shift = (rnd - 1) % len(servers)
                order = servers[shift:] + servers[:shift]
                for key in scenarios:
                    sc = SCENARIOS[key]
                    if key == "g":
                        if rnd == 1:  # minutes per server, and memory hardly moves: once
                            results += attack_round(
                                [s for s in order if s in attack_servers], attacks, hostile,
                                attack_fds, args, cpus, outdir, jsonl, sc)
                        continue
                    for server in order:
                        raw = outdir / "raw" / f"{rnd}-{key}-{server.name}.txt"

                        def measure(proc, key=key, sc=sc, raw=raw):
                            if key == "e":
                                return idle_run(proc, idle_count, cpus)
                            return load_run(sc, proc, args.duration, args.warmup, cpus, raw)

                        results.append(one_run({"round": rnd, "scenario": key, "server": server.name},
                                               server, sc, cpus, outdir, jsonl, args.rounds, measure))
        meta["servers"] = [[s.name, s.version] for s in servers]
        meta["scenarios"] = scenarios
        (outdir / "meta.json").write_text(json.dumps(meta, indent=1) + "\n")
        summary = summarize(results, servers, scenarios, meta)
        (outdir / "summary.md").write_text(summary)
        for f in rundir.glob("*.log"):  # the peers' own error logs
            shutil.copy2(f, outdir / f.name)
        log(f"\n{summary}\nwritten to {outdir / 'summary.md'}")
        subprocess.run([sys.executable, str(BENCH / "chart.py"), str(outdir)])  # summary.png
    finally:
        shutil.rmtree(rundir, ignore_errors=True)
    failed = [r for r in results if "error" in r]
    if failed:
        sys.exit(f"bench: {len(failed)} of {len(results)} runs failed (see {outdir / 'summary.md'})")


def attack_round(servers, attacks, hostile, fds, args, cpus, outdir, jsonl, sc):
    """Every attack on every server, each on a fresh start of the server: an attack, then the
    next, so the servers' runs of one attack are close in time."""
    results = []
    for attack in attacks:
        for server in servers:
            if hostile is None:
                rec = {"round": 1, "scenario": "g", "server": server.name, "attack": attack,
                       "error": "bench/hostile.c does not build"}
                results.append(rec)
                jsonl.write(json.dumps(rec) + "\n")
                continue

            def measure(proc, attack=attack):
                return attack_run(proc, attack, args.attack_conns, args.attack_seconds, cpus,
                                  hostile, fds[attack], outdir / "hostile.log")

            results.append(one_run({"round": 1, "scenario": "g", "server": server.name,
                                    "attack": attack}, server, sc, cpus, outdir, jsonl,
                                   args.rounds, measure, fds[attack]))
    return results


def one_run(rec, server, sc, cpus, outdir, jsonl, rounds, measure, fds=None):
    """Starts `server` afresh, adds what `measure(proc)` finds (or the error) to `rec`, stops
    the server, and records the run in runs.jsonl and the log."""
    proc = None
    try:
        proc = start(server, sc, cpus, outdir / f"{server.name}.log", fds)
        rec.update(measure(proc))
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        rec["error"] = str(e)
    finally:
        if proc is not None:
            stop(proc)
    jsonl.write(json.dumps(rec) + "\n")
    jsonl.flush()
    log(progress(rec, sc, rounds))
    return rec


def resummarize(outdir):
    meta = json.loads((outdir / "meta.json").read_text())
    with open(outdir / "runs.jsonl") as f:
        results = [json.loads(line) for line in f]
    servers = [Server(name, None, version) for name, version in meta["servers"]]
    summary = summarize(results, servers, meta["scenarios"], meta)
    (outdir / "summary.md").write_text(summary)
    log(summary)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "?"


def progress(rec, sc, rounds):
    where = f"round {rec['round']}/{rounds}  {sc.key}  {rec['server']:<9}"
    if sc.key == "g":
        where += f" {rec['attack']:<8}"
    if "error" in rec:
        return f"{where} FAILED: {rec['error']}"
    if sc.key == "g":
        good = "  ".join(
            f"{kind} {g['ok']}/{g['attempts']} p99 {fmt('ms', g['p99_ms'])} ms "
            f"(alone {fmt('ms', rec['baseline'][kind]['p99_ms'])})"
            for kind, g in rec["good"].items())
        return (f"{where} RSS {rec['rss_before_kib'] / 1024:.1f} → {rec['rss_during_kib'] / 1024:.1f} → "
                f"{rec['rss_after_kib'] / 1024:.1f} MiB  held {rec['held_peak']:,} → {rec['held_end']:,}  "
                f"{good}")
    if sc.key == "e":
        return (f"{where} {rec['kib']:.2f} KiB/conn PSS, {rec['rss_kib']:.2f} RSS, "
                f"{rec['opened']:,} open")
    return (f"{where} {rec['rps']:>11,.0f} req/s  {fmt('us', rec['us'])} µs/resp  "
            f"p99 {fmt('ms', rec['p99_ms'])} ms  wrk {rec['wrk_cpu']:.0%}  server "
            f"{rec['server_cpu']:.0%}  other {rec['other_cpu']:.0%}  errors {rec['errors']}")


if __name__ == "__main__":
    main()
