#!/usr/bin/env bash
# Builds the Debian package from a copy of the source tree, so the tree itself gains no debian/
# build litter, with networking cut off (the build must not download anything), then lints it.
# Usage: tools/build-deb.sh [-a ARCH] [OUTDIR]   (default build/deb; the .deb and .changes are
#        left there). -a names the Debian architecture to build for (default this machine's);
#        another one is cross-built (-a arm64 needs tools/deps.sh arm64 deb-arm64).
# JOBS sets the build's parallelism (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=""
if [ "${1:-}" = -a ]; then
  arch=${2:?"-a needs an architecture"}
  shift 2
fi
out=${1:-build/deb}
rm -rf "$out"
mkdir -p "$out/src"
# Tracked files as they are in the working tree, plus new files not yet committed; build/ and
# anything else ignored stays out. A file deleted but not yet committed is skipped.
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - |
  tar -xf - -C "$out/src"

# A private network namespace has only a loopback interface, and it is down: any download fails.
offline=()
if unshare --net true 2>/dev/null; then
  offline=(unshare --net --)
elif unshare --net --map-root-user true 2>/dev/null; then
  offline=(unshare --net --map-root-user --)
fi
if [ ${#offline[@]} -gt 0 ]; then
  echo "build-deb: building in a private network namespace: no network"
else
  echo "build-deb: cannot make a network namespace here; building with the network" >&2
fi

host=()
if [ -n "$arch" ] && [ "$arch" != "$(dpkg --print-architecture)" ]; then
  # The cross and nocheck profiles, as Debian's cross builds use them: no tests run (they are off
  # in the package build anyway), and debhelper says nothing about running them under emulation.
  host=(--host-arch "$arch" --build-profiles=cross,nocheck)
  DEB_BUILD_OPTIONS="nocheck${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}"
  echo "build-deb: cross-building for $arch"
fi

export DEB_BUILD_OPTIONS="parallel=${JOBS:-2}${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}"
(cd "$out/src" && "${offline[@]}" dpkg-buildpackage -us -uc -b "${host[@]}")

changes=$(ls "$out"/pricelist_*.changes)
debs=$(ls "$out"/pricelist_*.deb)
echo "== lintian $debs $changes"
# shellcheck disable=SC2086  # one path each, none with blanks
lintian --fail-on error,warning $debs $changes
echo "build-deb: $debs"
