#!/bin/sh
# Runs COMMAND with strace attached to it from outside, writing a trace file per thread into a new
# folder under DIR, with the PID of the program in its file `main`.
# Usage: tests/ship/strace-wrap.sh DIR COMMAND [ARG]...
# Unlike `strace COMMAND`, the program keeps the PID of whoever started this script: a test that
# kills, waits for or reads /proc of that PID deals with the program itself, not with strace.
# strace is attached before the exec, so the trace starts with it; tests/ship/check-sandbox.sh drops
# what this shell did before that line. strace goes away by itself when its last tracee does.
set -u
dir=$(mktemp -d "$1/run.XXXXXX") || exit 125
shift
echo $$ >"$dir/main"
tab=$(printf '\t')
strace -f -qq -e signal=none -o "$dir/trace" -ff -p $$ 2>"$dir/strace.err" &
echo $! >"$dir/strace.pid"
# Wait with builtins only until the attach shows in our status: a child process would be traced
# too. Bounded, in case strace never gets there. (POSIX sh, not bash: bash warns on standard
# error about a junk LC_ALL, which a test passes on purpose.)
i=0
while [ $i -lt 200000 ]; do
  while IFS=": $tab" read -r key value; do
    [ "$key" = TracerPid ] && break
  done </proc/$$/status
  [ "${value:-0}" != 0 ] && exec "$@"
  i=$((i + 1))
done
echo "strace-wrap: strace did not attach" >&2
exit 125
