"""A server's process: the port it must have alone, starting it and checking that it answers the
price list, stopping its whole session, and the CPU, memory and sockets of its process tree."""
import errno
import os
import resource
import shlex
import signal
import socket
import subprocess
import sys
import time

from runner.common import BODY, CONTENT_TYPE, HOST, PORT


CLK_TCK = os.sysconf("SC_CLK_TCK")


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


def other_work(seconds):
    """The share of one core that the machine spends on other things than this driver, over the
    next `seconds`."""
    m0, d0 = machine_cpu(), self_cpu()
    time.sleep(seconds)
    return max(0.0, (machine_cpu() - m0) - (self_cpu() - d0)) / seconds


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


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def self_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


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
