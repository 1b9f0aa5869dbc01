#!/usr/bin/env bash
# Installs the package that `make deb` built on this machine, as it is (systemd need not be PID 1),
# checks that its files land and that the unit is enabled, the unit's verify and the manual, the
# binary's hardening, then purges the package and checks that nothing of it is left. The unit
# started and run by systemd itself is tests/ship/check-systemd.sh.
# Usage: tests/ship/check-deb.sh [DIR]   (default build/deb, where the .deb files are). Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=${1:-build/deb}
shopt -s nullglob
debs=("$dir"/pricelist_*.deb)
dbgsyms=("$dir"/pricelist-dbgsym_*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || { echo "check-deb: want one pricelist_*.deb in $dir, found ${#debs[@]}" >&2; exit 2; }
deb=${debs[0]}
[ "$(id -u)" -eq 0 ] || { echo "check-deb: dpkg -i needs root" >&2; exit 2; }
if dpkg-query -W -f='${Status}' pricelist 2>/dev/null | grep -qv 'not-installed'; then
  echo "check-deb: pricelist is already on this machine; not touching someone else's install" >&2
  exit 2
fi

tmp=$(mktemp -d /tmp/check-deb.XXXXXX)
installed=0
cleanup() {
  local rc=$?
  if [ $installed -eq 1 ]; then
    dpkg_ --purge pricelist >/dev/null 2>&1 || echo "check-deb: could not purge pricelist" >&2
  fi
  rm -rf "$tmp"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM
failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }
# dpkg runs in a session of its own: an interrupt meant for this script (Ctrl-C reaches the whole
# foreground process group) must not cut dpkg, or a trigger of another package, short. Others
# may be running apt on this machine: wait up to two minutes for their lock.
dpkg_() {
  local out
  for _ in $(seq 60); do
    if out=$(setsid -w dpkg "$@" 2>&1); then
      printf '%s\n' "$out"
      return 0
    fi
    printf '%s\n' "$out" | grep -q 'lock' || { printf '%s\n' "$out" >&2; return 1; }
    sleep 2
  done
  printf '%s\n' "$out" >&2
  return 1
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

# Our traces in systemd's enablement state, to compare with after the purge. Only entries that
# name pricelist count: others may install packages on this machine meanwhile.
state() {
  find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked -printf '%p -> %l\n' 2>/dev/null |
    grep pricelist | sort || true
}
state >"$tmp/state.before"

echo "== dpkg -i $deb"
installed=1
dpkg_ -i "$deb"
dpkg -L pricelist | sort >"$tmp/files"

echo "== files"
check "/usr/sbin/pricelist is an executable" test -x /usr/sbin/pricelist
unit=""
for u in /lib/systemd/system/pricelist.service /usr/lib/systemd/system/pricelist.service; do
  if [ -f "$u" ] && grep -qx "$u" "$tmp/files"; then
    [ -z "$unit" ] || bad "a second copy of the unit: $u"
    unit=${unit:-$u}
  fi
done
check "the unit is installed (${unit:-nowhere})" test -n "$unit"
check "the unit runs /usr/sbin/pricelist" grep -qx 'ExecStart=/usr/sbin/pricelist' "${unit:-/dev/null}"
check "/usr/share/doc/pricelist/copyright" test -f /usr/share/doc/pricelist/copyright

# systemd is not PID 1 here, so the maintainer scripts only enable the unit (deb-systemd-helper
# makes the symlinks of its [Install] section) and do not start it.
if [ -d /run/systemd/system ]; then
  echo "note: systemd runs here; the postinst will also have started the unit"
fi
wanted=$(sed -n 's/^WantedBy=//p' "${unit:-/dev/null}" | tr ' ' '\n' | sed '/^$/d')
check "the unit says which target wants it" test -n "$wanted"
for target in $wanted; do
  link=/etc/systemd/system/$target.wants/pricelist.service
  check "enabled: $link -> $(readlink "$link" || echo nothing)" \
    test "$(readlink -f "$link")" = "$(readlink -f "${unit:-/dev/null}")"
done

# verify loads the unit as systemd would, and insists that ExecStart= and the page named in
# Documentation= exist: both must come from the package.
said=$(systemd-analyze verify "${unit:-/dev/null}" 2>&1) || true
check "systemd-analyze verify has nothing to say${said:+: $said}" test -z "$said"

page=$(man -w 8 pricelist 2>/dev/null || true)
check "man finds the page (${page:-nothing})" test "$page" = /usr/share/man/man8/pricelist.8.gz
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "${page:-/dev/null}" 2>&1 >/dev/null) || true
check "the page renders without warnings${warnings:+: $warnings}" test -z "$warnings"
check "man 8 pricelist shows NAME and SIGNALS" \
  sh -c 'MANWIDTH=80 man 8 pricelist 2>/dev/null | grep -q "pricelist - serve" &&
         MANWIDTH=80 man 8 pricelist 2>/dev/null | grep -q "^SIGNALS"'

echo "== hardening-check /usr/sbin/pricelist"
hardened=1
tests/ship/check-hardening.sh /usr/sbin/pricelist >"$tmp/hardening" || hardened=0
cat "$tmp/hardening"
check "PIE, stack protector, fortify, RELRO, immediate binding" test "$hardened" -eq 1
# The two lines that cannot read "yes" on Debian 12 (see tests/ship/check-hardening.sh): for these the
# compiler's own record decides: every compilation unit in the debug symbols must have been
# built with the flag.
if [ ${#dbgsyms[@]} -eq 1 ]; then
  dpkg-deb -x "${dbgsyms[0]}" "$tmp/dbgsym"
  producers=$(find "$tmp/dbgsym" -name '*.debug' -exec readelf --debug-dump=info {} + 2>/dev/null |
    grep 'DW_AT_producer' | grep -o 'GNU C.*' || true)
  units=$(printf '%s\n' "$producers" | grep -c . || true)
  echo "debug symbols: $units compilation units"
  for flag in -fstack-clash-protection -fcf-protection=full; do
    without=$(printf '%s\n' "$producers" | grep -c -v -- "$flag" || true)
    check "$flag in all $units compilation units" test "$units" -gt 0 -a "$without" -eq 0
  done
else
  bad "no pricelist-dbgsym_*.deb in $dir to check the compiler flags against"
fi
for feature in "Stack clash protection" "Control flow integrity"; do
  grep -q "^ $feature: yes" "$tmp/hardening" && ok "$feature: yes" ||
    echo "note $feature: not shown in the binary; compiler flags checked above"
done

echo "== dpkg --purge pricelist"
dpkg_ --purge pricelist
installed=0
check "dpkg knows no pricelist any more" \
  sh -c '! dpkg-query -W -f="\${Status}" pricelist 2>/dev/null | grep -q "installed"'
left=""
while read -r f; do
  # Shared directories such as /usr/sbin stay; anything the package alone owned must go.
  [ -e "$f" ] && ! [ -d "$f" ] && left="$left $f"
done <"$tmp/files"
check "none of its files are left${left:+:$left}" test -z "$left"
check "no dpkg bookkeeping is left" sh -c '! ls /var/lib/dpkg/info/pricelist.* 2>/dev/null'
state >"$tmp/state.after"
check "no trace of the unit in systemd's enablement state" diff "$tmp/state.before" "$tmp/state.after"

if [ $failures -ne 0 ]; then
  echo "check-deb: $failures check(s) failed" >&2
  exit 1
fi
echo "check-deb: all checks passed"
