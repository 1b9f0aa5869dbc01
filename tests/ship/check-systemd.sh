#!/usr/bin/env bash
# The package under the real systemd: boots systemd as PID 1 of a container (systemd-nspawn) over
# a throw-away overlay of this machine's own root, installs the .deb that `make deb` built, and
# checks what a user of the package would see: the unit enabled and active after dpkg -i, the
# listing, the process as systemd set it up (dynamic user, no capabilities, no new privileges,
# seccomp, scheduling policy, descriptor limit), the live security score, 10,000 connections held,
# `systemctl stop` at once with Result=success, `systemctl restart` to a new PID that serves, the
# one log line in the journal and a restart by itself while the port is taken, and nothing left
# after dpkg --purge. The container is torn down on exit, whatever happened; the machine itself is
# never touched (its root is only the lower layer of the overlay).
# Usage: tests/ship/check-systemd.sh [DIR]   (default build/deb, where the .deb is). Needs root.
# SHIP_FAULT=filter (a drop-in refusing listen()) or SHIP_FAULT=sigterm (the program started with
# SIGTERM ignored) breaks the unit on purpose, to see this check fail.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."

dir=${1:-build/deb}
shopt -s nullglob
debs=("$dir"/pricelist_*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || { echo "check-systemd: want one pricelist_*.deb in $dir, found ${#debs[@]}" >&2; exit 2; }
deb=$(realpath "${debs[0]}")
[ "$(id -u)" -eq 0 ] || { echo "check-systemd: needs root (namespaces, systemd-nspawn)" >&2; exit 2; }
tools/deps.sh deb ops

started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }
fail() { echo "check-systemd: FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }
ms() { date +%s%3N; }

tmp=$(mktemp -d /tmp/check-systemd.XXXXXX)
mkdir "$tmp/root"
nspawn=""
init=""
machine=pricelist-check-$$
teardown() {
  local rc=$?
  trap - EXIT INT TERM
  if [ $rc -ne 0 ] && [ -n "$init" ] && [ -e "/proc/$init" ]; then
    echo "-- the unit's journal in the container:" >&2
    timeout 10 nsenter -t "$init" -a journalctl -u pricelist --no-pager -n 12 >&2 || true
  fi
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # SIGTERM asks the container's systemd to halt, a second one ends it at once; failing that,
    # ending its PID 1 ends every process in its PID namespace.
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn" 2>/dev/null; then
      echo "check-systemd: the container did not halt in 10 s; ending it" >&2
      kill -TERM "$nspawn" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    fi
    if kill -0 "$nspawn" 2>/dev/null; then
      [ -z "$init" ] || kill -KILL "$init" 2>/dev/null || true
      kill -KILL "$nspawn" 2>/dev/null || true
    fi
    wait "$nspawn" 2>/dev/null || true
  fi
  # What systemd-nspawn leaves behind when it is cut short.
  rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
  [ $rc -eq 0 ] || { echo "-- the container's console:" >&2; tail -n 20 "$tmp/boot.log" >&2 || true; }
  # The bind of / lived in the container's own mount namespace; here root/ is an empty folder.
  rmdir "$tmp/root" 2>/dev/null && rm -rf "$tmp"
  echo "check-systemd: container torn down ($((SECONDS - started)) s)"
  exit $rc
}
trap teardown EXIT
trap 'exit 130' INT TERM

step "boot systemd in a container over an overlay of this machine's root"
unshare --mount --propagation private sh -c '
  mount --bind / "$1" && exec systemd-nspawn -D "$1" --volatile=overlay -b --register=no \
    --keep-unit --private-network --console=pipe -M "$2"' sh "$tmp/root" "$machine" \
  </dev/null >"$tmp/boot.log" 2>&1 &
nspawn=$!
# PID 1 inside is the one child of systemd-nspawn, once it has become systemd (before, it is
# systemd-nspawn's own child, still setting the container up).
for _ in $(seq 300); do
  init=$(ps -o pid= --ppid "$nspawn" 2>/dev/null | head -n 1 | tr -d ' ' || true)
  [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = systemd ] && break
  init=""
  kill -0 "$nspawn" 2>/dev/null || fail "systemd-nspawn ended at start"
  sleep 0.1
done
[ -n "$init" ] || fail "no systemd as PID 1 in the container after 30 s"
c() { nsenter -t "$init" -a "$@"; }
# Until its manager listens, systemctl cannot say; then --wait waits for the boot to end.
state=""
until_boot=$((SECONDS + 90))
while [ $SECONDS -lt $until_boot ]; do
  state=$(timeout $((until_boot - SECONDS)) nsenter -t "$init" -a systemctl is-system-running --wait \
    2>/dev/null) || true
  case "$state" in running | degraded) break ;; esac
  sleep 1
