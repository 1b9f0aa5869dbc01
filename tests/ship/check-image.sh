#!/usr/bin/env bash
# Checks the container images end to end, offline: builds the static binaries and the images (the
# service and the proxy, each for this machine and arm64, joined in a manifest list), checks that
# each list names both platforms, and runs each variant as `podman run --arch` picks it (arm64
# under qemu-user-static's binfmt handler): the service as PID 1 of its container, reached,
# stopped with SIGTERM (podman stop), and failed unless it ends within 2 s with the status of
# death by SIGTERM (143); the proxy as PID 1, its own health endpoint answering, the service's
# reporting it down (it is alone), stopped by its image's stop signal (a soft stop, status 0)
# within 2 s. The service beside its proxy in a pod is tests/ship/check-kube.sh's. Everything it makes
# carries this run's own tag and name, and is removed on exit. Nothing listens outside the
# containers' own network namespaces: the host's port 8000 is never touched.
# Usage: tests/ship/check-image.sh        BUILD_DIR (default build/static) is where the binary builds.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools/deps.sh build image arm64

dir=${BUILD_DIR:-build/static}
run=check-$$
image=localhost/pricelist:$run
proxy=localhost/pricelist-proxy:$run
name=pricelist-$run
native=$(dpkg --print-architecture)
arches=("$native")
[ "$native" = arm64 ] || arches+=(arm64)
tmp=$(mktemp -d /tmp/check-image.XXXXXX)

source tests/ship/podman-conf.sh
podman_conf "$tmp"

cleanup() {
  for arch in "${arches[@]}"; do podman rm -f -t 0 "$name-$arch" >/dev/null 2>&1 || true; done
  # By name, not through the list: podman would take the list's name for its native variant.
  podman manifest rm "$image" >/dev/null 2>&1 || true
  for arch in "${arches[@]}"; do podman rmi "$image-$arch" >/dev/null 2>&1 || true; done
  for arch in "${arches[@]}"; do podman rm -f -t 0 "$name-proxy-$arch" >/dev/null 2>&1 || true; done
  podman manifest rm "$proxy" >/dev/null 2>&1 || true
  for arch in "${arches[@]}"; do podman rmi "$proxy-$arch" >/dev/null 2>&1 || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "check-image: FAIL: $*" >&2; exit 1; }
ms() { date +%s%3N; }
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }
pid_of() { podman inspect --format '{{.State.Pid}}' "$1"; }
exit_of() { podman inspect --format '{{.State.ExitCode}}' "$1"; }

# The two lines of the listing, in either order, and nothing else.
listing() { [ "$(printf '%s\n' "$1" | sort)" = $'shoes: $50.00\nsocks: $5.00' ]; }

# Runs a fetch command until it gives the listing: the service needs a moment to listen.
fetch() {
  local what=$1 out=""
  shift
  for _ in $(seq 50); do
    out=$("$@" 2>/dev/null) && listing "$out" && return 0
    sleep 0.1
  done
  fail "$what: no listing; last answer: ${out:-none}"
}

# Stops with SIGTERM, podman's 10 s grace before SIGKILL left as it is, and fails unless the stop
# takes at most $2 ms: something that ignores SIGTERM shows as the whole grace period.
stop_within() {
  local what=$1 limit=$2 t0 took
  shift 2
  t0=$(ms)
  "$@" >/dev/null
  took=$(($(ms) - t0))
  echo "$what: stopped in $(seconds $took) s"
  [ "$took" -le "$limit" ] || fail "$what took $(seconds $took) s (limit $(seconds $limit) s)"
}

# Another architecture's static binary runs through qemu-user-static's binfmt handler, whose
# flag F opens the emulator when it is registered, so that it serves inside a container's root
# too. Registers it where this machine allows (root, binfmt_misc); it stays registered.
emulated() {  # emulated ARCH: true when binaries of ARCH run here
  local entry=/proc/sys/fs/binfmt_misc/qemu-${1/arm64/aarch64}
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || return 1
  fi
  [ -e "$entry" ] || update-binfmts --enable "qemu-${1/arm64/aarch64}" >/dev/null 2>&1 || true
  [ "$(head -n 1 "$entry" 2>/dev/null)" = enabled ] || echo 1 >"$entry" 2>/dev/null || true
  [ "$(head -n 1 "$entry" 2>/dev/null)" = enabled ] && grep -q '^flags: .*F' "$entry"
}

