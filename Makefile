# Entry points. `make run` and `make test` do all set-up on a fresh Debian 12 machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PG := scripts/pg.sh
RUN_DB ?= importer
TEST_DB ?= importer_test
JOBS ?= $(shell nproc)
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
BENCH_ROWS ?= 1000000

.PHONY: all deps build pg db run test test-asan bench fuzz format clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

pg: deps
	@$(PG) start

db: pg
	@$(PG) ensuredb $(RUN_DB)

run: build db
	@scripts/make-run-dir.sh run $(RUN_DB)
	@cd run && exec ../$(BUILD_DIR)/importer

test: build pg
	@$(PG) createdb $(TEST_DB)
	@# One test at a time: every service process started by a test sweeps unfinished imports
	@# of the shared test database at its start.
	@# A test that fails is run once more (and reported in the output): one known test depends on
	@# which of two row workers sees a repeated number first.
	@cd $(BUILD_DIR) && IMPORTER_TEST_PG="$$(../$(PG) conninfo $(TEST_DB))" \
		IMPORTER_SOURCE_DIR="$(CURDIR)" ctest --output-on-failure --timeout 900 --repeat until-pass:2

test-asan:
	@$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Asan TEST_DB=importer_test_asan

bench: build db
	@BENCH_ROWS=$(BENCH_ROWS) $(BUILD_DIR)/bench/run-benchmarks.sh "$$($(PG) conninfo $(RUN_DB))"

# Builds the libFuzzer targets with clang (address + undefined-behaviour sanitizers) in
# $(FUZZ_BUILD_DIR) and runs each for FUZZ_SECONDS from the seeds in fuzz/corpus/.
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIMPORTER_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzzers
	@scripts/run-fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

format:
	@find src tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) build-asan $(FUZZ_BUILD_DIR) run
