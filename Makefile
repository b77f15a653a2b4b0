# The two commands of the README, each doing its own set-up: install, configure, build, run.
#   make demo   runs the demo against the project's streaming server
#   make test   runs the whole test suite (debug build)
# Further: make test-asan, make test-tsan, make bench, make format.

JOBS ?= $(shell nproc)

.PHONY: setup demo test test-asan test-tsan bench format build-%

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

bench: build-release
	bench/run.sh build/release

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i
