"""Draws a benchmark run's headline figures as a chart: per scenario, each server's cost as a
multiple of the floor's, on a log scale (so 2x and 0.5x are as far from the floor), saved as
summary.png beside the run's summary.md. Every bar is a cost, so lower is better throughout: CPU
time per response (a, b, d) and memory per connection (e) are costs already, and a throughput
(c, f) is drawn as its time per request, the floor's req/s over the server's. bench/run.py calls
it (through bench/chart.py) at the end of a run; by hand:

    python3 bench/chart.py bench-results/<stamp>

It reads the run's runs.jsonl and meta.json. Scenario g (the overload attacks) has no single
headline figure and is left out; so is e when the floor holds next to no memory per connection
(nothing to divide by, as in summary.md). Needs matplotlib (Debian's python3-matplotlib,
installed by `tools/deps.sh bench`); under another Python without it, it runs itself again
under Debian's /usr/bin/python3.
"""
import json
import math
import os
import statistics
import sys
import textwrap
from pathlib import Path

from runner.common import SCENARIOS

DEBIAN_PYTHON = "/usr/bin/python3"

try:
    import matplotlib
except ImportError:
    if os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON) and os.path.exists(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv)
    sys.exit("chart: no matplotlib (Debian package python3-matplotlib); no chart drawn")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)
import matplotlib.ticker  # noqa: E402

# How each kind of headline figure is drawn as a cost: its name, and whether the cost is its
# inverse (a throughput's is the time per request).
COSTS = {"us": ("CPU µs per response", False), "kib": ("KiB per idle connection", False),
         "rps": ("time per request,\n1 ÷ req/s", True)}
FLOOR = "floor"
TINY = 0.01  # KiB per connection: below this the floor's figure is no divisor (as in summary.md)
BETTER, WORSE = "#e8f4e8", "#f8eaea"  # the backgrounds below and above the floor's line


def medians(outdir):
    """{(scenario, server): median headline figure} over the run's successful rounds."""
    figures = {}
    with open(outdir / "runs.jsonl") as f:
        for line in f:
            r = json.loads(line)
            sc = SCENARIOS.get(r.get("scenario"))
            if sc is None or sc.metric not in COSTS or "error" in r or r.get(sc.metric) is None:
                continue
            figures.setdefault((r["scenario"], r["server"]), []).append(r[sc.metric])
    return {k: statistics.median(v) for k, v in figures.items()}


def colour(server, order):
    """The same colour for a server in every chart of a run; the floor, the reference, in black."""
    if server == FLOOR:
        return "black"
    return plt.get_cmap("tab10").colors[order.index(server) % 10]


def relative_cost(key, value, floor):
    """A server's cost in scenario `key` as a multiple of the floor's: above 1 it costs more."""
    return floor / value if COSTS[SCENARIOS[key].metric][1] else value / floor


