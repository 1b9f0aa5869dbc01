#!/usr/bin/env bash
# Builds the static binary, then, offline, the two images in dist/: the service FROM scratch
# (dist/Containerfile) and the proxy that runs beside it in a pod (dist/proxy.Containerfile:
# Debian's haproxy as installed here, with the libraries it links, FROM scratch too). The service
# can be built for several architectures (FROM scratch needs no emulation to build) and joined in
# a manifest list; the proxy is for this machine only, and only from the package versions listed
# in dist/proxy/packages (-P writes this machine's versions there instead).
# Reproducible: every time stamp in the images (files, layers, history) is SOURCE_DATE_EPOCH,
# by default the time of the last commit, and the files' modes do not depend on the umask, so
# two builds of one commit give one image ID (tests/ship/check-reproducible.sh checks it).
# Usage: tools/build-image.sh [-N] [-P] [-a arch]... [-B build-dir] [-t name:tag]... [-s name:tag]...
#   -N  build without podman's layer cache
#   -P  record this machine's versions of the proxy's packages in dist/proxy/packages first
#   -a  an architecture to build the service for: this machine's (the default), or arm64
#       cross-built (preset arm64-static). With more than one, the image of each is tagged
#       TAG-ARCH, and TAG names a manifest list of them all: podman run picks the machine's
#       variant from it, or the one that --arch or --platform asks for
#   -B  where the static preset builds (default build/static); the contexts go inside it. A cross
#       build goes to build/arm64-static, or to DIR-arm64 when -B is given
#   -t  a tag for the service image (default localhost/pricelist:<git describe> and :latest)
#   -s  a tag for the proxy image (default localhost/pricelist-proxy:latest)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/static
tags=()
proxy_tags=()
record=no
cache=()
arches=()
cross_dir=build/arm64-static
while getopts "NPa:B:t:s:" opt; do
  case "$opt" in
    N) cache=(--no-cache) ;;
    P) record=yes ;;
    a) arches+=("$OPTARG") ;;
    B) dir=$OPTARG cross_dir=$OPTARG-arm64 ;;
    t) tags+=("$OPTARG") ;;
    s) proxy_tags+=("$OPTARG") ;;
    *) echo "usage: $0 [-N] [-P] [-a arch]... [-B build-dir] [-t name:tag]... [-s name:tag]..." >&2
       exit 2 ;;
  esac
