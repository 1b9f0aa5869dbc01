#!/usr/bin/env bash
# Shows, without systemd, that the program lives inside the system-call filter of
# dist/pricelist.service: every system call the server makes in the end-to-end tests, traced with
# strace, is one the unit's SystemCallFilter= allows; the list is printed. And that its own filter
# (confine/calls.h), which it puts up once listening, matches what it does: every call traced
# after the filter went up is in that list, and every call in the list was traced or is marked
# there as a rare path, with its reason. What the unit sets up for real (dynamic user, no
# capabilities, the filter itself, limits, 10,000 connections) is checked under systemd by
# tests/ship/check-systemd.sh; this inventory is what only a trace shows.
# Usage: tests/ship/check-sandbox.sh [BUILD_DIR]     (default build/unit-e2e; built here, Release)
# Needs root (namespaces, ptrace). Exits non-zero when any step fails.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/unit-e2e}
unit=dist/pricelist.service

tools/deps.sh build test ops
started=$SECONDS
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null

tmp=$(mktemp -d /tmp/unit-sandbox.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failed=0
# Runs every end-to-end test but those matching $2 (a GoogleTest filter) with the server behind
# the wrapper $1, the tests themselves behind the command prefix in the other arguments, if any.
# Shows the failures, or the log's tail.
e2e() {
  local wrap=$1 skip=$2
  shift 2
  "$@" env PRICELIST_E2E_WRAP="$wrap" GTEST_FILTER="*${skip:+-$skip}" \
    ctest --test-dir "$build" -R '^e2e_' --output-on-failure >"$tmp/ctest.log" 2>&1 && return 0
  grep -E '^\[  FAILED  \] .*\(|tests failed' "$tmp/ctest.log" >&2 || tail -40 "$tmp/ctest.log" >&2
  return 1
}
step() { echo "== $* ($((SECONDS - started)) s)"; }

# The wrapper hook must be live in this build, or every run below would prove nothing.
step "0. the tests do run the server through PRICELIST_E2E_WRAP"
if PRICELIST_E2E_WRAP=false "$build/tests/e2e_service_test" --gtest_filter=service.GetReturnsListing \
  >/dev/null 2>&1; then
  echo "check-sandbox: a server wrapped in 'false' passed; the harness ignores the wrapper" >&2
  exit 1
fi

# What the unit allows: @system-service less @privileged and @resources, groups expanded.
expand() {
  systemd-analyze syscall-filter --no-pager "$1" 2>/dev/null | sed 1d |
    while read -r word _; do
      case "$word" in "" | \#*) ;; @*) expand "$word" ;; *) echo "$word" ;; esac
    done
}
filter=$(sed -n 's/^SystemCallFilter=//p' "$unit")
allow=$(printf '%s\n' "$filter" | grep -v '^~' | tr ' ' '\n')
deny=$(printf '%s\n' "$filter" | sed -n 's/^~//p' | tr ' ' '\n')
# A name without @ is a call of its own.
names() { for g in "$@"; do case "$g" in @*) expand "$g" ;; *) echo "$g" ;; esac; done; }
names $allow | sort -u >"$tmp/allowed-groups"
names $deny | sort -u >"$tmp/denied"
comm -23 "$tmp/allowed-groups" "$tmp/denied" >"$tmp/allowed"
[ -s "$tmp/allowed" ] || { echo "check-sandbox: no SystemCallFilter= in $unit" >&2; exit 1; }

# A stock Debian /etc/hosts, mounted over ours in a private mount namespace:
# with two addresses for localhost, glibc sorts them, which is where it reaches for netlink and
# IPv6 sockets.
cat >"$tmp/hosts" <<'EOF'
127.0.0.1	localhost
::1	localhost ip6-localhost ip6-loopback
ff02::1	ip6-allnodes
ff02::2	ip6-allrouters
EOF
stock_hosts() {
  unshare --mount --propagation private -- \
    sh -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' sh "$tmp/hosts" "$@"
}

# The names of the calls in strace's lines on standard input, each once.
calls() {
  sed -nE 's/^([a-z0-9_]+)\(.*/\1/p; s/^<\.\.\. ([a-z0-9_]+) resumed>.*/\1/p' | sort -u
}

