#!/usr/bin/env python3
"""Draws a benchmark run's chart again: `python3 bench/chart.py bench-results/<stamp>`. The
drawing is bench/runner/chart.py; the driver calls this at the end of every run."""
import sys

from runner.chart import main

if __name__ == "__main__":
    main(sys.argv)
