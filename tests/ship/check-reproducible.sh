#!/usr/bin/env bash
# Builds the Debian package and the container images twice from the last commit and fails unless
# both builds give the same bytes (.deb files) and the same image IDs. The two builds differ the
# way two builders' machines do: the path of the tree (two clones in folders of different
# depth), the clock (the second runs 397 days ahead, under faketime, in another time zone), the
# umask (022 / 077) and the locale. When packages differ, diffoscope says where; without it, the
# members that differ are listed. The images are built without podman's layer cache.
# Usage: tests/ship/check-reproducible.sh [deb] [image]   (default both). Needs root.
# REPRO_FAULT=time lets build B's own clock into both artefacts (SOURCE_DATE_EPOCH set to its
# now, as a build that ignored the changelog and the commit would), to see this check fail.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(git -C "$here" rev-parse --show-toplevel)
args=("${@:-deb image}")
want=" ${args[*]} "
cd "$root"
tools/deps.sh build deb repro
case "$want" in *" image "*) tools/deps.sh image ;; esac

started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }
work=$(mktemp -d /tmp/check-reproducible.XXXXXX)
run=repro-$$
cleanup() {
  local rc=$?
  if [[ "$want" == *" image "* ]]; then
    podman rmi -f "localhost/pricelist:$run-a" "localhost/pricelist:$run-b" \
      "localhost/pricelist-proxy:$run-a" "localhost/pricelist-proxy:$run-b" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

a=$work/a
b=$work/second/build/path/deeper
mkdir -p "$(dirname "$b")"
git clone -q --no-local "$root" "$a"
# From the first clone, so both hold one commit whatever lands meanwhile.
(umask 077 && git clone -q --no-local "$a" "$b")
commit=$(git -C "$a" rev-parse --short HEAD)

# Build A as things are; build B with every difference. NO_FAKE_STAT leaves files' times alone,
# so make sees the tree's real times beside a clock a year ahead.
build_a() { (cd "$a" && umask 022 && TZ=UTC LC_ALL=C.UTF-8 "$@"); }
build_b() {
  (cd "$b" && umask 077 && TZ=Pacific/Kiritimati LC_ALL=C NO_FAKE_STAT=1 faketime '+397 days' "$@")
}

echo "commit $commit"
echo "build A: $a, umask $(build_a sh -c umask), clock $(build_a date '+%F %T %Z')"
echo "build B: $b, umask $(build_b sh -c umask), clock $(build_b date '+%F %T %Z')"
fault=()
case "${REPRO_FAULT:-}" in
  "") ;;
  time) fault=(env SOURCE_DATE_EPOCH="$(build_b date +%s)")
        echo "note: REPRO_FAULT=time: build B stamps its own time; this check must fail" ;;
  *) echo "check-reproducible: REPRO_FAULT is time or unset" >&2; exit 2 ;;
esac
failed=0
if [[ "$want" == *" deb "* ]]; then
  step "the package, built twice"
  build_a tools/build-deb.sh build/deb >"$work/deb-a.log" 2>&1 ||
    { tail -30 "$work/deb-a.log" >&2; echo "check-reproducible: build A of the package failed" >&2; exit 1; }
  build_b "${fault[@]}" tools/build-deb.sh build/deb >"$work/deb-b.log" 2>&1 ||
    { tail -30 "$work/deb-b.log" >&2; echo "check-reproducible: build B of the package failed" >&2; exit 1; }
  shopt -s nullglob
  debs=("$a"/build/deb/*.deb)
  shopt -u nullglob
  [ ${#debs[@]} -gt 0 ] || { echo "check-reproducible: build A left no .deb" >&2; exit 1; }
  for deb in "${debs[@]}"; do
    name=$(basename "$deb")
    other=$b/build/deb/$name
    if [ -f "$other" ] && cmp -s "$deb" "$other"; then
      echo "same bytes: $name ($(stat -c %s "$deb") bytes, sha256 $(sha256sum "$deb" | cut -c1-16)…)"
      continue
    fi
    failed=1
    echo "DIFFERENT: $name" >&2
    [ -f "$other" ] || { echo "  build B made no $name" >&2; continue; }
    if command -v diffoscope >/dev/null; then
      diffoscope --no-progress --text - "$deb" "$other" | head -n 200 >&2 || true
    else
      for side in a b; do
        d=$work/x-$side
        mkdir -p "$d"
        if [ $side = a ]; then f=$deb; else f=$other; fi
        dpkg-deb -c "$f" >"$d.list"
        dpkg-deb -R "$f" "$d"
        (cd "$d" && find . -type f -exec sha256sum {} + | sort -k2) >"$d.sums"
      done
      diff "$work/x-a.list" "$work/x-b.list" >&2 || true
      diff "$work/x-a.sums" "$work/x-b.sums" >&2 || true
    fi
  done
fi

if [[ "$want" == *" image "* ]]; then
  step "the images, built twice without a cache"
  sde=$(git -C "$a" log -1 --format=%ct)   # the commit both clones hold
  source "$root/tests/ship/podman-conf.sh"
  podman_conf "$work"
  for side in a b; do
    sde_side=$sde
    [ $side = a ] || [ ${#fault[@]} -eq 0 ] || sde_side=$(build_b date +%s)
    build_$side env SOURCE_DATE_EPOCH="$sde_side" JOBS=2 tools/build-image.sh -N \
      -t "localhost/pricelist:$run-$side" -s "localhost/pricelist-proxy:$run-$side" \
      >"$work/image-$side.log" 2>&1 ||
      { tail -30 "$work/image-$side.log" >&2; echo "check-reproducible: image build $side failed" >&2; exit 1; }
  done
  for image in pricelist pricelist-proxy; do
    ia=$(podman image inspect --format '{{.Id}}' "localhost/$image:$run-a")
    ib=$(podman image inspect --format '{{.Id}}' "localhost/$image:$run-b")
    if [ "$ia" = "$ib" ]; then
      echo "same image ID: $image ${ia:0:16}… (created $(podman image inspect --format '{{.Created}}' "localhost/$image:$run-a"))"
    else
      failed=1
      echo "DIFFERENT image IDs: $image $ia / $ib" >&2
      for side in a b; do
        podman image inspect --format '{{json .RootFS.Layers}} {{.Created}}' "localhost/$image:$run-$side" >&2
      done
    fi
  done
fi

step "done"
[ $failed -eq 0 ] || { echo "check-reproducible: FAILED: the two builds differ" >&2; exit 1; }
echo "check-reproducible: both builds alike"