step "1. end-to-end tests under strace: every system call the server makes"
mkdir "$tmp/trace"
# One test is left out: it needs the server to accept faster than the client reads and hangs up,
# so that descriptors run short; traced, the server's accepts are the slower side, and the
# shortage may never come.
e2e "$root/tests/ship/strace-wrap.sh $tmp/trace" "descriptors.ConnectionsBeyondDescriptorLimitWaitTheirTurn" \
  stock_hosts ||
  { echo "check-sandbox: the tests failed under strace" >&2; failed=1; }
# Each strace leaves once its server is gone; give the last ones a moment to finish writing.
for pidfile in "$tmp"/trace/run.*/strace.pid; do
  pid=$(cat "$pidfile")
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
done
runs=$(find "$tmp/trace" -mindepth 1 -maxdepth 1 -name 'run.*' | wc -l)
for run in "$tmp"/trace/run.*; do
  if [ -s "$run/strace.err" ]; then
    echo "check-sandbox: strace said: $(cat "$run/strace.err")" >&2
    failed=1
  fi
  main=$(cat "$run/main")
  for f in "$run"/trace.*; do
    # The wrapper's own calls before it exec'd the server are not the server's.
    if [ "$f" = "$run/trace.$main" ]; then sed -n '/^execve(/,$p' "$f"; else cat "$f"; fi
  done
done | calls >"$tmp/seen"
echo "servers traced: $runs; system calls seen ($(wc -l <"$tmp/seen")):"
fmt -w 100 "$tmp/seen" | sed 's/^/  /'
[ "$runs" -gt 0 ] && [ -s "$tmp/seen" ] || { echo "check-sandbox: nothing was traced" >&2; failed=1; }
outside=$(comm -23 "$tmp/seen" "$tmp/allowed")
if [ -n "$outside" ]; then
  echo "check-sandbox: system calls outside SystemCallFilter= of $unit:" $outside >&2
  failed=1
fi

step "2. the calls made once the server's own filter was up, against its list"
# What each traced thread did once the filter was up: after the line that put it up, in the
# thread that did; and all that the threads started later did (each traced from its clone on).
confined() {
  local run=$1 f out tids t
  out=$(for f in "$run"/trace.*; do
    awk '/^seccomp\(SECCOMP_SET_MODE_FILTER, .*\) = 0$/ { up = 1; next } up' "$f"
  done)
  while [ -n "$out" ]; do
    printf '%s\n' "$out"
    tids=$(sed -nE 's/^(clone3?\(|<\.\.\. clone3? resumed>).* = ([0-9]+)$/\2/p' <<<"$out")
    out=$(for t in $tids; do [ ! -f "$run/trace.$t" ] || cat "$run/trace.$t"; done)
  done
}
"$build/tests/confine_calls" >"$tmp/list"
awk '{ print $1 }' "$tmp/list" | sort -u >"$tmp/listed"
awk '$2 == "rare" { print $1 }' "$tmp/list" | sort -u >"$tmp/rare"
walled=$(grep -ls '^seccomp(SECCOMP_SET_MODE_FILTER, .*) = 0$' "$tmp"/trace/run.*/trace.* | wc -l)
for run in "$tmp"/trace/run.*; do confined "$run"; done | calls >"$tmp/confined"
echo "servers that put their filter up: $walled of $runs; calls made behind it ($(wc -l <"$tmp/confined")):"
fmt -w 100 "$tmp/confined" | sed 's/^/  /'
[ "$walled" -gt 0 ] || { echo "check-sandbox: no traced server put its filter up" >&2; failed=1; }
outside=$(comm -23 "$tmp/confined" "$tmp/listed")
if [ -n "$outside" ]; then
  echo "check-sandbox: calls made behind the filter that confine/calls.h does not list:" $outside >&2
  failed=1
fi
unseen=$(comm -23 "$tmp/listed" "$tmp/confined" | comm -23 - "$tmp/rare")
if [ -n "$unseen" ]; then
  echo "check-sandbox: listed in confine/calls.h, never made, and not marked rare:" $unseen >&2
  failed=1
fi
echo "listed as rare paths, not made in these tests:"
comm -23 "$tmp/rare" "$tmp/confined" | while read -r name; do
  grep "^$name rare " "$tmp/list" | cut -d' ' -f1,3- | sed 's/ /: /; s/^/  /'
done
seen_rare=$(comm -12 "$tmp/rare" "$tmp/confined")
[ -z "$seen_rare" ] || echo "note: marked rare in confine/calls.h but made here:" $seen_rare

step "done"
[ $failed -eq 0 ] && echo "check-sandbox: all steps passed" || echo "check-sandbox: FAILED" >&2
exit $failed
