#!/usr/bin/env bash
# The service for 64-bit ARM, on this machine: cross-builds the arm64 release binary and the unit
# tests (preset arm64, Debian's aarch64-linux-gnu toolchain, GoogleTest built from its source) and
# runs the unit tests through qemu-aarch64; checks the binary's hardening as on x86-64, with
# branch protection (PAC and BTI) where x86-64 has CET; then runs the end-to-end tests, built for
# this machine, against the arm64 server under qemu-aarch64 (test preset arm64-e2e), after a
# control run that shows the tests do start the binary they are given.
# Usage: tests/ship/check-arm64.sh   (JOBS sets the parallelism; default: the number of CPUs)
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=${JOBS:-$(nproc)}
tools/deps.sh build test arm64
fail() { echo "check-arm64: FAIL: $*" >&2; exit 1; }

echo "== cross build (preset arm64): the server and the unit tests"
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs" >/dev/null
bin=build/arm64/pricelist
machine=$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')
echo "$bin: $machine"
[ "$machine" = AArch64 ] || fail "$bin is for $machine, not AArch64"

echo "== unit tests through qemu-aarch64"
ctest --preset arm64 -j "$jobs"

echo "== hardening"
# (Its stack-clash line disassembles with the host's objdump, which cannot read arm64: the note
# that it says so is left out.)
tests/ship/check-hardening.sh "$bin" 2> >(grep -v "can't disassemble" >&2)
# hardening-check's control-flow line looks for x86's CET note only. On arm64 the compiler's
# branch protection shows in the code: return addresses signed and authenticated (paciasp,
# autiasp) and landing pads for indirect branches (bti). The C library's start files have none,
# so a build without the flag has none of the three at all.
code=$(aarch64-linux-gnu-objdump -d --no-show-raw-insn "$bin")
for insn in paciasp autiasp bti; do
  n=$(grep -cE "[[:space:]]$insn\b" <<<"$code" || true)
  echo " $insn instructions: $n"
  [ "$n" -gt 0 ] || fail "no $insn in $bin: built without -mbranch-protection=standard?"
done

echo "== end-to-end tests (built for this machine) against the arm64 server under qemu-aarch64"
cmake --preset release -DPRICELIST_TESTS=ON >/dev/null
e2e=()
for src in tests/e2e/*_test.cpp; do e2e+=("$(basename "$src" .cpp)"); done
cmake --build --preset release -j "$jobs" --target "${e2e[@]}" >/dev/null
# Control: given a program that never listens, the tests must fail, so they run the one named.
if PRICELIST_E2E_BINARY=/bin/false build/release/tests/e2e_service_test \
  --gtest_filter=service.GetReturnsListing >/dev/null 2>&1; then
  fail "the end-to-end tests passed with PRICELIST_E2E_BINARY=/bin/false: they ignore it"
fi
echo "control: with PRICELIST_E2E_BINARY=/bin/false the tests fail, as they must"
ctest --preset arm64-e2e -j "$jobs"
