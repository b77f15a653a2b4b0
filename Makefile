# The two commands of the README, each doing its own set-up: install, configure, build, run.
#   make demo   runs the demo against the project's streaming server
#   make test   runs the whole test suite (debug build)
# Further: make test-asan, make test-tsan, make fuzz, make bench, make format.

JOBS ?= $(shell nproc)
# Seconds each fuzz target runs.
FUZZ_SECONDS ?= 60

.PHONY: setup demo test test-asan test-tsan fuzz bench format build-%

setup:
	@tools/setup.sh

build-%: setup
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)

demo: build-debug
	./build/debug/tools/demo/torvin-demo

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

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i
