# `make run` and `make test` do every step on a fresh Debian 12 machine.
.PHONY: setup run build test bench load fuzz fuzz-campaign format clean

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tavix_server

run: build
	./$(RELEASE_DIR)/src/tavix_server

test: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVIX_SANITIZE=ON -DTAVIX_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

bench: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tavix_bench
	./$(RELEASE_DIR)/bench/tavix_bench $(BENCH_ARGS)

# The load program against the release binary: every phase capped in time, about 10 minutes.
LOAD := ./$(RELEASE_DIR)/bench/tavix_load
load: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tavix_server tavix_load
	$(LOAD) events --rooms 16 --actors 16 --rate 30 --step 16 --max-rooms 1024 --seconds 5
	$(LOAD) idle --first 1000 --clients 10000 --seconds 10
	$(LOAD) idle --first 1000 --clients 20000 --seconds 20

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVIX_FUZZ=ON -DTAVIX_BUILD_TESTS=OFF -DTAVIX_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# A campaign over every fuzz target (or FUZZ_TARGETS), merging new edges into fuzz/corpus/.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 4
fuzz-campaign: fuzz
	scripts/fuzz_campaign.sh -t $(FUZZ_SECONDS) -j $(FUZZ_JOBS) $(FUZZ_TARGETS)

format:
	find Tavix src include tests bench fuzz -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
