# The two commands of the README, each doing its own set-up: install, configure, build, run.
#   make demo   runs the demo against the project's streaming server
#   make test   runs the whole test suite (debug build)
# `make help` lists every target and variable.

JOBS ?= $(shell nproc)
# Seconds each fuzz target runs.
FUZZ_SECONDS ?= 60
# Where `make install` puts the module.
PREFIX ?= /usr/local

.PHONY: help setup demo server test test-asan test-tsan fuzz bench format install uninstall build-%

help:
	@echo 'Targets (each installs the Debian packages it needs, configures and builds first):'
	@echo '  make demo        the test server and the sample host exchanging everything over both links'
	@echo '  make server      build the test server program: build/debug/tools/server/torvin-test-server --help'
	@echo '  make test        the whole test suite (debug build, build/debug)'
	@echo '  make test-asan   the suite under AddressSanitizer and UndefinedBehaviorSanitizer'
	@echo '  make test-tsan   the suite under ThreadSanitizer'
	@echo '  make fuzz        each libFuzzer target of fuzz/ for FUZZ_SECONDS seconds'
	@echo '  make bench       the benchmarks (release build, about 5 minutes)'
	@echo '  make install     the module alone (release, no tools or tests) into PREFIX'
	@echo '  make uninstall   remove what the last `make install` installed'
	@echo '  make format      clang-format every C++ source'
	@echo '  make help        this list'
	@echo 'Variables:'
	@echo '  JOBS=$(JOBS)          parallel build jobs (default: the number of processors)'
	@echo '  FUZZ_SECONDS=$(FUZZ_SECONDS)   seconds each fuzz target runs'
	@echo '  PREFIX=$(PREFIX)  install prefix (use sudo for a system prefix)'

setup:
	@tools/setup.sh

build-%: setup
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)

demo: build-debug
	./build/debug/tools/demo/torvin-demo

server: build-debug

test: build-debug
	ctest --preset debug

test-asan: build-asan
	ctest --preset asan

test-tsan: build-tsan
	ctest --preset tsan

fuzz: build-fuzz
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

bench: build-release
	bench/run.sh build/release

install: build-library
	cmake --install build/library --prefix $(PREFIX)

# cmake --install lists every file it wrote in the build tree's install_manifest.txt.
uninstall:
	@test -f build/library/install_manifest.txt || { echo 'nothing installed from build/library'; exit 1; }
	xargs -r rm -f -- < build/library/install_manifest.txt
	rm -f build/library/install_manifest.txt

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i