# The platforms of a manifest list, as os/architecture, sorted, one line.
platforms() {
  podman manifest inspect "$1" | tr -d ' \n' | grep -o '"platform":{[^}]*}' | while read -r p; do
    echo "$(grep -o '"os":"[^"]*"' <<<"$p" | cut -d'"' -f4)/$(grep -o '"architecture":"[^"]*"' \
      <<<"$p" | cut -d'"' -f4)"
  done | sort | xargs
}

echo "== build: static binaries and images (${arches[*]}; $dir)"
a=()
for arch in "${arches[@]}"; do a+=(-a "$arch"); done
tools/build-image.sh -B "$dir" "${a[@]}" -t "$image" -s "$proxy" >/dev/null
for arch in "${arches[@]}"; do
  size=$(podman image inspect --format '{{.Size}}' "$image-$arch")
  shown=$(podman images --format '{{.Repository}}:{{.Tag}} {{.Size}}' |
    awk -v r="$image-$arch" '$1 == r { $1 = ""; print }')
  echo "image size, $arch: $size bytes (podman images:$shown) $image-$arch"
done
want=$(printf 'linux/%s\n' "${arches[@]}" | sort | xargs)
for list in "$image" "$proxy"; do
  listed=$(platforms "$list")
  echo "manifest list $list: $listed"
  [ "$listed" = "$want" ] || fail "the manifest list $list holds $listed, not $want"
done

# The image alone, each variant as podman picks it from the list for --arch.
for arch in "${arches[@]}"; do
  echo "== run: the $arch variant alone, in a network namespace of its own"
  if [ "$arch" != "$native" ] && ! emulated "$arch"; then
    fail "$arch binaries cannot run here: no binfmt handler for qemu-user-static could be registered"
  fi
  c=$name-$arch
  # Podman warns on standard error that the list's platform is not the one asked for.
  podman run -d --arch "$arch" --name "$c" --network=none --read-only --cap-drop=all "$image" \
    >/dev/null 2>"$tmp/run.err" || { cat "$tmp/run.err" >&2; fail "podman run --arch $arch"; }
  [ "$(podman inspect --format '{{.Image}}' "$c")" = \
    "$(podman image inspect --format '{{.Id}}' "$image-$arch")" ] ||
    fail "podman run --arch $arch did not pick $image-$arch from the list"
  pid=$(pid_of "$c")
  [ "$(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status")" = 1 ] || fail "the service is not PID 1"
  [ "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" = 65534 ] || fail "the service runs as root"
  echo "PID 1 of its container, user 65534, running $(readlink "/proc/$pid/exe")"
  fetch "the service from its network namespace" \
    nsenter -t "$pid" -n curl -s -m 1 http://127.0.0.1:8000/
  echo "reached the service on 127.0.0.1:8000"
  stop_within "podman stop" 2000 podman stop -t 10 "$c"
  code=$(exit_of "$c")
  echo "exit code: $code"
  [ "$code" = 143 ] || fail "exit code $code, not 143 (128 + SIGTERM)"
done

# The proxy alone, each variant as podman picks it: no service beside it, so its readiness
# endpoint says so while it answers for itself.
for arch in "${arches[@]}"; do
  echo "== run: the proxy's $arch variant alone, in a network namespace of its own"
  c=$name-proxy-$arch
  podman run -d --arch "$arch" --name "$c" --network=none --read-only --cap-drop=all "$proxy" \
    >/dev/null 2>"$tmp/run.err" || { cat "$tmp/run.err" >&2; fail "podman run --arch $arch $proxy"; }
  [ "$(podman inspect --format '{{.Image}}' "$c")" = \
    "$(podman image inspect --format '{{.Id}}' "$proxy-$arch")" ] ||
    fail "podman run --arch $arch did not pick $proxy-$arch from the list"
  pid=$(pid_of "$c")
  [ "$(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status")" = 1 ] || fail "the proxy is not PID 1"
  [ "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" = 65534 ] || fail "the proxy runs as root"
  got=""
  for _ in $(seq 50); do
    got=$(nsenter -t "$pid" -n curl -s -m 1 http://127.0.0.1:8080/livez) && [ "$got" = alive ] && break
    sleep 0.1
  done
  [ "$got" = alive ] || fail "the proxy's /livez: ${got:-no answer}"
  code=$(nsenter -t "$pid" -n curl -s -m 1 -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/healthz)
  [ "$code" = 503 ] || fail "the proxy's /healthz with no service: $code, not 503"
  echo "PID 1 of its container, user 65534, running $(readlink "/proc/$pid/exe"); /livez alive," \
    "/healthz 503 with no service"
  stop_within "podman stop (the image's stop signal)" 2000 podman stop -t 10 "$c"
  code=$(exit_of "$c")
  echo "exit code: $code"
  [ "$code" = 0 ] || fail "exit code $code, not 0 (a soft stop)"
done

echo "check-image: OK (${arches[*]})"
