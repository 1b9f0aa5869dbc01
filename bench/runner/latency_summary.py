"""The parts of summary.md about latency: scenario h (light load, alone and beside CPU hogs,
unpinned and pinned), scenario i (a kept-alive client beside endless uploads), and the targets
for ours in both. Runs recorded before h measured unpinned have no placement: they were pinned."""
import statistics

from runner.common import FLOOR_MARGIN, PEERS, SCENARIOS

LATENCY_TITLES = {"keep": "kept alive", "new": "new connection"}
KEYS = ("p50_us", "p99_us", "p999_us")


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "–"


def lat(v):
    return "–" if v is None else f"{v:.0f}" if v >= 100 else f"{v:.1f}"


def pcts(m):
    """p50 / p99 / p99.9 of one run of the latency client, or of medians over rounds."""
    return " / ".join(lat(m[k]) for k in KEYS) if m else "–"


def placement(r):
    return r.get("placement", "pinned")


def latency_runs(results, key, name, mode="keep", where="unpinned"):
    return [r for r in results if r["scenario"] == key and r["server"] == name and "error" not in r
            and r.get("mode") == mode and placement(r) == where]


def medians(rs, when):
    """Each percentile of the client's latency `when` (alone, beside), median over the rounds."""
    return {k: median([r[when][k] for r in rs]) for k in KEYS} if rs else None


def h_placements(results):
    """The placements h has runs of, the headline (unpinned) first."""
    got = {placement(r) for r in results if r["scenario"] == "h"}
    return [p for p in ("unpinned", "pinned") if p in got]


def latency_headline(results, names, key):
    """The rows of the headline table: h's unpinned runs (pinned in a run from before they
    were measured), alone, for both kinds of connection; i's client beside the uploads."""
    if key == "i":
        cells = [pcts(medians(latency_runs(results, "i", n), "beside")) for n in names]
        return [f"| i. {SCENARIOS['i'].title} | " + " | ".join(cells) +
                " | µs latency p50 / p99 / p99.9 of the kept-alive client beside the uploads |"]
    where = (h_placements(results) or ["unpinned"])[0]
    rows = []
    for mode, title in LATENCY_TITLES.items():
        cells = [pcts(medians(latency_runs(results, "h", n, mode, where), "alone")) for n in names]
        rows.append(f"| h. latency at light load, {title}, {where} | " + " | ".join(cells) +
                    " | µs latency p50 / p99 / p99.9, machine otherwise idle |")
    return rows