done
case "$state" in
  running) ok "the container's systemd is up: running" ;;
  degraded) ok "the container's systemd is up: degraded ($(c systemctl --failed --no-legend --plain |
    awk '{ print $1 }' | tr '\n' ' '| sed 's/ $//') failed, none of them ours)" ;;
  *) fail "the container's systemd did not come up in 90 s: '$state'" ;;
esac
# This machine's policy (Debian's container images have one) refuses service starts; the
# overlay keeps the change inside the container.
c rm -f /usr/sbin/policy-rc.d
if c dpkg-query -W -f='${Status}' pricelist 2>/dev/null | grep -q ' installed'; then
  echo "note: this machine has pricelist installed; purged inside the container first"
  c dpkg --purge pricelist >/dev/null
fi
[ -z "$(c ss -Hltn 'sport = :8000')" ] || fail "port 8000 is taken in the container before install"
pc() { c systemctl show -P "$1" pricelist; }
listing() { [ "$(c curl -s --max-time 2 http://localhost:8000/ 2>/dev/null | sort)" = $'shoes: $50.00\nsocks: $5.00' ]; }
# Waits up to $1 tenths of a second for the unit to be active and serve the listing.
serving() {
  for _ in $(seq "$1"); do
    [ "$(pc ActiveState)" = active ] && listing && return 0
    sleep 0.1
  done
  return 1
}

case "${SHIP_FAULT:-}" in
  "") ;;
  filter | sigterm)
    echo "note: SHIP_FAULT=$SHIP_FAULT: breaking the unit on purpose, this check must fail"
    c mkdir -p /etc/systemd/system/pricelist.service.d
    if [ "$SHIP_FAULT" = filter ]; then
      printf '[Service]\nSystemCallFilter=~listen\n'
    else
      printf '[Service]\nExecStart=\nExecStart=/bin/sh -c "trap \\"\\" TERM; exec /usr/sbin/pricelist"\n'
    fi | c tee /etc/systemd/system/pricelist.service.d/fault.conf ;;
  *) echo "check-systemd: SHIP_FAULT is filter or sigterm" >&2; exit 2 ;;
esac

step "dpkg -i $(basename "$deb")"
cp "$deb" "/proc/$init/root/root/pricelist.deb"
cp tests/ship/crowd.py "/proc/$init/root/root/crowd.py"
timeout 180 nsenter -t "$init" -a dpkg -i /root/pricelist.deb
[ "$(c systemctl is-enabled pricelist || true)" = enabled ] || fail "the unit is not enabled after install"
ok "enabled"
serving 100 || fail "not active and serving 10 s after install: $(pc ActiveState)/$(pc SubState), result $(pc Result)"
ok "active; curl http://localhost:8000/ got the listing"

step "the process as systemd set it up"
pid=$(pc MainPID)
status=$(c cat "/proc/$pid/status")
field() { printf '%s\n' "$status" | awk -v k="$1:" '$1 == k { $1 = ""; sub(/^ /, ""); print }'; }
read -r uid _ <<<"$(field Uid)"
name=$(c id -nu "$uid" 2>/dev/null || true)
bad=0
expect() {  # expect WHAT WANT GOT
  if [ "$2" = "$3" ]; then ok "$1: $3"; else echo "FAIL $1: $3, not $2"; bad=1; fi
}
# systemd gives dynamic users ids from 61184 to 65519; /etc/passwd must not know it.
dynamic=no
if [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] && ! c grep -q "^pricelist:" /etc/passwd; then
  dynamic=yes
