"""The benchmark driver behind bench/run.py, in the order a run uses its parts:

    common.py   what the benchmark is: address, price list, scenarios, peers
    servers.py  the servers: peers' commands from their configs, building ours, versions
    process.py  a server's process: the port, starting and verifying it, stopping it, the CPU,
                memory and sockets of its process tree
    measure.py  load runs under wrk (a-d, f) and idle connections (e)
    attacks.py  the overload attacks (g)
    latency.py  latency at light load (h)
    summary.py  summary.md, and each run's progress line
    driver.py   the options and the interleaved rounds
    chart.py    summary.png and latency.png (under Debian's Python if this one has no matplotlib)

bench/README.md says what each scenario measures and how to read the figures.
"""
