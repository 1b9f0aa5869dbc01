"""The service side by side with general-purpose servers, each alone on 127.0.0.1:8000.

Builds the release binary, then runs interleaved rounds (round 1: every scenario on every server,
round 2: the same again, ...) so that a noisy stretch of the machine hurts every server alike, and
writes bench-results/<stamp>/summary.md (medians and min-max over rounds, ratios to floor and to
nginx) beside runs.jsonl (one line per run) and the servers' logs. See bench/README.md.

    python3 bench/run.py                                  # everything: 9 scenarios, 3 rounds
    python3 bench/run.py --scenarios ac --peers floor,nginx --rounds 5 --duration 10
    python3 bench/run.py --build-dir build/mine           # build somewhere else than build/release
    python3 bench/run.py --binary before=/tmp/a --binary after=/tmp/b --peers floor
    python3 bench/run.py --scenarios g --peers floor,nginx  # the overload attacks alone
    python3 bench/run.py --scenarios h --peers floor,nginx  # latency at light load alone
    python3 bench/run.py --scenarios i --peers floor,nginx  # a client beside endless uploads
"""
import argparse
import copy
import datetime
import json
import os
import platform
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from runner.attacks import attack_run
from runner.common import (ATTACK_CONNS, ATTACK_FDS, ATTACK_PEERS, ATTACKS, BENCH, BODY,
                           IDLE_CONNECTIONS, IDLE_FDS, LATENCY_INTERVAL_US, LATENCY_REQUESTS, NOISY,
                           PEERS, PLACEMENTS, ROOT, SCENARIOS, UPLOADERS, log, run)
from runner.latency import latency_run
from runner.neighbours import CLIENT_BOUND_S, neighbours_run
from runner.measure import idle_run, load_run
from runner.process import other_work, require_free_port, start, stop
from runner.servers import Server, build_ours, cpu_model, git_revision, make_peers
from runner.summary import progress, quiet, summarize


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
    ap.add_argument("--scenarios", default="abcdefghi", help="a subset of abcdefghi (default all)")
    ap.add_argument("--attack-peers", default=",".join(ATTACK_PEERS),
                    help="the peers (among --peers) that also face the attacks of g "
                         f"(default {','.join(ATTACK_PEERS)}; 'none' for ours alone)")
    ap.add_argument("--attacks", default=",".join(ATTACKS),
                    help=f"a subset of {','.join(ATTACKS)} for g (default all)")
    ap.add_argument("--attack-conns", type=int, default=ATTACK_CONNS,
                    help=f"hostile connections per attack in g (default {ATTACK_CONNS:,})")
    ap.add_argument("--attack-seconds", type=int, default=5,
                    help="seconds of well-behaved clients in g, without and then with the attack")
    ap.add_argument("--h-pinned", action="store_true",
                    help="h: also measure every server pinned to the first CPU and its client to "
                         "the second, after the unpinned runs")
    ap.add_argument("--peers", default=",".join(PEERS),
                    help=f"comma-separated subset of {','.join(PEERS)}, or 'none' (default all)")
    ap.add_argument("--build-dir", help="build the release binary here instead of build/release")
    ap.add_argument("--binary", action="append", default=[], metavar="[NAME=]PATH",
                    help="measure this binary instead of building (repeatable; default name ours)")
    ap.add_argument("--jobs", type=int, default=2, help="build jobs (default 2)")
    ap.add_argument("--out", help="results directory (default bench-results/<stamp>)")
    ap.add_argument("--no-install", action="store_true", help="do not install missing peers")
    ap.add_argument("--summarize", metavar="DIR", help="only write DIR/summary.md again from its runs")
    ap.add_argument("--readme", action="store_true",
                    help=f"figures for the README: refuse to start on a busy machine, stop at "
                         f"the first run with other work above {NOISY * 100:.0f}%% of a core, and exit "
                         f"non-zero without them; else copy the charts to bench/chart.png and "
                         f"bench/latency.png")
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
    if args.readme and (busy := other_work(3)) > NOISY:
        sys.exit(f"bench: --readme: the machine is busy (other work {busy:.0%} of a core over 3 s; "
                 f"README figures need at most {NOISY:.0%} in every run). Run again when it is "
                 f"quiet, or without --readme.")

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

        allcpus = sorted(os.sched_getaffinity(0))
        cpus = allcpus[:2] if len(allcpus) >= 2 else []
        # h pins only with --h-pinned, and needs a CPU for the server and another for the client.
        placements = PLACEMENTS if args.h_pinned and cpus else PLACEMENTS[:1]
        pinning = (f"servers on CPU {cpus[0]}, wrk on CPU {cpus[1]} (taskset), except f"
                   + (", h" if "h" in scenarios else "") + (", i" if "i" in scenarios else "")
                   + ": unpinned"
                   + ("; h pinned too, its client on CPU %d" % cpus[1]
                      if "h" in scenarios and len(placements) > 1 else "")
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
            hostile = build_client("hostile", "g", rundir)
        latency = None
        if "h" in scenarios:
            meta["latency"] = {"requests": LATENCY_REQUESTS, "interval_us": LATENCY_INTERVAL_US,
                               "hogs": len(allcpus), "workers_unpinned": len(allcpus),
                               "placements": placements}
        if "i" in scenarios:
            meta["neighbours"] = {"requests": LATENCY_REQUESTS["keep"], "uploaders": UPLOADERS,
                                  "interval_us": LATENCY_INTERVAL_US, "workers": len(allcpus),
                                  "client_bound_s": CLIENT_BOUND_S}
        if "h" in scenarios or "i" in scenarios:
            latency = build_client("latency", "h and i", rundir)
        log(f"servers: {', '.join(s.name for s in servers)}; scenarios {''.join(scenarios)}; "
            f"{args.rounds} rounds of {args.duration} s; {pinning}; results in {outdir}")

        results, noisy = [], None
        with open(outdir / "runs.jsonl", "w") as jsonl:
            try:
                for rnd in range(1, args.rounds + 1):
                    # Each round starts with a different server, so none always follows the same
                    # one.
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
                        if key in "hi":
                            results += latency_round(key, order, rnd, latency, cpus, allcpus,
                                                     placements, outdir, jsonl, args.rounds, sc,
                                                     args.readme)
                            continue
                        for server in order:
                            raw = outdir / "raw" / f"{rnd}-{key}-{server.name}.txt"

                            def measure(proc, key=key, sc=sc, raw=raw):
                                if key == "e":
                                    return idle_run(proc, idle_count, cpus)
                                return load_run(sc, proc, args.duration, args.warmup, cpus, raw)

                            rec = {"round": rnd, "scenario": key, "server": server.name}
                            results.append(one_run(rec, server, sc, cpus, outdir, jsonl,
                                                   args.rounds, measure, readme=args.readme))
            except NoisyRun as e:
                noisy = e.args[0]
        if noisy:  # the rounds stopped inside a scenario: every run so far is in runs.jsonl
            with open(outdir / "runs.jsonl") as f:
                results = [json.loads(line) for line in f]
            meta["stopped"] = (f"--readme stopped the rounds after round {noisy['round']}, "
                               f"{noisy['scenario']}, {noisy['server']}: other work "
                               f"{noisy['other_cpu']:.0%} of a core")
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
    if args.readme:
        readme_figures(outdir, results, noisy)


class NoisyRun(Exception):
    """A run for the README met other work above the threshold: the rest is not worth running."""


def readme_figures(outdir, results, noisy):
    """Copies the run's charts to bench/ for the README, or exits non-zero when the machine was
    not quiet throughout."""
    ok, why = quiet(results)
    if noisy or not ok:
        where = (f" (stopped after round {noisy['round']}, {noisy['scenario']}, {noisy['server']}: "
                 f"{noisy['other_cpu']:.0%})" if noisy else "")
        sys.exit(f"bench: --readme: no README figures written{where}. {why}. See "
                 f"{outdir / 'summary.md'}; run again on a quiet machine.")
    for name, dest in (("summary.png", "chart.png"), ("latency.png", "latency.png")):
        if (outdir / name).exists():
            shutil.copy2(outdir / name, BENCH / dest)
            log(f"README figure: {BENCH / dest}")
    log(f"{why}; the tables are in {outdir / 'summary.md'}")


def build_client(name, key, rundir):
    """bench/NAME.c built into the run directory; None, said once, when it does not build."""
    binary = rundir / name
    try:
        run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(binary), str(BENCH / f"{name}.c")], 120)
        return binary
    except (subprocess.SubprocessError, OSError) as e:
        log(f"{key} cannot run: bench/{name}.c does not build ({e})")
        return None


