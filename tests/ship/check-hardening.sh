#!/usr/bin/env bash
# Debian's hardening-check on BINARY: prints its report and fails unless PIE, the stack protector,
# fortified libc calls, RELRO and immediate binding are all there. The other two lines cannot say
# yes on Debian 12 whatever the flags: stack-clash probes exist only in frames over a page, which
# this program has none of, and the IBT/SHSTK note is dropped at link time because glibc's crt1.o
# and crti.o lack it (Debian's own nginx shows the same two lines).
# Usage: tests/ship/check-hardening.sh BINARY
set -uo pipefail
report=$(hardening-check "$1")
echo "$report"
failed=0
for feature in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
  "Read-only relocations" "Immediate binding"; do
  grep -q "^ $feature: yes" <<<"$report" || { echo "check-hardening: $feature: not yes" >&2; failed=1; }
done
exit "$failed"
