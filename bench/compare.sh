#!/usr/bin/env bash
# Builds the release binary and runs the shared benchmark kit against it, side by side with the
# reference servers. Extra arguments go to the kit's driver, e.g.:
#   bench/compare.sh --scenarios ab --rounds 5
# Results land in bench-results/<stamp>/ under the project root (summary.md is the table).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kit="${BENCH_KIT:-$root/../shared/bench}"
[ -f "$kit/compare.py" ] || { echo "benchmark kit not found at $kit (set BENCH_KIT)" >&2; exit 2; }

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pricelist >/dev/null
# Benchmark a copy, so a rebuild during the run cannot change what is measured.
bin=$(mktemp -d)/pricelist
cp "$root/build/release/pricelist" "$bin"

mkdir -p "$root/bench-results"
cd "$root"
python3 "$kit/compare.py" --out "$root/bench-results/$(date +%Y%m%d-%H%M%S)" \
  --peer floor --peer nginx --peer h2o --peer lighttpd --peer node \
  --server "ours=$bin" --rounds 3 "$@"
