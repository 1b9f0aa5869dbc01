"""What the benchmark is: the address every server answers on, the price list it must answer with,
the scenarios and their parameters, the peers; and the two helpers every part uses."""
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent  # bench/runner/common.py
BENCH = ROOT / "bench"
HOST, PORT = "127.0.0.1", 8000  # our binary's port is fixed, so every server gets the same one
BODY = b"shoes: $50.00\nsocks: $5.00\n"
CONTENT_TYPE = "text/plain; charset=utf-8"
IDLE_CONNECTIONS = 10_000
WRK_BOUND = 0.95  # wrk busy for this share of its cores: the client, not the server, is the limit
# Other work on the machine above this share of one core marks a run as noisy; figures for the
# README need every run at or below it (bench/run.py --readme).
NOISY = 0.15

# Scenario g: hostile clients (bench/hostile.c) beside well-behaved ones.
ATTACKS = ["head", "trickle", "pipe", "idle"]
ATTACK_CONNS = 15_000
ATTACK_FDS = 20_000  # the servers' descriptor limit for the attacks that open 15,000 connections
IDLE_FDS = 5_000  # and for the idle attack, which opens more connections than that
ATTACK_PEERS = ["floor", "nginx"]
GOOD_INTERVAL = 0.01  # a well-behaved client sends a request every 10 ms ...
GOOD_TIMEOUT = 2.0  # ... and gives up on one after 2 s

# Scenario h: one request at a time, a request every 250 µs; so many of them on one kept-alive
# connection, and so many each on a new connection. Each server and its client run first as
# deployed, where the scheduler places them (unpinned: the headline and the targets), then the
# server pinned to one CPU and the client to another, as in a-e.
LATENCY_INTERVAL_US = 250
LATENCY_REQUESTS = {"keep": 4000, "new": 1500}
PLACEMENTS = ["unpinned", "pinned"]
# Scenario i: the kept-alive client of h beside so many connections that each upload a chunked
# body that never ends, as fast as the server takes it; all unpinned.
UPLOADERS = 2
UPLOAD_BOUND_S = 30  # the uploaders' own bound; the driver stops them as soon as the client is done
# Targets for ours in h and i (unpinned, medians over rounds; bench/README.md): new connections'
# p50 and p99 at or below nginx's and within this multiple of the floor's; kept alive, p50 and
# p99 within it of the floor's; beside the uploaders, p99 at or below nginx's.
FLOOR_MARGIN = 1.15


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
    Scenario("h", "latency at light load, one request at a time", "latency"),
    Scenario("i", "neighbours: a kept-alive client beside 2 endless uploads", "neighbours",
             pinned=False),
]}
PEERS = ["floor", "nginx", "h2o", "lighttpd", "node"]
# What a missing peer needs, from Debian's packages.
PEER_PROGRAMS = {"floor": ("cc", "gcc"), "nginx": ("nginx", "nginx-light"), "h2o": ("h2o", "h2o"),
                 "lighttpd": ("lighttpd", "lighttpd"), "node": ("node", "nodejs")}


def log(msg):
    print(msg, flush=True)


def run(cmd, timeout, **kw):
    return subprocess.run(cmd, check=True, timeout=timeout, **kw)
