# The README's two commands: `make run` and `make test`.
.PHONY: all deps test-deps build test test-tsan run bench clean

JOBS ?= $(shell nproc)

all: build

# What building and running need; the tests' and benchmarks' packages
# (GoogleTest, Google Benchmark, the peer programs) only come with test-deps.
deps:
	@bash scripts/deps.sh

test-deps:
	@bash scripts/deps.sh test

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: test-deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

test-tsan: test-deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -L unit

# Only what it runs: the engine and the control-channel driver.
run: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target core corectl
	@bash scripts/run.sh

bench: test-deps build
	@bash bench/run.sh

clean:
	rm -rf build