fi
expect "identity (Uid, Gid: $(field Uid | tr '\t' ' ') / $(field Gid | tr '\t' ' '), name $name)" \
  "dynamic user pricelist" "$([ $dynamic = yes ] && echo "dynamic user $name" || echo "uid $uid ($name)")"
expect "Uid and Gid all alike" "$uid $uid $uid $uid $uid $uid $uid $uid" "$(field Uid) $(field Gid)"
for cap in CapInh CapPrm CapEff CapBnd CapAmb; do expect "$cap" 0000000000000000 "$(field $cap)"; done
expect NoNewPrivs 1 "$(field NoNewPrivs)"
expect "Seccomp (2: filter)" 2 "$(field Seccomp)"
expect "scheduling policy" SCHED_OTHER "$(c chrt -p "$pid" | sed -n 's/.*policy: //p' | head -n 1)"
# LimitNOFILE=1024:65536, the program raising its soft limit to the hard one; systemd cannot give
# more than it has itself (a container without CAP_SYS_RESOURCE): then the hard limit is its own.
unit_hard=$(sed -n 's/^LimitNOFILE=.*://p' dist/pricelist.service)
init_hard=$(c awk '/^Max open files/ { print $5 }' /proc/1/limits)
want=$unit_hard
[ "$init_hard" = unlimited ] || [ "$init_hard" -ge "$unit_hard" ] || want=$init_hard
[ "$want" = "$unit_hard" ] || echo "note: the container's systemd has a hard limit of $init_hard, below the unit's $unit_hard"
expect "descriptor limit (soft hard)" "$want $want" "$(c awk '/^Max open files/ { print $4, $5 }' "/proc/$pid/limits")"
[ $bad -eq 0 ] || fail "the process is not as the unit sets it"

score_line=$(c systemd-analyze security --no-pager pricelist 2>&1 | grep 'Overall exposure level' || true)
score=$(printf '%s\n' "$score_line" | sed -n 's/.*: \([0-9][0-9.]*\) .*/\1/p')
[ -n "$score" ] || fail "no score from systemd-analyze security"
awk -v s="$score" 'BEGIN { exit !(s <= 0.9) }' || fail "live security score $score, worse than 0.9"
ok "systemd-analyze security pricelist (live): $score (at most 0.9)"

step "10,000 connections at once to the running service"
said=$(c journalctl -u pricelist -t pricelist -o cat --no-pager | wc -l)
c /usr/bin/python3 /root/crowd.py 10000 "$pid" || fail "the service did not hold 10,000 connections"
[ "$(pc MainPID)" = "$pid" ] || fail "the service restarted during the crowd"
[ "$(c journalctl -u pricelist -t pricelist -o cat --no-pager | wc -l)" = "$said" ] ||
  fail "the service logged during the crowd: $(c journalctl -u pricelist -t pricelist -o cat -n 3 --no-pager)"
ok "same PID, nothing in the journal"

step "systemctl stop, restart"
t0=$(ms)
timeout 15 nsenter -t "$init" -a systemctl stop pricelist || fail "systemctl stop did not return in 15 s"
took=$(($(ms) - t0))
[ "$took" -le 2000 ] || fail "systemctl stop took $took ms (at most 2000)"
result=$(pc Result)
[ "$result" = success ] || fail "after stop, Result=$result, not success"
[ "$(pc ActiveState)" = inactive ] || fail "after stop, $(pc ActiveState)"
[ -z "$(c ss -Hltn 'sport = :8000')" ] || fail "port 8000 still held after stop"
c test ! -e "/proc/$pid" || fail "PID $pid still there after stop"
ok "systemctl stop: $took ms, Result=success, inactive, port free"
timeout 15 nsenter -t "$init" -a systemctl start pricelist
serving 50 || fail "not serving 5 s after systemctl start"
old=$(pc MainPID)
timeout 15 nsenter -t "$init" -a systemctl restart pricelist || fail "systemctl restart did not return in 15 s"
serving 50 || fail "not serving 5 s after systemctl restart"
new=$(pc MainPID)
[ "$new" != "$old" ] && c test ! -e "/proc/$old" || fail "restart kept PID $old"
ok "systemctl restart: PID $old -> $new, serving"

