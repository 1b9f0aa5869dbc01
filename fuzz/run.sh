#!/usr/bin/env bash
# Runs each fuzz target for SECONDS over a scratch copy of its seed corpus (so the committed one
# does not grow) and fails on any finding. Usage: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
secs=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Findings outlive the scratch directory so that CI and people can pick them up.
findings="$build/findings"

failed=0
for name in parser body connection loop; do
  bin="$build/fuzz_$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz_$name: FAILED: no binary at $bin"
    failed=1
    continue
  fi
  mkdir -p "$scratch/$name" "$findings/$name"
  cp "$here/corpus/$name"/* "$scratch/$name/"
  log="$scratch/$name.log"
  rc=0
  # Inputs that once found a fault go first: each must now pass.
  shopt -s nullglob
  old=("$here/regressions/${name}_"*)
  shopt -u nullglob
  if [ ${#old[@]} -gt 0 ] && ! "$bin" "${old[@]}" >"$log" 2>&1; then
    cp "$log" "$findings/$name.log"
    echo "fuzz_$name: FAILED: a saved regression input fails again; log in $findings/$name.log"
    tail -n 30 "$log" | sed "s/^/  fuzz_$name: /"
    failed=1
    continue
  fi
  # libFuzzer stops itself after max_total_time; the outer timeout only guards against a stuck
  # process (a hang inside one input is already caught by -timeout).
  timeout --kill-after=30 $((secs + 300)) "$bin" -max_total_time="$secs" -rss_limit_mb=2048 \
    -timeout=10 -artifact_prefix="$findings/$name/" "$scratch/$name" >"$log" 2>&1 || rc=$?
  runs=$(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1 || true)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1 || true)
  if [ "$rc" -ne 0 ] || [ -z "$runs" ]; then
    cp "$log" "$findings/$name.log"
    echo "fuzz_$name: FAILED (exit $rc); log in $findings/$name.log, inputs in $findings/$name/"
    tail -n 30 "$log" | sed "s/^/  fuzz_$name: /"
    failed=1
  else
    echo "fuzz_$name: $runs; $cov"
  fi
done
exit "$failed"
