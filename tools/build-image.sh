#!/usr/bin/env bash
# Builds the static binary, then, offline, the two images in dist/: the service FROM scratch
# (dist/Containerfile) and the busybox sidecar of the pod example (dist/sidecar.Containerfile).
# Reproducible: every time stamp in the images (files, layers, history) is SOURCE_DATE_EPOCH,
# by default the time of the last commit, and the files' modes do not depend on the umask, so
# two builds of one commit give one image ID (tests/ship/check-reproducible.sh checks it).
# Usage: tools/build-image.sh [-N] [-B build-dir] [-t name:tag]... [-s name:tag]...
#   -N  build without podman's layer cache
#   -B  where the static preset builds (default build/static); the contexts go inside it
#   -t  a tag for the service image (default localhost/pricelist:<git describe> and :latest)
#   -s  a tag for the sidecar image (default localhost/pricelist-sidecar:latest)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/static
tags=()
sidecar_tags=()
cache=()
while getopts "NB:t:s:" opt; do
  case "$opt" in
    N) cache=(--no-cache) ;;
    B) dir=$OPTARG ;;
    t) tags+=("$OPTARG") ;;
    s) sidecar_tags+=("$OPTARG") ;;
    *) echo "usage: $0 [-N] [-B build-dir] [-t name:tag]... [-s name:tag]..." >&2; exit 2 ;;
  esac
done
if [ ${#tags[@]} -eq 0 ]; then
  version=$(git describe --tags --always --dirty 2>/dev/null || echo dev)
  tags=("localhost/pricelist:$version" "localhost/pricelist:latest")
fi
[ ${#sidecar_tags[@]} -gt 0 ] || sidecar_tags=("localhost/pricelist-sidecar:latest")
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}

# Only the binary: the manual and the tests are no part of the image.
cmake --preset static -B "$dir" >/dev/null
cmake --build "$dir" --target pricelist -j "${JOBS:-$(nproc)}"

# A dynamic binary would start nowhere in an image that has no loader.
static() { ! readelf -lW "$1" | grep -q INTERP; }
static "$dir/pricelist" || { echo "$dir/pricelist is not static" >&2; exit 1; }
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ! static "$busybox"; then
  echo "needs a static busybox (package busybox-static)" >&2
  exit 1
fi

# Each context holds exactly what its Containerfile copies, so nothing else leaks into a layer.
ctx="$dir/image-context"
rm -rf "$ctx" "$dir/sidecar-context"
mkdir -p "$ctx" "$dir/sidecar-context"
cp -R dist/rootfs "$ctx/rootfs"
# Symbols are for debugging the binary in the build tree, not for shipping.
strip --strip-all -o "$ctx/pricelist" "$dir/pricelist"
cp "$busybox" "$dir/sidecar-context/busybox"
# COPY keeps the modes the files have here, which a clone's umask decides.
for c in "$ctx" "$dir/sidecar-context"; do
  find "$c" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
done
chmod 0755 "$ctx/pricelist" "$dir/sidecar-context/busybox"

t=()
for tag in "${tags[@]}"; do t+=(-t "$tag"); done
build=(podman build --pull=never --network=none --timestamp "$SOURCE_DATE_EPOCH" "${cache[@]}" -q)
"${build[@]}" -f dist/Containerfile "${t[@]}" "$ctx" >/dev/null
t=()
for tag in "${sidecar_tags[@]}"; do t+=(-t "$tag"); done
"${build[@]}" -f dist/sidecar.Containerfile "${t[@]}" \
  "$dir/sidecar-context" >/dev/null

for tag in "${tags[@]}" "${sidecar_tags[@]}"; do
  echo "$tag: $(podman image inspect --format '{{.Size}} bytes, ID {{.Id}}' "$tag")"
done
