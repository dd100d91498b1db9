BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all setup setup-run configure configure-run build build-run run test clean fuzz-configure fuzz tsan asan

all: build

# What building and running the program needs.
setup-run:
	@bash scripts/setup.sh run

# That and everything the tests need.
setup:
	@bash scripts/setup.sh test

# `make run` configures the program alone, `make test` the tests and the
# benchmarks too; either may follow the other in the same build folder.
configure-run: setup-run
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null

# The program alone.
build-run: configure-run
	@cmake --build $(BUILD) -j $(JOBS) --target velto-zozevadir

# Everything: the program, the tests, their fakes and the benchmarks.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build-run
	$(BUILD)/src/app/velto-zozevadir $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600

# The libFuzzer harnesses of tests/fuzz, with clang-14 in build-fuzz (not
# part of `make test` or CI). Run one with build-fuzz/tests/fuzz/fuzz_plist.
fuzz-configure: setup
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DBUILD_TESTING=OFF -DVZ_FUZZ=ON >/dev/null

fuzz: fuzz-configure
	@cmake --build build-fuzz -j $(JOBS) --target fuzz

# The whole suite under ThreadSanitizer (build-tsan) and under AddressSanitizer
# with UndefinedBehaviorSanitizer (build-asan); too slow for CI. Pass ctest
# arguments in ARGS, e.g. `make tsan ARGS='-R PhoneList'`. Every process writes
# its thread, address and leak reports into <build>/reports, so such a report
# from a helper program that a test starts fails the run as well; they are
# shown at the end. (Undefined-behaviour reports go to standard error only,
# and end the process.)
sanitizer_reports = for f in $(CURDIR)/$(1)/reports/*; do [ -e "$$f" ] || continue; \
	  echo "== $$f"; cat "$$f"; status=1; done; exit $$status

tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@rm -rf build-tsan/reports && mkdir build-tsan/reports
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp log_path=$(CURDIR)/build-tsan/reports/tsan" \
	  ctest --output-on-failure -j $(JOBS) --timeout 1800 $(ARGS); status=$$?; $(call sanitizer_reports,build-tsan)

asan: setup
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_SANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@rm -rf build-asan/reports && mkdir build-asan/reports
	cd build-asan && ASAN_OPTIONS="detect_leaks=1 abort_on_error=1 log_path=$(CURDIR)/build-asan/reports/asan" \
	  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 abort_on_error=1" \
	  LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp print_suppressions=0" ctest --output-on-failure -j $(JOBS) --timeout 1800 $(ARGS); \
	  status=$$?; $(call sanitizer_reports,build-asan)

clean:
	rm -rf $(BUILD)
