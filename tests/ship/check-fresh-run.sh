#!/usr/bin/env bash
# `make run` as a fresh machine sees it: a clean clone of the committed tree, with the GoogleTest
# and Google Benchmark headers, libraries and CMake packages hidden, must build the service and
# serve the listing. Runs in private mount, network and PID namespaces (needs root), so nothing
# is hidden from anyone else, port 8000 is always free, and every process it started ends with it.
# Usage: tests/ship/check-fresh-run.sh [SECONDS]   (how long the build may take; default 900)
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  limit=${1:-900}
  root=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
  work=$(mktemp -d "${TMPDIR:-/tmp}/fresh-run.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  git clone -q --no-local "$root" "$work/clone"
  unshare --mount --net --pid --fork --kill-child --mount-proc \
    "$(realpath "$0")" --inside "$work/clone" "$limit"
  exit
fi

clone=$2
limit=$3
ip link set lo up

# Bind an empty directory over each directory, and an empty file over each file, that the test
# and benchmark libraries install.
empty=$(mktemp -d "$(dirname "$clone")/empty.XXXXXX")  # goes with the clone's folder
shopt -s nullglob
lib=/usr/lib/$(gcc -print-multiarch)
for d in /usr/include/{gtest,gmock,benchmark} /usr/src/{googletest,gtest,gmock} \
         "$lib"/cmake/{GTest,GMock,benchmark}; do
  [ -d "$d" ] && mount --bind "$empty" "$d"
done
for f in "$lib"/lib{gtest,gmock,benchmark}* "$lib"/pkgconfig/{gtest,gmock,benchmark}*.pc; do
  mount --bind /dev/null "$f"
done
shopt -u nullglob
if [ -e /usr/include/gtest/gtest.h ] || [ -e /usr/include/benchmark/benchmark.h ]; then
  echo "check-fresh-run: FAILED: could not hide the test libraries" >&2
  exit 1
fi

cd "$clone"
log=$clone/make-run.log
make run >"$log" 2>&1 &
make=$!
start=$SECONDS
body=""
while [ $((SECONDS - start)) -lt "$limit" ] && kill -0 "$make" 2>/dev/null; do
  if body=$(curl -q -s --noproxy '*' --max-time 2 http://127.0.0.1:8000/); then break; fi
  sleep 1
done
took=$((SECONDS - start))

fail() {
  echo "check-fresh-run: FAILED: $1" >&2
  tail -n 30 "$log" | sed 's/^/  make run: /' >&2
  exit 1
}
expected=$'shoes: $50.00\nsocks: $5.00\n'
sorted=$(printf '%s' "$body" | sort)$'\n'
[ -n "$body" ] || fail "nothing served on 127.0.0.1:8000 after ${took}s"
[ "$sorted" = "$expected" ] || fail "unexpected answer: $body"
[ ! -d build/release/tests ] || fail "make run built the test programs"
echo "check-fresh-run: ok: a clean clone without GoogleTest or Google Benchmark built and served in ${took}s"
# Leaving ends this PID namespace, and with it make and the server.
