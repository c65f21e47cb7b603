# Set-up, build, run and test on a fresh Debian 12 machine.
BUILD ?= build
RUNDIR ?= run
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	@BUILD=$(BUILD) bash scripts/setup.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Serves on localhost:8000 from the working folder ./run
run: build
	@mkdir -p $(RUNDIR)
	@cd $(RUNDIR) && exec ../$(BUILD)/apps/kova/kova localhost 8000

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_BUILD_BENCH=ON -DKOVA_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) build-bench
