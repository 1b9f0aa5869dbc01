#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when it is missing.
# Usage: tools/deps.sh [build|test|fuzz|bench|deb|ops|image|kube|repro|arm64|deb-arm64]...
#        (default: build test)
set -euo pipefail

want=("${@:-build test}")
declare -A pkgs=()
foreign=""
need() { pkgs["$1"]=1; }

for what in ${want[*]}; do
  case "$what" in
    build) need cmake; need g++; need make ;;
    test) need libgtest-dev; need curl; need util-linux; need strace ;;
    fuzz) need clang; need libclang-rt-14-dev ;;
    bench) need libbenchmark-dev; need wrk; need nginx-light; need h2o; need lighttpd
           need nodejs; need python3; need valgrind; need gcc; need util-linux
           need python3-matplotlib ;;
    deb) need debhelper; need devscripts; need lintian; need dpkg-dev; need fakeroot; need man-db
         need curl; need iproute2; need util-linux; need systemd ;;
    ops) need systemd; need man-db; need strace; need util-linux; need iproute2; need python3
         need systemd-container; need curl ;;
    image) need podman; need runc; need catatonit; need haproxy
           need curl; need util-linux ;;
    # The Kubernetes manifests checked offline and played by podman on a bridge of its own
    # (CNI's plugins, iptables), loaded with wrk; the validator comes from the npm registry.
    # Node.js may come from elsewhere with its own npm, which Debian's npm would conflict with.
    kube) need podman; need runc; need catatonit; need haproxy; need containernetworking-plugins
          need iptables; need wrk; need curl; need util-linux; need nodejs
          command -v npm >/dev/null || need npm ;;
    # Two builds of the package and the image compared: another time, and why they differ.
    repro) need faketime; need diffoscope-minimal ;;
    # Cross builds for 64-bit ARM and their tests under emulation: Debian's cross compiler and
    # C library, GoogleTest's source (built with the cross compiler), qemu's user-mode emulators
    # (qemu-aarch64 for the tests, the static one with binfmt handlers for containers).
    arm64) need g++-aarch64-linux-gnu; need libc6-dev-arm64-cross; need crossbuild-essential-arm64
           need libgtest-dev; need qemu-user; need qemu-user-static; need binfmt-support ;;
    # The package cross-built for arm64: dpkg-shlibdeps reads its dependencies off the arm64
    # run-time libraries as Debian installs them (multiarch, so the architecture is added).
    deb-arm64) foreign=arm64; need libc6:arm64; need libstdc++6:arm64; need libgcc-s1:arm64 ;;
    *) echo "deps.sh: unknown group $what" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${!pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
  echo "Adding the architecture $foreign to dpkg" >&2
  $sudo dpkg --add-architecture "$foreign"
fi
$sudo apt-get update -qq
# Others may be running apt on this machine: wait up to five minutes for their lock.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -o DPkg::Lock::Timeout=300 -y -qq \
  --no-install-recommends "${missing[@]}" >&2
