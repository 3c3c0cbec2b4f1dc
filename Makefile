# Set-up and everyday targets. `make test` and `make demo` work on a fresh Debian machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo demo-serve clean install uninstall package

all: build

deps:
	bash scripts/install-deps.sh

# BUILD_TYPE=Release (say) sets the build type of a new build directory; without it an existing
# one keeps its own, a new one is RelWithDebInfo. Release builds take Debian's hardening flags.
BUILD_TYPE ?=

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DVEQLPKG_WERROR=ON $(if $(BUILD_TYPE),-DCMAKE_BUILD_TYPE=$(BUILD_TYPE))

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Builds only what the demo runs: the tool and the sample-repository generator.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target veqlpkg make_sample_repo
	bash scripts/demo.sh $(BUILD_DIR)

# Serves the demo's sample repository again, in the foreground, until Ctrl-C (run `make demo`
# first: it makes the tree, the catalog and the certificates).
demo-serve:
	bash scripts/demo-serve.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

# Installation: the program (stripped), its manual page and its bash completion under PREFIX
# (staged under DESTDIR when given); directories made are 0755 whatever the umask. `make
# uninstall` with the same PREFIX and DESTDIR removes exactly those files; under a DESTDIR also
# the directories they leave empty.
PREFIX ?= /usr/local
INSTALL_TARGETS = veqlpkg veqlpkg_man

install: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(INSTALL_TARGETS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --strip

uninstall:
	test -f $(BUILD_DIR)/veqlpkg_uninstall.cmake || cmake -S . -B $(BUILD_DIR) -G Ninja
	DESTDIR="$(DESTDIR)" cmake -DPREFIX="$(PREFIX)" -P $(BUILD_DIR)/veqlpkg_uninstall.cmake

# The Debian package, $(BUILD_DIR)/veqlpkg_<version>_<arch>.deb, installing under /usr; it also
# holds the copyright file, the changelog and lintian's overrides.
package: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(INSTALL_TARGETS) veqlpkg_package_docs
	cd $(BUILD_DIR) && cpack -G DEB

# Sanitized test suite and fuzzing, each in a build directory of its own. The sanitized suite
# leaves out the packaging tests (manual page, completion, installation, the .deb) and the demo
# script's tests: they check what ships and how the demo sets itself up, which `make test`
# covers, not the program's memory. The fuzz targets need
# clang (libFuzzer); `make fuzz FUZZ_SECONDS=N` runs each target for N seconds, one per
# processor at a time, and fails on any finding.
ASAN_BUILD_DIR ?= build-asan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: test-asan fuzz

# clang builds the sanitized code in half the time GCC takes; ASAN_CXX=g++ for the other one.
ASAN_CXX ?= clang++

test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(ASAN_CXX) -DVEQLPKG_WERROR=ON \
		-DVEQLPKG_SANITIZE=ON
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -LE 'packaging|demo'

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVEQLPKG_WERROR=ON -DVEQLPKG_FUZZ=ON \
		-DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_targets
	bash scripts/run-fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)
