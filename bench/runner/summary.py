"""The Markdown summary of a run (summary.md) from its records, and the one-line progress report of
each run."""
import statistics

from runner.attacks import attack_misses
from runner.common import ATTACKS, GOOD_INTERVAL, GOOD_TIMEOUT, NOISY, SCENARIOS, WRK_BOUND
from runner.latency_summary import (latency_headline, latency_section, neighbours_section, pcts,
                                    targets_section)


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


def quiet(results):
    """Whether the runs are fit for the README (other work on the machine at most NOISY in every
    run, so its median and max over the runs too), and a line that says so and why."""
    xs = [r["other_cpu"] for r in results if "error" not in r]
    if not xs:
        return False, "README figures: no, no run was measured"
    over = sum(x > NOISY for x in xs)
    figures = f"median {median(xs):.0%}, max {max(xs):.0%} over {len(xs)} runs"
    if over:
        return False, (f"README figures: no, other work on the machine was above {NOISY:.0%} of a "
                       f"core in {over} of {len(xs)} runs ({figures}); the README takes figures "
                       f"only from runs that all stay at or below it")
    return True, (f"README figures: yes, other work on the machine stayed at or below {NOISY:.0%} "
                  f"of a core in every run ({figures})")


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
            "- servers: " + "; ".join(f"{s.name} ({s.version})" for s in servers),
            "- " + quiet(results)[1]]
    if meta.get("stopped"):
        out.append(f"- {meta['stopped']}")
    out.append("")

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
        if key in "hi":
            out += latency_headline(results, names, key)
            continue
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
        if key == "h":
            out += latency_section(results, names, meta)
            continue
        if key == "i":
            out += neighbours_section(results, names, meta)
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

    out += targets_section(results, names)

    # How much the machine moved under the runs.
    measured = [r for r in results if "error" not in r]
    noisy = [r for r in measured if r["other_cpu"] > NOISY]
    spreads = []
    for key in (k for k in ranked if k not in "hi"):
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


def progress(rec, sc, rounds):
    where = f"round {rec['round']}/{rounds}  {sc.key}  {rec['server']:<9}"
    if sc.key == "g":
        where += f" {rec['attack']:<8}"
    if sc.key == "h":
        where += f" {rec.get('placement', 'pinned'):<8} {rec['mode']:<4}"
    if "error" in rec:
        return f"{where} FAILED: {rec['error']}"
    if sc.key == "i":
        return (f"{where} p50 / p99 / p99.9 µs: alone {pcts(rec['alone'])}, beside "
                f"{rec['uploaders']} uploads {pcts(rec['beside'])}  uploads "
                f"{rec['upload_bytes_per_s'] / 2**20:,.0f} MiB/s, {rec['reconnects']} reconnects, "
                f"{rec['answered']} answered {rec['statuses']}  late {rec['alone']['late']} / "
                f"{rec['beside']['late']}  errors {rec['alone']['errors'] + rec['beside']['errors']}  "
                f"server {rec['server_cpu']:.0%}  other {rec['other_cpu']:.0%}")
    if sc.key == "h":
        return (f"{where} p50 / p99 / p99.9 µs: alone {pcts(rec['alone'])}, beside "
                f"{rec['hogs']} hogs {pcts(rec['beside'])}  late {rec['alone']['late']} / "
                f"{rec['beside']['late']}  errors {rec['alone']['errors'] + rec['beside']['errors']}  "
                f"server {rec['server_cpu']:.0%}  other {rec['other_cpu']:.0%}")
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
