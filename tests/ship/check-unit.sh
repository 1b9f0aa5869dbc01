#!/usr/bin/env bash
# Checks dist/pricelist.service as systemd would load it: `systemd-analyze verify` must have
# nothing to say, and `systemd-analyze security` must rate its exposure 0.9 (SAFE) or lower.
# Usage: tests/ship/check-unit.sh BINARY     (a built pricelist, e.g. build/release/pricelist)
# The checks run on a copy whose ExecStart is BINARY, since verify insists that the program
# exists, and with the man page of dist/ on MANPATH, since verify also opens Documentation=.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BINARY" >&2; exit 2; }
binary=$(realpath -e "$1")
cd "$(dirname "$0")/../.."
[ -x "$binary" ] || { echo "check-unit: $binary is not executable" >&2; exit 2; }
unit=dist/pricelist.service
page=dist/pricelist.8
worst=0.9

tools/deps.sh ops

tmp=$(mktemp -d /tmp/unit-check.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit" >"$tmp/pricelist.service"
grep -qx "ExecStart=$binary" "$tmp/pricelist.service" ||
  { echo "check-unit: no ExecStart= in $unit" >&2; exit 1; }
mkdir -p "$tmp/man/man8"
cp "$page" "$tmp/man/man8/pricelist.8"

failed=0

# verify reports bad lines on standard error and still exits 0, so any output at all fails.
said=$(MANPATH="$tmp/man" systemd-analyze verify "$tmp/pricelist.service" 2>&1) || failed=1
if [ -n "$said" ] || [ $failed -ne 0 ]; then
  echo "check-unit: systemd-analyze verify complained:" >&2
  printf '%s\n' "$said" >&2
  failed=1
else
  echo "verify: clean"
fi

report=$(systemd-analyze security --offline=true --no-pager "$tmp/pricelist.service" 2>&1) || true
line=$(printf '%s\n' "$report" | grep 'Overall exposure level' || true)
score=$(printf '%s\n' "$line" | sed -n 's/.*: \([0-9][0-9.]*\) .*/\1/p')
if [ -z "$score" ]; then
  echo "check-unit: no score from systemd-analyze security:" >&2
  printf '%s\n' "$report" >&2
  exit 1
fi
# The items still marked ✗, so a worse score shows what changed.
printf '%s\n' "$report" | grep '✗' || true
echo "$line"
if awk -v s="$score" -v w="$worst" 'BEGIN { exit !(s > w) }'; then
  echo "check-unit: exposure $score is worse than $worst" >&2
  failed=1
fi
exit $failed