step "port 8000 taken: the one log line, restarts by itself once it is free"
timeout 15 nsenter -t "$init" -a systemctl stop pricelist
# The starts above count towards the unit's start limit (5 in 10 s) too; begin afresh.
c systemctl reset-failed pricelist
said=$(c journalctl -u pricelist -t pricelist -o cat --no-pager | wc -l)
restarts=$(pc NRestarts)
c systemd-run -q --unit=pricelist-port-holder -p RuntimeMaxSec=60 /usr/bin/python3 -c '
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8000))
s.listen()
time.sleep(60)'
for _ in $(seq 50); do [ -n "$(c ss -Hltn 'sport = :8000')" ] && break; sleep 0.1; done
[ -n "$(c ss -Hltn 'sport = :8000')" ] || fail "the port holder never listened"
c systemctl start pricelist
# Restart=on-failure, RestartSec=2s: two failed starts take about 2 s.
for _ in $(seq 100); do [ $(($(pc NRestarts) - restarts)) -ge 2 ] && break; sleep 0.1; done
failures=$(($(pc NRestarts) - restarts))
[ "$failures" -ge 2 ] || fail "systemd did not restart it: $failures restarts in 10 s ($(pc ActiveState)/$(pc SubState))"
c systemctl stop pricelist-port-holder
serving 100 || fail "not serving 10 s after the port was freed: $(pc ActiveState)/$(pc SubState)"
failures=$(($(pc NRestarts) - restarts))
lines=$(c journalctl -u pricelist -t pricelist -o cat --no-pager | tail -n +"$((said + 1))")
printf '%s\n' "$lines" | sed 's/^/  journal: /'
count=$(printf '%s\n' "$lines" | grep -c . || true)
[ "$count" -eq "$failures" ] || fail "$failures failed starts but $count lines from the program"
good=$(printf '%s\n' "$lines" |
  grep -cE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*Address already in use$' || true)
[ "$good" -eq "$count" ] || fail "a line is not a time-stamped 'Address already in use'"
ok "$failures failed starts, one time-stamped line each; active and serving again once the port was free"

step "dpkg --purge pricelist"
c dpkg -L pricelist >"$tmp/files"
timeout 120 nsenter -t "$init" -a dpkg --purge pricelist
c sh -c '! dpkg-query -W -f="\${Status}" pricelist 2>/dev/null | grep -q installed' ||
  fail "dpkg still knows pricelist"
# Shared folders such as /usr/sbin stay; anything the package alone owned must go.
left=$(c sh -c 'while read -r f; do [ -e "$f" ] && [ ! -d "$f" ] && echo "$f"; done; true' <"$tmp/files")
[ -z "$left" ] || fail "files left: $left"
traces=$(c find /etc/systemd /run/systemd/system /var/lib/systemd /var/lib/dpkg/info /var/lib/private \
  -name '*pricelist*' 2>/dev/null | grep -v port-holder || true)
[ -z "$traces" ] || fail "left behind: $traces"
[ "$(pc LoadState)" = not-found ] || fail "systemd still loads the unit: $(pc LoadState)"
[ -z "$(c ss -Hltn 'sport = :8000')" ] || fail "port 8000 still held after purge"
[ -z "$(c ps -u "$uid" -o pid= 2>/dev/null)" ] || fail "a process of uid $uid is left"
ok "no files, unit, enablement, dpkg record, process or listener left"

step "check-systemd: all checks passed"