def draw(outdir):
    outdir = Path(outdir)
    meta = json.loads((outdir / "meta.json").read_text())
    order = [name for name, _ in meta.get("servers", [])]
    fig_of = medians(outdir)
    servers = [s for s in order if s != FLOOR and any(k[1] == s for k in fig_of)]
    keys, left_out = [], []
    for key in meta.get("scenarios", SCENARIOS):
        floor = fig_of.get((key, FLOOR))
        if key not in SCENARIOS or SCENARIOS[key].metric not in COSTS:
            continue
        if floor and not (SCENARIOS[key].metric == "kib" and floor < TINY):
            keys.append(key)
        elif floor is not None:
            left_out.append(f"{key} (the floor holds {max(floor, 0):.3f} KiB per connection: "
                            "nothing to divide by)")
    if not keys or not servers:
        print(f"chart: no scenario of a-f in {outdir} has both the floor and another server; "
              "no summary.png drawn")
        return None

    width = 0.8 / len(servers)
    fig, ax = plt.subplots(figsize=(2.4 + 1.9 * len(keys), 5.8), dpi=120)
    ratios = []
    for i, server in enumerate(servers):
        xs, ys = [], []
        for j, key in enumerate(keys):
            v = fig_of.get((key, server))
            if v:
                xs.append(j + (i - (len(servers) - 1) / 2) * width)
                ys.append(relative_cost(key, v, fig_of[(key, FLOOR)]))
        ratios += ys
        ours = server not in ("nginx", "h2o", "lighttpd", "node")
        # Each bar grows from the floor's line: up where the server costs more than the floor.
        ax.bar(xs, [y - 1 for y in ys], width * 0.92, bottom=1, label=server,
               color=colour(server, order), edgecolor="black" if ours else "none",
               linewidth=1.2 if ours else 0)
        for x, y in zip(xs, ys):
            ax.annotate(f"{y:.2f}", (x, y), ha="center", va="bottom" if y >= 1 else "top",
                        fontsize=7, rotation=90, xytext=(0, 2 if y >= 1 else -2),
                        textcoords="offset points")
    ax.axhline(1.0, color="black", linewidth=1)
    ax.set_yscale("log")
    low, high = min(ratios + [1.0]) / 2.2, max(ratios + [1.0]) * 2.2
    ax.set_ylim(low, high)
    ax.axhspan(low, 1, color=BETTER, zorder=0)
    ax.axhspan(1, high, color=WORSE, zorder=0)
    ax.text(0.995, 0.985, "▲ worse: costs more than the floor", transform=ax.transAxes,
            ha="right", va="top", fontsize=8, color="#a03030")
    ax.text(0.995, 0.015, "▼ better: costs less than the floor", transform=ax.transAxes,
            ha="right", va="bottom", fontsize=8, color="#307030")
    ticks = [t for t in (0.05, 0.1, 0.25, 0.5, 1, 2, 4, 8, 16, 32) if low <= t <= high]
    ax.set_yticks(ticks)
    ax.set_yticklabels([f"{t:g}×" for t in ticks])
    ax.minorticks_off()
    ax.set_ylabel("cost ÷ the floor's cost (log scale; lower is better)")
    ax.set_xticks(range(len(keys)))
    ax.set_xticklabels([textwrap.fill(f"{k}. {SCENARIOS[k].title}", 20) +
                        "\n(" + COSTS[SCENARIOS[k].metric][0] + ")"
                        for k in keys], fontsize=8)
    rounds = meta.get("rounds", "?")
    ax.set_title(f"Benchmark run {meta.get('stamp', outdir.name)}: "
                 f"{'medians of %s rounds' % rounds if rounds != 1 else 'one round'}; "
                 "each server's cost against the syscall floor's, lower is better", fontsize=10)
    ax.legend(fontsize=8, ncol=len(servers), loc="upper left", frameon=False)
    ax.grid(axis="y", linewidth=0.3)
    ax.set_axisbelow(True)
    if left_out:
        fig.text(0.01, 0.01, "Left out: " + "; ".join(left_out) + ".", fontsize=7)
    fig.tight_layout(rect=(0, 0.03 if left_out else 0, 1, 1))
    out = outdir / "summary.png"
    fig.savefig(out)
    print(f"chart: {out}")
    return out


def curves(outdir):
    """{(scenario, placement, mode, when, server): [(percentile, µs)]}, each point the median over
    the rounds (h's runs from before it measured unpinned have no placement: they were pinned)."""
    points = {}
    with open(outdir / "runs.jsonl") as f:
        for line in f:
            r = json.loads(line)
            if r.get("scenario") not in ("h", "i") or "error" in r:
                continue
            for when in ("alone", "beside"):
                key = (r["scenario"], r.get("placement", "pinned"), r["mode"], when, r["server"])
                curve = points.setdefault(key, {})
                for q, us in r[when]["curve"]:
                    curve.setdefault(q, []).append(us)
    return {k: sorted((q, statistics.median(v)) for q, v in c.items()) for k, c in points.items()}


