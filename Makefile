# A thin layer over the CMake presets. `make run` builds and starts the service;
# `make test` builds and runs every test. Both install what they need first.
JOBS ?= $(shell nproc)

.PHONY: run build test test-debug test-tsan fuzz bench micro install deb check-deb check-systemd \
	check-reproducible clean

# The service alone: no test libraries needed, no test programs built.
build:
	@tools/deps.sh build
	cmake --preset release -DPRICELIST_TESTS=OFF
	cmake --build --preset release -j $(JOBS) --target pricelist

run: build
	./build/release/pricelist

test:
	@tools/deps.sh build test
	cmake --preset release -DPRICELIST_TESTS=ON
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

# The same tests under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
test-debug:
	@tools/deps.sh build test
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

test-tsan:
	@tools/deps.sh build test
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Each fuzz target for a short, bounded while (FUZZ_SECONDS each).
FUZZ_SECONDS ?= 60
fuzz:
	@tools/deps.sh build fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run.sh build/fuzz/fuzz $(FUZZ_SECONDS)

# Micro-benchmarks of the parser and response path.
micro:
	@tools/deps.sh build bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	./build/bench/bench/micro_bench

# The service side by side with nginx, h2o, lighttpd, Node.js and a syscall floor, each alone on
# 127.0.0.1:8000 (see bench/README.md); installs the peers it needs. Options go in BENCH_ARGS,
# e.g. make bench BENCH_ARGS='--scenarios ab --rounds 5'.
bench:
	python3 bench/run.py --jobs $(JOBS) $(BENCH_ARGS)

# The release binary, its manual, unit and docs under $(PREFIX) (staged under $(DESTDIR) if set).
# Tests are off: an install needs neither GoogleTest nor a network namespace.
PREFIX ?= /usr/local
install:
	@tools/deps.sh build
	cmake --preset release -DPRICELIST_TESTS=OFF
	cmake --build --preset release -j $(JOBS) --target pricelist manpage
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

# The Debian package, built offline from a copy of the tree and linted; left in build/deb/.
# ARCH=arm64 cross-builds it for 64-bit ARM, into build/deb-arm64/.
ARCH =
deb:
	@tools/deps.sh build deb $(if $(filter arm64,$(ARCH)),arm64 deb-arm64)
	JOBS=$(JOBS) tools/build-deb.sh $(if $(ARCH),-a $(ARCH)) build/deb$(if $(ARCH),-$(ARCH))

# Installs the package built by `make deb` on this machine, checks its files, unit, manual and
# hardening, and purges it again.
check-deb:
	@tools/deps.sh deb
	tests/ship/check-deb.sh build/deb

# The package built by `make deb` under the real systemd, booted in a throw-away container over
# this machine's root: installed, started, inspected, stopped, restarted, purged.
check-systemd:
	@tools/deps.sh deb ops
	tests/ship/check-systemd.sh build/deb

# Two builds of the package and of the images from the last commit, in other paths, at another
# time, with another umask: the same bytes and the same image IDs.
check-reproducible:
	tests/ship/check-reproducible.sh

# The service's image FROM scratch (static binary) for this machine and arm64 (cross-built), each
# tagged localhost/pricelist:<git describe>-<arch> and :latest-<arch>, joined in the manifest lists
# localhost/pricelist:<git describe> and :latest; and the proxy that runs beside it in a pod
# (haproxy from Debian's packages), the same way under localhost/pricelist-proxy:latest. All built
# offline but for the arm64 proxy's packages, fetched from Debian's archive.
IMAGE_ARCHES = $(sort $(shell dpkg --print-architecture) arm64)
.PHONY: image check-image
image:
	@tools/deps.sh build image arm64
	JOBS=$(JOBS) tools/build-image.sh $(addprefix -a ,$(IMAGE_ARCHES))

# The unit tests cross-built for arm64 and run under qemu-aarch64, the arm64 binary's hardening,
# and the end-to-end tests against the arm64 server under qemu-aarch64.
.PHONY: test-arm64
test-arm64:
	JOBS=$(JOBS) tests/ship/check-arm64.sh

# Builds the images under a tag of its own, runs the service and the proxy (each architecture of
# the lists, arm64 under qemu-user-static), stops them (each stop within 2 s), and removes all it
# made.
check-image:
	JOBS=$(JOBS) tests/ship/check-image.sh

# deploy/kubernetes/ offline: validated against the API's schemas and types (with broken copies
# that must be refused), the Deployment played by podman (one pod a replica) and checked from the
# host, the proxy measured against direct, the stop order under wrk, and nothing left behind.
.PHONY: check-kube
check-kube:
	JOBS=$(JOBS) tests/ship/check-kube.sh

# The binary that `make build` or `make test` left in build/release (or HBIN), as Debian's
# hardening-check sees it (see tests/ship/check-hardening.sh for what must be there).
.PHONY: check-hardening check-unit check-sandbox
HBIN ?= build/release/pricelist
check-hardening:
	@tools/deps.sh deb
	tests/ship/check-hardening.sh $(HBIN)

# The systemd unit's verify and offline security score (for the binary in build/release), and
# every system call the program makes in the end-to-end tests against the unit's filter.
check-unit:
	tests/ship/check-unit.sh build/release/pricelist

check-sandbox:
	tests/ship/check-sandbox.sh

clean:
	rm -rf build
