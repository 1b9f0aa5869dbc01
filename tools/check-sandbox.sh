#!/usr/bin/env bash
# Shows that the program lives inside the sandbox of dist/pricelist.service, without systemd:
#  1. the end-to-end tests pass with the server run as nobody, with no capabilities, no groups
#     and no_new_privs (setpriv);
#  2. every system call the server makes in those tests, traced with strace, is one the unit's
#     SystemCallFilter= allows; the list is printed;
#  3. the end-to-end tests pass with the server inside that filter as well (tools/seccomp-exec.py
#     refuses other calls with EPERM and other socket families with EAFNOSUPPORT, as the unit
#     does), with a stock Debian /etc/hosts in which localhost is both 127.0.0.1 and ::1;
#  4. under the unit's LimitNOFILE=, CPUSchedulingPolicy=, identity and filter, the server holds
#     10,000 connections at once and still answers a fresh client (tools/crowd.py).
# Usage: tools/check-sandbox.sh [BUILD_DIR]     (default build/unit-e2e; built here, Release)
# Needs root (namespaces, ptrace, limits). Exits non-zero when any step fails.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/unit-e2e}
unit=dist/pricelist.service
drop="setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all"
drop="$drop --no-new-privs"
# Refused by the unit's filter, and harmless: the program asks for SCHED_BATCH, ignores the
# EPERM, and gets the policy from CPUSchedulingPolicy=batch. Step 3 runs it refused.
quietly_refused="sched_setscheduler"

tools/deps.sh build test ops
started=$SECONDS
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null
binary=$(realpath "$build/pricelist")

tmp=$(mktemp -d /tmp/unit-sandbox.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"  # the server, as nobody, reads the filter's list from here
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

step "1. end-to-end tests, server as nobody without privileges"
e2e "$drop" "" || { echo "check-sandbox: failed without privileges" >&2; failed=1; }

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
for g in $allow; do expand "$g"; done | sort -u >"$tmp/allowed-groups"
for g in $deny; do expand "$g"; done | sort -u >"$tmp/denied"
comm -23 "$tmp/allowed-groups" "$tmp/denied" >"$tmp/allowed"
chmod 644 "$tmp/allowed"
[ -s "$tmp/allowed" ] || { echo "check-sandbox: no SystemCallFilter= in $unit" >&2; exit 1; }

# A stock Debian /etc/hosts, mounted over ours in a private mount namespace for steps 2 and 3:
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

step "2. end-to-end tests under strace: every system call the server makes"
mkdir "$tmp/trace"
# One test is left out: it needs the server to accept faster than the client reads and hangs up,
# so that descriptors run short; traced, the server's accepts are the slower side, and the
# shortage may never come. It runs in steps 1 and 3.
e2e "$root/tools/strace-wrap.sh $tmp/trace" "starved.ConnectionsBeyondDescriptorLimitWaitTheirTurn" \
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
done | sed -nE 's/^([a-z0-9_]+)\(.*/\1/p; s/^<\.\.\. ([a-z0-9_]+) resumed>.*/\1/p' |
  sort -u >"$tmp/seen"
echo "servers traced: $runs; system calls seen ($(wc -l <"$tmp/seen")):"
fmt -w 100 "$tmp/seen" | sed 's/^/  /'
[ "$runs" -gt 0 ] && [ -s "$tmp/seen" ] || { echo "check-sandbox: nothing was traced" >&2; failed=1; }
outside=$(comm -23 "$tmp/seen" "$tmp/allowed")
unexpected=$(printf '%s\n' "$outside" | grep -vxF "$(printf '%s\n' $quietly_refused)" || true)
quiet=$(printf '%s\n' "$outside" | grep -xF "$(printf '%s\n' $quietly_refused)" | tr '\n' ' ' || true)
echo "outside the filter, refused quietly by design: ${quiet:-none}"
if [ -n "$unexpected" ]; then
  echo "check-sandbox: system calls outside SystemCallFilter= of $unit:" $unexpected >&2
  failed=1
fi

# The seccomp stand-in is written for x86-64; elsewhere steps 3 and 4 run without it.
seccomp=""
if [ "$(uname -m)" = x86_64 ]; then
  seccomp="$root/tools/seccomp-exec.py $tmp/allowed"
  step "3. end-to-end tests inside the unit's system call and socket family filter"
  e2e "$drop $seccomp" "" stock_hosts ||
    { echo "check-sandbox: the tests failed inside the filter" >&2; failed=1; }
else
  step "3. skipped: tools/seccomp-exec.py knows x86-64 only"
fi

# The unit's descriptor limits, unless this machine's hard limit is lower and cannot be raised
# (no CAP_SYS_RESOURCE, as in some containers): then the highest it allows, said out loud.
step "4. 10,000 connections at once under the unit's limits"
limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
soft=${limit%%:*}
hard=${limit##*:}
if ! prlimit --nofile="$soft:$hard" true 2>/dev/null; then
  have=$(ulimit -Hn)
  echo "note: this machine cannot raise the hard descriptor limit to $hard; using $have"
  hard=$have
fi
# A private PID namespace too, so that nothing outlives its first process, crowd.py.
if ! timeout 300 unshare --net --pid --mount-proc --fork --kill-child -- \
  sh -c 'ip link set lo up && exec "$@"' sh \
  python3 tools/crowd.py 10000 prlimit --nofile="$soft:$hard" chrt --batch 0 $drop $seccomp \
  "$binary" | tee "$tmp/crowd.log"; then
  echo "check-sandbox: the server did not hold 10,000 connections" >&2
  failed=1
else
  # What the server itself reports: the identity dropped, its soft limit raised to the hard.
  for want in "Uid 65534 65534 65534 65534" "Groups ''" "CapEff 0000000000000000" \
    "CapBnd 0000000000000000" "NoNewPrivs 1" "Max open files $hard/$hard" "policy SCHED_BATCH" \
    ${seccomp:+"Seccomp 2"}; do
    grep -qF "$want" "$tmp/crowd.log" || { echo "check-sandbox: server not at '$want'" >&2; failed=1; }
  done
fi

step "done"
[ $failed -eq 0 ] && echo "check-sandbox: all steps passed" || echo "check-sandbox: FAILED" >&2
exit $failed
