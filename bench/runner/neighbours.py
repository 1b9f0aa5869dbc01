"""Scenario i: neighbours. The kept-alive client of h, alone and then beside connections that each
upload a chunked body that never ends, as fast as the server takes it (bench/latency.c -u): does
one connection's stream keep the server from answering the others? Everything unpinned, as
deployed."""
import os
import signal
import subprocess
import time

from runner.common import PORT, UPLOAD_BOUND_S, UPLOADERS
from runner.latency import client
from runner.process import children_cpu, machine_cpu, self_cpu, tree_cpu

SETTLE_S = 0.3  # the uploads running at full speed before the first request
# Beside the uploads the client stops sending after this long (4,000 requests on time take 1 s):
# where each answer takes milliseconds, fewer requests, and the run ends anyway.
CLIENT_BOUND_S = 8


def uploaders_start(latency, logpath):
    ups = []
    try:
        with open(logpath, "ab") as log:
            for _ in range(UPLOADERS):
                ups.append(subprocess.Popen(
                    [str(latency), "-p", str(PORT), "-u", str(UPLOAD_BOUND_S)],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log))
    except (OSError, subprocess.SubprocessError):
        uploaders_stop(ups)
        raise
    return ups


def uploaders_stop(ups):
    """Asks each uploader to stop and report (SIGTERM); kills by its PID one that has not
    reported within 5 s. Their reports, parsed, for those that gave one."""
    for p in ups:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGTERM)
    reports = []
    for p in ups:
        try:
            out, _ = p.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            out, _ = p.communicate(timeout=10)
        line = next((l for l in out.decode(errors="replace").splitlines()
                     if l.startswith("UPLOAD-RESULT ")), None)
        if line:
            reports.append({k: float(v) if "." in v else int(v)
                            for k, v in (kv.split("=") for kv in line.split()[1:])})
    return reports


def neighbours_run(proc, latency, rawbase, logpath):
    """The client alone, then beside the uploaders, against a started server; what the uploaders
    managed, and the CPU that the rest of the machine used meanwhile (clients left out)."""
    m0, s0, c0, d0 = machine_cpu(), tree_cpu(proc.pid), children_cpu(), self_cpu()
    t0 = time.monotonic()
    alone = client("keep", None, latency, rawbase.with_name(rawbase.name + "-alone.txt"))
    ups = uploaders_start(latency, logpath)
    try:
        time.sleep(SETTLE_S)
        u0 = time.monotonic()
        beside = client("keep", None, latency, rawbase.with_name(rawbase.name + "-uploads.txt"),
                        CLIENT_BOUND_S)
        u1 = time.monotonic()
    finally:
        reports = uploaders_stop(ups)  # reaped: their CPU time is in the children's account
    if len(reports) < len(ups):
        raise RuntimeError(f"{len(ups) - len(reports)} of {len(ups)} uploaders gave no report "
                           f"(see {logpath})")
    t1, c1, d1 = time.monotonic(), children_cpu(), self_cpu()
    s1, m1 = tree_cpu(proc.pid), machine_cpu()
    wall = t1 - t0
    total = sum(r["bytes"] for r in reports)
    seconds = max(r["seconds"] for r in reports)
    return {
        "uploaders": len(ups), "alone": alone, "beside": beside, "uploads": reports,
        "upload_bytes_per_s": total / seconds if seconds else None,
        "reconnects": sum(r["reconnects"] for r in reports),
        "answered": sum(r["answered"] for r in reports),
        "statuses": sorted({r["status"] for r in reports if r["status"]}),
        "client_s": u1 - u0,
        "server_cpu": (s1 - s0) / wall,
        "other_cpu": max(0.0, (m1 - m0) - (s1 - s0) - (c1 - c0) - (d1 - d0)) / wall,
    }
