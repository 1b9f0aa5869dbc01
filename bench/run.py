#!/usr/bin/env python3
"""The benchmark's entry point (`make bench`, CI's smoke run): `python3 bench/run.py --help`.
Its parts are in bench/runner/ (runner/__init__.py has the map); bench/README.md explains it."""
from runner.driver import main

if __name__ == "__main__":
    main()
