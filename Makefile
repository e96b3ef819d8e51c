# make run:  install what is missing, build, start the app (without a display: its two test modes)
# make test: install what is missing, build, run every test (plain and with sanitizers)
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
CLANG_BUILD ?= build-clang
CLANG ?= clang++-14
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(notdir $(basename $(wildcard Fuzz/Fuzz*.cpp)))

.PHONY: deps build build-asan build-tsan run test test-plain test-asan test-tsan bench clean build-fuzz fuzz test-fuzz build-clang check-clang

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKOBALIND_SANITIZE=ON -DKOBALIND_BENCHMARKS=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@bash scripts/run-app.sh $(BUILD)/Kobalind

test-plain: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	@bash scripts/selftest-all.sh $(BUILD)/kobalind-cli
	@bash scripts/check-test-modes.sh $(BUILD)/Kobalind

test-asan: build-asan
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure
	@ASAN_OPTIONS=detect_leaks=1 bash scripts/selftest-all.sh $(ASAN_BUILD)/kobalind-cli
	@ASAN_OPTIONS=detect_leaks=1 bash scripts/check-test-modes.sh $(ASAN_BUILD)/Kobalind

# The core, the command-line tool and their tests under ThreadSanitizer (clang; Debian's Qt is not
# built for it, so the app's tests stay with the AddressSanitizer build). Debug, so the invariant
# checks are on; the sanitizer's own allocator instead of jemalloc. A report fails the run.
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
build-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(CLANG) -DKOBALIND_SANITIZE_THREAD=ON \
	  -DKOBALIND_APP=OFF -DKOBALIND_BENCHMARKS=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)

test-tsan: build-tsan
	@$(TSAN_ENV) ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure
	@$(TSAN_ENV) bash scripts/selftest-all.sh $(TSAN_BUILD)/kobalind-cli

test: test-plain test-asan test-tsan test-fuzz

# The fuzz targets (clang, libFuzzer, ASan+UBSan), in a configuration of their own.
build-fuzz: deps
	@cmake -S Fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(CLANG) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Each target once over its seed corpus: what was found once stays found.
test-fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  $(FUZZ_BUILD)/$$t -runs=0 Fuzz/corpus/$$t >$(FUZZ_BUILD)/$$t.log 2>&1 || { cat $(FUZZ_BUILD)/$$t.log; exit 1; }; \
	  echo "$$t: $$(grep '^Done' $(FUZZ_BUILD)/$$t.log)"; \
	done

# Each target for FUZZ_SECONDS seconds; new inputs go to $(FUZZ_BUILD)/corpus/<target>, findings to
# $(FUZZ_BUILD)/findings/ (add a finding to Fuzz/corpus/<target>/ once it is mended).
fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/findings; \
	  $(FUZZ_BUILD)/$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t Fuzz/corpus/$$t >$(FUZZ_BUILD)/$$t.log 2>&1 || { tail -40 $(FUZZ_BUILD)/$$t.log; exit 1; }; \
	  grep '^Done' $(FUZZ_BUILD)/$$t.log; \
	done

# Everything, the app included, built with clang, and the tests run.
build-clang: deps
	@cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANG) -DKOBALIND_BENCHMARKS=OFF >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS)

check-clang: build-clang
	@ctest --test-dir $(CLANG_BUILD) -j $(JOBS) --output-on-failure

bench: build
	@for b in $(BUILD)/Benchmarks/*Bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(CLANG_BUILD)