def draw_latency(outdir):
    """Scenarios h and i as latency.png: each server's latency at each percentile. The top row is
    h unpinned, as deployed (kept alive, new connections; alone solid, beside the CPU hogs dashed)
    and i (alone solid, beside the uploads dashed); a second row has h pinned, if it ran."""
    outdir = Path(outdir)
    meta = json.loads((outdir / "meta.json").read_text())
    got = curves(outdir)
    if not got:
        return None
    a = meta.get("latency", {})
    hogs = a.get("hogs", "?")
    order = [name for name, _ in meta.get("servers", [])]
    servers = [s for s in order if any(k[4] == s for k in got)]
    rows = []
    for where in ("unpinned", "pinned"):
        row = [(("h", where, mode), f"h, {where}: {title} ({a.get('requests', {}).get(mode, 0):,} "
                f"requests)\nsolid alone, dashed beside {hogs} CPU hogs")
               for mode, title in (("keep", "one kept-alive connection"),
                                   ("new", "a new connection per request"))
               if any(k[:3] == ("h", where, mode) for k in got)]
        if where == "unpinned" and any(k[0] == "i" for k in got):
            n = meta.get("neighbours", {})
            row.append((("i", "unpinned", "keep"), f"i, unpinned: one kept-alive connection "
                        f"({n.get('requests', 0):,} requests)\nsolid alone, dashed beside "
                        f"{n.get('uploaders', '?')} endless uploads"))
        if row:
            rows.append(row)
    ncols = max(len(r) for r in rows)
    fig, axes = plt.subplots(len(rows), ncols, figsize=(6 * ncols, 4.6 * len(rows) + 0.8),
                             dpi=110, sharey=True, squeeze=False)
    ticks = [(0, "min"), (50, "p50"), (90, "p90"), (99, "p99"), (99.9, "p99.9")]

    def x(q):  # the tail spread out: p90, p99 and p99.9 are equally far apart
        return -math.log10(1 - q / 100)
    for i, row in enumerate(rows):
        for j in range(ncols):
            ax = axes[i][j]
            if j >= len(row):
                ax.set_visible(False)
                continue
            what, title = row[j]
            for server in servers:
                ours = server not in ("floor", "nginx", "h2o", "lighttpd", "node")
                for when, style in (("alone", "-"), ("beside", "--")):
                    c = got.get(what + (when, server))
                    if c:
                        ax.plot([x(q) for q, _ in c], [us for _, us in c], style,
                                color=colour(server, order), linewidth=2.2 if ours else 1.3,
                                marker="o", markersize=3)
            ax.set_yscale("log")
            ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
            ax.set_xticks([x(q) for q, _ in ticks])
            ax.set_xticklabels([label for _, label in ticks])
            ax.set_title(title, fontsize=9)
            ax.grid(linewidth=0.3, which="both")
            if j == 0:
                ax.set_ylabel("latency, µs (log scale; lower is better)")
            if i == len(rows) - 1:
                ax.set_xlabel("percentile of the requests (the tail to the right)")
    handles = [plt.Line2D([], [], color=colour(s, order), linewidth=2) for s in servers]
    handles += [plt.Line2D([], [], color="grey", linestyle=s) for s in ("-", "--")]
    labels = servers + ["alone", "beside the hogs or uploads"]
    top = 1 - 0.9 / (4.6 * len(rows) + 0.8)
    fig.legend(handles, labels, loc="upper center", ncol=len(labels), fontsize=8, frameon=False,
               bbox_to_anchor=(0.5, top + 0.02))
    rounds = meta.get("rounds", "?")
    fig.suptitle(f"Benchmark run {meta.get('stamp', outdir.name)}: latency at light load, one "
                 f"request at a time, one every {a.get('interval_us', 250)} µs; "
                 f"{'medians of %s rounds' % rounds if rounds != 1 else 'one round'}; "
                 "lower is better", fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, top - 0.02))
    out = outdir / "latency.png"
    fig.savefig(out)
    print(f"chart: {out}")
    return out


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: chart.py RESULTS_DIR")
    drawn = [draw(argv[1]), draw_latency(argv[1])]
    if not any(drawn):
        sys.exit(1)
