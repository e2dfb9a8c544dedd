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
# The benchmarks' scratch database: made anew for every benchmark and dropped after the run.
BENCH_DB ?= importer_bench
# WERROR=ON makes compiler warnings errors (CI builds so; .ci/run sets it).
WERROR ?= OFF
# Test programs run in parallel, each in its own copy of the test database; a program's own tests
# run one at a time.
TEST_JOBS ?= 4

.PHONY: all deps build deb test-deb pg db run test test-asan test-tsan soak bench fuzz format format-check tidy clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DIMPORTER_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The Debian package $(BUILD_DIR)/package/importer_<version>_amd64.deb (packaging/): only the
# service binary is built for it.
deb: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DIMPORTER_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target importer
	@rm -f $(BUILD_DIR)/package/importer_*.deb
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null
	@ls $(BUILD_DIR)/package/importer_*.deb

# The package installed, run, upgraded, removed and purged in a clean Debian 12 root
# (debootstrap, cached in $(DEB_ROOT_CACHE); DEB_ROOT_FRESH=1 makes it anew) against the
# test PostgreSQL, in a database of its own.
DEB_ROOT_CACHE ?= /var/tmp/importer-deb-root
test-deb: deb pg
	@DEB_ROOT_CACHE=$(DEB_ROOT_CACHE) scripts/test-deb.sh $(BUILD_DIR)/package $(TEST_DB)_deb

pg: deps
	@$(PG) start

db: pg
	@$(PG) ensuredb $(RUN_DB)

run: build db
	@scripts/make-run-dir.sh run $(RUN_DB)
	@cd run && exec ../$(BUILD_DIR)/importer

test: build pg
	@# $(TEST_DB) is the template: ctest copies it into $(TEST_DB)_<program> for every program.
	@$(PG) createdb $(TEST_DB)
	@cd $(BUILD_DIR) && IMPORTER_TEST_PG="$$(../$(PG) conninfo $(TEST_DB))" \
		IMPORTER_SOURCE_DIR="$(CURDIR)" ctest --output-on-failure --timeout 900 -j $(TEST_JOBS)

test-asan:
	@$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Asan TEST_DB=importer_test_asan

# ThreadSanitizer: every test, and the service processes the tests start, built with
# -fsanitize=thread; a reported race fails the test that ran into it.
test-tsan:
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
		$(MAKE) test BUILD_DIR=build-tsan BUILD_TYPE=Tsan TEST_DB=importer_test_tsan

# The soak: two instances on one database (a private PostgreSQL server of its own), a stream of
# imports and faults at random moments; every invariant checked at the end. The seed is printed
# first; SOAK_SEED=<seed> replays a run. CI runs a small one with the tests.
SOAK_SEED ?= 0
SOAK_IMPORTS ?= 40
SOAK_MAX_ROWS ?= 200000
soak: build
	@cd $(BUILD_DIR) && SOAK_SEED=$(SOAK_SEED) SOAK_IMPORTS=$(SOAK_IMPORTS) \
		SOAK_MAX_ROWS=$(SOAK_MAX_ROWS) IMPORTER_SOURCE_DIR="$(CURDIR)" \
		nice -n 5 tests/test_soak --gtest_filter='Soak.*'

bench: build pg
	@BENCH_ROWS=$(BENCH_ROWS) $(BUILD_DIR)/bench/run-benchmarks.sh "$(CURDIR)/$(PG)" $(BENCH_DB)

# Builds the libFuzzer targets with clang (address + undefined-behaviour sanitizers) in
# $(FUZZ_BUILD_DIR), runs each of FUZZ_TARGETS (default: all) for FUZZ_SECONDS from the corpus in
# fuzz/corpus/, FUZZ_JOBS at a time, and merges what each run found into fuzz/corpus/<target>/
# (libFuzzer -merge=1: only inputs that add coverage); commit the grown corpus.
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIMPORTER_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzzers
	@FUZZ_JOBS=$(FUZZ_JOBS) scripts/run-fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

FORMAT_FILES = find src tests bench fuzz \( -name '*.h' -o -name '*.cpp' \) -print0

format:
	@$(FORMAT_FILES) | xargs -0 clang-format -i

# Fails when a file differs from the project's clang-format style (run by CI before the tests).
format-check: deps
	@$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror

# The checks in .clang-tidy over every source file of src/ (needs a configured $(BUILD_DIR)).
tidy: build
	@find src -name '*.cpp' -print0 | xargs -0 -n 4 -P $(JOBS) clang-tidy -p $(BUILD_DIR) --quiet

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan $(FUZZ_BUILD_DIR) run