def latency_round(key, servers, rnd, latency, cpus, allcpus, placements, outdir, jsonl, rounds,
                  sc, readme):
    """Scenario h on every server: unpinned (server and client where the scheduler puts them,
    the server with a worker or loop per CPU, as deployed), then, if among `placements`, pinned
    (server on the first CPU with one worker, client on the second), kept alive and then on new
    connections, each on a fresh start of the server (which, on new connections, must close after
    each answer). Or scenario i on every server, unpinned likewise."""
    results = []
    if key == "i":
        runs = [("unpinned", "keep")]
    else:
        runs = [(placement, mode) for placement in placements for mode in LATENCY_REQUESTS]
    for server in servers:
        for placement, mode in runs:
            rec = {"round": rnd, "scenario": key, "server": server.name, "mode": mode,
                   "placement": placement}
            if latency is None:
                rec["error"] = "bench/latency.c does not build"
                results.append(rec)
                jsonl.write(json.dumps(rec) + "\n")
                continue
            raw = outdir / "raw" / f"{rnd}-{key}-{placement}-{mode}-{server.name}"
            mode_sc = copy.copy(sc)
            mode_sc.close = mode == "new"
            mode_sc.pinned = placement == "pinned"
            mode_sc.workers = 1 if mode_sc.pinned else len(allcpus)

            def measure(proc, mode=mode, raw=raw, placement=placement, pinned=mode_sc.pinned):
                if key == "i":
                    return neighbours_run(proc, latency, raw, outdir / "uploads.log")
                return latency_run(proc, mode, placement, cpus[1] if pinned else None, allcpus,
                                   latency, raw)

            results.append(one_run(rec, server, mode_sc, cpus, outdir, jsonl, rounds, measure,
                                   readme=readme))
    return results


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
                                   args.rounds, measure, fds[attack], args.readme))
    return results


def one_run(rec, server, sc, cpus, outdir, jsonl, rounds, measure, fds=None, readme=False):
    """Starts `server` afresh, adds what `measure(proc)` finds (or the error) to `rec`, stops
    the server, and records the run in runs.jsonl and the log. For the README, a run with other
    work above the threshold ends the rounds (NoisyRun)."""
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
    if readme and "error" not in rec and rec["other_cpu"] > NOISY:
        raise NoisyRun(rec)
    return rec


def resummarize(outdir):
    meta = json.loads((outdir / "meta.json").read_text())
    with open(outdir / "runs.jsonl") as f:
        results = [json.loads(line) for line in f]
    servers = [Server(name, None, version) for name, version in meta["servers"]]
    summary = summarize(results, servers, meta["scenarios"], meta)
    (outdir / "summary.md").write_text(summary)
    log(summary)
