"""Scenario h: latency at light load. One client (bench/latency.c) sends one request at a time at a
fixed light rate, first on an otherwise idle machine, then beside one CPU-bound process per CPU
(the same program, spinning until a deadline), as a user of the price list meets the server. The
client itself is used by scenario i too (runner/neighbours.py)."""
import math
import os
import signal
import subprocess
import time

from runner.common import LATENCY_INTERVAL_US, LATENCY_REQUESTS, PORT
from runner.process import children_cpu, machine_cpu, self_cpu, tree_cpu

CURVE = [0, 10, 25, 50, 75, 90, 95, 98, 99, 99.5, 99.8, 99.9]  # percentiles kept for the chart
HOG_SECONDS = 60  # the hogs' own bound; the driver kills them as soon as the client is done


def percentile(xs, q):
    """Nearest rank of sorted `xs`."""
    return xs[max(0, math.ceil(len(xs) * q / 100) - 1)] if xs else None


def hogs_start(cpus, latency):
    """One CPU-bound process on each of `cpus`, pinned there."""
    hogs = []
    try:
        for cpu in cpus:
            hogs.append(subprocess.Popen([str(latency), "-b", str(HOG_SECONDS)],
                                         stdin=subprocess.DEVNULL,
                                         preexec_fn=lambda cpu=cpu: os.sched_setaffinity(0, {cpu})))
    except (OSError, subprocess.SubprocessError):
        hogs_stop(hogs)  # none left spinning for a run that cannot happen
        raise
    time.sleep(0.2)  # every hog spinning before the first request
    return hogs


def hogs_stop(hogs):
    for p in hogs:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGKILL)
        p.wait(10)


def client(mode, cpu, latency, rawpath, bound_s=60):
    """One run of the client, on CPU `cpu` or (None) where the scheduler puts it, sending for at
    most `bound_s` seconds; its figures, in µs."""
    count = LATENCY_REQUESTS[mode]
    cmd = [str(latency), "-p", str(PORT), "-n", str(count), "-i", str(LATENCY_INTERVAL_US),
           "-t", str(bound_s)] + (["-c"] if mode == "new" else [])
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=bound_s + 30)
    rawpath.write_text(f"$ {' '.join(cmd)}\n{out.stdout}{out.stderr}")
    lines = out.stdout.splitlines()
    if out.returncode != 0 or not lines or not lines[0].startswith("LATENCY-RESULT "):
        raise RuntimeError(f"latency client failed (status {out.returncode}): "
                           f"{out.stderr.strip()[:200]}")
    r = {k: float(v) if "." in v else int(v)
         for k, v in (kv.split("=") for kv in lines[0].split()[1:])}
    us = sorted(int(x) / 1000 for x in lines[1:])
    r.update({"p50_us": percentile(us, 50), "p99_us": percentile(us, 99),
              "p999_us": percentile(us, 99.9), "max_us": us[-1] if us else None,
              "curve": [[q, percentile(us, q)] for q in CURVE] if us else []})
    return r


def latency_run(proc, mode, placement, cpu, allcpus, latency, rawbase):
    """The client (on CPU `cpu`, or unpinned with None) alone, then beside a hog on each of
    `allcpus`, against a started server; the CPU that the rest of the machine used meanwhile,
    hogs and client left out."""
    m0, s0, c0, d0 = machine_cpu(), tree_cpu(proc.pid), children_cpu(), self_cpu()
    t0 = time.monotonic()
    alone = client(mode, cpu, latency, rawbase.with_name(rawbase.name + "-alone.txt"))
    hogs = hogs_start(allcpus, latency)
    try:
        beside = client(mode, cpu, latency, rawbase.with_name(rawbase.name + "-hogs.txt"))
    finally:
        hogs_stop(hogs)  # reaped: their CPU time is in the children's account now
    t1, c1, d1 = time.monotonic(), children_cpu(), self_cpu()
    s1, m1 = tree_cpu(proc.pid), machine_cpu()
    wall = t1 - t0
    return {
        "mode": mode, "placement": placement, "client_cpu": cpu,
        "interval_us": LATENCY_INTERVAL_US, "hogs": len(allcpus),
        "alone": alone, "beside": beside,
        "server_cpu": (s1 - s0) / wall,
        "other_cpu": max(0.0, (m1 - m0) - (s1 - s0) - (c1 - c0) - (d1 - d0)) / wall,
    }