done
if [ ${#tags[@]} -eq 0 ]; then
  version=$(git describe --tags --always --dirty 2>/dev/null || echo dev)
  tags=("localhost/pricelist:$version" "localhost/pricelist:latest")
fi
[ ${#proxy_tags[@]} -gt 0 ] || proxy_tags=("localhost/pricelist-proxy:latest")
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
native=$(dpkg --print-architecture)
[ ${#arches[@]} -gt 0 ] || arches=("$native")
for arch in "${arches[@]}"; do
  [ "$arch" = "$native" ] || [ "$arch" = arm64 ] ||
    { echo "build-image: can build for $native (this machine) and arm64, not $arch" >&2; exit 2; }
done

# A dynamic binary would start nowhere in an image that has no loader.
static() { ! readelf -lW "$1" | grep -q INTERP; }
haproxy=/usr/sbin/haproxy
[ -x "$haproxy" ] || { echo "needs haproxy (package haproxy)" >&2; exit 1; }

# The files of the proxy's image: haproxy, every library it loads (as the loader resolves them
# here) and the loader itself, one a line.
proxy_files() {
  echo "$haproxy"
  ldd "$haproxy" | grep -o '/[^ ]*' | sort -u
}
# The Debian package that installed a file, under the path it was installed by (/lib or /usr/lib).
package_of() {
  local f
  for f in "$1" "/usr$1" "$(realpath "$1")"; do
    dpkg -S "$f" 2>/dev/null | head -n 1 | cut -d: -f1 && return 0
  done
  echo "build-image: no package owns $1" >&2
  return 1
}
# "package version", one a line, sorted: what the proxy's image is made of.
proxy_packages() {
  local f
  proxy_files | while read -r f; do package_of "$f"; done | sort -u | while read -r p; do
    echo "$p $(dpkg-query -W -f='${Version}' "$p")"
  done
}
if [ "$record" = yes ]; then
  proxy_packages >dist/proxy/packages
  echo "build-image: recorded the proxy's packages in dist/proxy/packages" >&2
fi
if ! diff -u dist/proxy/packages <(proxy_packages) >&2; then
  echo "build-image: the proxy's packages here are not the ones dist/proxy/packages lists (-P" \
    "records these)" >&2
  exit 1
fi

# COPY keeps the modes the files have here, which a clone's umask decides.
modes() {  # modes CONTEXT EXECUTABLE
  find "$1" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
  chmod 0755 "$1/$2"
}
build=(podman build --pull=never --network=none --timestamp "$SOURCE_DATE_EPOCH" "${cache[@]}" -q)

# A name that a manifest list holds must be let go before an image or a new list can take it.
free() {
  if podman manifest exists "$1" 2>/dev/null; then podman manifest rm "$1" >/dev/null; fi
}

for arch in "${arches[@]}"; do
  if [ "$arch" = "$native" ]; then
    preset=static bdir=$dir strip=strip
  else
    preset=arm64-static bdir=$cross_dir strip=aarch64-linux-gnu-strip
  fi
  # Only the binary: the manual and the tests are no part of the image.
  cmake --preset "$preset" -B "$bdir" >/dev/null
  cmake --build "$bdir" --target pricelist -j "${JOBS:-$(nproc)}"
  static "$bdir/pricelist" || { echo "$bdir/pricelist is not static" >&2; exit 1; }

  # Each context holds exactly what its Containerfile copies, so nothing else leaks into a layer.
  ctx="$bdir/image-context"
  rm -rf "$ctx"
  mkdir -p "$ctx"
  cp -R dist/rootfs "$ctx/rootfs"
  # Symbols are for debugging the binary in the build tree, not for shipping.
  "$strip" --strip-all -o "$ctx/pricelist" "$bdir/pricelist"
  modes "$ctx" pricelist

  t=()
  for tag in "${tags[@]}"; do
    [ ${#arches[@]} -eq 1 ] || tag=$tag-$arch
    free "$tag"
    t+=(-t "$tag")
  done
  # Podman 4.3's layer cache does not tell architectures apart: a cached step of one would give
  # the other its label. A cross build neither looks up nor leaves cached steps.
  layers=()
  [ "$arch" = "$native" ] || layers=(--layers=false)
  "${build[@]}" "${layers[@]}" --arch "$arch" -f dist/Containerfile "${t[@]}" "$ctx" >/dev/null
  for tag in "${t[@]}"; do
    [ "$tag" = -t ] && continue
    got=$(podman image inspect --format '{{.Architecture}}' "$tag")
    [ "$got" = "$arch" ] || { echo "build-image: $tag is labelled $got, not $arch" >&2; exit 1; }
  done
done

if [ ${#arches[@]} -gt 1 ]; then
  for tag in "${tags[@]}"; do
    free "$tag"
    if podman image exists "$tag"; then podman untag "$tag" "$tag"; fi
    podman manifest create "$tag" >/dev/null
    for arch in "${arches[@]}"; do
      podman manifest add "$tag" "containers-storage:$tag-$arch" >/dev/null
    done
  done
fi

# The proxy: each file at the path the loader looks for it, a copy of what the link points to.
pctx="$dir/proxy-context"
rm -rf "$pctx"
mkdir -p "$pctx/rootfs/etc/haproxy" "$pctx/rootfs/usr/share/pricelist-proxy"
proxy_files | while read -r f; do
  mkdir -p "$pctx/rootfs$(dirname "$f")"
  cp -L "$f" "$pctx/rootfs$f"
done
cp dist/proxy/haproxy.cfg "$pctx/rootfs/etc/haproxy/haproxy.cfg"
cp dist/proxy/packages "$pctx/rootfs/usr/share/pricelist-proxy/packages"
find "$pctx" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
proxy_files | while read -r f; do chmod 0755 "$pctx/rootfs$f"; done
t=()
for tag in "${proxy_tags[@]}"; do t+=(-t "$tag"); done
"${build[@]}" -f dist/proxy.Containerfile "${t[@]}" "$pctx" >/dev/null

shown=()
for tag in "${tags[@]}"; do
  if [ ${#arches[@]} -eq 1 ]; then
    shown+=("$tag")
  else
    for arch in "${arches[@]}"; do shown+=("$tag-$arch"); done
    listed=$(podman manifest inspect "$tag" | grep -o '"architecture": *"[^"]*"' | cut -d'"' -f4)
    echo "$tag: manifest list of" $listed
  fi
done
for tag in "${shown[@]}" "${proxy_tags[@]}"; do
  echo "$tag: $(podman image inspect --format '{{.Os}}/{{.Architecture}}, {{.Size}} bytes, ID {{.Id}}' "$tag")"
done
