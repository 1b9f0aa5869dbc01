#!/usr/bin/env bash
# Builds the static binary, then, offline, the two images in dist/: the service FROM scratch
# (dist/Containerfile) and the proxy that runs beside it in a pod (dist/proxy.Containerfile:
# Debian's haproxy as installed here, with the libraries it links, FROM scratch too). The service
# and the proxy can be built for several architectures (FROM scratch needs no emulation to build)
# and each joined in a manifest list. The proxy of this machine's architecture holds this
# machine's installed files, the arm64 one the same packages' arm64 builds fetched from Debian's
# archive by an apt of its own (the machine's apt and dpkg are left alone). dist/proxy/packages-ARCH
# records the versions last built and tried; each image carries the list of what it holds. A
# build from other versions (Debian published a fix, or the machine was upgraded) says so and goes
# on; -S makes it fail instead, -P records the versions at hand.
# Reproducible: every time stamp in the images (files, layers, history) is SOURCE_DATE_EPOCH,
# by default the time of the last commit, and the files' modes do not depend on the umask, so
# two builds of one commit give one image ID (tests/ship/check-reproducible.sh checks it).
# Usage: tools/build-image.sh [-N] [-P] [-S] [-a arch]... [-B build-dir] [-t name:tag]... [-s name:tag]...
#   -N  build without podman's layer cache
#   -P  record the versions of the proxy's packages at hand (installed here; for arm64, the
#       archive's) in dist/proxy/packages-ARCH first
#   -S  strict: build the proxy only from the versions dist/proxy/packages-ARCH records
#   -a  an architecture to build the images for: this machine's (the default), or arm64 (the
#       service cross-built, preset arm64-static). With more than one, the image of each is
#       tagged TAG-ARCH, and TAG names a manifest list of them all: podman run picks the
#       machine's variant from it, or the one that --arch or --platform asks for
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
strict=no
cache=()
arches=()
cross_dir=build/arm64-static
while getopts "NPSa:B:t:s:" opt; do
  case "$opt" in
    N) cache=(--no-cache) ;;
    P) record=yes ;;
    S) strict=yes ;;
    a) arches+=("$OPTARG") ;;
    B) dir=$OPTARG cross_dir=$OPTARG-arm64 ;;
    t) tags+=("$OPTARG") ;;
    s) proxy_tags+=("$OPTARG") ;;
    *) echo "usage: $0 [-N] [-P] [-S] [-a arch]... [-B build-dir] [-t name:tag]... [-s name:tag]..." >&2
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

# The files of a proxy's image, as "SOURCE PATH" lines: haproxy, every library it needs and they
# need (found as the loader finds them, in the multiarch folder first), and the loader haproxy
# names. ROOT is where the files are: / for this machine's, or the arm64 packages unpacked.
elf_files() {  # elf_files ROOT MULTIARCH
  local r=${1%/} m=$2 queue=(/usr/sbin/haproxy) seen=" " f lib found dir
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    echo "$r$f $f"
    for lib in $(readelf -dW "$r$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [[ "$seen" == *" $lib "* ]] && continue
      seen+="$lib "
      found=""
      for dir in "/lib/$m" "/usr/lib/$m" /lib /usr/lib; do
        [ -e "$r$dir/$lib" ] && { found=$dir/$lib; break; }
      done
      [ -n "$found" ] || { echo "build-image: $lib, which $f needs, is not in $1" >&2; return 1; }
      queue+=("$found")
    done
  done
  # The kernel opens the loader by the path haproxy names, whatever the libraries call it.
  f=$(readelf -lW "$r/usr/sbin/haproxy" | sed -n 's/.*interpreter: \(.*\)]/\1/p')
  echo "$r$f $f"
}
multiarch() { case "$1" in amd64) echo x86_64-linux-gnu ;; arm64) echo aarch64-linux-gnu ;; esac; }
proxy_files() { elf_files / "$(multiarch "$native")" | cut -d' ' -f2 | sort -u; }
# The Debian package that installed a file, under the path it was installed by (/lib or /usr/lib).
package_of() {
  local f
  for f in "$1" "/usr$1" "$(realpath "$1")"; do
    dpkg -S "$f" 2>/dev/null | head -n 1 | cut -d: -f1 && return 0
  done
  echo "build-image: no package owns $1" >&2
  return 1
}
# "package version", one a line, sorted: what this machine's proxy is made of.
proxy_packages() {
  local f
  proxy_files | while read -r f; do package_of "$f"; done | sort -u | while read -r p; do
    # Named with the architecture: with a foreign one installed too, dpkg-query prints both.
    echo "$p $(dpkg-query -W -f='${Version}' "$p:$native")"
  done
}
if [ "$record" = yes ]; then
  proxy_packages >"dist/proxy/packages-$native"
  echo "build-image: recorded the proxy's packages in dist/proxy/packages-$native" >&2
fi
# unrecorded FILE WHAT: tells what differs from the record; fails only under -S.
unrecorded() {
  echo "build-image: the proxy's packages $2 are not the ones $1 records (-P records these)" >&2
  [ "$strict" = no ] || exit 1
}
native_packages=$(proxy_packages)
diff -u "dist/proxy/packages-$native" - <<<"$native_packages" >&2 ||
  unrecorded "dist/proxy/packages-$native" "installed here"