def latency_section(results, names, meta):
    """Scenario h: per placement, kind of connection and server, the percentiles alone and
    beside the hogs."""
    a = meta.get("latency", {})
    hogs = a.get("hogs", "?")
    out = [f"## h. {SCENARIOS['h'].title}", ""]
    if a:
        out += [f"One client (`bench/latency.c`) sends a request every {a['interval_us']} µs, one at "
                f"a time, and waits for its answer: {a['requests']['keep']:,} on one kept-alive "
                f"connection, and {a['requests']['new']:,} each on a new connection "
                f"(`Connection: close`), each server started afresh for each. A request is timed from "
                f"its send (on a new connection, from the connect) to the last byte of its answer. "
                f"First on the otherwise idle machine (alone), then beside {hogs} CPU-bound processes, "
                f"one pinned to each CPU (beside hogs). " + (
                    f"Unpinned: server and client where the scheduler puts them, as deployed, the "
                    f"server with {a['workers_unpinned']} workers or loops (the headline and the "
                    f"targets); pinned (with --h-pinned): the server on the first CPU with one, the "
                    f"client on the second. " if "workers_unpinned" in a else
                    "Pinned: the server on the first CPU with one worker or loop, the client on the "
                    "second (this run is from before h measured unpinned). ") +
                "Percentiles in µs, medians over rounds; × floor: the p99 over the floor's in the "
                "same placement; late: requests sent after their time because the previous answer "
                "was not in yet (median over rounds); errors: requests not answered in 2 s or not "
                "with the price list, all rounds.", ""]
    out += ["| server | placement | connection | alone: p50 / p99 / p99.9 µs | p99 × floor | "
            f"beside {hogs} hogs: p50 / p99 / p99.9 µs | p99 × floor | late: alone, beside | errors | "
            "server CPU | other CPU (max) |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for where in h_placements(results):
        for mode in LATENCY_TITLES:
            fl = latency_runs(results, "h", "floor", mode, where)
            floor = {w: medians(fl, w) for w in ("alone", "beside")}
            for name in names:
                rs = latency_runs(results, "h", name, mode, where)
                if not rs:
                    continue
                m = {w: medians(rs, w) for w in ("alone", "beside")}
                x = {w: ratio(m[w]["p99_us"], floor[w]["p99_us"]) if floor[w] else "–" for w in m}
                late = ", ".join(f"{median([r[w]['late'] for r in rs]):,.0f}"
                                 for w in ("alone", "beside"))
                errors = sum(r[w]["errors"] for r in rs for w in ("alone", "beside"))
                out.append(f"| {name} | {where} | {LATENCY_TITLES[mode]} | {pcts(m['alone'])} | "
                           f"{x['alone']} | {pcts(m['beside'])} | {x['beside']} | {late} | "
                           f"{errors:,} | {median([r['server_cpu'] for r in rs]):.0%} | "
                           f"{median([r['other_cpu'] for r in rs]):.0%} "
                           f"({max(r['other_cpu'] for r in rs):.0%}) |")
    for r in (r for r in results if r["scenario"] == "h" and "error" in r):
        out.append(f"\n- round {r['round']}, {r['server']}, {placement(r)}, {r.get('mode')}: "
                   f"failed: {r['error']}")
    out.append("")
    return out


def rate(v):
    return "–" if v is None else f"{v / 2**20:,.0f} MiB/s"


def neighbours_section(results, names, meta):
    """Scenario i: the client alone and beside the uploads, and what the uploads got through."""
    a = meta.get("neighbours", {})
    out = [f"## i. {SCENARIOS['i'].title}", ""]
    if a:
        out += [f"The kept-alive client of h ({a['requests']:,} requests, one every "
                f"{a['interval_us']} µs) alone, then beside {a['uploaders']} connections that each "
                f"send `POST /` with a chunked body that never ends, as fast as the server takes it "
                f"(`latency -u`; one that the server closes opens a new one and starts again). "
                f"Everything unpinned, each server with {a['workers']} workers or loops, started "
                f"afresh. Percentiles in µs, medians over rounds; uploads: body bytes the kernel "
                f"took from the uploaders per second, all of them together (median over rounds); "
                f"reconnects and answers: all rounds, with the statuses answered; sent beside: "
                f"requests the client sent beside the uploads (median over rounds), fewer than "
                f"{a['requests']:,} where they did not fit in {a.get('client_bound_s', '?')} s.", ""]
    out += ["| server | alone: p50 / p99 / p99.9 µs | beside uploads: p50 / p99 / p99.9 µs | "
            "p99 × floor | p99 × nginx | uploads | reconnects | answered (status) | sent beside | "
            "late: alone, beside | errors | server CPU | other CPU (max) |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    ref = {n: medians(latency_runs(results, "i", n), "beside") for n in ("floor", "nginx")}
    for name in names:
        rs = latency_runs(results, "i", name)
        if not rs:
            continue
        m = {w: medians(rs, w) for w in ("alone", "beside")}
        x = {n: ratio(m["beside"]["p99_us"], ref[n]["p99_us"]) if ref[n] else "–" for n in ref}
        statuses = sorted({s for r in rs for s in r["statuses"]})
        late = ", ".join(f"{median([r[w]['late'] for r in rs]):,.0f}" for w in ("alone", "beside"))
        errors = sum(r[w]["errors"] for r in rs for w in ("alone", "beside"))
        out.append(f"| {name} | {pcts(m['alone'])} | {pcts(m['beside'])} | {x['floor']} | "
                   f"{x['nginx']} | {rate(median([r['upload_bytes_per_s'] for r in rs]))} | "
                   f"{sum(r['reconnects'] for r in rs):,} | {sum(r['answered'] for r in rs):,}"
                   f"{' (' + ', '.join(map(str, statuses)) + ')' if statuses else ''} | "
                   f"{median([r['beside']['requests'] for r in rs]):,.0f} | {late} | "
                   f"{errors:,} | {median([r['server_cpu'] for r in rs]):.0%} | "
                   f"{median([r['other_cpu'] for r in rs]):.0%} "
                   f"({max(r['other_cpu'] for r in rs):.0%}) |")
    for r in (r for r in results if r["scenario"] == "i" and "error" in r):
        out.append(f"\n- round {r['round']}, {r['server']}: failed: {r['error']}")
    out.append("")
    return out


def target_checks(results, name):
    """Each latency target for `name`: (what, its figure, the bound, met: True, False, or None
    when a reference is missing). Unpinned runs only, medians over rounds."""
    checks = []

    def h(server, mode, when):
        return medians(latency_runs(results, "h", server, mode), when)
    for mode in ("new", "keep"):
        for when, title in (("alone", "alone"), ("beside", "beside the hogs")):
            m, fl, ng = h(name, mode, when), h("floor", mode, when), h("nginx", mode, when)
            if not m:
                continue
            for k in ("p50_us", "p99_us"):
                bounds = [f"{FLOOR_MARGIN:g}× floor {lat(fl[k] * FLOOR_MARGIN) if fl else '–'}"]
                limits = [fl[k] * FLOOR_MARGIN if fl else None]
                if mode == "new":
                    bounds.insert(0, f"nginx {lat(ng[k]) if ng else '–'}")
                    limits.insert(0, ng[k] if ng else None)
                met = None if None in limits else m[k] <= min(limits)
                checks.append((f"h, {LATENCY_TITLES[mode]}, {title}, {k[:-3]}", m[k],
                               " and ".join(bounds), met))
    m = medians(latency_runs(results, "i", name), "beside")
    if m:
        ng = medians(latency_runs(results, "i", "nginx"), "beside")
        checks.append(("i, beside the uploads, p99", m["p99_us"],
                       f"nginx {lat(ng['p99_us']) if ng else '–'}",
                       None if not ng else m["p99_us"] <= ng["p99_us"]))
    return checks


def targets_section(results, names):
    """The latency targets for ours (every server that is not a peer), met or missed."""
    ours = [n for n in names if n not in PEERS]
    rows = [(n, c) for n in ours for c in target_checks(results, n)]
    if not rows:
        return []
    out = ["## Latency targets", "",
           f"Unpinned runs, medians over rounds: on new connections, p50 and p99 at or below "
           f"nginx's and within {FLOOR_MARGIN:g}× the floor's, alone and beside the hogs; kept "
           f"alive, p50 and p99 within {FLOOR_MARGIN:g}× the floor's (at the floor); beside the "
           f"uploads (i), the client's p99 at or below nginx's. A target whose reference server "
           f"did not run is not judged (–).", "",
           "| server | target | µs | at or below | met |", "|---|---|---|---|---|"]
    for name, (what, v, bound, met) in rows:
        verdict = "–" if met is None else "yes" if met else "**no**"
        out.append(f"| {name} | {what} | {lat(v)} | {bound} | {verdict} |")
    for name in ours:
        missed = [c[0] for c in target_checks(results, name) if c[3] is False]
        out.append(f"\n- {name}: " + (f"missed {len(missed)}: " + "; ".join(missed)
                                       if missed else "no target missed"))
    out.append("")
    return out
