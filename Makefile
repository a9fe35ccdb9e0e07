# The README's two commands: `make run` and `make test`.
.PHONY: all deps build test test-tsan run bench clean

JOBS ?= $(shell nproc)

all: build

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -L unit

# Only what it runs: the engine and the control-channel driver.
run: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target core corectl
	@bash scripts/run.sh

bench: build
	@bash bench/run.sh

clean:
	rm -rf build