# An apt of arm64 alone, with its lists under the build folder: it reads and fetches from the
# machine's sources without touching the machine's own lists, cache or dpkg.
arm64_apt() {  # arm64_apt DIR apt-get|apt-cache ARGS...
  local a tool=$2
  a=$(realpath -m "$1")   # apt reads a relative folder from its own
  shift 2
  mkdir -p "$a/lists/partial"
  "$tool" -q -o APT::Architecture=arm64 -o APT::Architectures::=arm64 \
    -o Dir::State::Lists="$a/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}
# Unpacks the arm64 builds of the listed packages into DIR/root and prints the image's files as
# elf_files does.
arm64_proxy_files() {  # arm64_proxy_files DIR
  local d=$1 r=$1/root p v f
  rm -rf "$d/debs" "$r"
  mkdir -p "$d/debs" "$r"
  arm64_apt "$d/apt" apt-get update >/dev/null
  if [ "$record" = yes ]; then
    cut -d' ' -f1 "dist/proxy/packages-$native" | while read -r p; do
      v=$(arm64_apt "$d/apt" apt-cache policy "$p" | awk '/Candidate:/ { print $2 }')
      [ -n "$v" ] && [ "$v" != "(none)" ] || { echo "build-image: no $p for arm64" >&2; exit 1; }
      echo "$p $v"
    done >dist/proxy/packages-arm64
    echo "build-image: recorded the proxy's packages in dist/proxy/packages-arm64" >&2
  fi
  local want
  want=$(awk '{ print $1 ":arm64=" $2 }' dist/proxy/packages-arm64)
  # The archive keeps only a package's newest version: one it no longer has is fetched as that.
  # shellcheck disable=SC2086
  if ! (cd "$d/debs" && arm64_apt ../apt apt-get download $want >/dev/null 2>&1); then
    unrecorded dist/proxy/packages-arm64 "in the archive"
    rm -f "$d"/debs/*.deb
    # shellcheck disable=SC2046
    (cd "$d/debs" && arm64_apt ../apt apt-get download \
      $(cut -d' ' -f1 dist/proxy/packages-arm64 | sed 's/$/:arm64/') >/dev/null)
  fi
  for f in "$d"/debs/*.deb; do
    dpkg-deb -x "$f" "$r"
    dpkg-deb --show --showformat='${Package} ${Version}\n' "$f"
  done | sort >"$d/packages"
  diff -u dist/proxy/packages-arm64 "$d/packages" >&2 ||
    unrecorded dist/proxy/packages-arm64 "fetched"
  elf_files "$r" aarch64-linux-gnu
}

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

# manifest_lists TAG...: for more than one architecture, each TAG becomes a manifest list of the
# images built as TAG-ARCH.
manifest_lists() {
  [ ${#arches[@]} -gt 1 ] || return 0
  local tag arch
  for tag in "$@"; do
    free "$tag"
    if podman image exists "$tag"; then podman untag "$tag" "$tag"; fi
    podman manifest create "$tag" >/dev/null
    for arch in "${arches[@]}"; do
      podman manifest add "$tag" "containers-storage:$tag-$arch" >/dev/null
    done
  done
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

manifest_lists "${tags[@]}"

# The proxy, for each architecture: each file at the path the loader looks for it, a copy of what
# a link points to; tagged as the service is (TAG-ARCH and a manifest list under TAG when more
# than one).
for arch in "${arches[@]}"; do
  pctx="$dir/proxy-context-$arch"
  rm -rf "$pctx"
  mkdir -p "$pctx/rootfs/etc/haproxy" "$pctx/rootfs/usr/share/pricelist-proxy"
  if [ "$arch" = "$native" ]; then
    elf_files / "$(multiarch "$native")" >"$pctx/files"
    echo "$native_packages" >"$pctx/rootfs/usr/share/pricelist-proxy/packages"
  else
    arm64_proxy_files "$dir/proxy-$arch" >"$pctx/files"
    cp "$dir/proxy-$arch/packages" "$pctx/rootfs/usr/share/pricelist-proxy/packages"
  fi
  while read -r from to; do
    mkdir -p "$pctx/rootfs$(dirname "$to")"
    cp -L "$from" "$pctx/rootfs$to"
  done <"$pctx/files"
  cp dist/proxy/haproxy.cfg "$pctx/rootfs/etc/haproxy/haproxy.cfg"
  find "$pctx/rootfs" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
  while read -r _ to; do chmod 0755 "$pctx/rootfs$to"; done <"$pctx/files"
  t=()
  for tag in "${proxy_tags[@]}"; do
    [ ${#arches[@]} -eq 1 ] || tag=$tag-$arch
    free "$tag"
    t+=(-t "$tag")
  done
  layers=()
  [ "$arch" = "$native" ] || layers=(--layers=false)
  "${build[@]}" "${layers[@]}" --arch "$arch" -f dist/proxy.Containerfile "${t[@]}" "$pctx" \
    >/dev/null
done
manifest_lists "${proxy_tags[@]}"

shown=()
for tag in "${tags[@]}" "${proxy_tags[@]}"; do
  if [ ${#arches[@]} -eq 1 ]; then
    shown+=("$tag")
  else
    for arch in "${arches[@]}"; do shown+=("$tag-$arch"); done
    listed=$(podman manifest inspect "$tag" | grep -o '"architecture": *"[^"]*"' | cut -d'"' -f4)
    echo "$tag: manifest list of" $listed
  fi
done
for tag in "${shown[@]}"; do
  echo "$tag: $(podman image inspect --format '{{.Os}}/{{.Architecture}}, {{.Size}} bytes, ID {{.Id}}' "$tag")"
done
